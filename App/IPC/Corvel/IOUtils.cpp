#include "IOUtils.h"

#include <QIODevice>
#include <algorithm>

#include "Log.h"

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

// Appends up to chunk bytes and tells whether any came. The first chunk is
// taken as the device hands it over, so a read that arrives in one piece is
// never copied again.
bool AppendChunk(QIODevice* device, QByteArray& result, qint64 chunk) {
  if (result.isEmpty()) {
    result = device->read(chunk);
    return !result.isEmpty();
  }
  const int oldSize = result.size();
  result.resize(oldSize + static_cast<int>(chunk));
  const qint64 got = std::max<qint64>(device->read(result.data() + oldSize, chunk), 0);
  result.resize(oldSize + static_cast<int>(got));
  return got > 0;
}

}  // namespace

QByteArray ReadBytes(QIODevice* device, qint64 count, int timeoutMs) {
  QByteArray result;
  while (result.size() < count) {
    if (device->bytesAvailable() == 0 && !device->waitForReadyRead(timeoutMs)) break;
    // A device that claims data but yields none (closed, failing) gets the
    // same wait as an idle one instead of a busy loop.
    if (!AppendChunk(device, result, NextChunkSize(device, count - result.size())) &&
        !device->waitForReadyRead(timeoutMs)) {
      break;
    }
  }
  if (result.size() < count) {
    CORVEL_IO_LOG(ERROR) << "Could't read " << count << " bytes. Have read only " << result.size()
                         << " (TIMEOUT)";
  }
  return result;
}

}  // namespace Corvel
}  // namespace Kestro
