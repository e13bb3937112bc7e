// A Say that writes its packet itself while the way to the connection is
// clear, against a scripted fake server that records every byte: it needs no
// client thread, keeps one stream in id order with the passes of that thread,
// and what it wrote is answered or lost like any other written message.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <QCoreApplication>
#include <QMutex>
#include <future>
#include <map>
#include <thread>

#include "ClientRig.h"
#include "Clock.h"
#include "TestSupport.h"

namespace CorvelTest {
namespace {

using namespace Kestro::Corvel;

// Says closer together than this are left to the client thread's passes.
void AfterTheGap() {
  const qint64 start = SteadyNowNs();
  while (SteadyNowNs() - start <= ClientWorker::minGapForDirectNs) {
  }
}

// What Impl::Say does: the worker's Send, and a pass only for what it queued;
// spaced from the Say before, so that the way may be taken.
bool Say(WorkerRig& rig, const QString& to, const QByteArray& what, MessageId* id = nullptr) {
  AfterTheGap();
  bool queued = true;
  const MessageId given = rig.worker->Send(to, what, queued);
  if (queued && rig.worker->NeedsPass()) rig.SendPending();
  if (id) *id = given;
  return queued;
}

// Keeps the client thread in a task of its own until released.
class ClientThreadHold {
 public:
  explicit ClientThreadHold(WorkerRig& rig) {
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool>* heldNow = &held;
    QMetaObject::invokeMethod(
        rig.worker,
        [heldNow, released] {
          *heldNow = true;
          released.wait();
        },
        Qt::QueuedConnection);
    EXPECT_TRUE(WaitUntil([this] { return held.load(); }, 3000));
  }
  ~ClientThreadHold() { Release(); }
  void Release() {
    if (released) return;
    released = true;
    release.set_value();
  }

