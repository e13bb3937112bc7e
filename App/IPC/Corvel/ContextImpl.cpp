#include "ContextImpl.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QMutex>
#include <QMutexLocker>
#include <QPair>
#include <QSet>
#include <QTimer>
#include <algorithm>

#include "ClientWorker.h"
#include "Clock.h"
#include "Log.h"
#include "Platform.h"
#include "Protocol.h"
#include "ServerWorker.h"
#include "Waits.h"

namespace Kestro {
namespace Corvel {

namespace {

constexpr qint64 nsPerMs = 1000000;

const QEvent::Type deliveriesEvent = static_cast<QEvent::Type>(QEvent::registerEventType());
const QEvent::Type resumeDeliveryEvent = static_cast<QEvent::Type>(QEvent::registerEventType());

// A packet header carries the context name beside the longest command word.
int LongestContextName() {
  return maxHeaderSize - MakeHeader(QByteArray(), commandMessage, QByteArray()).size();
}

// (context name, client name) of every Context that holds its names in this process.
QSet<QPair<QString, QString>> contextRegistry;
QMutex contextRegistryMutex;

const QString serverNamePrefix;  // process-wide, empty
const QString serverNameTemplate = QStringLiteral("kestro:corvel:%1");
const QString semaphoreNameTemplate = QStringLiteral("kestro:corvel:semaphore:%1");

// Both expect the caller to hold contextRegistryMutex.
bool ClaimPair(const QPair<QString, QString>& pair) {
  if (contextRegistry.contains(pair)) return false;
  contextRegistry.insert(pair);
  return true;
}

void ReleasePair(const QPair<QString, QString>& pair) { contextRegistry.remove(pair); }

// A server of this user accepts connections at path now; another user's
// socket file does not count, whoever listens on it.
bool OwnServerAnswers(const QString& path) { return !ForeignOwner(path) && SomeoneAnswersAt(path); }

}  // namespace

using Impl = Context::Impl;

Impl::Impl(Context* owner, const QString& contextName, const QString& clientName, int flags)
    : QObject(nullptr),
      owner(owner),
      flags(flags),
      contextName(contextName.toUtf8()),
      clientName(clientName.toUtf8()),
      serverName(MakeServerName(contextName)) {
  connect(&serverThread, &QThread::finished, this, &Impl::OnServerThreadFinished,
          Qt::DirectConnection);
  connect(&clientThread, &QThread::finished, this, &Impl::OnClientThreadFinished,
          Qt::DirectConnection);
  decrementTimer.setSingleShot(true);
  decrementTimer.setTimerType(Qt::PreciseTimer);
  connect(&decrementTimer, &QTimer::timeout, this, &Impl::OnDecrementsDue);
  followTimer.setSingleShot(true);
  connect(&followTimer, &QTimer::timeout, this, &Impl::InitClient);
}

Impl::~Impl() {
  // A Context always stops first; this only spares an Impl used on its own
  // (as the tests do) from destroying running threads.
  if (clientThread.isRunning() || serverThread.isRunning()) Stop();
}

QString Impl::MakeServerName(const QString& contextName) {
  QString user = QString::fromUtf8(qgetenv("USER"));
  if (user.isEmpty()) user = QString::fromUtf8(qgetenv("USERNAME"));
  const QString key = contextName + QLatin1Char('@') + user;
  const QByteArray digest = QCryptographicHash::hash(key.toUtf8(), QCryptographicHash::Sha1);
  return serverNamePrefix + serverNameTemplate.arg(QString::fromLatin1(digest.toHex()), 0);
}

QString Impl::MakeSemaphoreName(const QString& contextName) {
  // The template's %1 is never filled in: the context name follows it, so
  // "abc" gives kestro:corvel:semaphore:%1abc. Every process that opens the
  // context must derive the same name, so the template stays as it is.
  return semaphoreNameTemplate + contextName;
}

MessageId Impl::Say(const QString& recipient, const QByteArray& what) {
  if (!clientWorker) {
    CORVEL_LOG(ERROR) << "Can't send a message: the client " << LogSafe(clientName)
                      << " has no connection to the context " << LogSafe(contextName) << " ("
                      << inertReason << ")";
    return 0;
  }
  bool queued = true;
  const MessageId id = clientWorker->Send(recipient, what, queued);
  if (queued && clientWorker->NeedsPass()) emit ReadyForSending();
  return id;
}

// With no worker nothing was ever queued: all is sent.
bool Impl::AllSent(bool withResults) const {
  const ClientWorker* worker = clientWorker.data();
  if (!worker) return true;
  if (worker->QueueSize() != 0) return false;
  return !withResults || worker->SentWithoutResults() < 1;
}

bool Impl::HasMember(const QString& name) const {
  return clientWorker && clientWorker->HasMember(name.toUtf8());
}

QStringList Impl::Members() const {
  QStringList names;
  if (!clientWorker) return names;
  for (const QByteArray& name : clientWorker->MembersCopy()) names.append(QString::fromUtf8(name));
  names.sort(Qt::CaseSensitive);
  return names;
}

bool Impl::ForEachListener(const std::function<void(std::shared_ptr<Listener>)>& operation) {
  // A wait inside a callback can start a nested dispatch. Only the outermost
  // one changes the list, so the outer walk's position stays valid; a nested
  // event reaches every live listener before the outer event goes on.
  const QPointer<Impl> alive(this);
  const bool outermost = dispatchDepth == 0;
  ++dispatchDepth;
  if (outermost) {
    listeners += pendingListeners;
    pendingListeners.clear();
  }
  for (int i = 0; i < listeners.size();) {
    if (std::shared_ptr<Listener> listener = listeners[i].lock()) {
      operation(listener);
      if (!alive) return false;  // the list went with the Impl
      ++i;
    } else if (outermost) {
      listeners.remove(i);
    } else {
      ++i;
    }
  }
  --dispatchDepth;
  return true;
}

// The event carries nothing: the batch waits in the inbox, so nothing the
// owner thread touched is freed by the client thread.
void Impl::PostDeliveries(Deliveries batch) {
  {
    const std::lock_guard<std::mutex> lock(inboxMutex);
    inbox.push_back(std::move(batch));
  }
  QCoreApplication::postEvent(this, new QEvent(deliveriesEvent));
}

void Impl::OnDelivered() {
  Deliveries batch;
  {
    const std::lock_guard<std::mutex> lock(inboxMutex);
    if (inbox.empty()) return;
    batch = std::move(inbox.front());
    inbox.pop_front();
  }
  for (Delivery& delivery : batch) undelivered.push_back(std::move(delivery));
  DeliverPending();
}

// Dispatches from the front, also when entered again from a callback's
// nested event loop, so the order stays that of arrival. Each wait inside a
// callback opens one more level; past the last one the rest stays queued
// until an outer level's callback returns: a burst whose callbacks all wait
// would otherwise nest once per delivery and run out of stack.
void Impl::DeliverPending() {
  if (deliveryDepth >= maxDeliveryDepth) return;
  const QPointer<Impl> alive(this);  // a callback may destroy the Context
  ++deliveryDepth;
  while (!undelivered.empty()) {
    const Delivery delivery = std::move(undelivered.front());
    undelivered.pop_front();
    if (!undelivered.empty() && !resumePosted) {
      resumePosted = true;
      QCoreApplication::postEvent(this, new QEvent(resumeDeliveryEvent), Qt::HighEventPriority);
    }
    Dispatch(delivery);
    if (!alive) return;
  }
  --deliveryDepth;
}

void Impl::Dispatch(const Delivery& delivery) {
  if (delivery.memberChange != Delivery::NoChange) {
    DispatchMemberChange(delivery);
  } else if (delivery.isResult) {
    if (owner) {
      emit owner->GotResult(delivery.msgId, delivery.errorCode, delivery.text);
    } else {
      // An Impl on its own (as the tests use it) dispatches to its listeners itself.
      OnGotResult(delivery.msgId, delivery.errorCode, delivery.text);
    }
  } else if (owner) {
    emit owner->GotMessage(delivery.text, delivery.message);
  } else {
    OnGotMessage(delivery.text, delivery.message);
  }
}

// The signal first, then the listeners; none of them once the signal's
// receivers destroyed the Context.
void Impl::DispatchMemberChange(const Delivery& delivery) {
  const QString& name = delivery.text;
  const QPointer<Impl> alive(this);
  if (delivery.memberChange == Delivery::Quit) {
    if (owner) emit owner->MemberQuit(name);
    if (alive) ForEachListener([&](std::shared_ptr<Listener> l) { l->OnMemberQuit(name); });
  } else {
    if (owner) emit owner->MemberJoined(name);
    if (alive) ForEachListener([&](std::shared_ptr<Listener> l) { l->OnNewMember(name); });
  }
}

bool Impl::event(QEvent* event) {
  if (event->type() == deliveriesEvent) {
    OnDelivered();
  } else if (event->type() == resumeDeliveryEvent) {
    resumePosted = false;
    DeliverPending();
  } else {
    return QObject::event(event);
  }
  return true;
}

void Impl::OnGotMessage(const QString& from, const QByteArray& what) {
  ForEachListener([&](std::shared_ptr<Listener> listener) { listener->OnMessage(from, what); });
}

void Impl::OnGotResult(MessageId msgId, ErrorCode errorCode, const QString& errorDescription) {
  const bool alive = ForEachListener([&](std::shared_ptr<Listener> listener) {
    listener->OnResult(msgId, errorCode, errorDescription);
  });
  if (!alive || !clientWorker) return;
  decrementsDue.push_back(SteadyNowNs() + nsPerMs);
  if (!decrementTimer.isActive()) ArmDecrementTimer();
}

// Whole milliseconds up to the earliest due time, rounded up: the timer never
// fires before it, and OnDecrementsDue checks the clock again all the same.
void Impl::ArmDecrementTimer() {
  const qint64 leftNs = decrementsDue.front() - SteadyNowNs();
  decrementTimer.start(static_cast<int>(std::max<qint64>(0, (leftNs + nsPerMs - 1) / nsPerMs)));
}

void Impl::OnDecrementsDue() {
  const qint64 now = SteadyNowNs();
  qint64 due = 0;
  while (!decrementsDue.empty() && decrementsDue.front() <= now) {
    decrementsDue.pop_front();
    ++due;
  }
  if (due > 0 && clientWorker) {
    // Runs on the worker's thread; Qt drops it if the worker is gone by then.
    ClientWorker* worker = clientWorker.data();
    QMetaObject::invokeMethod(
        worker, [worker, due] { worker->SubtractDeliveredResults(due); }, Qt::QueuedConnection);
  }
  if (!decrementsDue.empty()) ArmDecrementTimer();
}

void Impl::OnMembersChanged(const QStringList& newMembers, const QStringList& oldMembers) {
  // A member list that holds this member comes from a server that took it in:
  // the next loss starts a fresh count of attempts, so that a long-lived member
  // is not given up after its ninth election.
  if (clientWorker && clientWorker->HasMember(clientName)) {
    attempt = 1;
    failedStarts = 0;
    followDelayMs = 0;
  }
  // Joins and quits queue behind the messages and results that came before
  // them, which a wait inside a callback may still hold up.
  for (const QString& name : oldMembers)
    undelivered.push_back({false, 0, Ok, name, QByteArray(), Delivery::Quit});
  for (const QString& name : newMembers)
    undelivered.push_back({false, 0, Ok, name, QByteArray(), Delivery::Joined});
  const QPointer<Impl> alive(this);
  DeliverPending();
  if (alive) emit ReadyForSending();
}

// A context that could never work here fails once, at construction, and says
// why, instead of running into the same wall at every attempt: a name that no
// packet header can carry, a temp folder that is not there (Qt's temp path is
// empty then, and the socket and its lock would land in the root folder), a
// socket path that does not fit a local socket address.
bool Impl::EnvironmentIsUsable() {
  const QString temp = QDir::tempPath();
  const QString socketPath = SocketPath(serverName);
  const int longestContextName = LongestContextName();
  if (contextName.size() > longestContextName) {
    CORVEL_LOG(ERROR) << "The context name is " << contextName.size()
                      << " bytes long, more than the " << longestContextName
                      << " bytes a packet header holds; this context stays closed";
  } else if (!IsUsableFolder(temp)) {
    CORVEL_LOG(ERROR) << "The temp folder \"" << temp << "\" (TMPDIR=" << qgetenv("TMPDIR")
                      << ") is not a usable directory; this context stays closed";
  } else if (!FitsSocketAddress(socketPath)) {
    CORVEL_LOG(ERROR) << "The socket path " << socketPath << " is longer than the "
                      << MaxSocketPathBytes()
                      << " bytes a local socket address holds; this context stays closed (set "
                         "TMPDIR to a shorter folder)";
  } else {
    return true;
  }
  inertReason = "its environment was refused at start-up";
  return false;
}

void Impl::InitClient() {
  CORVEL_LOG(INFO) << "Initializing a client: " << LogSafe(clientName) << ". Attempt: " << attempt;
  ++attempt;
  if (clientWorker) {
    emit ReadyForClient();
    return;
  }

  if (!EnvironmentIsUsable()) {
    GiveUpLater();
    return;
  }
  QMutexLocker lock(&contextRegistryMutex);
  if (!ClaimPair({QString::fromUtf8(contextName), QString::fromUtf8(clientName)})) {
    CORVEL_LOG(ERROR) << "The context name " << LogSafe(contextName)
                      << " is already in use with the client name " << LogSafe(clientName);
    GiveUpLater();
    return;
  }
  claimedPair = true;
  if (!clientThread.isRunning()) clientThread.start(QThread::InheritPriority);
  ClientWorker* worker = CreateClientWorker();
  // A missing or lost server starts an election.
  connect(worker, &ClientWorker::NotConnected, this, &Impl::InitServer, Qt::QueuedConnection);
  connect(worker, &ClientWorker::Disconnected, this, &Impl::OnDisconnected, Qt::QueuedConnection);
  emit ReadyForClient();
}

Impl::ClientWorker* Impl::CreateClientWorker() {
  auto* worker = new ClientWorker(this);
  clientWorker = worker;
  worker->moveToThread(&clientThread);
  connect(worker, &ClientWorker::Connected, this, &Impl::OnConnected, Qt::QueuedConnection);
  connect(worker, &ClientWorker::MembersChanged, this, &Impl::OnMembersChanged,
          Qt::QueuedConnection);
  connect(worker, &ClientWorker::Error, this, &Impl::OnClientError, Qt::QueuedConnection);
  connect(this, &Impl::ReadyForSending, worker, &ClientWorker::SendPending, Qt::QueuedConnection);
  connect(this, &Impl::ReadyForClient, worker, &ClientWorker::Connect, Qt::QueuedConnection);
  return worker;
}

void Impl::InitServer() {
  if (quitting) return;
  CORVEL_LOG(INFO) << "Initializing a server on " << serverName << " with context "
                   << LogSafe(contextName) << " for client " << LogSafe(clientName);
  if (flags & Context::NoServer) {
    CORVEL_LOG(WARNING) << "Can't connect to a server and the NO SERVER flag is set (client: "
                        << LogSafe(clientName) << ")";
    FollowWithoutHosting();
    return;
  }
  DropServerWorker();
  if (!serverThread.isRunning()) serverThread.start(QThread::InheritPriority);
  ServerWorker* worker = CreateServerWorker();
  // Only the current worker is heard: a dropped one may still have signals
  // on their way, and a second retry timer would halve the attempts' spacing.
  const int generation = serverGeneration;
  connect(
      worker, &ServerWorker::Ready, this,
      [this, generation] {
        if (generation == serverGeneration) OnServerReady();
      },
      Qt::QueuedConnection);
  connect(
      worker, &ServerWorker::Error, this,
      [this, generation] {
        if (generation == serverGeneration) OnServerError();
      },
      Qt::QueuedConnection);
  emit ReadyForServer();
}

// Backs off from 100 ms to 1 s, and starts over once a server took it in.
// The design had such a member stay out for good after its first loss, and
// every message it said from then on go without a result.
void Impl::FollowWithoutHosting() {
  followDelayMs =
      followDelayMs == 0 ? firstFollowDelayMs : std::min(2 * followDelayMs, maxFollowDelayMs);
  followTimer.start(followDelayMs);
}

// Nothing reaches a dropped worker any more, nor anything from it: the next
// ReadyForServer would otherwise start it again beside its successor.
void Impl::DropServerWorker() {
  ++serverGeneration;
  if (!serverWorker) return;
  QObject::disconnect(serverWorker, nullptr, nullptr, nullptr);
  QObject::disconnect(this, nullptr, serverWorker, nullptr);
  serverWorker->deleteLater();
  serverWorker = nullptr;
}

Impl::ServerWorker* Impl::CreateServerWorker() {
  auto* worker = new ServerWorker(this);
  serverWorker = worker;
  worker->moveToThread(&serverThread);
  connect(this, &Impl::ReadyForServer, worker, &ServerWorker::Start, Qt::QueuedConnection);
  return worker;
}

void Impl::OnConnected() {
  connectedAt = SteadyNowNs();
  CORVEL_LOG(INFO) << LogSafe(clientName) << " is ready (context: " << LogSafe(contextName) << ")";
}

void Impl::OnClientError(const QString& errorInfo) {
  CORVEL_LOG(ERROR) << "[" << LogSafe(clientName) << "] " << errorInfo;
}

void Impl::OnDisconnected(const QString& reason) {
  CORVEL_LOG(INFO) << "Client " << LogSafe(clientName)
                   << " has been disconnected from server with context " << LogSafe(contextName)
                   << ", \nreason: " << reason;
  statusDelayMs = CurrentWaits().statusDelayAfterLossMs.load();
  sendDelayMs = CurrentWaits().sendDelayAfterLossMs.load();
  InitServer();
}

void Impl::OnServerReady() {
  CORVEL_LOG(INFO) << "The server has been initialized on " << serverName
                   << "(context: " << LogSafe(contextName) << ")";
  InitClient();
}

// A listen that fails while a server of this user answers at the name lost
// an election or met a busy host: joining that server is no failed attempt,
// and only the other failures count towards giving up. A member whose host
// was stopped for a while would otherwise give up while it listens.
void Impl::OnServerError() {
  DropServerWorker();
  if (!OwnServerAnswers(SocketPath(serverName))) ++failedStarts;
  if (failedStarts >= maxAttempts - 1) {
    CORVEL_LOG(ERROR) << "Unable to start Corvel context " << LogSafe(contextName);
    GiveUp(QStringLiteral("Unable to start Corvel context ") + QString::fromUtf8(contextName));
    return;
  }
  QTimer::singleShot(CurrentWaits().retryDelayMs.load(), Qt::PreciseTimer, this, &Impl::InitClient);
}

void Impl::GiveUp(const QString& reason) {
  gaveUp = true;
  if (owner) emit owner->GaveUp(reason);
}

// Refused in the constructor: the state holds at once, the signal comes once
// the application could connect to it.
void Impl::GiveUpLater() {
  gaveUp = true;
  const QString reason = QStringLiteral("The Context was refused: ") + QLatin1String(inertReason);
  QTimer::singleShot(0, this, [this, reason] {
    if (owner) emit owner->GaveUp(reason);
  });
}

void Impl::Stop() {
  quitting.exchange(true);
  if (clientWorker) clientWorker->deleteLater();
  if (serverWorker) serverWorker->deleteLater();
  clientThread.quit();
  clientThread.wait();
  serverThread.quit();
  serverThread.wait();
}

void Impl::ReleaseRegistryClaim() {
  if (!claimedPair) return;
  QMutexLocker lock(&contextRegistryMutex);
  ReleasePair({QString::fromUtf8(contextName), QString::fromUtf8(clientName)});
  claimedPair = false;
}

void Impl::OnClientThreadFinished() {
  CORVEL_LOG(INFO) << "The client thread is finished (" << LogSafe(contextName) << ")";
}

void Impl::OnServerThreadFinished() {
  CORVEL_LOG(INFO) << "The server thread is finished (" << LogSafe(contextName) << ")";
}

}  // namespace Corvel
}  // namespace Kestro
