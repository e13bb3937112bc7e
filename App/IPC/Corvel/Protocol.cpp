#include "Protocol.h"

#include <QIODevice>
#include <QLocalSocket>
#include <QtEndian>
#include <algorithm>
#include <cstring>
#include <limits>

#include "IOUtils.h"
#include "Log.h"
#include "PayloadSpares.h"
#include "Waits.h"

namespace Kestro {
namespace Corvel {

// Literals keep the constants in static storage: nothing is allocated at load.
const QByteArray magic = QByteArrayLiteral("<KESTRO:CORVEL:IPC:1.0>");

const QByteArray commandStatus = QByteArrayLiteral("STATUS");
const QByteArray commandResult = QByteArrayLiteral("RESULT");
const QByteArray commandMessage = QByteArrayLiteral("MESSAGE");

const QByteArray wordOk = QByteArrayLiteral("OK");
const QByteArray wordNotSent = QByteArrayLiteral("NOT SENT");
const QByteArray wordNotWritten = QByteArrayLiteral("NOT WRITTEN");
const QByteArray wordNoRecipient = QByteArrayLiteral("NO RECIPIENT");

// Defined after the words, which this unit initialises first.
const QMap<QString, ErrorCode> errorCodeByWord = {
    {QString::fromUtf8(wordOk), Ok},
    {QString::fromUtf8(wordNotSent), NotSent},
    {QString::fromUtf8(wordNotWritten), NotWritten},
    {QString::fromUtf8(wordNoRecipient), NoRecipient},
};

ErrorCode ErrorCodeFromWord(const QByteArray& word) {
  // Nearly every result is OK, a broadcast's sender reads one per recipient:
  // no string is built for it.
  if (word == wordOk) return Ok;
  // Like QString's constructor from a QByteArray: UTF-8 up to the first NUL.
  const int length = static_cast<int>(qstrnlen(word.constData(), word.size()));
  return errorCodeByWord.value(QString::fromUtf8(word.constData(), length), Unknown);
}

// --- validity --------------------------------------------------------------------

bool IsValid(const PacketPrefix& prefix) { return prefix.headerSize >= minHeaderSize; }

bool IsValid(const PacketHeader& header) {
  return !header.command.isEmpty() && header.bodySize >= minBodySize;
}

bool IsValid(const Packet& packet) {
  return packet.headerSize >= minHeaderSize && !packet.command.isEmpty() &&
         packet.bodySize >= minBodySize && packet.body.size() >= minBodySize;
}

bool IsValid(const StatusBody& status) { return !status.members.isEmpty(); }

// --- encoding primitives --------------------------------------------------------------

namespace {

template <typename T>
void AppendValue(QByteArray& out, T value) {
  char bytes[sizeof(T)];
  qToLittleEndian(value, bytes);
  out.append(bytes, sizeof(T));
}

void AppendString(QByteArray& out, const QByteArray& bytes) {
  AppendValue<qint32>(out, bytes.size());
  out.append(bytes);
}

qint64 StringSize(const QByteArray& bytes) { return 4 + bytes.size(); }

template <typename T>
QByteArray ValueBytes(T value) {
  QByteArray out;
  AppendValue(out, value);
  return out;
}

// The pointer-based readers behind every ReadValue: they decode from the
// front of [data, data + size) and never look beyond it.
template <typename T>
bool ReadFixed(const char* data, qint64 size, T& value, qint64& offset) {
  if (size < static_cast<qint64>(sizeof(T))) return false;
  value = qFromLittleEndian<T>(data);
  offset += sizeof(T);
  return true;
}

// The string at the front of [data, data + size), without copying it.
bool ReadStringView(const char* data, qint64 size, ByteView& value, qint64& offset) {
  if (size < 4) return false;
  const qint32 length = FromBytes32(data);
  // Negative lengths and lengths whose sum with the count overflows are refused.
  if (length < 0 || length > std::numeric_limits<qint32>::max() - 4 || size - 4 < length) {
    return false;
  }
  value = ByteView(data + 4, length);
  offset += 4 + length;
  return true;
}

QByteArray Copy(ByteView view) { return QByteArray(view.data, static_cast<int>(view.size)); }

bool ReadString(const char* data, qint64 size, QByteArray& value, qint64& offset) {
  ByteView view;
  if (!ReadStringView(data, size, view, offset)) return false;
  value = Copy(view);
  return true;
}

bool ReadList(const char* data, qint64 size, QVector<QByteArray>& list, qint64& offset) {
  if (size < 4) return false;
  const qint32 count = FromBytes32(data);
  // Every entry needs its 4-byte length at least, which also bounds the reserve.
  if (count < 0 || size < 4 + 4 * static_cast<qint64>(count)) return false;
  QVector<QByteArray> entries;
  entries.reserve(count);
  qint64 consumed = 4;
  for (qint32 i = 0; i < count; ++i) {
    QByteArray entry;
    if (!ReadString(data + consumed, size - consumed, entry, consumed)) return false;
    entries.append(std::move(entry));
  }
  list = std::move(entries);
  offset += consumed;
  return true;
}

template <typename T>
bool ReadFixedFromDevice(QIODevice* device, T& value, int timeoutMs) {
  char bytes[sizeof(T)];
  if (ReadBytes(device, bytes, sizeof(T), timeoutMs) != static_cast<qint64>(sizeof(T))) {
    return false;
  }
  value = qFromLittleEndian<T>(bytes);
  return true;
}

}  // namespace

QByteArray ToBytes(quint16 value) { return ValueBytes(value); }
QByteArray ToBytes(qint32 value) { return ValueBytes(value); }
QByteArray ToBytes(qint64 value) { return ValueBytes(value); }

QByteArray ToBytes(const QByteArray& bytes) {
  QByteArray out;
  out.reserve(static_cast<int>(StringSize(bytes)));
  AppendString(out, bytes);
  return out;
}

QByteArray ToBytes(const QVector<QByteArray>& list) {
  qint64 total = 4;
  for (const QByteArray& entry : list) total += StringSize(entry);
  QByteArray out;
  out.reserve(static_cast<int>(total));
  AppendValue<qint32>(out, list.size());
  for (const QByteArray& entry : list) AppendString(out, entry);
  return out;
}

quint16 FromBytes16(const char* data) { return qFromLittleEndian<quint16>(data); }
qint32 FromBytes32(const char* data) { return qFromLittleEndian<qint32>(data); }
qint64 FromBytes64(const char* data) { return qFromLittleEndian<qint64>(data); }

bool ReadValue(const QByteArray& data, quint16& value, qint64& offset) {
  return ReadFixed(data.constData(), data.size(), value, offset);
}

bool ReadValue(const QByteArray& data, qint32& value, qint64& offset) {
  return ReadFixed(data.constData(), data.size(), value, offset);
}

bool ReadValue(const QByteArray& data, qint64& value, qint64& offset) {
  return ReadFixed(data.constData(), data.size(), value, offset);
}

bool ReadValue(const QByteArray& data, QByteArray& value, qint64& offset) {
  return ReadString(data.constData(), data.size(), value, offset);
}

bool ReadValue(const QByteArray& data, QVector<QByteArray>& list, qint64& offset) {
  return ReadList(data.constData(), data.size(), list, offset);
}

bool ReadValue(QIODevice* device, quint16& value, int timeoutMs) {
  return ReadFixedFromDevice(device, value, timeoutMs);
}

bool ReadValue(QIODevice* device, qint32& value, int timeoutMs) {
  return ReadFixedFromDevice(device, value, timeoutMs);
}

// --- builders -----------------------------------------------------------------------

namespace {

qint64 HeaderSize(const QByteArray& contextName, const QByteArray& command) {
  return StringSize(contextName) + StringSize(command) + 4 + 2;
}

template <typename T>
char* PutValue(char* out, T value) {
  qToLittleEndian(value, out);
  return out + sizeof(T);
}

char* PutString(char* out, ByteView bytes) {
  out = PutValue<qint32>(out, static_cast<qint32>(bytes.size));
  if (bytes.size > 0) std::memcpy(out, bytes.data, static_cast<size_t>(bytes.size));
  return out + bytes.size;
}

char* PutHeader(char* out, const QByteArray& contextName, const QByteArray& command,
                qint64 bodySize, quint16 bodyChecksum) {
  out = PutString(out, contextName);
  out = PutString(out, command);
  out = PutValue<qint32>(out, static_cast<qint32>(bodySize));
  return PutValue(out, bodyChecksum);
}

constexpr int prefixSize = magicSize + 4 + 2;

// Out of line: inlined into a fresh QByteArray's data(), GCC takes the
// write for one into Qt's static empty array and warns.
__attribute__((noinline)) void PutPrefix(char* out, const char* header, qint64 headerSize) {
  char prefix[prefixSize];
  std::memcpy(prefix, magic.constData(), magicSize);
  PutValue(PutValue<qint32>(prefix + magicSize, static_cast<qint32>(headerSize)),
           Checksum(header, headerSize));
  std::memcpy(out, prefix, prefixSize);
}

// The whole packet in packet's storage, sized to fit (a buffer that is its
// own and large enough is reused): fillBody(out) writes the body's bodySize
// bytes and returns their checksum, then header and prefix are laid out in
// front of it. The last bodyElsewhere bytes of the body are left out: the
// caller sends them from their own buffer.
template <typename FillBody>
void LayOutPacket(QByteArray& packet, const QByteArray& contextName, const QByteArray& command,
                  qint64 bodySize, FillBody fillBody, qint64 bodyElsewhere = 0) {
  const qint64 headerSize = HeaderSize(contextName, command);
  const qint64 total = prefixSize + headerSize + bodySize - bodyElsewhere;
  // A packet that a QByteArray cannot hold is not built at all.
  if (total <= 0 || total > std::numeric_limits<int>::max()) {
    packet.clear();
    return;
  }
  packet.resize(static_cast<int>(total));
  char* header = packet.data() + prefixSize;
  char* body = header + headerSize;
  const quint16 bodyChecksum = fillBody(body);
  PutHeader(header, contextName, command, bodySize, bodyChecksum);
  PutPrefix(packet.data(), header, headerSize);
}

template <typename FillBody>
QByteArray BuildPacket(const QByteArray& contextName, const QByteArray& command, qint64 bodySize,
                       FillBody fillBody) {
  QByteArray packet;
  LayOutPacket(packet, contextName, command, bodySize, [&](char* out) {
    fillBody(out);
    return Checksum(out, bodySize);
  });
  return packet;
}

qint64 IdAndTwoStringsSize(ByteView first, ByteView second) {
  return 8 + 4 + first.size + 4 + second.size;
}

char* PutIdAndTwoStrings(char* out, MessageId msgId, ByteView first, ByteView second) {
  return PutString(PutString(PutValue<qint64>(out, msgId), first), second);
}

}  // namespace

QByteArray MakeHeader(const QByteArray& contextName, const QByteArray& command,
                      const QByteArray& body) {
  QByteArray header(static_cast<int>(HeaderSize(contextName, command)), Qt::Uninitialized);
  PutHeader(header.data(), contextName, command, body.size(), Checksum(body));
  return header;
}

QByteArray MakePrefix(const QByteArray& header) {
  QByteArray prefix(prefixSize, Qt::Uninitialized);
  PutPrefix(prefix.data(), header.constData(), header.size());
  return prefix;
}

QByteArray MakePacket(const QByteArray& contextName, const QByteArray& command,
                      const QByteArray& body) {
  return BuildPacket(contextName, command, body.size(), [&](char* out) {
    std::memcpy(out, body.constData(), static_cast<size_t>(body.size()));
  });
}

QByteArray MakeIdAndTwoStringsPacket(const QByteArray& contextName, const QByteArray& command,
                                     MessageId msgId, ByteView first, ByteView second) {
  return BuildPacket(contextName, command, IdAndTwoStringsSize(first, second),
                     [&](char* out) { PutIdAndTwoStrings(out, msgId, first, second); });
}

QByteArray MakeIdAndTwoStringsHead(const QByteArray& contextName, const QByteArray& command,
                                   MessageId msgId, ByteView first, ByteView second) {
  QByteArray head;
  const qint64 frontSize = IdAndTwoStringsSize(first, ByteView());
  LayOutPacket(
      head, contextName, command, frontSize + second.size,
      [&](char* out) {
        PutValue<qint32>(PutString(PutValue<qint64>(out, msgId), first),
                         static_cast<qint32>(second.size));
        return ChecksumOn(Checksum(out, frontSize), second.data, second.size);
      },
      second.size);
  return head;
}

namespace {

// Below this a pass over the payload costs less than moving its share over.
constexpr qint64 minDerivedChecksumTail = 4096;

// A forward buffer is reused only when no socket holds it and it fits
// (ReusableFor).
void UseForForward(QByteArray& into, qint64 bodySize) {
  if (!ReusableFor(into, bodySize)) into = QByteArray();
}

// The forwarded body's checksum; from the received one where the payload
// ends that verified body.
quint16 ForwardChecksum(const char* body, qint64 bodySize, ByteView message,
                        const Packet& received) {
  const char* receivedBody = received.body.constData();
  const qint64 receivedSize = received.body.size();
  const bool endsReceived = message.data != nullptr && message.data >= receivedBody &&
                            message.data + message.size == receivedBody + receivedSize;
  if (!endsReceived || message.size < minDerivedChecksumTail || !IsValid(received))
    return Checksum(body, bodySize);
  return ChecksumWithNewHead(received.bodyChecksum, receivedBody, message.data - receivedBody, body,
                             bodySize - message.size, message.size);
}

}  // namespace

void MakeForwardPacket(QByteArray& into, const QByteArray& contextName, ByteView sender,
                       ByteView message, const Packet& received) {
  const qint64 bodySize = IdAndTwoStringsSize(sender, message);
  UseForForward(into, bodySize);
  LayOutPacket(into, contextName, commandMessage, bodySize, [&](char* out) {
    PutIdAndTwoStrings(out, 0, sender, message);
    return ForwardChecksum(out, bodySize, message, received);
  });
}

char* ForwardFrame::LayOut(QByteArray& into, qint32 payloadSize) {
  bodySize = IdAndTwoStringsSize(sender, ByteView(nullptr, payloadSize));
  headerSize = HeaderSize(contextName, commandMessage);
  // The declared sizes are within the limits, so the packet fits.
  const int packetSize = static_cast<int>(prefixSize + headerSize + bodySize);
  UseForForward(into, packetSize);
  if (into.isNull())
    into = NewLargeBuffer(packetSize);
  else
    into.resize(packetSize);
  char* body = into.data() + prefixSize + headerSize;
  return PutValue<qint32>(PutString(PutValue<qint64>(body, 0), sender), payloadSize);
}

void ForwardFrame::Finish(QByteArray& into, const QByteArray& receivedFront,
                          quint16 receivedChecksum) const {
  const qint64 payloadSize = bodySize - IdAndTwoStringsSize(sender, ByteView());
  char* header = into.data() + prefixSize;
  const quint16 checksum =
      ChecksumWithNewHead(receivedChecksum, receivedFront.constData(), receivedFront.size(),
                          header + headerSize, bodySize - payloadSize, payloadSize);
  PutHeader(header, contextName, commandMessage, bodySize, checksum);
  PutPrefix(into.data(), header, headerSize);
}

namespace {

// A look at the front of a device's buffer that takes nothing: whether a
// magic and the prefix and header behind it are all there, within 1024
// bytes. Most heads fit the first, short look; a longer one gets a second.
struct HeadLook {
  bool Look(QIODevice* device) {
    constexpr qint64 firstLook = 256;
    available = device->bytesAvailable();
    peeked = device->peek(bytes, std::min(available, firstLook));
    if (peeked < prefixSize || std::memcmp(bytes, magic.constData(), magicSize) != 0) return false;
    headerSize = FromBytes32(bytes + magicSize);
    if (headerSize < minHeaderSize) return false;
    const qint64 headBytes = prefixSize + qint64(headerSize);
    if (headBytes > peeked && headBytes <= qint64(sizeof bytes) && headBytes <= available)
      peeked = device->peek(bytes, headBytes);
    return headBytes <= peeked;
  }
  const char* Header() const { return bytes + prefixSize; }
  qint64 HeadBytes() const { return prefixSize + qint64(headerSize); }
  quint16 HeaderChecksum() const { return FromBytes16(bytes + magicSize + 4); }

