// The status delay after a lost server, and the server while its Impl quits.
#include <gtest/gtest.h>

#include "Clock.h"
#include "ServerRig.h"
#include "TestSupport.h"
#include "Waits.h"

namespace CorvelTest {
namespace {

using namespace Kestro::Corvel;

TEST(ServerStatusDelay, JoinsDuringTheDelayAreAnsweredJustAfterIt) {
  ServerRig rig(UniqueName("delay"));
  rig.impl->statusDelayMs = Kestro::Corvel::CurrentWaits().statusDelayAfterLossMs.load();
  rig.Start();
  ASSERT_TRUE(rig.WaitReady());
  const qint64 listenAt = rig.impl->listenAt;

  RawMember a(rig, "a"), b(rig, "b");
  // The joins are spaced from the moment of listening: a registers no sooner than 200 ms after it
  // and b no sooner than 400 ms, both meant to fall before the 1000 ms expected below. So a waits
  // about 1000 - 200 = 800 ms for its first table.
  ASSERT_TRUE(WaitUntil([&] { return ElapsedMs(listenAt) >= 200; }, 5000));
  ASSERT_TRUE(a.ConnectAndRegister());
  const qint64 registeredA = SteadyNowNs();
  ASSERT_TRUE(WaitUntil([&] { return ElapsedMs(listenAt) >= 400; }, 5000));
  ASSERT_TRUE(b.ConnectAndRegister());

  // Both timers fire after the delay, each broadcasting the table of its moment.
  EXPECT_EQ(a.NextLine(3000), "STATUS a,b");
  const qint64 firstStatusMs = ElapsedMs(registeredA);
  const qint64 sinceListenMs = ElapsedMs(listenAt);
  EXPECT_GE(sinceListenMs, 1000);
  EXPECT_GE(firstStatusMs, 700);  // about 801 ms
  EXPECT_LE(firstStatusMs, 2000);
  // Two joins during the delay make two broadcasts, and each goes to both members. b had joined
  // before the first of them, so neither table names a alone.
  EXPECT_EQ(a.NextLine(1000), "STATUS a,b");
  EXPECT_EQ(b.NextLine(1000), "STATUS a,b");
  EXPECT_EQ(b.NextLine(1000), "STATUS a,b");
  EXPECT_TRUE(a.Quiet());
  EXPECT_EQ(rig.impl->statusDelayMs.load(), 0);
  std::cout << "status after registration: " << firstStatusMs << " ms, after listen "
            << sinceListenMs << " ms\n";
  RecordFigure("status_after_registration_ms", firstStatusMs);
  RecordFigure("status_after_listen_ms", sinceListenMs);

  // Once the delay is over, a join is answered at once.
  RawMember c(rig, "c");
  const qint64 joinedAt = TestClockMs();
  ASSERT_TRUE(c.ConnectAndRegister());
  EXPECT_EQ(c.NextLine(), "STATUS a,b,c");
  EXPECT_LT(TestClockMs() - joinedAt, 500);
}

TEST(ServerQuitting, MessagesAreForwardedWithoutResultsAndLeaversStay) {
  LogCapture log;
  ServerRig rig(UniqueName("quit"));
  rig.Start();
  ASSERT_TRUE(rig.WaitReady());
  RawMember a(rig, "a"), b(rig, "b"), c(rig, "c");
  for (RawMember* member : {&a, &b, &c}) ASSERT_TRUE(member->ConnectAndRegister());
  // Reads past the tables of earlier joins, so that the lines expected below can only come from
  // what happens once quitting is set.
  for (RawMember* member : {&a, &b, &c})
    while (member->NextLine() != "STATUS a,b,c") {
    }

  rig.impl->quitting = true;
  a.Say(1, "b", "bye");
  EXPECT_EQ(b.NextLine(), "MESSAGE 0 a bye");
  c.socket->disconnectFromServer();
  bool cGone = false;
  ASSERT_TRUE(WaitUntil(
      [&] {
        // A missing entry yields null, so cGone turns true only while c is both disconnected and
        // still listed.
        rig.OnServer([&](ServerWorker& worker) {
          const QLocalSocket* toC = worker.clients.value("c");
          cGone = toC && toC->state() == QLocalSocket::UnconnectedState;
        });
        return cGone;
      },
      5000));
  EXPECT_EQ(rig.ClientNames(), QStringList({"a", "b", "c"}));  // kept by the clean-up

  a.Say(2, "", "all");
  // An empty recipient means everyone, the sender included. That this is a's next line also shows
  // that message 1 brought it no RESULT.
  EXPECT_EQ(a.NextLine(), "MESSAGE 0 a all");
  EXPECT_EQ(b.NextLine(), "MESSAGE 0 a all");
  // Routing is the one way out while quitting.
  ASSERT_TRUE(log.WaitFor("The client c is not connected", 5000, google::GLOG_WARNING));
  EXPECT_EQ(rig.ClientNames(), QStringList({"a", "b"}));
  // No RESULT for message 2, and no new table although c has just been removed.
  EXPECT_TRUE(a.Quiet());
  EXPECT_TRUE(b.Quiet());
}

}  // namespace
}  // namespace CorvelTest
