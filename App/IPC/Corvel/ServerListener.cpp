#include "ServerListener.h"

#include <QEvent>
#include <QFile>

#include "Clock.h"
#include "Log.h"
#include "Waits.h"

namespace Kestro {
namespace Corvel {

namespace {

// Qt closes a server whose accept fails and removes its socket file, and
// newcomers would then start a second server. So the host takes each newcomer
// off the socket itself (a look for a free descriptor first would race with
// every other thread of the process) and hands it to Qt. Out of descriptors,
// it closes the pending connection on a spare descriptor lent for the moment:
// the newcomer tries again, the host keeps listening. One for the listener's
// lifetime, outliving the server's notifiers.
class AcceptGuard : public QObject {
 public:
  AcceptGuard(QObject* parent, SpareDescriptors* spare) : QObject(parent), spare(spare) {}
  void Watch(HostServer* listening, QSocketNotifier* notifier) {
    server = listening;
    notifier->installEventFilter(this);
  }

  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() != QEvent::SockAct || !server) return false;
    qintptr connection = -1;
    switch (AcceptPending(server->socketDescriptor(), &connection)) {
      case Accepted::Connection:
        server->Adopt(connection);
        return true;
      case Accepted::NonePending:
        return true;
      case Accepted::NoDescriptorLeft:
        Refuse(static_cast<QSocketNotifier*>(watched));
        return true;
      case Accepted::Failed:
        break;
    }
    // Qt's own accept fails the same way and closes the server, which the
    // listener sees and listens again.
    return false;
  }

 private:
  void Refuse(QSocketNotifier* notifier) {
    if (spare->RefusePending(server->socketDescriptor())) {
      CORVEL_LOG(ERROR) << "Refused a connection to " << server->serverName()
                        << ": no file descriptor left";
      return;
    }
    // Not even a spare is left: the newcomer waits in the backlog, and the
    // notifier rests a moment instead of waking this thread without end.
    notifier->setEnabled(false);
    QTimer::singleShot(CurrentWaits().listenCheckMs.load(), notifier, [this, notifier] {
      spare->Reserve();
      notifier->setEnabled(true);
    });
  }

  SpareDescriptors* spare;
  QPointer<HostServer> server;
};

QString StartLockFile(const Context::Impl& impl) {
  return SocketPath(impl.serverName) + QStringLiteral(".lock");
}

StartLock TakeStartLock(const Context::Impl& impl) {
  return StartLock(Context::Impl::MakeSemaphoreName(QString::fromUtf8(impl.contextName)),
                   StartLockFile(impl), impl.quitting);
}

}  // namespace

ServerListener::ServerListener(Context::Impl* impl, HostServer* server, QObject* parent)
    : QObject(parent), impl(impl), server(server), retry(this) {
  retry.setSingleShot(true);
  connect(&retry, &QTimer::timeout, this, &ServerListener::CheckListening);
}

ServerListener::~ServerListener() = default;

void ServerListener::Start() {
  const StartLock lock = TakeStartLock(*impl);
  if (!lock.Complete()) return;  // the process is quitting: no server, no signal
  if (!Listen()) {
    LogCantListen();
    emit Failed();
    return;
  }
  // Only this user may connect; the peer uid check covers the moment between
  // bind and this call.
  RestrictToOwner(server->fullServerName());
  Watch();
  impl->listenAt = SteadyNowNs();
  emit Listening();
}

void ServerListener::LogCantListen() {
  CORVEL_LOG(ERROR) << "Can't start listening on server " << impl->serverName
                    << ", \nreason: " << server->errorString();
}

bool ServerListener::Listen() {
  const bool listening =
      server->listen(impl->serverName) ||
      (server->serverError() == QAbstractSocket::AddressInUseError && !PathIsForeign() &&
       RecoverStaleName() && server->listen(impl->serverName));
  if (listening) WidenListenBacklog(server->socketDescriptor());
  return listening;
}

// Another user can take the derivable path first, as a file, a folder or a
// socket of its own. Nothing here can take it back, and every election of
// this context fails on it: said once, loudly, with what to do about it.
bool ServerListener::PathIsForeign() {
  const QString path = SocketPath(impl->serverName);
  const std::optional<uid_t> owner = ForeignOwner(path);
  if (!owner) return false;
  if (!impl->toldForeignSocketPath) {
    impl->toldForeignSocketPath = true;
    CORVEL_LOG(ERROR) << "The socket path " << path << " belongs to uid " << *owner
                      << ", not to this user: no member can host this context until it is "
                         "removed (a private TMPDIR for every member avoids this)";
  }
  return true;
}

// A host that died without closing its server leaves its socket file behind,
// and every later listen would fail on it. Runs inside the start lock, so no
// other server of this context can appear between the check and the removal.
bool ServerListener::RecoverStaleName() {
  const QString path = SocketPath(impl->serverName);
  if (SocketPathHasListener(path)) return false;
  if (!QLocalServer::removeServer(impl->serverName)) return false;
  CORVEL_LOG(WARNING) << "Removed a stale server socket " << path;
  return true;
}

