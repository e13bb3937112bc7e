// The printed lines: the exact JSON shapes that scripts rely on, the readable
// forms, and which payloads count as text.
#include <CorvelVersion.h>
#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QJsonObject>

#include "ChatScript.h"
#include "Format.h"
#include "Protocol.h"
#include "Usage.h"

using CorvelTool::Formatter;
using CorvelTool::IsValidUtf8;
using namespace Kestro::Corvel;
using CorvelTool::messageSizeLimit;

namespace {

std::string S(const QByteArray& bytes) { return bytes.toStdString(); }

}  // namespace

TEST(Format, JsonShapes) {
  // True selects JSON and false the readable lines. The results are compared as whole strings, so
  // the order of the keys is part of the promise to scripts.
  const Formatter f(true);
  EXPECT_EQ(S(f.Joined("a")), R"({"event":"joined","who":"a"})");
  EXPECT_EQ(S(f.Quit("b")), R"({"event":"quit","who":"b"})");
  EXPECT_EQ(S(f.Message("a", "hi")), R"({"event":"message","from":"a","text":"hi"})");
  // ff is never valid in UTF-8, so the payload goes out under "base64" in place of "text". The 24
  // bits of ff 00 01 split into 63, 48, 0 and 1, which are the characters / w A B.
  EXPECT_EQ(S(f.Message("a", QByteArray("\xff\x00\x01", 3))),
            R"({"event":"message","from":"a","base64":"/wAB"})");
  EXPECT_EQ(S(f.Said(7, "b")), R"({"event":"said","id":7,"to":"b"})");
  EXPECT_EQ(S(f.Said(8, "")), R"({"event":"said","id":8,"to":""})");
  // An empty reason adds no key to the object, and Wait likewise leaves out "who" when the name is
  // empty. Said is different: it keeps "to" with an empty string, which means every member.
  EXPECT_EQ(S(f.Result(7, NoRecipient, "")), R"({"event":"result","id":7,"code":"NoRecipient"})");
  EXPECT_EQ(S(f.Members({"a", "b"}, "b")), R"({"event":"members","members":["a","b"],"self":"b"})");
  EXPECT_EQ(S(f.Members({}, "b")), R"({"event":"members","members":[],"self":"b"})");
  EXPECT_EQ(S(f.Wait("member", "b", true)),
            R"({"event":"wait","what":"member","ok":true,"who":"b"})");
  EXPECT_EQ(S(f.Wait("sent", "", false)), R"({"event":"wait","what":"sent","ok":false})");
  EXPECT_EQ(S(f.Error("unknown command \"x\"")),
            R"({"event":"error","message":"unknown command \"x\""})");
}

TEST(Format, EveryCodeHasItsWord) {
  // The last row casts a number outside the named codes, which must still give a word.
  const struct {
    ErrorCode code;
    const char* word;
  } cases[] = {{Ok, "Ok"},
               {Unknown, "Unknown"},
               {NotSent, "NotSent"},
               {NotWritten, "NotWritten"},
               {NoRecipient, "NoRecipient"},
               {static_cast<ErrorCode>(99), "Unknown"}};
  for (const auto& c : cases) EXPECT_EQ(CorvelTool::CodeName(c.code).toStdString(), c.word);
}

// Whatever the bytes, the line is one valid JSON object from which the
// payload comes back unchanged.
TEST(Format, JsonPayloadsRoundTrip) {
  // Payloads with a NUL inside need their length spelled out, because a plain literal would end at
  // the NUL: "nul", the NUL, "byte" and three control bytes make 11. The "bom" literal is split
  // because its b is a hex digit and would be read as part of the escape before it.
  const QList<QByteArray> payloads = {
      QByteArray(),
      "plain",
      "quote \" backslash \\ slash /",
      "new\nline\ttab\rreturn",
      QByteArray("nul\0byte\x01\x1f\x7f", 11),
      "\xc3\xbc\xe2\x82\xac\xf0\x9f\x98\x80",  // ü € 😀
      "\xef\xbb\xbf"
      "bom",
      QByteArray("\xff\xfe\x00\x80", 4),
      "\xed\xa0\x80",  // a surrogate
  };
  const Formatter f(true);
  for (const QByteArray& payload : payloads) {
    // The sender's name has a quote and a newline of its own, so names are tested for escaping
    // along with payloads.
    const QByteArray line = f.Message("s\"ender\n", payload);
    // Readers split the output at newlines, so one inside the object would break it in two.
    EXPECT_FALSE(line.contains('\n')) << S(line);
    QJsonParseError error;
    const QJsonObject o = QJsonDocument::fromJson(line, &error).object();
    ASSERT_EQ(error.error, QJsonParseError::NoError) << S(line);
    EXPECT_EQ(o["from"].toString(), "s\"ender\n");
    // The key tells how to decode: "text" is the payload itself and "base64" its encoded bytes.
    const QByteArray back = o.contains("text")
                                ? o["text"].toString().toUtf8()
                                : QByteArray::fromBase64(o["base64"].toString().toLatin1());
    EXPECT_EQ(back.toHex(), payload.toHex()) << S(line);
    // Valid UTF-8 has to go out as text and everything else as base64, so a formatter that used
    // base64 throughout would fail here.
    EXPECT_EQ(o.contains("text"), IsValidUtf8(payload)) << S(line);
  }
}

