// The subcommands (Subcommands.cpp lists them); each returns the process's
// exit status.
#pragma once

#include "Arguments.h"
#include "Interrupts.h"

namespace CorvelTool {

enum ExitStatus {
  ExitOk = 0,
  ExitFailed = 1,
  ExitUsage = 2,
  ExitTimedOut = 3,
};

int RunListen(const Options& options, Interrupts& interrupts);
int RunMembers(const Options& options, Interrupts& interrupts);
int RunSend(const Options& options, Interrupts& interrupts);
int RunStatus(const Options& options, Interrupts& interrupts);
int RunChat(const Options& options, Interrupts& interrupts);
int RunDemo(const Options& options, Interrupts& interrupts);

// Ends the event loop with status once it runs (exit() before exec() is lost);
// later calls are ignored.
void FinishLoop(int status);
// Runs the event loop; an interrupt ends it with the interrupt's status.
int RunLoop(Interrupts& interrupts);

}  // namespace CorvelTool