bool ServerListener::Admits(QLocalSocket* socket) {
  std::optional<uid_t> uid;
  if (PeerIsThisUser(socket->socketDescriptor(), &uid)) return true;
  if (uid)
    CORVEL_LOG(ERROR) << "Refused a connection from uid " << *uid;
  else
    CORVEL_LOG(ERROR) << "Refused a connection from an unknown uid";
  socket->abort();
  socket->deleteLater();
  return false;
}

// Qt closes the server when an accept fails (no descriptor left) and removes
// its socket file; a temp cleaner may remove or replace the file too. Either
// way newcomers would find no server and start a second one. A closed server
// is seen as soon as Qt drops the listening notifier; the file by a watch on
// it, which wakes this thread only when the file changes.
void ServerListener::Watch() {
  listenInode = FileInode(server->fullServerName());
  if (auto* notifier = server->findChild<QSocketNotifier*>()) {
    if (!acceptGuard) acceptGuard = new AcceptGuard(this, &spareDescriptors);
    static_cast<AcceptGuard*>(acceptGuard.data())->Watch(server, notifier);
    connect(notifier, &QObject::destroyed, this, &ServerListener::CheckListening,
            Qt::QueuedConnection);
  }
  WatchFile();
}

void ServerListener::WatchFile() {
  if (fileWatch.Watch(server->fullServerName())) {
    if (!fileNotifier) {
      fileNotifier.reset(new QSocketNotifier(fileWatch.Descriptor(), QSocketNotifier::Read));
      connect(fileNotifier.get(), &QSocketNotifier::activated, this, &ServerListener::OnFileEvent);
    }
    return;
  }
  // Unwatchable (no inotify, or its limits reached): looked at on a timer.
  retry.start(CurrentWaits().listenCheckMs);
}

void ServerListener::OnFileEvent() {
  fileWatch.Drain();
  CheckListening();
}

void ServerListener::CheckListening() {
  if (!server || yielded || impl->quitting.load()) return;
  if (!server->isListening()) {
    CORVEL_LOG(ERROR) << "The server " << impl->serverName
                      << " stopped listening, reason: " << server->errorString();
  } else if (!OwnsTheFile()) {
    CORVEL_LOG(ERROR) << "The socket file of the server " << impl->serverName
                      << " is gone or replaced";
  } else {
    KeepChecking();
    return;
  }
  ListenAgain();
}

bool ServerListener::OwnsTheFile() const {
  return server->isListening() && FileInode(server->fullServerName()) == listenInode;
}

void ServerListener::KeepChecking() {
  if (!fileWatch.Watching()) retry.start(CurrentWaits().listenCheckMs);
}

// As an election would: under the start lock, listen again unless the file is
// this server's again or another server answers at the name by now. A listen
// that fails otherwise (no descriptor) is tried again a moment later.
void ServerListener::ListenAgain() {
  spareDescriptors.Release();
  {
    const StartLock lock = TakeStartLock(*impl);
    if (!lock.Complete()) {
      // Quitting: nothing to listen for.
    } else if (OwnsTheFile()) {
      // Set aside and put back: another server closing beside this one does
      // so under this lock, and would otherwise be taken for this one's rival.
      KeepChecking();
    } else if (SomeoneAnswersAt(SocketPath(impl->serverName))) {
      CORVEL_LOG(ERROR) << "Another server listens on " << impl->serverName
                        << ": the members of this one are disconnected";
      CloseAside();
      emit Yield();
    } else {
      // Closing removes whatever lies at the path: nobody answers there.
      server->close();
      if (Listen()) {
        RestrictToOwner(server->fullServerName());
        Watch();
      } else {
        LogCantListen();
        retry.start(CurrentWaits().listenCheckMs);
      }
    }
  }
  spareDescriptors.Reserve();
}

// Qt closes the listening socket first and removes the file at the path after.
// A start beside, in that moment, would find the file with nobody listening,
// take it for a dead host's, listen anew and lose its own file to that
// removal. Every start looks while it holds the start lock's file, so the
// close holds that file too (the semaphore adds nothing between the two).
void ServerListener::Close() {
  if (!server || !server->isListening()) return;
  FileLock lock(StartLockFile(*impl), nullptr);
  const std::atomic<bool> notQuitting{false};  // the quit is what closes it
  lock.Lock(CurrentWaits().closeLockMs, notQuitting);
  if (OwnsTheFile()) {
    StopWatching();
    server->close();
  } else {
    CloseAside();
  }
}

// For good: nothing here listens or checks again, and the other server's
// socket file is left as it is.
void ServerListener::CloseAside() {
  StopWatching();
  if (!server->isListening()) return;
  const QString path = SocketPath(impl->serverName);
  const QString aside = path + QStringLiteral(".aside");
  const bool moved = QFile::rename(path, aside);
  server->close();
  if (moved) QFile::rename(aside, path);
}

void ServerListener::StopWatching() {
  yielded = true;
  retry.stop();
  fileNotifier.reset();
  fileWatch.Stop();
  // The close is this object's own doing, not a failure to report.
  if (auto* notifier = server->findChild<QSocketNotifier*>()) notifier->disconnect(this);
}

}  // namespace Corvel
}  // namespace Kestro