  char bytes[1024];
  qint64 available = 0;
  qint64 peeked = 0;
  qint32 headerSize = 0;
};

}  // namespace

bool HoldsWholePacket(QIODevice* device) {
  HeadLook look;
  if (!look.Look(device)) return false;
  const qint32 bodySize = FromBytes32(look.Header() + look.headerSize - 6);
  return bodySize >= 0 && look.available >= look.HeadBytes() + qint64(bodySize);
}

// --- reading -----------------------------------------------------------------------

namespace {

// One step of the magic match. The magic's first byte occurs nowhere else in
// it, so a mismatch restarts at 1 on "<" and at 0 otherwise.
int AdvanceMatch(int matched, char byte) {
  if (byte == magic.at(matched)) return matched + 1;
  return byte == magic.at(0) ? 1 : 0;
}

// Feeds buffered bytes to the match until it completes; returns how many were
// used, so that nothing after the magic is consumed.
qint64 MatchBuffered(const char* data, qint64 size, int& matched) {
  qint64 used = 0;
  while (used < size && matched < magicSize) {
    if (matched == 0) {
      const void* start = std::memchr(data + used, magic.at(0), static_cast<size_t>(size - used));
      if (start == nullptr) return size;
      used = static_cast<const char*>(start) - data;
    }
    matched = AdvanceMatch(matched, data[used++]);
  }
  return used;
}

// Consumes the stream up to the end of the next magic. Returns false when a
// byte the device announced could not be read. Running dry (no byte within
// the idle wait) ends the scan with true, whatever was matched: the size read
// that follows decides.
bool ScanMagic(QIODevice* device) {
  constexpr qint64 maxScanChunk = 4096;
  char buffer[maxScanChunk];
  qint64 chunk = magicSize;  // the usual case: the magic is right at the front
  int matched = 0;
  while (matched < magicSize) {
    if (device->bytesAvailable() == 0 && !device->waitForReadyRead(CurrentWaits().scanMs))
      return true;
    const qint64 available = device->bytesAvailable();
    // Bytes already buffered are matched in bulk: peek, then take exactly
    // the bytes that the byte-wise scan would have taken.
    const qint64 peeked = device->peek(buffer, std::min(std::max<qint64>(available, 1), chunk));
    if (peeked > 0) {
      device->read(buffer, MatchBuffered(buffer, peeked, matched));
      chunk = std::min(chunk * 2, maxScanChunk);
      continue;
    }
    char byte = 0;
    if (ReadBytes(device, &byte, 1, CurrentWaits().readMs) == 0) return false;
    matched = AdvanceMatch(matched, byte);
  }
  return true;
}

}  // namespace

PacketPrefix ReadPrefix(QIODevice* device) {
  PacketPrefix prefix;
  if (!ScanMagic(device)) return prefix;
  if (!ReadValue(device, prefix.headerSize, CurrentWaits().prefixMs)) {
    CORVEL_LOG(ERROR) << "Can't read a header size: " << prefix.headerSize;
    return prefix;
  }
  if (!ReadValue(device, prefix.headerChecksum, CurrentWaits().prefixMs)) {
    CORVEL_LOG(ERROR) << "Can't read a header checksum: " << prefix.headerChecksum;
  }
  return prefix;
}

namespace {

// The three command words share the constants' static storage: no
// allocation per packet.
QByteArray KnownCommandOrCopy(ByteView command) {
  for (const QByteArray* known : {&commandMessage, &commandResult, &commandStatus}) {
    if (command.size == known->size() &&
        std::memcmp(command.data, known->constData(), static_cast<size_t>(command.size)) == 0)
      return *known;
  }
  return Copy(command);
}

// The header's fields; on a fault, the line that tells it (result then
// holds what was parsed before it).
const char* ParseHeaderInto(const char* data, qint64 size, PacketHeader& result) {
  qint64 offset = 0;
  if (!ReadString(data, size, result.contextName, offset)) return "Can't parse a context name";
  ByteView command;
  // The body size and checksum must fit behind the command as well.
  if (!ReadStringView(data + offset, size - offset, command, offset) || size - offset < 6)
    return "Can't parse a command";
  result.command = KnownCommandOrCopy(command);
  ReadFixed(data + offset, size - offset, result.bodySize, offset);
  ReadFixed(data + offset, size - offset, result.bodyChecksum, offset);
  return nullptr;
}

}  // namespace

PacketHeader ParseHeader(const QByteArray& header) {
  PacketHeader result;
  if (const char* fault = ParseHeaderInto(header.constData(), header.size(), result))
    CORVEL_LOG(ERROR) << fault;
  return result;
}

namespace {

// Below this the payload is moved to the front of the body it came in.
constexpr qint32 minSplitPayload = 64 * 1024;
constexpr qint64 idAndLength = 8 + 4;

// Where a large MESSAGE's payload is read to.
class PayloadTarget {
 public:
  virtual ~PayloadTarget() = default;
  // Reads size payload bytes behind front (the id, the name and the length)
  // and returns what was read.
  virtual ByteView Read(QIODevice* device, const QByteArray& front, qint32 nameSize, qint32 size,
                        ReadPart part) = 0;
};

// The body's bytes as one read of bodySize bytes would take them (the same
// waits, the same line on a time-out). A MESSAGE that is exactly an id, a
// name and a large payload has the payload read into target, and the fields
// in front of it returned; payload stays empty for any other body, returned
// whole.
QByteArray ReadBody(QIODevice* device, const Packet& packet, PayloadTarget* target,
                    ByteView& payload) {
  const qint64 whole = packet.bodySize;
  const int waitMs = CurrentWaits().readMs;
  if (!target || packet.command != commandMessage || whole < idAndLength + 4 + minSplitPayload)
    return ReadBytes(device, whole, waitMs);
  QByteArray front;
  if (AppendBytes(device, front, idAndLength, waitMs, {0, whole}) < idAndLength) return front;
  const qint32 nameSize = FromBytes32(front.constData() + 8);
  const qint64 frontSize = idAndLength + qint64(nameSize) + 4;
  if (nameSize >= 0 && frontSize <= whole) {
    if (AppendBytes(device, front, frontSize - idAndLength, waitMs, {idAndLength, whole}) <
        frontSize - idAndLength)
      return front;
    const qint32 messageSize = FromBytes32(front.constData() + frontSize - 4);
    if (messageSize == whole - frontSize && messageSize >= minSplitPayload) {
      payload = target->Read(device, front, nameSize, messageSize, {frontSize, whole});
      return front;
    }
  }
  AppendBytes(device, front, whole - front.size(), waitMs, {front.size(), whole});
  return front;
}

// The checks on a packet's head, made in this order by both reads below. A
// loud check logs what it finds at fault, as the read from the stream does;
// a quiet one leaves that to the stream read that follows it.
bool HeaderSizeFits(const Packet& packet, bool loud) {
  if (packet.headerSize <= maxHeaderSize) return true;
  if (loud)
    CORVEL_LOG(ERROR) << "Refused a packet header of " << packet.headerSize
                      << " bytes (limit: " << maxHeaderSize << ")";
  return false;
}

bool TakeHeader(const char* bytes, qint64 size, Packet& packet, bool loud) {
  const quint16 headerChecksum = Checksum(bytes, size);
  if (headerChecksum != packet.headerChecksum) {
    if (loud)
      CORVEL_LOG(ERROR) << "Invalid header checksum " << headerChecksum
                        << " (expected: " << packet.headerChecksum << ")";
    return false;
  }
  PacketHeader header;
  const char* fault = ParseHeaderInto(bytes, size, header);
  if (fault && loud) CORVEL_LOG(ERROR) << fault;
  const bool headerValid = IsValid(header);
  packet.contextName = std::move(header.contextName);
  packet.command = std::move(header.command);
  packet.bodySize = header.bodySize;
  packet.bodyChecksum = header.bodyChecksum;
  if (!headerValid) return false;
  if (packet.bodySize > maxBodySize) {
    if (loud)
      CORVEL_LOG(ERROR) << "Refused a packet body of " << packet.bodySize
                        << " bytes (limit: " << maxBodySize << ")";
    return false;
  }
  return true;
}

// The prefix and the header from the stream; true when the body is to be read.
bool ReadHead(QIODevice* device, Packet& packet) {
  const PacketPrefix prefix = ReadPrefix(device);
  packet.headerSize = prefix.headerSize;
  packet.headerChecksum = prefix.headerChecksum;
  if (!IsValid(prefix) || !HeaderSizeFits(packet, true)) return false;
  const QByteArray headerBytes = ReadBytes(device, packet.headerSize, CurrentWaits().readMs);
  return TakeHeader(headerBytes.constData(), headerBytes.size(), packet, true);
}

// The same from one look at Qt's buffer, when a sound head lies at its
// front: it is then taken in one step. Anything else takes nothing, logs
// nothing and leaves packet as it was, for ReadHead to read it as ever.
bool TakeBufferedHead(QIODevice* device, Packet& packet) {
  HeadLook look;
  if (!look.Look(device)) return false;
  Packet head;
  head.headerSize = look.headerSize;
  head.headerChecksum = look.HeaderChecksum();
  if (!IsValid(PacketPrefix{head.headerSize, head.headerChecksum}) ||
      !HeaderSizeFits(head, false) || !TakeHeader(look.Header(), head.headerSize, head, false))
    return false;
  // Read, not skipped: a socket then sees the read it would see otherwise.
  device->read(look.bytes, look.HeadBytes());
  packet = std::move(head);
  return true;
}

// The whole packet; true when a payload went to target.
bool ReadPacketWith(QIODevice* device, Packet& packet, PayloadTarget* target) {
  if (!TakeBufferedHead(device, packet) && !ReadHead(device, packet)) return false;
  ByteView payload;
  QByteArray body = ReadBody(device, packet, target, payload);
  const quint16 bodyChecksum = ChecksumOn(Checksum(body), payload.data, payload.size);
  if (bodyChecksum != packet.bodyChecksum) {
    CORVEL_LOG(ERROR) << "Invalid body checksum " << bodyChecksum
                      << " (expected: " << packet.bodyChecksum << ")";
    return false;
  }
  packet.body = std::move(body);
  return payload.data != nullptr;
}

class IntoMessage : public PayloadTarget {
 public:
  ByteView Read(QIODevice* device, const QByteArray& front, qint32 nameSize, qint32 size,
                ReadPart part) override {
    parts.msgId = FromBytes64(front.constData());
    parts.clientName = QByteArray(front.constData() + idAndLength, nameSize);
    // Sized at once without zeroing: every byte is overwritten by the read.
    parts.message = spares ? spares->Take(size) : NewLargeBuffer(size);
    const ReadAhead bound(qobject_cast<QLocalSocket*>(device));
    const qint64 got = ReadBytesPast(device, bound.Descriptor(), parts.message.data(), size,
                                     CurrentWaits().readMs, part);
    parts.message.resize(int(got));
    return parts.message;
  }
  MessageBody parts;
  PayloadSpares* spares = nullptr;

