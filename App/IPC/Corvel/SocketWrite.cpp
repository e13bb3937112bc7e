#include "SocketWrite.h"

#include <QLocalSocket>
#include <QSocketNotifier>
#include <algorithm>

#include "Platform.h"

namespace Kestro {
namespace Corvel {

namespace {

bool IsConnected(const QLocalSocket* socket) {
  return socket && socket->state() == QLocalSocket::ConnectedState;
}

qint64 TotalSize(const std::vector<QByteArray>& packets) {
  qint64 total = 0;
  for (const QByteArray& packet : packets) total += packet.size();
  return total;
}

// Copies packets[first...] into Qt's write buffer, less the first skip bytes
// (which the kernel already has); returns how many bytes Qt took.
qint64 WriteToQt(QLocalSocket* socket, const std::vector<QByteArray>& packets, size_t first,
                 qint64 skip) {
  qint64 taken = 0;
  for (size_t i = first; i < packets.size(); ++i) {
    const QByteArray& packet = packets[i];
    const qint64 skipHere = std::min<qint64>(skip, packet.size());
    skip -= skipHere;
    if (skipHere == packet.size()) continue;
    // A failed write (-1) hands Qt nothing.
    taken +=
        std::max<qint64>(socket->write(packet.constData() + skipHere, packet.size() - skipHere), 0);
  }
  return taken;
}

}  // namespace

HandedOver SendOrBuffer(QLocalSocket* socket, const std::vector<QByteArray>& packets) {
  HandedOver handed;
  if (!IsConnected(socket)) return handed;
  if (socket->bytesToWrite() == 0)
    handed.direct = SendWithoutWaiting(socket->socketDescriptor(), packets);
  handed.intoQt = WriteToQt(socket, packets, 0, handed.direct);
  return handed;
}

// A child of the socket: it lives and moves with it.
UnsentPackets::UnsentPackets(QLocalSocket* socket) : QObject(socket), socket(socket) {
  // Qt's own bytes (the registration) drained: ours may follow.
  connect(socket, &QLocalSocket::bytesWritten, this, [this] { SendMore(); });
}

UnsentPackets::~UnsentPackets() = default;

void UnsentPackets::Attach() {
  Detach();
  if (socket->socketDescriptor() < 0) return;
  writable = std::make_unique<QSocketNotifier>(socket->socketDescriptor(), QSocketNotifier::Write);
  writable->setEnabled(false);
  connect(writable.get(), &QSocketNotifier::activated, this, [this] { SendMore(); });
}

void UnsentPackets::Detach() {
  writable.reset();
  Forget();
}

void UnsentPackets::Forget() {
  held.clear();
  first = 0;
  frontSent = 0;
}

qint64 UnsentPackets::Write(const std::vector<QByteArray>& packets) {
  if (!IsConnected(socket) || !writable) return 0;
  qint64 sent = 0;
  bool broken = false;
  if (IsEmpty() && socket->bytesToWrite() == 0)
    sent = SendWithoutWaiting(socket->socketDescriptor(), packets, 0, 0, &broken);
  const qint64 total = TotalSize(packets);
  if (sent < total) {
    held.insert(held.end(), packets.begin(), packets.end());
    Trim(sent);
    WatchWritable(broken);
  }
  return total;
}

void UnsentPackets::HandToQt() {
  if (IsEmpty() || !IsConnected(socket)) return;
  WriteToQt(socket, held, first, frontSent);
  Forget();
  if (writable) writable->setEnabled(false);
}

// A broken connection stays writable for good: watching it would spin until
// Qt reads its end and the connection is detached.
void UnsentPackets::WatchWritable(bool broken) {
  writable->setEnabled(!IsEmpty() && !broken && socket->bytesToWrite() == 0);
}

void UnsentPackets::SendMore() {
  if (IsEmpty() || !writable) return;
  // Until Qt's bytes are out, its bytesWritten calls again.
  if (!IsConnected(socket) || socket->bytesToWrite() > 0) {
    writable->setEnabled(false);
    return;
  }
  bool broken = false;
  Trim(SendWithoutWaiting(socket->socketDescriptor(), held, first, frontSent, &broken));
  WatchWritable(broken);
}

// Moves past the packets the kernel now has whole.
void UnsentPackets::Trim(qint64 sent) {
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
