#include "Arguments.h"

#include <QStringList>

#include "Usage.h"

namespace CorvelTool {

namespace {

struct CommandSyntax {
  const char* name;
  QStringList positionals;  // required, in order
  bool optionalText;        // send's trailing [TEXT | -]
  QStringList valueOptions;
  QStringList flags;
};

const QList<CommandSyntax>& Syntaxes() {
  static const QList<CommandSyntax> syntaxes = {
      {"listen", {"CONTEXT"}, false, {"--as", "--count", "--timeout"}, {}},
      {"members", {"CONTEXT"}, false, {"--as", "--timeout"}, {}},
      {"send",
       {"CONTEXT"},
       true,
       {"--as", "--to", "--timeout"},
       {"--wait-for-recipient", "--allow-self"}},
      {"chat", {"CONTEXT", "NAME"}, false, {}, {"--no-server", "--wait-for-recipient"}},
      {"demo", {}, false, {"--timeout"}, {}},
  };
  return syntaxes;
}

// Accepted by every subcommand.
const QStringList commonOptions = {"--json", "--verbose", "--help"};

const CommandSyntax* FindSpec(const QString& name) {
  for (const CommandSyntax& syntax : Syntaxes()) {
    if (name == QLatin1String(syntax.name)) return &syntax;
  }
  return nullptr;
}

QString Quoted(const QByteArray& text) { return '"' + QString::fromUtf8(text) + '"'; }

bool IsHelp(const QByteArray& arg) { return arg == "--help" || arg == "-h"; }

// Walks one subcommand's arguments into options; returns an error or "".
class Parser {
 public:
  Parser(const CommandSyntax& syntax, Options* options) : syntax(syntax), o(*options) {}

  QString Run(const QList<QByteArray>& args) {
    for (int i = 0; i < args.size(); ++i) {
      const QByteArray& arg = args.at(i);
      QString error;
      if (onlyPositionals || arg == "-" || !arg.startsWith('-')) {
        error = Positional(arg);
      } else if (arg == "--") {
        onlyPositionals = true;
      } else {
        error = Option(arg, args, &i);
      }
      if (o.help) return QString();
      if (!error.isEmpty()) return error;
    }
    return Finish();
  }

 private:
  QString Positional(const QByteArray& arg) {
    if (positionals.size() < syntax.positionals.size()) {
      positionals << arg;
    } else if (syntax.optionalText && !textSeen) {
      textSeen = true;
      o.textFromStdin = arg == "-";
      if (!o.textFromStdin) o.text = arg;
    } else {
      return "unexpected argument " + Quoted(arg);
    }
    return QString();
  }

  QString Option(const QByteArray& arg, const QList<QByteArray>& args, int* i) {
    if (IsHelp(arg)) {
      o.help = true;
      return QString();
    }
    const int eq = arg.indexOf('=');
    const QString key = QString::fromUtf8(eq < 0 ? arg : arg.left(eq));
    if (syntax.valueOptions.contains(key)) {
      if (eq >= 0) return Value(key, arg.mid(eq + 1));
      if (*i + 1 >= args.size()) return key + " needs a value";
      return Value(key, args.at(++*i));
    }
    if (eq < 0 && Flag(key)) return QString();
    return "unknown option " + Quoted(arg) + " for " + syntax.name;
  }

  bool Flag(const QString& key) {
    if (key == "--json") return o.json = true;
    if (key == "--verbose") return o.verbose = true;
    if (!syntax.flags.contains(key)) return false;
    if (key == "--no-server") o.noServer = true;
    if (key == "--wait-for-recipient") o.waitForRecipient = true;
    if (key == "--allow-self") o.allowSelf = true;
    return true;
  }

  QString Value(const QString& key, const QByteArray& value) {
    if (key == "--timeout") {
      if (!ParseWholeNumber(value, &o.timeoutMs)) {
        return "--timeout needs a whole number of milliseconds, not " + Quoted(value);
      }
      return QString();
    }
    if (key == "--count") {
      if (!ParseWholeNumber(value, &o.count) || o.count == 0) {
        return "--count needs a whole number of messages, at least 1, not " + Quoted(value);
      }
      return QString();
    }
    if (value.isEmpty()) return key + " needs a non-empty NAME";
    (key == "--as" ? o.name : o.to) = QString::fromUtf8(value);
    return QString();
  }

  QString Finish() {
    if (positionals.size() < syntax.positionals.size()) {
      return "missing " + syntax.positionals.at(positionals.size());
    }
    for (int k = 0; k < positionals.size(); ++k) {
      if (positionals.at(k).isEmpty()) return syntax.positionals.at(k) + " must not be empty";
    }
    if (!positionals.isEmpty()) o.context = QString::fromUtf8(positionals.at(0));
    if (positionals.size() > 1) o.name = QString::fromUtf8(positionals.at(1));
    if (syntax.optionalText && !textSeen) o.textFromStdin = true;
    return QString();
  }

  const CommandSyntax& syntax;
  Options& o;
  QList<QByteArray> positionals;
  bool textSeen = false;
  bool onlyPositionals = false;
};

}  // namespace

bool ParseWholeNumber(const QByteArray& text, int* number) {
  if (text.isEmpty() || text.size() > 9) return false;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
  }
  *number = text.toInt();
  return true;
}

QStringList CommandNames() {
  QStringList names;
  for (const CommandSyntax& syntax : Syntaxes()) names << QString::fromLatin1(syntax.name);
  return names;
}

QStringList OptionsOf(const QString& command) {
  const CommandSyntax* syntax = FindSpec(command);
  if (!syntax) return QStringList();
  return syntax->valueOptions + syntax->flags + commonOptions;
}

QStringList ValueOptionsOf(const QString& command) {
  const CommandSyntax* syntax = FindSpec(command);
  return syntax ? syntax->valueOptions : QStringList();
}

ParseResult ParseArguments(const QList<QByteArray>& args) {
  ParseResult result;
  if (args.isEmpty()) {
    result.error = QStringLiteral("missing subcommand");
    return result;
  }
  const QByteArray& first = args.first();
  if (first == "--version") {
    result.options.version = true;
    return result;
  }
  if (IsHelp(first) || first == "help") {
    result.options.help = true;
    if (first == "help" && args.size() > 1 && IsCommand(QString::fromUtf8(args.at(1)))) {
      result.options.command = QString::fromUtf8(args.at(1));
    }
    return result;
  }
  const CommandSyntax* syntax = FindSpec(QString::fromUtf8(first));
  if (!syntax) {
    result.error = "unknown subcommand " + Quoted(first);
    return result;
  }
  result.options.command = QString::fromLatin1(syntax->name);
  result.error = Parser(*syntax, &result.options).Run(args.mid(1));
  return result;
}

}  // namespace CorvelTool
