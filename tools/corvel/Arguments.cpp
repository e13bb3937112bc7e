/*
 * Turns the program's argument list into an Options value or one line of error text.
 * ParseArguments first sets aside the options in front of the subcommand, answers help and version
 * requests itself, then looks up the subcommand and hands those options plus the remaining words
 * to a Parser. The Parser walks them once, guided by the subcommand's tables, and writes straight
 * into the result's Options, so after an error the fields read before it stay set. The functions
 * that list option names read the same tables.
 */
#include "Arguments.h"

#include <QStringList>

#include "Subcommands.h"

namespace CorvelTool {

namespace {

const OptionInfo* FindOption(const Subcommand& subcommand, const QString& key) {
  for (const OptionInfo& option : subcommand.options) {
    if (key == QLatin1String(option.name)) return &option;
  }
  return nullptr;
}

bool TakesValue(const Subcommand& subcommand, const QString& key) {
  const OptionInfo* option = FindOption(subcommand, key);
  return option && option->value;
}

bool IsFlagOf(const Subcommand& subcommand, const QString& key) {
  const OptionInfo* option = FindOption(subcommand, key);
  return option && !option->value;
}

QString Quoted(const QByteArray& text) { return '"' + QString::fromUtf8(text) + '"'; }

bool IsHelp(const QByteArray& arg) { return arg == "--help" || arg == "-h"; }

// Walks one subcommand's arguments into options; returns an error or "".
class Parser {
 public:
  Parser(const Subcommand& syntax, Options* options) : syntax(syntax), o(*options) {}

  QString Run(const QList<QByteArray>& args) {
    for (int i = 0; i < args.size(); ++i) {
      const QByteArray& arg = args.at(i);
      QString error;
      // A lone - is a positional, not an option: where a text is accepted it means standard input,
      // and it keeps that meaning after --.
      if (onlyPositionals || arg == "-" || !arg.startsWith('-')) {
        error = Positional(arg);
      } else if (arg == "--") {
        onlyPositionals = true;
      } else {
        error = Option(arg, args, &i);
      }
      // Help wins over whatever follows it, even missing positionals, but an error in an earlier
      // argument has already returned.
      if (o.help) return QString();
      if (!error.isEmpty()) return error;
    }
    return Finish();
  }

 private:
  QString Positional(const QByteArray& arg) {
    // Required positionals fill up first; only then can a word become the optional text, and only
    // one word can, so a text with spaces must arrive as one argument.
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
    // --timeout=500 gives the key --timeout and the value 500; only the first = splits, so
    // --to=a=b names a=b.
    const QString key = QString::fromUtf8(eq < 0 ? arg : arg.left(eq));
    if (TakesValue(syntax, key)) {
      if (eq >= 0) return Value(key, arg.mid(eq + 1));
      if (*i + 1 >= args.size()) return key + " needs a value";
      // Moving i makes Run skip the value. The word is taken as it is, even if it begins with a
      // dash.
      return Value(key, args.at(++*i));
    }
    // A flag written with a value, such as --json=1, falls through to the error.
    if (eq < 0 && Flag(key)) return QString();
    return "unknown option " + Quoted(arg) + " for " + syntax.name;
  }

  bool Flag(const QString& key) {
    if (key == "--json") return o.json = true;
    if (key == "--verbose") return o.verbose = true;
    // --json and --verbose above are accepted without a look at the table; other flags must belong
    // to the subcommand.
    if (!IsFlagOf(syntax, key)) return false;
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
      // 0 is refused because Options uses it for no limit.
      if (!ParseWholeNumber(value, &o.count) || o.count == 0) {
        return "--count needs a whole number of messages, at least 1, not " + Quoted(value);
      }
      return QString();
    }
    // Value options that reach this point are NAMEs: --as fills name, and another one fills to.
    if (value.isEmpty()) return key + " needs a non-empty NAME";
    (key == "--as" ? o.name : o.to) = QString::fromUtf8(value);
    return QString();
  }

  QString Finish() {
    if (positionals.size() < syntax.positionals.size()) {
      // The count of words seen is also the index of the first missing one.
      return "missing " + syntax.positionals.at(positionals.size());
    }
    for (int k = 0; k < positionals.size(); ++k) {
      if (positionals.at(k).isEmpty()) return syntax.positionals.at(k) + " must not be empty";
    }
    if (!positionals.isEmpty()) o.context = QString::fromUtf8(positionals.at(0));
    if (positionals.size() > 1) o.name = QString::fromUtf8(positionals.at(1));
    // No text word at all also means standard input, the same as -.
    if (syntax.optionalText && !textSeen) o.textFromStdin = true;
    return QString();
  }

