// What the client worker tells about its messages when the connection goes:
// a result for every written message that has none, and nothing for what is
// still queued. And two properties of the outgoing path under bursts: the
// packets of one pass go out in id order, and the count of unanswered
// messages never falls before its result's listeners are 1 ms behind.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <QThread>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "ClientRig.h"
#include "Clock.h"
#include "TestSupport.h"

namespace CorvelTest {
namespace {

using namespace Kestro::Corvel;

QString Ids(const QVector<ReceivedPacket>& packets) {
  QStringList ids;
  for (const ReceivedPacket& packet : packets) ids << QString::number(packet.body.msgId);
  return ids.join(' ');
}

// Written: 1 to b, 2 to all, 3 to b, 4 to all, 5 to b; held back: 6 to c.
// Answered before the loss: 3, and 2 by one of its results.
TEST(ClientLoss, WrittenMessagesWithoutAnAnswerGetUnknownInIdOrderAfterTheResultsThatCame) {
  WorkerRig rig(Context::WaitForRecipient);
  FakeServer server(rig.impl.serverName);
  ASSERT_TRUE(rig.Register(server, {"a", "b"}));
  rig.events.Clear();
  for (const char* to : {"b", "", "b", "", "b", "c"}) rig.worker->Enqueue(to, "m");
  rig.SendPending();
  ASSERT_TRUE(server.WaitForPackets(0, 6, 3000));
  EXPECT_EQ(Ids(server.Packets(0)), "0 1 2 3 4 5");

  server.Send(0, ResultPacket(3, "OK") + ResultPacket(2, "OK"));
  ASSERT_TRUE(rig.events.WaitForCount("GotResult", 2, 3000));
  server.Close();
  ASSERT_TRUE(rig.events.WaitFor("Disconnected", 3000));
  ProcessEventsFor(200);

  QStringList results;
  for (const QString& text : rig.events.Texts())
    if (text.startsWith("GotResult")) results << text;
  EXPECT_EQ(results, QStringList({GotResultText(3, Ok, ""), GotResultText(2, Ok, ""),
                                  GotResultText(1, Unknown, lostBeforeAnswer),
                                  GotResultText(4, Unknown, lostBeforeAnswer),
                                  GotResultText(5, Unknown, lostBeforeAnswer)}))
      << rig.events.Texts().join('\n').toStdString();
  // Each result was delivered and counted off; the held-back message waits on.
  EXPECT_TRUE(WaitUntil([&] { return rig.worker->SentWithoutResults() == 0; }, 3000));
  EXPECT_EQ(rig.worker->QueueSize(), 1);
}

// A new connection while registered drops the old one silently; its
// unanswered messages are lost with it all the same.
TEST(ClientLoss, SilentDropOfARegisteredConnectionAlsoAnswersItsMessages) {
  WorkerRig rig;
  FakeServer server(rig.impl.serverName);
  ASSERT_TRUE(rig.Register(server, {"a", "b"}));
  rig.events.Clear();
  rig.worker->Enqueue("b", "unanswered");
  rig.SendPending();
  ASSERT_TRUE(server.WaitForPackets(0, 2, 3000));

  server.onRegistration = [&](int index) { server.Send(index, StatusPacket({"a", "b"})); };
  rig.Connect();
  ASSERT_TRUE(server.WaitForConnections(2, 5000));
  ASSERT_TRUE(rig.events.WaitFor("GotResult", 5000));
  EXPECT_EQ(rig.events.Count("GotResult"), 1);
  EXPECT_EQ(rig.events.Texts().first(), GotResultText(1, Unknown, lostBeforeAnswer));
  EXPECT_EQ(rig.events.Count("Disconnected"), 0);
}

// A peer that does not read, a send buffer of a few KiB, and a large message:
// what the kernel cannot take waits with the worker, and later passes queue
// behind it. A connection that goes, dropped by the worker or closed by the
// peer, takes its waiting bytes with it (their messages get Unknown); on the
// next one every pass arrives whole and in id order once the peer reads, and
// nothing of the one before.
TEST(ClientLoss, BytesTheKernelHasNotTakenFollowInOrderAndGoWithTheirConnection) {
  WorkerRig rig;
  FakeServer server(rig.impl.serverName);
  ASSERT_TRUE(rig.Register(server, {"a"}));
  server.onRegistration = [&](int index) { server.Send(index, StatusPacket({"a"})); };
  const QByteArray big(2 * 1024 * 1024, 'm');
  const auto sendWhilePaused = [&](int connection) {
    server.Pause(connection);
    ASSERT_TRUE(rig.RunOnWorker([&] {
      const int size = 4096;
      setsockopt(static_cast<int>(rig.worker->socket.socketDescriptor()), SOL_SOCKET, SO_SNDBUF,
                 &size, sizeof(size));
    }));
    rig.worker->Enqueue("", big);
    rig.SendPending();
    for (int pass = 0; pass < 3; ++pass) {
      for (int i = 0; i < 3; ++i) rig.worker->Enqueue("", QByteArray::number(pass * 10 + i));
      rig.SendPending();
    }
    ASSERT_TRUE(WaitUntil([&] { return rig.worker->QueueSize() == 0; }, 3000));
  };

  rig.events.Clear();
  sendWhilePaused(0);  // ids 1 to 10
  ProcessEventsFor(200);
  EXPECT_EQ(rig.events.Count("GotResult"), 0);
  rig.Connect();
  ASSERT_TRUE(server.WaitForConnections(2, 5000));
  ASSERT_TRUE(rig.events.WaitForCount("GotResult", 10, 5000));
  for (int id = 1; id <= 10; ++id)
    EXPECT_EQ(rig.events.IndexOf(GotResultText(id, Unknown, lostBeforeAnswer)), id - 1);

  ASSERT_TRUE(server.WaitForPackets(1, 1, 5000));
  sendWhilePaused(1);  // ids 11 to 20
  server.Resume(1);
  ASSERT_TRUE(server.WaitForPackets(1, 11, 10000));
  ProcessEventsFor(200);
  const QVector<ReceivedPacket> packets = server.Packets(1);
  ASSERT_EQ(packets.size(), 11) << Ids(packets).toStdString();
  EXPECT_EQ(Ids(packets), "0 11 12 13 14 15 16 17 18 19 20");
  EXPECT_EQ(packets[1].body.message, big);
  for (int i = 2; i < packets.size(); ++i)
    EXPECT_EQ(packets[i].body.message, QByteArray::number((i - 2) / 3 * 10 + (i - 2) % 3));

  // The peer closes while bytes wait: the worker hears of it all the same,
  // for these and for the unanswered ones before them.
  rig.events.Clear();
  sendWhilePaused(1);  // ids 21 to 30
  server.Close();
  ASSERT_TRUE(rig.events.WaitFor("Disconnected", 5000));
  ASSERT_TRUE(rig.events.WaitForCount("GotResult", 20, 5000));
  for (int id = 11; id <= 30; ++id)
    EXPECT_EQ(rig.events.IndexOf(GotResultText(id, Unknown, lostBeforeAnswer)), id - 11);
}

// One pass over many queued messages: every packet arrives whole, in id
// order, and an oversized one ends in NotSent in its place among the results.
TEST(ClientQueue, BurstGoesOutInIdOrderAndAnOversizedEntryFailsInItsPlace) {
  WorkerRig rig;
  FakeServer server(rig.impl.serverName);
  ASSERT_TRUE(rig.Register(server, {"a"}));
  rig.events.Clear();
  const int count = 500;
  const int oversized = 250;
  const QByteArray tooLarge(int(maxMessageSize) + 1, 'x');
  for (int i = 1; i <= count; ++i)
    rig.worker->Enqueue("", i == oversized ? tooLarge : QByteArray::number(i));
  rig.SendPending();
  ASSERT_TRUE(server.WaitForPackets(0, count, 10000));
  const QVector<ReceivedPacket> packets = server.Packets(0);
  ASSERT_EQ(packets.size(), count);  // the registration and 499 messages
  for (int i = 1; i < packets.size(); ++i) {
    const int id = i < oversized ? i : i + 1;
    EXPECT_EQ(packets[i].body.msgId, id);
    EXPECT_EQ(packets[i].body.message, QByteArray::number(id));
  }
  ASSERT_TRUE(rig.events.WaitFor("GotResult", 3000));
  ProcessEventsFor(100);
  EXPECT_EQ(rig.events.Texts(), QStringList{GotResultText(oversized, NotSent, "")});
  EXPECT_EQ(rig.worker->SentWithoutResults(), count - 1);
}

// Reads the counter as fast as it can on a thread of its own and keeps the
// moment each value was first seen.
class CounterWatch {
 public:
  explicit CounterWatch(const ClientWorker& worker) : worker(worker) {
    // Read here, not on the new thread: that one may first run after some
    // decrements, and would miss their steps.
    const qint64 start = worker.SentWithoutResults();
    thread = std::thread([this, start] {
      qint64 last = start;
      while (!stop) {
        const qint64 now = this->worker.SentWithoutResults();
        if (now != last) {
          const qint64 at = SteadyNowNs();
          std::lock_guard<std::mutex> lock(mutex);
          for (qint64 v = last - 1; v >= now; --v) seen.push_back({v, at});
          last = now;
        }
        std::this_thread::yield();
      }
    });
  }
  ~CounterWatch() {
    stop = true;
    thread.join();
  }
  // (value reached, first seen at) for every step down, in order.
  std::vector<std::pair<qint64, qint64>> Steps() {
    std::lock_guard<std::mutex> lock(mutex);
    return seen;
  }

