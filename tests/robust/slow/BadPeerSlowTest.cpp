// Bad peers that hold the server thread for the protocol's 30-second waits.
#include <cstdio>

#include "BadPeer.h"
#include "Protocol.h"
#include "SocketQueues.h"
#include "TestSupport.h"

using namespace CorvelTest;

// The body read waits 30 s for bytes that never come; meanwhile nobody is
// served. Then the packet is dropped and the others' traffic flows again.
TEST_F(BadPeer, HalfAPacketThenSilenceHoldsTheServerForTheBodyWait) {
  auto socket = Connect();
  // Named to come first in the server's table, so that a scan that finds the
  // canary already there still reads the half packet before it.
  Register(*socket, "0staller");
  ASSERT_TRUE(a->WaitMember("0staller", 5000));
  const QByteArray packet = Kestro::Corvel::MakePacket(
      context.toUtf8(), "MESSAGE", Kestro::Corvel::MakeMessageBody(1, "a", QByteArray(1000, 'x')));
  Write(*socket, packet.left(packet.size() / 2));
  // The server reads the half packet when its event loop sees it; a canary
  // that overtook it would be routed first. Once the half is read, the
  // server sits in the body wait.
  ASSERT_TRUE(WaitUntil([&] { return UnreadByPeer(socket->socketDescriptor()) == 0; }, 5000));
  const qint64 canaryMs = CanaryLatencyMs(45000);
  std::printf("badpeer: half a packet, then silence: canary took %lld ms\n",
              static_cast<long long>(canaryMs));
  RecordFigure("canary_ms", canaryMs);
  EXPECT_GE(canaryMs, 25000);
  EXPECT_LT(canaryMs, 40000);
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
