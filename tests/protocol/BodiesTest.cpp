/*
 * Checks the wire format in both directions: integers, length-prefixed strings and lists, the
 * message, result and status bodies, the packet header, the validity rules and the error words.
 * The tests mainly walk tables of bytes, run a parser or builder on them and compare fields,
 * offsets or logged lines. Malformed input is put together by the small helpers below, while a
 * builder that takes a shortcut is compared with a packet composed step by step. Bad input must
 * end in default or untouched outputs; the message, result and header parsers also log one line
 * for the first field that fails, and the status parser logs none.
 */
#include <gtest/gtest.h>

#include <QBuffer>
#include <limits>

#include "Protocol.h"
#include "ProtocolTestUtil.h"

using namespace Kestro::Corvel;
using namespace CorvelTest;

namespace {

// A string travels as a 4-byte little-endian length followed by its bytes: Lp("bob") is 03 00 00
// 00 62 6f 62.
QByteArray Lp(const QByteArray& bytes) { return ToBytes(bytes); }
QByteArray Id(qint64 id) { return ToBytes(id); }
// A bare length or count, so that a case can claim more than it delivers: Length(5) + "ab"
// promises 5 bytes and has 2 behind it.
QByteArray Length(qint32 length) { return ToBytes(length); }

// The field whose text must be logged. Second also covers a body too short for the 8-byte id: the
// parsers have no text for the id and report the first string instead.
enum class Fails { None, Second, Third };

// One layout, two parsers: each case runs through both with their own texts.
struct IdAndStringsCase {
  const char* name;
  QByteArray body;
  // The expected fields hold for failing cases too: what was read before the failure is kept, the
  // rest stays 0 or empty.
  qint64 id;
  QByteArray first;
  QByteArray second;
  Fails fails;
};

}  // namespace

