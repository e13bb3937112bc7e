// Contexts of one process talking through a server that one of them hosts.
#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QThread>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <vector>

#include "ContextImpl.h"
#include "Corvel.h"
#include "Platform.h"
#include "Protocol.h"
#include "ShrunkWaits.h"
#include "TestSupport.h"

using namespace Kestro::Corvel;
using CorvelTest::LogCapture;
using CorvelTest::ProcessEventsFor;
using CorvelTest::ScopedEnv;
using CorvelTest::ShrunkWaits;
using CorvelTest::UniqueName;
using CorvelTest::WaitUntil;

namespace {

constexpr int longWaitMs = 10000;  // generous bound for anything that should take milliseconds

struct Result {
  MessageId id;
  ErrorCode code;
};

// A Context with every signal recorded.
struct Member {
  Member(const QString& context, const QString& name, int flags = 0)
      : ctx(std::make_unique<Context>(context, name, nullptr, flags)) {
    QObject::connect(ctx.get(), &Context::GotMessage,
                     [this](const QString& from, const QByteArray& what) {
                       messages.append(from + ":" + QString::fromUtf8(what));
                     });
    QObject::connect(ctx.get(), &Context::GotResult,
                     [this](MessageId id, ErrorCode code, const QString&) {
                       results.append({id, code});
                     });
    QObject::connect(ctx.get(), &Context::MemberJoined,
                     [this](const QString& who) { joined.append(who); });
    QObject::connect(ctx.get(), &Context::MemberQuit,
                     [this](const QString& who) { quit.append(who); });
  }
  bool WaitMembers(const QStringList& expected, int timeoutMs = longWaitMs) {
    return WaitUntil([&] { return ctx->Members() == expected; }, timeoutMs);
  }
  std::unique_ptr<Context> ctx;
  QStringList messages, joined, quit;
  QVector<Result> results;
};

// h first and alone, so that it hosts, then a; true once both list both.
bool StartHostAndMember(const QString& context, std::unique_ptr<Member>& host,
                        std::unique_ptr<Member>& a) {
  host = std::make_unique<Member>(context, "h");
  if (!host->WaitMembers({"h"})) return false;
  a = std::make_unique<Member>(context, "a");
  return a->WaitMembers({"a", "h"}) && host->WaitMembers({"a", "h"});
}

// Members a, b and c in one context; a starts alone, so that it hosts.
struct ThreeMembers {
  explicit ThreeMembers(const QString& context)
      : a(context, "a"), aHosts(a.WaitMembers({"a"})), b(context, "b"), c(context, "c") {}
  // a hosted, and every member sees all three.
  bool Ready() {
    const QStringList all = {"a", "b", "c"};
    return aHosts && a.WaitMembers(all) && b.WaitMembers(all) && c.WaitMembers(all);
  }
  Member a;
  const bool aHosts;
  Member b, c;
};

std::string S(const QString& text) { return text.toStdString(); }

}  // namespace

TEST(StartUp, FirstMemberHostsSecondJoinsWithoutElection) {
  LogCapture logs;
  const QString context = UniqueName();
  Member a(context, "a");
  ASSERT_TRUE(a.WaitMembers({"a"}));
  ASSERT_TRUE(logs.WaitFor("a is ready (context: " + S(context) + ")", longWaitMs));
  EXPECT_EQ(logs.Count("Initializing a client: a. Attempt: 1", google::GLOG_INFO), 1);
  EXPECT_EQ(logs.Count("Initializing a client: a. Attempt: 2", google::GLOG_INFO), 1);
  EXPECT_EQ(logs.Count("Initializing a server on ", google::GLOG_INFO), 1);
  ASSERT_EQ(logs.Count("The server has been initialized on kestro:corvel:"), 1);
  const std::string ready = logs.Matching("The server has been initialized on ").front().text;
  EXPECT_NE(ready.find("(context: " + S(context) + ")"), std::string::npos) << ready;
  EXPECT_EQ(ready.find(" (context: "), std::string::npos) << "no blank before the parenthesis";
  EXPECT_EQ(a.joined, QStringList({"a"}));

  Member b(context, "b");
  ASSERT_TRUE(b.WaitMembers({"a", "b"}));
  ASSERT_TRUE(a.WaitMembers({"a", "b"}));
  EXPECT_EQ(logs.Count("Initializing a client: b. Attempt: 1"), 1);
  EXPECT_EQ(logs.Count("Initializing a client: b. Attempt: 2"), 0);
  for (const auto& line : logs.Matching("Initializing a server on ")) {
    EXPECT_EQ(line.text.find("for client b"), std::string::npos) << line.text;
  }
  EXPECT_TRUE(WaitUntil([&] { return a.joined == QStringList({"a", "b"}); }, longWaitMs));
  EXPECT_TRUE(WaitUntil([&] { return b.joined == QStringList({"a", "b"}); }, longWaitMs));
}

