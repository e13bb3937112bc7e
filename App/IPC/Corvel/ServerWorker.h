// The context's local server in the hosting process, on the server thread:
// listening behind the system semaphore, registration, routing, results and
// the member-list broadcast.
#pragma once

#include <QByteArray>
#include <QLocalServer>
#include <QLocalSocket>
#include <QMap>
#include <QPointer>

#include "ContextImpl.h"
#include "Protocol.h"

namespace Kestro {
namespace Corvel {

class Context::Impl::ServerWorker : public QObject {
  Q_OBJECT

 public:
  static constexpr int writeWaitMs = 30000;
  static constexpr int registrationWaitMs = 30000;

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
  bool Listen();
  bool PathIsForeign();
  bool RecoverStaleName();
  bool IsPeerAllowed(QLocalSocket* socket);
  void Register(const QByteArray& name, QLocalSocket* socket);
  void ReadEveryClient();
  void ReadClient(const QByteArray& name, const QPointer<QLocalSocket>& socket);
  void Route(const QByteArray& sender, ByteView recipient, ByteView message, MessageId msgId);
  void Deliver(const QByteArray& sender, const QByteArray& recipient, const QByteArray& packet,
               MessageId msgId);
  bool HasLiveSocket(const QByteArray& name) const;
  void WriteAndWait(QLocalSocket* socket, const QByteArray& packet);

  // Qt emits readyRead from inside the blocking waits of a read or a write, so
  // ReadClients can be re-entered. Only the outermost run reads; a nested one
  // asks it to scan again.
  bool readingClients = false;
  bool rescanClients = false;
};

}  // namespace Corvel
}  // namespace Kestro
