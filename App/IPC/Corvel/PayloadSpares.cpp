/*
 * Keep shares the storage of a payload handed on, Take gives it out again once that share is the
 * last, and a timer restarted by Keep drops what is left.
 */
#include "PayloadSpares.h"

#include <utility>

#include "Platform.h"

namespace Kestro {
namespace Corvel {

bool ReusableFor(const QByteArray& buffer, qint64 size) {
  // For 1 MiB, capacity may reach 2 * (1048576 + 4096) = 2105344 bytes.
  return buffer.isDetached() && buffer.capacity() >= size && buffer.capacity() <= 2 * (size + 4096);
}

QByteArray NewLargeBuffer(qint32 size) {
  QByteArray buffer(size, Qt::Uninitialized);
  AdviseHugePages(buffer.data(), size);
  return buffer;
}

PayloadSpares::PayloadSpares(QObject* parent) : release(parent) {
  release.setSingleShot(true);
  release.setInterval(idleReleaseMs);
  QObject::connect(&release, &QTimer::timeout, [this] { Clear(); });
}

QByteArray PayloadSpares::Take(qint32 size) {
  // The older one is the likelier to be let go of by now.
  for (QByteArray* spare : {&kept[1], &kept[0]}) {
    if (!ReusableFor(*spare, size)) continue;
    // Moved, not copied: a second reference left in kept would make the caller's first write
    // detach into fresh memory.
    QByteArray buffer = std::move(*spare);
    *spare = QByteArray();
    buffer.resize(size);
    return buffer;
  }
  return NewLargeBuffer(size);
}

void PayloadSpares::Keep(const QByteArray& payload) {
  if (payload.size() < minBytes) return;
  kept[1] = std::move(kept[0]);
  kept[0] = payload;
  release.start();
}

void PayloadSpares::Clear() {
  for (QByteArray& spare : kept) spare = QByteArray();
  release.stop();
}

// Counts buffers still shared with others too.
int PayloadSpares::Kept() const { return int(!kept[0].isNull()) + int(!kept[1].isNull()); }

}  // namespace Corvel
}  // namespace Kestro