TEST(Sending, ToPresentAbsentAndAllMembers) {
  ThreeMembers members(UniqueName());
  ASSERT_TRUE(members.Ready());
  Member& a = members.a;
  Member& b = members.b;
  Member& c = members.c;

  const MessageId direct = a.ctx->Say("b", "hi");
  ASSERT_TRUE(a.ctx->WaitForAllMessagesSent(longWaitMs));
  ASSERT_EQ(a.results.size(), 1);
  EXPECT_EQ(a.results[0].id, direct);
  EXPECT_EQ(a.results[0].code, Ok);
  ASSERT_TRUE(WaitUntil([&] { return !b.messages.isEmpty(); }, longWaitMs));
  EXPECT_EQ(b.messages, QStringList({"a:hi"}));

  a.results.clear();
  const MessageId missing = a.ctx->Say("nobody", "x");
  ASSERT_TRUE(a.ctx->WaitForAllMessagesSent(longWaitMs));
  ASSERT_EQ(a.results.size(), 1);
  EXPECT_EQ(a.results[0].id, missing);
  EXPECT_EQ(a.results[0].code, NoRecipient);

  a.results.clear();
  const MessageId all = a.ctx->Say("everyone");
  ASSERT_TRUE(WaitUntil([&] { return a.results.size() == 3; }, longWaitMs));
  for (const Result& r : a.results) {
    EXPECT_EQ(r.id, all);
    EXPECT_EQ(r.code, Ok);
  }
  for (Member* m : {&a, &b, &c}) {
    EXPECT_TRUE(WaitUntil([&] { return m->messages.contains("a:everyone"); }, longWaitMs));
  }
  EXPECT_EQ(a.ctx->Say(QString(), "same"), all + 1);
}

TEST(Sending, WaitForRecipientHoldsUntilTheNameJoins) {
  const QString context = UniqueName();
  Member a(context, "a", Context::WaitForRecipient);
  ASSERT_TRUE(a.WaitMembers({"a"}));
  const MessageId id = a.ctx->Say("late", "held");
  QElapsedTimer timer;
  timer.start();
  EXPECT_FALSE(a.ctx->WaitForAllMessagesSent(400));
  EXPECT_GE(timer.elapsed(), 400);
  EXPECT_FALSE(a.ctx->WaitForAllMessagesSentIgnoringResults(0));
  EXPECT_TRUE(a.results.isEmpty());

  Member late(context, "late");
  ASSERT_TRUE(a.ctx->WaitForAllMessagesSent(longWaitMs));
  ASSERT_EQ(a.results.size(), 1);
  EXPECT_EQ(a.results[0].id, id);
  EXPECT_EQ(a.results[0].code, Ok);
  EXPECT_TRUE(WaitUntil([&] { return late.messages == QStringList({"a:held"}); }, longWaitMs));
}

TEST(Waiting, AllMessagesSentFromAnotherThreadWhileTheOwnerRunsItsLoop) {
  const QString context = UniqueName();
  Member a(context, "a");
  ASSERT_TRUE(a.WaitMembers({"a"}));
  a.ctx->Say("a", "self");
  std::atomic<int> outcome{-1};
  QThread* waiter = QThread::create([&] { outcome = a.ctx->WaitForAllMessagesSent(longWaitMs); });
  waiter->start();
  ASSERT_TRUE(WaitUntil([&] { return outcome != -1; }, 2 * longWaitMs));
  waiter->wait();
  delete waiter;
  EXPECT_EQ(outcome, 1);
  EXPECT_EQ(a.results.size(), 1);
}

