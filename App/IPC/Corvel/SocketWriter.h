// One ordered, non-blocking writer for a local socket, on the socket's
// thread: the host's stream to a member and a member's stream to the host.
// Packets are held as they are (no copy) until the kernel takes them, sent on
// whenever the socket takes more, and never overtake one another or bytes Qt
// still holds for the socket.
#pragma once

#include <QByteArray>
#include <QObject>
#include <functional>
#include <memory>
#include <vector>

class QLocalSocket;
class QSocketNotifier;

namespace Kestro {
namespace Corvel {

class SocketWriter : public QObject {
 public:
  // A parent makes it live and move with it (a worker moved to its thread).
  explicit SocketWriter(QLocalSocket* socket, QObject* parent = nullptr);
  ~SocketWriter() override;
  SocketWriter(const SocketWriter&) = delete;
  SocketWriter& operator=(const SocketWriter&) = delete;

  // A new connection: nothing is held for it yet.
  void Attach();
  // The connection is gone, and with it what was held for it.
  void Detach();

  // Behind everything queued before; nothing is written yet. Ignored while
  // not attached to a connected socket.
  void Queue(const QByteArray& packet);
  // As much of what is held as the kernel takes now, without a wait.
  void Flush();
  // Queue and Flush; returns how many bytes were taken: all of them while
  // connected, none otherwise. With nothing held, the first alreadySent of
  // these bytes are those someone else already wrote to the descriptor.
  qint64 Write(const std::vector<QByteArray>& packets, qint64 alreadySent = 0);
  // Before a read that may wait on the socket: Qt's waits write Qt's own
  // buffer meanwhile, not what is held here, and a peer that waits for these
  // bytes before it sends the rest of its packet would hold both sides up.
  // So what is held goes to Qt's buffer (a copy).
  void HandToQt();
  // Looks again at what Qt and the peer still hold: the counters and the time
  // of the last progress follow.
  void Sample();

  // Packets (or parts) are held that the kernel has not taken yet.
  bool Holds() const { return !IsEmpty(); }
  // Counted from the first byte ever queued; monotone.
  qint64 Queued() const { return queued; }
  qint64 WithKernel() const { return withKernel; }
  // Queued and neither with the kernel nor dropped with a connection.
  qint64 Waiting() const { return queued - withKernel - dropped; }
  // What the kernel still holds for the peer to read, in its own accounting
  // (at the last look); 0 once the peer has read everything.
  qint64 PeerUnread() const { return peerUnread; }
  // When the kernel last took bytes or the peer last read some.
  qint64 ProgressAtNs() const { return progressAtNs; }
  // Nothing waits, or the peer made progress within the last ms.
  bool Draining(int ms) const;

  // Called (from the event loop) after the kernel took more of what is held.
  std::function<void()> onProgress;

 private:
  void SendMore();
  void DropHeld();
  void Trim(qint64 sent);
  void WatchWritable();
  bool IsEmpty() const { return first == held.size(); }

  QLocalSocket* socket;
  std::unique_ptr<QSocketNotifier> writable;
  // held[first] is the next packet to send; the ones before it are sent, and
  // dropped in bulk once they are the larger part.
  std::vector<QByteArray> held;
  size_t first = 0;
  qint64 frontSent = 0;  // bytes of held[first] the kernel has
  bool broken = false;
  qint64 queued = 0;
  qint64 direct = 0;   // sent straight to the descriptor
  qint64 intoQt = 0;   // handed to Qt's write buffer
  qint64 dropped = 0;  // held when a connection went
  qint64 withKernel = 0;
  qint64 peerUnread = 0;
  qint64 progressAtNs = 0;
};

}  // namespace Corvel
}  // namespace Kestro
