#include <gtest/gtest.h>

#include <QByteArray>
#include <QtGlobal>
#include <random>
#include <vector>

#include "Protocol.h"

using Kestro::Corvel::Checksum;
using Kestro::Corvel::ChecksumPath;

namespace {

QByteArray BytesFrom(std::mt19937& random, int size) {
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

// CRC-16/X-25 a bit at a time, as its definition reads.
quint16 BitwiseChecksum(const char* data, qint64 size, quint16 checksumOfHead = 0) {
  quint16 crc = static_cast<quint16>(~checksumOfHead);
  for (qint64 i = 0; i < size; ++i) {
    crc ^= static_cast<uchar>(data[i]);
    for (int bit = 0; bit < 8; ++bit)
      crc = static_cast<quint16>((crc & 1) ? (crc >> 1) ^ 0x8408 : crc >> 1);
  }
  return static_cast<quint16>(~crc);
}

// Every length up to 300, those around each width a step of the folding
// takes (16-byte lanes, 64 and 256 bytes a step) and a few large ones.
std::vector<int> CaseLengths() {
  std::vector<int> lengths;
  for (int length = 0; length <= 300; ++length) lengths.push_back(length);
  for (int width : {512, 1024, 2048, 4096, 65536})
    for (int delta = -17; delta <= 17; ++delta) lengths.push_back(width + delta);
  for (int length : {(1 << 20) - 1, (1 << 20) + 13, (3 << 20) + 255}) lengths.push_back(length);
  return lengths;
}

const char* PathName(ChecksumPath path) {
  switch (path) {
    case ChecksumPath::Tables:
      return "Tables";
    case ChecksumPath::Folding:
      return "Folding";
    case ChecksumPath::WideFolding:
      return "WideFolding";
  }
  return "?";
}

class ChecksumPaths : public testing::TestWithParam<ChecksumPath> {
 protected:
  void SetUp() override {
    if (!Kestro::Corvel::Supports(GetParam())) GTEST_SKIP() << "not on this CPU";
  }
  quint16 On(quint16 checksumOfHead, const char* data, qint64 size) const {
    return Kestro::Corvel::ChecksumOn(GetParam(), checksumOfHead, data, size);
  }
};

}  // namespace

// Each path, for each length, starting at every offset within a 64-byte line
// that matters to a 16-byte load (lengths past 300 at fewer of them).
TEST_P(ChecksumPaths, EqualsTheBitwiseDefinitionAtEveryLengthAndAlignment) {
  std::mt19937 random(20261225);
  const QByteArray data = BytesFrom(random, (3 << 20) + 255 + 64);
  for (int length : CaseLengths()) {
    const std::vector<int> offsets =
        length <= 300 ? std::vector<int>{0, 1, 3, 8, 15, 16, 33, 63} : std::vector<int>{0, 5};
    for (int offset : offsets) {
      const char* start = data.constData() + offset;
      ASSERT_EQ(On(0, start, length), BitwiseChecksum(start, length))
          << "length " << length << " at offset " << offset;
    }
  }
}

// A checksum carried on from a head, as a body checked slice by slice takes
// it: the head ends anywhere within a lane and the tail is of any length.
TEST_P(ChecksumPaths, CarriesAHeadsChecksumOn) {
  std::mt19937 random(31);
  const QByteArray data = BytesFrom(random, (1 << 20) + 400);
  for (int headSize : {0, 1, 15, 16, 17, 63, 255, 300}) {
    const quint16 head = BitwiseChecksum(data.constData(), headSize);
    for (int length : CaseLengths()) {
      if (headSize + length > data.size()) continue;
      const char* tail = data.constData() + headSize;
      ASSERT_EQ(On(head, tail, length), BitwiseChecksum(data.constData(), headSize + length))
          << "head " << headSize << ", tail " << length;
    }
  }
}

// Bytes whose register runs through all ones and all zeros, where a fold that
// drops a carried bit shows.
TEST_P(ChecksumPaths, EqualsTheBitwiseDefinitionOnUniformBytes) {
  for (char byte : {'\x00', '\xFF', '\x80', '\x01'}) {
    for (int length : {64, 256, 257, 4096, 1 << 20}) {
      const QByteArray data(length, byte);
      EXPECT_EQ(On(0, data.constData(), length), BitwiseChecksum(data.constData(), length))
          << "byte " << int(uchar(byte)) << ", length " << length;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Checksum, ChecksumPaths,
                         testing::Values(ChecksumPath::Tables, ChecksumPath::Folding,
                                         ChecksumPath::WideFolding),
                         [](const testing::TestParamInfo<ChecksumPath>& info) {
                           return std::string(PathName(info.param));
                         });

// The portable path is there everywhere, and the one taken by default is
// the fastest one supported.
TEST(Checksum, TablesAreAlwaysSupportedAndTheDefaultIsTheFastest) {
  EXPECT_TRUE(Kestro::Corvel::Supports(ChecksumPath::Tables));
  std::mt19937 random(5);
  const QByteArray data = BytesFrom(random, 4096);
  for (ChecksumPath path :
       {ChecksumPath::Tables, ChecksumPath::Folding, ChecksumPath::WideFolding}) {
    if (!Kestro::Corvel::Supports(path)) continue;
    EXPECT_EQ(Kestro::Corvel::ChecksumOn(path, 0, data.constData(), data.size()), Checksum(data))
        << PathName(path);
  }
}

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
  const QByteArray data = BytesFrom(random, 4096 + 16);
  for (int length = 0; length <= 4096; ++length) {
    // Vary the start too, so that blocks meet every alignment.
    const char* start = data.constData() + (length % 16);
    ASSERT_EQ(Checksum(start, length), QtChecksum(start, length)) << "length " << length;
  }
}

TEST(Checksum, EqualsQtChecksumOnLargeBuffers) {
  std::mt19937 random(7);
  for (int size : {1 << 20, (1 << 20) + 3, (1 << 20) - 5}) {
    const QByteArray data = BytesFrom(random, size);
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
    const QByteArray oldHead = BytesFrom(random, int(random() % 80));
    const QByteArray newHead = BytesFrom(random, int(random() % 80));
    const QByteArray tail = BytesFrom(random, tailSize);
    const quint16 derived =
        ChecksumWithNewHead(Checksum(oldHead + tail), oldHead.constData(), oldHead.size(),
                            newHead.constData(), newHead.size(), tail.size());
    ASSERT_EQ(derived, Checksum(newHead + tail))
        << "heads " << oldHead.size() << "/" << newHead.size() << ", tail " << tail.size();
    if (trial == 1100) trial = 1990;  // a few large tails are enough
  }
}