TEST(Bodies, MessageAndResultParsers) {
  // The extreme lengths aim at the bounds check. 0x7FFFFFFD + 4 is 0x80000001, which is negative
  // in 32 bits, so a sum taken in that width would look small enough to pass. Bodies of 4 to 7
  // bytes must give id 0, not an id made of the bytes that are there.
  const IdAndStringsCase cases[] = {
      {"whole body", Id(5) + Lp("bob") + Lp("hello"), 5, "bob", "hello", Fails::None},
      {"empty strings", Id(2) + Lp("") + Lp(""), 2, "", "", Fails::None},
      {"trailing bytes ignored", Id(9) + Lp("x") + Lp("y") + "tail", 9, "x", "y", Fails::None},
      {"negative id", Id(-3) + Lp("a") + Lp("b"), -3, "a", "b", Fails::None},
      {"id only", Id(4), 4, "", "", Fails::Second},
      {"length 5 with 2 bytes behind", Id(11) + Length(5) + "ab", 11, "", "", Fails::Second},
      {"second length cut", Id(11) + "\x01\x00", 11, "", "", Fails::Second},
      {"second length negative", Id(6) + Length(-1) + "abcd", 6, "", "", Fails::Second},
      {"second length top bit", Id(6) + Length(qint32(0x80000001)) + "abcd", 6, "", "",
       Fails::Second},
      {"second length plus 4 overflows", Id(6) + Length(0x7FFFFFFD) + "abcd", 6, "", "",
       Fails::Second},
      {"third field missing", Id(8) + Lp("who"), 8, "who", "", Fails::Third},
      {"third field cut", Id(8) + Lp("who") + Length(10) + "short", 8, "who", "", Fails::Third},
      {"third length negative", Id(8) + Lp("who") + Length(-7), 8, "who", "", Fails::Third},
      {"third length plus 4 overflows", Id(8) + Lp("who") + Length(0x7FFFFFFF), 8, "who", "",
       Fails::Third},
      {"empty body", "", 0, "", "", Fails::Second},
      {"4 bytes", "\x01\x02\x03\x04", 0, "", "", Fails::Second},
      {"5 bytes", "\x01\x02\x03\x04\x05", 0, "", "", Fails::Second},
      {"6 bytes", "\x01\x02\x03\x04\x05\x06", 0, "", "", Fails::Second},
      {"7 bytes", "\x01\x02\x03\x04\x05\x06\x07", 0, "", "", Fails::Second},
  };
  for (const IdAndStringsCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A failing case expects exactly one line, so a parser has to stop at its first bad field and
    // not report the third after the second.
    auto lines = [&](const char* second, const char* third) {
      if (c.fails == Fails::Second) return std::vector<ExpectedLine>{{corvelSource, second}};
      if (c.fails == Fails::Third) return std::vector<ExpectedLine>{{corvelSource, third}};
      return std::vector<ExpectedLine>{};
    };
    {
      LogCapture capture;
      const MessageBody message = ParseMessageBody(c.body);
      EXPECT_EQ(message.msgId, c.id);
      EXPECT_EQ(message.clientName, c.first);
      EXPECT_EQ(message.message, c.second);
      ExpectErrorLines(capture, lines("Can't parse a client name", "Can't parse a message"));
      // The body-consuming parser: the same fields, null where nothing was read.
      LogCapture movedCapture;
      // Built from pointer and size to get a deep copy. A plain copy of c.body would share its
      // storage, and the parser would then be handed bytes that someone else still holds.
      QByteArray owned(c.body.constData(), c.body.size());
      const MessageBody moved = ParseMessageBody(std::move(owned));
      EXPECT_EQ(moved.msgId, message.msgId);
      EXPECT_EQ(moved.clientName, message.clientName);
      EXPECT_EQ(moved.message, message.message);
      // QByteArray's == takes null and empty as equal, so the difference between "not read" and
      // "read, but empty" needs a comparison of its own.
      EXPECT_EQ(moved.message.isNull(), message.message.isNull());
      ExpectErrorLines(movedCapture, lines("Can't parse a client name", "Can't parse a message"));
      // The borrowing parser: views into the body with the same bytes.
      LogCapture viewCapture;
      // Starts at a value that the short bodies do not expect: they want 0, so the parser must
      // write the id even when it cannot read one.
      MessageId id = -1;
      ByteView name, payload;
      ParseMessageBodyView(c.body, id, name, payload);
      EXPECT_EQ(id, message.msgId);
      // The views own nothing and point into c.body, which outlives them here; they are copied
      // into arrays just to be compared.
      EXPECT_EQ(QByteArray(name.data, int(name.size)), message.clientName);
      EXPECT_EQ(QByteArray(payload.data, int(payload.size)), message.message);
      ExpectErrorLines(viewCapture, lines("Can't parse a client name", "Can't parse a message"));
    }
    {
      // The same bytes read as a result: the layout matches that of a message, and only the logged
      // texts differ.
      LogCapture capture;
      const ResultBody result = ParseResultBody(c.body);
      EXPECT_EQ(result.msgId, c.id);
      EXPECT_EQ(result.errorCode, c.first);
      EXPECT_EQ(result.errorDescription, c.second);
      ExpectErrorLines(capture,
                       lines("Can't parse an error code", "Can't parse an error description"));
    }
  }
}

TEST(Bodies, BuildersReadBack) {
  // The explicit size keeps the zero bytes. Without it the array would end at the first one and
  // the payload would be empty.
  const QByteArray payload("\0\xFFpay\0load", 10);
  const MessageBody message = ParseMessageBody(MakeMessageBody(42, "recipient", payload));
  EXPECT_EQ(message.msgId, 42);
  EXPECT_EQ(message.clientName, QByteArray("recipient"));
  EXPECT_EQ(message.message, payload);
  const qint64 biggest = std::numeric_limits<qint64>::max();
  const ResultBody result = ParseResultBody(MakeResultBody(biggest, wordNoRecipient, "why"));
  EXPECT_EQ(result.msgId, biggest);
  EXPECT_EQ(result.errorCode, wordNoRecipient);
  EXPECT_EQ(result.errorDescription, QByteArray("why"));
  // The empty name must survive as an entry, and 1000 (0x03E8) needs more than the lowest byte of
  // the length.
  const QVector<QByteArray> names = {"", "a", "ab", QByteArray(1000, 'z')};
  EXPECT_EQ(ParseStatusBody(MakeStatusBody(names)).members, names);
}

