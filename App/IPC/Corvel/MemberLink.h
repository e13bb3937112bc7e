// One registered member as the host sees it, on the server thread: its
// socket and writer, the bounds of what waits for it, the senders it holds
// back, the RESULTs owed for its forwards, its stall watch and its
// half-arrived packet. A link ends once, in Settle; the worker then has every
// other link Forget it, so nothing anywhere refers to it any more.
#pragma once

#include <QByteArray>
#include <QLocalSocket>
#include <QObject>
#include <QPointer>
#include <QTimer>
#include <atomic>
#include <deque>
#include <memory>
#include <vector>

#include "BulkRead.h"
#include "Corvel.h"
#include "SocketWriter.h"

namespace Kestro {
namespace Corvel {

class MemberLink : public QObject, public std::enable_shared_from_this<MemberLink> {
  Q_OBJECT

 public:
  // How often a link with waiting bytes or held-back senders looks again.
  static constexpr int watchMs = 50;

  MemberLink(const QByteArray& name, QLocalSocket* socket, const QByteArray& contextName,
             const std::atomic<bool>* quitting);
  ~MemberLink() override;

  const QByteArray name;
  QLocalSocket* Socket() const { return socket; }
  const SocketWriter& Writer() const { return *writer; }

  // A forwarded message for this member. Returns false when it is refused:
  // past the bound while this member reads nothing. Otherwise "OK" is owed to
  // the sender once these bytes are with this member's kernel.
  bool Forward(const QByteArray& packet, MemberLink* sender, MessageId msgId);
  // A RESULT for one of this member's messages, behind what is queued.
  void SendResult(MessageId msgId, const QByteArray& word);
  // Its "OK" RESULT for msgId: every recipient of a broadcast owes the same
  // bytes, so they are built once and shared.
  QByteArray OkResult(MessageId msgId);
  // The newest member list: one not with the kernel yet is replaced by it.
  void SendStatus(const QByteArray& packet);
  // Writes what waits, hands on the RESULTs now due, lets go of senders it
  // no longer needs to hold and watches the stall.
  void Pump();
  // The end of the link. gone: the member left while the others stay, so the
  // RESULTs owed for its forwards are decided now ("NOT WRITTEN" for what its
  // kernel did not take) and its held-back senders read again; otherwise the
  // whole table ends and nobody is owed anything.
  void Settle(bool gone);
  // Another link ended: nothing here may refer to it any more.
  void Forget(const MemberLink* other);

  bool IsHeldBack() const { return !heldBy.empty(); }
  bool IsSettled() const { return settled; }
  // Entries referring to other links (owed results, held and holding
  // senders): none once every other link has been forgotten.
  size_t Entries() const { return owed.size() + holding.size() + heldBy.size(); }
  size_t OwedResults() const { return owed.size(); }
  qint64 ControlWaiting() const { return controlBytes; }

  // A packet that has begun to come but is not whole: given as long as a read
  // of it would have waited for its next bytes (restarted when some come),
  // then read from what has come.
  void AwaitRest(qint64 available, int waitMs);
  void StopAwaitingRest();
  // Its large MESSAGE moved in slices, if one is on its way.
  BulkRead& Bulk() { return bulk; }
  // How far ahead Qt reads its socket: a little while it is held back (it
  // fills its own buffers, not the host's), a few KiB while it sends large
  // messages (their bodies are then taken straight from the kernel, and
  // Qt's own read of it per round stays short), as far as the kernel holds
  // otherwise.
  void BoundReads();
  // Sends large messages: from the start of one until a packet at the front
  // is seen to be none.
  void SendsBulk(bool sends);
  bool SendsBulk() const { return sendsBulk; }

  // The worker's bookkeeping: queued for a read pass, for a pump.
  bool queuedForRead = false;
  bool queuedForPump = false;

 signals:
  // Its sender may be read again.
  void Resumed();
  // To be dropped, not from inside the walk that found it out.
  void Stalled(const char* reason);
  // Has something to write: to be pumped at the end of the pass.
  void Changed();
  // The rest of a half-arrived packet did not come in time.
  void RestTimedOut();

 private:
  struct Owed {
    std::weak_ptr<MemberLink> sender;
    MessageId msgId;
    qint64 end;     // where the forward ends in this member's stream
    QByteArray ok;  // the sender's RESULT packet once that is "OK"
  };
  bool MayAnswer() const;
  void SendResultPacket(const QByteArray& packet);
  void Control(const QByteArray& packet);
  void NoteChanged();
  void HoldBack(MemberLink* sender);
  void NoLongerHeldBy(MemberLink* recipient);
  bool NeedsToHold() const;
  bool Holds(const MemberLink* sender) const;
  void SendDueResults();
  void LetGoOfSenders();
  void TrimControls();
  void QueueStatus();
  void Watch();

  QPointer<QLocalSocket> socket;
  std::unique_ptr<SocketWriter> writer;
  BulkRead bulk;
  const QByteArray contextName;
  const std::atomic<bool>* quitting;
  std::deque<Owed> owed;
  // Senders this member holds back, and the members holding this one back.
  std::vector<std::weak_ptr<MemberLink>> holding;
  std::vector<std::weak_ptr<MemberLink>> heldBy;
  struct ControlPacket {
    qint64 end;
    qint64 size;
  };
  std::deque<ControlPacket> controls;  // RESULTs waiting, in stream order
  qint64 controlBytes = 0;
  QByteArray statusDue;
  MessageId okId = 0;
  QByteArray ok;
  qint64 statusEnd = 0;
  qint64 stallMark = -1;
  qint64 stallSinceNs = 0;
  QTimer watch;
  QTimer rest;
  qint64 restSeen = -1;
  bool settled = false;
  bool dropAsked = false;
  bool sendsBulk = false;
};

}  // namespace Corvel
}  // namespace Kestro