// Says from several threads at once: ids enter the queue in order (the
// messages and their results come in id order), and a message queued while a
// pass runs still gets a pass of its own, nothing is left in the queue.
TEST(Sending, SaysFromSeveralThreadsGoOutInIdOrderAndNoneIsLeftInTheQueue) {
  const QString context = UniqueName();
  Member a(context, "a");
  ASSERT_TRUE(a.WaitMembers({"a"}));
  constexpr int threads = 4, perThread = 3000;
  std::atomic<int> finished{0};
  std::vector<std::vector<MessageId>> ids(threads, std::vector<MessageId>(perThread));
  std::vector<std::unique_ptr<QThread>> senders;
  for (int t = 0; t < threads; ++t) {
    senders.emplace_back(QThread::create([&, t] {
      for (int i = 0; i < perThread; ++i) {
        ids[t][i] = a.ctx->Say("a", QByteArray::number(t) + ":" + QByteArray::number(i));
        if (i % 7 == 0) QThread::yieldCurrentThread();
      }
      ++finished;
    }));
    senders.back()->start();
  }
  ASSERT_TRUE(WaitUntil([&] { return finished == threads; }, 6 * longWaitMs));
  for (auto& sender : senders) sender->wait();
  EXPECT_TRUE(a.ctx->WaitForAllMessagesSent(longWaitMs));
  ASSERT_TRUE(WaitUntil([&] { return a.messages.size() == threads * perThread; }, longWaitMs))
      << a.messages.size();
  MessageId previous = 0;
  for (const QString& message : a.messages) {
    const QStringList parts = message.mid(2).split(':');
    const MessageId id = ids[parts[0].toInt()][parts[1].toInt()];
    ASSERT_GT(id, previous) << S(message);
    previous = id;
  }
  ASSERT_EQ(a.results.size(), threads * perThread);
  for (int i = 1; i < a.results.size(); ++i) ASSERT_GT(a.results[i].id, a.results[i - 1].id);
}

TEST(Waiting, MemberThatJoinsLaterAndOneThatNeverDoes) {
  const QString context = UniqueName();
  Member a(context, "a");
  ASSERT_TRUE(a.WaitMembers({"a"}));
  std::unique_ptr<Member> b;
  QTimer::singleShot(200, [&] { b = std::make_unique<Member>(context, "b"); });
  QElapsedTimer timer;
  timer.start();
  EXPECT_TRUE(a.ctx->WaitMember("b", longWaitMs));
  EXPECT_GE(timer.elapsed(), 190);
  EXPECT_LT(timer.elapsed(), longWaitMs);

  timer.restart();
  EXPECT_FALSE(a.ctx->WaitMember("ghost", 300));
  EXPECT_GE(timer.elapsed(), 300);
}

TEST(Waiting, ZeroAndNegativeTimeoutsCheckOnceWithoutHandlingEvents) {
  const QString context = UniqueName();
  Member a(context, "a", Context::NoServer);
  a.ctx->Say("b", "queued");
  bool eventRan = false;
  QTimer::singleShot(0, [&] { eventRan = true; });
  EXPECT_FALSE(a.ctx->WaitForAllMessagesSentIgnoringResults(0));
  EXPECT_FALSE(a.ctx->WaitForAllMessagesSent(-5));
  EXPECT_FALSE(a.ctx->WaitMember("a", -1));
  EXPECT_FALSE(eventRan);
}

TEST(Membership, SortedCaseSensitivelyAndMatchedExactly) {
  const QString context = UniqueName();
  Member first(context, "b");
  ASSERT_TRUE(first.WaitMembers({"b"}));
  Member m2(context, "B");
  Member m3(context, "a");
  Member m4(context, "A");
  ASSERT_TRUE(first.WaitMembers({"A", "B", "a", "b"}));
  EXPECT_TRUE(first.ctx->HasMember("A"));
  EXPECT_TRUE(first.ctx->HasMember("a"));
  Member lone(UniqueName(), "Solo");
  ASSERT_TRUE(lone.WaitMembers({"Solo"}));
  EXPECT_FALSE(lone.ctx->HasMember("solo"));
  EXPECT_FALSE(lone.ctx->HasMember("SOLO"));
}

