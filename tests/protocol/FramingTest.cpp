#include <gtest/gtest.h>

#include <QBuffer>
#include <QElapsedTimer>

#include "Protocol.h"
#include "ProtocolTestUtil.h"

using namespace Kestro::Corvel;
using namespace CorvelTest;

namespace {

const QByteArray magicHex = QByteArray("<KESTRO:CORVEL:IPC:1.0>").toHex();

QByteArray WithMagic(const char* hexAfterMagic) {
  return Hex((magicHex + hexAfterMagic).constData());
}

struct WorkedExample {
  const char* name;
  QByteArray command;
  QByteArray body;
  const char* bodyHex;
  const char* afterMagicHex;  // prefix fields and header
};

// Every worked example lives in a context named "c". Built on first use: the
// command words are constants of the library, initialised in its own unit.
const std::vector<WorkedExample>& WorkedExamples() {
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

TEST(Framing, WorkedExamplesByteForByte) {
  for (const WorkedExample& example : WorkedExamples()) {
    SCOPED_TRACE(example.name);
    EXPECT_EQ(example.body.toHex(), Hex(example.bodyHex).toHex());
    const QByteArray expected = WithMagic(example.afterMagicHex) + example.body;
    EXPECT_EQ(MakePacket("c", example.command, example.body).toHex(), expected.toHex());
  }
  EXPECT_EQ(MakePacket("c", commandMessage, MakeMessageBody(0, "", "a")).size(), 68);
  EXPECT_EQ(MakePacket("c", commandMessage, MakeMessageBody(1, "b", "hi")).size(), 70);
  EXPECT_EQ(MakeMessageBody(2, "", "hi").toHex(),
            Hex("0200000000000000 00000000 02000000 6869").toHex());
}

TEST(Framing, PrefixAndHeaderBuildersMatchThePacket) {
  const QByteArray body = MakeMessageBody(1, "b", "hi");
  const QByteArray header = MakeHeader("c", commandMessage, body);
  EXPECT_EQ(header.toHex(), Hex("01000000 63 07000000 4D455353414745 13000000 D071").toHex());
  EXPECT_EQ(MakePrefix(header).toHex(), WithMagic("16000000 A204").toHex());
  EXPECT_EQ(MakePrefix(header) + header + body, MakePacket("c", commandMessage, body));
}

TEST(Framing, WorkedExamplesReadBackFromASocket) {
  SocketPair pair;
  ASSERT_TRUE(pair.ok());
  LogCapture capture;
  for (const WorkedExample& example : WorkedExamples()) {
    SCOPED_TRACE(example.name);
    const QByteArray bytes = MakePacket("c", example.command, example.body);
    pair.Write(bytes);
    const Packet packet = ReadPacket(pair.reader);
    EXPECT_TRUE(IsValid(packet));
    EXPECT_EQ(packet.headerSize, bytes.size() - 29 - example.body.size());
    EXPECT_EQ(packet.contextName, QByteArray("c"));
    EXPECT_EQ(packet.command, example.command);
    EXPECT_EQ(packet.bodySize, example.body.size());
    EXPECT_EQ(packet.bodyChecksum, Checksum(example.body));
    EXPECT_EQ(packet.body, example.body);
    EXPECT_EQ(pair.reader->bytesAvailable(), 0);
  }
  ExpectErrorLines(capture, {});
}