TEST(Format, Utf8Validity) {
  // The rows sit on both sides of each limit. e0 a0 80 is U+0800, the first code point that needs
  // three bytes, while e0 9f bf would encode U+07FF, which fits in two and is therefore overlong.
  // In the same way f4 8f bf bf is the last code point, U+10FFFF, and f4 90 80 80 is one past it.
  const struct {
    QByteArray bytes;
    bool valid;
  } cases[] = {
      {"", true},
      {"ascii", true},
      {"\xc2\x80", true},           // lowest two-byte
      {"\xdf\xbf", true},           // highest two-byte
      {"\xe0\xa0\x80", true},       // lowest three-byte
      {"\xef\xbf\xbf", true},       // U+FFFF
      {"\xf0\x90\x80\x80", true},   // lowest four-byte
      {"\xf4\x8f\xbf\xbf", true},   // U+10FFFF
      {"\xc0\xaf", false},          // overlong '/'
      {"\xc1\xbf", false},          // overlong
      {"\xe0\x9f\xbf", false},      // overlong three-byte
      {"\xf0\x8f\xbf\xbf", false},  // overlong four-byte
      {"\xed\xa0\x80", false},      // surrogate
      {"\xf4\x90\x80\x80", false},  // above U+10FFFF
      {"\xf5\x80\x80\x80", false},  // no such lead
      {"\x80", false},              // lone continuation
      {"\xc3", false},              // cut short
      {"\xe2\x82", false},          // cut short
      {"\xc3\x28", false},          // not a continuation
      {"\xe2\x28\xa1", false},      // second byte wrong
      {"\xe2\x82\x28", false},      // third byte wrong
      {"\xff", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(IsValidUtf8(c.bytes), c.valid) << c.bytes.toHex().constData();
}

TEST(Format, HumanLines) {
  const Formatter f(false);
  EXPECT_EQ(S(f.Joined("a")), "a joined");
  EXPECT_EQ(S(f.Quit("a")), "a quit");
  EXPECT_EQ(S(f.Message("a", "hello")), "message from a: hello");
  EXPECT_EQ(S(f.Message("a", QByteArray("\xff\x00\x01", 3))),
            "message from a (3 bytes, not UTF-8, base64): /wAB");
  EXPECT_EQ(S(f.Said(1, "b")), "said #1 to b");
  EXPECT_EQ(S(f.Said(2, "")), "said #2 to every member");
  EXPECT_EQ(S(f.Result(2, Ok, "")), "result #2: Ok");
  // The reason appears in brackets only when there is one, as the line before shows.
  EXPECT_EQ(S(f.Result(3, NotWritten, "broken pipe")), "result #3: NotWritten (broken pipe)");
  EXPECT_EQ(S(f.Members({"a", "b"}, "b")), "members: a, b (me)");
  EXPECT_EQ(S(f.Members({}, "b")), "members: none yet");
  EXPECT_EQ(S(f.Wait("member", "b", true)), "wait for member b: ok");
  EXPECT_EQ(S(f.Wait("sent", "", false)), "wait for sent messages: timed out");
  EXPECT_EQ(S(f.Error("oops")), "error: oops");
  // The limit is 2^27 = 134217728 bytes, so one byte more gives the smallest size that is refused.
  EXPECT_EQ(S(f.Result(4, NotSent, CorvelTool::OversizeReason(messageSizeLimit + 1))),
            "result #4: NotSent (134217729 bytes, larger than the limit of 134217728 bytes)");
}

// A payload or a name must not act on the terminal that shows it.
TEST(Format, ReadableLinesEscapeControlCharacters) {
  const struct {
    QByteArray in;
    const char* shown;
  } cases[] = {
      {"plain text, \xc3\xbc \xe2\x82\xac \xf0\x9f\x98\x80",
       "plain text, \xc3\xbc \xe2\x82\xac \xf0\x9f\x98\x80"},
      {"two\nlines", "two\\nlines"},
      {"cr\rlf\n", "cr\\rlf\\n"},
      {"tab\there", "tab\\there"},
      {"back\\slash", "back\\\\slash"},
      {"\x1b[2J\x1b]0;title\x07", "\\x1b[2J\\x1b]0;title\\x07"},
      {QByteArray("nul\0end", 7), "nul\\x00end"},
      {"\x01\x1f\x7f", "\\x01\\x1f\\x7f"},
      {"c1 \xc2\x80 \xc2\x9b csi", "c1 \\u0080 \\u009b csi"},
      {"\xc2\xa0nbsp \xc2\xbf", "\xc2\xa0nbsp \xc2\xbf"},  // printable, above C1
      {"\xe2\x80\xae"
       "evil\xe2\x80\xac",
       "\\u202e"
       "evil\\u202c"},
      {"\xe2\x81\xa6iso\xe2\x81\xa9", "\\u2066iso\\u2069"},
      {"\xe2\x80\xa8line\xe2\x80\xa9para", "\\u2028line\\u2029para"},  // line ends to readers
      {"\xe2\x80\xa7 \xe2\x80\x94 \xe2\x80\xb0",
       "\xe2\x80\xa7 \xe2\x80\x94 \xe2\x80\xb0"},  // neighbours kept
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(S(CorvelTool::Escaped(c.in)), c.shown) << c.in.toHex().constData();
  }

  const Formatter f(false);
  // A name comes from another member just as a payload does, so each readable line that shows a
  // name or a reason is tried with this one.
  const QString evil = QString::fromUtf8("e\x1b[31mvil\n");
  EXPECT_EQ(S(f.Message(evil, "hi\x1b[2J")), "message from e\\x1b[31mvil\\n: hi\\x1b[2J");
  EXPECT_EQ(S(f.Joined(evil)), "e\\x1b[31mvil\\n joined");
  EXPECT_EQ(S(f.Quit(evil)), "e\\x1b[31mvil\\n quit");
  EXPECT_EQ(S(f.Said(1, evil)), "said #1 to e\\x1b[31mvil\\n");
  EXPECT_EQ(S(f.Result(1, NotWritten, evil)), "result #1: NotWritten (e\\x1b[31mvil\\n)");
  EXPECT_EQ(S(f.Members({"a", evil}, "a")), "members: a (me), e\\x1b[31mvil\\n");
  EXPECT_EQ(S(f.Wait("member", evil, true)), "wait for member e\\x1b[31mvil\\n: ok");
  EXPECT_EQ(S(f.Error(evil)), "error: e\\x1b[31mvil\\n");

  // --json keeps its own, exact escaping.
  EXPECT_EQ(S(Formatter(true).Message("a", "hi\x1b\n")),
            R"({"event":"message","from":"a","text":"hi\u001b\n"})");
  // U+2028 and U+2029 are escaped while their neighbour U+2027 stays as its three bytes. The
  // expected line is an ordinary literal because a raw string would not turn \xe2 into a byte.
  EXPECT_EQ(S(Formatter(true).Message("a", "1\xe2\x80\xa8 2\xe2\x80\xa9 3\xe2\x80\xa7")),
            "{\"event\":\"message\",\"from\":\"a\",\"text\":\"1\\u2028 2\\u2029 3\xe2\x80\xa7\"}");
}

// The tool's copy of the limit, that it names in a NotSent's reason, is the library's.
TEST(Format, OversizeReasonUsesTheLibrarysLimit) {
  // OversizeReason compares with the tool's own constant, so if the two limits drifted apart it
  // would give a reason for the wrong sizes.
  EXPECT_EQ(CorvelTool::messageSizeLimit, Kestro::Corvel::maxMessageSize);
  // An empty reason means that the size is allowed, and the limit itself still is.
  EXPECT_TRUE(CorvelTool::OversizeReason(messageSizeLimit).isEmpty());
  EXPECT_TRUE(CorvelTool::OversizeReason(0).isEmpty());
  EXPECT_FALSE(CorvelTool::OversizeReason(messageSizeLimit + 1).isEmpty());
}

TEST(Format, VersionNamesTheLibraryAndQt) {
  // The argument is the Qt version found at run time. When it equals the one the tool was built
  // with, a single version is printed; when they differ, as with 9.9.9 below, both are named.
  const std::string same = CorvelTool::VersionText(QT_VERSION_STR).toStdString();
  EXPECT_EQ(same, "corvel " CORVEL_VERSION_STRING " (Qt " QT_VERSION_STR ")\n");
  EXPECT_EQ(CorvelTool::VersionText("9.9.9").toStdString(),
            "corvel " CORVEL_VERSION_STRING " (built with Qt " QT_VERSION_STR
            ", running with Qt 9.9.9)\n");
}
