// A host that froze and then died with messages of a member on its socket:
// each of them gets its result, and the member's waits see them answered.
#include <gtest/gtest.h>
#include <signal.h>

#include <QJsonObject>
#include <algorithm>

#include "ChatProcess.h"
#include "TestSupport.h"

using CorvelTest::ChatProcess;
using CorvelTest::ProcessEventsFor;
using CorvelTest::UniqueName;
using CorvelTest::WaitUntil;

namespace {

constexpr int kLong = 15000;

TEST(HostLoss, MessagesWrittenToAFrozenHostThatDiesEndInUnknown) {
  const QString context = UniqueName();
  ChatProcess host(context, "h");
  ASSERT_TRUE(host.WaitEvent("joined", "who", "h", kLong));
  ChatProcess member(context, "m");
  ASSERT_TRUE(member.WaitEvent("joined", "who", "h", kLong));
  ASSERT_TRUE(member.WaitEvent("joined", "who", "m", kLong));

  host.Signal(SIGSTOP);
  const int direct = 40, toAll = 8;
  for (int i = 0; i < direct; ++i) member.Send(QString("to h direct-%1").arg(i));
  for (int i = 0; i < toAll; ++i) member.Send(QString("say everyone-%1").arg(i));
  ASSERT_TRUE(WaitUntil([&] { return member.Events("said").size() == direct + toAll; }, kLong));
  // Give the member's client thread its moment to write them all.
  ProcessEventsFor(500);
  host.Kill();

  ASSERT_TRUE(WaitUntil([&] { return member.Events("result").size() >= direct + toAll; }, kLong))
      << member.Events("result").size() << " results";
  ProcessEventsFor(300);
  const QList<QJsonObject> results = member.Events("result");
  ASSERT_EQ(results.size(), direct + toAll);
  for (int i = 0; i < results.size(); ++i) {
    EXPECT_EQ(results[i]["id"].toInt(), i + 1);
    EXPECT_EQ(results[i]["code"].toString(), "Unknown") << i;
  }
  member.Send("wait-sent 5000");
  ASSERT_TRUE(WaitUntil([&] { return !member.Events("wait").isEmpty(); }, kLong));
  EXPECT_TRUE(member.Events("wait").front()["ok"].toBool());
  member.Send("quit");
  EXPECT_TRUE(member.WaitExited(kLong));
}

}  // namespace