 private:
  const ClientWorker& worker;
  std::atomic<bool> stop{false};
  std::mutex mutex;
  std::vector<std::pair<qint64, qint64>> seen;
  std::thread thread;
};

class ReturnStamps : public Listener {
 public:
  void OnResult(MessageId, ErrorCode, const QString&) override {
    const std::lock_guard<std::mutex> lock(mutex);
    returnedAt.push_back(SteadyNowNs());  // the last thing the listener does
  }
  std::vector<qint64> Stamps() {
    const std::lock_guard<std::mutex> lock(mutex);
    return returnedAt;
  }

 private:
  std::mutex mutex;
  std::vector<qint64> returnedAt;
};

TEST(ClientQueue, UnderABurstNoDecrementComesEarlierThanOneMillisecondAfterItsListeners) {
  WorkerRig rig;
  auto stamps = std::make_shared<ReturnStamps>();
  rig.impl.pendingListeners.append(stamps);
  FakeServer server(rig.impl.serverName);
  ASSERT_TRUE(rig.Register(server, {"a", "b"}));
  const int count = 2000;
  QByteArray results;
  for (int i = 1; i <= count; ++i) {
    rig.worker->Enqueue("b", "m");
    results += ResultPacket(i, "OK");
  }
  rig.SendPending();
  ASSERT_TRUE(server.WaitForPackets(0, count + 1, 10000));
  ASSERT_TRUE(WaitUntil([&] { return rig.worker->SentWithoutResults() == count; }, 3000));

  CounterWatch watch(*rig.worker);
  // In pieces, so that results and decrements overlap in time.
  const int pieces = 20;
  const int piece = results.size() / pieces;
  for (int i = 0; i < pieces; ++i) {
    server.Send(0, results.mid(i * piece, i == pieces - 1 ? -1 : piece));
    ProcessEventsFor(2);
  }
  ASSERT_TRUE(WaitUntil([&] { return rig.worker->SentWithoutResults() == 0; }, 10000));
  ProcessEventsFor(50);

  const std::vector<qint64> returned = stamps->Stamps();
  const auto steps = watch.Steps();
  ASSERT_EQ(returned.size(), size_t(count));
  ASSERT_EQ(steps.size(), size_t(count));
  int early = 0;
  for (int k = 0; k < count; ++k) {
    // The k-th decrement takes the counter to count - k - 1.
    EXPECT_EQ(steps[k].first, count - k - 1);
    if (steps[k].second < returned[k] + 1000000) ++early;
  }
  EXPECT_EQ(early, 0);
  EXPECT_EQ(rig.worker->SentWithoutResults(), 0);
}

}  // namespace
}  // namespace CorvelTest
