// The one-shot subcommands end at their --timeout with status 3 whatever
// holds the context up: a host that stopped answering, a start lock or a
// start semaphore that someone else holds.
#include <gtest/gtest.h>
#include <signal.h>

#include <QElapsedTimer>
#include <functional>
#include <memory>

#include "Neighbour.h"
#include "TestSupport.h"
#include "ToolProcess.h"

using namespace CorvelTest;

namespace {

constexpr int exitTimedOut = 3;
// Time-out plus what starting and ending a process may take on a loaded machine.
constexpr int slackMs = 3000;

// Runs the tool and reports how long it took to end.
RunResult Timed(const QStringList& args, qint64* elapsedMs) {
  QElapsedTimer clock;
  clock.start();
  RunResult result = RunTool(args, QByteArray(), 15000);
  *elapsedMs = clock.elapsed();
  return result;
}

TEST(ToolTimeout, SendAndMembersEndAtTheirTimeoutAgainstAStoppedHost) {
  const QString context = UniqueName();
  ToolProcess host({"listen", context, "--as", "host", "--json"});
  ASSERT_TRUE(host.WaitEvent("joined", "who", "host", 15000)) << S(host.Stderr());
  host.Signal(SIGSTOP);
  ASSERT_TRUE(WaitStopped(host.Pid(), 15000));

  struct Run {
    QStringList args;
    int timeoutMs;
  };
  const Run runs[] = {
      {{"send", context, "--to", "host", "--timeout", "2000", "hello"}, 2000},
      {{"members", context, "--timeout", "1000"}, 1000},
  };
  for (const Run& run : runs) {
    SCOPED_TRACE(run.args.join(' ').toStdString());
    qint64 elapsed = 0;
    const RunResult result = Timed(run.args, &elapsed);
    EXPECT_EQ(result.exitCode, exitTimedOut) << S(result.err);
    EXPECT_GE(elapsed, run.timeoutMs);
    EXPECT_LT(elapsed, run.timeoutMs + slackMs);
  }
  host.Signal(SIGCONT);
}

struct HeldStart {
  const char* name;
  std::function<std::unique_ptr<Neighbour>(const QString& context)> hold;
};

TEST(ToolTimeout, MembersEndsAtItsTimeoutWhileAnotherProcessHoldsTheStart) {
  const HeldStart cases[] = {
      {"start lock",
       [](const QString& context) {
         return std::make_unique<Neighbour>(Neighbour::sameUser,
                                            HoldFileLock(SocketPathOf(context) + ".lock"));
       }},
      {"start semaphore",
       [](const QString& context) {
         const QString keyFile = SemaphoreKeyFileOf(context);
         return std::make_unique<Neighbour>(Neighbour::sameUser, HoldSemaphoreTaken(keyFile),
                                            RemoveSemaphore(keyFile));
       }},
  };
  for (const HeldStart& held : cases) {
    SCOPED_TRACE(held.name);
    const QString context = UniqueName();
    const auto holder = held.hold(context);
    ASSERT_TRUE(holder->Ready());
    qint64 elapsed = 0;
    const RunResult result = Timed({"members", context, "--timeout", "1000"}, &elapsed);
    EXPECT_EQ(result.exitCode, exitTimedOut) << S(result.err);
    EXPECT_LT(elapsed, 1000 + slackMs);
  }
}

}  // namespace
