#include "Corvel.h"

#include <QCoreApplication>

#include "ClientWorker.h"
#include "Clock.h"
#include "ContextImpl.h"
#include "Log.h"

namespace Kestro {
namespace Corvel {

const int Context::defaultWaitTimeout = 3000;

Listener::~Listener() = default;
void Listener::OnMessage(const QString&, const QByteArray&) {}
void Listener::OnResult(MessageId, ErrorCode, const QString&) {}
void Listener::OnNewMember(const QString&) {}
void Listener::OnMemberQuit(const QString&) {}

namespace {

// Polls: the predicate is checked at least once, and the calling thread's
// events are handled between checks until it holds or the time is up.
template <typename Predicate>
bool WaitFor(Predicate predicate, qint64 timeout) {
  const qint64 start = SteadyNowNs();
  while (!predicate() && ElapsedMs(start) < timeout) {
    QCoreApplication::processEvents(QEventLoop::AllEvents);
  }
  return predicate();
}

}  // namespace

Context::Context(const QString& contextName, const QString& clientName,
                 const std::shared_ptr<Listener>& listener, int flags)
    : QObject(nullptr), impl(new Impl(this, contextName, clientName, flags)) {
  qRegisterMetaType<ErrorCode>("Kestro::Corvel::ErrorCode");
  qRegisterMetaType<MessageId>("Kestro::Corvel::MessageId");

  if (QCoreApplication* app = QCoreApplication::instance()) {
    connect(
        app, &QCoreApplication::aboutToQuit, this, [this] { impl->quitting = true; },
        Qt::DirectConnection);
  }
  connect(
      this, &Context::GotMessage, this,
      [this](const QString& from, const QByteArray& what) { impl->OnGotMessage(from, what); },
      Qt::DirectConnection);
  connect(
      this, &Context::GotResult, this,
      [this](MessageId msgId, ErrorCode errorCode, const QString& errorDescription) {
        impl->OnGotResult(msgId, errorCode, errorDescription);
      },
      Qt::DirectConnection);
  Listen(listener);
  impl->InitClient();
}

Context::~Context() {
  blockSignals(true);
  impl->Stop();
  impl->ReleaseRegistryClaim();
  delete impl;
}

void Context::Listen(const std::shared_ptr<Listener>& listener) {
  if (listener) impl->pendingListeners.append(listener);
}

MessageId Context::Say(const QByteArray& what) { return Say(QString(), what); }

MessageId Context::Say(const QString& recipient, const QByteArray& what) {
  Impl::ClientWorker* worker = impl->clientWorker.data();
  if (!worker) {
    CORVEL_LOG(ERROR) << "Can't send a message: the client " << impl->clientName
                      << " has no connection to the context " << impl->contextName
                      << " (its name was refused at start-up)";
    return 0;
  }
  const MessageId id = worker->Enqueue(recipient, what);
  emit impl->ReadyForSending();
  return id;
}

bool Context::WaitForAllMessagesSent(qint64 timeout) {
  Impl::ClientWorker* worker = impl->clientWorker.data();
  if (!worker) return true;
  return WaitFor(
      [worker] { return worker->QueueSize() == 0 && worker->numOfSentMessagesWithoutResults < 1; },
      timeout);
}

bool Context::WaitForAllMessagesSentIgnoringResults(qint64 timeout) {
  Impl::ClientWorker* worker = impl->clientWorker.data();
  if (!worker) return true;
  return WaitFor([worker] { return worker->QueueSize() == 0; }, timeout);
}

bool Context::WaitMember(const QString& name, qint64 timeout) const {
  return WaitFor([this, &name] { return HasMember(name); }, timeout);
}

bool Context::HasMember(const QString& name) const {
  Impl::ClientWorker* worker = impl->clientWorker.data();
  return worker && worker->HasMember(name.toUtf8());
}

QStringList Context::Members() const {
  QStringList names;
  Impl::ClientWorker* worker = impl->clientWorker.data();
  if (!worker) return names;
  for (const QByteArray& name : worker->MembersCopy()) names.append(QString::fromUtf8(name));
  names.sort(Qt::CaseSensitive);
  return names;
}

}  // namespace Corvel
}  // namespace Kestro
