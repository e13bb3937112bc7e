// Members that start together while another user holds the context's start
// semaphore at 0 for good: each waits for it once, all at the same time,
// and one of them hosts. Real member processes in this test's IPC namespace,
// where the other user's semaphore lives.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QStringList>
#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

#include "Neighbour.h"
#include "RobustSupport.h"
#include "TestSupport.h"

using namespace CorvelTest;

namespace {

TEST(StartTogether, EightMembersPastAForeignSemaphoreAtZeroAllListEachOtherWithin12Seconds) {
  const std::string unavailable = OtherUidUnavailable();
  if (!unavailable.empty()) GTEST_SKIP() << unavailable;
  ASSERT_TRUE(OpenTempFolderToAll());
  const QString context = UniqueName("together");
  const QString keyFile = SemaphoreKeyFileOf(context);
  Neighbour holder(nobodyUid, HoldSemaphoreAtZero(keyFile, 0666), RemoveSemaphore(keyFile), 60000);
  ASSERT_TRUE(holder.Ready());

  QElapsedTimer clock;
  clock.start();
  QStringList names;
  std::vector<std::unique_ptr<MemberProcess>> members;
  for (int i = 0; i < 8; ++i) {
    names << QString("m%1").arg(i);
    members.push_back(
        std::make_unique<MemberProcess>(context, names.back(), QStringList{"--interval", "0"}));
  }
  const bool listed = WaitUntil(
      [&] {
        return std::all_of(members.begin(), members.end(),
                           [&](const auto& m) { return m->Members() == names; });
      },
      12000);
  std::printf("8 members past a foreign semaphore: %s after %lld ms\n",
              listed ? "all listed all" : "not all listed",
              static_cast<long long>(clock.elapsed()));
  EXPECT_TRUE(listed) << members.front()->LogTail().toStdString();
}

}  // namespace
