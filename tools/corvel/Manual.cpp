/*
 * Builds three texts and returns each as one string: a roff manual page, a bash completion script
 * and a zsh completion function. Subcommands, options and help come from the shared table and help
 * functions, while the environment and file lists, and the help entry in both completions, are
 * written out here by hand. Help text is escaped for its target on the way: Roff for the page,
 * ZshText and then Quoted for zsh. Nothing is written to disk or stdout here.
 */
#include "Manual.h"

#include <CorvelVersion.h>

#include <QStringList>

#include "Arguments.h"
#include "Subcommands.h"
#include "Usage.h"

namespace CorvelTool {

namespace {

// Plain text as roff: backslashes and minus signs escaped, and no line may
// start with a control character.
QString Roff(const QString& text) {
  // Backslashes go first: done after the minus signs, the step would escape the backslashes that
  // those had just gained. So a\b-c becomes a\eb\-c.
  QString escaped = text;
  escaped.replace('\\', QLatin1String("\\e")).replace('-', QLatin1String("\\-"));
  QStringList lines = escaped.split('\n');
  for (QString& line : lines) {
    // The \& prints nothing but keeps the dot or quote from being the first character of the line,
    // where roff would take the line for a request. It is added after the escaping above, which
    // would otherwise turn its backslash into text.
    if (line.startsWith('.') || line.startsWith('\'')) line.prepend("\\&");
  }
  return lines.join('\n');
}

// Column-aligned help text, kept as it is.
QString Verbatim(const QString& text) { return ".nf\n" + Roff(text.trimmed()) + "\n.fi\n"; }

// The body must end in a newline, since the .SH of the next section has to start a line of its
// own.
QString Section(const QString& title, const QString& body) { return ".SH " + title + "\n" + body; }

QString Synopses() {
  QStringList lines;
  for (const QString& command : CommandNames()) lines << Synopsis(command);
  // Added by hand, because --version is neither a subcommand nor in the list of common options.
  lines << QStringLiteral("corvel --version");
  return Verbatim(lines.join('\n'));
}

QString SubcommandSections() {
  QString text;
  for (const QString& command : CommandNames()) {
    text += ".SS " + command + "\n" + Verbatim(Synopsis(command) + "\n\n" + Details(command));
  }
  return text;
}

// Written as plain text, without roff escapes: ManPage passes it through Verbatim, which escapes
// it and keeps the columns lined up with spaces.
const char environment[] =
    "TMPDIR     the folder of the contexts' sockets and start locks (default /tmp);\n"
    "           members meet only when they use the same one\n"
    "USER       part of the socket's name (USERNAME when USER is empty or unset):\n"
    "           members meet only under the same user name\n"
    "GLOG_*     glog's flags, such as GLOG_v; the tool itself sets logtostderr (no\n"
    "           log files) and minloglevel (by --verbose), whatever these say\n";

const char files[] =
    "$TMPDIR/kestro:corvel:HEX       the socket of a context's host, HEX being the\n"
    "                                SHA-1 of CONTEXT@USER; the host removes it\n"
    "                                when it leaves (corvel status CONTEXT names it)\n"
    "$TMPDIR/kestro:corvel:HEX.lock  held while a member starts hosting, so that\n"
    "                                starts take turns; left in place on purpose\n";

// A shell word in single quotes.
QString Quoted(const QString& text) {
  // Nothing can be escaped inside single quotes, so each quote closes the string, adds an escaped
  // quote and opens it again: it's becomes 'it'\''s'. The copy is needed because replace works in
  // place.
  QString quoted = text;
  return '\'' + quoted.replace('\'', QLatin1String("'\\''")) + '\'';
}

// An _arguments description: brackets and colons would end it early.
QString ZshText(const char* text) {
  QString escaped = QString::fromUtf8(text);
  return escaped.replace('[', QLatin1String("\\["))
      .replace(']', QLatin1String("\\]"))
      .replace(':', QLatin1String("\\:"));
}

// One option spec for _arguments. A flag gives NAME[help]; an option with a value gives
// NAME=[help]:VALUE: and a space, so --count becomes '--count=[exit 0 after N messages]:N: '. The
// lone space as the action makes zsh show the value's name without offering matches.
QString ZshOption(const OptionInfo& option) {
  QString word = QString::fromLatin1(option.name) + (option.value ? "=" : "") + '[' +
                 ZshText(option.help) + ']';
  if (option.value) word += ':' + QString::fromLatin1(option.value) + ": ";
  return Quoted(word);
}

QString ZshOptions(const QList<OptionInfo>& options) {
  QStringList words;
  for (const OptionInfo& option : options) words << ZshOption(option);
  return words.join(' ');
}

// One branch of the case on the subcommand's name. $common stays unquoted so that the generated
// function expands its array of common options there.
QString ZshCase(const Subcommand& subcommand) {
  QStringList words = {"$common"};
  if (!subcommand.options.isEmpty()) words << ZshOptions(subcommand.options);
  int position = 0;
  for (const QString& positional : subcommand.positionals) {
    // Positions count from 1 after the subcommand, so chat gets '1:CONTEXT: ' and '2:NAME: '.
    words << Quoted(QString::number(++position) + ':' + positional + ": ");
  }
  // The double colon marks the argument as optional. It takes the next free position, which for
  // send is 2, after CONTEXT.
  if (subcommand.optionalText) words << Quoted(QString::number(++position) + "::TEXT: ");
  return QStringLiteral("        ") + subcommand.name + ") _arguments " + words.join(' ') + " ;;\n";
}

// One branch that sets two shell variables for the end of the bash script: options holds the words
// to offer, values the options after which nothing is offered. The names land unescaped inside
// double quotes, so they must stay free of characters special to the shell.
QString CompletionCase(const QString& command) {
  return "    " + command + ")\n      options=\"" + OptionsOf(command).join(' ') +
         "\"\n      values=\"" + ValueOptionsOf(command).join(' ') + "\"\n      ;;\n";
}

QStringList CommonNames() {
  QStringList names;
  for (const OptionInfo& option : CommonOptions()) names << option.name;
  return names;
}

}  // namespace

QString ManPage() {
  // Pieces that already hold roff, such as the \- after the name and the font changes in the
  // description, stay outside Roff, which would print their backslashes. CORVEL_VERSION_STRING
  // must be a string literal, as it is joined to its neighbours at compile time.
  return ".TH CORVEL 1 \"\" \"Corvel " CORVEL_VERSION_STRING "\" \"User Commands\"\n" +
         Section("NAME", "corvel \\- " + Roff(Summary()) + "\n") + Section("SYNOPSIS", Synopses()) +
         Section("DESCRIPTION",
                 "Each subcommand joins a context as one member, prints what happens and leaves.\n"
                 "\\fBcorvel\\fR \\fISUBCOMMAND\\fR \\fB\\-\\-help\\fR prints the part below "
                 "that describes it.\n") +
         Section("SUBCOMMANDS", SubcommandSections()) + Section("EVENTS", Verbatim(EventsText())) +
         Section("OPTIONS", Verbatim(CommonOptionsText())) +
         Section("ENVIRONMENT", Verbatim(QString::fromUtf8(environment))) +
         Section("FILES", Verbatim(QString::fromUtf8(files))) +
         Section("EXIT STATUS", Verbatim(ExitStatusText()));
}

QString BashCompletion() {
  QString cases;
  for (const QString& command : CommandNames()) cases += CompletionCase(command);
  const QString commands = CommandNames().join(' ');
  // The script finds the subcommand by skipping leading words that start with a dash, which works
  // because no common option takes a separate value. For "corvel --json mem" the loop stops at
  // word 2, the one being typed, so subcommand names are offered. Further on, the spaces around
  // $values and $prev make the test match whole option names only.
  return "# bash completion for corvel\n"
         "_corvel() {\n"
         "  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]}\n"
         "  COMPREPLY=()\n"
         "  # Common options may come before the subcommand.\n"
         "  local at=1\n"
         "  while ((at < COMP_CWORD)) && [[ ${COMP_WORDS[at]} == -* ]]; do ((at++)); done\n"
         "  if ((at == COMP_CWORD)); then\n"
         "    if [[ $cur == -* ]]; then\n"
         "      COMPREPLY=($(compgen -W \"" +
         CommonNames().join(' ') +
         " --version\" -- \"$cur\"))\n"
         "    else\n"
         "      COMPREPLY=($(compgen -W \"" +
         commands +
         " help\" -- \"$cur\"))\n"
         "    fi\n"
         "    return\n"
         "  fi\n"
         "  local options values\n"
         "  case ${COMP_WORDS[at]} in\n" +
         cases +
         "    help)\n"
         "      ((COMP_CWORD == at + 1)) && COMPREPLY=($(compgen -W \"" +
         commands +
         "\" -- \"$cur\"))\n"
         "      return\n"
         "      ;;\n"
         "    *) return ;;\n"
         "  esac\n"
         "  # A value (a name, milliseconds, a count) is not guessed.\n"
         "  [[ \" $values \" == *\" $prev \"* ]] && return\n"
         "  [[ $cur == -* ]] && COMPREPLY=($(compgen -W \"$options\" -- \"$cur\"))\n"
         "}\n"
         "complete -F _corvel corvel\n";
}

QString ZshCompletion() {
  QString subcommands, cases;
  for (const Subcommand& subcommand : Subcommands()) {
    // _describe takes the name up to the colon and shows the rest as its description.
    subcommands +=
        "    " +
        Quoted(QString::fromLatin1(subcommand.name) + ':' + QString::fromUtf8(subcommand.summary)) +
        '\n';
    cases += ZshCase(subcommand);
  }
  // The outer _arguments handles the common options and the subcommand, then sets state for the
  // rest. Its '*::' form narrows the words to the subcommand and what follows, so the positions
  // made by ZshCase count from there. The (- *) before --version stops further completion once it
  // is given.
  return "#compdef corvel\n"
         "# zsh completion for corvel\n"
         "_corvel() {\n"
         "  local curcontext=$curcontext state line\n"
         "  local -a common subcommands\n"
         "  common=(" +
         ZshOptions(CommonOptions()) +
         ")\n"
         "  subcommands=(\n" +
         subcommands +
         "    'help:show the usage of corvel or of one subcommand'\n"
         "  )\n"
         "  _arguments -C $common '(- *)--version[print the version]' ': :->subcommand' "
         "'*:: :->arguments' && return\n"
         "  case $state in\n"
         "    subcommand) _describe -t subcommands 'corvel subcommand' subcommands ;;\n"
         "    arguments)\n"
         "      # A context, a name or a time is not guessed.\n"
         "      case $line[1] in\n" +
         cases +
         "        help) _describe -t subcommands 'subcommand' subcommands ;;\n"
         "      esac\n"
         "      ;;\n"
         "  esac\n"
         "}\n"
         "_corvel \"$@\"\n";
}

}  // namespace CorvelTool
