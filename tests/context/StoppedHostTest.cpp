// Members that start while their host is stopped (SIGSTOP): past a full
// listen backlog and a first member list that comes late, they keep
// connecting for as long as the host's server is there, and none gives up.
#include <gtest/gtest.h>
#include <signal.h>

#include <memory>
#include <vector>

#include "ChatProcess.h"
#include "Corvel.h"
#include "TestSupport.h"

using namespace Kestro::Corvel;
using CorvelTest::ChatProcess;
using CorvelTest::LogCapture;
using CorvelTest::ProcessEventsFor;
using CorvelTest::RecordFigure;
using CorvelTest::TestClockMs;
using CorvelTest::UniqueName;
using CorvelTest::WaitUntil;

namespace {

constexpr int members = 80;

class StoppedHost : public ::testing::TestWithParam<int> {};

}  // namespace

TEST_P(StoppedHost, MembersStartedMeanwhileAllListEachOtherSoonAfterItsResume) {
  const int stoppedMs = GetParam() * 1000;
  LogCapture logs;
  const QString context = UniqueName();
  ChatProcess host(context, "h");
  ASSERT_TRUE(host.WaitEvent("joined", "who", "h", 15000));
  host.Signal(SIGSTOP);
  ASSERT_TRUE(CorvelTest::WaitStopped(host.Pid(), 15000));
  const qint64 stoppedAt = TestClockMs();

  QStringList everyone = {"h"};
  std::vector<std::unique_ptr<Context>> started;
  for (int i = 0; i < members; ++i) {
    const QString name = QString("m%1").arg(i, 2, 10, QLatin1Char('0'));
    everyone << name;
    started.push_back(std::make_unique<Context>(context, name));
  }
  everyone.sort();
  // The stop lasts its full time: it is the condition under test.
  ProcessEventsFor(int(stoppedMs - (TestClockMs() - stoppedAt)));
  host.Signal(SIGCONT);
  const qint64 resumedAt = TestClockMs();

  auto listed = [&] {
    int count = 0;
    for (const auto& ctx : started) count += ctx->Members() == everyone;
    return count;
  };
  EXPECT_TRUE(WaitUntil([&] { return listed() == members; }, 10000))
      << listed() << " of " << members << " list everyone";
  RecordFigure("all_listed_after_resume_ms", TestClockMs() - resumedAt);
  int gaveUp = 0;
  for (const auto& ctx : started) gaveUp += ctx->HasGivenUp();
  EXPECT_EQ(gaveUp, 0);
  EXPECT_FALSE(logs.Has("Unable to start Corvel context "));
}

INSTANTIATE_TEST_SUITE_P(Seconds, StoppedHost, ::testing::Values(30, 45));
