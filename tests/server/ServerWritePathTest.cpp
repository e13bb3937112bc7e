// The server's write path: what a member that stops reading costs the others,
// when "OK" goes out, and what the server catches up with after a read that
// had to wait.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "ServerRig.h"
#include "TestSupport.h"

namespace CorvelTest {
namespace {

using namespace Kestro::Corvel;

class ServerWritePath : public ::testing::Test {
 protected:
  void SetUp() override {
    rig.Start();
    ASSERT_TRUE(rig.WaitReady());
    for (RawMember* member : {&a, &b, &c}) ASSERT_TRUE(member->ConnectAndRegister());
    for (RawMember* member : {&a, &b, &c})
      while (member->NextLine() != "STATUS a,b,c") {
      }
  }

  LogCapture log;
  ServerRig rig{UniqueName("write")};
  RawMember a{rig, "a"}, b{rig, "b"}, c{rig, "c"};
};

// b stops reading: a's messages to it fill the kernel and then b's bounded
// buffer in the host; the rest get NOT WRITTEN at once. "OK" waits for the
// kernel, and a's results keep the order of its messages. c is served all
// the while.
TEST_F(ServerWritePath, ReaderThatStopsCostsItsBoundAndOkWaitsForTheKernel) {
  b.socket->setReadBufferSize(4096);
  const QByteArray payload(1 << 20, 'p');
  constexpr int count = 40;
  for (MessageId id = 1; id <= count; ++id) a.Say(id, "b", payload);
  // c is not held up by b.
  a.Say(100, "c", "canary");
  EXPECT_EQ(c.NextLine(), "MESSAGE 0 a canary");
  // Nothing for a yet: its first result waits for a forward still in the host.
  EXPECT_TRUE(a.Quiet(500));

  // b reads again: it gets the messages the host had taken, and a hears of
  // them only now.
  b.socket->setReadBufferSize(0);
  int received = 0;
  for (Packet packet = b.Next(5000); IsValid(packet); packet = b.Next(2000)) {
    EXPECT_EQ(ParseMessageBody(packet.body).message.size(), payload.size());
    ++received;
  }
  int ok = 0;
  for (MessageId id = 1; id <= count; ++id) {
    const ResultBody result = ParseResultBody(a.Next(5000).body);
    EXPECT_EQ(result.msgId, id);
    if (result.errorCode == wordOk) {
      EXPECT_EQ(ok, id - 1) << "an OK after a NOT WRITTEN";
      ++ok;
    } else {
      EXPECT_EQ(result.errorCode, wordNotWritten);
    }
  }
  EXPECT_EQ(a.NextLine(5000), "RESULT 100 OK");
  // b got exactly the messages that got "OK"; at most the bound plus one
  // message waited in the host besides the kernel's share.
  EXPECT_EQ(received, ok);
  EXPECT_GT(ok, 0);
  EXPECT_LT(ok, count);
  EXPECT_LE(qint64(ok - 1) << 20, maxWaitingBytes + (4 << 20));
}

// While the server waits for the rest of b's packet, a sends a message and d
// joins; nothing more arrives afterwards to wake the server, yet both are
// dealt with once b's packet is whole.
TEST_F(ServerWritePath, WhatCameDuringAWaitingReadIsServedWithoutAnotherEvent) {
  const QByteArray packet = b.MessagePacket(5, "c", QByteArray(1000, 'h'));
  b.Send(packet.left(100));
  ProcessEventsFor(200);  // the server now waits inside b's body
  a.Say(6, "c", "during");
  RawMember d(rig, "d");
  ASSERT_TRUE(d.ConnectAndRegister());
  ProcessEventsFor(200);
  b.Send(packet.mid(100));
  const auto lines = [](RawMember& member, int count) {
    std::vector<std::string> got;
    for (int i = 0; i < count; ++i) got.push_back(member.NextLine(5000).substr(0, 16));
    std::sort(got.begin(), got.end());
    return got;
  };
  EXPECT_EQ(lines(c, 3),
            (std::vector<std::string>{"MESSAGE 0 a duri", "MESSAGE 0 b hhhh", "STATUS a,b,c,d"}));
  EXPECT_EQ(lines(a, 2), (std::vector<std::string>{"RESULT 6 OK", "STATUS a,b,c,d"}));
  EXPECT_EQ(lines(b, 2), (std::vector<std::string>{"RESULT 5 OK", "STATUS a,b,c,d"}));
  EXPECT_EQ(d.NextLine(5000), "STATUS a,b,c,d");
}

}  // namespace
}  // namespace CorvelTest