 private:
  // While a large payload is read, Qt reads only a little ahead of it, so
  // that the rest goes from the kernel straight to its place; the bound is
  // lifted once the payload is in.
  class ReadAhead {
   public:
    explicit ReadAhead(QLocalSocket* socket) : socket(socket) {
      if (!socket) return;
      unbounded = socket->readBufferSize();
      socket->setReadBufferSize(readAheadBytes);
    }
    ~ReadAhead() {
      if (socket) socket->setReadBufferSize(unbounded);
    }
    ReadAhead(const ReadAhead&) = delete;
    ReadAhead& operator=(const ReadAhead&) = delete;
    qintptr Descriptor() const { return socket ? socket->socketDescriptor() : -1; }

   private:
    static constexpr qint64 readAheadBytes = 4 * 1024;
    QLocalSocket* socket;
    qint64 unbounded = 0;
  };
};

}  // namespace

Packet ReadPacket(QIODevice* device, MessageBody* split, PayloadSpares* spares) {
  Packet packet;
  IntoMessage into;
  into.spares = spares;
  if (ReadPacketWith(device, packet, split ? &into : nullptr)) *split = std::move(into.parts);
  return packet;
}

namespace {

// Lays the forward packet out in into around the payload, which is read
// straight to its place; the header follows once the body has checked out.
class IntoForward : public PayloadTarget {
 public:
  IntoForward(QByteArray& into, const QByteArray& contextName, ByteView sender)
      : into(into), frame(contextName, Copy(sender)) {}