TEST(Bodies, OneBufferPacketEqualsTheComposedOne) {
  const QByteArray big(300000, 'q');
  // The ids include a negative one and 1 << 40, which is lost if the id passes through 32 bits.
  const struct {
    QByteArray context, command;
    qint64 id;
    QByteArray first, second;
  } cases[] = {
      {"c", commandMessage, 1, "b", "hi"},
      {"", commandMessage, 0, "", ""},
      {"ctx", commandResult, -7, wordNoRecipient, QByteArray()},
      {"a longer context name", commandMessage, 1LL << 40, "someone", big},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first.constData());
    const QByteArray composed =
        MakePacket(c.context, c.command, MakeMessageBody(c.id, c.first, c.second));
    // Both shortcuts must match this reference, checksums included. The head therefore has to
    // account for the size and checksum of the second string although it leaves out its bytes.
    EXPECT_EQ(MakeIdAndTwoStringsPacket(c.context, c.command, c.id, c.first, c.second), composed);
    // The head a sender writes in front of the caller's own bytes.
    EXPECT_EQ(MakeIdAndTwoStringsHead(c.context, c.command, c.id, c.first, c.second) + c.second,
              composed);
  }
  // A shared body is copied from, never changed.
  const QByteArray body = MakeMessageBody(3, "n", "payload");
  // Moving from shared does not make the storage exclusive, since body still refers to it. A
  // parser that cut the message out in place would change body as well.
  QByteArray shared = body;
  const MessageBody parsed = ParseMessageBody(std::move(shared));
  EXPECT_EQ(parsed.message, QByteArray("payload"));
  EXPECT_EQ(body, MakeMessageBody(3, "n", "payload"));
}

// The server's forward, built in a reused buffer with the checksum derived
// from the received body, is byte for byte the packet built from scratch.
TEST(Bodies, ForwardPacketEqualsTheComposedOne) {
  const struct {
    QByteArray recipient, sender, payload;
  } cases[] = {
      {"b", "a", "hi"},                       // small: a full pass
      {"", "sender", QByteArray(5000, 'x')},  // derived, sender longer
      {"a long recipient name", "s", QByteArray(70000, 'y')},
      {"r", "s", QByteArray()},
  };
  // Carried from case to case: the last payload is empty after one of 70000 bytes, so leftovers of
  // a longer packet would show.
  QByteArray buffer;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload.size());
    QBuffer wire;
    wire.setData(MakePacket("ctx", commandMessage, MakeMessageBody(9, c.recipient, c.payload)));
    wire.open(QIODevice::ReadOnly);
    const Packet received = ReadPacket(&wire);
    ASSERT_TRUE(IsValid(received));
    MessageId id = 0;
    ByteView recipient, message;
    // message points into received.body, so received must stay alive and unchanged until the
    // forward is built.
    ParseMessageBodyView(received.body, id, recipient, message);
    MakeForwardPacket(buffer, "ctx", c.sender, message, received);
    // The forward differs from the received packet in two fields: the id becomes 0 and the sender
    // takes the recipient's place.
    EXPECT_EQ(buffer, MakePacket("ctx", commandMessage, MakeMessageBody(0, c.sender, c.payload)));
  }
  // A buffer someone still holds is left alone.
  const QByteArray held = buffer;
  // The one-byte payload gets its correct checksum although the default Packet has none to derive
  // it from.
  MakeForwardPacket(buffer, "ctx", QByteArray("z"), ByteView("w", 1), Packet());
  EXPECT_EQ(held, MakePacket("ctx", commandMessage, MakeMessageBody(0, "s", QByteArray())));
  EXPECT_EQ(buffer, MakePacket("ctx", commandMessage, MakeMessageBody(0, "z", "w")));
}

