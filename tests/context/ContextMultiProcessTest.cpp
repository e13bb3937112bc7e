// Members in separate processes: start-up, the loss of the hosting process,
// and what application quit stops.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QJsonObject>
#include <QMap>
#include <QMetaObject>
#include <algorithm>
#include <memory>

#include "ChatProcess.h"
#include "ContextImpl.h"
#include "Corvel.h"
#include "Platform.h"
#include "TestSupport.h"

using namespace Kestro::Corvel;
using CorvelTest::ChatProcess;
using CorvelTest::LogCapture;
using CorvelTest::ProcessEventsFor;
using CorvelTest::RecordFigure;
using CorvelTest::TestClockMs;
using CorvelTest::UniqueName;
using CorvelTest::WaitUntil;

namespace {

constexpr int longWaitMs = 15000;

std::string S(const QString& text) { return text.toStdString(); }

bool SawJoin(ChatProcess& who, const QString& name) {
  return who.WaitEvent("joined", "who", name, longWaitMs);
}

// Starts a (the host), then b and c, and waits until everyone knows everyone.
struct ThreeMembers {
  explicit ThreeMembers(const QString& context) {
    a = std::make_unique<ChatProcess>(context, "a");
    hostReady = SawJoin(*a, "a");
    b = std::make_unique<ChatProcess>(context, "b");
    c = std::make_unique<ChatProcess>(context, "c");
    for (ChatProcess* m : {a.get(), b.get(), c.get()}) {
      for (const char* n : {"a", "b", "c"}) allKnown = SawJoin(*m, n) && allKnown;
    }
  }
  bool hostReady = false;
  bool allKnown = true;
  std::unique_ptr<ChatProcess> a, b, c;
};

// What the survivors b and c must show after their host a went away at lostAt.
void ExpectTakeOver(ThreeMembers& m, const QString& context, qint64 lostAt, const char* how) {
  ChatProcess& b = *m.b;
  ChatProcess& c = *m.c;
  for (ChatProcess* s : {&b, &c}) {
    const std::string lost = "Client " + S(s->name) +
                             " has been disconnected from server with context " + S(context) +
                             ", \nreason: ";
    EXPECT_TRUE(s->WaitLog(lost, longWaitMs, lostAt)) << S(s->name);
  }
  // b queues a message while it has no server; it must still arrive.
  b.Send("to c queued-during-outage");

  for (ChatProcess* s : {&b, &c}) {
    EXPECT_TRUE(s->WaitEvent("quit", "who", "a", longWaitMs)) << S(s->name);
  }
  ASSERT_TRUE(c.WaitEvent("message", "text", "queued-during-outage", longWaitMs));

  const int hosts = b.Logs("The server has been initialized on ", lostAt).size() +
                    c.Logs("The server has been initialized on ", lostAt).size();
  EXPECT_EQ(hosts, 1) << "exactly one survivor hosts";
  ChatProcess& host = b.Logs("The server has been initialized on ", lostAt).isEmpty() ? c : b;
  ChatProcess& other = &host == &b ? c : b;
  // The failed start, then the next attempt 500 ms later: in the order and by
  // the clock of the process that wrote them.
  const auto lines = other.GlogLines();
  const auto isRefusal = [](const CorvelTest::ChatLog& l) {
    return l.text.rfind("Can't start listening on server ", 0) == 0;
  };
  const auto refused = std::find_if(lines.begin(), lines.end(), isRefusal);
  ASSERT_NE(refused, lines.end());
  const std::string attempt = "Initializing a client: " + S(other.name) + ". Attempt: ";
  const auto retry = std::find_if(refused, lines.end(), [&](const CorvelTest::ChatLog& l) {
    return l.text.rfind(attempt, 0) == 0;
  });
  ASSERT_NE(retry, lines.end());
  EXPECT_GE(retry->loggedMs - refused->loggedMs, 450) << "the retry waits 500 ms";

  // The new server's first member list already holds both survivors, and no
  // later one brings the departed host back.
  for (ChatProcess* s : {&b, &c}) {
    for (const auto& e : s->EventLines("quit")) {
      EXPECT_EQ(e.json["who"].toString(), "a") << S(s->name) << " saw a survivor quit";
    }
    int joinsOfA = 0;
    for (const auto& e : s->EventLines("joined")) joinsOfA += e.json["who"].toString() == "a";
    EXPECT_EQ(joinsOfA, 1) << S(s->name) << " saw the departed host join again";
  }

  const qint64 agreed =
      std::max(b.EventLines("quit").last().atMs, c.EventLines("quit").last().atMs);
  const qint64 delivered = c.EventLines("message").last().atMs;
  std::printf(
      "[timing] %s: both survivors listed each other %lld ms after the loss; first "
      "message delivered after %lld ms\n",
      how, static_cast<long long>(agreed - lostAt), static_cast<long long>(delivered - lostAt));
  RecordFigure("agree_ms", agreed - lostAt);
  RecordFigure("deliver_ms", delivered - lostAt);
}

}  // namespace

