// Routing: a message goes out with id 0 and the sender's name, and the sender
// hears one RESULT per recipient.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <QBuffer>
#include <QSignalBlocker>
#include <QThread>
#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <vector>

#include "ServerRig.h"
#include "ShrunkWaits.h"
#include "SocketQueues.h"
#include "TestSupport.h"

namespace CorvelTest {
namespace {

using namespace Kestro::Corvel;

class ServerRouting : public ::testing::Test {
 protected:
  void SetUp() override {
    rig.Start();
    ASSERT_TRUE(rig.WaitReady());
    for (RawMember* member : {&a, &b, &c}) ASSERT_TRUE(member->ConnectAndRegister());
    // Each join sends a STATUS to everyone registered by then.
    for (RawMember* member : {&a, &b, &c})
      while (member->NextLine() != "STATUS a,b,c") {
      }
  }

  std::map<std::string, RawMember*> Members() { return {{"a", &a}, {"b", &b}, {"c", &c}}; }

  // The server thread stays busy from now until release is set, and then
  // runs then: what the members send meanwhile is all waiting when it next
  // looks.
  void HoldServer(const std::atomic<bool>& release,
                  std::function<void(ServerWorker&)> then = nullptr) {
    QMetaObject::invokeMethod(
        rig.worker,
        [this, &release, then] {
          held = true;
          while (!release) QThread::msleep(1);
          if (then) then(*rig.worker);
        },
        Qt::QueuedConnection);
    ASSERT_TRUE(WaitUntil([&] { return held.load(); }, 5000));
  }

  // c gets b's small message first and then a's large one, whole; both
  // senders get their results.
  void ExpectSmallFirst(const QByteArray& payload, MessageId aId) {
    // Only the head of a line, so that a failure does not print the payload.
    EXPECT_EQ(c.NextLine().substr(0, 20), "MESSAGE 0 b small");
    const Packet large = c.Next();
    ASSERT_TRUE(IsValid(large));
    const MessageBody body = ParseMessageBody(large.body);
    EXPECT_EQ(body.clientName, "a");
    EXPECT_TRUE(body.message == payload) << body.message.size() << " bytes";
    EXPECT_EQ(a.NextLine(), "RESULT " + std::to_string(aId) + " OK");
    EXPECT_EQ(b.NextLine(), "RESULT 2 OK");
    EXPECT_TRUE(c.Quiet());
  }

