/*
 * Composes the help, usage and version texts and returns them as strings; printing is left to the
 * caller. HelpText puts a whole help screen together from the smaller functions, and the manual
 * page uses several of the same pieces. Fixed paragraphs are constants with their own line breaks,
 * while option helps and summaries are wrapped to the line width. Functions that take a command
 * look it up in the subcommand table and have an answer for an unknown name too.
 */
#include "Usage.h"

#include <CorvelVersion.h>

#include <QList>

#include "Arguments.h"
#include "Subcommands.h"

namespace CorvelTool {

namespace {

// The columns line up in the printed text, not in the source, where each escaped quote takes two
// characters. The same text goes into the manual page.
const char eventsHelp[] =
    "With --json every event is one JSON object on a line of its own:\n"
    "  {\"event\":\"joined\",\"who\":NAME}            a member appeared (this one too)\n"
    "  {\"event\":\"quit\",\"who\":NAME}              a member left\n"
    "  {\"event\":\"message\",\"from\":NAME,\"text\":TEXT}  a message; \"base64\":B instead of\n"
    "                                           \"text\" when the bytes are not UTF-8\n"
    "  {\"event\":\"said\",\"id\":ID,\"to\":NAME}       a message was queued (\"to\":\"\" is "
    "everyone)\n"
    "  {\"event\":\"result\",\"id\":ID,\"code\":CODE}   its delivery result, one per recipient;\n"
    "                                           CODE is Ok, Unknown, NotSent, NotWritten\n"
    "                                           or NoRecipient\n"
    "  {\"event\":\"members\",\"members\":[...],\"self\":NAME}\n"
    "  {\"event\":\"wait\",\"what\":\"member\"|\"sent\",\"ok\":true|false} (\"who\":NAME for a "
    "member)\n"
    "  {\"event\":\"error\",\"message\":TEXT}\n";

const char exitStatusHelp[] =
    "Exit status: 0 success, 1 failure (a result other than Ok, send with no other\n"
    "member, a bad chat command, no host for status, a failed demo check), 2 bad\n"
    "usage, 3 time-out. SIGINT (Ctrl-C), SIGTERM or SIGHUP (a closed terminal) make\n"
    "every subcommand leave the context cleanly and exit 128 + the signal's number:\n"
    "130 for SIGINT, 143 for SIGTERM, 129 for SIGHUP.\n";

// The short form for one subcommand's help; the general help and the manual page use the full exit
// status text instead.
const char interruptHelp[] =
    "SIGINT (Ctrl-C), SIGTERM or SIGHUP leave the context cleanly; the exit status\n"
    "is then 128 + the signal's number (130, 143, 129).\n";

const char commonAfter[] =
    "They may also come before the subcommand: corvel --json members CONTEXT.\n";

constexpr int lineWidth = 79;

// text's words on lines of at most lineWidth, the first one after a prefix
// of indent characters, the others indented as far.
QString Wrapped(const QString& text, int indent) {
  // The caller has already written the first prefix, so only later lines are indented here. The
  // result ends in a newline even for empty text.
  QString out, line;
  for (const QString& word : text.split(' ', Qt::SkipEmptyParts)) {
    // The 1 is the space before the word. With an indent of 20 and 50 characters on the line, a
    // word of 8 still fits (20 + 50 + 1 + 8 = 79) and one of 9 moves down. The check for an empty
    // line lets a word too long for any line stand alone, uncut, without a blank line before it.
    if (!line.isEmpty() && indent + line.size() + 1 + word.size() > lineWidth) {
      out += line + '\n' + QString(indent, ' ');
      line.clear();
    }
    line += (line.isEmpty() ? QString() : QStringLiteral(" ")) + word;
  }
  return out + line + '\n';
}

QString OptionWord(const OptionInfo& option) {
  return QString::fromLatin1(option.name) +
         (option.value ? QStringLiteral(" ") + QLatin1String(option.value) : QString());
}

// "  --as NAME     client name ...", the helps in one column.
QString OptionLines(const QList<OptionInfo>& options) {
  // The widest option has to be known before the first line is written. For members that is
  // "--timeout MS" with 12 characters, so words are padded to 14 and, after the two leading
  // spaces, helps start 16 characters in, the width + 4 given to Wrapped. An empty list gives an
  // empty string.
  int width = 0;
  for (const OptionInfo& option : options) width = qMax(width, int(OptionWord(option).size()));
  QString text;
  for (const OptionInfo& option : options) {
    text += "  " + OptionWord(option).leftJustified(width + 2) +
            Wrapped(QString::fromUtf8(option.help), width + 4);
  }
  return text;
}

const char summary[] = "join a Corvel context from the command line; each process is one member.";

}  // namespace

QString Synopsis(const QString& command) {
  const Subcommand* subcommand = FindSubcommand(command);
  if (!subcommand) {
    // For an unknown or empty command, the names of all commands take the place of one usage line.
    return "corvel " + CommandNames().join('|') + QStringLiteral(" ... (corvel --help)");
  }
  QString text = QStringLiteral("corvel ") + QLatin1String(subcommand->name);
  // For members the result is "corvel members CONTEXT [--as NAME] [--timeout MS] [--json]
  // [--verbose]".
  for (const QString& positional : subcommand->positionals) text += ' ' + positional;
  for (const OptionInfo& option : subcommand->options) text += " [" + OptionWord(option) + ']';
  text += QStringLiteral(" [--json] [--verbose]");
  if (subcommand->optionalText) text += QStringLiteral(" [TEXT | -]");
  return text;
}

QString HelpText(const QString& command) {
  const Subcommand* subcommand = FindSubcommand(command);
  if (subcommand) {
    // EventsText describes the JSON events, so it is left out for status and demo, which explain
    // their own output in the table.
    const QString events = subcommand->printsEvents ? EventsText() + '\n' : QString();
    return "usage: " + Synopsis(command) + "\n\n" + Details(command) + '\n' + events +
           CommonOptionsText() + '\n' + interruptHelp;
  }
  QString text = "corvel: " + Summary() +
                 "\n\nusage: corvel [--json] [--verbose] SUBCOMMAND ...\n"
                 "       corvel help [SUBCOMMAND]\n"
                 "       corvel --version\n\nSubcommands:\n";
  // Same layout as OptionLines: the longest name, "members", has 7 characters, so summaries start
  // 11 characters in.
  int width = 0;
  for (const Subcommand& s : Subcommands()) width = qMax(width, int(qstrlen(s.name)));
  for (const Subcommand& s : Subcommands()) {
    text += "  " + QString::fromLatin1(s.name).leftJustified(width + 2) +
            Wrapped(QString::fromUtf8(s.summary), width + 4);
  }
  return text + "\n'corvel SUBCOMMAND --help' (or 'corvel help SUBCOMMAND') shows its usage.\n\n" +
         CommonOptionsText() + '\n' + ExitStatusText();
}

QString Summary() { return QString::fromUtf8(summary); }

QString Details(const QString& command) {
  const Subcommand* subcommand = FindSubcommand(command);
  if (!subcommand) return QString();
  // Joined without separators, which relies on about and every option line ending in a newline;
  // after may be empty.
  return QString::fromUtf8(subcommand->about) + OptionLines(subcommand->options) +
         QString::fromUtf8(subcommand->after);
}

QString EventsText() { return QString::fromUtf8(eventsHelp); }

QString CommonOptionsText() {
  return "Common options:\n" + OptionLines(CommonOptions()) + QString::fromUtf8(commonAfter);
}

QString ExitStatusText() { return QString::fromUtf8(exitStatusHelp); }

// QT_VERSION_STR is fixed when the tool is compiled, while runningQt comes from the caller. Qt is
// a separate library that can be replaced later, so the two may differ, and then both are shown.
QString VersionText(const char* runningQt) {
  const QString built = QStringLiteral(QT_VERSION_STR);
  const QString running = QString::fromLatin1(runningQt);
  const QString qt =
      running == built ? "Qt " + built : "built with Qt " + built + ", running with Qt " + running;
  return QStringLiteral("corvel " CORVEL_VERSION_STRING " (") + qt + ")\n";
}

}  // namespace CorvelTool