// It never hosts, but connects to the first member that does, and what it
// said meanwhile goes out then. It may register before the host's own member
// does, so its message waits for its recipient.
TEST(StartUp, NoServerMemberJoinsWhenAServerAppearsLater) {
  LogCapture logs;
  const QString context = UniqueName();
  Member follower(context, "s", Context::NoServer | Context::WaitForRecipient);
  ASSERT_TRUE(logs.WaitFor("Can't connect to a server and the NO SERVER flag is set (client: s)",
                           longWaitMs, google::GLOG_WARNING));
  const auto lines = logs.Texts();
  const auto init = std::find_if(lines.begin(), lines.end(), [](const std::string& t) {
    return t.rfind("Initializing a server on ", 0) == 0;
  });
  ASSERT_NE(init, lines.end());
  EXPECT_NE(init->find("for client s"), std::string::npos);
  const MessageId early = follower.ctx->Say("h", "early");
  ProcessEventsFor(300);
  EXPECT_TRUE(follower.ctx->Members().isEmpty());
  EXPECT_FALSE(logs.Has("The server has been initialized on "));

  Member host(context, "h");
  ASSERT_TRUE(host.WaitMembers({"h", "s"}));
  ASSERT_TRUE(follower.WaitMembers({"h", "s"}));
  ASSERT_TRUE(follower.ctx->WaitForAllMessagesSent(longWaitMs));
  ASSERT_EQ(follower.results.size(), 1);
  EXPECT_EQ(follower.results[0].id, early);
  EXPECT_EQ(follower.results[0].code, Ok);
  EXPECT_TRUE(WaitUntil([&] { return host.messages == QStringList({"s:early"}); }, longWaitMs));
  EXPECT_EQ(logs.Count("The server has been initialized on "), 1);
  EXPECT_FALSE(follower.ctx->HasGivenUp());
}

// Without a connection a message waits for the documented time, then ends
// in NotSent: none is left without a result.
TEST(StartUp, EveryListenFailingEndsAfterNineAttempts) {
  LogCapture logs;
  // A folder where the server's socket belongs: nothing can connect to it, no
  // listen can bind there, and it is no stale socket that could be removed.
  const QString context = UniqueName();
  const QString path = SocketPath(Context::Impl::MakeServerName(context));
  ASSERT_TRUE(QDir().mkpath(path));
  Member a(context, "a");
  QStringList gaveUp;
  QObject::connect(a.ctx.get(), &Context::GaveUp, [&](const QString& reason) { gaveUp << reason; });
  const std::string give_up = "Unable to start Corvel context " + S(context);
  ASSERT_TRUE(logs.WaitFor(give_up, 20000, google::GLOG_ERROR));
  ProcessEventsFor(800);
  EXPECT_EQ(logs.Count(give_up), 1);
  EXPECT_EQ(gaveUp, QStringList({QString::fromStdString(give_up)}));
  EXPECT_TRUE(a.ctx->HasGivenUp());
  const auto attempts = logs.Matching("Initializing a client: a. Attempt: ");
  ASSERT_EQ(attempts.size(), 9u);
  for (size_t i = 0; i < attempts.size(); ++i) {
    EXPECT_EQ(attempts[i].text, "Initializing a client: a. Attempt: " + std::to_string(i + 1));
    if (i > 0) {
      const qint64 gap = attempts[i].atMs - attempts[i - 1].atMs;
      EXPECT_GE(gap, 480) << "attempt " << i + 1;
      EXPECT_LT(gap, 4000) << "attempt " << i + 1;
    }
  }
  EXPECT_EQ(logs.Count("Can't start listening on server ", google::GLOG_ERROR), 9);
  EXPECT_TRUE(a.ctx->Members().isEmpty());
}

// Twenty refused starts side by side, so that server threads lag behind:
// a late signal of a dropped server worker must neither start a second
// retry timer (two attempts 0 ms apart) nor add an attempt. The spacing is
// shrunk: EveryListenFailingEndsAfterNineAttempts sits through the real one.
TEST(StartUp, RefusedStartsKeepTheirSpacingAndCountInTwentyRounds) {
  constexpr int retryMs = 150;
  const ShrunkWaits waits{{&Waits::retryDelayMs, retryMs}};
  LogCapture logs;
  constexpr int rounds = 20;
  std::vector<std::unique_ptr<Member>> members;
  std::vector<std::string> giveUps;
  for (int r = 0; r < rounds; ++r) {
    const QString context = UniqueName();
    ASSERT_TRUE(QDir().mkpath(SocketPath(Context::Impl::MakeServerName(context))));
    members.push_back(std::make_unique<Member>(context, QString("r%1").arg(r)));
    giveUps.push_back("Unable to start Corvel context " + S(context));
  }
  for (const std::string& line : giveUps) ASSERT_TRUE(logs.WaitFor(line, 30000));
  ProcessEventsFor(800);
  for (int r = 0; r < rounds; ++r) {
    SCOPED_TRACE(r);
    const auto given = logs.Matching(giveUps[r]);
    EXPECT_EQ(std::count_if(given.begin(), given.end(),
                            [&](const CorvelTest::LogLine& l) { return l.text == giveUps[r]; }),
              1);
    const std::string prefix = "Initializing a client: r" + std::to_string(r) + ". Attempt: ";
    const auto attempts = logs.Matching(prefix);
    ASSERT_EQ(attempts.size(), 9u);
    for (size_t i = 0; i < attempts.size(); ++i) {
      EXPECT_EQ(attempts[i].text, prefix + std::to_string(i + 1));
      if (i > 0) {
        EXPECT_GE(attempts[i].atMs - attempts[i - 1].atMs, retryMs) << "attempt " << i + 1;
      }
    }
    EXPECT_TRUE(members[r]->ctx->HasGivenUp());
  }
}

