// The member's read of a large MESSAGE on real socket pairs, its payload taken
// from Qt's buffer and then straight from the kernel, against the read of the
// same bytes all at hand: the same packet and message at every arrival size,
// the same lines for a bad or cut-off body, the packet behind left whole and
// Qt's read buffer unbounded again afterwards.
#include <gtest/gtest.h>

#include <QBuffer>
#include <string>
#include <utility>
#include <vector>

#include "Protocol.h"
#include "ProtocolTestUtil.h"

using namespace Kestro::Corvel;
using namespace CorvelTest;

namespace {

struct Read {
  Packet packet;
  MessageBody split;
  std::vector<std::pair<std::string, std::string>> lines;
};

Read FromBuffer(const QByteArray& bytes) {
  QByteArray data = bytes;
  QBuffer device(&data);
  device.open(QIODevice::ReadOnly);
  Read read;
  const LogCapture capture;
  read.packet = ReadPacket(&device, &read.split);
  read.lines = FilesAndTexts(capture);
  return read;
}

// held bytes reach Qt's buffer before the read; the rest comes from another
// thread in pieces of arrival bytes while it blocks, the stream ending behind
// them when endsAfter.
Read FromSocket(SocketPair& pair, const QByteArray& bytes, qint64 held, qint64 arrival,
                bool endsAfter) {
  if (held > 0) {
    pair.Write(bytes.left(int(held)));
    EXPECT_TRUE(WaitUntil([&] { return pair.reader->bytesAvailable() == held; }, 5000));
  }
  std::vector<QByteArray> pieces;
  for (qint64 at = held; at < bytes.size(); at += arrival)
    pieces.push_back(bytes.mid(int(at), int(arrival)));
  Read read;
  LogCapture capture;
  {
    DelayedWriter writer(pair.writer.socketDescriptor(), pieces, 1, endsAfter ? 1 : -1);
    read.packet = ReadPacket(pair.reader, &read.split);
  }
  read.lines = FilesAndTexts(capture);
  return read;
}

void ExpectSameRead(const Read& read, const Read& reference) {
  EXPECT_EQ(IsValid(read.packet), IsValid(reference.packet));
  EXPECT_EQ(read.packet.bodySize, reference.packet.bodySize);
  EXPECT_TRUE(read.packet.body == reference.packet.body);
  EXPECT_EQ(read.split.msgId, reference.split.msgId);
  EXPECT_EQ(read.split.clientName, reference.split.clientName);
  EXPECT_EQ(read.split.message.isNull(), reference.split.message.isNull());
  EXPECT_TRUE(read.split.message == reference.split.message);
  EXPECT_EQ(read.lines, reference.lines);
}

TEST(PayloadRead, TakesTheSameMessageFromQtAndTheKernelAsFromBytesAtHand) {
  const QByteArray large = Message("sender", RandomBytes(3 << 20, 11));
  const QByteArray smallest = Message("s", RandomBytes(64 * 1024, 12));
  const struct {
    const char* name;
    QByteArray bytes;
    qint64 held;
    qint64 arrival;
    bool endsAfter;
  } cases[] = {
      {"3 MiB in one piece", large, 0, 4 << 20, false},
      {"3 MiB arriving in 50000 B pieces", large, 0, 50000, false},
      {"pieces one byte past 64 KiB", large, 0, 64 * 1024 + 1, false},
      {"pieces one byte short of 64 KiB", large, 0, 64 * 1024 - 1, false},
      {"pieces of Qt's read-ahead", large, 0, 4096, false},
      {"part of the payload in Qt's buffer first", large, 100000, 1 << 20, false},
      {"all of the head in Qt's buffer, none of the payload", large, 60, 1 << 20, false},
      {"the smallest large payload in 100 B pieces", smallest, 0, 100, false},
      {"a flipped byte at the payload's end", Flipped(large, -1, 1), 0, 1 << 20, false},
      {"a flipped byte near the payload's start", Flipped(large, 300, 0x40), 100000, 1 << 20,
       false},
      {"cut off mid-payload", large.left(large.size() / 2), 0, 300000, true},
      {"cut off one byte short", large.left(large.size() - 1), 0, 1 << 20, true},
      {"cut off right behind the payload's length", large.left(70), 0, 1 << 20, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Read reference = FromBuffer(c.bytes);
    SocketPair pair;
    ASSERT_TRUE(pair.Ok());
    const Read read = FromSocket(pair, c.bytes, c.held, c.arrival, c.endsAfter);
    ExpectSameRead(read, reference);
    EXPECT_EQ(pair.reader->readBufferSize(), 0);
  }
}

TEST(PayloadRead, LeavesThePacketBehindWhole) {
  const QByteArray large = Message("sender", RandomBytes(1 << 20, 13));
  const QByteArray behind = Message("sender", "next");
  for (const qint64 arrival : {qint64(4 << 20), qint64(65536)}) {
    SCOPED_TRACE(arrival);
    SocketPair pair;
    ASSERT_TRUE(pair.Ok());
    const Read read = FromSocket(pair, large + behind, 0, arrival, false);
    ExpectSameRead(read, FromBuffer(large));
    EXPECT_EQ(pair.reader->readBufferSize(), 0);
    ASSERT_TRUE(WaitUntil([&] { return pair.reader->bytesAvailable() >= behind.size(); }, 5000));
    MessageBody split;
    const Packet next = ReadPacket(pair.reader, &split);
    EXPECT_TRUE(IsValid(next));
    EXPECT_TRUE(split.message.isNull());
    EXPECT_EQ(ParseMessageBody(next.body).message, "next");
    // A second large one on the same socket, its read bounded afresh.
    ExpectSameRead(FromSocket(pair, large, 0, arrival, false), FromBuffer(large));
  }
}

}  // namespace
