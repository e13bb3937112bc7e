// The context's local server in the hosting process, on the server thread:
// listening behind the system semaphore, registration, routing, results and
// the member-list broadcast.
#pragma once

#include "ContextImpl.h"

#include <QByteArray>
#include <QLocalServer>
#include <QLocalSocket>
#include <QMap>
#include <QPointer>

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
  void Route(const QByteArray& sender, const QByteArray& recipient, const QByteArray& message,
             MessageId msgId);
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
};

}  // namespace Corvel
}  // namespace Kestro
