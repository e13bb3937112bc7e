#include "Commands.h"
#include "Member.h"

namespace CorvelTool {

// Runs until interrupted, which is its normal end.
int RunListen(const Options& options, Interrupts& interrupts) {
  const Output output(options.json, options.command);
  Member member(options, output);
  member.ShowEvents();
  return RunLoop(interrupts, ExitOk);
}

}  // namespace CorvelTool