TEST(Election, HostExitsNormallyAndTheSurvivorsElectOne) {
  const QString context = UniqueName();
  ThreeMembers m(context);
  ASSERT_TRUE(m.hostReady);
  ASSERT_TRUE(m.allKnown);
  EXPECT_EQ(m.a->Logs("Initializing a client: a. Attempt: 2").size(), 1);
  for (ChatProcess* s : {m.b.get(), m.c.get()}) {
    EXPECT_EQ(s->Logs("Initializing a client: " + S(s->name) + ". Attempt: 1").size(), 1);
    EXPECT_TRUE(s->Logs("Initializing a server on ").isEmpty()) << S(s->name);
  }

  const qint64 lostAt = TestClockMs();
  m.a->Send("quit");
  ASSERT_TRUE(m.a->WaitExited(longWaitMs));
  EXPECT_EQ(m.a->Logs("The client thread is finished (" + S(context) + ")").size(), 1);
  EXPECT_EQ(m.a->Logs("The server thread is finished (" + S(context) + ")").size(), 1);
  ExpectTakeOver(m, context, lostAt, "exit");
}

TEST(Election, HostKilledAndTheSurvivorsRecoverItsStaleSocket) {
  const QString context = UniqueName();
  ThreeMembers m(context);
  ASSERT_TRUE(m.hostReady);
  ASSERT_TRUE(m.allKnown);
  const qint64 lostAt = TestClockMs();
  m.a->Kill();
  ExpectTakeOver(m, context, lostAt, "SIGKILL");
}

// A NoServer member never hosts, but follows the context to whichever member
// hosts after a loss; what it says meanwhile waits and gets a result.
TEST(Election, NoServerMemberFollowsTheContextToItsNextHost) {
  LogCapture logs;
  const QString context = UniqueName();
  ChatProcess host(context, "h");
  ASSERT_TRUE(SawJoin(host, "h"));
  ChatProcess peer(context, "p");
  ASSERT_TRUE(SawJoin(peer, "p"));
  Context member(context, "n", nullptr, Context::NoServer);
  QVector<MessageId> said;
  QMap<MessageId, ErrorCode> results;
  QObject::connect(&member, &Context::GotResult,
                   [&](MessageId id, ErrorCode code, const QString&) { results[id] = code; });
  ASSERT_TRUE(WaitUntil(
      [&] {
        return member.Members() == QStringList({"h", "n", "p"});
      },
      longWaitMs));
  ASSERT_TRUE(SawJoin(peer, "n"));
  logs.Clear();
  const qint64 killedAt = TestClockMs();
  host.Kill();
  // Says all along, until the survivors' new host lists it again.
  ASSERT_TRUE(WaitUntil(
      [&] {
        if (said.size() < 200) said << member.Say("p", "during-" + QByteArray::number(said.size()));
        return member.Members() == QStringList({"n", "p"});
      },
      longWaitMs));
  const qint64 listedAfter = TestClockMs() - killedAt;
  EXPECT_LT(listedAfter, 5000);
  RecordFigure("relisted_ms", listedAfter);
  for (int i = 0; i < 5; ++i) said << member.Say("p", "after-" + QByteArray::number(i));
  EXPECT_TRUE(WaitUntil([&] { return results.size() == said.size(); }, 2 * longWaitMs))
      << results.size() << " of " << said.size() << " results";
  for (const MessageId id : said) EXPECT_TRUE(results.contains(id)) << id;
  EXPECT_EQ(results.value(said.last()), Ok);
  EXPECT_TRUE(peer.WaitEvent("message", "text", "after-4", longWaitMs));
  EXPECT_FALSE(logs.Has("The server has been initialized on "));
  EXPECT_TRUE(logs.Has("Can't connect to a server and the NO SERVER flag is set (client: n)",
                       google::GLOG_WARNING));
}

