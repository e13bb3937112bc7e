// Members that meet a host that cannot take them in yet: stopped (SIGSTOP),
// past a full listen backlog and a first member list that comes late, or out
// of descriptors. They keep connecting for as long as the host's server is
// there, and none gives up.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <cstdio>
#include <memory>
#include <vector>

#include "ChatProcess.h"
#include "ContextImpl.h"
#include "Corvel.h"
#include "ShrunkWaits.h"
#include "TestSupport.h"

using namespace Kestro::Corvel;
using CorvelTest::ChatProcess;
using CorvelTest::LogCapture;
using CorvelTest::NoVptrCheck;
using CorvelTest::ProcessEventsFor;
using CorvelTest::RecordFigure;
using CorvelTest::ScopedEnv;
using CorvelTest::ShrunkWaits;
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

TEST(HostWithoutDescriptors, ARefusedNewcomerJoinsOnceSomeAreFree) {
  // Its attempts come closer together; how far apart they are is not what
  // this case shows (StartUp.EveryListenFailingEndsAfterNineAttempts does).
  const ShrunkWaits waits{{&Waits::retryDelayMs, 50}};
  LogCapture logs;
  const QString context = UniqueName();
  std::unique_ptr<NoVptrCheck> noVptrCheck = std::make_unique<NoVptrCheck>();
  ChatProcess host(context, "h");
  noVptrCheck.reset();
  ASSERT_TRUE(host.WaitEvent("joined", "who", "h", 15000));
  // The host may open two more descriptors from now on.
  rlimit limit{};
  ASSERT_TRUE(CorvelTest::LimitOpenFiles(host.Pid(), 2, &limit));

  // Members join one by one until the host refuses one.
  std::vector<std::unique_ptr<Context>> joined;
  std::unique_ptr<Context> newcomer;
  for (int i = 0; i < 8 && !newcomer; ++i) {
    auto member = std::make_unique<Context>(context, QString("e%1").arg(i));
    const QString name = QString("e%1").arg(i);
    const bool in = WaitUntil(
        [&] { return member->HasMember(name) || !host.Logs("Refused a connection to ").isEmpty(); },
        15000);
    ASSERT_TRUE(in);
    if (member->HasMember(name)) {
      joined.push_back(std::move(member));
    } else {
      newcomer = std::move(member);
    }
  }
  ASSERT_TRUE(newcomer) << "the host never ran out of descriptors";
  const QString name = QString("e%1").arg(joined.size());
  // Refused more often than the failed starts a member gives up after, it
  // neither gives up nor hosts.
  const int refusals =
      host.Logs("Refused a connection to ").size() + Context::Impl::maxAttempts + 2;
  EXPECT_TRUE(WaitUntil(
      [&] {
        return host.Logs("Refused a connection to ").size() >= refusals || newcomer->HasGivenUp();
      },
      30000));
  EXPECT_FALSE(newcomer->HasMember(name));
  EXPECT_FALSE(newcomer->HasGivenUp());
  joined.clear();
  EXPECT_TRUE(WaitUntil(
      [&] {
        return newcomer->Members() == QStringList({name, "h"});
      },
      15000))
      << newcomer->Members().join(",").toStdString();
  EXPECT_FALSE(newcomer->HasGivenUp());
  EXPECT_FALSE(logs.Has("Unable to start Corvel context "));
  EXPECT_FALSE(logs.Has("The server has been initialized on "));
  // The members' lines are this process's own; the host's are shown here.
  if (HasFailure())
    std::fprintf(stderr, "The host's log:\n%s\n", host.Stderr().right(20000).constData());
}