 private:
  std::promise<void> release;
  std::atomic<bool> held{false};
  bool released = false;
};

void ShrinkSendBuffer(WorkerRig& rig) {
  ASSERT_TRUE(rig.RunOnWorker([&] {
    const int size = 4096;
    setsockopt(static_cast<int>(rig.worker->socket.socketDescriptor()), SOL_SOCKET, SO_SNDBUF,
               &size, sizeof(size));
  }));
}

QByteArray Patterned(int size, int seed) {
  QByteArray bytes(size, Qt::Uninitialized);
  for (int i = 0; i < size; ++i) bytes[i] = char(seed * 31 + i * 7 + i / 4093);
  return bytes;
}

TEST(ClientDirectWrite, ASayReachesTheHostWhileTheClientThreadIsBusy) {
  WorkerRig rig;
  FakeServer server(rig.impl.serverName);
  ASSERT_TRUE(rig.Register(server, {"a"}));
  ClientThreadHold hold(rig);
  MessageId id = 0;
  EXPECT_FALSE(Say(rig, "", "straight", &id));
  EXPECT_EQ(rig.worker->QueueSize(), 0);
  EXPECT_EQ(rig.worker->SentWithoutResults(), 1);  // counted as a pass counts it
  ASSERT_TRUE(server.WaitForPackets(0, 2, 3000));
  EXPECT_EQ(server.Packets(0)[1].body.message, QByteArray("straight"));
  hold.Release();

  server.Send(0, ResultPacket(id, "OK"));
  EXPECT_TRUE(rig.events.WaitFor(GotResultText(id, Ok, QString()), 3000));
}

// Direct writes, passes of the client thread, held messages, NotSent ones and
// packets the kernel takes only in part, mixed at random: the host gets every
// packet once, whole and byte-exact, in id order but for the held ones, which
// keep their own order.
TEST(ClientDirectWrite, DirectAndQueuedWritesInterleavedMakeOneStreamInIdOrder) {
  WorkerRig rig(Context::WaitForRecipient);
  FakeServer server(rig.impl.serverName);
  ASSERT_TRUE(rig.Register(server, {"a"}));
  const QByteArray oversized(int(maxMessageSize) + 1, 'o');
  std::map<MessageId, QByteArray> packets;  // what the host must get, by id
  QVector<MessageId> notSent;
  int direct = 0, queued = 0;
  quint32 seed = 20231;
  const auto next = [&seed] {
    seed = seed * 1103515245u + 12345u;
    return int((seed >> 16) & 0x7fff);
  };
  constexpr int count = 400;
  for (int i = 0; i < count; ++i) {
    const int pick = next() % 100;
    QByteArray what = pick < 6    ? Patterned(2 * 1024 * 1024, i)
                      : pick < 30 ? Patterned(70 * 1024, i)
                                  : "m" + QByteArray::number(i);
    if (pick < 2 && notSent.size() < 2) what = oversized;
    // b joins at 200: what is said to it from 100 on waits for it.
    const QString to = i >= 100 && i < 200 && pick % 5 == 0 ? "b" : "";
    MessageId id = 0;
    (Say(rig, to, what, &id) ? queued : direct) += 1;
    if (what.size() > maxMessageSize) {
      notSent << id;
    } else {
      packets[id] =
          MakeIdAndTwoStringsPacket(rig.impl.contextName, commandMessage, id, to.toUtf8(), what);
    }
    if (next() % 5 == 0) rig.SendPending();                  // a pass of its own now and then
    if (next() % 3 == 0) QCoreApplication::processEvents();  // the host reads
    if (i == 200) {
      server.Send(0, StatusPacket({"a", "b"}));
      ASSERT_TRUE(rig.events.WaitFor(MembersChangedText({"b"}, {}), 3000));
      rig.SendPending();
    }
  }
  ASSERT_GT(direct, 0);
  ASSERT_GT(queued, 0);
  ASSERT_TRUE(server.WaitForPackets(0, 1 + int(packets.size()), 20000));
  ProcessEventsFor(100);

  const QVector<ReceivedPacket> received = server.Packets(0);
  ASSERT_EQ(received.size(), 1 + int(packets.size()));
  QByteArray expected;
  MessageId lastToAll = 0, lastToB = 0;
  for (int k = 1; k < received.size(); ++k) {
    const ReceivedPacket& packet = received[k];
    const MessageId id = packet.body.msgId;
    ASSERT_EQ(packets.count(id), 1u) << "id " << id << " at " << k;
    MessageId& last = packet.body.clientName == "b" ? lastToB : lastToAll;
    EXPECT_GT(id, last) << "at " << k;
    last = id;
    expected += packets[id];
  }
  const QByteArray bytes = server.Bytes(0);
  const int registration = bytes.size() - expected.size();
  ASSERT_GT(registration, 0);
  EXPECT_TRUE(bytes.mid(registration) == expected) << "the stream differs from the packets";
  for (const MessageId id : notSent)
    EXPECT_GE(rig.events.IndexOf(GotResultText(id, NotSent, QString())), 0) << id;
}

// Says from several threads at once, small ones and some the kernel takes
// only in part, while the client thread runs the passes they ask for: the
// host's stream is every packet once, whole, in id order.
TEST(ClientDirectWrite, SaysFromSeveralThreadsMakeOneStreamInIdOrder) {
  WorkerRig rig;
  FakeServer server(rig.impl.serverName);
  ASSERT_TRUE(rig.Register(server, {"a"}));
  constexpr int threads = 4, each = 1500;
  QMutex mutex;
  std::map<MessageId, QByteArray> packets;
  std::atomic<int> direct{0}, queued{0};
  std::vector<std::thread> senders;
  for (int t = 0; t < threads; ++t) {
    senders.emplace_back([&, t] {
      for (int i = 0; i < each; ++i) {
        const QByteArray what =
            i % 300 == 7 ? Patterned(1024 * 1024, t * each + i) : QByteArray::number(t * each + i);
        MessageId id = 0;
        // Mostly close behind one another, as a stream; spaced now and then.
        bool wasQueued = true;
        if (i % 20 == 0) {
          wasQueued = Say(rig, "", what, &id);
        } else {
          id = rig.worker->Send("", what, wasQueued);
          if (wasQueued && rig.worker->NeedsPass()) rig.SendPending();
        }
        (wasQueued ? queued : direct) += 1;
        const QMutexLocker lock(&mutex);
        packets[id] =
            MakeIdAndTwoStringsPacket(rig.impl.contextName, commandMessage, id, QByteArray(), what);
      }
    });
  }
  const int total = threads * each;
  EXPECT_TRUE(server.WaitForPackets(0, 1 + total, 30000));
  for (std::thread& sender : senders) sender.join();
  ASSERT_GT(direct.load(), 0);
  ASSERT_GT(queued.load(), 0);
  ProcessEventsFor(100);

  QByteArray expected;
  for (const auto& entry : packets) expected += entry.second;
  const QByteArray bytes = server.Bytes(0);
  ASSERT_GE(bytes.size(), expected.size());
  EXPECT_EQ(server.Packets(0).size(), 1 + total);
  EXPECT_TRUE(bytes.mid(bytes.size() - expected.size()) == expected)
      << "the stream is not the packets in id order";
}

// A pass stopped in the middle (inside the NotSent of its oversized entry):
// another thread's Say goes into the queue at once instead of waiting for the
// pass, takes no way past it, and the pass's entries still count as queued
// until it ends. The host gets the pass's packets, then the late one.
TEST(ClientDirectWrite, ASayDuringAPassNeitherWaitsForItNorOvertakesIt) {
  WorkerRig rig;
  FakeServer server(rig.impl.serverName);
  ASSERT_TRUE(rig.Register(server, {"a"}));
  std::promise<void> release;
  const std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> inside{false};
  QObject::connect(
      rig.worker, &ClientWorker::GotResult, rig.worker,
      [&inside, released](MessageId, ErrorCode code, const QString&) {
        if (code != NotSent || inside.exchange(true)) return;
        released.wait();
      },
      Qt::DirectConnection);
  const MessageId first = rig.worker->Enqueue("", "first");
  rig.worker->Enqueue("", QByteArray(int(maxMessageSize) + 1, 'o'));
  const MessageId third = rig.worker->Enqueue("", "third");
  rig.SendPending();
  ASSERT_TRUE(WaitUntil([&] { return inside.load(); }, 3000));

  auto late = std::async(std::launch::async, [&rig] {
    AfterTheGap();
    bool queued = false;
    const MessageId id = rig.worker->Send("", "late", queued);
    return std::make_pair(id, queued);
  });
  const bool lateReturned = late.wait_for(std::chrono::seconds(3)) == std::future_status::ready;
  // After the late one: the pass's three and it.
  auto counted = std::async(std::launch::async, [&rig] { return rig.worker->QueueSize(); });
  const bool countReturned = counted.wait_for(std::chrono::seconds(3)) == std::future_status::ready;
  release.set_value();
  EXPECT_TRUE(lateReturned) << "the Say waited for the pass";
  EXPECT_TRUE(countReturned) << "the count waited for the pass";
  const auto [lateId, queued] = late.get();
  EXPECT_TRUE(queued) << "written straight past the pass";
  EXPECT_EQ(counted.get(), 4);
  if (rig.worker->NeedsPass()) rig.SendPending();

  ASSERT_TRUE(server.WaitForPackets(0, 4, 3000));
  const QVector<ReceivedPacket> received = server.Packets(0);
  ASSERT_EQ(received.size(), 4);
  EXPECT_EQ(received[1].body.msgId, first);
  EXPECT_EQ(received[2].body.msgId, third);
  EXPECT_EQ(received[3].body.msgId, lateId);
  EXPECT_EQ(received[3].body.message, QByteArray("late"));
  EXPECT_TRUE(WaitUntil([&rig] { return rig.worker->QueueSize() == 0; }, 3000));
}

// A connection that goes takes with it the packets written straight to it,
// and one the kernel had only part of: each gets Unknown, in id order, and the
// next connection gets none of that rest, whether it was still queued for the
// client thread or already held by its writer when the connection went.
TEST(ClientDirectWrite, ALossAnswersDirectWritesAndSendsNoRestOfOneBegunOnIt) {
  for (const bool restStillQueued : {false, true}) {
    SCOPED_TRACE(restStillQueued ? "rest still queued" : "rest held by the writer");
    WorkerRig rig;
    FakeServer server(rig.impl.serverName);
    ASSERT_TRUE(rig.Register(server, {"a"}));
    server.onRegistration = [&](int index) { server.Send(index, StatusPacket({"a"})); };
    server.Pause(0);
    ShrinkSendBuffer(rig);
    rig.events.Clear();
    EXPECT_FALSE(Say(rig, "", "one"));
    EXPECT_FALSE(Say(rig, "", "two"));
    const QByteArray big = Patterned(4 * 1024 * 1024, 3);
    {
      ClientThreadHold hold(rig);
      bool queued = false;
      AfterTheGap();
      EXPECT_EQ(rig.worker->Send("", big, queued), 3);
      EXPECT_TRUE(queued);  // begun only: the kernel holds a few KiB
      EXPECT_EQ(rig.worker->QueueSize(), 1);
      if (!restStillQueued) rig.SendPending();
      rig.Connect();
    }
    ASSERT_TRUE(server.WaitForConnections(2, 5000));
    ASSERT_TRUE(rig.events.WaitForCount("GotResult", 3, 5000));
    for (int id = 1; id <= 3; ++id)
      EXPECT_EQ(rig.events.IndexOf(GotResultText(id, Unknown, lostBeforeAnswer)), id - 1);
    EXPECT_TRUE(WaitUntil([&] { return rig.worker->QueueSize() == 0; }, 3000));
    EXPECT_EQ(rig.worker->SentWithoutResults(), 3);

    ASSERT_TRUE(server.WaitForPackets(1, 1, 5000));
    Say(rig, "", "after");
    ASSERT_TRUE(server.WaitForPackets(1, 2, 5000));
    ProcessEventsFor(100);
    const QVector<ReceivedPacket> packets = server.Packets(1);
    ASSERT_EQ(packets.size(), 2);
    EXPECT_EQ(packets[1].body.msgId, 4);
    EXPECT_EQ(packets[1].body.message, QByteArray("after"));
  }
}

}  // namespace
}  // namespace CorvelTest
