#include <gtest/gtest.h>

#include <QByteArray>
#include <QtGlobal>
#include <random>

#include "Protocol.h"

using Kestro::Corvel::Checksum;

namespace {

QByteArray RandomBytes(std::mt19937& random, int size) {
  QByteArray bytes(size, Qt::Uninitialized);
  for (char& byte : bytes) byte = static_cast<char>(random() & 0xFF);
  return bytes;
}

// Qt's own CRC, through the signature each Qt major offers.
quint16 QtChecksum(const char* data, qsizetype length) {
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
  return qChecksum(QByteArrayView(data, length));
#else
  return qChecksum(data, static_cast<uint>(length));
#endif
}

}  // namespace

TEST(Checksum, CheckValues) {
  const struct {
    QByteArray data;
    quint16 crc;
  } cases[] = {
      {"123456789", 0x906E},
      {"abc", 0x9E25},
      {"", 0x0000},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Checksum(c.data), c.crc) << c.data.constData();
    EXPECT_EQ(Checksum(c.data.constData(), c.data.size()), c.crc) << c.data.constData();
  }
}

TEST(Checksum, EqualsQtChecksumForEveryLengthUpTo4096) {
  std::mt19937 random(20261222);
  const QByteArray data = RandomBytes(random, 4096 + 16);
  for (int length = 0; length <= 4096; ++length) {
    // Vary the start too, so that blocks meet every alignment.
    const char* start = data.constData() + (length % 16);
    ASSERT_EQ(Checksum(start, length), QtChecksum(start, length)) << "length " << length;
  }
}

TEST(Checksum, EqualsQtChecksumOnLargeBuffers) {
  std::mt19937 random(7);
  for (int size : {1 << 20, (1 << 20) + 3, (1 << 20) - 5}) {
    const QByteArray data = RandomBytes(random, size);
    EXPECT_EQ(Checksum(data), QtChecksum(data.constData(), data.size())) << "size " << size;
  }
  const QByteArray ones(1 << 20, '\xFF');
  EXPECT_EQ(Checksum(ones), QtChecksum(ones.constData(), ones.size()));
}

// The forwarded body's checksum is derived from the received one; it must be
// the checksum a full pass gives, for heads and tails of any size.
TEST(Checksum, WithNewHeadEqualsAFullPassOnRandomCases) {
  using Kestro::Corvel::ChecksumWithNewHead;
  std::mt19937 random(12);
  for (int trial = 0; trial < 2000; ++trial) {
    const int tailSize = trial < 1000 ? int(random() % 300) : int(random() % (3 << 20));
    const QByteArray oldHead = RandomBytes(random, int(random() % 80));
    const QByteArray newHead = RandomBytes(random, int(random() % 80));
    const QByteArray tail = RandomBytes(random, tailSize);
    const quint16 derived =
        ChecksumWithNewHead(Checksum(oldHead + tail), oldHead.constData(), oldHead.size(),
                            newHead.constData(), newHead.size(), tail.size());
    ASSERT_EQ(derived, Checksum(newHead + tail))
        << "heads " << oldHead.size() << "/" << newHead.size() << ", tail " << tail.size();
    if (trial == 1100) trial = 1990;  // a few large tails are enough
  }
}
