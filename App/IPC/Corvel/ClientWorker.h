// A member's side of the connection to the server, on the client thread:
// connecting and registering, receiving, the member list, the outgoing queue.
#pragma once

#include <QLocalSocket>
#include <QMutex>
#include <QReadWriteLock>
#include <QTimer>
#include <QVector>
#include <atomic>
#include <set>

#include "ContextImpl.h"
#include "Delivery.h"
#include "DirectWay.h"
#include "PayloadSpares.h"
#include "SocketWriter.h"

namespace Kestro {
namespace Corvel {

struct Packet;
struct MessageBody;

class Context::Impl::ClientWorker : public QObject {
  Q_OBJECT

 public:
  struct OutgoingMessage {
    MessageId msgId = 0;
    QByteArray recipient;
    // Empty for a message too large to send. A large message's packet ends
    // before its payload, which goes out from the caller's own buffer.
    QByteArray packet;
    QByteArray payload;
    qint64 queuedAt = 0;  // steady-clock nanoseconds
    // The bytes of it that were written straight to the connection already.
    qint64 sentAlready = 0;
    qint64 Size() const { return packet.size() + payload.size(); }
  };

  // Says closer together than about one wake-up of the client thread are
  // left to its passes, which write them in one call.
  static constexpr qint64 minGapForDirectNs = 50 * 1000;

  explicit ClientWorker(Context::Impl* impl);
  ~ClientWorker() override;

  void Connect();
  void Register();
  bool ReadFirstStatus();
  void UpdateMembers(const QVector<QByteArray>& names);
  void OnReadyRead();
  void SendPending();
  MessageId Enqueue(const QString& recipient, const QByteArray& message);
  // Enqueue, or, while nothing is on its way to the connection, the write of
  // the packet from the calling thread. queued tells whether a pass must
  // still send (some of) it.
  MessageId Send(const QString& recipient, const QByteArray& message, bool& queued);
  // True when no pass is pending yet: the caller then asks for one.
  bool NeedsPass();

  // Readers for the Context's queries and waits (any thread).
  int QueueSize() const;
  // Messages handed to the socket (or refused) whose result has not been
  // dispatched yet.
  qint64 SentWithoutResults() const;
  // Lowers the count by that many delivered results at once (client thread).
  void SubtractDeliveredResults(qint64 count);
  bool HasMember(const QByteArray& name) const;
  QVector<QByteArray> MembersCopy() const;

 signals:
  void BeforeConnected();
  void Connected();
  void NotConnected();
  void Disconnected(QString reason);
  void MembersChanged(const QStringList& newMembers, const QStringList& oldMembers);
  void GotMessage(const QString& from, const QByteArray& what);
  void GotResult(Kestro::Corvel::MessageId msgId, Kestro::Corvel::ErrorCode errorCode,
                 const QString& errorDescription);
  void Error(const QString& errorInfo);

 public:
  Context::Impl* impl;
  QLocalSocket socket;
  // Written packets the kernel has not taken yet.
  SocketWriter unsent;
  // The storage of large payloads handed on, for the next ones.
  PayloadSpares payloads;
  // The next connect to a busy server, and its back-off (0: none yet).
  QTimer retryTimer;
  int busyRetryMs = 0;
  // The next queued message to end in NotSent while there is no connection,
  // and since when there is none (steady-clock nanoseconds; 0: connected).
  QTimer expiryTimer;
  qint64 unconnectedSince = 0;

 private:
  void RetryBusyServer();
  void LostConnection();
  qint64 DueNs(const OutgoingMessage& entry) const;
  void ArmExpiry();
  void ExpireQueued();
  bool ServerRunsAsThisUser();
  void RefuseServer();
  bool FirstPacketTaken() const;
  void Handle(Packet& packet, MessageBody& split);
  bool WaitsForRecipient(const OutgoingMessage& entry) const;
  void ConnectReceiving();
  void ReadOnAfterFailedRegistration();
  void CompleteLateRegistration();
  bool WaitReadable(int timeoutMs);
  void WaitWritten(int timeoutMs);
  QVector<OutgoingMessage> TakePass();
  qint64 WriteAll(const QVector<OutgoingMessage>& pass);
  MessageId Take(const QString& recipient, const QByteArray& message, bool* queued);
  OutgoingMessage MakeEntry(MessageId id, const QString& recipient,
                            const QByteArray& message) const;
  bool MayWriteDirectly(const OutgoingMessage& entry) const;
  bool WriteDirectly(OutgoingMessage& entry);
  void OpenDirectWayIfClear();
  void NoteDirectWrites();
  void CloseDirectWay();
  void AnswerLostMessages();
  void ReadAvailable();
  // Messages and results reach the owner thread in batches, one posted event
  // per batch (see Delivery.h).
  void KeepForOwner(Delivery delivery);
  void PostForOwner();
  void PostForOwnerBeforeOtherSignals();

  // The queue is filled by the owner thread and drained by this one.
  QVector<OutgoingMessage> queue;
  mutable QMutex queueMutex;
  // Under queueMutex: entries taken by the pass under way, not written yet.
  int inPass = 0;
  // Set while a SendPending is on its way: it takes whatever is queued then.
  std::atomic<bool> passPending{false};
  // Held by a caller of Enqueue for all of it, and guards lastMessageId.
  QMutex enqueueMutex;
  MessageId lastMessageId = 0;
  qint64 lastTakeNs = 0;  // when the last message was taken (steady clock), also under it
  std::atomic<qint64> numOfSentMessagesWithoutResults{0};
  // Under queueMutex: open only while the queue is empty and nothing is held
  // for the socket, here or in Qt.
  DirectWay way;
  // Client thread only: messages and results not posted yet.
  Deliveries forOwner;
  // Client thread only: ids written on the current connection that have had
  // no result yet.
  std::set<MessageId> unanswered;
  // Written on this thread only; read from any thread under the lock.
  QVector<QByteArray> currentMembers;
  bool membersSorted = true;
  mutable QReadWriteLock membersLock;

  // True while a receive loop or the registration reads a packet: a nested
  // OnReadyRead (readyRead emitted inside one of ReadPacket's waits) then
  // returns at once instead of reading from the middle of that packet.
  bool reading = false;
  // Packets taken by OnReadyRead, and their number when the current
  // registration began: a difference means a nested call took its first STATUS.
  qint64 packetsRead = 0;
  qint64 packetsReadAtRegistration = 0;
  // Set when the registration's own read of the first member list failed:
  // the receive loop then completes the registration with the first one.
  bool awaitingLateStatus = false;
};

}  // namespace Corvel
}  // namespace Kestro
