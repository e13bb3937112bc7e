// Callbacks that do anything: a Context destroyed from inside any of its
// callbacks or signals, at any nesting depth, and waits inside every callback
// of a long burst. Members talk through real local sockets in this process.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <ostream>
#include <string>

#include "ContextImpl.h"
#include "Corvel.h"
#include "ShrunkWaits.h"
#include "TestSupport.h"

using namespace Kestro::Corvel;
using CorvelTest::ProcessEventsFor;
using CorvelTest::ShrunkWaits;
using CorvelTest::UniqueName;
using CorvelTest::WaitUntil;

namespace {

constexpr int longWaitMs = 10000;
constexpr int burst = 500;

// Where the doomed member's Context is destroyed.
enum class Where {
  OnMessage,
  OnResult,
  OnNewMember,
  OnMemberQuit,
  GotMessageSlot,
  GotResultSlot,
  MemberJoinedSlot,
  MemberQuitSlot,
};

struct Case {
  const char* name;
  Where where;
  bool doomedHosts;
  int at;       // the burst's message (or result) that sets it off, from 1
  int waiting;  // OnMessage callbacks that wait, one inside the other, before the destroying one
};

void PrintTo(const Case& c, std::ostream* out) {
  *out << c.name << (c.doomedHosts ? " as host" : " as member") << " at " << c.at;
}

// Every callback of the doomed member lands here.
class Recorder : public Listener {
 public:
  std::function<void(const char* what)> onCall = [](const char*) {};
  void OnMessage(const QString&, const QByteArray&) override { onCall("message"); }
  void OnResult(MessageId, ErrorCode, const QString&) override { onCall("result"); }
  void OnNewMember(const QString& who) override {
    if (who == "x") onCall("joined");
  }
  void OnMemberQuit(const QString& who) override {
    if (who == "x") onCall("quit");
  }
};

bool Lists(const Context& ctx, const QStringList& expected) {
  return WaitUntil([&] { return ctx.Members() == expected; }, longWaitMs);
}

class DestroyedInACallback : public ::testing::TestWithParam<Case> {};

}  // namespace

TEST_P(DestroyedInACallback, TheProcessLivesOnAndTheContextHearsNothingMore) {
  const Case c = GetParam();
  // Where the doomed member hosts, the others elect a new host; the pauses
  // after a loss and the retry of an election's loser are not what these
  // cases are about (Election, ServerStatusDelay and StartUp sit through them).
  const ShrunkWaits waits{{&Waits::statusDelayAfterLossMs, 50},
                          {&Waits::sendDelayAfterLossMs, 60},
                          {&Waits::retryDelayMs, 50}};
  const QString context = UniqueName();
  auto recorder = std::make_shared<Recorder>();
  std::unique_ptr<Context> doomed, other, extra;
  auto openDoomed = [&] { doomed = std::make_unique<Context>(context, "d", recorder); };
  auto openOther = [&] { other = std::make_unique<Context>(context, "o"); };
  if (c.doomedHosts) {
    openDoomed();
    ASSERT_TRUE(Lists(*doomed, {"d"}));
    openOther();
  } else {
    openOther();
    ASSERT_TRUE(Lists(*other, {"o"}));
    openDoomed();
  }
  const bool quitCase = c.where == Where::OnMemberQuit || c.where == Where::MemberQuitSlot;
  const bool joinCase = c.where == Where::OnNewMember || c.where == Where::MemberJoinedSlot;
  QStringList all = {"d", "o"};
  if (quitCase) {
    extra = std::make_unique<Context>(context, "x");
    all << "x";
  }
  ASSERT_TRUE(Lists(*doomed, all));
  ASSERT_TRUE(Lists(*other, all));

  const bool resultCase = c.where == Where::OnResult || c.where == Where::GotResultSlot;
  int messages = 0, results = 0, callsAfter = 0, waitsOpen = 0;
  bool destroyed = false;
  auto destroy = [&] {
    destroyed = true;
    doomed.reset();
  };
  // The event of the burst that sets the case off: the destruction itself,
  // or a join or quit of x that the doomed member then hears.
  auto atTrigger = [&] {
    if (joinCase) {
      extra = std::make_unique<Context>(context, "x");
    } else if (quitCase) {
      extra.reset();
    } else {
      destroy();
    }
  };
  recorder->onCall = [&](const char* what) {
    if (destroyed) {
      ++callsAfter;
      return;
    }
    const std::string kind = what;
    if (kind == "message") {
      ++messages;
      if (c.where != Where::OnMessage && !joinCase && !quitCase) return;
      if (messages == c.at) {
        if (c.waiting == 0 || joinCase || quitCase) {
          atTrigger();
          return;
        }
        ++waitsOpen;
        EXPECT_FALSE(doomed->WaitMember("nobody", longWaitMs));
      } else if (messages > c.at && waitsOpen > 0 && !destroyed) {
        if (waitsOpen < c.waiting) {
          ++waitsOpen;
          EXPECT_FALSE(doomed->WaitMember("nobody", longWaitMs));
        } else {
          destroy();
        }
      }
    } else if (kind == "result") {
      if (++results == c.at && c.where == Where::OnResult) destroy();
    } else if ((kind == "joined" && c.where == Where::OnNewMember) ||
               (kind == "quit" && c.where == Where::OnMemberQuit)) {
      destroy();
    }
  };
  // Slots connected after the listener's dispatch, as a host application's are.
  auto slotCall = [&](Where slot) {
    if (destroyed) {
      ++callsAfter;
    } else if (c.where == slot) {
      if (slot == Where::GotMessageSlot && messages == c.at) destroy();
      if (slot == Where::GotResultSlot && results == c.at) destroy();
      if (slot == Where::MemberJoinedSlot || slot == Where::MemberQuitSlot) destroy();
    }
  };
  QObject::connect(doomed.get(), &Context::GotMessage, [&] { slotCall(Where::GotMessageSlot); });
  QObject::connect(doomed.get(), &Context::GotResult, [&] { slotCall(Where::GotResultSlot); });
  QObject::connect(doomed.get(), &Context::MemberJoined, [&](const QString& who) {
    if (who == "x") slotCall(Where::MemberJoinedSlot);
  });
  QObject::connect(doomed.get(), &Context::MemberQuit, [&](const QString& who) {
    if (who == "x") slotCall(Where::MemberQuitSlot);
  });
  for (int i = 0; i < burst; ++i) {
    if (resultCase) {
      doomed->Say("o", QByteArray::number(i));
    } else {
      other->Say("d", QByteArray::number(i));
    }
  }
  ASSERT_TRUE(WaitUntil([&] { return destroyed; }, 2 * longWaitMs))
      << messages << " messages, " << results << " results";
  ProcessEventsFor(200);
  EXPECT_EQ(callsAfter, 0);
  // The others carry on without it (electing a new host where it hosted).
  const QStringList left = extra ? QStringList{"o", "x"} : QStringList{"o"};
  EXPECT_TRUE(Lists(*other, left)) << other->Members().join(",").toStdString();
}

