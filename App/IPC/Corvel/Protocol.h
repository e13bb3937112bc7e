// The packet format spoken between members and the server: framing with two
// CRC-16 checksums, the three commands and their bodies, the error words.
#pragma once

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QVector>

#include "Checksum.h"
#include "Corvel.h"

class QIODevice;

namespace Kestro {
namespace Corvel {

class PayloadSpares;

// --- constants ---------------------------------------------------------------
extern const QByteArray magic;  // "<KESTRO:CORVEL:IPC:1.0>"
constexpr int magicSize = 23;
constexpr qint32 minHeaderSize = 14;
constexpr qint32 minBodySize = 4;
constexpr qint64 minPacketSize = 48;

// The largest payload a member sends; a larger one ends in a NotSent result at
// once. Qt's byte arrays end near 2 GiB, and every copy of a message on its way
// costs the host memory for each recipient, so the limit is kept well below.
constexpr qint64 maxMessageSize = 128 * 1024 * 1024;
// Packets declaring more than these are refused without being read.
constexpr qint32 maxHeaderSize = 64 * 1024;
constexpr qint32 maxBodySize = maxMessageSize + 1024 * 1024;  // room for the id and a name
// What the host holds for one member that the member's kernel buffer has not
// taken: messages while less than maxWaitingBytes waits; past it one more per
// sender, which is then held back, if the member still reads, and NOT WRITTEN
// if it does not. RESULTs and STATUS packets the same within
// maxWaitingControlBytes, except that a member that does not read is dropped.
constexpr qint64 maxWaitingBytes = 16 * 1024 * 1024;
constexpr qint64 maxWaitingControlBytes = 1024 * 1024;

extern const QByteArray commandStatus;   // "STATUS"
extern const QByteArray commandResult;   // "RESULT"
extern const QByteArray commandMessage;  // "MESSAGE"

extern const QByteArray wordOk;           // "OK"
extern const QByteArray wordNotSent;      // "NOT SENT"
extern const QByteArray wordNotWritten;   // "NOT WRITTEN"
extern const QByteArray wordNoRecipient;  // "NO RECIPIENT"
extern const QMap<QString, ErrorCode> errorCodeByWord;

ErrorCode ErrorCodeFromWord(const QByteArray& word);

// --- records -----------------------------------------------------------------
struct PacketPrefix {
  qint32 headerSize = 0;
  quint16 headerChecksum = 0;
};

struct PacketHeader {
  QByteArray contextName;
  QByteArray command;
  qint32 bodySize = 0;
  quint16 bodyChecksum = 0;
};

struct Packet {
  qint32 headerSize = 0;
  quint16 headerChecksum = 0;
  QByteArray contextName;
  QByteArray command;
  qint32 bodySize = 0;
  quint16 bodyChecksum = 0;
  QByteArray body;
};

struct MessageBody {
  MessageId msgId = 0;
  QByteArray clientName;
  QByteArray message;
};

struct ResultBody {
  MessageId msgId = 0;
  QByteArray errorCode;
  QByteArray errorDescription;
};

struct StatusBody {
  QVector<QByteArray> members;
};

bool IsValid(const PacketPrefix& prefix);
bool IsValid(const PacketHeader& header);
bool IsValid(const Packet& packet);
bool IsValid(const StatusBody& status);

// --- encoding primitives (little-endian) -------------------------------------------
QByteArray ToBytes(quint16 value);
QByteArray ToBytes(qint32 value);
QByteArray ToBytes(qint64 value);
QByteArray ToBytes(const QByteArray& bytes);          // length-prefixed
QByteArray ToBytes(const QVector<QByteArray>& list);  // counted list

// The caller guarantees the length.
quint16 FromBytes16(const char* data);
qint32 FromBytes32(const char* data);
qint64 FromBytes64(const char* data);

// Decode from the front of data and advance offset; false (nothing touched)
// when data is too short or a length is negative or overflows.
bool ReadValue(const QByteArray& data, quint16& value, qint64& offset);
bool ReadValue(const QByteArray& data, qint32& value, qint64& offset);
bool ReadValue(const QByteArray& data, qint64& value, qint64& offset);
bool ReadValue(const QByteArray& data, QByteArray& value, qint64& offset);
bool ReadValue(const QByteArray& data, QVector<QByteArray>& list, qint64& offset);
// From a device: true, with the value, only if all bytes arrived.
bool ReadValue(QIODevice* device, quint16& value, int timeoutMs);
bool ReadValue(QIODevice* device, qint32& value, int timeoutMs);

// --- framing --------------------------------------------------------------------
QByteArray MakeHeader(const QByteArray& contextName, const QByteArray& command,
                      const QByteArray& body);
QByteArray MakePrefix(const QByteArray& header);
QByteArray MakePacket(const QByteArray& contextName, const QByteArray& command,
                      const QByteArray& body);

PacketPrefix ReadPrefix(QIODevice* device);
PacketHeader ParseHeader(const QByteArray& header);
// Blocking read of one packet; every failure yields a packet that is not valid.
// Given split, a MESSAGE that is exactly an id, a name and a large payload is
// read with its payload straight into split->message (no copy after the
// read); body then holds only the fields in front of it. split->message stays
// null for every other packet. Given spares, that payload is read into
// storage they offer.
Packet ReadPacket(QIODevice* device, MessageBody* split = nullptr, PayloadSpares* spares = nullptr);

struct ForwardRead {
  bool built = false;  // into holds the forward packet
  MessageId msgId = 0;
  QByteArray recipient;
};

// Bytes borrowed from a buffer that outlives the view.
struct ByteView {
  ByteView() = default;
  ByteView(const char* data, qint64 size) : data(data), size(size) {}
  // Implicit on purpose, so that a QByteArray passes wherever a view is taken.
  ByteView(const QByteArray& bytes)  // NOLINT(google-explicit-constructor)
      : data(bytes.constData()), size(bytes.size()) {}
  const char* data = nullptr;  // null: no string was read
  qint64 size = 0;
};

// A MESSAGE or RESULT packet built in one buffer: the bytes of
// MakePacket(contextName, command, MakeMessageBody(msgId, first, second)).
QByteArray MakeIdAndTwoStringsPacket(const QByteArray& contextName, const QByteArray& command,
                                     MessageId msgId, ByteView first, ByteView second);

// The same packet without second's bytes, which the sender writes from
// second's own buffer right behind it (the checksum covers them).
QByteArray MakeIdAndTwoStringsHead(const QByteArray& contextName, const QByteArray& command,
                                   MessageId msgId, ByteView first, ByteView second);

// The MESSAGE the server forwards for received: the bytes of
// MakeIdAndTwoStringsPacket(contextName, "MESSAGE", 0, sender, message), built
// in into's storage when into is its only holder. Where message ends the
// received (verified) body, the new body's checksum is derived from the
// received one instead of a pass over the payload.
void MakeForwardPacket(QByteArray& into, const QByteArray& contextName, ByteView sender,
                       ByteView message, const Packet& received);

// ReadPacket for the host. A MESSAGE that is exactly an id, a recipient and
// a large payload has its payload read straight into into, laid out as
// MakeForwardPacket(into, contextName, sender, payload, packet) builds it;
// read then says so, with the id and the recipient, and body holds only the
// fields in front of the payload.
Packet ReadPacketToForward(QIODevice* device, QByteArray& into, const QByteArray& contextName,
                           ByteView sender, ForwardRead& read);

// The forward of a large MESSAGE laid out before its payload has come: LayOut
// sizes into (reusing its storage when that is free and not far too large)
// and returns where the payload's bytes go; Finish writes the header and
// prefix once the received body (receivedFront, then the payload) checked
// out, with the checksum derived from the received one. The bytes are those
// MakeForwardPacket builds.
class ForwardFrame {
 public:
  ForwardFrame(const QByteArray& contextName, const QByteArray& sender)
      : contextName(contextName), sender(sender) {}
  char* LayOut(QByteArray& into, qint32 payloadSize);
  void Finish(QByteArray& into, const QByteArray& receivedFront, quint16 receivedChecksum) const;

