// The host's read of a large MESSAGE in slices, on real socket pairs, against
// the whole-packet read as the reference: the same forward byte for byte at
// every slice and arrival size, the same lines for a bad or cut-off body,
// nothing taken of a packet it does not handle nor of the one behind.
#include <gtest/gtest.h>

#include <QBuffer>
#include <string>
#include <utility>
#include <vector>

#include "BulkRead.h"
#include "Platform.h"
#include "Protocol.h"
#include "ProtocolTestUtil.h"

using namespace Kestro::Corvel;
using namespace CorvelTest;

namespace {

// What the host read before, all bytes at hand: the forward it built (empty
// when none) and its lines.
struct Reference {
  explicit Reference(const QByteArray& bytes) {
    QBuffer device;
    device.setData(bytes);
    device.open(QIODevice::ReadOnly);
    LogCapture capture;
    ForwardRead read;
    ReadPacketToForward(&device, forward, "c", QByteArray("sender"), read);
    if (!read.built) forward.clear();
    lines = FilesAndTexts(capture);
  }
  QByteArray forward;
  std::vector<std::pair<std::string, std::string>> lines;
};

// Writes bytes in pieces of arrival bytes and runs slices of slice bytes
// (also straight from the kernel, given direct) until the packet is done or
// nothing more is to come.
struct SlicedRead {
  SlicedRead(const QByteArray& bytes, qint64 arrival, qint64 slice, bool direct = false) {
    LogCapture capture;
    QByteArray spare;
    const qintptr descriptor = direct ? pair.reader->socketDescriptor() : -1;
    const auto readSome = [&] {
      // As the host does: looked at again once more has come.
      if (!began) began = bulk.Begin(pair.reader, spare);
      while (began && bulk.Active()) {
        const qint64 before = bulk.Taken();
        step = bulk.Continue(pair.reader, slice, descriptor);
        ++slices;
        if (bulk.Taken() == before) break;
      }
    };
    const auto consumed = [&] {
      return began ? bulk.Head().headBytes + bulk.Head().front.size() + bulk.Taken() : 0;
    };
    for (qint64 at = 0; at < bytes.size() && !(began && !bulk.Active());) {
      pair.writer.write(bytes.mid(int(at), int(arrival)));
      at = std::min<qint64>(at + arrival, bytes.size());
      WaitUntil(
          [&] {
            readSome();
            return (began && !bulk.Active()) || consumed() + pair.reader->bytesAvailable() >= at;
          },
          5000);
    }
    if (bulk.Active()) step = bulk.GiveUp(pair.reader);
    if (step == BulkRead::Step::Done) forward = bulk.TakeForward();
    lines = FilesAndTexts(capture);
  }
  SocketPair pair;
  BulkRead bulk{"c", "sender"};
  bool began = false;
  BulkRead::Step step = BulkRead::Step::More;
  int slices = 0;
  QByteArray forward;
  std::vector<std::pair<std::string, std::string>> lines;
};

TEST(BulkRead, SlicesBuildTheForwardTheWholeReadBuilds) {
  const QByteArray large = RandomBytes(1 << 20, 3);
  const QByteArray odd = RandomBytes(minSlicedPayload + 7, 4);
  const struct {
    const char* name;
    QByteArray bytes;
    qint64 arrival;
    qint64 slice;
    bool direct;
  } cases[] = {
      {"1 MiB in one piece, 64 KiB slices", Message("to", large), 1 << 21, BulkRead::sliceBytes,
       false},
      {"1 MiB arriving in 50000 B pieces", Message("to", large), 50000, BulkRead::sliceBytes,
       false},
      {"slice boundaries off the arrival ones", Message("to", large), 65536, 65535, false},
      {"the smallest large payload, 1 KiB slices", Message("to", odd), 4096, 1024, false},
      {"the smallest large payload in one slice", Message("to", odd), 1 << 20, 1 << 20, false},
      {"to everyone", Message("", large), 300000, BulkRead::sliceBytes, false},
      {"straight from the kernel, 1 MiB in one piece", Message("to", large), 1 << 21,
       BulkRead::sliceBytes, true},
      {"straight from the kernel, arriving in 50000 B pieces", Message("to", large), 50000,
       BulkRead::sliceBytes, true},
      {"arriving in pieces of 100 B, the head among them", Message("to", odd), 100, 1 << 20, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Reference reference(c.bytes);
    ASSERT_FALSE(reference.forward.isEmpty());
    SlicedRead read(c.bytes, c.arrival, c.slice, c.direct);
    ASSERT_TRUE(read.began);
    EXPECT_EQ(read.step, BulkRead::Step::Done);
    EXPECT_TRUE(read.forward == reference.forward);
    EXPECT_EQ(read.bulk.Head().MsgId(), 9);
    EXPECT_EQ(read.bulk.Head().Recipient(), c.name == std::string("to everyone") ? "" : "to");
    EXPECT_EQ(read.lines, reference.lines);
    EXPECT_EQ(read.pair.reader->bytesAvailable(), 0);
  }
}

TEST(BulkRead, BadOrCutOffBodyLogsWhatTheWholeReadLogsAndForwardsNothing) {
  const QByteArray good = Message("to", RandomBytes(300000, 5));
  const QByteArray lastSliceFlipped = Flipped(good, -1, 1);
  const QByteArray firstSliceFlipped = Flipped(good, 200, 0x40);
  const struct {
    const char* name;
    QByteArray bytes;
    qint64 arrival;
  } cases[] = {
      {"a flipped byte in the last slice", lastSliceFlipped, 100000},
      {"a flipped byte in the first slice", firstSliceFlipped, 1 << 20},
      {"cut off mid-body", good.left(good.size() / 2), 40000},
      {"cut off right behind the head", good.left(200), 1 << 20},
      {"cut off one byte short", good.left(good.size() - 1), 1 << 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A cut-off packet was read from what had come once its wait ran out.
    const Reference reference(c.bytes);
    ASSERT_FALSE(reference.lines.empty());
    SlicedRead read(c.bytes, c.arrival, BulkRead::sliceBytes);
    ASSERT_TRUE(read.began);
    EXPECT_EQ(read.step, BulkRead::Step::Bad);
    EXPECT_TRUE(read.forward.isEmpty());
    EXPECT_EQ(read.lines, reference.lines);
    EXPECT_EQ(read.pair.reader->bytesAvailable(), 0);
  }
}

TEST(BulkRead, TakesNothingOfAPacketItDoesNotHandleNorOfTheOneBehind) {
  const QByteArray large = RandomBytes(300000, 6);
  QByteArray badHeader = Message("to", large);
  badHeader[40] = char(badHeader.at(40) ^ 1);
  const struct {
    const char* name;
    QByteArray bytes;
  } others[] = {
      {"a small payload", Message("to", "hi")},
      {"a payload one byte short of large", Message("to", RandomBytes(minSlicedPayload - 1, 7))},
      {"a large RESULT", MakePacket("c", commandResult, MakeMessageBody(9, "OK", large))},
      {"a byte after the payload",
       MakePacket("c", commandMessage, MakeMessageBody(9, "to", large) + "x")},
      {"a header checksum that does not match", badHeader},
      {"bytes before the magic", "xx" + Message("to", large)},
      {"only part of the head", Message("to", large).left(40)},
  };
  for (const auto& c : others) {
    SCOPED_TRACE(c.name);
    SocketPair pair;
    pair.Write(c.bytes.left(100000));
    ASSERT_TRUE(WaitUntil(
        [&] { return pair.reader->bytesAvailable() == std::min<qint64>(c.bytes.size(), 100000); },
        5000));
    LogCapture capture;
    BulkRead bulk("c", "sender");
    QByteArray spare;
    EXPECT_FALSE(bulk.Begin(pair.reader, spare));
    EXPECT_FALSE(bulk.Active());
    EXPECT_EQ(pair.reader->bytesAvailable(), std::min<qint64>(c.bytes.size(), 100000));
    EXPECT_TRUE(capture.Lines().empty());
  }

  SCOPED_TRACE("a small packet right behind the large one");
  const QByteArray behind = Message("to", "next");
  for (const bool direct : {false, true}) {
    SlicedRead read(Message("to", large) + behind, 1 << 20, BulkRead::sliceBytes, direct);
    EXPECT_EQ(read.step, BulkRead::Step::Done);
    ASSERT_TRUE(
        WaitUntil([&] { return read.pair.reader->bytesAvailable() >= behind.size(); }, 5000));
    EXPECT_EQ(read.pair.reader->readAll(), behind);
  }
}

// Bytes taken past Qt straight from the kernel leave the socket as it was:
// connected, nothing lost, later bytes and the peer's close still seen.
TEST(BulkRead, QtsReaderIsUnharmedByBytesTakenPastIt) {
  SocketPair pair;
  ASSERT_TRUE(pair.Ok());
  int readyReads = 0;
  QObject::connect(pair.reader, &QLocalSocket::readyRead, [&] { ++readyReads; });
  pair.writer.write(RandomBytes(100000, 9));
  pair.writer.flush();
  // The kernel has them, the reader has not looked yet: taken past it.
  QByteArray taken(100000, Qt::Uninitialized);
  qint64 got = ReceiveWithoutWaiting(pair.reader->socketDescriptor(), taken.data(), taken.size());
  EXPECT_GT(got, 0);
  ASSERT_TRUE(WaitUntil(
      [&] {
        if (pair.reader->bytesAvailable() == 0)
          got += ReceiveWithoutWaiting(pair.reader->socketDescriptor(), taken.data() + got,
                                       taken.size() - got);
        return got + pair.reader->bytesAvailable() == 100000;
      },
      5000));
  const QByteArray first = taken.left(int(got)) + pair.reader->readAll();
  EXPECT_TRUE(first == RandomBytes(100000, 9));
  ProcessEventsFor(200);
  EXPECT_EQ(pair.reader->state(), QLocalSocket::ConnectedState);
  EXPECT_EQ(pair.reader->bytesAvailable(), 0);
  EXPECT_EQ(ReceiveWithoutWaiting(pair.reader->socketDescriptor(), taken.data(), 1), 0);

  const int before = readyReads;
  pair.writer.write("after");
  ASSERT_TRUE(WaitUntil([&] { return pair.reader->bytesAvailable() == 5; }, 5000));
  EXPECT_GT(readyReads, before);
  EXPECT_EQ(pair.reader->readAll(), "after");
  pair.writer.disconnectFromServer();
  EXPECT_TRUE(
      WaitUntil([&] { return pair.reader->state() == QLocalSocket::UnconnectedState; }, 5000));
}

TEST(BulkRead, ReusesAFreeSpareAndLeavesAHeldOneAlone) {
  const QByteArray bytes = Message("to", RandomBytes(300000, 8));
  for (const bool held : {false, true}) {
    SCOPED_TRACE(held ? "held elsewhere" : "free");
    SocketPair pair;
    // More than the socket's buffer takes: the rest goes out while the reader
    // reads, not in a write that waits for it.
    pair.writer.write(bytes);
    ASSERT_TRUE(WaitUntil([&] { return pair.reader->bytesAvailable() == bytes.size(); }, 5000));
    QByteArray spare(600000, 'q');
    const char* storage = spare.constData();
    const QByteArray holder = held ? spare : QByteArray();
    BulkRead bulk("c", "sender");
    ASSERT_TRUE(bulk.Begin(pair.reader, spare));
    EXPECT_EQ(bulk.Continue(pair.reader, 1 << 20), BulkRead::Step::Done);
    const QByteArray forward = bulk.TakeForward();
    EXPECT_EQ(forward.constData() == storage, !held);
    EXPECT_TRUE(forward == Reference(bytes).forward);
    if (held) {
      EXPECT_EQ(holder, QByteArray(600000, 'q'));
    }
  }
}

}  // namespace
