// The client worker against a scripted fake server: registration, failures,
// reconnection, receiving, the outgoing queue and the uid check.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QDir>
#include <QElapsedTimer>
#include <QTimer>
#include <cstring>
#include <utility>

#include "ClientRig.h"
#include "Clock.h"
#include "TestSupport.h"

namespace CorvelTest {
namespace {

using namespace Kestro::Corvel;

// Expected both for a packet with a damaged header and for a repeated registration whose first
// STATUS was taken by the receive loop.
const QString canNotReadPacket = ErrorText("Can't read a packet");

// Gives one "id:client:message" entry per packet, in order of arrival. A registration of a reads
// "0::a", and message 1 to b with text queued1 reads "1:b:queued1".
QString Names(const QVector<ReceivedPacket>& packets) {
  QStringList parts;
  for (const ReceivedPacket& packet : packets) {
    // The two texts go into one arg() call, which fills both places in a single pass, so a percent
    // sign and digit inside a name is not taken for a placeholder.
    parts << QString("%1:%2:%3")
                 .arg(packet.body.msgId)
                 .arg(QString::fromUtf8(packet.body.clientName),
                      QString::fromUtf8(packet.body.message));
  }
  return parts.join(' ');
}

// --- the first registration -------------------------------------------------------------------

TEST(ClientRegistration, FirstRegistrationListsItselfAndWritesQueuedSaysBeforeConnected) {
  LogCapture log;
  WorkerRig rig;
  FakeServer server(rig.impl.serverName);
  ASSERT_TRUE(server.IsListening());

  // Ids count up from 1; the registration packet carries 0, so the two cannot be confused in the
  // comparison of packets below.
  EXPECT_EQ(rig.worker->Enqueue("", "one"), 1);
  EXPECT_EQ(rig.worker->Enqueue("", "two"), 2);
  EXPECT_EQ(rig.worker->Enqueue("", "three"), 3);
  rig.SendPending();  // not connected: stays queued
  // Waiting for an empty operation gives the client thread its turn at the pass requested just
  // before, so the queue length is not checked too early.
  ASSERT_TRUE(rig.RunOnWorker([] {}));
  EXPECT_EQ(rig.worker->QueueSize(), 3);

  ASSERT_TRUE(rig.Register(server, {"a"}));
  ASSERT_TRUE(server.WaitForPackets(0, 4, 3000));

  const std::string connecting = "Connecting to server at " + rig.impl.serverName.toStdString() +
                                 " with context " + rig.impl.contextName.toStdString();
  ASSERT_TRUE(log.Has(connecting, google::GLOG_INFO));
  // Being the first captured line also shows that nothing was logged before the connection
  // attempt.
  EXPECT_EQ(log.Texts().front(), connecting);

  const QVector<WorkerEvent> events = rig.events.All();
  ASSERT_EQ(events.size(), 2) << rig.events.Texts().join('\n').toStdString();
  EXPECT_EQ(events[0].text, "MembersChanged [a] []");
  EXPECT_EQ(events[0].queueSize, 3);  // nothing written before the member list
  EXPECT_EQ(events[0].counter, 0);
  EXPECT_EQ(events[1].text, "Connected");
  EXPECT_EQ(events[1].queueSize, 0);  // all written before Connected
  // Three writes and no result yet: the fake server sends none, and the registration packet is not
  // counted.
  EXPECT_EQ(events[1].counter, 3);

  EXPECT_EQ(Names(server.Packets(0)), "0::a 1::one 2::two 3::three");
  EXPECT_EQ(server.Packets(0)[0].command, commandMessage);
  EXPECT_EQ(rig.worker->MembersCopy(), QVector<QByteArray>{"a"});
}

TEST(ClientRegistration, MessageRightBehindTheFirstStatusArrivesBeforeConnected) {
  WorkerRig rig;
  FakeServer server(rig.impl.serverName);
  server.onRegistration = [&](int index) {
    // Both packets go out in one write, so the message can already be waiting in the socket while
    // the worker is still busy with the registration.
    server.Send(index, StatusPacket({"a", "b"}) + MessagePacket("b", "hi"));
  };
  rig.Connect();
  ASSERT_TRUE(rig.events.WaitFor("Connected", 5000));
  EXPECT_EQ(rig.events.Texts(),
            QStringList({"MembersChanged [a,b] []", "GotMessage b: hi", "Connected"}));
}

// The call of OnReadyRead right after the first STATUS waits inside ReadPacket for
// the rest of a packet; the readyRead emitted inside that wait must not start a
// second loop that reads from the middle of it.
TEST(ClientRegistration, ReceiveLoopNeverRunsNestedInsideItself) {
  LogCapture log;
  WorkerRig rig;
  FakeServer server(rig.impl.serverName);
  const QByteArray first = MessagePacket("b", QByteArray(200, 'x'));
  const QByteArray second = MessagePacket("b", "after");
  server.onRegistration = [&](int index) {
    // The first 100 bytes end inside the message, whose text alone is 200 bytes, so the reader has
    // to wait for the remainder.
    server.Send(index, StatusPacket({"a", "b"}) + first.left(100));
    // index is captured by value because this callback has returned by the time the timer fires.
    // With the server as context object, the timer call is dropped if the server is gone.
    QTimer::singleShot(300, &server, [&, index] { server.Send(index, first.mid(100) + second); });
  };
  rig.Connect();
  ASSERT_TRUE(rig.events.WaitFor("Connected", 5000));
  EXPECT_EQ(rig.events.Texts(),
            QStringList({"MembersChanged [a,b] []", GotMessageText("b", QByteArray(200, 'x')),
                         "GotMessage b: after", "Connected"}));
  // A nested loop would take bytes from the middle of the message for the start of a packet and
  // log an error, even if the events happened to look right.
  EXPECT_EQ(log.Count("", google::GLOG_ERROR), 0);
}

// --- failures ---------------------------------------------------------------------------------

TEST(ClientRegistrationFailure, NoServerReportsNotConnectedWithoutError) {
  LogCapture log;
  WorkerRig rig;
  rig.Connect();
  ASSERT_TRUE(rig.events.WaitFor("NotConnected", 5000));
  // The extra time lets a late Error or a second NotConnected show up before the list is compared.
  ProcessEventsFor(200);
  EXPECT_EQ(rig.events.Texts(), QStringList{"NotConnected"});

  const std::string prefix = "The client a hasn't been connected to the server " +
                             rig.impl.serverName.toStdString() + ", \nreason: ";
  const std::vector<LogLine> lines = log.Matching(prefix, google::GLOG_INFO);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_GT(lines[0].text.size(), prefix.size());  // the socket's error string follows
  EXPECT_EQ(lines[0].file, "App/IPC/Corvel/Corvel.cpp");
}

// One answer that cannot complete a registration, with the exact Error text it must lead to; name
// labels the case in a failure report.
struct BadFirstAnswer {
  const char* name;
  QByteArray answer;
  QString error;
};

// Flips the lowest bit of the first byte of the context name, which breaks the header checksum.
// The packet keeps its size, so a reader can still find the start of the next packet. The caller's
// bytes stay unchanged, since packet is a copy.
QByteArray DamagedHeader(QByteArray packet) {
  const int contextNameAt = magicSize + 4 + 2 + 4;
  packet[contextNameAt] = static_cast<char>(packet[contextNameAt] ^ 0x01);
  return packet;
}

TEST(ClientRegistrationFailure, UnusableFirstPacketGivesErrorThenALaterStatusRegisters) {
  const BadFirstAnswer cases[] = {
      {"message", MessagePacket("b", "hi"), ErrorText("Expected STATUS got MESSAGE")},
      {"empty status", StatusPacket({}), ErrorText("Can't parse a body of the command STATUS")},
      {"damaged header", DamagedHeader(StatusPacket({"a"})), canNotReadPacket},
  };
  // Each case gets a fresh rig and server, so no member list or event carries over from the one
  // before.
  for (const BadFirstAnswer& bad : cases) {
    SCOPED_TRACE(bad.name);
    WorkerRig rig;
    FakeServer server(rig.impl.serverName);
    server.onRegistration = [&](int index) { server.Send(index, bad.answer); };
    rig.Connect();
    ASSERT_TRUE(rig.events.WaitFor("Error", 5000));
    ProcessEventsFor(200);
    // The comparison is exact: an unusable answer brings neither Connected nor NotConnected, and
    // the connection stays open for the packets sent below.
    EXPECT_EQ(rig.events.Texts(), QStringList{bad.error});
    EXPECT_TRUE(rig.worker->MembersCopy().isEmpty());

    // The worker reads on: a message is received, and the first member list
    // that comes completes the registration, queued messages going out first.
    rig.worker->Enqueue("", "queued");
    // The message is put before the STATUS to show that receiving does not depend on a completed
    // registration.
    server.Send(0, MessagePacket("b", "before") + StatusPacket({"a"}));
    ASSERT_TRUE(rig.events.WaitFor("Connected", 3000))
        << rig.events.Texts().join('\n').toStdString();
    EXPECT_EQ(rig.events.Texts(), QStringList({bad.error, "GotMessage b: before",
                                               "MembersChanged [a] []", "Connected"}));
    ASSERT_TRUE(server.WaitForPackets(0, 2, 3000));
    // The queued message has id 1 because each case starts with a new worker.
    EXPECT_EQ(Names(server.Packets(0)), "0::a 1::queued");
  }
}

TEST(ClientRegistrationFailure, ServerClosingInsteadOfAnsweringGivesDisconnectedErrorNotConnected) {
  WorkerRig rig;
  FakeServer server(rig.impl.serverName);
  // The registration packet has arrived at this point, so the worker is connected and waiting for
  // its first STATUS when the server hangs up.
  server.onRegistration = [&](int index) { server.Connection(index)->disconnectFromServer(); };
  rig.Connect();
  ASSERT_TRUE(rig.events.WaitFor("NotConnected", 5000));
  const QStringList texts = rig.events.Texts();
  // The size is asserted first because the entries are then read by index. The first two are
  // compared by their beginnings, as the rest of their text varies with the socket.
  ASSERT_EQ(texts.size(), 3) << texts.join('\n').toStdString();
  EXPECT_TRUE(texts[0].startsWith("Disconnected "));
  EXPECT_TRUE(texts[1].startsWith(
      ErrorText("Can't read the first status message from the server, reason: ")));
  EXPECT_EQ(texts[2], "NotConnected");
}

// --- reconnection -----------------------------------------------------------------------------

// The second registration's first STATUS is taken by the receive loop through the
// receive connection of the first, so that registration ends without Connected;
// the worker works on all the same.
void ExpectReRegistration(WorkerRig& rig, FakeServer& server, int connection,
                          const QString& membersChanged) {
  ASSERT_TRUE(server.WaitForConnections(connection + 1, 5000));
  ASSERT_TRUE(rig.events.WaitFor("Error", 5000));
  // Three packets are the registration and the two messages that the caller must have queued
  // before connecting.
  ASSERT_TRUE(server.WaitForPackets(connection, 3, 3000))
      << Names(server.Packets(connection)).toStdString() << " / "
      << rig.events.Texts().join(" | ").toStdString();
  ProcessEventsFor(200);
  const QVector<WorkerEvent> events = rig.events.All();
  // Exactly two events: the member list and the error that ends the registration. A Connected or
  // NotConnected would make it three.
  ASSERT_EQ(events.size(), 2) << rig.events.Texts().join('\n').toStdString();
  EXPECT_EQ(events[0].text, membersChanged);
  EXPECT_EQ(events[0].queueSize, 2);  // the queue goes out after the member list
  EXPECT_EQ(events[1].text, canNotReadPacket);
  EXPECT_EQ(Names(server.Packets(connection)), "0::a 1:b:queued1 2::queued2");

  // The error above does not end the connection: a message sent afterwards must still come
  // through.
  server.Send(connection, MessagePacket("b", "later"));
  EXPECT_TRUE(rig.events.WaitFor("GotMessage b: later", 3000));
  EXPECT_EQ(rig.events.Count("Connected"), 0);
}

TEST(ClientReconnection, ConnectWhileRegisteredDropsSilentlyAndReportsOnlyDifferences) {
  WorkerRig rig;
  FakeServer server(rig.impl.serverName);
  ASSERT_TRUE(rig.Register(server, {"a", "b"}));
  rig.events.Clear();

  rig.worker->Enqueue("b", "queued1");
  rig.worker->Enqueue("", "queued2");
  // The worker still holds [a, b] from the first registration. Compared with [a, c], this gives c
  // as joined and b as quit.
  server.onRegistration = [&](int index) { server.Send(index, StatusPacket({"a", "c"})); };
  rig.Connect();
  // The same server object keeps the old connection at index 0, so the new one is index 1.
  ExpectReRegistration(rig, server, 1, "MembersChanged [c] [b]");
  EXPECT_EQ(rig.events.Count("Disconnected"), 0);
  // The old socket must really be closed on the server's side, although the worker emits no
  // Disconnected for it.
  EXPECT_TRUE(WaitUntil(
      [&] { return server.Connection(0)->state() == QLocalSocket::UnconnectedState; }, 3000));
}

TEST(ClientReconnection, AfterTheServerWentAwayAnotherTakesOver) {
  WorkerRig rig;
  // Held by pointer so that it can be destroyed in mid-test, which frees the name for the second
  // server.
  auto first = std::make_unique<FakeServer>(rig.impl.serverName);
  ASSERT_TRUE(rig.Register(*first, {"a", "b"}));
  first.reset();
  ASSERT_TRUE(rig.events.WaitFor("Disconnected", 3000));
  rig.events.Clear();

  rig.worker->Enqueue("b", "queued1");
  rig.worker->Enqueue("", "queued2");
  rig.SendPending();  // unconnected: nothing happens
  FakeServer second(rig.impl.serverName);
  second.onRegistration = [&](int index) { second.Send(index, StatusPacket({"a", "b"})); };
  rig.Connect();
  // The second server numbers its own connections from 0. It lists the same names the worker
  // already had, so the change is reported with both lists empty.
  ExpectReRegistration(rig, second, 0, "MembersChanged [] []");
}

// While a re-registration runs, a server that keeps sending would hold up the
// client thread for as long as it sends; the worker ends the registration as
// soon as its first STATUS has been taken.
TEST(ClientReconnection, ReRegistrationIsNotHeldUpByAServerThatKeepsSending) {
  WorkerRig rig;
  FakeServer server(rig.impl.serverName);
  ASSERT_TRUE(rig.Register(server, {"a"}));
  rig.events.Clear();

  const int burstMessages = 40;  // one every 100 ms: 4 s of traffic
  QElapsedTimer clock;
  QTimer ticker;
  int sent = 0;
  // Sends the texts 1 to 40, one per tick, on connection 1, and stops at the tick after the last
  // one.
  QObject::connect(&ticker, &QTimer::timeout, [&] {
    if (sent == burstMessages) return ticker.stop();
    server.Send(1, MessagePacket("b", QByteArray::number(++sent)));
  });
  server.onRegistration = [&](int index) {
    server.Send(index, StatusPacket({"a", "b"}));
    // The clock starts with the STATUS, so the limits below measure how long the worker takes from
    // there and leave out the connecting.
    clock.start();
    ticker.start(100);
  };
  rig.worker->Enqueue("", "queued");
  rig.Connect();

  ASSERT_TRUE(rig.events.WaitFor(canNotReadPacket, 5000));
  // The traffic lasts about 4 s. A registration that waited for a pause in it could not end within
  // this second.
  EXPECT_LT(clock.elapsed(), 1000);
  ASSERT_TRUE(server.WaitForPackets(1, 2, 2000));
  EXPECT_LT(clock.elapsed(), 1500);
  EXPECT_TRUE(ticker.isActive());  // the server is still sending
  EXPECT_EQ(Names(server.Packets(1)), "0::a 1::queued");

  ASSERT_TRUE(rig.events.WaitForCount("GotMessage", burstMessages, 10000));
  const QStringList texts = rig.events.Texts();
  EXPECT_EQ(texts.first(), "MembersChanged [b] []");
  EXPECT_EQ(texts.indexOf(canNotReadPacket), 1);
  for (int i = 1; i <= burstMessages; ++i) {
    // Position 0 is the member list and 1 the error, so text 1 stands at 2 and text 40 at 41: no
    // message was lost or overtaken.
    EXPECT_EQ(texts.indexOf(GotMessageText("b", QByteArray::number(i))), i + 1);
  }
  EXPECT_EQ(rig.events.Count("Connected"), 0);
}

// --- receiving --------------------------------------------------------------------------------

class ClientReceiving : public ::testing::Test {
 protected:
  // Registers with the members a and b and then clears the log, so the tests start from a known
  // list and see just the events of their own packets.
  void SetUp() override {
    ASSERT_TRUE(rig.Register(server, {"a", "b"}));
    rig.events.Clear();
  }
  // events is the total since the last Clear, not the number added by this call, because the empty
  // prefix matches every event. The 100 ms afterwards let an unexpected extra event show up in the
  // returned texts.
  QStringList Receive(const QByteArray& bytes, int events) {
    server.Send(0, bytes);
    EXPECT_TRUE(rig.events.WaitForCount("", events, 3000));
    ProcessEventsFor(100);
    return rig.events.Texts();
  }