 private:
  QByteArray contextName;
  QByteArray sender;
  qint64 bodySize = 0;
  qint64 headerSize = 0;
};

// The head of a MESSAGE that ReadPacketToForward would read straight into a
// forward, when all of it has come: the prefix and header (headBytes, sound
// and in the layout MakePacket writes) and the body's fields in front of
// the payload (front: the id, the recipient and the payload's length).
struct BulkHead {
  qint64 headBytes = 0;
  qint32 bodySize = 0;
  quint16 bodyChecksum = 0;
  qint32 payloadSize = 0;
  QByteArray front;
  MessageId MsgId() const { return FromBytes64(front.constData()); }
  QByteArray Recipient() const { return front.mid(12, front.size() - 16); }
};
// Looks at the first bulkHeadView bytes without taking anything and logs
// nothing; false for every other packet (and for a head not in view), which
// the whole-packet read handles as before.
constexpr qint64 bulkHeadView = 1024;
// Smaller payloads come whole within one pass's share of a sender, where
// slicing them would only cost every recipient a write per message.
constexpr qint32 minSlicedPayload = 256 * 1024;
bool PeekBulkHead(QIODevice* device, BulkHead& head);

// Whether the first packet in the device's buffer has come whole, so that
// reading it cannot wait. False when that cannot be told from the buffer.
bool HoldsWholePacket(QIODevice* device);

// ParseMessageBody without copies: the views point into body. Logs and
// leaves fields empty exactly as ParseMessageBody does.
void ParseMessageBodyView(const QByteArray& body, MessageId& msgId, ByteView& clientName,
                          ByteView& message);

// --- bodies -----------------------------------------------------------------------
QByteArray MakeMessageBody(MessageId msgId, const QByteArray& clientName,
                           const QByteArray& message);
QByteArray MakeResultBody(MessageId msgId, const QByteArray& errorWord,
                          const QByteArray& errorDescription);
QByteArray MakeStatusBody(const QVector<QByteArray>& clientNames);

MessageBody ParseMessageBody(const QByteArray& body);
// The same for a body the caller gives up: the message keeps the body's
// storage, moved to its front instead of copied out.
MessageBody ParseMessageBody(QByteArray&& body);
ResultBody ParseResultBody(const QByteArray& body);
StatusBody ParseStatusBody(const QByteArray& body);

}  // namespace Corvel
}  // namespace Kestro
