#include "Usage.h"

#include <CorvelVersion.h>

#include <QList>

namespace CorvelTool {

namespace {

struct CommandHelp {
  const char* name;
  const char* synopsis;
  const char* details;
};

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

const char commonHelp[] =
    "Common options:\n"
    "  --json      one JSON object per line instead of readable lines\n"
    "  --verbose   show the library's log lines on stderr\n"
    "  --help, -h  this text\n";

const char exitStatusHelp[] =
    "Exit status: 0 success, 1 failure (a result other than Ok, send with no other\n"
    "member, a failed demo check), 2 bad usage, 3 time-out. SIGINT (Ctrl-C) or\n"
    "SIGTERM make every subcommand leave the context cleanly and exit 128 + the\n"
    "signal's number: 130 for SIGINT, 143 for SIGTERM.\n";

const char interruptHelp[] =
    "SIGINT (Ctrl-C) or SIGTERM leave the context cleanly; the exit status is then\n"
    "128 + the signal's number (130, 143).\n";

const char summary[] = "join a Corvel context from the command line; each process is one member.";

const QList<CommandHelp>& Commands() {
  static const QList<CommandHelp> commands = {
      {"listen",
       "corvel listen CONTEXT [--as NAME] [--count N] [--timeout MS] [--json] [--verbose]",
       "Joins CONTEXT and prints every event as it happens (joins, quits, messages\n"
       "with their sender, results) until interrupted, or until --count or --timeout\n"
       "ends it.\n"
       "  --as NAME     client name (default corvel-<pid>)\n"
       "  --count N     exit 0 after N messages\n"
       "  --timeout MS  stop after MS ms: exit 0, or with --count exit 3 if fewer than\n"
       "                N messages came\n"},
      {"members", "corvel members CONTEXT [--as NAME] [--timeout MS] [--json] [--verbose]",
       "Joins CONTEXT, waits for the first member list, prints the members sorted\n"
       "(this process marked \"(me)\", or named by \"self\" in JSON) and leaves.\n"
       "  --as NAME     client name (default corvel-<pid>)\n"
       "  --timeout MS  how long to wait for the list (default 3000)\n"},
      {"send",
       "corvel send CONTEXT [--as NAME] [--to NAME] [--wait-for-recipient] [--timeout MS] "
       "[--allow-self] [--json] [--verbose] [TEXT | -]",
       "Joins CONTEXT, sends TEXT (with - or without TEXT: all of stdin as one\n"
       "message) to NAME or to every member, waits for the results and prints them.\n"
       "  --as NAME              client name (default corvel-<pid>)\n"
       "  --to NAME              the recipient (default: every member, this one too)\n"
       "  --wait-for-recipient   hold the message until NAME is a member\n"
       "  --allow-self           send to every member even when this one is the only\n"
       "                         one (otherwise that fails with exit status 1)\n"
       "  --timeout MS           how long to wait for joining, the recipient and the\n"
       "                         results (default 3000)\n"
       "Exit status: 0 when every result is Ok, 1 when a result is not (its word is\n"
       "printed) or no other member is there, 3 on time-out.\n"},
      {"chat", "corvel chat CONTEXT NAME [--no-server] [--wait-for-recipient] [--json] [--verbose]",
       "Joins CONTEXT as NAME and runs the commands read from stdin, one per line, in\n"
       "order; a sleep or a wait delays the commands after it. Every event is printed\n"
       "as it happens. End of input leaves the context, as quit does (queued messages\n"
       "are not waited for: use wait-sent first).\n"
       "  say TEXT              send TEXT to every member (this one too)\n"
       "  to NAME TEXT          send TEXT to NAME\n"
       "  members               print the member list\n"
       "  wait-member NAME [MS] wait until NAME is a member (default 3000 ms)\n"
       "  wait-sent [MS]        wait until every message is written and answered (the\n"
       "                        library counts a message to everyone answered at its\n"
       "                        first result)\n"
       "  sleep MS              pause the commands, events still flow\n"
       "  quit                  leave the context and exit\n"
       "Empty lines and lines starting with # are ignored; an unknown or malformed\n"
       "command prints an error event and the script goes on.\n"
       "  --no-server           never host the context's server\n"
       "  --wait-for-recipient  hold direct messages until their recipient is a member\n"},
      {"demo", "corvel demo [--timeout MS] [--json] [--verbose]",
       "Starts three members a, b and c as separate processes (corvel chat), shows\n"
       "them joining, a direct message and a broadcast with their results, ends the\n"
       "hosting member a and shows b and c electing a new host and talking again.\n"
       "Every step shown is checked; the exit status is 0 only when all happened.\n"
       "  --timeout MS  the longest wait for any one step (default 15000)\n"
       "  --json        each step as {\"event\":\"step\",\"ms\":MS,\"text\":TEXT}, then\n"
       "                {\"event\":\"demo\",\"ok\":true|false}\n"
       "  --verbose     also show the members' log lines\n"},
  };
  return commands;
}

const CommandHelp* Find(const QString& name) {
  for (const CommandHelp& help : Commands()) {
    if (name == QLatin1String(help.name)) return &help;
  }
  return nullptr;
}

}  // namespace

bool IsCommand(const QString& name) { return Find(name) != nullptr; }

QString Synopsis(const QString& command) {
  const CommandHelp* help = Find(command);
  if (help) return QString::fromUtf8(help->synopsis);
  return QStringLiteral("corvel listen|members|send|chat|demo ... (corvel --help)");
}

QString HelpText(const QString& command) {
  const CommandHelp* help = Find(command);
  if (help) {
    const bool events = command != QLatin1String("demo");
    return "usage: " + QString::fromUtf8(help->synopsis) + "\n\n" +
           QString::fromUtf8(help->details) + "\n" + (events ? QString(eventsHelp) + "\n" : "") +
           commonHelp + "\n" + interruptHelp;
  }
  QString text = "corvel: " + Summary() + "\n\n";
  for (const CommandHelp& c : Commands()) text += "  " + QString::fromUtf8(c.synopsis) + "\n";
  text += "  corvel --version\n\n'corvel SUBCOMMAND --help' describes one subcommand.\n" +
          ExitStatusText();
  return text;
}

QString Summary() { return QString::fromUtf8(summary); }

QString Details(const QString& command) {
  const CommandHelp* help = Find(command);
  return help ? QString::fromUtf8(help->details) : QString();
}

QString EventsText() { return QString::fromUtf8(eventsHelp); }

QString CommonOptionsText() { return QString::fromUtf8(commonHelp); }

QString ExitStatusText() { return QString::fromUtf8(exitStatusHelp); }

QString VersionText(const char* runningQt) {
  const QString built = QStringLiteral(QT_VERSION_STR);
  const QString running = QString::fromLatin1(runningQt);
  const QString qt =
      running == built ? "Qt " + built : "built with Qt " + built + ", running with Qt " + running;
  return QStringLiteral("corvel " CORVEL_VERSION_STRING " (") + qt + ")\n";
}

}  // namespace CorvelTool