TEST(Bodies, StatusParser) {
  // A count is checked against the bytes behind it: 5 entries need at least 5 * 4 = 20 bytes for
  // their lengths, and "abcdefgh" with its own length gives 12. 0x40000001 * 4 is 0x100000004,
  // which wraps to 4 in 32 bits and would seem to fit the 5 bytes present. One bad entry discards
  // the names read before it.
  const struct {
    const char* name;
    QByteArray body;
    QVector<QByteArray> members;
  } cases[] = {
      {"two names", Length(2) + Lp("a") + Lp("b"), {"a", "b"}},
      {"trailing bytes ignored", Length(1) + Lp("a") + "more", {"a"}},
      {"empty name", Length(1) + Lp(""), {""}},
      {"count 0", Length(0), {}},
      {"count 0 with bytes behind", Length(0) + Lp("a"), {}},
      {"count beyond the bytes", Length(3) + Lp("a") + Lp("b"), {}},
      {"count fails the quick test", Length(5) + Lp("abcdefgh"), {}},
      {"entry cut", Length(2) + Lp("a") + Length(4) + "bc", {}},
      {"entry length negative", Length(1) + Length(-1) + "abcd", {}},
      {"count negative", Length(-1) + Lp("a"), {}},
      {"count times 4 beyond 32 bits", Length(0x40000001) + Lp("a"), {}},
      {"count top bit", Length(qint32(0x80000000)), {}},
      {"3 bytes", "\x01\x00\x00", {}},
      {"empty body", "", {}},
  };
  LogCapture capture;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const StatusBody status = ParseStatusBody(c.body);
    EXPECT_EQ(status.members, c.members);
    // Validity means at least one member, so a well-formed count of 0 is as invalid as a body that
    // failed to parse.
    EXPECT_EQ(IsValid(status), !c.members.isEmpty());
  }
  ExpectErrorLines(capture, {});
}

