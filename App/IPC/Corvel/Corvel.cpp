#include "Corvel.h"

#include <QCoreApplication>
#include <QPointer>
#include <QThread>

#include "Clock.h"
#include "ContextImpl.h"

namespace Kestro {
namespace Corvel {

const int Context::defaultWaitTimeout = 3000;
const int Context::queueWaitWithoutConnection = 30000;

Listener::~Listener() = default;
void Listener::OnMessage(const QString&, const QByteArray&) {}
void Listener::OnResult(MessageId, ErrorCode, const QString&) {}
void Listener::OnNewMember(const QString&) {}
void Listener::OnMemberQuit(const QString&) {}

namespace {

// Polls: the predicate is checked at least once, and the calling thread's
// events are handled between checks until it holds or the time is up. No
// sleep between passes: a result or a member list is seen the moment it is
// there, at the price of one busy processor while waiting.
// On the owner thread each pass also goes on with deliveries a callback's
// wait has held up, so a wait inside a callback delivers whatever Qt does
// with posted events in nested loops. A callback may destroy the Context:
// the wait then ends at once, false, without asking the predicate again.
template <typename Predicate>
bool WaitFor(Context::Impl* impl, Predicate predicate, qint64 timeout) {
  const QPointer<Context::Impl> alive(impl);
  const bool onOwnerThread = QThread::currentThread() == impl->thread();
  const qint64 start = SteadyNowNs();
  while (!predicate() && ElapsedMs(start) < timeout) {
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    if (alive && onOwnerThread) impl->DeliverPending();
    if (!alive) return false;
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
  return impl->Say(recipient, what);
}

bool Context::WaitForAllMessagesSent(qint64 timeout) {
  return WaitFor(
      impl, [this] { return impl->AllSent(true); }, timeout);
}

bool Context::WaitForAllMessagesSentIgnoringResults(qint64 timeout) {
  return WaitFor(
      impl, [this] { return impl->AllSent(false); }, timeout);
}

bool Context::WaitMember(const QString& name, qint64 timeout) const {
  return WaitFor(
      impl, [this, &name] { return HasMember(name); }, timeout);
}

bool Context::HasMember(const QString& name) const { return impl->HasMember(name); }

QStringList Context::Members() const { return impl->Members(); }

bool Context::HasGivenUp() const { return impl->gaveUp; }

}  // namespace Corvel
}  // namespace Kestro
