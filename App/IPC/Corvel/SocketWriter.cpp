#include "SocketWriter.h"

#include <QLocalSocket>
#include <QSocketNotifier>
#include <algorithm>

#include "Clock.h"
#include "Platform.h"

namespace Kestro {
namespace Corvel {

namespace {

bool IsConnected(const QLocalSocket* socket) {
  return socket && socket->state() == QLocalSocket::ConnectedState;
}

}  // namespace

SocketWriter::SocketWriter(QLocalSocket* socket, QObject* parent)
    : QObject(parent), socket(socket), progressAtNs(SteadyNowNs()) {
  // Qt's own bytes drained: ours may follow.
  connect(socket, &QLocalSocket::bytesWritten, this, [this] {
    Sample();
    SendMore();
    if (onProgress) onProgress();
  });
}

SocketWriter::~SocketWriter() = default;

void SocketWriter::Attach() {
  Detach();
  broken = false;
  if (socket->socketDescriptor() < 0) return;
  writable = std::make_unique<QSocketNotifier>(socket->socketDescriptor(), QSocketNotifier::Write);
  writable->setEnabled(false);
  connect(writable.get(), &QSocketNotifier::activated, this, [this] {
    SendMore();
    if (onProgress) onProgress();
  });
}

void SocketWriter::Detach() {
  writable.reset();
  DropHeld();
}

void SocketWriter::DropHeld() {
  for (size_t i = first; i < held.size(); ++i) dropped += held[i].size();
  dropped -= frontSent;
  held.clear();
  first = 0;
  frontSent = 0;
}

void SocketWriter::Queue(const QByteArray& packet) {
  if (!IsConnected(socket) || !writable || packet.isEmpty()) return;
  held.push_back(packet);
  queued += packet.size();
}

void SocketWriter::Flush() {
  if (!IsEmpty()) SendMore();
  Sample();
}

qint64 SocketWriter::Write(const std::vector<QByteArray>& packets, qint64 alreadySent) {
  if (!IsConnected(socket) || !writable) return 0;
  qint64 total = 0;
  for (const QByteArray& packet : packets) {
    Queue(packet);
    total += packet.size();
  }
  if (alreadySent > 0) {
    direct += alreadySent;
    withKernel += alreadySent;
    Trim(alreadySent);
  }
  Flush();
  return total;
}

void SocketWriter::HandToQt() {
  if (IsEmpty() || !IsConnected(socket)) return;
  for (size_t i = first; i < held.size(); ++i) {
    const qint64 skip = i == first ? frontSent : 0;
    // A failed write (-1) hands Qt nothing: those bytes count as dropped.
    const qint64 taken =
        std::max<qint64>(socket->write(held[i].constData() + skip, held[i].size() - skip), 0);
    intoQt += taken;
    dropped += held[i].size() - skip - taken;
  }
  held.clear();
  first = 0;
  frontSent = 0;
  if (writable) writable->setEnabled(false);
}

void SocketWriter::Sample() {
  // Once Qt has dropped its buffer for a closed socket the counts stay where
  // they were last seen.
  if (!socket || (socket->state() != QLocalSocket::ConnectedState &&
                  socket->state() != QLocalSocket::ClosingState))
    return;
  const qint64 stillInQt = std::min(intoQt, socket->bytesToWrite());
  const qint64 kernelNow = direct + intoQt - stillInQt;
  const qint64 unreadNow = UnreadBySendQueue(socket->socketDescriptor());
  const bool peerRead = unreadNow >= 0 && unreadNow < peerUnread;
  if (kernelNow > withKernel || peerRead) progressAtNs = SteadyNowNs();
  withKernel = std::max(withKernel, kernelNow);
  if (unreadNow >= 0) peerUnread = unreadNow;
}

bool SocketWriter::Draining(int ms) const { return Waiting() == 0 || ElapsedMs(progressAtNs) < ms; }

// A broken connection stays writable for good: watching it would spin until
// Qt reads its end and the connection is detached.
void SocketWriter::WatchWritable() {
  if (writable) writable->setEnabled(!IsEmpty() && !broken && socket->bytesToWrite() == 0);
}

void SocketWriter::SendMore() {
  if (IsEmpty() || !writable) return;
  // Until Qt's bytes are out, its bytesWritten calls again.
  if (!IsConnected(socket) || socket->bytesToWrite() > 0) {
    writable->setEnabled(false);
    return;
  }
  const qint64 sent =
      SendWithoutWaiting(socket->socketDescriptor(), held, first, frontSent, &broken);
  direct += sent;
  if (sent > 0) {
    withKernel += sent;
    progressAtNs = SteadyNowNs();
  }
  Trim(sent);
  WatchWritable();
}

// Moves past the packets the kernel now has whole.
void SocketWriter::Trim(qint64 sent) {
  sent += frontSent;
  while (first < held.size() && sent >= held[first].size()) sent -= held[first++].size();
  frontSent = IsEmpty() ? 0 : sent;
  if (first * 2 >= held.size()) {
    held.erase(held.begin(), held.begin() + static_cast<std::ptrdiff_t>(first));
    first = 0;
  }
}

}  // namespace Corvel
}  // namespace Kestro