TEST(Shutdown, PlainMemberLeavesWithOneLineAndTheOthersSeeItQuit) {
  LogCapture logs;
  const QString context = UniqueName();
  Member a(context, "a");
  ASSERT_TRUE(a.WaitMembers({"a"}));
  auto b = std::make_unique<Member>(context, "b");
  ASSERT_TRUE(a.WaitMembers({"a", "b"}));
  logs.Clear();
  b.reset();
  const auto texts = logs.Texts();
  EXPECT_EQ(texts,
            std::vector<std::string>({"The client thread is finished (" + S(context) + ")"}));
  ASSERT_TRUE(a.WaitMembers({"a"}));
  EXPECT_TRUE(WaitUntil([&] { return a.quit == QStringList({"b"}); }, longWaitMs));
}

TEST(Shutdown, HostLeavesAndTheOtherMemberTakesOver) {
  // The pauses after the loss shrunk: the Election cases sit through them.
  const ShrunkWaits waits{{&Waits::statusDelayAfterLossMs, 50}, {&Waits::sendDelayAfterLossMs, 60}};
  LogCapture logs;
  const QString context = UniqueName();
  auto a = std::make_unique<Member>(context, "a");
  ASSERT_TRUE(a->WaitMembers({"a"}));
  Member b(context, "b");
  ASSERT_TRUE(b.WaitMembers({"a", "b"}));
  logs.Clear();
  a.reset();
  const auto lines = logs.Texts();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "The client thread is finished (" + S(context) + ")");
  EXPECT_EQ(lines[1], "The server thread is finished (" + S(context) + ")");

  ASSERT_TRUE(logs.WaitFor(
      "Client b has been disconnected from server with context " + S(context) + ", \nreason: ",
      longWaitMs, google::GLOG_INFO));
  ASSERT_TRUE(b.WaitMembers({"b"}));
  EXPECT_TRUE(WaitUntil([&] { return b.quit == QStringList({"a"}); }, longWaitMs));
  // Having been a member, b counts the attempts of this election from 1 again,
  // so that a long-lived member is not given up after nine elections.
  const auto attempts = logs.Matching("Initializing a client: b. Attempt: ");
  ASSERT_EQ(attempts.size(), 1u);
  EXPECT_EQ(attempts[0].text, "Initializing a client: b. Attempt: 1");
  const MessageId id = b.ctx->Say("b", "after");
  ASSERT_TRUE(b.ctx->WaitForAllMessagesSent(longWaitMs));
  ASSERT_FALSE(b.results.isEmpty());
  EXPECT_EQ(b.results.last().id, id);
  EXPECT_EQ(b.results.last().code, Ok);
}

namespace {

// Marks the moment its destructor begins, before the Context's own runs.
class WatchedContext : public Context {
 public:
  WatchedContext(const QString& context, const QString& name, std::atomic<bool>* begun)
      : Context(context, name, nullptr, 0), begun(begun) {}
  ~WatchedContext() override { *begun = true; }

 private:
  std::atomic<bool>* begun;
};

class ViolationListener : public Listener {
 public:
  explicit ViolationListener(std::atomic<bool>* begun) : begun(begun) {}
  void OnMessage(const QString&, const QByteArray&) override { Check(); }
  void OnResult(MessageId, ErrorCode, const QString&) override { Check(); }
  void OnNewMember(const QString&) override { Check(); }
  void OnMemberQuit(const QString&) override { Check(); }
  std::atomic<int> callsAfterDestruction{0};
  std::atomic<int> calls{0};

