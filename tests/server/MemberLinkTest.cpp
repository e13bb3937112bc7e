// One member's link on real socket pairs whose kernel share is kept small:
// results released only when their forward is with the recipient's kernel,
// what a link's end decides, the newest member list replacing one not sent
// yet, a member that takes nothing given up after the write wait, and every
// way a link ends leaving nothing behind in another.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <QElapsedTimer>
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "MemberLink.h"
#include "Protocol.h"
#include "ServerRig.h"
#include "ShrunkWaits.h"
#include "TestSupport.h"
#include "Waits.h"

namespace CorvelTest {
namespace {

using namespace Kestro::Corvel;

std::atomic<bool> notQuitting{false};

// A link on the host's end of a pair; the test reads the member's end.
struct Peer {
  explicit Peer(const QByteArray& name) {
    const int size = 4096;
    setsockopt(static_cast<int>(pair.writer.socketDescriptor()), SOL_SOCKET, SO_SNDBUF, &size,
               sizeof(size));
    link = std::make_shared<MemberLink>(name, &pair.writer, "ctx", &notQuitting);
  }
  void StopReading() { pair.reader->setReadBufferSize(1); }
  void ReadAgain() { pair.reader->setReadBufferSize(0); }
  // The next whole packet as a line ("RESULT 7 OK"), pumping the given links
  // meanwhile; "(none)" when none came.
  std::string Next(const std::vector<Peer*>& pump, int timeoutMs = 5000) {
    const bool whole = WaitUntil(
        [&] {
          for (Peer* peer : pump) peer->link->Pump();
          return HoldsWholePacket(pair.reader);
        },
        timeoutMs);
    return whole ? Describe(ReadPacket(pair.reader)) : "(none)";
  }
  SocketPair pair;
  std::shared_ptr<MemberLink> link;
};

QByteArray Forwarded(const QByteArray& payload) {
  return MakeIdAndTwoStringsPacket("ctx", commandMessage, 0, QByteArray("s"), payload);
}

TEST(MemberLink, OkWaitsUntilTheForwardIsWithTheRecipientsKernel) {
  Peer r("r"), s("s");
  r.StopReading();
  ASSERT_TRUE(r.link->Forward(Forwarded(QByteArray(300000, 'p')), s.link.get(), 7));
  EXPECT_EQ(s.Next({&r, &s}, 500), "(none)");
  EXPECT_EQ(r.link->OwedResults(), 1u);
  r.ReadAgain();
  EXPECT_EQ(s.Next({&r, &s}), "RESULT 7 OK");
  EXPECT_EQ(r.link->OwedResults(), 0u);
}

// Results of messages to one member keep their order; those for another do
// not wait behind them.
TEST(MemberLink, ResultsForAnotherRecipientOvertake) {
  Peer slow("slow"), fast("fast"), s("s");
  slow.StopReading();
  ASSERT_TRUE(slow.link->Forward(Forwarded(QByteArray(300000, 'p')), s.link.get(), 1));
  ASSERT_TRUE(slow.link->Forward(Forwarded("x"), s.link.get(), 2));
  ASSERT_TRUE(fast.link->Forward(Forwarded("y"), s.link.get(), 3));
  EXPECT_EQ(s.Next({&slow, &fast, &s}), "RESULT 3 OK");
  slow.ReadAgain();
  EXPECT_EQ(s.Next({&slow, &fast, &s}), "RESULT 1 OK");
  EXPECT_EQ(s.Next({&slow, &fast, &s}), "RESULT 2 OK");
}

// A message to oneself: the forward comes first on the same stream.
TEST(MemberLink, OwnForwardIsAheadOfItsResult) {
  Peer s("s");
  ASSERT_TRUE(s.link->Forward(Forwarded("me"), s.link.get(), 4));
  EXPECT_EQ(s.Next({&s}), "MESSAGE 0 s me");
  EXPECT_EQ(s.Next({&s}), "RESULT 4 OK");
}

// Several broadcasts in flight at once: every recipient owes the sender one
// RESULT per message, and each carries its own message's id and word however
// the recipients' kernels let them fall due.
struct BroadcastCase {
  const char* name;
  bool firstStopped;  // the first recipient reads only after the others
  bool firstGone;     // ... or leaves before its kernel took the forwards
  std::vector<std::string> toSender;
};

void CheckBroadcast(const BroadcastCase& c) {
  SCOPED_TRACE(c.name);
  Peer r1("r1"), r2("r2"), s("s");
  if (c.firstStopped || c.firstGone) r1.StopReading();
  // The first message is large, so that it waits in r1's kernel share.
  for (MessageId id = 1; id <= 3; ++id) {
    const QByteArray packet = Forwarded(QByteArray(id == 1 ? 300000 : 10, 'p'));
    for (Peer* to : {&r1, &r2, &s}) ASSERT_TRUE(to->link->Forward(packet, s.link.get(), id));
  }
  if (c.firstGone) {
    r1.link->Settle(true);
    s.link->Forget(r1.link.get());
  }
  std::vector<Peer*> pump = {&r2, &s};
  if (!c.firstStopped && !c.firstGone) pump.push_back(&r1);
  std::vector<std::string> got;
  for (std::string line = s.Next(pump, 500); line != "(none)"; line = s.Next(pump, 300))
    if (line.rfind("RESULT", 0) == 0) got.push_back(line);
  if (c.firstStopped) {
    r1.ReadAgain();
    for (std::string line = s.Next({&r1, &s}); line != "(none)"; line = s.Next({&r1, &s}, 300))
      got.push_back(line);
  }
  EXPECT_EQ(got, c.toSender);
}

TEST(MemberLink, EachResultOfABroadcastCarriesItsOwnMessage) {
  const BroadcastCase cases[] = {
      {"the recipients take them at once",
       false,
       false,
       {"RESULT 1 OK", "RESULT 2 OK", "RESULT 3 OK", "RESULT 1 OK", "RESULT 2 OK", "RESULT 3 OK",
        "RESULT 1 OK", "RESULT 2 OK", "RESULT 3 OK"}},
      {"one recipient's results come later",
       true,
       false,
       {"RESULT 1 OK", "RESULT 2 OK", "RESULT 3 OK", "RESULT 1 OK", "RESULT 2 OK", "RESULT 3 OK",
        "RESULT 1 OK", "RESULT 2 OK", "RESULT 3 OK"}},
      {"one recipient leaves first",
       false,
       true,
       {"RESULT 1 OK", "RESULT 2 OK", "RESULT 3 OK", "RESULT 1 NOT WRITTEN", "RESULT 2 NOT WRITTEN",
        "RESULT 3 NOT WRITTEN", "RESULT 1 OK", "RESULT 2 OK", "RESULT 3 OK"}},
  };
  for (const BroadcastCase& c : cases) CheckBroadcast(c);
}

struct SettleCase {
  const char* name;
  int payload;
  bool pumpedFirst;  // the kernel had its chance to take the forward
  bool gone;         // false: the whole table ends
  std::vector<std::string> toSender;
};

void CheckSettle(const SettleCase& c) {
  SCOPED_TRACE(c.name);
  Peer r("r"), s("s");
  r.StopReading();
  ASSERT_TRUE(r.link->Forward(Forwarded(QByteArray(c.payload, 'p')), s.link.get(), 9));
  if (c.pumpedFirst) r.link->Pump();
  r.link->Settle(c.gone);
  s.link->Forget(r.link.get());
  EXPECT_EQ(r.link->Entries(), 0u);
  std::vector<std::string> got;
  for (std::string line = s.Next({&s}, 500); line != "(none)"; line = s.Next({&s}, 300))
    got.push_back(line);
  EXPECT_EQ(got, c.toSender);
}

TEST(MemberLink, SettleDecidesWhatItsForwardsWereOwed) {
  const SettleCase cases[] = {
      {"a pending OK becomes NOT WRITTEN", 1 << 20, true, true, {"RESULT 9 NOT WRITTEN"}},
      {"never flushed is NOT WRITTEN", 100, false, true, {"RESULT 9 NOT WRITTEN"}},
      {"with the kernel was OK already", 100, true, true, {"RESULT 9 OK"}},
      {"the table ends: nobody is owed anything", 1 << 20, true, false, {}},
  };
  for (const SettleCase& c : cases) CheckSettle(c);
}

// s sends past r's bound while r reads slowly: s is held back. However the
// links then end, neither keeps an entry for the other.
enum class Path { RecipientLeaves, SenderLeavesWhileHeld, TableEndsWhileHeld, RecipientDestroyed };

struct EndCase {
  const char* name;
  Path path;
};

void CheckEnd(const EndCase& c) {
  SCOPED_TRACE(c.name);
  Peer r("r"), s("s");
  r.StopReading();
  const QByteArray packet = Forwarded(QByteArray(1 << 20, 'p'));
  MessageId id = 0;
  while (!s.link->IsHeldBack()) {
    ASSERT_TRUE(r.link->Forward(packet, s.link.get(), ++id));
    ASSERT_LT(id, 40u);
  }
  EXPECT_GE(r.link->Writer().Waiting(), maxWaitingBytes);
  EXPECT_GT(r.link->Entries(), 0u);
  EXPECT_GT(s.link->Entries(), 0u);
  bool resumed = false;
  QObject::connect(s.link.get(), &MemberLink::Resumed, [&] { resumed = true; });
  switch (c.path) {
    case Path::RecipientLeaves:
      r.link->Settle(true);
      s.link->Forget(r.link.get());
      EXPECT_TRUE(resumed);
      EXPECT_FALSE(s.link->IsHeldBack());
      break;
    case Path::SenderLeavesWhileHeld:
      s.link->Settle(true);
      r.link->Forget(s.link.get());
      break;
    case Path::TableEndsWhileHeld:
      r.link->Settle(false);
      s.link->Settle(false);
      r.link->Forget(s.link.get());
      s.link->Forget(r.link.get());
      break;
    case Path::RecipientDestroyed: {
      const MemberLink* gone = r.link.get();
      r.link.reset();
      s.link->Forget(gone);
      EXPECT_FALSE(s.link->IsHeldBack());
      break;
    }
  }
  EXPECT_EQ(s.link->Entries(), 0u);
  if (r.link) {
    EXPECT_EQ(r.link->Entries(), 0u);
  }
  // Nothing left to fire on a link that ended.
  ProcessEventsFor(2 * MemberLink::watchMs);
}

TEST(MemberLink, EveryWayALinkEndsLeavesNoEntryBehind) {
  const EndCase cases[] = {
      {"the recipient leaves", Path::RecipientLeaves},
      {"the held-back sender leaves", Path::SenderLeavesWhileHeld},
      {"the table ends (a yield) while the sender is held", Path::TableEndsWhileHeld},
      {"the recipient is destroyed", Path::RecipientDestroyed},
  };
  for (const EndCase& c : cases) CheckEnd(c);
}

// Past the bound, a member that read nothing for the window refuses. The
// window shrunk: ServerRouting.ReaderThatStopsCostsItsBoundAndOkWaitsForTheKernel
// sits through the real one.
TEST(MemberLink, PastTheBoundAMemberThatReadsNothingRefuses) {
  const ShrunkWaits waits{{&Waits::drainingMs, 200}};
  Peer r("r"), s("s");
  r.StopReading();
  const QByteArray packet = Forwarded(QByteArray(1 << 20, 'p'));
  MessageId id = 0;
  const auto fill = [&] {
    while (r.link->Writer().Waiting() < maxWaitingBytes) {
      ASSERT_TRUE(r.link->Forward(packet, s.link.get(), ++id));
      ASSERT_LT(id, 40u);
    }
  };
  fill();
  ASSERT_TRUE(WaitUntil(
      [&] {
        r.link->Pump();
        return !r.link->Writer().Draining(CurrentWaits().drainingMs);
      },
      3 * CurrentWaits().drainingMs));
  fill();
  EXPECT_FALSE(r.link->Forward(packet, s.link.get(), ++id));
  EXPECT_FALSE(s.link->IsHeldBack());
}

// A member whose kernel took none of its waiting bytes for the write wait is
// to be dropped, once, and not before the wait is out. The wait shrunk.
TEST(MemberLink, AMemberThatTakesNothingForTheWriteWaitIsDroppedOnce) {
  constexpr int writeMs = 300;
  const ShrunkWaits waits{{&Waits::writeMs, writeMs}};
  Peer r("r");
  r.StopReading();
  std::vector<std::string> reasons;
  QObject::connect(r.link.get(), &MemberLink::Stalled,
                   [&](const char* reason) { reasons.push_back(reason); });
  QElapsedTimer clock;
  clock.start();
  ASSERT_TRUE(r.link->Forward(Forwarded(QByteArray(300000, 'p')), nullptr, 0));
  ASSERT_TRUE(WaitUntil(
      [&] {
        r.link->Pump();
        return !reasons.empty();
      },
      20 * writeMs));
  EXPECT_GE(clock.elapsed(), writeMs);
  // Still stalled for as long again: no second drop is asked for.
  ProcessEventsFor(2 * writeMs);
  EXPECT_EQ(reasons, std::vector<std::string>{"has not read for 30 s"});
}

// A list the member's kernel has not taken is replaced by the newest one.
TEST(MemberLink, NewestListReplacesOneNotSentYet) {
  Peer r("r");
  r.StopReading();
  ASSERT_TRUE(r.link->Forward(Forwarded(QByteArray(300000, 'p')), nullptr, 0));
  const auto status = [&](const QVector<QByteArray>& names) {
    r.link->SendStatus(MakePacket("ctx", commandStatus, MakeStatusBody(names)));
  };
  // The first goes behind the forward; the second and third are of one
  // moment, and the third replaces the second while the first waits.
  status({"a"});
  r.link->Pump();
  status({"a", "b"});
  r.link->Pump();
  status({"b"});
  r.link->Pump();
  r.ReadAgain();
  EXPECT_EQ(r.Next({&r}).substr(0, 9), "MESSAGE 0");
  EXPECT_EQ(r.Next({&r}), "STATUS a");
  EXPECT_EQ(r.Next({&r}), "STATUS b");
  EXPECT_EQ(r.Next({&r}, 300), "(none)");
}

}  // namespace
}  // namespace CorvelTest