  const Subcommand& syntax;
  Options& o;
  QList<QByteArray> positionals;
  bool textSeen = false;
  bool onlyPositionals = false;
};

}  // namespace

bool ParseWholeNumber(const QByteArray& text, int* number) {
  // Nine digits at most, so 999999999 still fits an int and toInt cannot overflow. Signs, spaces
  // and an empty text are refused too, and number is left untouched on failure.
  if (text.isEmpty() || text.size() > 9) return false;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
  }
  *number = text.toInt();
  return true;
}

QStringList CommandNames() {
  QStringList names;
  for (const Subcommand& subcommand : Subcommands()) names << QString::fromLatin1(subcommand.name);
  return names;
}

QStringList OptionsOf(const QString& command) {
  const Subcommand* subcommand = FindSubcommand(command);
  if (!subcommand) return QStringList();
  QStringList names;
  for (const OptionInfo& option : subcommand->options + CommonOptions()) names << option.name;
  return names;
}

QStringList ValueOptionsOf(const QString& command) {
  const Subcommand* subcommand = FindSubcommand(command);
  QStringList names;
  if (!subcommand) return names;
  for (const OptionInfo& option : subcommand->options) {
    if (option.value) names << option.name;
  }
  return names;
}

namespace {

// Whether an option given before the subcommand takes the word after it:
// the subcommand is not known yet, so any subcommand's value option does.
bool AnyTakesValue(const QByteArray& arg) {
  // --timeout=500 already carries its value, so the next word is not part of it.
  if (arg.contains('=')) return false;
  for (const Subcommand& subcommand : Subcommands()) {
    if (TakesValue(subcommand, QString::fromUtf8(arg))) return true;
  }
  return false;
}

ParseResult Failed(const QString& error, bool brief = false) {
  ParseResult result;
  result.error = error;
  result.brief = brief;
  return result;
}

// corvel help [SUBCOMMAND]
ParseResult Help(const QList<QByteArray>& rest) {
  if (rest.size() > 1) return Failed(QStringLiteral("help takes one SUBCOMMAND at most"), true);
  ParseResult result;
  result.options.help = true;
  if (rest.isEmpty()) return result;
  const Subcommand* subcommand = FindSubcommand(QString::fromUtf8(rest.first()));
  if (!subcommand)
    return Failed(
        "help: unknown subcommand " + Quoted(rest.first()) + " (corvel --help lists them)", true);
  result.options.command = QString::fromLatin1(subcommand->name);
  return result;
}

}  // namespace

// Options may come before the subcommand (corvel --json members CTX); they
// are then parsed as if they followed it.
ParseResult ParseArguments(const QList<QByteArray>& args) {
  QList<QByteArray> leading;
  int at = 0;
  for (; at < args.size() && args.at(at).startsWith('-') && args.at(at) != "-"; ++at) {
    const QByteArray& arg = args.at(at);
    if (arg == "--version") {
      if (args.size() > 1) return Failed(QStringLiteral("--version takes no arguments"), true);
      ParseResult result;
      result.options.version = true;
      return result;
    }
    if (IsHelp(arg)) {
      // corvel --help [SUBCOMMAND]; options around it change nothing.
      const bool named = at + 1 < args.size() && !args.at(at + 1).startsWith('-');
      return Help(named ? args.mid(at + 1, 1) : QList<QByteArray>());
    }
    leading << arg;
    // For --timeout 500 members CTX both --timeout and 500 go to leading and the walk stops at
    // members; without this, 500 would be looked up as the subcommand.
    if (AnyTakesValue(arg) && at + 1 < args.size()) leading << args.at(++at);
  }
  if (at == args.size()) return Failed(QStringLiteral("missing subcommand"));
  const QByteArray& word = args.at(at);
  if (word == "help") return Help(args.mid(at + 1));
  const Subcommand* subcommand = FindSubcommand(QString::fromUtf8(word));
  if (!subcommand) return Failed("unknown subcommand " + Quoted(word));
  ParseResult result;
  result.options.command = QString::fromLatin1(subcommand->name);
  // The leading options go first, so a repeat after the subcommand overrides their values.
  result.error = Parser(*subcommand, &result.options).Run(leading + args.mid(at + 1));
  return result;
}

}  // namespace CorvelTool