 private:
  void Check() {
    ++calls;
    if (*begun) ++callsAfterDestruction;
  }
  std::atomic<bool>* begun;
};

}  // namespace

TEST(Shutdown, NoSignalOrListenerCallOnceTheDestructorHasBegun) {
  const QString context = UniqueName();
  std::atomic<bool> begun{false};
  auto listener = std::make_shared<ViolationListener>(&begun);
  auto ctx = std::make_unique<WatchedContext>(context, "a", &begun);
  ctx->Listen(listener);
  std::atomic<int> signalsAfter{0};
  QObject::connect(ctx.get(), &Context::GotMessage, [&] { signalsAfter += begun ? 1 : 0; });
  QObject::connect(ctx.get(), &Context::GotResult, [&] { signalsAfter += begun ? 1 : 0; });
  ASSERT_TRUE(WaitUntil([&] { return ctx->HasMember("a"); }, longWaitMs));
  for (int i = 0; i < 200; ++i) ctx->Say("a", "burst");
  ASSERT_TRUE(WaitUntil([&] { return listener->calls > 10; }, longWaitMs));
  ctx.reset();
  ProcessEventsFor(200);
  EXPECT_EQ(listener->callsAfterDestruction, 0);
  EXPECT_EQ(signalsAfter, 0);
}

// Bursts to all, the sender included: the member and the host then both
// have bytes waiting for the other while each reads a packet of the other's
// that has not fully come. Neither may sit out the other's read wait (30 s),
// whatever the packets' sizes.
TEST(Sending, BurstsToAllFlowWhileBothSidesHaveBytesWaitingForTheOther) {
  LogCapture logs;
  std::unique_ptr<Member> hostMember, aMember;
  ASSERT_TRUE(StartHostAndMember(UniqueName(), hostMember, aMember));
  Member& host = *hostMember;
  Member& a = *aMember;
  qint64 bytesToA = 0, bytesToHost = 0;
  QObject::connect(a.ctx.get(), &Context::GotMessage,
                   [&](const QString&, const QByteArray& what) { bytesToA += what.size(); });
  QObject::connect(host.ctx.get(), &Context::GotMessage,
                   [&](const QString&, const QByteArray& what) { bytesToHost += what.size(); });
  const struct {
    int size;
    int count;
  } bursts[] = {{1000, 4000}, {65536, 160}, {1 << 20, 24}};
  for (const auto& burst : bursts) {
    SCOPED_TRACE(burst.size);
    bytesToA = bytesToHost = 0;
    a.results.clear();
    const QByteArray payload(burst.size, 'p');
    for (int i = 0; i < burst.count; ++i) a.ctx->Say(payload);
    const qint64 total = qint64(burst.size) * burst.count;
    // Far below the read wait, far above what the burst takes.
    EXPECT_TRUE(WaitUntil(
        [&] {
          return bytesToA == total && bytesToHost == total && a.results.size() == 2 * burst.count;
        },
        20000))
        << bytesToA << " and " << bytesToHost << " of " << total << " bytes, " << a.results.size()
        << " results";
    EXPECT_TRUE(std::all_of(a.results.begin(), a.results.end(),
                            [](const Result& r) { return r.code == Ok; }));
  }
  EXPECT_EQ(logs.Count("", google::GLOG_ERROR), 0);
}

