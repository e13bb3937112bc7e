// Feeds arbitrary bytes to the packet reader and to every body parser, and
// checks what they return against the builders and against Qt's CRC.
#include <glog/logging.h>

#include <QBuffer>
#include <cstdint>
#include <cstdlib>

#include "Protocol.h"

using namespace Kestro::Corvel;

namespace {

void Require(bool condition) {
  if (!condition) std::abort();
}

// A MESSAGE's forward, with its checksum derived from the received body, is
// the packet a full build gives.
void CheckForward(const Packet& packet) {
  if (packet.command != commandMessage) return;
  MessageId id = 0;
  ByteView recipient, message;
  ParseMessageBodyView(packet.body, id, recipient, message);
  QByteArray forward;
  MakeForwardPacket(forward, packet.contextName, recipient, message, packet);
  const QByteArray payload(message.data, static_cast<int>(message.size));
  Require(forward ==
          MakePacket(packet.contextName, commandMessage,
                     MakeMessageBody(0, QByteArray(recipient.data, int(recipient.size)), payload)));
}

// The checksum of a new head before the same tail, derived and by a full pass.
void CheckDerivedChecksum(const QByteArray& data) {
  if (data.size() < 2) return;
  const int oldHeadSize = static_cast<unsigned char>(data[0]) % data.size();
  const int newHeadSize = static_cast<unsigned char>(data[1]) % data.size();
  const QByteArray oldHead = data.left(oldHeadSize), newHead = data.mid(1, newHeadSize);
  const QByteArray tail = data.mid(oldHeadSize);
  Require(ChecksumWithNewHead(Checksum(oldHead + tail), oldHead.constData(), oldHead.size(),
                              newHead.constData(), newHead.size(),
                              tail.size()) == Checksum(newHead + tail));
}

// A valid packet must come back unchanged after being built anew.
void CheckRebuilt(const Packet& packet) {
  QBuffer buffer;
  buffer.setData(MakePacket(packet.contextName, packet.command, packet.body));
  buffer.open(QIODevice::ReadOnly);
  const Packet again = ReadPacket(&buffer);
  Require(IsValid(again) && again.contextName == packet.contextName &&
          again.command == packet.command && again.body == packet.body);
}

void ParseBody(const Packet& packet) {
  if (packet.command == commandMessage) {
    const MessageBody message = ParseMessageBody(packet.body);
    (void)message;
  } else if (packet.command == commandResult) {
    (void)ErrorCodeFromWord(ParseResultBody(packet.body).errorCode);
  } else if (packet.command == commandStatus) {
    const StatusBody status = ParseStatusBody(packet.body);
    Require(!IsValid(status) || MakeStatusBody(status.members).size() <= packet.body.size());
  }
}

// A QBuffer never waits: waitForReadyRead on it fails at once.
void ReadAllPackets(const QByteArray& data) {
  QBuffer buffer;
  buffer.setData(data);
  buffer.open(QIODevice::ReadOnly);
  while (!buffer.atEnd()) {
    const qint64 before = buffer.pos();
    const Packet packet = ReadPacket(&buffer);
    Require(buffer.pos() > before);
    if (!IsValid(packet)) continue;
    Require(packet.body.size() <= packet.bodySize && Checksum(packet.body) == packet.bodyChecksum);
    CheckRebuilt(packet);
    CheckForward(packet);
    ParseBody(packet);
  }
}

void ParseRaw(const QByteArray& data) {
  (void)ParseHeader(data);
  (void)ParseMessageBody(data);
  (void)ParseResultBody(data);
  (void)ErrorCodeFromWord(data);
  const StatusBody status = ParseStatusBody(data);
  QVector<QByteArray> list;
  qint64 offset = 0;
  if (ReadValue(data, list, offset)) {
    Require(offset >= 4 && offset <= data.size() && list == status.members);
  } else {
    Require(offset == 0 && list.isEmpty());
  }
  Require(Checksum(data) == qChecksum(data.constData(), static_cast<uint>(data.size())));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Every rejected input logs; formatting is kept but nothing is written.
  FLAGS_minloglevel = google::GLOG_FATAL;
  FLAGS_logtostderr = true;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  const QByteArray data(reinterpret_cast<const char*>(bytes), static_cast<int>(size));
  ReadAllPackets(data);
  ParseRaw(data);
  CheckDerivedChecksum(data);
  return 0;
}
