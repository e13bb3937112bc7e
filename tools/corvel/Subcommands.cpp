/*
 * Holds the table that describes each subcommand: its arguments, options, help texts and the
 * function that runs it. The table and the list of common options are built on first use and then
 * live until the program ends, so references and pointers into them stay valid. FindSubcommand
 * looks a name up in the table, and the help texts and completions walk the same entries. A new
 * subcommand therefore needs an entry here and a run function with the common signature.
 */
#include "Subcommands.h"

#include "Commands.h"

namespace CorvelTool {

namespace {

// Shared by listen, members and send, so that its wording is the same in each. It is copied into
// their option lists when the table is built.
const OptionInfo as = {"--as", "NAME", "client name (default corvel-<pid>)"};

}  // namespace

// Each entry is filled by position, in the order of the struct's fields, so a field added in the
// middle shifts all that follow. A nullptr in an option's second place makes it a flag, and empty
// braces mean no positionals (demo) or no options (status). The defaults named in the help, such
// as 3000 and 15000, are plain text and do not follow the code when a default changes there. The
// about and after texts carry their own line breaks, as they are shown unwrapped, while option
// helps and summaries are wrapped by the help code.
const QList<Subcommand>& Subcommands() {
  static const QList<Subcommand> subcommands = {
      {"listen",
       "print every event of a context until interrupted",
       {"CONTEXT"},
       false,
       {as,
        {"--count", "N", "exit 0 after N messages"},
        {"--timeout", "MS",
         "stop after MS ms: exit 0, or with --count exit 3 if fewer than N messages came"}},
       "Joins CONTEXT and prints every event as it happens (joins, quits, messages\n"
       "with their sender, results) until interrupted, or until --count or --timeout\n"
       "ends it.\n",
       "",
       true,
       RunListen},
      {"members",
       "list the members of a context",
       {"CONTEXT"},
       false,
       {as, {"--timeout", "MS", "how long to wait for the list (default 3000)"}},
       "Joins CONTEXT, waits for the first member list, prints the members sorted\n"
       "(this process marked \"(me)\", or named by \"self\" in JSON) and leaves.\n",
       "",
       true,
       RunMembers},
      {"send",
       "send one message and wait for its results",
       {"CONTEXT"},
       true,
       {as,
        {"--to", "NAME", "the recipient (default: every member, this one too)"},
        {"--wait-for-recipient", nullptr, "hold the message until NAME is a member"},
        {"--timeout", "MS",
         "how long to wait for joining, the recipient and the results (default 3000)"},
        {"--allow-self", nullptr,
         "send to every member even when this one is the only one (otherwise that fails with "
         "exit status 1)"}},
       "Joins CONTEXT, sends TEXT (with - or without TEXT: all of stdin as one\n"
       "message) to NAME or to every member, waits for the results and prints them.\n",
       "Exit status: 0 when every result is Ok, 1 when a result is not (its word is\n"
       "printed) or no other member is there, 3 on time-out.\n",
       true,
       RunSend},
      {"status",
       "say whether a host listens for a context, without joining it",
       {"CONTEXT"},
       false,
       {},
       "Says whether a member hosts CONTEXT now, and that member's process id,\n"
       "without joining: it connects to the context's socket, asks the system who\n"
       "listens there and closes before sending a byte, which the host takes for a\n"
       "probe: it registers nothing and logs nothing.\n"
       "Prints \"CONTEXT: hosted by pid PID\" or \"CONTEXT: no host\"; with --json\n"
       "  {\"event\":\"status\",\"context\":CONTEXT,\"hosted\":true|false,\"pid\":PID,\n"
       "   \"socket\":PATH}  (\"pid\" only when hosted)\n",
       "Exit status: 0 when a host listens, 1 when none does.\n",
       false,
       RunStatus},
      {"chat",
       "run one member from commands read on stdin",
       {"CONTEXT", "NAME"},
       false,
       {{"--no-server", nullptr, "never host the context's server"},
        {"--wait-for-recipient", nullptr,
         "hold direct messages until their recipient is a member"}},
       "Joins CONTEXT as NAME and runs the commands read from stdin, one per line, in\n"
       "order; a sleep or a wait delays the commands after it. Every event is printed\n"
       "as it happens. End of input leaves the context, as quit does (queued messages\n"
       "are not waited for: use wait-sent first).\n"
       "  say TEXT              send TEXT to every member (this one too)\n"
       "  to NAME TEXT          send TEXT to NAME\n"
       "  members               print the member list, once it names this member\n"
       "                        (waits up to 3000 ms for that)\n"
       "  wait-member NAME [MS] wait until NAME is a member (default 3000 ms)\n"
       "  wait-sent [MS]        wait until every message is written and answered (the\n"
       "                        library counts a message to everyone answered at its\n"
       "                        first result)\n"
       "  sleep MS              pause the commands, events still flow\n"
       "  quit                  leave the context and exit\n"
       "Empty lines and lines starting with # are ignored; an unknown or malformed\n"
       "command prints an error event, the script goes on, and the exit status is 1.\n",
       "",
       true,
       RunChat},
      {"demo",
       "three members talk, lose their host and elect a new one",
       {},
       false,
       {{"--timeout", "MS", "the longest wait for any one step (default 15000)"}},
       "Starts three members a, b and c as separate processes (corvel chat), shows\n"
       "them joining, a direct message and a broadcast with their results, ends the\n"
       "hosting member a and shows b and c electing a new host and talking again.\n"
       "Every step shown is checked; the exit status is 0 only when all happened.\n",
       "With --json each step is {\"event\":\"step\",\"ms\":MS,\"text\":TEXT}, and the\n"
       "last line {\"event\":\"demo\",\"ok\":true|false}; --verbose also shows the\n"
       "members' log lines.\n",
       false,
       RunDemo},
  };
  return subcommands;
}

// The match is exact and case-sensitive. An unknown or empty name gives nullptr, and so does
// "help", which has no entry in the table; HelpText and Synopsis answer that with the general
// text.
const Subcommand* FindSubcommand(const QString& name) {
  // The loop variable must be a reference: the address returned below has to point into the
  // lasting table, not at a copy that ends with the loop.
  for (const Subcommand& subcommand : Subcommands()) {
    if (name == QLatin1String(subcommand.name)) return &subcommand;
  }
  return nullptr;
}

// All of these are flags. The bash completion depends on that, since it skips words with a leading
// dash to find the subcommand and would mistake a separate value for it. Synopsis and the general
// usage line spell out --json and --verbose themselves, so a new common option has to be added
// there by hand.
const QList<OptionInfo>& CommonOptions() {
  static const QList<OptionInfo> common = {
      {"--json", nullptr, "one JSON object per line instead of readable lines"},
      {"--verbose", nullptr, "show the library's log lines on stderr"},
      {"--help", nullptr, "this text (also -h)"},
  };
  return common;
}

}  // namespace CorvelTool
