// A member that joins while its host does not answer (stopped for longer
// than the first-status wait) must not stay connected but deaf: once the host
// answers again it lists every member and gets its messages.
#include <gtest/gtest.h>
#include <signal.h>

#include <QElapsedTimer>
#include <cstdio>

#include "RobustSupport.h"
#include "TestSupport.h"

using namespace CorvelTest;

namespace {

constexpr int firstStatusWaitMs = 30000;

TEST(HostFreeze, MemberThatJoinedDuringTheFreezeListsEveryoneOnceTheHostAnswers) {
  const QString context = UniqueName("freeze");
  const QStringList quiet{"--interval", "0"};
  MemberProcess host(context, "h", quiet);
  ASSERT_TRUE(WaitUntil(
      [&] { return host.LastHostAt() >= 0 && host.Members() == QStringList{"h"}; }, 15000));
  MemberProcess other(context, "o", quiet);
  ASSERT_TRUE(WaitUntil([&] { return other.Members() == QStringList({"h", "o"}); }, 15000));

  ::kill(static_cast<pid_t>(host.Pid()), SIGSTOP);
  ASSERT_TRUE(WaitStopped(host.Pid(), 15000));
  MemberProcess late(context, "late", quiet);
  // Past the member's wait for its first member list, and a little more.
  ProcessEventsFor(firstStatusWaitMs + 3000);
  ::kill(static_cast<pid_t>(host.Pid()), SIGCONT);

  QElapsedTimer clock;
  clock.start();
  const QStringList everyone{"h", "late", "o"};
  EXPECT_TRUE(WaitUntil([&] { return late.Members() == everyone; }, 5000))
      << late.Members().join(',').toStdString() << "\n"
      << late.LogTail().toStdString();
  std::printf("freeze: the late member listed everyone %lld ms after the host resumed\n",
              static_cast<long long>(clock.elapsed()));
  EXPECT_TRUE(WaitUntil([&] { return other.Members() == everyone; }, 5000));

  other.Send("say late 3 16");
  EXPECT_TRUE(WaitUntil([&] { return late.Events("got").size() == 3u; }, 5000))
      << late.LogTail().toStdString();
  EXPECT_TRUE(WaitUntil([&] { return other.Events("result").size() == 3u; }, 5000));
  for (const MemberEvent& result : other.Events("result")) EXPECT_EQ(result.fields[1], "0");
  EXPECT_EQ(late.Events("lost").size(), 0u);  // registered late, not by a new election
}

}  // namespace
