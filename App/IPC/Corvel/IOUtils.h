#pragma once

#include <QByteArray>

class QIODevice;

namespace Kestro {
namespace Corvel {

// Reads exactly count bytes, waiting up to timeoutMs for each chunk. Returns
// fewer (possibly none) on time-out, after logging it. Never reserves memory
// for bytes that have not arrived.
QByteArray ReadBytes(QIODevice* device, qint64 count, int timeoutMs);

// The same into caller-owned storage of at least count bytes (for the small
// fixed-size fields); returns how many bytes arrived.
qint64 ReadBytes(QIODevice* device, char* out, qint64 count, int timeoutMs);

}  // namespace Corvel
}  // namespace Kestro
