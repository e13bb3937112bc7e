// A host that froze and then died with messages of a member on its socket:
// each of them gets its result, and the member's waits see them answered.
#include <gtest/gtest.h>
#include <signal.h>

#include <QJsonObject>
#include <algorithm>
#include <cstdio>

#include "ChatProcess.h"
#include "Protocol.h"
#include "SocketQueues.h"
#include "TestSupport.h"

using CorvelTest::ChatProcess;
using CorvelTest::ProcessEventsFor;
using CorvelTest::UniqueName;
using CorvelTest::WaitUntil;

namespace {

constexpr int kLong = 15000;

// The bytes of the member's messages below: "to h direct-I", then "say everyone-I".
qint64 PacketBytes(const QString& context, int direct, int toAll) {
  using namespace Kestro::Corvel;
  qint64 bytes = 0;
  for (int i = 0; i < direct + toAll; ++i) {
    const bool toH = i < direct;
    const QByteArray text =
        (toH ? QString("direct-%1").arg(i) : QString("everyone-%1").arg(i - direct)).toUtf8();
    bytes +=
        MakePacket(context.toUtf8(), commandMessage, MakeMessageBody(i + 1, toH ? "h" : "", text))
            .size();
  }
  return bytes;
}

TEST(HostLoss, MessagesWrittenToAFrozenHostThatDiesEndInUnknown) {
  const QString context = UniqueName();
  ChatProcess host(context, "h");
  ASSERT_TRUE(host.WaitEvent("joined", "who", "h", kLong));
  ChatProcess member(context, "m");
  ASSERT_TRUE(member.WaitEvent("joined", "who", "h", kLong));
  ASSERT_TRUE(member.WaitEvent("joined", "who", "m", kLong));

  host.Signal(SIGSTOP);
  ASSERT_TRUE(CorvelTest::WaitStopped(host.Pid(), kLong));
  const int direct = 40, toAll = 8;
  for (int i = 0; i < direct; ++i) member.Send(QString("to h direct-%1").arg(i));
  for (int i = 0; i < toAll; ++i) member.Send(QString("say everyone-%1").arg(i));
  ASSERT_TRUE(WaitUntil([&] { return member.Events("said").size() == direct + toAll; }, kLong));
  // The member's client thread writes them to the frozen host as they come:
  // wait until the host's sockets hold all of them unread.
  ASSERT_TRUE(WaitUntil(
      [&] {
        return CorvelTest::UnreadInProcess(host.Pid()) >= PacketBytes(context, direct, toAll);
      },
      kLong))
      << CorvelTest::UnreadInProcess(host.Pid()) << " bytes reached the host";
  host.Kill();

  ASSERT_TRUE(WaitUntil([&] { return member.Events("result").size() >= direct + toAll; }, kLong))
      << member.Events("result").size() << " results";
  ProcessEventsFor(300);
  const QList<QJsonObject> results = member.Events("result");
  ASSERT_EQ(results.size(), direct + toAll);
  // Written ones come first, in id order, each Unknown. Any that a slow
  // member had not written before the kill went to the new host (the member
  // itself) and got its answer from there.
  int unknown = 0;
  while (unknown < results.size() && results[unknown]["code"].toString() == "Unknown") ++unknown;
  EXPECT_GT(unknown, 0);
  for (int i = 0; i < results.size(); ++i) {
    EXPECT_EQ(results[i]["id"].toInt(), i + 1);
    if (i >= unknown) {
      EXPECT_EQ(results[i]["code"].toString(), i < direct ? "NoRecipient" : "Ok");
    }
  }
  std::printf("hostloss: %d of %d messages written to the frozen host ended in Unknown\n", unknown,
              direct + toAll);
  member.Send("wait-sent 5000");
  ASSERT_TRUE(WaitUntil([&] { return !member.Events("wait").isEmpty(); }, kLong));
  EXPECT_TRUE(member.Events("wait").front()["ok"].toBool());
  member.Send("quit");
  EXPECT_TRUE(member.WaitExited(kLong));
}

}  // namespace
