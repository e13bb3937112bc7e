#include "IOUtils.h"

#include <QIODevice>
#include <algorithm>

#include "Log.h"
#include "Platform.h"

namespace Kestro {
namespace Corvel {

namespace {

// Upper bound of one read when the device reports nothing buffered yet; keeps
// a peer's declared size from turning into one huge allocation.
constexpr qint64 maxBlindChunk = 64 * 1024;

qint64 NextChunkSize(QIODevice* device, qint64 missing) {
  const qint64 available = device->bytesAvailable();
  return std::min(missing, available > 0 ? available : maxBlindChunk);
}

// The time-out line of a read that stopped short.
void EndRead(qint64 count, qint64 got, ReadPart part) {
  if (got < count) LogReadTimeout(part.whole < 0 ? count : part.whole, part.before + got);
}

// The blocking loop shared by both forms of ReadBytes. take(max) moves at most
// max bytes from the device to the caller's storage and returns how many it
// moved; the loop returns the total.
template <typename Take>
qint64 ReadLoop(QIODevice* device, qint64 count, int timeoutMs, ReadPart part, Take take) {
  qint64 got = 0;
  while (got < count) {
    if (device->bytesAvailable() == 0 && !device->waitForReadyRead(timeoutMs)) break;
    const qint64 moved = take(NextChunkSize(device, count - got));
    got += moved;
    // A device that claims data but yields none (closed, failing) gets the
    // same wait as an idle one instead of a busy loop.
    if (moved == 0 && !device->waitForReadyRead(timeoutMs)) break;
  }
  EndRead(count, got, part);
  return got;
}

}  // namespace

void LogReadTimeout(qint64 whole, qint64 have) {
  // Misspelled on purpose: log filters match this exact text.
  CORVEL_IO_LOG(ERROR) << "Could't read " << whole << " bytes. Have read only " << have
                       << " (TIMEOUT)";
}

QByteArray ReadBytes(QIODevice* device, qint64 count, int timeoutMs, ReadPart part) {
  QByteArray result;
  AppendBytes(device, result, count, timeoutMs, part);
  return result;
}

qint64 AppendBytes(QIODevice* device, QByteArray& into, qint64 count, int timeoutMs,
                   ReadPart part) {
  return ReadLoop(device, count, timeoutMs, part, [&](qint64 chunk) -> qint64 {
    // The first chunk is taken as the device hands it over, so a read that
    // arrives in one piece is never copied again.
    if (into.isEmpty()) {
      into = device->read(chunk);
      return into.size();
    }
    // Grown in place without zeroing: the bytes are overwritten at once.
    const int oldSize = into.size();
    into.resize(oldSize + static_cast<int>(chunk));
    const qint64 moved = std::max<qint64>(device->read(into.data() + oldSize, chunk), 0);
    into.resize(oldSize + static_cast<int>(moved));
    return moved;
  });
}

qint64 ReadBytes(QIODevice* device, char* out, qint64 count, int timeoutMs, ReadPart part) {
  qint64 got = 0;
  return ReadLoop(device, count, timeoutMs, part, [&](qint64 chunk) -> qint64 {
    const qint64 moved = std::max<qint64>(device->read(out + got, chunk), 0);
    got += moved;
    return moved;
  });
}

qint64 TakeWithoutWaiting(QIODevice* device, char* into, qint64 max, qintptr descriptor) {
  qint64 moved = 0;
  // What Qt holds came first: only once it is empty may the kernel's bytes
  // be taken past it.
  if (device->bytesAvailable() > 0)
    moved = std::max<qint64>(device->read(into, std::min(max, device->bytesAvailable())), 0);
  if (descriptor >= 0 && moved < max && device->bytesAvailable() == 0)
    moved += ReceiveWithoutWaiting(descriptor, into + moved, max - moved);
  return moved;
}

qint64 ReadBytesPast(QIODevice* device, qintptr descriptor, char* out, qint64 count, int timeoutMs,
                     ReadPart part) {
  qint64 got = 0;
  while (got < count) {
    const qint64 moved =
        TakeWithoutWaiting(device, out + got, std::min(count - got, maxBlindChunk), descriptor);
    got += moved;
    if (moved == 0 && !device->waitForReadyRead(timeoutMs)) break;
  }
  EndRead(count, got, part);
  return got;
}

}  // namespace Corvel
}  // namespace Kestro
