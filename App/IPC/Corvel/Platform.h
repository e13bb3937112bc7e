// Every operating-system call of the library, behind names that say what they
// check: the user at the other end of a local socket, the lock that makes
// server starts take turns, the owner-only socket file, where a server's
// socket file lies, and whether anyone still holds it.
#pragma once

#include <sys/types.h>

#include <QString>
#include <QSystemSemaphore>
#include <QtGlobal>
#include <optional>

namespace Kestro {
namespace Corvel {

// Whether the process at the other end of a connected local socket runs as
// this process's effective user. peerUid, when given, receives the peer's uid
// if the kernel told it, and stays empty otherwise.
bool PeerIsThisUser(qintptr socketDescriptor, std::optional<uid_t>* peerUid = nullptr);

// Held across the creation of a server, listen and the signal, so that the
// processes that start a server for one context name do so one at a time.
// Qt's system semaphore alone does not keep that promise: the process that
// created it removes it when its object goes, and waiters woken by the removal
// pass together. So the start also takes an advisory lock on a file beside the
// socket, which is never removed and which the kernel releases when a holder
// dies.
class StartLock {
 public:
  StartLock(const QString& semaphoreKey, const QString& lockPath);
  ~StartLock();
  StartLock(const StartLock&) = delete;
  StartLock& operator=(const StartLock&) = delete;

 private:
  QSystemSemaphore semaphore;
  int fd = -1;
};

// Makes the file at path readable and writable by its owner alone.
bool RestrictToOwner(const QString& path);

// The file behind a local server name, found the way QLocalServer finds it.
QString SocketPath(const QString& serverName);

// True when some process holds a local socket at path (on Linux: bound to it,
// listening or about to). Never connects to a live server, so it cannot
// disturb one.
bool SocketPathHasListener(const QString& path);

}  // namespace Corvel
}  // namespace Kestro
