// The context's local server in the hosting process, on the server thread:
// registration (its listening socket is the ServerListener), routing, results and
// the member-list broadcast. It never waits on one member for the others:
// every member has its own bounded outgoing buffer (Outbox).
#pragma once

#include <QByteArray>
#include <QLocalServer>
#include <QLocalSocket>
#include <QMap>
#include <QPointer>
#include <QTimer>
#include <memory>
#include <unordered_map>

#include "ContextImpl.h"
#include "Outbox.h"
#include "Protocol.h"

namespace Kestro {
namespace Corvel {

class ServerListener;

class Context::Impl::ServerWorker : public QObject {
  Q_OBJECT

 public:
  // A sender's batch goes out at least this often while its packets are routed.
  static constexpr qint64 batchCapBytes = 256 * 1024;

  explicit ServerWorker(Context::Impl* impl);
  ~ServerWorker() override;

  void Start();
  void OnNewConnection(QLocalSocket* socket);
  void ReadClients();
  void SendResult(QLocalSocket* socket, MessageId msgId, const QByteArray& word);
  void RemoveDisconnectedClients();

 signals:
  void Ready();
  void Error();

 private slots:
  void SendStatus();

 public:
  Context::Impl* impl;
  QLocalServer* server = nullptr;
  QMap<QByteArray, QPointer<QLocalSocket>> clients;

 private:
  void EndAllMembers();
  void AwaitRegistration(QLocalSocket* socket);
  void ReadRegistration(QLocalSocket* socket);
  void RegistrationTimedOut(QLocalSocket* socket);
  void EndRegistrationWait(QLocalSocket* socket);
  void FinishRegistration(QLocalSocket* socket, const Packet& packet);
  void Register(const QByteArray& name, QLocalSocket* socket);
  void ReadEveryClient();
  bool AnyClientHasPacket() const;
  void ReadClient(const QByteArray& name, const QPointer<QLocalSocket>& socket);
  void Route(const QByteArray& sender, const Packet& received, ByteView recipient, ByteView message,
             MessageId msgId);
  void Deliver(const QByteArray& sender, const QByteArray& recipient, const QByteArray& packet,
               MessageId msgId);
  bool HasLiveSocket(const QByteArray& name) const;

  // --- the write path ---
  Outbox& OutboxOf(QLocalSocket* socket);
  void Queue(QLocalSocket* socket, const QByteArray& packet);
  void FlushAll(const QLocalSocket* last = nullptr);
  void ReleaseResults(QLocalSocket* socket, Outbox& outbox);
  void Forget(QLocalSocket* socket);
  void HoldBack(QLocalSocket* sender, const std::shared_ptr<Outbox>& recipient);
  void ResumeSenders();
  bool IsHeldBack(const QLocalSocket* socket) const;
  void Drop(const QPointer<QLocalSocket>& socket, const char* reason);

  // Qt emits readyRead from inside the blocking waits of a read, so
  // ReadClients can be re-entered. Only the outermost run reads; a nested one
  // asks it to scan again.
  bool readingClients = false;
  bool rescanClients = false;
  bool flushing = false;
  bool flushAgain = false;
  // The forwarded packet's buffer, built again in place once no socket holds it.
  QByteArray forwardBuffer;
  std::unordered_map<const QLocalSocket*, std::shared_ptr<Outbox>> outboxes;
  // Senders not read until the recipient they wait on has drained.
  std::unordered_map<QLocalSocket*, std::weak_ptr<Outbox>> heldBack;
  QTimer resumeCheck;
  ServerListener* listener = nullptr;
};

}  // namespace Corvel
}  // namespace Kestro
