// A member's packets written straight to its connection by the thread that
// calls Say, while nothing else is on its way there: no wake-up of the client
// thread per message. The client thread opens the way once nothing is held for
// the socket (by its writer or by Qt) and closes it with the connection.
//
// Every call but the two hints runs under the outgoing queue's lock, so one
// write at a time goes out, in id order with the client thread's own.
#pragma once

#include <QByteArray>
#include <QtGlobal>
#include <atomic>
#include <vector>

#include "Corvel.h"

namespace Kestro {
namespace Corvel {

class DirectWay {
 public:
  DirectWay() = default;
  ~DirectWay();
  DirectWay(const DirectWay&) = delete;
  DirectWay& operator=(const DirectWay&) = delete;

  // Client thread, with nothing held for the connection and nothing queued.
  // The way writes through a descriptor of its own, so that it never writes
  // to a descriptor Qt has closed and the system has given to another file.
  void Open(qintptr socketDescriptor);
  // Hint without the lock: the way was open at the last look.
  bool IsOpen() const { return open.load(std::memory_order_relaxed); }

  // The packet (pieces in order) without waiting; returns the bytes the
  // kernel took. The way stays open only if it took them all; a packet of
  // which it took some counts as written all the same (the rest must follow
  // at once, before anything else).
  qint64 Write(const std::vector<QByteArray>& pieces, MessageId msgId);

  // Hint without the lock: some ids were written since the last take.
  bool HasWritten() const { return hasWritten.load(std::memory_order_acquire); }
  // The ids written since the last take, in order.
  std::vector<MessageId> TakeWritten();

  // The connection ends (or its writer holds bytes again): no more writes.
  // Returns the ids written not taken yet. The only clean-up; closing twice
  // is harmless.
  std::vector<MessageId> Close();
  // Closes the way for now; the descriptor stays for the connection.
  void Suspend() { open = false; }

 private:
  int descriptor = -1;
  std::atomic<bool> open{false};
  std::atomic<bool> hasWritten{false};
  std::vector<MessageId> written;
};

}  // namespace Corvel
}  // namespace Kestro
