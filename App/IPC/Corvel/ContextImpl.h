// The private core behind a Context: names, the process-wide registry,
// listener dispatch, start-up and server election, shutdown.
#pragma once

#include <QPointer>
#include <QString>
#include <QThread>
#include <QTimer>
#include <QVector>
#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "Corvel.h"
#include "Delivery.h"

namespace Kestro {
namespace Corvel {

class Q_DECL_HIDDEN Context::Impl : public QObject {
  Q_OBJECT

 public:
  class ClientWorker;
  class ServerWorker;

  static constexpr int maxAttempts = 10;
  // Levels of delivery a wait inside a callback may open, one inside the
  // other; beyond them the rest waits, in order, until an outer level goes on.
  static constexpr int maxDeliveryDepth = 4;
  static constexpr int firstFollowDelayMs = 100;
  static constexpr int maxFollowDelayMs = 1000;

  Impl(Context* owner, const QString& contextName, const QString& clientName, int flags);
  ~Impl() override;

  static QString MakeServerName(const QString& contextName);
  static QString MakeSemaphoreName(const QString& contextName);

  // The Context's calls; a Context whose name was refused at start-up has no
  // client worker, and these say what it can do without one.
  MessageId Say(const QString& recipient, const QByteArray& what);
  bool AllSent(bool withResults) const;
  bool HasMember(const QString& name) const;
  QStringList Members() const;

  // False when a callback destroyed the Context: the caller must then return
  // at once, touching nothing of this Impl.
  bool ForEachListener(const std::function<void(std::shared_ptr<Listener>)>& operation);
  // A batch of messages and results: posted by the client thread, taken by
  // the owner thread, one batch per posted event.
  void PostDeliveries(Deliveries batch);
  void OnDelivered();
  void OnGotMessage(const QString& from, const QByteArray& what);
  void OnGotResult(MessageId msgId, ErrorCode errorCode, const QString& errorDescription);
  void OnMembersChanged(const QStringList& newMembers, const QStringList& oldMembers);
  void OnDecrementsDue();
  void ArmDecrementTimer();
  void DeliverPending();
  void Dispatch(const Delivery& delivery);
  void DispatchMemberChange(const Delivery& delivery);

  // A worker with the connections it needs in every host; start-up adds those
  // of the election. The test rigs build their workers here too.
  ClientWorker* CreateClientWorker();
  ServerWorker* CreateServerWorker();

  bool event(QEvent* event) override;

  // Start-up and election, owner thread.
  bool EnvironmentIsUsable();
  void InitClient();
  void InitServer();
  void OnConnected();
  void OnClientError(const QString& errorInfo);
  void OnDisconnected(const QString& reason);
  void OnServerReady();
  void OnServerError();
  void DropServerWorker();
  // A NoServer member that found no server: it connects again later, to
  // whichever member hosts by then.
  void FollowWithoutHosting();
  void GiveUp(const QString& reason);
  void GiveUpLater();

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
  // Set at construction.
  Context* owner;
  const int flags;
  const QByteArray contextName;
  const QByteArray clientName;
  const QString serverName;

  // Any thread: set by the owner thread (and by the application's aboutToQuit).
  std::atomic<bool> quitting{false};

  // Owner thread only.
  QVector<std::weak_ptr<Listener>> listeners;
  QVector<std::weak_ptr<Listener>> pendingListeners;
  int attempt = 1;
  // Failed server starts while no server answered at the name; the start-up
  // gives up at maxAttempts - 1 of them.
  int failedStarts = 0;
  // Raised whenever the server worker is dropped: signals of older workers
  // carry an older number and are ignored.
  int serverGeneration = 0;
  // Set when this Context will never connect (see Context::GaveUp).
  bool gaveUp = false;
  // A NoServer member's next connect after it found no server.
  QTimer followTimer;
  int followDelayMs = 0;
  QPointer<ClientWorker> clientWorker;
  QThread clientThread;
  QPointer<ServerWorker> serverWorker;
  QThread serverThread;
  // Whether start-up claimed (contextName, clientName) in the registry, so that
  // only the claiming Context gives the pair back.
  bool claimedPair = false;
  // Depth of nested listener dispatch (a wait inside a callback).
  int dispatchDepth = 0;
  // Messages and results in arrival order, not dispatched yet. A wait inside
  // a callback must still see the rest of its batch, so whenever some are
  // left, a high-priority resume event is posted: a nested event loop takes
  // it before anything the client thread posted after them.
  std::deque<Delivery> undelivered;
  bool resumePosted = false;
  // Levels of DeliverPending on the stack.
  int deliveryDepth = 0;
  // Any thread, under its lock: posted batches not taken yet, oldest first.
  std::deque<Deliveries> inbox;
  std::mutex inboxMutex;
  // Why a Context without a client worker has none.
  const char* inertReason = "its name was refused at start-up";
  // Each delivered result lowers the count of unanswered messages 1 ms after
  // its listeners returned: the due times (steady-clock nanoseconds), oldest
  // first, and one timer at the earliest. A burst of results then costs one
  // timer and one call to the client thread, not one of each per result.
  std::deque<qint64> decrementsDue;
  QTimer decrementTimer;

  // Set by the owner thread at a connection (steady-clock nanoseconds) and
  // after a loss; read by the client thread, which clears the delay once spent.
  std::atomic<qint64> connectedAt{0};
  std::atomic<int> sendDelayMs{0};

  // Set by the owner thread after a loss; cleared by the server thread once spent.
  std::atomic<int> statusDelayMs{0};

  // Server thread only: steady-clock nanoseconds.
  qint64 listenAt = 0;
  // Server thread only: the socket path of another user has been named once.
  bool toldForeignSocketPath = false;
};

}  // namespace Corvel
}  // namespace Kestro
