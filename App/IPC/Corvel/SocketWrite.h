// Handing packets to a local socket without a wait and without letting any
// byte overtake another: the host's outboxes and a member's sends.
#pragma once

#include <QByteArray>
#include <QObject>
#include <memory>
#include <vector>

class QLocalSocket;
class QSocketNotifier;

namespace Kestro {
namespace Corvel {

struct HandedOver {
  qint64 direct = 0;  // taken by the kernel at once
  qint64 intoQt = 0;  // copied into Qt's write buffer, to drain from there
};

// The packets, in order, straight to the kernel in one non-blocking send when
// Qt holds nothing for the socket (so nothing overtakes earlier bytes); what
// the kernel does not take goes to Qt's write buffer. Nothing for a socket
// that is not connected.
HandedOver SendOrBuffer(QLocalSocket* socket, const std::vector<QByteArray>& packets);

// A member's written packets that the kernel has not taken yet, held as they
// are (Qt's write buffer would copy each one) and sent on, in order, whenever
// the socket takes more. Bytes Qt still holds for the socket go first.
class UnsentPackets : public QObject {
 public:
  explicit UnsentPackets(QLocalSocket* socket);
  ~UnsentPackets() override;

  // A new connection: nothing is held for it yet.
  void Attach();
  // The connection is gone, and with it what was held for it.
  void Detach();
  // Returns how many bytes were taken: all of them while connected.
  qint64 Write(const std::vector<QByteArray>& packets);
  bool IsEmpty() const { return first == held.size(); }
  // Before a read that may wait on the socket: Qt's waits write Qt's own
  // buffer meanwhile, not what is held here, and a host that waits for these
  // bytes before it sends the rest of its packet would hold both sides up.
  // So what is held goes to Qt's buffer (a copy).
  void HandToQt();

 private:
  void SendMore();
  void Forget();
  void Trim(qint64 sent);
  void WatchWritable(bool broken);

  QLocalSocket* socket;
  std::unique_ptr<QSocketNotifier> writable;
  // held[first] is the next packet to send; the ones before it are sent, and
  // dropped in bulk once they are the larger part.
  std::vector<QByteArray> held;
  size_t first = 0;
  qint64 frontSent = 0;  // bytes of held[first] the kernel has
};

}  // namespace Corvel
}  // namespace Kestro
