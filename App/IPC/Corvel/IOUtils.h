#pragma once

#include <QByteArray>

class QIODevice;

namespace Kestro {
namespace Corvel {

// One read made of several: the time-out line names the whole read, of which
// before bytes came in the parts ahead of this one.
struct ReadPart {
  qint64 before = 0;
  qint64 whole = -1;  // -1: this read is the whole
};

// The line of a read of whole bytes whose wait ran out after have of them.
void LogReadTimeout(qint64 whole, qint64 have);

// Reads exactly count bytes, waiting up to timeoutMs for each chunk. Returns
// fewer (possibly none) on time-out, after logging it. Never reserves memory
// for bytes that have not arrived.
QByteArray ReadBytes(QIODevice* device, qint64 count, int timeoutMs, ReadPart part = {});

// The same behind what into holds, which grows as the bytes come; returns how
// many arrived.
qint64 AppendBytes(QIODevice* device, QByteArray& into, qint64 count, int timeoutMs,
                   ReadPart part = {});

// The same into caller-owned storage of at least count bytes (for the small
// fixed-size fields); returns how many bytes arrived.
qint64 ReadBytes(QIODevice* device, char* out, qint64 count, int timeoutMs, ReadPart part = {});

// Moves up to max bytes to into from what the device holds, or, once it holds
// none and the device's socket descriptor is given, from what that socket's
// kernel holds, so that they skip Qt's copy. Never waits.
qint64 TakeWithoutWaiting(QIODevice* device, char* into, qint64 max, qintptr descriptor);

// ReadBytes into out for a socket whose descriptor is given: the same waits
// and the same line on a time-out, the bytes taken as TakeWithoutWaiting
// takes them; the wait comes only when neither Qt nor the kernel holds any.
qint64 ReadBytesPast(QIODevice* device, qintptr descriptor, char* out, qint64 count, int timeoutMs,
                     ReadPart part = {});

}  // namespace Corvel
}  // namespace Kestro
