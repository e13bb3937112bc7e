/*
 * Joins a context, waits in the event loop until the member list names this process, then prints
 * the list, or reports a time-out and ends with that status.
 */
#include <QCoreApplication>

#include "AsyncWait.h"
#include "Commands.h"
#include "Member.h"

namespace CorvelTool {

// The first member list that reaches this member already names it.
int RunMembers(const Options& options, Interrupts& interrupts) {
  const Output output(options.json, options.command);
  Member member(options, output);
  const int timeout = TimeoutOf(options);
  // The callbacks capture locals by reference; these stay alive because RunLoop runs the loop
  // before this function returns.
  WaitAsync(
      QCoreApplication::instance(), [&] { return member.Context().HasMember(member.name); },
      timeout,
      [&](bool ok) {
        if (ok) {
          member.ShowMembers();
        } else {
          output.Fail("no member list within " + QString::number(timeout) + " ms");
        }
        FinishLoop(ok ? ExitOk : ExitTimedOut);
      });
  return RunLoop(interrupts);
}

}  // namespace CorvelTool