namespace {

std::vector<Case> Cases() {
  struct Kind {
    const char* name;
    Where where;
    int waiting;
  } kinds[] = {
      {"OnMessage", Where::OnMessage, 0},
      {"OnMessageAfterOneWait", Where::OnMessage, 1},
      {"OnMessageAfterThreeWaits", Where::OnMessage, 3},
      {"OnResult", Where::OnResult, 0},
      {"OnNewMember", Where::OnNewMember, 0},
      {"OnMemberQuit", Where::OnMemberQuit, 0},
      {"GotMessageSlot", Where::GotMessageSlot, 0},
      {"GotResultSlot", Where::GotResultSlot, 0},
      {"MemberJoinedSlot", Where::MemberJoinedSlot, 0},
      {"MemberQuitSlot", Where::MemberQuitSlot, 0},
  };
  std::vector<Case> cases;
  for (const Kind& kind : kinds) {
    for (const bool hosts : {true, false}) {
      for (const int at : {1, burst / 2})
        cases.push_back({kind.name, kind.where, hosts, at, kind.waiting});
    }
  }
  return cases;
}

std::string CaseName(const ::testing::TestParamInfo<Case>& info) {
  const Case& c = info.param;
  return std::string(c.name) + (c.doomedHosts ? "_AsHost" : "_AsMember") +
         (c.at == 1 ? "_AtFirst" : "_AtMiddle");
}

}  // namespace

INSTANTIATE_TEST_SUITE_P(Table, DestroyedInACallback, ::testing::ValuesIn(Cases()), CaseName);

// Every callback of a long burst waits (processing events): deliveries nest
// only to a few levels, the rest waits for an outer level, and all arrive in
// order. Unbounded, the nesting follows the burst and overflows the stack.
TEST(NestedDelivery, WaitsInEveryCallbackOfALongBurstNestOnlyAFewLevels) {
  const QString context = UniqueName();
  constexpr int count = 20000;
  int depth = 0, deepest = 0, next = 0, outOfOrder = 0;
  class Waiter : public Listener {
   public:
    std::function<void(const QByteArray&)> onMessage;
    void OnMessage(const QString&, const QByteArray& what) override { onMessage(what); }
  };
  auto waiter = std::make_shared<Waiter>();
  // A named message under WaitForRecipient always leaves through the client
  // thread (a clear way would have it written before the wait even looks), so
  // every wait below handles events.
  Context receiver(context, "r", waiter, Context::WaitForRecipient);
  ASSERT_TRUE(Lists(receiver, {"r"}));
  Context sender(context, "s");
  ASSERT_TRUE(Lists(sender, {"r", "s"}));
  // Each callback answers and waits until its answer is out: a wait that
  // handles events but needs no delivery to end.
  waiter->onMessage = [&](const QByteArray& what) {
    if (what.toInt() != next++) ++outOfOrder;
    deepest = std::max(deepest, ++depth);
    receiver.Say("s", "ack");
    EXPECT_TRUE(receiver.WaitForAllMessagesSentIgnoringResults(longWaitMs));
    --depth;
  };
  for (int i = 0; i < count; ++i) sender.Say("r", QByteArray::number(i));
  EXPECT_TRUE(WaitUntil([&] { return next == count; }, 120000)) << next;
  EXPECT_EQ(outOfOrder, 0);
  EXPECT_GE(deepest, 2);  // a wait still delivers
  EXPECT_LE(deepest, 8);  // a few levels, whatever the burst
}
