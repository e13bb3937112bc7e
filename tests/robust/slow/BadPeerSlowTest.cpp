// Bad peers against the protocol's 30-second waits: they hold nobody else.
#include <cstdio>

#include "BadPeer.h"
#include "Protocol.h"
#include "SocketQueues.h"
#include "TestSupport.h"

using namespace CorvelTest;

// Half a packet holds nobody: the others are served while the body wait
// (30 s) runs, and then the packet is given up with the lines of a read
// whose wait ran out; the connection stays and its next packet is routed.
TEST_F(BadPeer, HalfAPacketThenSilenceHoldsNobodyAndIsGivenUpAfterTheBodyWait) {
  auto socket = Connect();
  // Named to come first in the server's table, so that a scan that finds the
  // canary already there still reads the half packet before it.
  Register(*socket, "0staller");
  ASSERT_TRUE(a->WaitMember("0staller", 5000));
  const QByteArray packet = Kestro::Corvel::MakePacket(
      context.toUtf8(), "MESSAGE", Kestro::Corvel::MakeMessageBody(1, "a", QByteArray(1000, 'x')));
  const qint64 start = TestClockMs();
  Write(*socket, packet.left(packet.size() / 2));
  // Once the host has taken the half into its buffer, it waits for the rest
  // without holding anybody.
  ASSERT_TRUE(WaitUntil([&] { return UnreadByPeer(socket->socketDescriptor()) == 0; }, 5000));
  const qint64 canaryMs = CanaryLatencyMs(5000);
  std::printf("badpeer: half a packet, then silence: canary took %lld ms\n",
              static_cast<long long>(canaryMs));
  RecordFigure("canary_ms", canaryMs);
  EXPECT_GE(canaryMs, 0);
  EXPECT_LT(canaryMs, 2000);
  ASSERT_TRUE(WaitUntil([&] { return host->LogTail(40).contains("(TIMEOUT)"); }, 45000))
      << host->LogTail(40).toStdString();
  const qint64 givenUpMs = TestClockMs() - start;
  EXPECT_GE(givenUpMs, 25000);
  EXPECT_LT(givenUpMs, 40000);
  // Its own line, written after the read's: waited for, not looked up once.
  EXPECT_TRUE(WaitUntil([&] { return host->LogTail(40).contains("Can't read a packet"); }, 5000))
      << host->LogTail(40).toStdString();
  bool got = false;
  QObject::connect(
      a.get(), &Kestro::Corvel::Context::GotMessage,
      [&](const QString& from, const QByteArray&) { got = got || from == "0staller"; });
  Write(*socket, packet);
  EXPECT_TRUE(WaitUntil([&] { return got; }, 5000));
  const qint64 afterMs = CanaryLatencyMs(5000);
  EXPECT_GE(afterMs, 0);
  EXPECT_LT(afterMs, 2000);
}

// A connection that sends nothing holds nobody: its registration has a timer
// of its own (30 s), after which it is closed; the others' messages flow
// meanwhile.
TEST_F(BadPeer, ConnectionThatNeverRegistersIsClosedAfterTheRegistrationWaitHoldingNobody) {
  auto socket = Connect();
  const qint64 start = TestClockMs();
  ProcessEventsFor(200);
  const qint64 canaryMs = CanaryLatencyMs(5000);
  EXPECT_GE(canaryMs, 0);
  EXPECT_LT(canaryMs, 2000);
  ASSERT_TRUE(WaitUntil([&] { return socket->state() == QLocalSocket::UnconnectedState; }, 45000));
  const qint64 closedMs = TestClockMs() - start;
  std::printf("badpeer: silent connection: canary took %lld ms, closed after %lld ms\n",
              static_cast<long long>(canaryMs), static_cast<long long>(closedMs));
  EXPECT_GE(closedMs, 28000);
  EXPECT_LT(closedMs, 40000);
  const qint64 afterMs = CanaryLatencyMs(5000);
  EXPECT_GE(afterMs, 0);
  EXPECT_LT(afterMs, 2000);
}
