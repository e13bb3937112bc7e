// The ordered non-blocking writer on a real socket pair whose kernel share is
// kept small, so that most bytes wait in the writer: the order of the bytes
// across a hand-over to Qt, the counters, and what tells a reader from a
// peer that reads nothing.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <vector>

#include "Clock.h"
#include "SocketWriter.h"
#include "TestSupport.h"

namespace CorvelTest {
namespace {

using Kestro::Corvel::SocketWriter;

void ShrinkSendBuffer(QLocalSocket& socket) {
  const int size = 4096;
  setsockopt(static_cast<int>(socket.socketDescriptor()), SOL_SOCKET, SO_SNDBUF, &size,
             sizeof(size));
}

QByteArray Pattern(int size, char seed) {
  QByteArray bytes(size, Qt::Uninitialized);
  for (int i = 0; i < size; ++i) bytes[i] = static_cast<char>(seed + i % 7);
  return bytes;
}

// Reads everything the writer sent, processing events so that it can send on.
QByteArray ReadAll(SocketPair& pair, SocketWriter& writer, qint64 total) {
  QByteArray got;
  WaitUntil(
      [&] {
        got += pair.reader->readAll();
        writer.Sample();
        return got.size() >= total && writer.Waiting() == 0;
      },
      10000);
  return got;
}

// A pair with a small kernel share whose peer reads nothing until told, and
// a writer on the near end.
struct Stalled {
  Stalled() : writer(&pair.writer) {
    if (!pair.Ok()) return;
    ShrinkSendBuffer(pair.writer);
    pair.reader->setReadBufferSize(1);
    writer.Attach();
  }
  SocketPair pair;
  SocketWriter writer;
};

struct OrderCase {
  const char* name;
  std::vector<int> before;  // packets written before the hand-over
  bool handToQt;
  std::vector<int> after;  // packets written after it
};

void CheckOrder(const OrderCase& c) {
  SCOPED_TRACE(c.name);
  // The peer reads nothing until the writer holds most of the bytes.
  Stalled stalled;
  ASSERT_TRUE(stalled.pair.Ok());
  SocketPair& pair = stalled.pair;
  SocketWriter& writer = stalled.writer;
  QByteArray expected;
  char seed = 'a';
  std::vector<QByteArray> before;
  for (int size : c.before) before.push_back(Pattern(size, seed++));
  for (const QByteArray& packet : before) expected += packet;
  EXPECT_EQ(writer.Write(before), expected.size());
  EXPECT_EQ(writer.Queued(), expected.size());
  EXPECT_EQ(writer.WithKernel() + writer.Waiting(), writer.Queued());
  if (expected.size() > 100000) {
    EXPECT_LT(writer.WithKernel(), writer.Queued()) << "the kernel's share was meant to be small";
  }
  if (c.handToQt) {
    writer.HandToQt();
    EXPECT_EQ(pair.writer.bytesToWrite(), writer.Waiting());
  }
  std::vector<QByteArray> after;
  for (int size : c.after) after.push_back(Pattern(size, seed++));
  for (const QByteArray& packet : after) expected += packet;
  qint64 afterTotal = 0;
  for (const QByteArray& packet : after) afterTotal += packet.size();
  EXPECT_EQ(writer.Write(after), afterTotal);
  EXPECT_EQ(writer.Queued(), expected.size());

  pair.reader->setReadBufferSize(0);
  const QByteArray got = ReadAll(pair, writer, expected.size());
  EXPECT_EQ(got.size(), expected.size());
  EXPECT_TRUE(got == expected) << "bytes out of order or doubled";
  EXPECT_EQ(writer.WithKernel(), expected.size());
  EXPECT_EQ(writer.Waiting(), 0);
  EXPECT_EQ(writer.PeerUnread(), 0);
}

TEST(SocketWriter, BytesArriveOnceAndInOrderAndTheCountersAddUp) {
  const OrderCase cases[] = {
      {"held only", {100000, 3, 70000}, false, {50000}},
      {"handed to Qt, then held behind Qt's bytes", {100000, 70000}, true, {60000, 5}},
      {"nothing held when handed over", {10}, true, {200000}},
      {"many small packets across the hand-over", std::vector<int>(3000, 48), true,
       std::vector<int>(3000, 49)},
  };
  for (const OrderCase& c : cases) CheckOrder(c);
}

// A peer that reads, however slowly, keeps the writer draining; one that
// reads nothing stops it after the window, although bytes wait.
TEST(SocketWriter, DrainingFollowsWhatThePeerReads) {
  Stalled stalled;
  ASSERT_TRUE(stalled.pair.Ok());
  SocketPair& pair = stalled.pair;
  SocketWriter& writer = stalled.writer;
  const QByteArray packet = Pattern(1 << 20, 'x');
  writer.Write({packet});
  EXPECT_TRUE(writer.Draining(60000));
  ProcessEventsFor(300);
  writer.Sample();
  EXPECT_FALSE(writer.Draining(200)) << "nothing read, yet draining";
  const qint64 unread = writer.PeerUnread();
  EXPECT_GT(unread, 0);
  // Read a little: the kernel's count of unread bytes falls, the writer
  // sends on, and it drains again.
  pair.reader->setReadBufferSize(0);
  ASSERT_TRUE(WaitUntil([&] { return pair.reader->bytesAvailable() > 1000; }, 5000));
  pair.reader->setReadBufferSize(1);
  pair.reader->read(pair.reader->bytesAvailable());
  writer.Sample();
  EXPECT_TRUE(writer.Draining(200));
}

// A connection that goes drops what was held for it; the counters stay
// where they were and stay consistent.
TEST(SocketWriter, DetachDropsWhatIsHeldAndKeepsTheCounts) {
  Stalled stalled;
  ASSERT_TRUE(stalled.pair.Ok());
  SocketWriter& writer = stalled.writer;
  writer.Write({Pattern(300000, 'q')});
  const qint64 withKernel = writer.WithKernel();
  EXPECT_GT(writer.Waiting(), 0);
  writer.Detach();
  EXPECT_EQ(writer.Waiting(), 0);
  EXPECT_EQ(writer.WithKernel(), withKernel);
  EXPECT_EQ(writer.Queued(), 300000);
  // Not attached: nothing is taken.
  EXPECT_EQ(writer.Write({Pattern(10, 'r')}), 0);
  EXPECT_EQ(writer.Queued(), 300000);
}

}  // namespace
}  // namespace CorvelTest
