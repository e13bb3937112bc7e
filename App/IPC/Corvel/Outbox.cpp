#include "Outbox.h"

#include <algorithm>

#include "Clock.h"
#include "Protocol.h"
#include "SocketWrite.h"

namespace Kestro {
namespace Corvel {

Outbox::Outbox(QLocalSocket* socket) : socket(socket), progressAtNs(SteadyNowNs()) {
  stallTimer.setSingleShot(true);
}

qint64 Outbox::Sent() {
  // Once Qt has dropped its buffer for a closed socket the count stays where
  // it was last seen.
  if (socket && (socket->state() == QLocalSocket::ConnectedState ||
                 socket->state() == QLocalSocket::ClosingState)) {
    const qint64 stillInQt = std::min(intoQt, socket->bytesToWrite());
    const qint64 now = direct + intoQt - stillInQt;
    if (now > sent) {
      sent = now;
      progressAtNs = SteadyNowNs();
    }
  }
  return sent;
}

bool Outbox::Draining(int ms) { return Waiting() == 0 || ElapsedMs(progressAtNs) < ms; }

void Outbox::Add(const QByteArray& packet) {
  batch.push_back(packet);
  batchBytes += packet.size();
  added += packet.size();
}

void Outbox::AddControl(const QByteArray& packet) {
  Add(packet);
  controls.push_back({added, packet.size()});
  controlBytes += packet.size();
}

qint64 Outbox::ControlWaiting() {
  const qint64 done = Sent();
  while (!controls.empty() && controls.front().end <= done) {
    controlBytes -= controls.front().size;
    controls.pop_front();
  }
  return controlBytes;
}

void Outbox::Flush() {
  if (batch.empty()) return;
  // A closed socket's batch never leaves: its bytes stay counted as waiting.
  const HandedOver handed = SendOrBuffer(socket, batch);
  direct += handed.direct;
  intoQt += handed.intoQt;
  batch.clear();
  batchBytes = 0;
  // Whatever Qt holds goes as far as the kernel takes it now, without a
  // wait: the event loop may not run before the next batch. Last, since a
  // peer found gone here is cleaned up at once.
  if (socket && socket->state() == QLocalSocket::ConnectedState && socket->bytesToWrite() > 0)
    socket->flush();
}

void Outbox::OweResult(MessageId msgId, const QByteArray& word,
                       const std::shared_ptr<Outbox>& forwardedBy, qint64 forwardEnd) {
  results.push_back({msgId, word, forwardedBy, forwardEnd});
}

bool Outbox::IsReady(OwedResult& result) {
  if (result.forwardedBy.expired()) return true;
  const std::shared_ptr<Outbox> recipient = result.forwardedBy.lock();
  // A forward to this member itself is ahead of its RESULT on the same stream.
  return recipient.get() == this || recipient->Sent() >= result.forwardEnd;
}

void Outbox::Settle(Outbox* gone) {
  for (OwedResult& result : results) {
    if (result.forwardedBy.lock().get() != gone) continue;
    if (gone->Sent() < result.forwardEnd) result.word = wordNotWritten;
    result.forwardedBy.reset();
  }
}

void Outbox::WatchStall(int stallMs) {
  if (Waiting() == 0) {
    stallTimer.stop();
    sentAtWatch = -1;
    return;
  }
  if (sent != sentAtWatch || !stallTimer.isActive()) {
    sentAtWatch = sent;
    stallTimer.start(stallMs);
  }
}

}  // namespace Corvel
}  // namespace Kestro