  LogCapture log;
  std::atomic<bool> held{false};
  ServerRig rig{UniqueName("route")};
  RawMember a{rig, "a"}, b{rig, "b"}, c{rig, "c"};
};

struct RouteCase {
  const char* title;
  QByteArray recipient;
  std::map<std::string, std::vector<std::string>> expected;  // per member, in order
};

TEST_F(ServerRouting, MessagesFromAReachTheirRecipientsAndAnswerA) {
  const std::vector<RouteCase> cases = {
      {"to b", "b", {{"a", {"RESULT 7 OK"}}, {"b", {"MESSAGE 0 a hi"}}}},
      {"to itself", "a", {{"a", {"MESSAGE 0 a hi", "RESULT 7 OK"}}}},
      {"to everyone",
       "",
       {{"a", {"MESSAGE 0 a hi", "RESULT 7 OK", "RESULT 7 OK", "RESULT 7 OK"}},
        {"b", {"MESSAGE 0 a hi"}},
        {"c", {"MESSAGE 0 a hi"}}}},
      {"to nobody", "nobody", {{"a", {"RESULT 7 NO RECIPIENT"}}}},
  };
  for (const RouteCase& test : cases) {
    SCOPED_TRACE(test.title);
    a.Say(7, test.recipient, "hi");
    for (const auto& member : Members()) {
      const auto expected = test.expected.find(member.first);
      if (expected != test.expected.end()) {
        for (const std::string& line : expected->second)
          EXPECT_EQ(member.second->NextLine(), line) << member.first;
      }
      EXPECT_TRUE(member.second->Quiet(200)) << member.first;
    }
  }
}

// The server side of b starts closing for real: it still has bytes to flush
// to b, which does not read them, when it is told to disconnect.
TEST_F(ServerRouting, RecipientWhoseSocketIsClosingIsDroppedWithNotWrittenAndAStatus) {
  b.socket->setReadBufferSize(4096);  // b must not drain the server's side
  QLocalSocket::LocalSocketState state = QLocalSocket::UnconnectedState;
  rig.OnServer([&](ServerWorker& worker) {
    QLocalSocket* toB = worker.SocketOf("b");
    toB->write(QByteArray(16 * 1024 * 1024, '\0'));
    toB->disconnectFromServer();
    state = toB->state();
  });
  ASSERT_EQ(state, QLocalSocket::ClosingState);

  a.Say(8, "b", "hi");
  ASSERT_TRUE(log.WaitFor("The client b is not connected", 5000, google::GLOG_WARNING));
  EXPECT_EQ(rig.ClientNames(), QStringList({"a", "c"}));
  // Message 8 has its answer, and the others learn that b went.
  EXPECT_EQ(a.NextLine(), "RESULT 8 NOT WRITTEN");
  EXPECT_EQ(a.NextLine(), "STATUS a,c");
  EXPECT_EQ(c.NextLine(), "STATUS a,c");
  a.Say(9, "a", "next");
  EXPECT_EQ(a.NextLine(), "MESSAGE 0 a next");
  EXPECT_EQ(a.NextLine(), "RESULT 9 OK");
  EXPECT_TRUE(a.Quiet());
  EXPECT_TRUE(c.Quiet());
}

TEST_F(ServerRouting, DamagedPacketIsSkippedAndTheNextOneRouted) {
  QByteArray damaged = a.MessagePacket(1, "b", "lost");
  damaged[damaged.size() - 1] = 'X';
  a.Send(damaged + a.MessagePacket(2, "b", "kept"));
  EXPECT_EQ(b.NextLine(), "MESSAGE 0 a kept");
  EXPECT_EQ(a.NextLine(), "RESULT 2 OK");
  EXPECT_EQ(log.Count("Can't read a packet", google::GLOG_ERROR), 1);
  EXPECT_TRUE(log.Has("Invalid body checksum", google::GLOG_ERROR));
}

TEST_F(ServerRouting, LessThanAWholeSmallestPacketIsNotRead) {
  const QByteArray packet = a.MessagePacket(3, "b", "split");
  a.Send(packet.left(40));
  qint64 waiting = 0;
  ASSERT_TRUE(WaitUntil(
      [&] {
        rig.OnServer(
            [&](ServerWorker& worker) { waiting = worker.SocketOf("a")->bytesAvailable(); });
        return waiting == 40;
      },
      5000));
  EXPECT_TRUE(b.Quiet());
  rig.OnServer([&](ServerWorker& worker) { waiting = worker.SocketOf("a")->bytesAvailable(); });
  EXPECT_EQ(waiting, 40);
  a.Send(packet.mid(40));
  EXPECT_EQ(b.NextLine(), "MESSAGE 0 a split");
  EXPECT_EQ(a.NextLine(), "RESULT 3 OK");
  EXPECT_EQ(log.Count("", google::GLOG_ERROR), 0);
}

TEST_F(ServerRouting, OtherCommandsFromAMemberAreLoggedAndIgnored) {
  a.Send(MakePacket(a.contextName, commandStatus, MakeStatusBody({"z"})));
  ASSERT_TRUE(
      log.WaitFor("Unexpected command \"STATUS\" from the client a", 5000, google::GLOG_ERROR));
  EXPECT_EQ(rig.ClientNames(), QStringList({"a", "b", "c"}));
  for (RawMember* member : {&a, &b, &c}) EXPECT_TRUE(member->Quiet());
}

// Packets that arrive together with the registration are read at once,
// though their bytes raised no readyRead of their own.
TEST_F(ServerRouting, MessageRightBehindTheRegistrationIsRouted) {
  RawMember d(rig, "d");
  ASSERT_TRUE(d.Connect());
  d.Send(MakePacket(d.contextName, commandMessage, MakeMessageBody(0, QByteArray(), "d")) +
         d.MessagePacket(4, "b", "early"));
  EXPECT_EQ(d.NextLine(), "STATUS a,b,c,d");
  EXPECT_EQ(d.NextLine(), "RESULT 4 OK");
  EXPECT_EQ(b.NextLine(), "STATUS a,b,c,d");
  EXPECT_EQ(b.NextLine(), "MESSAGE 0 d early");
}

// Many members writing at once: every packet is routed exactly once and in
// each sender's order, though reads re-enter from inside the blocking waits.
TEST_F(ServerRouting, BurstsFromEveryMemberAreRoutedOnceAndInOrder) {
  constexpr int perSender = 50;
  for (int i = 1; i <= perSender; ++i)
    for (RawMember* member : {&a, &b, &c})
      member->socket->write(member->MessagePacket(i, "", QByteArray::number(i)));
  std::map<std::string, std::map<std::string, int>> lastSeen;  // receiver -> sender -> payload
  std::map<std::string, int> results;
  const int expectedPackets = 3 * perSender * 3 + 3 * perSender * 3;
  int seen = 0;
  for (int round = 0; seen < expectedPackets && round < expectedPackets * 2; ++round) {
    for (auto& member : Members()) {
      if (member.second->socket->bytesToWrite() > 0) member.second->socket->flush();
      if (member.second->socket->bytesAvailable() < minPacketSize &&
          !member.second->socket->waitForReadyRead(20))
        continue;
      while (member.second->socket->bytesAvailable() >= minPacketSize) {
        const Packet packet = ReadPacket(member.second->socket.get());
        ASSERT_TRUE(IsValid(packet));
        ++seen;
        if (packet.command == commandResult) {
          EXPECT_EQ(ParseResultBody(packet.body).errorCode, wordOk);
          ++results[member.first];
          continue;
        }
        const MessageBody body = ParseMessageBody(packet.body);
        int& last = lastSeen[member.first][body.clientName.toStdString()];
        EXPECT_EQ(body.message.toInt(), last + 1)
            << member.first << " from " << body.clientName.toStdString();
        last = body.message.toInt();
      }
    }
  }
  EXPECT_EQ(seen, expectedPackets);
  for (const auto& member : Members()) EXPECT_EQ(results[member.first], 3 * perSender);
  EXPECT_EQ(log.Count("", google::GLOG_ERROR), 0);
}

// b stops reading: a's messages to it fill the kernel and then b's bounded
// buffer in the host; the rest get NOT WRITTEN as soon as b has read nothing
// for the window. "OK" waits for the kernel. Results for c wait for nobody,
// and a's results for b keep the order of its messages to b.
TEST_F(ServerRouting, ReaderThatStopsCostsItsBoundAndOkWaitsForTheKernel) {
  // The kernel's share kept small (the host asks for a large one), so that
  // the first forwards already wait in the host.
  rig.OnServer([](ServerWorker& worker) {
    const int size = 4096;
    setsockopt(static_cast<int>(worker.SocketOf("b")->socketDescriptor()), SOL_SOCKET, SO_SNDBUF,
               &size, sizeof(size));
  });
  b.socket->setReadBufferSize(4096);
  const QByteArray payload(1 << 20, 'p');
  constexpr int count = 40;
  for (MessageId id = 1; id <= count; ++id) a.Say(id, "b", payload);
  // c is not held up by b, nor is its result.
  a.Say(100, "c", "canary");
  EXPECT_EQ(c.NextLine(), "MESSAGE 0 a canary");
  std::vector<MessageId> notWritten;
  for (;;) {
    const ResultBody result = ParseResultBody(a.Next(5000).body);
    if (result.msgId == 100) {
      EXPECT_EQ(result.errorCode, wordOk);
      break;
    }
    // No OK for b yet: its forwards are still in the host.
    EXPECT_EQ(result.errorCode, wordNotWritten) << result.msgId;
    notWritten.push_back(result.msgId);
    ASSERT_LT(notWritten.size(), size_t(count));
  }

  // b reads again: it gets the messages the host had taken, and a hears of
  // them only now.
  b.socket->setReadBufferSize(0);
  int received = 0;
  for (Packet packet = b.Next(5000); IsValid(packet); packet = b.Next(2000)) {
    EXPECT_EQ(ParseMessageBody(packet.body).message.size(), payload.size());
    ++received;
  }
  const int ok = count - static_cast<int>(notWritten.size());
  for (MessageId id = 1; id <= ok; ++id)
    EXPECT_EQ(a.NextLine(5000), "RESULT " + std::to_string(id) + " OK");
  for (size_t i = 0; i < notWritten.size(); ++i) EXPECT_EQ(notWritten[i], MessageId(ok + 1 + i));
  EXPECT_TRUE(a.Quiet());
  EXPECT_EQ(received, ok);
  EXPECT_GT(ok, 0);
  EXPECT_LT(ok, count);
  EXPECT_LE(qint64(ok - 1) << 20, maxWaitingBytes + (4 << 20));
}

// a's large packet and b's small one are both waiting when the server next
// looks, a's socket (the older) first: b's message does not wait for a's
// slice, and a's still arrives whole, and both get their results.
TEST_F(ServerRouting, SmallMessageReadyBesideABulkOneIsRoutedFirst) {
  // Large enough to be a bulk sender's slice, small enough for the kernel's
  // share of a's socket, so that a's Send returns while the server is held.
  const QByteArray payload(150 * 1024, 'p');
  std::atomic<bool> release{false};
  HoldServer(release);
  a.Say(1, "c", payload);
  b.Say(2, "c", "small");
  release = true;
  ExpectSmallFirst(payload, 1);
}

// a is deep in a message moved in slices, its last bytes (less than a slice)
// in one pass with b's small message, a first in table order. Qt then holds
// only a few KiB for a, yet a counts as the bulk sender it is: b's message
// does not wait for the slice that ends a's.
TEST_F(ServerRouting, SmallMessageBesideTheLastSliceOfALargeOneIsRoutedFirst) {
  const QByteArray payload(400 * 1024, 'q');
  const QByteArray packet = a.MessagePacket(3, "c", payload);
  constexpr int lastBytes = 16 * 1024;
  a.Send(packet.left(packet.size() - lastBytes));
  // The server has taken everything so far: its read of the body is under way.
  ASSERT_TRUE(WaitUntil([&] { return UnreadByPeer(a.socket->socketDescriptor()) == 0; }, 5000));
  std::atomic<bool> release{false};
  // Both in Qt's buffers before either is announced, then one pass over all.
  HoldServer(release, [](ServerWorker& worker) {
    for (const char* name : {"a", "b"}) {
      QLocalSocket* socket = worker.SocketOf(name);
      const QSignalBlocker unannounced(socket);
      socket->waitForReadyRead(1000);
    }
    worker.ReadClients();
  });
  a.Send(packet.right(lastBytes));
  b.Say(2, "c", "small");
  release = true;
  ExpectSmallFirst(payload, 3);
}

// Large messages moved in slices, back to back with packets of other
// layouts in one stream: each arrives whole and in order with its result,
// whatever the host bounded its reads to for the large ones.
TEST_F(ServerRouting, LargeMessagesBackToBackWithOtherPacketsArriveWholeAndInOrder) {
  const QByteArray first(300 * 1024, 'f'), second(1024 * 1024, 's'), fourth(200 * 1024, 'v');
  // A byte after the payload: not moved in slices, read once it is whole.
  const QByteArray trailing =
      MakePacket(a.contextName, commandMessage, MakeMessageBody(2, "c", second) + "x");
  a.Send(a.MessagePacket(1, "c", first) + trailing + a.MessagePacket(3, "c", "small") +
         a.MessagePacket(4, "c", fourth));
  for (const QByteArray* payload : {&first, &second}) {
    const Packet packet = c.Next();
    ASSERT_TRUE(IsValid(packet));
    EXPECT_TRUE(ParseMessageBody(packet.body).message == *payload);
  }
  EXPECT_EQ(c.NextLine(), "MESSAGE 0 a small");
  const Packet last = c.Next();
  ASSERT_TRUE(IsValid(last));
  EXPECT_TRUE(ParseMessageBody(last.body).message == fourth);
  for (const char* line : {"RESULT 1 OK", "RESULT 2 OK", "RESULT 3 OK", "RESULT 4 OK"})
    EXPECT_EQ(a.NextLine(), line);
  EXPECT_TRUE(c.Quiet());
}

// A large message cut off mid-body (given up once the body wait ran out), or
// bad in its last slice, ends as the whole-packet read ended it: the same
// lines in the same order, nothing forwarded and no result; the sender's
// next message is routed.
TEST_F(ServerRouting, LargeMessageCutOffOrBadEndsAsTheWholeReadEndedIt) {
  const ShrunkWaits waits({{&Waits::readMs, 1000}});
  const QByteArray packet = a.MessagePacket(1, "c", QByteArray(300 * 1024, 'z'));
  QByteArray bad = packet;
  bad[bad.size() - 1] = char(bad.at(bad.size() - 1) ^ 1);
  const struct {
    const char* name;
    std::vector<QByteArray> pieces;  // 200 ms apart
  } cases[] = {
      {"cut off mid-body", {packet.left(100000), packet.mid(100000, 100000)}},
      {"a flipped byte in the last slice", {bad.left(200000), bad.mid(200000)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QByteArray sent;
    for (const QByteArray& piece : c.pieces) sent += piece;
    std::vector<std::pair<std::string, std::string>> expected;
    {
      QBuffer whole;
      whole.setData(sent);
      whole.open(QIODevice::ReadOnly);
      LogCapture reference;
      ReadPacket(&whole);
      for (const LogLine& line : reference.Lines()) expected.emplace_back(line.file, line.text);
    }
    expected.emplace_back("App/IPC/Corvel/Corvel.cpp", "Can't read a packet");
    log.Clear();
    for (const QByteArray& piece : c.pieces) {
      a.Send(piece);
      ProcessEventsFor(200);
    }
    ASSERT_TRUE(log.WaitFor("Can't read a packet", 5000));
    std::vector<std::pair<std::string, std::string>> lines;
    for (const LogLine& line : log.Matching("", google::GLOG_ERROR))
      lines.emplace_back(line.file, line.text);
    EXPECT_EQ(lines, expected);
    EXPECT_TRUE(this->c.Quiet());
    a.Say(2, "c", "next");
    EXPECT_EQ(this->c.NextLine(), "MESSAGE 0 a next");
    EXPECT_EQ(a.NextLine(), "RESULT 2 OK");
  }
}

// While the server waits for the rest of b's packet, a sends a message and d
// joins; nothing more arrives afterwards to wake the server, yet both are
// dealt with once b's packet is whole.
TEST_F(ServerRouting, WhatCameDuringAWaitingReadIsServedWithoutAnotherEvent) {
  const QByteArray packet = b.MessagePacket(5, "c", QByteArray(1000, 'h'));
  b.Send(packet.left(100));
  // Once it has read them the server waits inside b's body.
  ASSERT_TRUE(WaitUntil([&] { return UnreadByPeer(b.socket->socketDescriptor()) == 0; }, 5000));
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
