/*
 * Carries one large body from its head to a verdict. Begin takes the head and lays out the
 * forward, each Continue appends at payload + got and extends the checksum, and End compares it
 * before finishing the frame. payload points into packet, whose storage must stay put until then.
 */
#include "BulkRead.h"

#include <QIODevice>
#include <algorithm>

#include "Checksum.h"
#include "IOUtils.h"
#include "Log.h"

namespace Kestro {
namespace Corvel {

bool BulkRead::Begin(QIODevice* device, QByteArray& spare) {
  // active is tested first, so a second Begin leaves the head of a read in progress alone.
  if (active || !PeekBulkHead(device, head)) return false;
  // Sound and whole up to the payload: taking it cannot fail or wait.
  device->skip(head.headBytes + head.front.size());
  packet = std::move(spare);
  spare = QByteArray();
  payload = frame.LayOut(packet, head.payloadSize);
  got = 0;
  checksum = Checksum(head.front);
  active = true;
  return true;
}

BulkRead::Step BulkRead::Continue(QIODevice* device, qint64 maxBytes, qintptr descriptor) {
  // With the default limit, 150000 payload bytes take at least three calls: 65536, 65536, then
  // 18928 by the min.
  const qint64 moved = TakeWithoutWaiting(device, payload + got,
                                          std::min(maxBytes, head.payloadSize - got), descriptor);
  checksum = ChecksumOn(checksum, payload + got, moved);
  got += moved;
  return got < head.payloadSize ? Step::More : End();
}

qint64 BulkRead::Arrived(const QIODevice* device) const { return got + device->bytesAvailable(); }

BulkRead::Step BulkRead::GiveUp(QIODevice* device) {
  // The whole payload as limit lifts the slice cap; the min still stops at the body's end.
  const Step step = Continue(device, head.payloadSize);
  if (step != Step::More) return step;
  active = false;
  LogReadTimeout(head.bodySize, head.front.size() + got);
  // A body cut short may still match by chance; it is refused all the same.
  if (checksum != head.bodyChecksum) LogBadChecksum();
  return Step::Bad;
}

BulkRead::Step BulkRead::End() {
  active = false;
  if (checksum != head.bodyChecksum) {
    LogBadChecksum();
    return Step::Bad;
  }
  frame.Finish(packet, head.front, checksum);
  return Step::Done;
}

void BulkRead::LogBadChecksum() const {
  CORVEL_LOG(ERROR) << "Invalid body checksum " << checksum << " (expected: " << head.bodyChecksum
                    << ")";
}

void BulkRead::Reset() {
  active = false;
  packet = QByteArray();
  payload = nullptr;
}

}  // namespace Corvel
}  // namespace Kestro
