// Bad peers that the server gets over at once or within a few seconds.
#include <cstdio>

#include "BadPeer.h"
#include "TestSupport.h"

using namespace CorvelTest;

TEST_F(BadPeer, RegistrationUnderATakenNameIsClosedAndDisturbsNobody) {
  const QStringList before = a->Members();
  auto socket = Connect();
  const qint64 start = TestClockMs();
  Register(*socket, "a");
  ASSERT_TRUE(WaitUntil([&] { return socket->state() == QLocalSocket::UnconnectedState; }, 5000));
  const qint64 closedMs = TestClockMs() - start;
  const qint64 canaryMs = CanaryLatencyMs(5000);
  std::printf("badpeer: taken name closed after %lld ms; canary then took %lld ms\n",
              static_cast<long long>(closedMs), static_cast<long long>(canaryMs));
  RecordFigure("taken_name_closed_ms", closedMs);
  RecordFigure("canary_ms", canaryMs);
  EXPECT_GE(canaryMs, 0);
  EXPECT_LT(canaryMs, 2000);
  EXPECT_EQ(a->Members(), before);
}

// The flood is scanned byte by byte for the packet magic; when it runs dry the
// scan waits 1000 ms and the size read 500 ms more.
TEST_F(BadPeer, GarbageFloodFromAMemberAndFromAStranger) {
  struct Case {
    const char* what;
    bool registered;
    int bytes;
  };
  for (const Case& c :
       {Case{"registered member", true, 1 << 20}, Case{"stranger", false, 1 << 20}}) {
    auto socket = Connect();
    if (c.registered) {
      Register(*socket, "junk");
      ASSERT_TRUE(a->WaitMember("junk", 5000));
    }
    const qint64 start = TestClockMs();
    Write(*socket, Garbage(c.bytes));
    const qint64 canaryMs = CanaryLatencyMs(20000);
    std::printf("badpeer: %d bytes of garbage from a %s: canary took %lld ms\n", c.bytes, c.what,
                static_cast<long long>(canaryMs));
    RecordFigure(std::string(c.what) + "_canary_ms", canaryMs);
    EXPECT_GE(canaryMs, 0) << c.what;
    EXPECT_LT(canaryMs, 15000) << c.what;
    // Once the flood is over the server is as quick as before it.
    const qint64 afterMs = CanaryLatencyMs(5000);
    EXPECT_GE(afterMs, 0) << c.what;
    EXPECT_LT(afterMs, 2000) << c.what;
    std::printf("badpeer: %s flood over after %lld ms, next canary %lld ms\n", c.what,
                static_cast<long long>(TestClockMs() - start), static_cast<long long>(afterMs));
    RecordFigure(std::string(c.what) + "_after_flood_canary_ms", afterMs);
    socket.reset();
    ASSERT_TRUE(WaitUntil([&] { return !a->HasMember("junk"); }, 5000));
  }
}
