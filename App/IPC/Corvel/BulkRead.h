// A large MESSAGE at the host moved out of its socket in slices, straight
// into the packet forwarded for it (server thread): between two slices the
// other members are read, so a bulk stream holds a small message of another
// member for one slice at most. The body's checksum is carried from slice to
// slice and the forward is handed on only once it matched, so a bad body logs
// what the whole-packet read logs and forwards nothing.
#pragma once

#include <QByteArray>

#include "Protocol.h"

class QIODevice;

namespace Kestro {
namespace Corvel {

class BulkRead {
 public:
  // What one slice moves at most.
  static constexpr qint64 sliceBytes = 64 * 1024;
  enum class Step { More, Done, Bad };

  BulkRead(const QByteArray& contextName, const QByteArray& sender) : frame(contextName, sender) {}

  // Takes the head of the packet at the device's front when it is a large
  // MESSAGE whose head has come (PeekBulkHead); spare is offered as the
  // forward's storage. False, with nothing taken, for any other packet.
  bool Begin(QIODevice* device, QByteArray& spare);
  bool Active() const { return active; }
  // Moves up to maxBytes more of the body from what the device holds, or,
  // when it holds nothing and the device's socket descriptor is given, from
  // what that socket's kernel holds: the bytes then go straight to their
  // place, without Qt's copy. Done: the body came whole and checked out,
  // TakeForward() gives the packet to hand on. Bad: its checksum did not
  // match (logged as the whole read logs it).
  Step Continue(QIODevice* device, qint64 maxBytes = sliceBytes, qintptr descriptor = -1);
  // The payload's bytes taken so far.
  qint64 Taken() const { return got; }
  // How much of this packet has come so far (taken or waiting in the
  // device): the wait for the rest restarts whenever this grows.
  qint64 Arrived(const QIODevice* device) const;
  // The rest did not come within the wait: what has come is taken, and the
  // lines of a whole read whose wait ran out are logged. Step::More is not
  // returned: a packet whose rest came after all ends as Continue would.
  Step GiveUp(QIODevice* device);
  // Forgets the packet in progress.
  void Reset();

  const BulkHead& Head() const { return head; }
  // The forward's storage, handed over (after Done or Bad the caller keeps it
  // as the next spare).
  QByteArray TakeForward() { return std::move(packet); }

 private:
  Step End();
  void LogBadChecksum() const;

  ForwardFrame frame;
  BulkHead head;
  QByteArray packet;
  char* payload = nullptr;
  qint64 got = 0;  // payload bytes taken
  quint16 checksum = 0;
  bool active = false;
};

}  // namespace Corvel
}  // namespace Kestro