  LogCapture log;
  WorkerRig rig;
  // Must stay below rig, whose serverName its initializer reads.
  FakeServer server{rig.impl.serverName};
};

TEST_F(ClientReceiving, TwoPacketsTogetherAreBothHandledInOrder) {
  EXPECT_EQ(Receive(MessagePacket("b", "first") + ResultPacket(7, "OK"), 2),
            QStringList({"GotMessage b: first", GotResultText(7, Ok, "")}));
}

TEST_F(ClientReceiving, FewerThanAMinimalPacketIsNotRead) {
  const QByteArray packet = MessagePacket("b", "a payload that is long enough");
  server.Send(0, packet.left(47));
  // An idle client thread shows that no read is blocking on the missing bytes.
  qint64 available = -1;
  ASSERT_TRUE(WaitUntil(
      [&] {
        // The socket lives on the client thread, so its state is asked for there. The operation
        // could not finish while that thread was blocked in a read.
        rig.RunOnWorker([&] { available = rig.worker->socket.bytesAvailable(); });
        return available == 47;
      },
      3000));
  EXPECT_TRUE(rig.events.Texts().isEmpty());
  // Sending from offset 47 completes the same packet, which shows that the first part was kept and
  // not thrown away.
  EXPECT_EQ(Receive(packet.mid(47), 1), QStringList{"GotMessage b: a payload that is long enough"});
}

TEST_F(ClientReceiving, StatusReplacesTheListAndReportsTheDifferences) {
  struct Step {
    QVector<QByteArray> members;
    QString change;
  };
  // Each step compares with the list left by the one before, so their order matters. The third has
  // the same names in another order: no difference is reported, but the new order is stored. The
  // last goes from [c, a] to [d, a, e], so d and e joined and c quit.
  const Step steps[] = {
      {{"a", "c"}, "MembersChanged [c] [b]"},
      {{"a", "c"}, "MembersChanged [] []"},
      {{"c", "a"}, "MembersChanged [] []"},
      {{"d", "a", "e"}, "MembersChanged [d,e] [c]"},
  };
  for (const Step& step : steps) {
    rig.events.Clear();
    EXPECT_EQ(Receive(StatusPacket(step.members), 1), QStringList{step.change});
    EXPECT_EQ(rig.worker->MembersCopy(), step.members);
  }
  EXPECT_TRUE(rig.worker->HasMember("e"));
  // Member names are compared with regard to case.
  EXPECT_FALSE(rig.worker->HasMember("E"));
}

TEST_F(ClientReceiving, StatusWithoutMembersIsAnErrorAndKeepsTheList) {
  EXPECT_EQ(Receive(StatusPacket({}), 1),
            QStringList{ErrorText("Can't parse a body of the command STATUS")});
  // The rejected list must not wipe out the one from the registration.
  EXPECT_EQ(rig.worker->MembersCopy(), QVector<QByteArray>({"a", "b"}));
}

TEST_F(ClientReceiving, ResultWordsBecomeErrorCodes) {
  // The second word is not known and the third differs from a known one just in case; both end as
  // Unknown and still produce a result. The description of the fourth is passed on unchanged.
  const QByteArray bytes = ResultPacket(5, "NO RECIPIENT") + ResultPacket(6, "NO SUCH WORD") +
                           ResultPacket(7, "no recipient") + ResultPacket(8, "NOT WRITTEN", "why");
  EXPECT_EQ(Receive(bytes, 4),
            QStringList({GotResultText(5, NoRecipient, ""), GotResultText(6, Unknown, ""),
                         GotResultText(7, Unknown, ""), GotResultText(8, NotWritten, "why")}));
}

TEST_F(ClientReceiving, LowerCaseCommandIsUnexpected) {
  // Built by hand with a valid body, so that the spelling of the command is the one reason for the
  // refusal.
  const QByteArray bytes = MakePacket("srv", "status", MakeStatusBody({"a"}));
  EXPECT_EQ(Receive(bytes, 1), QStringList{ErrorText("Unexpected command \"status\"")});
  EXPECT_EQ(rig.worker->MembersCopy(), QVector<QByteArray>({"a", "b"}));
}

TEST_F(ClientReceiving, MessageBodyOfOnlyTheIdGivesAnEmptyMessage) {
  // The body ends after the id, with no client name and no text. The message is still reported,
  // with both parts empty, and the problem shows in the log instead of an Error event.
  const QByteArray bytes = MakePacket("srv", commandMessage, ToBytes(qint64(9)));
  EXPECT_EQ(Receive(bytes, 1), QStringList{GotMessageText("", "")});
  EXPECT_TRUE(log.Has("Can't parse a client name", google::GLOG_ERROR));
}

TEST_F(ClientReceiving, DamagedPacketBetweenTwoGoodOnesIsReportedAndSkipped) {
  const QByteArray bytes = MessagePacket("b", "before") +
                           DamagedHeader(MessagePacket("b", "damaged")) +
                           MessagePacket("b", "after");
  // One error for the damaged packet and then the next message: the reader went past the whole
  // damaged packet and did not lose its place in the stream.
  EXPECT_EQ(Receive(bytes, 3),
            QStringList({"GotMessage b: before", canNotReadPacket, "GotMessage b: after"}));
  EXPECT_TRUE(log.Has("Invalid header checksum ", google::GLOG_ERROR));
}

TEST_F(ClientReceiving, ForeignContextNameIsHandledAllTheSame) {
  // The context name in a received packet is not compared with the worker's own, so this one is
  // handled like any other.
  const QByteArray bytes = MakePacket("elsewhere", commandMessage, MakeMessageBody(0, "b", "x"));
  EXPECT_EQ(Receive(bytes, 1), QStringList{"GotMessage b: x"});
}

// The owner thread's side: listener calls in the order of the packets, also
// when one read brings more than one hand-over's worth and member lists
// arrive between the messages.
class OrderListener : public Listener {
 public:
  void OnMessage(const QString& from, const QByteArray& what) override {
    calls << from + ": " + QString::fromUtf8(what);
    // The callback is emptied before it is called. It may wait and handle events, which brings
    // further OnMessage calls while it runs; those find it empty and do not start a second wait.
    if (onFirstMessage) std::exchange(onFirstMessage, nullptr)();
  }
  void OnResult(MessageId msgId, ErrorCode errorCode, const QString&) override {
    calls << QString("result %1 %2").arg(msgId).arg(errorCode);
  }
  void OnNewMember(const QString& who) override { calls << "joined " + who; }
  void OnMemberQuit(const QString& who) override { calls << "quit " + who; }
  QStringList calls;
  std::function<void()> onFirstMessage;
};

// One read that brings more than a hand-over's worth, with member lists and
// results between the messages.
QByteArray MixedBurst(QStringList* expected) {
  QByteArray bytes;
  for (int i = 0; i < 150; ++i) {
    bytes += MessagePacket("c", QByteArray::number(i));
    *expected << "c: " + QString::number(i);
    // True for 7, 57 and 107, which puts three results between the 150 messages.
    if (i % 50 == 7) {
      bytes += ResultPacket(i, "OK");
      *expected << QString("result %1 %2").arg(i).arg(Ok);
    }
  }
  // This list lacks c, so c quits after its last message and before the one from b. Together that
  // makes 150 + 3 + 2 = 155 expected calls.
  bytes += StatusPacket({"a", "b"}) + MessagePacket("b", "last");
  *expected << "quit c"
            << "b: last";
  return bytes;
}

// One read reaches the listeners in the packets' order, also when the first
// callback waits: a wait handles events, so the rest of what came with the
// first message reaches the listeners inside it, still in order.
class ClientReceivingOneRead : public ClientReceiving,
                               public ::testing::WithParamInterface<bool> {};

TEST_P(ClientReceivingOneRead, ReachesTheListenersInThePacketsOrder) {
  const bool waitInFirstCallback = GetParam();
  auto listener = std::make_shared<OrderListener>();
  // The listener has to be in place before the bytes are sent, or the first calls would pass it
  // by.
  rig.impl.pendingListeners.append(listener);
  // The leading STATUS adds c to the registered [a, b], hence this first call; with the burst the
  // listener gets 156 calls.
  QStringList expected = {"joined c"};
  const QByteArray bytes = StatusPacket({"a", "b", "c"}) + MixedBurst(&expected);
  bool sawAllInside = false;
  if (waitInFirstCallback) {
    listener->onFirstMessage = [&] {
      // Runs inside the first OnMessage and becomes true just when the remaining calls arrive
      // during this wait, not after the callback has returned.
      sawAllInside = WaitUntil([&] { return listener->calls.size() >= expected.size(); }, 5000);
    };
  }
  server.Send(0, bytes);
  EXPECT_TRUE(WaitUntil([&] { return listener->calls.size() >= expected.size(); }, 10000));
  // Without the wait the flag stays false, so one comparison serves both parameters.
  EXPECT_EQ(sawAllInside, waitInFirstCallback);
  EXPECT_EQ(listener->calls, expected);
}

INSTANTIATE_TEST_SUITE_P(ClientReceiving, ClientReceivingOneRead, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           // The names replace the numbers that would otherwise end the two test
                           // names.
                           return info.param ? "AWaitInTheFirstCallbackSeesTheRestOfIt"
                                             : "NoWaitInTheCallbacks";
                         });

// --- the outgoing queue -----------------------------------------------------------------------

TEST(ClientQueue, WaitForRecipientHoldsBackUntilAStatusListsTheRecipient) {
  WorkerRig rig(Context::WaitForRecipient);
  FakeServer server(rig.impl.serverName);
  ASSERT_TRUE(rig.Register(server, {"a", "c"}));

  // Messages 1 and 4 go to an absent member and stay behind, while 2 and 3 overtake them.
  EXPECT_EQ(rig.worker->Enqueue("b", "to b"), 1);
  EXPECT_EQ(rig.worker->Enqueue("c", "to c"), 2);
  EXPECT_EQ(rig.worker->Enqueue("", "to all"), 3);
  EXPECT_EQ(rig.worker->Enqueue("b", "to b again"), 4);
  rig.SendPending();
  ASSERT_TRUE(server.WaitForPackets(0, 3, 3000));
  // Gives a wrongly released message time to arrive before the packets are compared.
  ProcessEventsFor(200);
  EXPECT_EQ(Names(server.Packets(0)), "0::a 2:c:to c 3::to all");
  // A pass's entries count as queued until its write returns, which can be
  // after the server has read them.
  EXPECT_TRUE(WaitUntil([&] { return rig.worker->QueueSize() == 2; }, 3000));

  // The member list's change makes the core ask for another pass.
  server.Send(0, StatusPacket({"a", "b", "c"}));
  ASSERT_TRUE(server.WaitForPackets(0, 5, 3000));
  // The two held messages leave in the order in which they were queued, 1 before 4.
  EXPECT_EQ(Names(server.Packets(0)), "0::a 2:c:to c 3::to all 1:b:to b 4:b:to b again");
  EXPECT_TRUE(WaitUntil([&] { return rig.worker->QueueSize() == 0; }, 3000));
}

TEST(ClientQueue, WithoutWaitForRecipientAbsentRecipientsAreWrittenAtOnce) {
  WorkerRig rig;
  FakeServer server(rig.impl.serverName);
  ASSERT_TRUE(rig.Register(server, {"a"}));
  rig.worker->Enqueue("b", "to b");
  rig.SendPending();
  ASSERT_TRUE(server.WaitForPackets(0, 2, 3000));
  // b is not in the member list, but with flags 0 that does not hold the message back.
  EXPECT_EQ(Names(server.Packets(0)), "0::a 1:b:to b");
}

TEST(ClientQueue, SendDelayAfterALossDefersWritingByTheRemainder) {
  WorkerRig rig;
  FakeServer server(rig.impl.serverName);
  ASSERT_TRUE(rig.Register(server, {"a"}));

  // Sets the connection time 500 ms into the past, in nanoseconds, so a part of the 1200 ms delay
  // has already run out when the message is queued.
  rig.impl.connectedAt = SteadyNowNs() - qint64(500) * 1000000;
  rig.impl.sendDelayMs = 1200;
  rig.worker->Enqueue("", "late");
  QElapsedTimer clock;
  clock.start();
  rig.SendPending();
  // 400 ms is well inside the remaining time, so nothing may have been written yet and the delay
  // must still be set.
  ProcessEventsFor(400);
  EXPECT_EQ(server.Packets(0).size(), 1);  // only the registration
  EXPECT_EQ(rig.worker->QueueSize(), 1);
  EXPECT_EQ(rig.impl.sendDelayMs.load(), 1200);

  ASSERT_TRUE(server.WaitForPackets(0, 2, 3000));
  EXPECT_GE(clock.elapsed(), 600);  // 1200 - 500 + 1 = 701 ms
  EXPECT_LE(clock.elapsed(), 2000);
  // The delay applies once: after the deferred pass it is 0 and no longer holds up later messages.
  EXPECT_EQ(rig.impl.sendDelayMs.load(), 0);
  EXPECT_TRUE(WaitUntil([&] { return rig.worker->QueueSize() == 0; }, 3000));
}

TEST(ClientQueue, CounterFollowsWritesAndDeliveredResults) {
  WorkerRig rig;
  FakeServer server(rig.impl.serverName);
  ASSERT_TRUE(rig.Register(server, {"a", "b", "c"}));
  auto counter = [&] { return rig.worker->SentWithoutResults(); };
  EXPECT_EQ(counter(), 0);

  const MessageId single = rig.worker->Enqueue("b", "one");
  rig.SendPending();
  ASSERT_TRUE(server.WaitForPackets(0, 2, 3000));
  // Can be read without waiting, because the counter is raised before the packet is written and
  // the server already has the packet.
  EXPECT_EQ(counter(), 1);
  server.Send(0, ResultPacket(single, "OK"));
  EXPECT_TRUE(WaitUntil([&] { return counter() == 0; }, 3000));

  const MessageId broadcast = rig.worker->Enqueue("", "all");
  rig.SendPending();
  ASSERT_TRUE(server.WaitForPackets(0, 3, 3000));
  EXPECT_EQ(counter(), 1);
  server.Send(0, ResultPacket(broadcast, "OK") + ResultPacket(broadcast, "OK") +
                     ResultPacket(broadcast, "OK"));
  // A broadcast counts as one message when written, but each of its three results lowers the
  // counter, so it goes from 1 to -2. The counter is a balance and may be negative.
  EXPECT_TRUE(WaitUntil([&] { return counter() == -2; }, 3000));
  ProcessEventsFor(100);
  EXPECT_EQ(counter(), -2);
}

// A socket whose peer does not read, with a send buffer of a few KiB, and a
// message of several MiB: the socket still takes the packet whole (it keeps
// what the kernel cannot take yet), so no NotSent, and the packet arrives
// intact once the peer reads.
TEST(ClientQueue, LargeMessageToAPeerThatDoesNotReadIsTakenWhole) {
  WorkerRig rig;
  FakeServer server(rig.impl.serverName);
  ASSERT_TRUE(rig.Register(server, {"a"}));
  // Paused before the message is queued, so that the server takes none of it out of the kernel's
  // buffer.
  server.Pause(0);
  // The option is set on the client thread, which owns the socket and may be using it.
  ASSERT_TRUE(rig.RunOnWorker([&] {
    const int size = 4096;
    setsockopt(static_cast<int>(rig.worker->socket.socketDescriptor()), SOL_SOCKET, SO_SNDBUF,
               &size, sizeof(size));
  }));

  const QByteArray big(8 * 1024 * 1024, 'm');
  rig.worker->Enqueue("", big);
  rig.SendPending();
  // The queue empties although the peer has read nothing: handing the packet to the socket is
  // enough for the entry to leave.
  ASSERT_TRUE(WaitUntil([&] { return rig.worker->QueueSize() == 0; }, 3000));
  ProcessEventsFor(300);
  EXPECT_EQ(rig.events.Count("GotResult"), 0);
  // The message counts as sent and unanswered, not as failed.
  EXPECT_EQ(rig.worker->SentWithoutResults(), 1);

  server.Resume(0);
  ASSERT_TRUE(server.WaitForPackets(0, 2, 10000));
  // Packet 0 is the registration, so the large message is packet 1. Comparing all 8 MiB shows that
  // no part was lost or repeated.
  EXPECT_EQ(server.Packets(0)[1].body.message, big);
}

// --- the uid check ----------------------------------------------------------------------------

// A listener on path, run as uid in a child process: reports through the pipe
// "L" once it listens, then how many bytes arrived before the peer went away.
pid_t ForeignListener(const std::string& path, uid_t uid, int pipeOut) {
  const pid_t pid = fork();
  // The parent returns here, also with -1 when fork failed. The child goes on and leaves through
  // _exit, so it neither returns into the test run nor executes the parent's exit handlers.
  if (pid != 0) return pid;
  // The group is changed first, because after setuid the process no longer has the right to change
  // it. The exit codes from 2 to 6 tell which step failed.
  if (setgid(uid) != 0 || setuid(uid) != 0) _exit(2);
  const int listener = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Copies at most one byte less than the field holds; address was zeroed, so the path is
  // terminated even when it is cut.
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      listen(listener, 4) != 0) {
    _exit(3);
  }
  if (write(pipeOut, "L", 1) != 1) _exit(4);
  pollfd waitFor{listener, POLLIN, 0};
  if (poll(&waitFor, 1, 10000) != 1) _exit(5);
  const int connection = accept(listener, nullptr, nullptr);
  int total = 0;
  char buffer[256];
  pollfd incoming{connection, POLLIN, 0};
  // Ends when the peer closes, on a read error, or after 5 s without data, so the child cannot
  // stay behind for good.
  while (poll(&incoming, 1, 5000) == 1) {
    const ssize_t got = read(connection, buffer, sizeof(buffer));
    if (got <= 0) break;
    total += static_cast<int>(got);
  }
  if (write(pipeOut, &total, sizeof(total)) != sizeof(total)) _exit(6);
  _exit(0);
}