// Messages and results reach the owner thread in batches. A wait inside the
// first callback of a burst must still see the rest of it, in arrival order
// (each message before its own result), and a Context destroyed in a
// callback hears nothing more.
TEST(Delivery, AWaitInsideACallbackSeesTheRestOfTheBurstInArrivalOrder) {
  const QString context = UniqueName();
  Member a(context, "a");
  ASSERT_TRUE(a.WaitMembers({"a"}));
  constexpr int count = 500;
  QStringList calls;
  bool waited = false, nestedWaitDone = false;
  int callsAtReturn = 0;
  QObject::connect(a.ctx.get(), &Context::GotResult, [&](MessageId id, ErrorCode, const QString&) {
    calls << "r" + QString::number(id);
  });
  QObject::connect(a.ctx.get(), &Context::GotMessage, [&](const QString&, const QByteArray& what) {
    calls << "m" + QString::fromUtf8(what);
    if (waited) return;
    waited = true;
    nestedWaitDone = a.ctx->WaitForAllMessagesSent(longWaitMs);
    callsAtReturn = calls.size();
  });
  QVector<MessageId> ids;
  for (int i = 0; i < count; ++i) ids << a.ctx->Say("a", QByteArray::number(i));
  ASSERT_TRUE(WaitUntil([&] { return waited && calls.size() == 2 * count; }, 2 * longWaitMs));
  EXPECT_TRUE(nestedWaitDone);
  EXPECT_EQ(callsAtReturn, 2 * count);
  for (int i = 0; i < count; ++i) {
    const int message = calls.indexOf("m" + QString::number(i));
    const int result = calls.indexOf("r" + QString::number(ids[i]));
    ASSERT_NE(message, -1) << i;
    EXPECT_LT(message, result) << i;
    if (i > 0) {
      EXPECT_LT(calls.indexOf("m" + QString::number(i - 1)), message) << i;
      EXPECT_LT(calls.indexOf("r" + QString::number(ids[i - 1])), result) << i;
    }
  }
  EXPECT_TRUE(std::all_of(a.results.begin(), a.results.end(),
                          [](const Result& r) { return r.code == Ok; }));
}

TEST(Delivery, ContextDestroyedInTheFirstCallbackOfABurstHearsNothingMore) {
  const QString context = UniqueName();
  Member host(context, "h");
  ASSERT_TRUE(host.WaitMembers({"h"}));
  auto doomed = std::make_unique<Member>(context, "d");
  ASSERT_TRUE(doomed->WaitMembers({"d", "h"}));
  int callbacks = 0;
  QObject::connect(doomed->ctx.get(), &Context::GotMessage, [&] {
    ++callbacks;
    doomed.reset();
  });
  for (int i = 0; i < 300; ++i) host.ctx->Say("d", "burst");
  ASSERT_TRUE(host.ctx->WaitForAllMessagesSent(longWaitMs));
  ASSERT_TRUE(WaitUntil([&] { return !doomed; }, longWaitMs));
  ProcessEventsFor(200);
  EXPECT_EQ(callbacks, 1);
  EXPECT_TRUE(host.WaitMembers({"h"}));
}

TEST(Sending, MessageOverTheSizeLimitEndsInNotSentAndTheQueueGoesOn) {
  LogCapture logs;
  const QString context = UniqueName();
  Member a(context, "a");
  ASSERT_TRUE(a.WaitMembers({"a"}));
  const QByteArray tooLarge(int(Kestro::Corvel::maxMessageSize) + 1, 'x');
  const MessageId big = a.ctx->Say("a", tooLarge);
  const MessageId small = a.ctx->Say("a", "small");
  ASSERT_TRUE(a.ctx->WaitForAllMessagesSent(longWaitMs));
  ASSERT_EQ(a.results.size(), 2);
  EXPECT_EQ(a.results[0].id, big);
  EXPECT_EQ(a.results[0].code, NotSent);
  EXPECT_EQ(a.results[1].id, small);
  EXPECT_EQ(a.results[1].code, Ok);
  EXPECT_TRUE(logs.Has("The message " + std::to_string(big) + " of " +
                           std::to_string(tooLarge.size()) + " bytes is larger than the limit of " +
                           std::to_string(Kestro::Corvel::maxMessageSize) +
                           " bytes and is not sent",
                       google::GLOG_ERROR));
  EXPECT_TRUE(WaitUntil([&] { return a.messages == QStringList({"a:small"}); }, longWaitMs));
}

