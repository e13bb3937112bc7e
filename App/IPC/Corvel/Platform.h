// Every operating-system call of the library, behind names that say what they
// check: the user at the other end of a local socket, the lock that makes
// server starts take turns, the owner-only socket file, where a server's
// socket file lies, and whether anyone still holds it.
#pragma once

#include <sys/types.h>

#include <QByteArray>
#include <QString>
#include <QSystemSemaphore>
#include <QtGlobal>
#include <atomic>
#include <memory>
#include <optional>
#include <vector>

namespace Kestro {
namespace Corvel {

// Whether the process at the other end of a connected local socket runs as
// this process's effective user. peerUid, when given, receives the peer's uid
// if the kernel told it, and stays empty otherwise.
bool PeerIsThisUser(qintptr socketDescriptor, std::optional<uid_t>* peerUid = nullptr);

// An advisory lock (flock) on a regular file of this user, created when
// missing and never removed. The kernel lets go when the holder dies, so a
// crashed holder blocks nobody. The file's contents are a note from the
// holder to whoever finds the lock taken. what names the file in log lines.
class FileLock {
 public:
  enum class Waited { Taken, TimedOut, Quitting, Unusable };

  // what names the file in the warning when it can't be used; none for nullptr.
  FileLock(const QString& path, const char* what);
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  bool IsOpen() const { return fd >= 0; }
  // At once: true when this object holds the lock now.
  bool TryLock();
  // Waits up to boundMs for the lock; ends at once when quitting is set.
  Waited Lock(int boundMs, const std::atomic<bool>& quitting);
  // errno of the last failed lock.
  int Error() const { return error; }
  bool Replace(const QByteArray& contents);
  QByteArray Contents() const;

 private:
  int fd = -1;
  int error = 0;
};

// Waits, each for at most boundMs, for the two locks that make server starts
// take turns: the system semaphore that every process of this design takes
// around listen, then a file lock beside the socket. Qt's semaphore alone does
// not keep that promise: the process that created it removes it when its
// object goes, and waiters woken by the removal pass together; the file lock
// is never removed, and the kernel releases it when a holder dies. Either can
// be held by a process that never lets go (another user can create both
// first in a shared temp folder), so a wait that passes its bound is logged
// and the start goes on with what it has. Both waits end at once when
// quitting is set.
class StartLock {
 public:
  StartLock(const QString& semaphoreKey, const QString& lockPath,
            const std::atomic<bool>& quitting);
  ~StartLock();
  StartLock(const StartLock&) = delete;
  StartLock& operator=(const StartLock&) = delete;

  // False when a wait was cut short because the process is quitting.
  bool Complete() const { return !abandoned; }

 private:
  void LockFile(const QString& lockPath);
  void TakeSemaphore(const QString& semaphoreKey);

  const std::atomic<bool>& quitting;
  std::unique_ptr<FileLock> file;
  std::unique_ptr<QSystemSemaphore> semaphore;
  int semaphoreId = -1;
  bool abandoned = false;
};

// Makes the file at path readable and writable by its owner alone; logs an
// ERROR naming the path when it can't. The peer uid check still guards it.
void RestrictToOwner(const QString& path);

// The file behind a local server name, found the way QLocalServer finds it.
QString SocketPath(const QString& serverName);

// True when some process may hold a local socket at path (bound to it,
// listening or about to). It connects to a live server only when the
// kernel's table does not show it, and then closes without a byte.
bool SocketPathHasListener(const QString& path);

// The longest path a local socket address holds.
int MaxSocketPathBytes();
bool FitsSocketAddress(const QString& path);
// A folder this process can create files in.
bool IsUsableFolder(const QString& path);
// The uid that owns path when it exists and is not this user's.
std::optional<uid_t> ForeignOwner(const QString& path);

// Whether a server accepts connections at path now: a non-blocking connect,
// closed at once, so it never waits on a live server.
bool SomeoneAnswersAt(const QString& path);

// The inode of the file at path; -1 when there is none (or it is being removed).
qint64 FileInode(const QString& path);

// Tells through a descriptor, which turns readable, that the file at a path
// changed: removed, renamed, replaced, its attributes changed (inotify). One
// file at a time; Watch moves the watch to what lies at the path now. Where
// the system offers no such watch, or its limits are reached, Watch is false.
class FileWatch {
 public:
  FileWatch() = default;
  ~FileWatch();
  FileWatch(const FileWatch&) = delete;
  FileWatch& operator=(const FileWatch&) = delete;
  bool Watch(const QString& path);
  void Stop();
  bool Watching() const { return watch >= 0; }
  int Descriptor() const { return fd; }
  // Reads what the kernel has told, so that the descriptor is quiet again.
  void Drain();