// A single poll and a single read, with a short read counted as failure. That is enough here
// because such small writes to a pipe arrive in one piece.
bool ReadWithin(int fd, void* data, size_t size, int timeoutMs) {
  pollfd ready{fd, POLLIN, 0};
  return poll(&ready, 1, timeoutMs) == 1 && read(fd, data, size) == static_cast<ssize_t>(size);
}

TEST(ClientUidCheck, ServerOfAnotherUserGetsNoByte) {
  // The child switches to another uid, which an ordinary user may not do.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a listener as another uid";
  const uid_t nobody = 65534;
  const QString tmp = QDir::tempPath();
  // The child creates its socket file in this directory after giving up root, so other users must
  // be able to write there.
  ASSERT_EQ(chmod(tmp.toLocal8Bit().constData(), 0777), 0);

  LogCapture log;
  WorkerRig rig;
  rig.worker->Enqueue("", "secret");
  // A local socket name without a path is looked up in the temporary directory, so the child has
  // to listen at exactly this place.
  const std::string path = (tmp + "/" + rig.impl.serverName).toStdString();
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t child = ForeignListener(path, nobody, fds[1]);
  ASSERT_GT(child, 0);
  // With the parent's copy of the write end closed, a child that dies early ends the pipe, and the
  // reads below fail at once instead of waiting for their time limit.
  close(fds[1]);
  char ready = 0;
  // Connecting before the child listens would also give NotConnected, but for the wrong reason.
  ASSERT_TRUE(ReadWithin(fds[0], &ready, 1, 5000));

  rig.Connect();
  ASSERT_TRUE(rig.events.WaitFor("NotConnected", 5000));
  // Starts at -1 so that a report that never came is not taken for zero bytes.
  int received = -1;
  EXPECT_TRUE(ReadWithin(fds[0], &received, sizeof(received), 10000));
  EXPECT_EQ(received, 0);
  close(fds[0]);
  int status = 0;
  // Collects the child so that no zombie remains; exit code 0 confirms that it got through all its
  // steps.
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  ProcessEventsFor(100);
  // A refused server is reported like one that could not be reached, without an Error event; the
  // reason is in the log.
  EXPECT_EQ(rig.events.Texts(), QStringList{"NotConnected"});
  EXPECT_TRUE(log.Has("The server at " + rig.impl.serverName.toStdString() +
                          " runs as uid 65534, not as this user; refusing it",
                      google::GLOG_ERROR));
  EXPECT_TRUE(log.Has("The client a hasn't been connected to the server ", google::GLOG_INFO));
  // The refusal costs no message: the queued one is still there for a later connection.
  EXPECT_EQ(rig.worker->QueueSize(), 1);
}

}  // namespace
}  // namespace CorvelTest