// Large messages byte for byte, up to the limit, both from a member to the
// host's member and back; each ends in Ok.
TEST(Sending, LargeMessagesUpToTheLimitArriveByteExact) {
  LogCapture logs;
  std::unique_ptr<Member> hostMember, aMember;
  ASSERT_TRUE(StartHostAndMember(UniqueName(), hostMember, aMember));
  Member& host = *hostMember;
  Member& a = *aMember;
  QByteArray got;
  QString from;
  for (Member* m : {&a, &host})
    QObject::connect(m->ctx.get(), &Context::GotMessage,
                     [&](const QString& sender, const QByteArray& what) {
                       from = sender;
                       got = what;
                     });
  for (const int size : {64 * 1024, 100 << 20, int(Kestro::Corvel::maxMessageSize)}) {
    QByteArray payload(size, Qt::Uninitialized);
    quint32 state = quint32(size);
    for (int i = 0; i < size; i += 4) {
      state = state * 1664525u + 1013904223u;
      std::memcpy(payload.data() + i, &state, std::min(4, size - i));
    }
    const struct {
      Member* sender;
      QString name, to;
    } ways[] = {{&a, "a", "h"}, {&host, "h", "a"}};
    for (const auto& way : ways) {
      Member* sender = way.sender;
      SCOPED_TRACE(std::to_string(size) + " bytes from " + way.name.toStdString());
      got.clear();
      sender->results.clear();
      const MessageId id = sender->ctx->Say(way.to, payload);
      ASSERT_TRUE(
          WaitUntil([&] { return !got.isEmpty() && !sender->results.isEmpty(); }, 6 * longWaitMs));
      EXPECT_EQ(from, way.name);
      EXPECT_TRUE(got == payload) << got.size() << " bytes";
      EXPECT_EQ(sender->results[0].id, id);
      EXPECT_EQ(sender->results[0].code, Ok);
    }
  }
  EXPECT_EQ(logs.Count("", google::GLOG_ERROR), 0);
}

// A large message goes out from the caller's own buffer after Say has
// returned: what the caller does with its bytes then must not reach the
// message, whether the QByteArray owns them (a change detaches it) or only
// points at them (raw data, copied at Say).
TEST(Sending, ALargeMessageIsTheBytesAtSayWhateverTheCallerDoesAfter) {
  std::unique_ptr<Member> hostMember, aMember;
  ASSERT_TRUE(StartHostAndMember(UniqueName(), hostMember, aMember));
  QByteArray got;
  QObject::connect(hostMember->ctx.get(), &Context::GotMessage,
                   [&](const QString&, const QByteArray& what) { got = what; });
  constexpr int size = 16 << 20;  // far more than the kernel takes at once
  const QByteArray original(size, 'a');
  for (const bool raw : {false, true}) {
    SCOPED_TRACE(raw ? "raw data" : "owned bytes");
    std::vector<char> buffer(original.cbegin(), original.cend());
    QByteArray message =
        raw ? QByteArray::fromRawData(buffer.data(), size) : QByteArray(buffer.data(), size);
    got.clear();
    aMember->results.clear();
    aMember->ctx->Say("h", message);
    if (raw) {
      std::fill(buffer.begin(), buffer.end(), 'x');
      buffer = std::vector<char>();  // freed
    } else {
      message.fill('x');
    }
    ASSERT_TRUE(
        WaitUntil([&] { return !got.isEmpty() && !aMember->results.isEmpty(); }, 6 * longWaitMs));
    EXPECT_TRUE(got == original) << "the bytes changed after Say";
    EXPECT_EQ(aMember->results[0].code, Ok);
  }
}

// The receiver reads large payloads into the storage of earlier ones that its
// listener let go of: one the listener keeps must stay as it came while more
// arrive, and each must arrive as it was sent, whatever storage it got.
TEST(Sending, ALargeMessageTheListenerKeepsStaysAsItCameWhileMoreArrive) {
  std::unique_ptr<Member> hostMember, aMember;
  ASSERT_TRUE(StartHostAndMember(UniqueName(), hostMember, aMember));
  constexpr int mib = 1 << 20;
  const int sizes[] = {4 * mib,     4 * mib, 3 * mib,     4 * mib + 1,
                       3 * mib + 7, 4 * mib, 2 * mib + 5, 4 * mib};
  std::vector<QByteArray> sent, kept;
  int arrived = 0, wrong = 0;
  QObject::connect(hostMember->ctx.get(), &Context::GotMessage,
                   [&](const QString&, const QByteArray& what) {
                     if (what != sent[size_t(arrived)]) ++wrong;
                     // Every third one is kept; the others are let go at once.
                     if (arrived++ % 3 == 0) kept.push_back(what);
                   });
  for (size_t i = 0; i < std::size(sizes); ++i) {
    sent.push_back(QByteArray(sizes[i], char('a' + i)));
    aMember->ctx->Say("h", sent.back());
  }
  ASSERT_TRUE(WaitUntil([&] { return arrived == int(std::size(sizes)); }, 6 * longWaitMs));
  EXPECT_EQ(wrong, 0);
  for (size_t k = 0; k < kept.size(); ++k)
    EXPECT_TRUE(kept[k] == sent[3 * k]) << "kept message " << 3 * k << " changed";
}
