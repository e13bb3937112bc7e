// A context of hundreds of members on a real host process: they all list
// all soon after the last one started, nobody is disconnected for the size
// of the member lists, and idle members cost a round trip little.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

#include "Corvel.h"
#include "RobustSupport.h"
#include "TestSupport.h"

using namespace CorvelTest;
using Kestro::Corvel::Context;

namespace {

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
  void Join(int count) {
    const int expected = static_cast<int>(members.size()) + count + 1;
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
  Join(600);
  const qint64 lastStarted = TestClockMs();
  const bool all = AllListAll(60000);
  const qint64 tookMs = TestClockMs() - lastStarted;
  const int listing = complete;
  std::printf("scale: 600 members: all list all %lld ms after the last start (%d of 600)\n",
              static_cast<long long>(tookMs), listing);
  RecordFigure("all_list_all_ms", tookMs);
  ASSERT_TRUE(all) << listing << " of 600 list everyone\n" << host->LogTail().toStdString();
  EXPECT_LT(tookMs, 5000);
  EXPECT_FALSE(host->LogTail(200).contains("disconnected")) << host->LogTail(200).toStdString();
}

}  // namespace
