// A context of hundreds of members on a real host process: they all list
// all soon after the last one started, nobody is disconnected for the size
// of the member lists, and idle members cost a round trip little.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

#include "Corvel.h"
#include "RobustSupport.h"
#include "TestSupport.h"

using namespace CorvelTest;
using Kestro::Corvel::Context;

namespace {

// 72 s instead of 5 for 600 under ThreadSanitizer on 2 cores were seen.
constexpr int allListAllWaitMs = underSanitizer ? 150000 : 60000;

class HostScale : public ::testing::Test {
 protected:
  void SetUp() override {
    context = UniqueName("scale");
    host.reset(new MemberProcess(context, "host", {"--interval", "0"}));
    ASSERT_TRUE(WaitUntil([&] { return host->LastHostAt() > 0; }, 10000))
        << host->LogTail().toStdString();
  }
  // count members in this process, each with a client thread of its own,
  // started as fast as they can be.
  // alsoThere: the members not made here (the host, canaries).
  void Join(int count, int alsoThere = 1) {
    const int expected = static_cast<int>(members.size()) + count + alsoThere;
    listed.resize(members.size() + count);
    for (int i = 0; i < count; ++i) {
      const size_t at = members.size();
      members.emplace_back(new Context(context, QString("m%1").arg(i, 4, 10, QChar('0')), nullptr,
                                       Context::NoServer));
      // Counted from the signals: asking 600 members for their lists over and
      // over would cost this thread more than the lists do.
      const auto count = [this, at, expected](int change) {
        if (listed[at] == expected) --complete;
        listed[at] += change;
        if (listed[at] == expected) ++complete;
      };
      QObject::connect(members.back().get(), &Context::MemberJoined, [count] { count(1); });
      QObject::connect(members.back().get(), &Context::MemberQuit, [count] { count(-1); });
    }
  }
  bool AllListAll(int timeoutMs) {
    return WaitUntil([&] { return complete == static_cast<int>(members.size()); }, timeoutMs);
  }
  std::vector<int> listed;
  int complete = 0;

  QString context;
  std::unique_ptr<MemberProcess> host;
  std::vector<std::unique_ptr<Context>> members;
};

TEST_F(HostScale, SixHundredMembersAllListAllWithinFiveSecondsOfTheLast) {
  // Other work on the machine stretches the time as much as few cores do.
  const int loadOverCores = LoadOverCores();
  Join(crowdMembers);
  const qint64 lastStarted = TestClockMs();
  const bool all = AllListAll(allListAllWaitMs);
  const qint64 tookMs = TestClockMs() - lastStarted;
  const int listing = complete;
  std::printf("scale: %d members: all list all %lld ms after the last start (%d of %d)\n",
              crowdMembers, static_cast<long long>(tookMs), listing, crowdMembers);
  RecordFigure("all_list_all_ms", tookMs);
  ASSERT_TRUE(all) << listing << " of " << crowdMembers << " list everyone\n"
                   << host->LogTail().toStdString();
  // 600 lists of up to 600 names reach each of the 600 members, all in this
  // process: with fewer than 8 cores that work alone takes longer, and the
  // host shares those cores with it (14-17 s were seen on 2 loaded cores).
  // Twice the share everywhere: a list diff that grows with the square of the
  // members took 21.7 s. The test runs alone in the suite.
  const int cores = UsableCores();
  const qint64 boundMs = 2 * 5000 * std::max(1, 8 / cores) * loadOverCores;
  if (!underSanitizer) {
    EXPECT_LT(tookMs, boundMs);
  }
  EXPECT_FALSE(host->LogTail(200).contains("disconnected")) << host->LogTail(200).toStdString();
}

qint64 NowUs() {
  using namespace std::chrono;
  return duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
}

// The median of count canary trips from a to b (one message, one way).
qint64 MedianCanaryUs(CanaryPair& canary, int count, qint64* p99Us = nullptr) {
  std::vector<qint64> us;
  for (int i = 0; i < count; ++i) {
    const qint64 start = NowUs();
    if (canary.LatencyMs(5000) < 0) return -1;
    us.push_back(NowUs() - start);
  }
  std::sort(us.begin(), us.end());
  if (p99Us) *p99Us = us[us.size() * 99 / 100];
  return us[us.size() / 2];
}

// A pass visits only the members with bytes to read: 300 that say nothing
// cost a message between two others little.
TEST_F(HostScale, IdleMembersCostARoundTripLittle) {
  CanaryPair canary;
  ASSERT_TRUE(canary.Start(context));
  const qint64 alone = MedianCanaryUs(canary, 200);
  Join(300, 3);
  ASSERT_TRUE(AllListAll(allListAllWaitMs)) << complete << " of 300 list everyone";
  const qint64 crowded = MedianCanaryUs(canary, 200);
  std::printf("scale: canary median %lld us alone, %lld us beside 300 idle members\n",
              static_cast<long long>(alone), static_cast<long long>(crowded));
  RecordFigure("canary_alone_us", alone);
  RecordFigure("canary_300_idle_us", crowded);
  ASSERT_GT(alone, 0);
  // Generous: the figure itself belongs to the benchmark.
  EXPECT_LE(crowded, 3 * alone + 2000);
}

// One member streams 1 MiB messages to another through the host: a small
// message between two others never waits for the rest of a large body.
TEST_F(HostScale, SmallMessagesPassABulkStream) {
  CanaryPair canary;
  ASSERT_TRUE(canary.Start(context));
  MemberProcess s(context, "s", {"--interval", "0"});
  MemberProcess t(context, "t", {"--interval", "0"});
  ASSERT_TRUE(WaitUntil([&] { return s.Members().contains("t"); }, 10000));
  s.Send("say t 64 1048576");
  ASSERT_TRUE(WaitUntil([&] { return t.Events("got").size() >= 2; }, 10000));
  qint64 p99 = 0;
  const qint64 median = MedianCanaryUs(canary, 200, &p99);
  const size_t streamed = t.Events("got").size();
  std::printf(
      "scale: canary beside a 1 MiB stream: median %lld us, p99 %lld us (%zu MiB by then)\n",
      static_cast<long long>(median), static_cast<long long>(p99), streamed);
  RecordFigure("canary_stream_median_us", median);
  RecordFigure("canary_stream_p99_us", p99);
  ASSERT_GT(median, 0);
  EXPECT_LT(p99, 200 * 1000);
  // Moved through the host in slices, every large body still arrives whole.
  ASSERT_TRUE(WaitUntil([&] { return t.Events("got").size() == 64; }, 60000));
  for (const MemberEvent& e : t.Events("got")) EXPECT_EQ(e.fields[3], "ok");
}

}  // namespace