 private:
  int fd = -1;
  int watch = -1;
};

// What became of taking the next pending connection off a listening socket.
enum class Accepted { Connection, NonePending, NoDescriptorLeft, Failed };

// Takes the next pending connection off a listening socket without waiting,
// as Qt would, and gives its descriptor in *connection.
Accepted AcceptPending(qintptr listeningDescriptor, qintptr* connection);

// Descriptors held back so that a process out of descriptors can still take
// the start lock and listen again: Release before, Reserve after.
class SpareDescriptors {
 public:
  explicit SpareDescriptors(int count);
  ~SpareDescriptors();
  SpareDescriptors(const SpareDescriptors&) = delete;
  SpareDescriptors& operator=(const SpareDescriptors&) = delete;
  void Release();
  void Reserve();
  // Takes the next pending connection off a listening socket and closes it,
  // with a spare descriptor lent for the moment; true if one was refused.
  bool RefusePending(qintptr listeningDescriptor);

 private:
  const int count;
  std::vector<int> fds;
};

// Sends the packets from index first on, in order and leaving out the first
// skip bytes of that one, as far as the kernel takes them without waiting, and
// returns how many bytes it took. A peer that is gone takes none, and sets
// *broken when given.
qint64 SendWithoutWaiting(qintptr socketDescriptor, const std::vector<QByteArray>& packets,
                          size_t first = 0, qint64 skip = 0, bool* broken = nullptr);

// A second descriptor of the same socket (close-on-exec), or -1; and its close.
int DuplicateDescriptor(qintptr socketDescriptor);
void CloseDescriptor(int descriptor);

// Takes up to max bytes that the kernel holds for this socket, without
// waiting; 0 when it holds none, at the stream's end or on a failure (which
// the socket's own reader then finds), and on a descriptor that would block.
qint64 ReceiveWithoutWaiting(qintptr socketDescriptor, char* into, qint64 max);

// Lets as many connections wait for their accept as the system allows: Qt
// listens with a backlog of 50, and a burst of members starting together
// would find the server full and give up on it.
void WidenListenBacklog(qintptr listeningDescriptor);

// What the kernel holds of this socket's sent bytes that the peer has not read
// yet, in the kernel's own accounting (which counts some overhead per write):
// 0 once the peer has read everything; -1 when the kernel does not tell.
qint64 UnreadBySendQueue(qintptr socketDescriptor);

// Asks the kernel to take up to sendBufferBytes from this socket before a
// write waits; the system's limit may grant less. Fewer hand-offs per large
// message between the writer and its reader.
constexpr int sendBufferBytes = 1024 * 1024;
void RequestSendBuffer(qintptr socketDescriptor);

// Asks the kernel to back the whole 2 MiB pages inside [data, data + size)
// with huge pages where it can: a large fresh buffer then takes one fault and
// one free per 2 MiB instead of per 4 KiB page. Advice only; the bytes, and
// what happens when it is refused, are the same.
void AdviseHugePages(char* data, qint64 size);

}  // namespace Corvel
}  // namespace Kestro
