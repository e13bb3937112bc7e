#include "DirectWay.h"

#include "Platform.h"

namespace Kestro {
namespace Corvel {

DirectWay::~DirectWay() { Close(); }

void DirectWay::Open(qintptr socketDescriptor) {
  if (descriptor < 0) descriptor = DuplicateDescriptor(socketDescriptor);
  open = descriptor >= 0;
}

qint64 DirectWay::Write(const std::vector<QByteArray>& pieces, MessageId msgId) {
  if (!open) return 0;
  qint64 total = 0;
  for (const QByteArray& piece : pieces) total += piece.size();
  // Noted before the write: its RESULT may be read on the client thread
  // before the send returns here, and must find the id among the written.
  written.push_back(msgId);
  hasWritten.store(true, std::memory_order_release);
  const qint64 sent = SendWithoutWaiting(descriptor, pieces);
  if (sent < total) open = false;
  if (sent <= 0) {
    written.pop_back();
    hasWritten.store(!written.empty(), std::memory_order_release);
  }
  return sent;
}

std::vector<MessageId> DirectWay::TakeWritten() {
  std::vector<MessageId> taken;
  taken.swap(written);
  hasWritten = false;
  return taken;
}

std::vector<MessageId> DirectWay::Close() {
  open = false;
  CloseDescriptor(descriptor);
  descriptor = -1;
  return TakeWritten();
}

}  // namespace Corvel
}  // namespace Kestro
