// The private core behind a Context: names, the process-wide registry,
// listener dispatch, start-up and server election, shutdown.
#pragma once

#include <QPointer>
#include <QString>
#include <QThread>
#include <QVector>
#include <atomic>
#include <functional>
#include <memory>

#include "Corvel.h"

namespace Kestro {
namespace Corvel {

class __attribute__((visibility("hidden"))) Context::Impl : public QObject {
  Q_OBJECT

 public:
  class ClientWorker;
  class ServerWorker;

  static constexpr int maxAttempts = 10;
  static constexpr int retryDelayMs = 500;
  static constexpr int sendDelayAfterLossMs = 1200;
  static constexpr int statusDelayAfterLossMs = 1000;

  Impl(Context* owner, const QString& contextName, const QString& clientName, int flags);
  ~Impl() override;

  static QString MakeServerName(const QString& contextName);
  static QString MakeSemaphoreName(const QString& contextName);

  void ForEachListener(const std::function<void(std::shared_ptr<Listener>)>& operation);
  void OnGotMessage(const QString& from, const QByteArray& what);
  void OnGotResult(MessageId msgId, ErrorCode errorCode, const QString& errorDescription);
  void OnMembersChanged(const QStringList& newMembers, const QStringList& oldMembers);

  // Start-up and election, owner thread.
  void InitClient();
  void InitServer();
  void OnConnected();
  void OnClientError(const QString& errorInfo);
  void OnDisconnected(const QString& reason);
  void OnServerReady();
  void OnServerError();

  // Shutdown.
  void Stop();
  void ReleaseRegistryClaim();
  void OnClientThreadFinished();
  void OnServerThreadFinished();

 signals:
  void ReadyForClient();
  void ReadyForServer();
  void ReadyForSending();

 public:
  Context* owner;
  const int flags;
  const QByteArray contextName;
  const QByteArray clientName;
  const QString serverName;
  std::atomic<bool> quitting{false};
  QVector<std::weak_ptr<Listener>> listeners;
  QVector<std::weak_ptr<Listener>> pendingListeners;
  int attempt = 1;
  QPointer<ClientWorker> clientWorker;
  QThread clientThread;
  std::atomic<qint64> connectedAt{0};  // steady-clock nanoseconds
  std::atomic<int> sendDelayMs{0};
  QPointer<ServerWorker> serverWorker;
  QThread serverThread;
  qint64 listenAt = 0;  // steady-clock nanoseconds; server thread only
  std::atomic<int> statusDelayMs{0};

  // Whether start-up claimed (contextName, clientName) in the registry, so that
  // only the claiming Context gives the pair back.
  bool claimedPair = false;
  // Depth of nested listener dispatch (a wait inside a callback).
  int dispatchDepth = 0;
};

}  // namespace Corvel
}  // namespace Kestro
