#include "Manual.h"

#include <CorvelVersion.h>

#include <QStringList>

#include "Arguments.h"
#include "Usage.h"

namespace CorvelTool {

namespace {

// Plain text as roff: backslashes and minus signs escaped, and no line may
// start with a control character.
QString Roff(const QString& text) {
  QString escaped = text;
  escaped.replace('\\', QLatin1String("\\e")).replace('-', QLatin1String("\\-"));
  QStringList lines = escaped.split('\n');
  for (QString& line : lines) {
    if (line.startsWith('.') || line.startsWith('\'')) line.prepend("\\&");
  }
  return lines.join('\n');
}

// Column-aligned help text, kept as it is.
QString Verbatim(const QString& text) { return ".nf\n" + Roff(text.trimmed()) + "\n.fi\n"; }

QString Section(const QString& title, const QString& body) { return ".SH " + title + "\n" + body; }

QString Synopses() {
  QStringList lines;
  for (const QString& command : CommandNames()) lines << Synopsis(command);
  lines << QStringLiteral("corvel --version");
  return Verbatim(lines.join('\n'));
}

QString Subcommands() {
  QString text;
  for (const QString& command : CommandNames()) {
    text += ".SS " + command + "\n" + Verbatim(Synopsis(command) + "\n\n" + Details(command));
  }
  return text;
}

QString CompletionCase(const QString& command) {
  return "    " + command + ")\n      options=\"" + OptionsOf(command).join(' ') +
         "\"\n      values=\"" + ValueOptionsOf(command).join(' ') + "\"\n      ;;\n";
}

}  // namespace

QString ManPage() {
  return ".TH CORVEL 1 \"\" \"Corvel " CORVEL_VERSION_STRING "\" \"User Commands\"\n" +
         Section("NAME", "corvel \\- " + Roff(Summary()) + "\n") + Section("SYNOPSIS", Synopses()) +
         Section("DESCRIPTION",
                 "Each subcommand joins a context as one member, prints what happens and leaves.\n"
                 "\\fBcorvel\\fR \\fISUBCOMMAND\\fR \\fB\\-\\-help\\fR prints the part below "
                 "that describes it.\n") +
         Section("SUBCOMMANDS", Subcommands()) + Section("EVENTS", Verbatim(EventsText())) +
         Section("OPTIONS", Verbatim(CommonOptionsText())) +
         Section("EXIT STATUS", Verbatim(ExitStatusText()));
}

QString BashCompletion() {
  QString cases;
  for (const QString& command : CommandNames()) cases += CompletionCase(command);
  const QString commands = CommandNames().join(' ');
  return "# bash completion for corvel\n"
         "_corvel() {\n"
         "  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]}\n"
         "  COMPREPLY=()\n"
         "  if [[ $COMP_CWORD -eq 1 ]]; then\n"
         "    COMPREPLY=($(compgen -W \"" +
         commands +
         " help --help --version\" -- \"$cur\"))\n"
         "    return\n"
         "  fi\n"
         "  local options values\n"
         "  case ${COMP_WORDS[1]} in\n" +
         cases +
         "    help)\n"
         "      [[ $COMP_CWORD -eq 2 ]] && COMPREPLY=($(compgen -W \"" +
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

}  // namespace CorvelTool
