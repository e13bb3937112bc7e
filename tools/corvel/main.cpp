// corvel: one member of a Corvel context per process, driven from the
// command line.
#include <QCoreApplication>
#include <QList>

#include "Arguments.h"
#include "Commands.h"
#include "Interrupts.h"
#include "Logging.h"
#include "Output.h"
#include "Subcommands.h"
#include "Usage.h"

using namespace CorvelTool;

namespace {

int UsageError(const ParseResult& parsed) {
  const QString command = parsed.options.command;
  PrintError("corvel: " + (command.isEmpty() ? QString() : command + ": ").toUtf8() +
             parsed.error.toUtf8());
  if (parsed.brief) return ExitUsage;
  PrintError("usage: " + Synopsis(command).toUtf8());
  PrintError("Run 'corvel " + (command.isEmpty() ? QString() : command + " ").toUtf8() +
             "--help' for more.");
  return ExitUsage;
}

}  // namespace

int main(int argc, char** argv) {
  // The raw bytes: a TEXT need not be valid in the locale's encoding.
  QList<QByteArray> args;
  for (int i = 1; i < argc; ++i) args << QByteArray(argv[i]);
  const ParseResult parsed = ParseArguments(args);
  if (!parsed.error.isEmpty()) return UsageError(parsed);
  if (parsed.options.version) {
    std::fputs(VersionText(qVersion()).toUtf8().constData(), stdout);
    return ExitOk;
  }
  if (parsed.options.help) {
    std::fputs(HelpText(parsed.options.command).toUtf8().constData(), stdout);
    return ExitOk;
  }

  QCoreApplication app(argc, argv);
  InitLogging(argv[0], parsed.options.verbose);
  Interrupts interrupts;
  return FindSubcommand(parsed.options.command)->run(parsed.options, interrupts);
}
