// The storage of the last large payloads a member handed to its listener,
// kept on the client thread so that the next large payload is read into
// memory that is already mapped: no fresh pages to fault in, zero and unmap
// per message. A kept buffer is reused only once nobody else holds it, that
// is once the listener (and whatever it gave a copy to) has let go, and is let
// go itself once no large payload has come for a second.
#pragma once

#include <QByteArray>
#include <QTimer>

namespace Kestro {
namespace Corvel {

// Whether buffer may be overwritten for size bytes: nobody else holds it and
// it is not far too large for them.
bool ReusableFor(const QByteArray& buffer, qint64 size);

// size bytes, not zero-filled, advised onto huge pages where the system can.
QByteArray NewLargeBuffer(qint32 size);

class PayloadSpares {
 public:
  // Below this the allocator's own reuse serves as well.
  static constexpr qint32 minBytes = 1024 * 1024;
  static constexpr int idleReleaseMs = 1000;

  // The release timer lives with parent (and its thread).
  explicit PayloadSpares(QObject* parent);
  PayloadSpares(const PayloadSpares&) = delete;
  PayloadSpares& operator=(const PayloadSpares&) = delete;

  // size bytes to read a payload into: a kept buffer nobody else holds any
  // more, or a new one. The bytes are not zero-filled.
  QByteArray Take(qint32 size);
  // payload was handed on: its storage may serve a later Take (from
  // minBytes on).
  void Keep(const QByteArray& payload);
  // Lets go of every kept buffer.
  void Clear();
  int Kept() const;

 private:
  QByteArray kept[2];  // kept[0] the newer
  QTimer release;
};

}  // namespace Corvel
}  // namespace Kestro