TEST(Bodies, ListReaderAdvancesOnlyOnSuccess) {
  // The offset is a running total, not an index into data: reading starts at the first byte of
  // data although the offset is 100. Success adds the bytes used, 4 for the count, 6 for "ab" and
  // 5 for "c", which makes 115 and leaves "rest" uncounted.
  const struct {
    const char* name;
    QByteArray data;
    bool ok;
    QVector<QByteArray> list;
    qint64 offset;
  } cases[] = {
      {"two names", Length(2) + Lp("ab") + Lp("c") + "rest", true, {"ab", "c"}, 100 + 4 + 6 + 5},
      {"count 0", Length(0) + "rest", true, {}, 104},
      {"entry cut", Length(2) + Lp("ab") + Length(3), false, {"untouched"}, 100},
      {"count negative", Length(-2), false, {"untouched"}, 100},
      {"short data", "\x00\x00", false, {"untouched"}, 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Prefilled to tell two outcomes apart: a count of 0 succeeds and empties the list, while a
    // failure leaves it alone, even when its first entry was readable.
    QVector<QByteArray> list = {"untouched"};
    qint64 offset = 100;
    EXPECT_EQ(ReadValue(c.data, list, offset), c.ok);
    EXPECT_EQ(list, c.list);
    EXPECT_EQ(offset, c.offset);
  }
}

TEST(Bodies, StringAndFixedReadersStayInsideTheirBytes) {
  // 0x7FFFFFFC is the smallest length whose sum with the 4-byte prefix, 0x80000000, no longer fits
  // in a qint32.
  const struct {
    const char* name;
    QByteArray data;
    bool ok;
    QByteArray value;
    qint64 offset;
  } strings[] = {
      {"whole", Lp("abc") + "rest", true, "abc", 10 + 7},
      {"empty", Lp(""), true, "", 14},
      {"count cut", "\x03\x00\x00", false, "untouched", 10},
      {"bytes cut", Length(4) + "abc", false, "untouched", 10},
      {"negative", Length(-4) + "abcd", false, "untouched", 10},
      {"plus 4 overflows", Length(0x7FFFFFFC) + "abcd", false, "untouched", 10},
  };
  for (const auto& c : strings) {
    SCOPED_TRACE(c.name);
    QByteArray value = "untouched";
    qint64 offset = 10;
    EXPECT_EQ(ReadValue(c.data, value, offset), c.ok);
    EXPECT_EQ(value, c.value);
    EXPECT_EQ(offset, c.offset);
  }

  const QByteArray bytes = Hex("0102030405060708 09");
  // Sizes 0 to 9 take each integer reader through one byte short, an exact fit and bytes to spare.
  for (int size = 0; size <= bytes.size(); ++size) {
    SCOPED_TRACE(size);
    const QByteArray data = bytes.left(size);
    quint16 v16 = 7;
    qint32 v32 = 7;
    qint64 v64 = 7;
    qint64 o16 = 0, o32 = 0, o64 = 0;
    EXPECT_EQ(ReadValue(data, v16, o16), size >= 2);
    EXPECT_EQ(ReadValue(data, v32, o32), size >= 4);
    EXPECT_EQ(ReadValue(data, v64, o64), size >= 8);
    // A failed read leaves the 7 in place. The first byte is the lowest, so 01 02 reads as 0x0201.
    EXPECT_EQ(v16, size >= 2 ? 0x0201 : 7);
    EXPECT_EQ(v32, size >= 4 ? 0x04030201 : 7);
    EXPECT_EQ(v64, size >= 8 ? 0x0807060504030201LL : 7);
    EXPECT_EQ(o16, size >= 2 ? 2 : 0);
    EXPECT_EQ(o32, size >= 4 ? 4 : 0);
    EXPECT_EQ(o64, size >= 8 ? 8 : 0);
  }
}

TEST(Bodies, LittleEndianEncoding) {
  // Negative numbers go out in two's complement, so -2 starts with fe, and an empty list is just
  // its zero count.
  const struct {
    QByteArray bytes;
    const char* hex;
  } cases[] = {
      {ToBytes(quint16(0xA204)), "04a2"},
      {ToBytes(qint32(22)), "16000000"},
      {ToBytes(qint32(-2)), "feffffff"},
      {ToBytes(qint64(0x0102030405060708LL)), "0807060504030201"},
      {ToBytes(qint64(-1)), "ffffffffffffffff"},
      {ToBytes(QByteArray("hi")), "020000006869"},
      {ToBytes(QVector<QByteArray>{}), "00000000"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.bytes.toHex(), QByteArray(c.hex));
  // High bytes must not be sign-extended while the value is put together, or 04 A2 would not give
  // 0xA204; the sign of -2 comes from the whole 32 bits.
  EXPECT_EQ(FromBytes16("\x04\xA2"), 0xA204);
  EXPECT_EQ(FromBytes32("\xFE\xFF\xFF\xFF"), -2);
  EXPECT_EQ(FromBytes64("\x08\x07\x06\x05\x04\x03\x02\x01"), 0x0102030405060708LL);
}

TEST(Header, Parse) {
  // The fixed end of a header, 6 bytes: the body size and then the body checksum.
  const QByteArray tail = ToBytes(qint32(19)) + ToBytes(quint16(0x71D0));
  // The command and the 6 bytes behind it stand or fall together: with 5 of them present the
  // command stays empty, although its own bytes are complete, and the error names the command. A
  // context name already read is kept.
  const struct {
    const char* name;
    QByteArray header;
    QByteArray contextName;
    QByteArray command;
    qint32 bodySize;
    quint16 bodyChecksum;
    const char* error;
  } cases[] = {
      {"whole", Lp("c") + Lp("MESSAGE") + tail, "c", "MESSAGE", 19, 0x71D0, nullptr},
      {"trailing bytes", Lp("c") + Lp("MESSAGE") + tail + "xx", "c", "MESSAGE", 19, 0x71D0,
       nullptr},
      {"empty strings", Lp("") + Lp("") + tail, "", "", 19, 0x71D0, nullptr},
      {"empty", "", "", "", 0, 0, "Can't parse a context name"},
      {"three bytes", "\x01\x00\x00", "", "", 0, 0, "Can't parse a context name"},
      {"context name cut", Length(5) + "ab", "", "", 0, 0, "Can't parse a context name"},
      {"context name negative", Length(-1) + Lp("MESSAGE") + tail, "", "", 0, 0,
       "Can't parse a context name"},
      {"context name plus 4 overflows", Length(0x7FFFFFFE) + Lp("MESSAGE") + tail, "", "", 0, 0,
       "Can't parse a context name"},
      {"no command", Lp("c"), "c", "", 0, 0, "Can't parse a command"},
      {"command cut", Lp("c") + Length(7) + "MESS", "c", "", 0, 0, "Can't parse a command"},
      {"command negative", Lp("c") + Length(-7) + tail, "c", "", 0, 0, "Can't parse a command"},
      {"five bytes after the command", Lp("c") + Lp("MESSAGE") + tail.left(5), "c", "", 0, 0,
       "Can't parse a command"},
      {"nothing after the command", Lp("c") + Lp("MESSAGE"), "c", "", 0, 0,
       "Can't parse a command"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture capture;
    const PacketHeader header = ParseHeader(c.header);
    EXPECT_EQ(header.contextName, c.contextName);
    EXPECT_EQ(header.command, c.command);
    EXPECT_EQ(header.bodySize, c.bodySize);
    EXPECT_EQ(header.bodyChecksum, c.bodyChecksum);
    ExpectErrorLines(capture, c.error ? std::vector<ExpectedLine>{{corvelSource, c.error}}
                                      : std::vector<ExpectedLine>{});
  }
}

TEST(Records, Validity) {
  // 14 is the size of a header with two empty strings: 4 + 4 for their lengths, 4 for the body
  // size and 2 for the checksum. 0x80000000 is negative as a qint32 and fails the same minimum.
  EXPECT_FALSE(IsValid(PacketPrefix{13, 0}));
  EXPECT_TRUE(IsValid(PacketPrefix{14, 0}));
  EXPECT_FALSE(IsValid(PacketPrefix{qint32(0x80000000), 0}));
  // A header needs a command and a body size of at least 4; the context name may be empty.
  EXPECT_FALSE(IsValid(PacketHeader{"c", "", 4, 0}));
  EXPECT_FALSE(IsValid(PacketHeader{"c", "X", 3, 0}));
  EXPECT_TRUE(IsValid(PacketHeader{"", "X", 4, 0}));
  // Validity covers the sizes and the command, not the checksums: 0 is not the checksum of "abcd",
  // yet the packet passes. The copies below each break one rule.
  const Packet good{14, 0, "", "X", 4, 0, "abcd"};
  EXPECT_TRUE(IsValid(good));
  Packet shortBody = good;
  shortBody.body = "abc";
  EXPECT_FALSE(IsValid(shortBody));
  Packet smallHeader = good;
  smallHeader.headerSize = 13;
  EXPECT_FALSE(IsValid(smallHeader));
  Packet noCommand = good;
  noCommand.command.clear();
  EXPECT_FALSE(IsValid(noCommand));
  EXPECT_FALSE(IsValid(StatusBody{}));
  EXPECT_TRUE(IsValid(StatusBody{{""}}));
}

TEST(ErrorCodes, FromWord) {
  // Words match exactly, with no trimming or change of case, but end at their first zero byte:
  // "OK\0junk" is OK, and "\0OK" is an empty word and so Unknown. These cases pass their size to
  // keep the zero bytes.
  const struct {
    QByteArray word;
    ErrorCode code;
  } cases[] = {
      {"OK", Ok},
      {"NOT SENT", NotSent},
      {"NOT WRITTEN", NotWritten},
      {"NO RECIPIENT", NoRecipient},
      {"UNKNOWN", Unknown},
      {"", Unknown},
      {"ok", Unknown},
      {"not sent", Unknown},
      {"OK ", Unknown},
      {" OK", Unknown},
      {QByteArray("OK\0junk", 7), Ok},
      {QByteArray("NO RECIPIENT\0", 13), NoRecipient},
      {QByteArray("\0OK", 3), Unknown},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ErrorCodeFromWord(c.word), c.code) << c.word.toHex().constData();
  }
  // "UNKNOWN" is not a key: Unknown is what a failed lookup gives. The keys are expected in sorted
  // order.
  EXPECT_EQ(errorCodeByWord.keys(), QStringList({"NO RECIPIENT", "NOT SENT", "NOT WRITTEN", "OK"}));
}

TEST(ErrorCodes, WordsInAResultBody) {
  // Ties the word constants to the lookup table: a constant spelled differently from its key would
  // come back as Unknown.
  for (const QByteArray& word : {wordOk, wordNotSent, wordNotWritten, wordNoRecipient}) {
    const ResultBody result = ParseResultBody(MakeResultBody(1, word, ""));
    EXPECT_NE(ErrorCodeFromWord(result.errorCode), Unknown) << word.constData();
  }
  EXPECT_EQ(ErrorCodeFromWord(ParseResultBody(MakeResultBody(1, wordNotSent, "")).errorCode),
            NotSent);
  // An id followed by 2 of the 4 length bytes: the error code stays empty, so a cut-off result
  // reads as Unknown and not as success.
  EXPECT_EQ(ErrorCodeFromWord(ParseResultBody(Hex("0100000000000000 0500")).errorCode), Unknown);
}
