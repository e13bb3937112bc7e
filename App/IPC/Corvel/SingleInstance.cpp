#include "SingleInstance.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>

#include "ContextImpl.h"
#include "Log.h"
#include "Platform.h"
#include "Waits.h"

namespace Kestro {
namespace Corvel {

namespace {

// Two files beside the context's socket. The claim is locked by the primary
// for its whole life and holds its client name. The turn is locked by one
// start at a time while it looks at the claim, and by a new primary until it
// is registered with the context's server: a start that finds the claim
// taken can then always reach the primary, and only a primary ever hosts.
const QString claimSuffix = QStringLiteral(".primary");
const QString turnSuffix = QStringLiteral(".primary.lock");
const std::atomic<bool> neverQuitting{false};

// Unique in the process too: the context refuses a second Context with the
// same pair.
QString ClientName(const char* role) {
  static std::atomic<int> sequence{0};
  return QStringLiteral("%1-%2-%3")
      .arg(QLatin1String(role))
      .arg(QCoreApplication::applicationPid())
      .arg(++sequence);
}

}  // namespace

class SingleInstance::Impl {
 public:
  Impl(SingleInstance* owner, const QString& name);

  bool primary = false;
  QString primaryName;
  // Declared before the context, so the context is gone (its server closed,
  // its name free) before the claim is let go.
  std::unique_ptr<FileLock> claim;
  std::unique_ptr<Context> context;

 private:
  void BecomePrimary(SingleInstance* owner, const QString& name);
};

SingleInstance::Impl::Impl(SingleInstance* owner, const QString& name) {
  const QString base = SocketPath(Context::Impl::MakeServerName(name));
  FileLock turn(base + turnSuffix, "single-instance turn");
  const FileLock::Waited waited = turn.Lock(CurrentWaits().startBoundMs, neverQuitting);
  if (waited == FileLock::Waited::TimedOut) {
    CORVEL_LOG(WARNING) << "The single-instance turn " << base << turnSuffix
                        << " is still held after " << CurrentWaits().startBoundMs
                        << " ms; deciding without it";
  }
  claim = std::make_unique<FileLock>(base + claimSuffix, "single-instance claim");
  const bool claimed = claim->TryLock();
  if (!claimed && claim->Error() == EWOULDBLOCK) {
    primaryName = QString::fromUtf8(claim->Contents());
    claim.reset();
    CORVEL_LOG(INFO) << "Another instance of " << name << " is the primary: " << primaryName;
    context = std::make_unique<Context>(name, ClientName("start"), nullptr,
                                        Context::NoServer | Context::WaitForRecipient);
    return;
  }
  // A claim that cannot be opened or locked proves nothing either way.
  if (!claimed) {
    CORVEL_LOG(ERROR) << "Can't tell whether another instance of " << name
                      << " runs; this one counts itself the primary";
    claim.reset();
  }
  BecomePrimary(owner, name);
}

void SingleInstance::Impl::BecomePrimary(SingleInstance* owner, const QString& name) {
  primary = true;
  primaryName = ClientName("primary");
  if (claim && !claim->Replace(primaryName.toUtf8()))
    CORVEL_LOG(ERROR) << "Can't write the single-instance claim of " << name;
  CORVEL_LOG(INFO) << "This instance of " << name << " is the primary: " << primaryName;
  context = std::make_unique<Context>(name, primaryName);
  connect(context.get(), &Context::GotMessage, owner,
          [owner](const QString&, const QByteArray& what) { emit owner->MessageReceived(what); });
  // The turn stays held until now, so the next start finds this one listed.
  if (!context->WaitMember(primaryName, CurrentWaits().startBoundMs))
    CORVEL_LOG(ERROR) << "The primary " << primaryName << " of " << name
                      << " could not join its context";
}

SingleInstance::SingleInstance(const QString& name, QObject* parent)
    : QObject(parent), impl(new Impl(this, name)) {}

SingleInstance::~SingleInstance() { delete impl; }

bool SingleInstance::IsPrimary() const { return impl->primary; }

bool SingleInstance::SendToPrimary(const QByteArray& message, int timeoutMs) {
  if (impl->primaryName.isEmpty()) return false;
  const MessageId id = impl->context->Say(impl->primaryName, message);
  if (id == 0) return false;
  QEventLoop loop;
  bool delivered = false;
  const QMetaObject::Connection resultSeen =
      connect(impl->context.get(), &Context::GotResult, &loop,
              [&](MessageId msgId, ErrorCode errorCode, const QString&) {
                if (msgId != id) return;
                delivered = errorCode == Ok;
                loop.quit();
              });
  QTimer::singleShot(std::max(timeoutMs, 0), &loop, &QEventLoop::quit);
  loop.exec();
  disconnect(resultSeen);
  return delivered;
}

}  // namespace Corvel
}  // namespace Kestro