  ByteView Read(QIODevice* device, const QByteArray& front, qint32 nameSize, qint32 size,
                ReadPart part) override {
    char* payload = frame.LayOut(into, size);
    const qint64 got = ReadBytes(device, payload, size, CurrentWaits().readMs, part);
    msgId = FromBytes64(front.constData());
    recipient = QByteArray(front.constData() + idAndLength, nameSize);
    this->front = front;
    return ByteView(payload, got);
  }

  // The received body checked out: the forward's checksum is derived from it.
  void Finish(quint16 receivedChecksum) { frame.Finish(into, front, receivedChecksum); }

  MessageId msgId = 0;
  QByteArray recipient;

 private:
  QByteArray& into;
  ForwardFrame frame;
  QByteArray front;
};

}  // namespace

Packet ReadPacketToForward(QIODevice* device, QByteArray& into, const QByteArray& contextName,
                           ByteView sender, ForwardRead& read) {
  Packet packet;
  IntoForward target(into, contextName, sender);
  read.built = ReadPacketWith(device, packet, &target);
  if (!read.built) return packet;
  target.Finish(packet.bodyChecksum);
  read.msgId = target.msgId;
  read.recipient = std::move(target.recipient);
  return packet;
}

bool PeekBulkHead(QIODevice* device, BulkHead& head) {
  char bytes[bulkHeadView];
  const qint64 peeked =
      device->peek(bytes, std::min<qint64>(device->bytesAvailable(), sizeof bytes));
  if (peeked < prefixSize || std::memcmp(bytes, magic.constData(), magicSize) != 0) return false;
  const qint32 headerSize = FromBytes32(bytes + magicSize);
  if (headerSize < minHeaderSize || prefixSize + headerSize > peeked) return false;
  const char* header = bytes + prefixSize;
  if (Checksum(header, headerSize) != FromBytes16(bytes + magicSize + 4)) return false;
  qint64 offset = 0;
  ByteView context, command;
  if (!ReadStringView(header, headerSize, context, offset) ||
      !ReadStringView(header + offset, headerSize - offset, command, offset) ||
      headerSize - offset != 6 || command.size != commandMessage.size() ||
      std::memcmp(command.data, commandMessage.constData(), size_t(command.size)) != 0)
    return false;
  const qint32 bodySize = FromBytes32(header + offset);
  if (bodySize < minBodySize || bodySize > maxBodySize) return false;
  const char* body = header + headerSize;
  const qint64 buffered = peeked - prefixSize - headerSize;
  if (buffered < idAndLength) return false;
  const qint32 nameSize = FromBytes32(body + 8);
  const qint64 frontSize = idAndLength + qint64(nameSize) + 4;
  if (nameSize < 0 || frontSize > bodySize || frontSize > buffered) return false;
  const qint32 payloadSize = FromBytes32(body + frontSize - 4);
  if (payloadSize != bodySize - frontSize || payloadSize < minSlicedPayload) return false;
  head.headBytes = prefixSize + headerSize;
  head.bodySize = bodySize;
  head.bodyChecksum = FromBytes16(header + offset + 4);
  head.front = QByteArray(body, static_cast<int>(frontSize));
  head.payloadSize = payloadSize;
  return true;
}

// --- bodies -----------------------------------------------------------------------

QByteArray MakeMessageBody(MessageId msgId, const QByteArray& clientName,
                           const QByteArray& message) {
  QByteArray body(static_cast<int>(IdAndTwoStringsSize(clientName, message)), Qt::Uninitialized);
  PutIdAndTwoStrings(body.data(), msgId, clientName, message);
  return body;
}

QByteArray MakeResultBody(MessageId msgId, const QByteArray& errorWord,
                          const QByteArray& errorDescription) {
  return MakeMessageBody(msgId, errorWord, errorDescription);
}

QByteArray MakeStatusBody(const QVector<QByteArray>& clientNames) { return ToBytes(clientNames); }

namespace {

// MESSAGE and RESULT bodies share one layout: an id and two strings.
struct IdAndTwoStrings {
  MessageId id = 0;
  ByteView first;
  ByteView second;
  qint64 secondOffset = 0;  // where the second string's bytes begin
};

IdAndTwoStrings ParseIdAndTwoStrings(const QByteArray& body, const char* firstError,
                                     const char* secondError) {
  IdAndTwoStrings result;
  const char* data = body.constData();
  const qint64 size = body.size();
  qint64 offset = 0;
  // A body too short for the id is taken as one without its second field.
  MessageId id = 0;
  if (!ReadFixed(data, size, id, offset)) {
    CORVEL_LOG(ERROR) << firstError;
    return result;
  }
  result.id = id;
  if (!ReadStringView(data + offset, size - offset, result.first, offset)) {
    CORVEL_LOG(ERROR) << firstError;
    return result;
  }
  if (!ReadStringView(data + offset, size - offset, result.second, offset)) {
    CORVEL_LOG(ERROR) << secondError;
    return result;
  }
  result.secondOffset = result.second.data - data;
  return result;
}

constexpr const char* clientNameError = "Can't parse a client name";
constexpr const char* messageError = "Can't parse a message";

}  // namespace

MessageBody ParseMessageBody(const QByteArray& body) {
  const IdAndTwoStrings fields = ParseIdAndTwoStrings(body, clientNameError, messageError);
  return {fields.id, Copy(fields.first), Copy(fields.second)};
}

MessageBody ParseMessageBody(QByteArray&& body) {
  const IdAndTwoStrings fields = ParseIdAndTwoStrings(body, clientNameError, messageError);
  MessageBody result{fields.id, Copy(fields.first), QByteArray()};
  if (fields.second.size == 0) {
    result.message = Copy(fields.second);
    return result;
  }
  // Only a body of our own is moved inside; a shared one would detach (copy)
  // anyway.
  if (body.isDetached()) {
    const int start = static_cast<int>(fields.secondOffset);
    const int length = static_cast<int>(fields.second.size);
    result.message = std::move(body);
    result.message.remove(start + length, result.message.size() - start - length);
    result.message.remove(0, start);
  } else {
    result.message = Copy(fields.second);
  }
  return result;
}

void ParseMessageBodyView(const QByteArray& body, MessageId& msgId, ByteView& clientName,
                          ByteView& message) {
  const IdAndTwoStrings fields = ParseIdAndTwoStrings(body, clientNameError, messageError);
  msgId = fields.id;
  clientName = fields.first;
  message = fields.second;
}

ResultBody ParseResultBody(const QByteArray& body) {
  const IdAndTwoStrings fields =
      ParseIdAndTwoStrings(body, "Can't parse an error code", "Can't parse an error description");
  return {fields.id, Copy(fields.first), Copy(fields.second)};
}

StatusBody ParseStatusBody(const QByteArray& body) {
  StatusBody status;
  qint64 offset = 0;
  ReadList(body.constData(), body.size(), status.members, offset);
  return status;
}

}  // namespace Corvel
}  // namespace Kestro
