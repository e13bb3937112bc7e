/*
 * Pins the byte layout of packets and the way they are read back, over socket pairs and in-memory
 * buffers. A packet is the magic, a header size and header checksum, then a header (context name,
 * command, body size, body checksum) and the body. Damage tests put a good packet behind the bad
 * bytes and read twice, so the second read shows where the first one stopped. A log capture is
 * opened before a read under test, so the error lines count as part of the outcome along with the
 * packet. The later tests hold one way of reading against another: payload apart or whole, built
 * forward or direct, buffered or streamed.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <QBuffer>
#include <QFile>
#include <functional>
#include <limits>

#include "IOUtils.h"
#include "Protocol.h"
#include "ProtocolTestUtil.h"
#include "ShrunkWaits.h"
#include "Waits.h"

using namespace Kestro::Corvel;
using namespace CorvelTest;

namespace {

// Spelled out here instead of taken from the library's magic, so a change of that constant fails
// the byte-for-byte tests. As text it is 23 bytes, which gives 46 hex digits.
const QByteArray magicHex = QByteArray("<KESTRO:CORVEL:IPC:1.0>").toHex();

// Joins in hex and decodes once, so the examples can leave out the magic they share. The joined
// temporary lives until the end of the full expression, long enough for the pointer passed to Hex.
QByteArray WithMagic(const char* hexAfterMagic) {
  return Hex((magicHex + hexAfterMagic).constData());
}

// One packet in two forms: the inputs for the builders, and the bytes they must give, written by
// hand.
struct WorkedExample {
  const char* name;
  QByteArray command;
  QByteArray body;
  const char* bodyHex;
  // Integers are little-endian. In the first example 16000000 is a header size of 22: 4+1 for "c",
  // 4+7 for MESSAGE, 4 for the body size and 2 for the body checksum. F087 is the checksum of
  // those 22 bytes, 11000000 a body size of 17, and D7B1 the checksum of the body.
  const char* afterMagicHex;  // prefix fields and header
};

// Every worked example lives in a context named "c". Built on first use: the
// command words are constants of the library, initialised in its own unit.
const std::vector<WorkedExample>& WorkedExamples() {
  // A body for MESSAGE is an 8-byte id, then two strings, each behind a 4-byte length. An empty
  // string still takes its length word, so the first body has 8+4+0+4+1 = 17 bytes.
  static const std::vector<WorkedExample> examples = {
      {"registration of a", commandMessage, MakeMessageBody(0, "", "a"),
       "0000000000000000 00000000 01000000 61",
       "16000000 F087 01000000 63 07000000 4D455353414745 11000000 D7B1"},
      {"message hi from a to b", commandMessage, MakeMessageBody(1, "b", "hi"),
       "0100000000000000 01000000 62 02000000 6869",
       "16000000 A204 01000000 63 07000000 4D455353414745 13000000 D071"},
      {"forward of hi to b", commandMessage, MakeMessageBody(0, "a", "hi"),
       "0000000000000000 01000000 61 02000000 6869",
       "16000000 C9E5 01000000 63 07000000 4D455353414745 13000000 F74A"},
      {"result OK for message 1", commandResult, MakeResultBody(1, wordOk, ""),
       "0100000000000000 02000000 4F4B 00000000",
       "15000000 272B 01000000 63 06000000 524553554C54 12000000 6233"},
      {"status a, b", commandStatus, MakeStatusBody({"a", "b"}), "02000000 01000000 61 01000000 62",
       "15000000 8917 01000000 63 06000000 535441545553 0E000000 53B0"},
  };
  return examples;
}

}  // namespace

// Compares hex text on both sides, so a mismatch prints readable digits instead of raw bytes.
TEST(Framing, WorkedExamplesByteForByte) {
  for (const WorkedExample& example : WorkedExamples()) {
    SCOPED_TRACE(example.name);
    // The body is checked on its own first, because the packet below embeds the same built body: a
    // wrong body shows here, wrong framing there.
    EXPECT_EQ(example.body.toHex(), Hex(example.bodyHex).toHex());
    const QByteArray expected = WithMagic(example.afterMagicHex) + example.body;
    EXPECT_EQ(MakePacket("c", example.command, example.body).toHex(), expected.toHex());
  }
  // 23 bytes of magic and 6 of size and checksum make 29; with a header of 22 and a body of 17
  // that is 68. The next one has a body of 8+4+1+4+2 = 19, hence 70.
  EXPECT_EQ(MakePacket("c", commandMessage, MakeMessageBody(0, "", "a")).size(), 68);
  EXPECT_EQ(MakePacket("c", commandMessage, MakeMessageBody(1, "b", "hi")).size(), 70);
  EXPECT_EQ(MakeMessageBody(2, "", "hi").toHex(),
            Hex("0200000000000000 00000000 02000000 6869").toHex());
}

// The builders run from the inside out: the header needs the finished body for its size and
// checksum, and the prefix needs the finished header for the same reason. A change to the body
// therefore alters all three parts.
TEST(Framing, PrefixAndHeaderBuildersMatchThePacket) {
  const QByteArray body = MakeMessageBody(1, "b", "hi");
  const QByteArray header = MakeHeader("c", commandMessage, body);
  EXPECT_EQ(header.toHex(), Hex("01000000 63 07000000 4D455353414745 13000000 D071").toHex());
  EXPECT_EQ(MakePrefix(header).toHex(), WithMagic("16000000 A204").toHex());
  EXPECT_EQ(MakePrefix(header) + header + body, MakePacket("c", commandMessage, body));
}

TEST(Framing, WorkedExamplesReadBackFromASocket) {
  // One pair serves all the examples, so a byte left over or taken too many by one read would also
  // upset the next.
  SocketPair pair;
  ASSERT_TRUE(pair.Ok());
  LogCapture capture;
  for (const WorkedExample& example : WorkedExamples()) {
    SCOPED_TRACE(example.name);
    const QByteArray bytes = MakePacket("c", example.command, example.body);
    pair.Write(bytes);
    const Packet packet = ReadPacket(pair.reader);
    EXPECT_TRUE(IsValid(packet));
    // 29 is the magic plus the size and checksum fields, 23+4+2. For the registration this gives
    // 68-29-17 = 22.
    EXPECT_EQ(packet.headerSize, bytes.size() - 29 - example.body.size());
    EXPECT_EQ(packet.contextName, QByteArray("c"));
    EXPECT_EQ(packet.command, example.command);
    EXPECT_EQ(packet.bodySize, example.body.size());
    EXPECT_EQ(packet.bodyChecksum, Checksum(example.body));
    EXPECT_EQ(packet.body, example.body);
    EXPECT_EQ(pair.reader->bytesAvailable(), 0);
  }
  // An empty list demands that no error line was logged at all, not merely that none matched.
  ExpectErrorLines(capture, {});
}

namespace {

// The packet that damage tests send behind their bad bytes. Its context, id and recipient must
// stay in step with ExpectGoodPacket, and its default payload with the default there.
QByteArray GoodPacket(const QByteArray& payload = "payload") {
  return MakePacket("ctx", commandMessage, MakeMessageBody(7, "to", payload));
}

// Compares the decoded fields only; the sizes and checksums are left to IsValid and to the tests
// that name them.
void ExpectSamePacket(const Packet& packet, const QByteArray& contextName,
                      const QByteArray& command, const QByteArray& body) {
  EXPECT_TRUE(IsValid(packet));
  EXPECT_EQ(packet.contextName, contextName);
  EXPECT_EQ(packet.command, command);
  EXPECT_EQ(packet.body, body);
}

void ExpectGoodPacket(const Packet& packet, const QByteArray& payload = "payload") {
  ExpectSamePacket(packet, "ctx", commandMessage, MakeMessageBody(7, "to", payload));
}

// Runs the action synchronously, so the result covers its whole blocking time, waits included.
qint64 ElapsedMs(const std::function<void()>& action) {
  const qint64 start = TestClockMs();
  action();
  return TestClockMs() - start;
}

}  // namespace

TEST(Framing, RoundTripOverASocket) {
  // The names cover the empty string, non-ASCII text, a length over 255 that needs a second byte
  // of its length word, and an embedded NUL, given with an explicit size because a plain literal
  // would end at it.
  const QByteArray contextNames[] = {"", "c", QString::fromUtf8("Kontext-\xC3\xBC").toUtf8(),
                                     QByteArray(300, 'n'), QByteArray("with\0nul", 8)};
  const QByteArray commands[] = {commandMessage, commandResult, commandStatus, "x"};
  // Bodies are opaque to the framing: four zero bytes or random data travel under any of the
  // commands, and a RESULT may carry what was built as a MESSAGE body. The content has to fit only
  // once a body is parsed.
  const QByteArray bodies[] = {QByteArray(4, '\0'), MakeMessageBody(3, "b", "hello"),
                               RandomBytes(64 * 1024, 1)};
  SocketPair pair;
  ASSERT_TRUE(pair.Ok());
  LogCapture capture;
  for (const QByteArray& contextName : contextNames) {
    for (const QByteArray& command : commands) {
      for (const QByteArray& body : bodies) {
        // The name goes into the trace as hex, since it may hold a NUL or non-ASCII bytes; 20
        // digits show its first 10 bytes.
        SCOPED_TRACE(contextName.toHex().left(20).toStdString() + " " + command.toStdString() +
                     " " + std::to_string(body.size()));
        pair.Write(MakePacket(contextName, command, body));
        ExpectSamePacket(ReadPacket(pair.reader), contextName, command, body);
      }
    }
  }
  EXPECT_EQ(pair.reader->bytesAvailable(), 0);
  ExpectErrorLines(capture, {});
}

TEST(Framing, SmallestValidPacketIsMinPacketSize) {
  // 23+4+2 bytes in front, a header of 4+0+4+1+4+2 = 15 and a body of 4 come to 48. The context
  // name may be empty, while the command keeps one byte.
  const QByteArray bytes = MakePacket("", "X", QByteArray(4, '\0'));
  EXPECT_EQ(bytes.size(), minPacketSize);
  QBuffer buffer;
  buffer.setData(bytes);
  buffer.open(QIODevice::ReadOnly);
  ExpectSamePacket(ReadPacket(&buffer), "", "X", QByteArray(4, '\0'));
}

TEST(Framing, LargeBodyArrivingInPieces) {
  const QByteArray body = RandomBytes(1 << 20, 2);
  const QByteArray bytes = MakePacket("c", commandMessage, body);
  std::vector<QByteArray> pieces;
  // The packet is 29+22+1048576 = 1048627 bytes, so it goes out as 20 full pieces and a last one
  // of 48627. The body has to be gathered over many arrivals.
  for (int at = 0; at < bytes.size(); at += 50000) pieces.push_back(bytes.mid(at, 50000));
  SocketPair pair;
  ASSERT_TRUE(pair.Ok());
  LogCapture capture;
  Packet packet;
  {
    DelayedWriter writer(pair.writer.socketDescriptor(), pieces, 2);
    packet = ReadPacket(pair.reader);
  }
  ExpectSamePacket(packet, "c", commandMessage, body);
  ExpectErrorLines(capture, {});
}

// What stands before the magic is dropped without an error line. The good packet behind it must be
// found whole, even when the noise itself looks like the start of a magic.
TEST(Framing, BytesAroundTheMagicAreSkipped) {
  // Cut below to make near misses. After "<KESTRO" a second '<' breaks the match, and the real
  // magic starts one byte later: the scan has to weigh a mismatching byte as a possible new start.
  // The last case puts 4086 bytes in front, so the 23 bytes of magic lie at offsets 4086 to 4108,
  // across offset 4096.
  const QByteArray magicBytes = magic;
  const struct {
    const char* name;
    QByteArray before;
  } cases[] = {
      {"garbage", QByteArray("\x00\xFFjunk>:KESTRO:CORVEL", 21)},
      {"doubled first byte", "<"},
      {"many first bytes", "<<<<<<"},
      {"packet cut inside its magic", magicBytes.left(12)},
      {"magic short of its last byte", magicBytes.left(22) + "X"},
      {"magic with a wrong byte then a first byte", magicBytes.left(7) + "<"},
      {"long garbage across scan chunks", QByteArray(5000, 'x')},
      {"magic straddling a scan chunk", QByteArray(4096 - 10, 'y')},
  };
  SocketPair pair;
  ASSERT_TRUE(pair.Ok());
  LogCapture capture;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pair.Write(c.before + GoodPacket());
    ExpectGoodPacket(ReadPacket(pair.reader));
    EXPECT_EQ(pair.reader->bytesAvailable(), 0);
  }
  ExpectErrorLines(capture, {});
}

TEST(Framing, MagicSplitAcrossArrivalsIsFound) {
  const QByteArray bytes = GoodPacket();
  SocketPair pair;
  ASSERT_TRUE(pair.Ok());
  LogCapture capture;
  Packet packet;
  {
    // The first piece is a false start, and the magic is then cut after 5 and after 15 bytes. A
    // partial match has to survive the 100 ms pauses between arrivals.
    DelayedWriter writer(pair.writer.socketDescriptor(),
                         {"<<", bytes.left(5), bytes.mid(5, 10), bytes.mid(15)}, 100);
    packet = ReadPacket(pair.reader);
  }
  ExpectGoodPacket(packet);
  ExpectErrorLines(capture, {});
}

TEST(Framing, HeaderSizeBelowMinimumReturnsAtOnce) {
  // 13 bytes, as many as the first size tried claims. They must remain unread even then, so a
  // refused size leads to no header read.
  const QByteArray headerJunk = "ABCDEFGHIJKLM";
  // 13 is one short of the 14 bytes that two length words, a body size and a checksum take even
  // with both strings empty. 0x80000010 is negative as a signed value although its low bits read
  // 16, so a reader that lost the sign would take it for a plausible size.
  for (qint32 size : {13, 0, -1, std::numeric_limits<qint32>::min(), qint32(0x80000010)}) {
    SCOPED_TRACE(size);
    SocketPair pair;
    ASSERT_TRUE(pair.Ok());
    LogCapture capture;
    pair.Write(magic + ToBytes(size) + ToBytes(quint16(0x1234)) + headerJunk + GoodPacket());
    Packet packet;
    // The limit is under the 500 ms wait for a prefix field, so a read that waited for anything
    // more would fail here.
    EXPECT_LT(ElapsedMs([&] { packet = ReadPacket(pair.reader); }), 400);
    EXPECT_FALSE(IsValid(packet));
    // The refused size and its checksum are still reported in the packet, while the header fields
    // stay empty.
    EXPECT_EQ(packet.headerSize, size);
    EXPECT_EQ(packet.headerChecksum, 0x1234);
    EXPECT_TRUE(packet.command.isEmpty());
    EXPECT_EQ(pair.reader->bytesAvailable(), headerJunk.size() + GoodPacket().size());
    ExpectGoodPacket(ReadPacket(pair.reader));
    ExpectErrorLines(capture, {});
  }
}

// A header that fails its checksum can't be trusted for a body size, so the read stops right
// behind the header. The 19 body bytes are then skipped as noise by the next scan.
TEST(Framing, FlippedHeaderBitLeavesTheBodyForTheNextScan) {
  const QByteArray body = MakeMessageBody(1, "b", "hi");
  const QByteArray header = MakeHeader("c", commandMessage, body);
  // Made from the undamaged header, so the prefix carries the right size and the checksum that the
  // damaged header will miss.
  const QByteArray prefix = MakePrefix(header);
  // Context name length, context name, command, body size, body checksum.
  for (int at : {0, 4, 9, 16, static_cast<int>(header.size()) - 1}) {
    SCOPED_TRACE(at);
    QByteArray damaged = header;
    damaged[at] = static_cast<char>(damaged[at] ^ 0x10);
    SocketPair pair;
    ASSERT_TRUE(pair.Ok());
    LogCapture capture;
    pair.Write(prefix + damaged + body + GoodPacket());
    const Packet packet = ReadPacket(pair.reader);
    EXPECT_FALSE(IsValid(packet));
    EXPECT_EQ(packet.headerSize, header.size());
    EXPECT_TRUE(packet.contextName.isEmpty());
    EXPECT_TRUE(packet.command.isEmpty());
    EXPECT_TRUE(packet.body.isEmpty());
    // Exactly the header is consumed: its size came from the prefix, which is intact.
    EXPECT_EQ(pair.reader->bytesAvailable(), body.size() + GoodPacket().size());
    ExpectGoodPacket(ReadPacket(pair.reader));
    ExpectErrorLines(
        capture, {{corvelSource, "Invalid header checksum " + std::to_string(Checksum(damaged)) +
                                     " (expected: " + std::to_string(Checksum(header)) + ")"}});
  }
}

// Unlike a damaged header, a damaged body leaves the header usable: its size tells where the
// packet ends, so the whole packet is consumed and the next one starts the stream. Context and
// command are still reported; the body is dropped.
TEST(Framing, FlippedBodyBitConsumesThePacket) {
  const QByteArray body = MakeMessageBody(1, "b", "hi");
  const QByteArray intact = MakePacket("c", commandMessage, body);
  // For this packet 70-19 = 51. The offsets below count from there: 0 is in the id, 8 in the
  // length of the recipient, and the last one in the payload.
  const int bodyStart = intact.size() - body.size();
  for (int at : {0, 8, static_cast<int>(body.size()) - 1}) {
    SCOPED_TRACE(at);
    QByteArray damaged = intact;
    damaged[bodyStart + at] = static_cast<char>(damaged[bodyStart + at] ^ 0x01);
    SocketPair pair;
    ASSERT_TRUE(pair.Ok());
    LogCapture capture;
    pair.Write(damaged + GoodPacket());
    const Packet packet = ReadPacket(pair.reader);
    EXPECT_FALSE(IsValid(packet));
    EXPECT_EQ(packet.contextName, QByteArray("c"));
    EXPECT_EQ(packet.command, commandMessage);
    EXPECT_EQ(packet.bodySize, body.size());
    EXPECT_TRUE(packet.body.isEmpty());
    EXPECT_EQ(pair.reader->bytesAvailable(), GoodPacket().size());
    ExpectGoodPacket(ReadPacket(pair.reader));
    ExpectErrorLines(capture,
                     {{corvelSource, "Invalid body checksum " +
                                         std::to_string(Checksum(damaged.mid(bodyStart))) +
                                         " (expected: " + std::to_string(Checksum(body)) + ")"}});
  }
}

// Each header here matches its prefix, so the checksum passes and the fields themselves are what
// stops the read. Size and command refusals log nothing, while a field that can't be parsed logs
// one line.
TEST(Framing, UnusableHeaderLeavesTheBodyUnread) {
  const QByteArray body = "xyz";
  // The 3 bytes in the first case are one short of the least body. "12345" gives 5 bytes where
  // size and checksum need 6, and the cut name claims 40 bytes with 12 present.
  const struct {
    const char* name;
    QByteArray header;
    std::vector<ExpectedLine> lines;
  } cases[] = {
      {"body size 3",
       ToBytes(QByteArray("c")) + ToBytes(commandMessage) + ToBytes(qint32(3)) +
           ToBytes(Checksum(body)),
       {}},
      {"negative body size",
       ToBytes(QByteArray("c")) + ToBytes(commandMessage) + ToBytes(qint32(-5)) +
           ToBytes(Checksum(body)),
       {}},
      {"empty command",
       ToBytes(QByteArray("c")) + ToBytes(QByteArray()) + ToBytes(qint32(3)) +
           ToBytes(Checksum(body)) + "x",
       {}},
      {"no room for the body size",
       ToBytes(QByteArray("c")) + ToBytes(commandMessage) + "12345",
       {{corvelSource, "Can't parse a command"}}},
      {"context name cut",
       ToBytes(qint32(40)) + QByteArray(12, 'c'),
       {{corvelSource, "Can't parse a context name"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SocketPair pair;
    ASSERT_TRUE(pair.Ok());
    LogCapture capture;
    // The prefix is computed over the bad header, which keeps the checksum from hiding the fault
    // under test.
    pair.Write(MakePrefix(c.header) + c.header + body + GoodPacket());
    const Packet packet = ReadPacket(pair.reader);
    EXPECT_FALSE(IsValid(packet));
    EXPECT_TRUE(packet.body.isEmpty());
    EXPECT_EQ(pair.reader->bytesAvailable(), body.size() + GoodPacket().size());
    ExpectGoodPacket(ReadPacket(pair.reader));
    ExpectErrorLines(capture, c.lines);
  }
}

TEST(Framing, NoDataWaitsForTheScanAndTheSizeRead) {
  SocketPair pair;
  ASSERT_TRUE(pair.Ok());
  LogCapture capture;
  Packet packet;
  const qint64 elapsed = ElapsedMs([&] { packet = ReadPacket(pair.reader); });
  EXPECT_FALSE(IsValid(packet));
  EXPECT_EQ(packet.headerSize, 0);
  EXPECT_EQ(packet.headerChecksum, 0);
  // 1000 ms idle scan, then 500 ms for the size.
  EXPECT_GE(elapsed, 1400);
  // The upper bound is loose on purpose of load: it only catches a read that hangs on through
  // further waits, such as one for a header or a body.
  EXPECT_LE(elapsed, 4000);
  ExpectErrorLines(capture, {{ioSource, "Could't read 4 bytes. Have read only 0 (TIMEOUT)"},
                             {corvelSource, "Can't read a header size: 0"}});
  const std::vector<LogLine> lines = capture.Lines();
  ASSERT_FALSE(lines.empty());
  // The first line comes from the size read, after both waits. The idle scan ends without a line
  // of its own.
  EXPECT_GE(lines.front().atMs, 1400);
}

// The same waits shrunk; NoDataWaitsForTheScanAndTheSizeRead sits through
// the real ones.
TEST(Framing, PrefixBrokenOffWaitsThenGivesUp) {
  constexpr int scanMs = 100, prefixMs = 50, slackMs = 5;
  // A named object, so the short waits hold over all the cases below. A temporary would be gone
  // before the first read.
  ShrunkWaits waits{{&Waits::scanMs, scanMs}, {&Waits::prefixMs, prefixMs}};
  // The slack allows for timers that fire slightly early: 100+50-5 = 145 ms for a scan and a
  // field, 45 ms for a field alone.
  const qint64 scanThenPrefix = scanMs + prefixMs - slackMs, prefix = prefixMs - slackMs;
  const QByteArray magicBytes = magic;
  const ExpectedLine noSize[] = {{ioSource, "Could't read 4 bytes. Have read only 0 (TIMEOUT)"},
                                 {corvelSource, "Can't read a header size: 0"}};
  // Without its checksum the prefix still has a usable size, so the header
  // read follows; the peer's end of stream cuts that one short.
  const ExpectedLine headerAfterNoChecksum[] = {
      {corvelSource, "Can't read a header checksum: 0"},
      {ioSource, "Could't read 22 bytes. Have read only 0 (TIMEOUT)"},
      {corvelSource, "Can't parse a context name"}};
  // Where the bytes stop decides which wait runs out. Inside the magic the scan idles first and
  // the size read follows; behind the magic only a prefix field is waited for. A size that arrived
  // whole is kept as 22 even though its checksum did not.
  const struct {
    const char* name;
    QByteArray bytes;
    qint32 headerSize;
    std::vector<ExpectedLine> lines;
    qint64 minMs;
  } cases[] = {
      {"inside the magic", magicBytes.left(5), 0, {noSize[0], noSize[1]}, scanThenPrefix},
      {"after the magic", magicBytes, 0, {noSize[0], noSize[1]}, prefix},
      {"inside the size",
       magicBytes + "\x16",
       0,
       {{ioSource, "Could't read 4 bytes. Have read only 1 (TIMEOUT)"}, noSize[1]},
       prefix},
      {"after the size",
       magicBytes + ToBytes(qint32(22)),
       22,
       {{ioSource, "Could't read 2 bytes. Have read only 0 (TIMEOUT)"},
        headerAfterNoChecksum[0],
        headerAfterNoChecksum[1],
        headerAfterNoChecksum[2]},
       prefix},
      {"inside the checksum",
       magicBytes + ToBytes(qint32(22)) + "\xA2",
       22,
       {{ioSource, "Could't read 2 bytes. Have read only 1 (TIMEOUT)"},
        headerAfterNoChecksum[0],
        headerAfterNoChecksum[1],
        headerAfterNoChecksum[2]},
       prefix},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SocketPair pair;
    ASSERT_TRUE(pair.Ok());
    LogCapture capture;
    Packet packet;
    qint64 elapsed = 0;
    {
      // Its end of stream comes well after the prefix waits.
      DelayedWriter writer(pair.writer.socketDescriptor(), {c.bytes}, 0, c.minMs + 300);
      elapsed = ElapsedMs([&] { packet = ReadPacket(pair.reader); });
    }
    EXPECT_FALSE(IsValid(packet));
    EXPECT_EQ(packet.headerSize, c.headerSize);
    // One byte of the checksum is not used as half a value: the field stays 0, as if nothing had
    // come.
    EXPECT_EQ(packet.headerChecksum, 0);
    EXPECT_GE(elapsed, c.minMs);
    EXPECT_LE(elapsed, c.minMs + 3000);
    ExpectErrorLines(capture, c.lines);
  }
}

namespace {

// Caps this process's address space for the scope, so that an allocation for
// bytes that never arrived fails loudly. Sanitizers reserve huge shadow
// regions, so there the cap is left out.
class AddressSpaceCap {
 public:
  // extraBytes is the room allowed on top of what the process has mapped at this moment, not an
  // absolute limit.
  explicit AddressSpaceCap(qint64 extraBytes);
  ~AddressSpaceCap();

 private:
  // Set only once the cap is in force. It keeps the destructor from installing a limit that was
  // never read, for old starts as zeros.
  bool active = false;
  rlimit old{};
};

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
// The feature test sits in a nested condition because a compiler without __has_feature could not
// parse the call, even behind a defined() check on the same line.
#define CORVEL_TEST_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Both blocks may apply in one build. Defining a macro again is allowed as long as the replacement
// is identical, so the two values must stay the same.
#define CORVEL_TEST_SANITIZED 1
#endif

AddressSpaceCap::AddressSpaceCap(qint64 extraBytes) {
#ifndef CORVEL_TEST_SANITIZED
  QFile statm("/proc/self/statm");
  if (!statm.open(QIODevice::ReadOnly) || getrlimit(RLIMIT_AS, &old) != 0) return;
  // The first field of statm is the total mapped size in pages, the same quantity that RLIMIT_AS
  // bounds; hence the factor of the page size below.
  const qint64 pages = statm.readAll().split(' ').value(0).toLongLong();
  rlimit capped = old;
  // Only the soft limit is lowered. The hard limit is copied from old, which lets an unprivileged
  // process raise the soft one again in the destructor.
  capped.rlim_cur = static_cast<rlim_t>(pages * sysconf(_SC_PAGESIZE) + extraBytes);
  active = setrlimit(RLIMIT_AS, &capped) == 0;
#else
  Q_UNUSED(extraBytes);
#endif
}

AddressSpaceCap::~AddressSpaceCap() {
  if (active) setrlimit(RLIMIT_AS, &old);
}

}  // namespace

TEST(Framing, HugeDeclaredSizeAllocatesOnlyWhatArrived) {
  const QByteArray tenBytes = "0123456789";
  // The largest size, and one that Qt could still allocate in one piece.
  for (qint32 huge : {std::numeric_limits<qint32>::max(), qint32(0x7FF00000)}) {
    SCOPED_TRACE(huge);
    SocketPair pair;
    ASSERT_TRUE(pair.Ok());
    LogCapture capture;
    pair.Write(tenBytes);
    // The peer goes away, so the read ends at once instead of after its wait.
    pair.writer.disconnectFromServer();
    QByteArray got;
    {
      // 256 MiB is ample for ten bytes but far below the nearly 2 GiB declared. The block ends
      // before the expectations, so they run without the cap.
      AddressSpaceCap cap(256 << 20);
      got = ReadBytes(pair.reader, huge, CurrentWaits().readMs);
    }
    // A short read hands back what came instead of dropping it, and the error line gives both the
    // size asked for and the 10 bytes read.
    EXPECT_EQ(got, tenBytes);
    ExpectErrorLines(capture, {{ioSource, "Could't read " + std::to_string(huge) +
                                              " bytes. Have read only 10 (TIMEOUT)"}});
  }
}

TEST(Framing, SizesOverTheLimitsAreRefusedUnread) {
  const QByteArray tenBytes = "0123456789";
  // One byte over the limit, so the comparison is tested at its edge.
  const qint32 overBody = maxBodySize + 1;
  // The body checksum is arbitrary, since a refused body is never compared with it. The prefix
  // made from this header is right, so the header is accepted and the body size is what gets
  // refused.
  const QByteArray bigBodyHeader = ToBytes(QByteArray("c")) + ToBytes(commandMessage) +
                                   ToBytes(overBody) + ToBytes(quint16(0x5555));
  const struct {
    const char* name;
    QByteArray bytes;
    std::string line;
  } cases[] = {
      {"body", MakePrefix(bigBodyHeader) + bigBodyHeader + tenBytes,
       "Refused a packet body of " + std::to_string(overBody) +
           " bytes (limit: " + std::to_string(maxBodySize) + ")"},
      {"header", magic + ToBytes(qint32(maxHeaderSize + 1)) + ToBytes(quint16(0x5555)) + tenBytes,
       "Refused a packet header of " + std::to_string(maxHeaderSize + 1) +
           " bytes (limit: " + std::to_string(maxHeaderSize) + ")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SocketPair pair;
    ASSERT_TRUE(pair.Ok());
    LogCapture capture;
    pair.Write(c.bytes);
    const Packet packet = ReadPacket(pair.reader);
    EXPECT_FALSE(IsValid(packet));
    // A single line means the refusal came before any attempt to read: a short read or a checksum
    // mismatch would have added another.
    ExpectErrorLines(capture, {{corvelSource, c.line}});
    // What follows the refused size is left for the next scan.
    EXPECT_EQ(pair.reader->bytesAvailable(), tenBytes.size());
  }
}

// The time-out starts afresh with each arrival. Five pieces 150 ms apart have gaps that add up to
// 600 ms, the full time-out, yet all 25 bytes are read without an error. With one piece and then
// silence, the 300 ms run out and the 5 bytes are returned.
TEST(Framing, ReadBytesTimeOutBoundsEachWait) {
  const struct {
    const char* name;
    std::vector<QByteArray> pieces;
    int delayMs;
    qint64 count;
    int timeoutMs;
    QByteArray expected;
    std::vector<ExpectedLine> lines;
    qint64 minMs;
  } cases[] = {
      {"pieces within every wait",
       {"aaaaa", "bbbbb", "ccccc", "ddddd", "eeeee"},
       150,
       25,
       600,
       "aaaaabbbbbcccccdddddeeeee",
       {},
       600},
      {"a gap longer than the wait",
       {"aaaaa"},
       50,
       25,
       300,
       "aaaaa",
       {{ioSource, "Could't read 25 bytes. Have read only 5 (TIMEOUT)"}},
       300},
      {"nothing asked", {}, 0, 0, 5000, "", {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SocketPair pair;
    ASSERT_TRUE(pair.Ok());
    LogCapture capture;
    QByteArray got;
    qint64 elapsed = 0;
    {
      DelayedWriter writer(pair.writer.socketDescriptor(), c.pieces, c.delayMs);
      elapsed = ElapsedMs([&] { got = ReadBytes(pair.reader, c.count, c.timeoutMs); });
    }
    EXPECT_EQ(got, c.expected);
    EXPECT_GE(elapsed, c.minMs);
    // For the case that asks for nothing this bound is 2000 ms, well under its time-out of 5000,
    // so it also proves that a count of 0 doesn't wait.
    EXPECT_LE(elapsed, c.minMs + 2000);
    ExpectErrorLines(capture, c.lines);
  }
}

// Both packets and the noise between them are there from the start. A QBuffer gets no later
// arrivals, so waiting on it fails at once, and the third read ends early with the same lines as a
// silent socket.
TEST(Framing, ReadsFromABufferWithoutWaiting) {
  QBuffer buffer;
  buffer.setData(GoodPacket("one") + "noise" + GoodPacket("two"));
  ASSERT_TRUE(buffer.open(QIODevice::ReadOnly));
  LogCapture capture;
  ExpectGoodPacket(ReadPacket(&buffer), "one");
  ExpectGoodPacket(ReadPacket(&buffer), "two");
  Packet last;
  EXPECT_LT(ElapsedMs([&] { last = ReadPacket(&buffer); }), 400);
  EXPECT_FALSE(IsValid(last));
  ExpectErrorLines(capture, {{ioSource, "Could't read 4 bytes. Have read only 0 (TIMEOUT)"},
                             {corvelSource, "Can't read a header size: 0"}});
}

namespace {

// Flattens both ways of reading into one comparable form. The split flag is kept apart from the
// body, so a test can demand equal bytes and still see which way was taken.
struct ReadOutcome {
  bool valid = false;
  QByteArray body;  // the fields in front and the payload read apart, joined
  bool split = false;
  std::vector<std::string> lines;
};

// bytes arrive in pieces over a real socket whose peer then ends the stream.
ReadOutcome ReadOver(const QByteArray& bytes, bool withSplit) {
  SocketPair pair;
  EXPECT_TRUE(pair.Ok());
  std::vector<QByteArray> pieces;
  for (int at = 0; at < bytes.size(); at += 40000) pieces.push_back(bytes.mid(at, 40000));
  LogCapture capture;
  Packet packet;
  MessageBody split;
  {
    DelayedWriter writer(pair.writer.socketDescriptor(), pieces, 1, 0);
    // A null pointer asks for the plain read of the whole body; otherwise the read may fill split,
    // but doesn't have to.
    packet = ReadPacket(pair.reader, withSplit ? &split : nullptr);
  }
  // When nothing was split the message is null and adds nothing, so the sum is the body in either
  // case. isNull marks a message that was never filled, which isEmpty could not tell from an empty
  // one.
  return {IsValid(packet), packet.body + split.message, !split.message.isNull(), capture.Texts()};
}

// fromEnd counts from 1, the last byte, up to the size; 0 would index past the end. The array is
// taken by value, so the caller's copy stays intact.
QByteArray WithFlippedByte(QByteArray bytes, int fromEnd) {
  bytes[bytes.size() - fromEnd] = static_cast<char>(bytes[bytes.size() - fromEnd] ^ 0x20);
  return bytes;
}

}  // namespace

// A large payload read straight into a buffer of its own: whatever comes, the
// reader sees what one read of the whole body gives (the same bytes, checks
// and lines); only a body that is exactly an id, a name and a large payload
// is read apart.
TEST(Framing, PayloadReadApartMatchesTheWholeBodyRead) {
  const QByteArray large = RandomBytes(64 * 1024, 5);
  const QByteArray good = MakePacket("c", commandMessage, MakeMessageBody(3, "sender", large));
  QByteArray farName = MakeMessageBody(3, "sender", large);
  // Offset 8 is the length word of the name, right behind the id. It is set to the full body size,
  // 8+4+6+4+65536 = 65558, and only 65546 bytes follow it, so the name can't fit. MakePacket runs
  // later, so the checksums still match and only the layout is wrong.
  farName.replace(8, 4, ToBytes(qint32(farName.size())));
  QByteArray negativeName = MakeMessageBody(3, "sender", large);
  negativeName.replace(8, 4, ToBytes(qint32(-1)));
  // The cut cases count back from the end. Without the payload, 4 length bytes, 6 name bytes and 8
  // id bytes remain in the body: taking 8 more leaves "se" of the name, and taking 20 leaves 2
  // bytes of the id.
  const struct {
    const char* name;
    QByteArray bytes;
    bool split;
  } cases[] = {
      {"payload at the threshold", good, true},
      {"payload one byte short of it",
       MakePacket("c", commandMessage, MakeMessageBody(3, "sender", large.left(large.size() - 1))),
       false},
      {"a byte after the payload",
       MakePacket("c", commandMessage, MakeMessageBody(3, "sender", large) + "x"), false},
      {"a name past the body", MakePacket("c", commandMessage, farName), false},
      {"a negative name length", MakePacket("c", commandMessage, negativeName), false},
      {"a large RESULT", MakePacket("c", commandResult, MakeResultBody(3, "OK", large)), false},
      {"a flipped payload byte", WithFlippedByte(good, 100), false},
      {"the stream ends in the payload", good.left(good.size() - 1000), false},
      {"the stream ends in the name", good.left(good.size() - large.size() - 8), false},
      {"the stream ends in the id", good.left(good.size() - large.size() - 20), false},
  };
  const ShrunkWaits waits({{&Waits::readMs, 300}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The plain read is the reference, so the table needs no expected validity, bytes or lines; it
    // states only whether a split must happen.
    const ReadOutcome whole = ReadOver(c.bytes, false);
    const ReadOutcome apart = ReadOver(c.bytes, true);
    EXPECT_EQ(apart.split, c.split);
    EXPECT_EQ(apart.valid, whole.valid);
    EXPECT_EQ(apart.body, whole.body);
    EXPECT_EQ(apart.lines, whole.lines);
  }
}

// The host's read of a large MESSAGE straight into the packet it forwards:
// the same forward bytes as the read and build one after the other, the same
// lines, and a buffer still held elsewhere is left as it is.
TEST(Framing, PayloadReadIntoTheForwardMatchesTheBuiltForward) {
  const QByteArray large = RandomBytes(1 << 20, 9);
  const QByteArray good = MakePacket("c", commandMessage, MakeMessageBody(5, "to", large));
  const struct {
    const char* name;
    QByteArray bytes;
    bool built;
  } cases[] = {
      {"a large payload", good, true},
      {"to everyone", MakePacket("c", commandMessage, MakeMessageBody(5, "", large)), true},
      {"a small payload", MakePacket("c", commandMessage, MakeMessageBody(5, "to", "hi")), false},
      {"a byte after the payload",
       MakePacket("c", commandMessage, MakeMessageBody(5, "to", large) + "x"), false},
      {"a flipped payload byte", WithFlippedByte(good, 7), false},
  };
  const QByteArray sender = "sender";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QBuffer plain;
    plain.setData(c.bytes);
    plain.open(QIODevice::ReadOnly);
    LogCapture plainLogs;
    const Packet expected = ReadPacket(&plain);
    QByteArray built;
    // Only a valid packet has a body to parse. Otherwise built stays empty, and the direct read
    // has to report that it built nothing.
    if (IsValid(expected)) {
      MessageId msgId = 0;
      ByteView recipient, message;
      ParseMessageBodyView(expected.body, msgId, recipient, message);
      MakeForwardPacket(built, "c", sender, message, expected);
    }
    // Copied before the direct reads begin to log, so the reference can't pick up their lines.
    const std::vector<std::string> plainLines = plainLogs.Texts();

    for (const bool held : {false, true}) {
      SCOPED_TRACE(held ? "buffer held elsewhere" : "buffer of its own");
      QBuffer direct;
      direct.setData(c.bytes);
      direct.open(QIODevice::ReadOnly);
      LogCapture directLogs;
      // 2 MiB is more than the 1 MiB payload with its framing, so the buffer starts out larger
      // than the result, and the comparison below also checks that it ends at the right length.
      QByteArray into(2 << 20, 'q');
      // Copying a QByteArray shares its data until one side is written. The holder thus makes into
      // a shared buffer, and a write that bypassed the detach would show up in it.
      const QByteArray holder = held ? into : QByteArray();
      ForwardRead read;
      const Packet packet = ReadPacketToForward(&direct, into, "c", sender, read);
      EXPECT_EQ(read.built, c.built);
      EXPECT_EQ(IsValid(packet), IsValid(expected));
      EXPECT_EQ(directLogs.Texts(), plainLines);
      if (held) {
        EXPECT_EQ(holder, QByteArray(2 << 20, 'q'));
      }
      // Without a forward there is no promise about into or the read's fields, so nothing more is
      // compared.
      if (!read.built) continue;
      // A plain comparison keeps a failure from printing a megabyte of bytes twice.
      EXPECT_TRUE(into == built);
      EXPECT_EQ(read.msgId, 5);
      // The conversion to std::string makes this compare text; two char pointers would compare
      // addresses.
      EXPECT_EQ(read.recipient, c.name == std::string("to everyone") ? "" : "to");
    }
  }
}

namespace {

// What a read leaves behind and logs is kept beside the packet, as two reads can return the same
// packet and still leave the stream in different places.
struct ReadSeen {
  Packet packet;
  qint64 left = 0;  // bytes still buffered behind the read
  std::vector<std::pair<std::string, std::string>> lines;
};

// Reads one packet from bytes written to a real socket. The first inQt bytes
// are in Qt's buffer before the read begins; with the rest already sent
// (whole), else arriving while the read waits. inQt 0 leaves every byte to
// the read from the stream.
ReadSeen ReadWithBuffered(const QByteArray& bytes, int inQt, bool whole) {
  SocketPair pair;
  EXPECT_TRUE(pair.Ok());
  pair.Write(whole ? bytes : bytes.left(inQt));
  // Waiting is what moves bytes from the socket into Qt's buffer. With inQt 0 the loop asks for
  // nothing, so the bytes stay outside that buffer until the read itself fetches them.
  while (pair.reader->bytesAvailable() < inQt && pair.reader->waitForReadyRead(5000)) {
  }
  EXPECT_EQ(pair.reader->bytesAvailable(), inQt);
  LogCapture capture;
  ReadSeen seen;
  {
    const std::vector<QByteArray> rest = {whole ? QByteArray() : bytes.mid(inQt)};
    // With everything already sent the writer gets no pieces. Otherwise the rest follows as one
    // piece after 20 ms, when the read has used up what was buffered.
    DelayedWriter writer(pair.writer.socketDescriptor(), whole ? std::vector<QByteArray>() : rest,
                         20);
    seen.packet = ReadPacket(pair.reader);
  }
  // Pulls in what the read left in the socket, so that left counts the same bytes whether or not
  // they had reached Qt's buffer during the read.
  while (pair.reader->waitForReadyRead(0)) {
  }
  seen.left = pair.reader->bytesAvailable();
  seen.lines = FilesAndTexts(capture);
  return seen;
}

// Compares each packet field by itself, so a failure names the one that differs. Times are not
// compared, since the two reads get their bytes at different moments.
void ExpectSameRead(const ReadSeen& seen, const ReadSeen& expected) {
  EXPECT_EQ(IsValid(seen.packet), IsValid(expected.packet));
  EXPECT_EQ(seen.packet.headerSize, expected.packet.headerSize);
  EXPECT_EQ(seen.packet.headerChecksum, expected.packet.headerChecksum);
  EXPECT_EQ(seen.packet.contextName, expected.packet.contextName);
  EXPECT_EQ(seen.packet.command, expected.packet.command);
  EXPECT_EQ(seen.packet.bodySize, expected.packet.bodySize);
  EXPECT_EQ(seen.packet.bodyChecksum, expected.packet.bodyChecksum);
  EXPECT_EQ(seen.packet.body, expected.packet.body);
  EXPECT_EQ(seen.left, expected.left);
  EXPECT_EQ(seen.lines, expected.lines);
}

}  // namespace

// A packet that is all in Qt's buffer is taken in one step; whatever is wrong
// with it, the outcome, what is left behind it and the lines are those of the
// read from the stream. Each is followed by a good packet, as in a stream.
TEST(Framing, PacketInQtsBufferReadsAsFromTheStream) {
  const QByteArray body = MakeMessageBody(1, "b", "hi");
  const QByteArray header = MakeHeader("c", commandMessage, body);
  const QByteArray overBodyHeader = ToBytes(QByteArray("c")) + ToBytes(commandMessage) +
                                    ToBytes(qint32(maxBodySize + 1)) + ToBytes(quint16(1));
  // Ends in 5 bytes where the body size and checksum need 6, so the command before them can't be
  // completed into a usable header.
  const QByteArray cutHeader = ToBytes(QByteArray("c")) + ToBytes(commandMessage) + "12345";
  const QByteArray intact = MakePrefix(header) + header + body;
  // The header ends here with 4 bytes of body size and 2 of checksum, so bodyStart - 5 is the
  // second byte of the size; flipping 0x10 there adds 4096 to it. The size field of the prefix
  // starts at magicSize, its checksum at magicSize + 4, and the header at magicSize + 6.
  const int bodyStart = intact.size() - body.size();
  const struct {
    const char* name;
    QByteArray bytes;
  } cases[] = {
      {"a MESSAGE", intact},
      {"a RESULT", MakePacket("c", commandResult, MakeResultBody(3, wordOk, ""))},
      {"a STATUS", MakePacket("c", commandStatus, MakeStatusBody({"a", "b"}))},
      {"a head longer than the first look", MakePacket(QByteArray(300, 'n'), commandResult, body)},
      {"a head longer than any look", MakePacket(QByteArray(1100, 'n'), commandResult, body)},
      {"noise in front", "<KES" + intact},
      {"a flipped header checksum", Flipped(intact, magicSize + 4, 0x01)},
      {"a flipped context name", Flipped(intact, magicSize + 6 + 4, 0x10)},
      {"a flipped body size", Flipped(intact, bodyStart - 5, 0x10)},
      {"a flipped body byte", Flipped(intact, bodyStart + 8, 0x01)},
      {"a header size below the least",
       magic + ToBytes(qint32(13)) + ToBytes(quint16(0)) + QByteArray(13, 'h')},
      {"a header size over the limit",
       magic + ToBytes(qint32(maxHeaderSize + 1)) + ToBytes(quint16(0)) + "0123456789"},
      {"a body size over the limit", MakePrefix(overBodyHeader) + overBodyHeader},
      {"a command cut short", MakePrefix(cutHeader) + cutHeader + "xyz"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const QByteArray bytes = c.bytes + GoodPacket();
    // The stream read sets the expectation. Both calls get the same bytes, all sent beforehand,
    // and differ only in how many are in Qt's buffer when the read starts: none here, all of them
    // in the next call.
    const ReadSeen fromStream = ReadWithBuffered(bytes, 0, true);
    ExpectSameRead(ReadWithBuffered(bytes, static_cast<int>(bytes.size()), true), fromStream);
  }
}

// A packet of which only a part is in Qt's buffer, cut at each field of its
// prefix and header and inside its body, reads as the packet that came whole.
TEST(Framing, PacketCutAcrossTwoArrivalsReadsAsWhole) {
  const QByteArray body = MakeResultBody(3, wordNotWritten, "late");
  const QByteArray bytes = MakePacket("ctx", commandResult, body);
  const int bodyStart = bytes.size() - body.size();
  const ReadSeen whole = ReadWithBuffered(bytes, static_cast<int>(bytes.size()), true);
  // Checks the reference itself against the inputs; without this, two equally wrong reads would
  // pass as the same.
  ExpectSamePacket(whole.packet, "ctx", commandResult, body);
  // The cuts fall inside and at the end of the magic, inside the header size, before and inside
  // its checksum, before the header, behind the name length, before the body size, inside the body
  // checksum, and before, inside and one byte short of the end of the body. With a cut at 1 only
  // the first '<' is buffered.
  for (int at : {1, magicSize - 1, magicSize, magicSize + 2, magicSize + 4, magicSize + 5,
                 magicSize + 6, magicSize + 6 + 4, bodyStart - 6, bodyStart - 1, bodyStart,
                 bodyStart + 5, static_cast<int>(bytes.size()) - 1}) {
    SCOPED_TRACE(at);
    ExpectSameRead(ReadWithBuffered(bytes, at, false), whole);
  }
}