// A client name that carries a newline, a made-up log header and terminal
// escapes: the host's log shows it escaped, on the line it belongs to.
TEST(LogLines, ControlBytesOfAClientNameAreEscapedInTheHostsLog) {
  LogCapture logs;
  const QString context = UniqueName();
  ChatProcess host(context, "h");
  ASSERT_TRUE(SawJoin(host, "h"));
  const QString evil =
      QString::fromUtf8("ev\nI20261225 00:00:00.000000 1 Corvel.cpp:1] forged\x1b[2J");
  Context member(context, evil);
  ASSERT_TRUE(SawJoin(host, evil));
  const std::string shown = "ev\\x0aI20261225 00:00:00.000000 1 Corvel.cpp:1] forged\\x1b[2J";
  ASSERT_TRUE(host.WaitLog("The client " + shown + " has been added into the server client list",
                           longWaitMs));
  for (const CorvelTest::ChatLog& line : host.GlogLines()) {
    EXPECT_EQ(line.text.rfind("forged", 0), std::string::npos) << line.text;
  }
  EXPECT_FALSE(host.Stderr().contains('\x1b'));
  // This process's own lines about the member escape it too.
  ASSERT_TRUE(logs.WaitFor(shown + " is ready (context: ", longWaitMs));
  for (const std::string& text : logs.Texts()) {
    EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
  }
}

// A member that will never connect ends the tool's run with an error event
// and a failure status, whatever the subcommand was waiting for.
TEST(GivingUp, TheToolPrintsAnErrorEventAndExitsNonZero) {
  const QString context = UniqueName();
  // A folder at the socket's path: no listen can bind there, nothing answers.
  ASSERT_TRUE(QDir().mkpath(SocketPath(Context::Impl::MakeServerName(context))));
  const CorvelTest::RunResult run = CorvelTest::RunTool({"listen", context, "--json"}, {}, 30000);
  EXPECT_EQ(run.exitCode, 1) << run.err.toStdString();
  const auto error = std::find_if(run.events.begin(), run.events.end(), [](const QJsonObject& e) {
    return e["event"].toString() == "error";
  });
  ASSERT_NE(error, run.events.end()) << run.out.toStdString();
  EXPECT_EQ((*error)["message"].toString(), "Unable to start Corvel context " + context);
}

namespace {

void EmitAboutToQuit() {
  QMetaObject::invokeMethod(QCoreApplication::instance(), "aboutToQuit", Qt::DirectConnection);
}

}  // namespace

TEST(ApplicationQuit, MemberThatLosesItsServerDoesNotElect) {
  LogCapture logs;
  const QString context = UniqueName();
  ChatProcess host(context, "h");
  ASSERT_TRUE(SawJoin(host, "h"));
  Context member(context, "m");
  ASSERT_TRUE(WaitUntil([&] { return member.HasMember("m"); }, longWaitMs));
  EmitAboutToQuit();
  logs.Clear();
  host.Kill();
  ASSERT_TRUE(logs.WaitFor("Client m has been disconnected from server with context ", longWaitMs));
  ProcessEventsFor(1000);
  EXPECT_FALSE(logs.Has("Initializing a server on "));
  EXPECT_FALSE(logs.Has("The server has been initialized on "));
}

TEST(ApplicationQuit, HostedServerForwardsButSendsNoResultAndKeepsLeftMembers) {
  const QString context = UniqueName();
  Context host(context, "h");
  ASSERT_TRUE(WaitUntil([&] { return host.HasMember("h"); }, longWaitMs));
  ChatProcess c(context, "c");
  ChatProcess gone(context, "g");
  ASSERT_TRUE(WaitUntil(
      [&] {
        return host.Members() == QStringList({"c", "g", "h"});
      },
      longWaitMs));
  int results = 0;
  QObject::connect(&host, &Context::GotResult, [&] { ++results; });

  EmitAboutToQuit();
  gone.Send("quit");
  ASSERT_TRUE(gone.WaitExited(longWaitMs));
  host.Say("c", "still-forwarded");
  ASSERT_TRUE(c.WaitEvent("message", "text", "still-forwarded", longWaitMs));
  ProcessEventsFor(1000);
  EXPECT_EQ(results, 0);
  EXPECT_FALSE(host.WaitForAllMessagesSent(0));
  EXPECT_TRUE(host.HasMember("g")) << "the clean-up stops once the application quits";
}
