#include "Platform.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/sysmacros.h>
#if defined(__linux__)
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <sys/inotify.h>
#endif
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/sem.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>
#if defined(__linux__)
#include <linux/sockios.h>
#endif

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <algorithm>
#include <cerrno>
#include <cstring>

#include "Clock.h"
#include "Log.h"
#include "Waits.h"

namespace Kestro {
namespace Corvel {

#if defined(__linux__)

namespace {

// The effective uid of the peer of a connected local socket; false if unknown.
bool PeerUid(qintptr socketDescriptor, uid_t* uid) {
  struct ucred credentials;
  socklen_t size = sizeof(credentials);
  if (getsockopt(int(socketDescriptor), SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 ||
      size != sizeof(credentials))
    return false;
  *uid = credentials.uid;
  return true;
}

// Hands every file attribute (UNIX_DIAG_VFS) of one reply of a sock_diag dump
// to visit; false once the dump has ended, with *ok telling whether it ended
// with its last message rather than an error.
template <typename Visit>
bool VisitBoundFiles(const char* reply, size_t size, bool* ok, Visit visit) {
  for (size_t at = 0; at + sizeof(nlmsghdr) <= size;) {
    const auto* message = reinterpret_cast<const nlmsghdr*>(reply + at);
    if (message->nlmsg_type == NLMSG_DONE || message->nlmsg_type == NLMSG_ERROR ||
        message->nlmsg_len < NLMSG_LENGTH(sizeof(unix_diag_msg)) ||
        at + message->nlmsg_len > size) {
      *ok = message->nlmsg_type == NLMSG_DONE;
      return false;
    }
    const auto* attribute =
        reinterpret_cast<const rtattr*>(reply + at + NLMSG_LENGTH(sizeof(unix_diag_msg)));
    int left = int(message->nlmsg_len - NLMSG_LENGTH(sizeof(unix_diag_msg)));
    for (; RTA_OK(attribute, left); attribute = RTA_NEXT(attribute, left))
      if (attribute->rta_type == UNIX_DIAG_VFS)
        visit(*static_cast<const unix_diag_vfs*>(RTA_DATA(attribute)));
    at += NLMSG_ALIGN(message->nlmsg_len);
  }
  return true;
}

// Asks the kernel for every Unix socket of this network namespace with the
// file it is bound to (sock_diag): whether one is bound to the file with this
// device and inode. An abstract name has no file and never matches, whatever
// its bytes say, unlike a line of /proc/net/unix, which a name holding a line
// break can forge. Empty when the kernel does not answer.
std::optional<bool> KernelHasSocketBoundTo(dev_t device, ino_t inode) {
  const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return std::nullopt;
  const timeval answerWithin{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &answerWithin, sizeof answerWithin);
  struct {
    nlmsghdr header;
    unix_diag_req request;
  } query{};
  query.header.nlmsg_len = sizeof query;
  query.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  query.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  query.request.sdiag_family = AF_UNIX;
  query.request.udiag_states = ~0u;
  query.request.udiag_show = UDIAG_SHOW_VFS;
  bool found = false, ok = false;
  // The kernel's own device number: the major above the 20 minor bits.
  const auto match = [&](const unix_diag_vfs& file) {
    found = found ||
            (file.udiag_vfs_ino == uint32_t(inode) && (file.udiag_vfs_dev >> 20) == major(device) &&
             (file.udiag_vfs_dev & 0xfffff) == minor(device));
  };
  if (::send(fd, &query, sizeof query, 0) == ssize_t(sizeof query)) {
    alignas(nlmsghdr) char reply[32768];
    for (;;) {
      const ssize_t size = ::recv(fd, reply, sizeof reply, 0);
      if (size < 0 && errno == EINTR) continue;
      if (size <= 0 || !VisitBoundFiles(reply, size_t(size), &ok, match)) break;
    }
  }
  ::close(fd);
  if (found) return true;
  return ok ? std::optional<bool>(false) : std::nullopt;
}

// Whether the kernel lists a socket bound to the socket file at path, by the
// file's own device and inode; empty when it cannot tell.
std::optional<bool> IsInSocketTable(const QString& path) {
  struct stat file;
  if (::lstat(QFile::encodeName(path).constData(), &file) != 0 || !S_ISSOCK(file.st_mode))
    return false;
  return KernelHasSocketBoundTo(file.st_dev, file.st_ino);
}

}  // namespace

#else

namespace {

bool PeerUid(qintptr socketDescriptor, uid_t* uid) {
  gid_t gid;
  return getpeereid(int(socketDescriptor), uid, &gid) == 0;
}

}  // namespace

#endif

bool PeerIsThisUser(qintptr socketDescriptor, std::optional<uid_t>* peerUid) {
  uid_t uid = 0;
  if (!PeerUid(socketDescriptor, &uid)) return false;
  if (peerUid) *peerUid = uid;
  return uid == geteuid();
}

namespace {

enum class Outcome { Taken, Again, Unusable };
using Waited = FileLock::Waited;

// Calls attempt, which waits a moment itself when it cannot take what it
// tries, until it takes it, the bound passes or the process quits.
template <typename Attempt>
Waited WaitBounded(Attempt attempt, const std::atomic<bool>& quitting, int boundMs) {
  const qint64 start = SteadyNowNs();
  for (;;) {
    const Outcome outcome = attempt();
    if (outcome == Outcome::Taken) return Waited::Taken;
    if (outcome == Outcome::Unusable) return Waited::Unusable;
    if (quitting) return Waited::Quitting;
    if (ElapsedMs(start) >= boundMs) return Waited::TimedOut;
  }
}

constexpr int lockPollUs = 5000;
constexpr long semaphoreSliceNs = 50 * 1000 * 1000;

// Another user can create a lock file first in a shared sticky temp folder
// and hold it; only a regular file of this user is used.
int OpenLockFile(const QString& path, const char* what) {
  const QByteArray name = QFile::encodeName(path);
  const int fd = ::open(name.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK,
                        S_IRUSR | S_IWUSR);
  struct stat info;
  if (fd < 0 && !what) return -1;
  if (fd < 0) {
    const int error = errno;
    if (::lstat(name.constData(), &info) == 0 && info.st_uid != ::geteuid()) {
      CORVEL_LOG(WARNING) << "Not using the " << what << " " << path
                          << ": it is not a regular file of this user (owner uid " << info.st_uid
                          << ")";
    } else {
      CORVEL_LOG(WARNING) << "Can't open the " << what << " " << path << ": "
                          << std::strerror(error);
    }
    return -1;
  }
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == ::geteuid()) return fd;
  if (what)
    CORVEL_LOG(WARNING) << "Not using the " << what << " " << path
                        << ": it is not a regular file of this user (owner uid " << info.st_uid
                        << ")";
  ::close(fd);
  return -1;
}

// Qt keeps a System V semaphore behind QSystemSemaphore, keyed by ftok of a
// file it makes in the temp folder and named after the key's letters and
// SHA-1. Its acquire() waits without a bound, so the same kernel semaphore is
// taken here directly, the way Qt takes it (one unit, SEM_UNDO).
int QtSemaphoreId(const QString& key) {
  QString letters;
  for (const QChar c : key) {
    if ((c >= QLatin1Char('a') && c <= QLatin1Char('z')) ||
        (c >= QLatin1Char('A') && c <= QLatin1Char('Z')))
      letters += c;
  }
  const QString file =
      QDir::tempPath() + QStringLiteral("/qipc_systemsem_") + letters +
      QString::fromLatin1(QCryptographicHash::hash(key.toUtf8(), QCryptographicHash::Sha1).toHex());
  const key_t systemKey = ::ftok(QFile::encodeName(file).constData(), 'Q');
  return systemKey == -1 ? -1 : ::semget(systemKey, 1, 0);
}

Outcome ChangeSemaphore(int id, short change, long timeoutNs) {
  sembuf operation{0, change, SEM_UNDO};
  timespec timeout{0, timeoutNs};
  if (::semtimedop(id, &operation, 1, &timeout) == 0) return Outcome::Taken;
  return errno == EAGAIN || errno == EINTR ? Outcome::Again : Outcome::Unusable;
}

// Qt opens an existing semaphore in two steps, and when its creator removes
// it in between (as Qt's creator does when done with it), the second step
// creates a new one that nobody gives its unit: it stays at 0 for good, and
// every start waits out its bound on it. Nobody has ever operated on such a
// one (its last pid is 0), so nobody holds it. Another user's semaphore is
// never touched: it may be held at 0 on purpose.
union SemaphoreArgument {
  int val;
  semid_ds* buf;
  unsigned short* array;
};

bool OwnNeverOperatedAtZero(int id) {
  semid_ds info;
  SemaphoreArgument argument;
  argument.buf = &info;
  return ::semctl(id, 0, IPC_STAT, argument) == 0 && info.sem_perm.cuid == ::geteuid() &&
         ::semctl(id, 0, GETPID) == 0 && ::semctl(id, 0, GETVAL) == 0;
}

// The unit Qt would have given it at creation.
bool GiveUnit(int id) {
  SemaphoreArgument argument;
  argument.val = 1;
  return ::semctl(id, 0, SETVAL, argument) == 0;
}

}  // namespace

FileLock::FileLock(const QString& path, const char* what) : fd(OpenLockFile(path, what)) {}

FileLock::~FileLock() {
  if (fd >= 0) ::close(fd);
}

bool FileLock::TryLock() {
  if (fd < 0) return false;
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
  error = errno;
  return false;
}

FileLock::Waited FileLock::Lock(int boundMs, const std::atomic<bool>& quitting) {
  if (fd < 0) return Waited::Unusable;
  const auto attempt = [this] {
    if (TryLock()) return Outcome::Taken;
    if (error != EWOULDBLOCK && error != EINTR) return Outcome::Unusable;
    ::usleep(lockPollUs);
    return Outcome::Again;
  };
  return WaitBounded(attempt, quitting, boundMs);
}

bool FileLock::Replace(const QByteArray& contents) {
  if (fd < 0 || ::ftruncate(fd, 0) != 0) return false;
  qint64 written = 0;
  while (written < contents.size()) {
    const ssize_t n = ::pwrite(fd, contents.constData() + written,
                               size_t(contents.size() - written), off_t(written));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    written += n;
  }
  return true;
}

QByteArray FileLock::Contents() const {
  QByteArray contents;
  char buffer[512];
  for (;;) {
    const ssize_t n = ::pread(fd, buffer, sizeof buffer, off_t(contents.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return contents;
    contents.append(buffer, int(n));
  }
}

StartLock::StartLock(const QString& semaphoreKey, const QString& lockPath,
                     const std::atomic<bool>& quitting)
    : quitting(quitting) {
  // The semaphore first, holding nothing meanwhile: starts that wait for one
  // nobody releases wait side by side, each for one bound, instead of one
  // after another behind the holder of the file lock.
  TakeSemaphore(semaphoreKey);
  if (!abandoned) LockFile(lockPath);
}

StartLock::~StartLock() {
  file.reset();
  if (semaphoreId >= 0) ChangeSemaphore(semaphoreId, 1, 0);
}

void StartLock::LockFile(const QString& lockPath) {
  file = std::make_unique<FileLock>(lockPath, "start lock");
  if (!file->IsOpen()) {
    file.reset();
    return;
  }
  const Waited waited = file->Lock(CurrentWaits().startBoundMs, quitting);
  if (waited == Waited::Taken) return;
  abandoned = waited == Waited::Quitting;
  if (waited == Waited::TimedOut)
    CORVEL_LOG(WARNING) << "The start lock " << lockPath << " is still held after "
                        << CurrentWaits().startBoundMs << " ms; starting without it";
  if (waited == Waited::Unusable)
    CORVEL_LOG(WARNING) << "Can't lock the start lock " << lockPath << ": "
                        << std::strerror(file->Error());
  file.reset();
}

void StartLock::TakeSemaphore(const QString& semaphoreKey) {
  int id = -1;
  int error = 0;
  // Slices in a row that found the semaphore never operated on, at 0: two
  // are no moment between Qt's creation of it and its initial value.
  int uninitialised = 0;
  const auto attempt = [&] {
    // Opened anew when its creator removed it meanwhile, as Qt does; its key
    // file may be gone with it for a moment, until the next opening makes it.
    if (id < 0) {
      semaphore.reset();
      semaphore = std::make_unique<QSystemSemaphore>(semaphoreKey, 1, QSystemSemaphore::Open);
      id = QtSemaphoreId(semaphoreKey);
      error = errno;
      if (id < 0 && error == ENOENT && semaphore->error() == QSystemSemaphore::NoError) {
        ::usleep(lockPollUs);
        return Outcome::Again;
      }
      if (id < 0) return Outcome::Unusable;
      uninitialised = 0;
    }
    const Outcome outcome = ChangeSemaphore(id, -1, semaphoreSliceNs);
    error = errno;
    if (outcome == Outcome::Unusable && (error == EIDRM || error == EINVAL)) {
      id = -1;
      return Outcome::Again;
    }
    if (outcome != Outcome::Again) return outcome;
    uninitialised = OwnNeverOperatedAtZero(id) ? uninitialised + 1 : 0;
    if (uninitialised >= 2 && GiveUnit(id)) {
      uninitialised = 0;
      CORVEL_LOG(WARNING) << "The start semaphore " << semaphoreKey
                          << " was left without its unit when it was made; it has been given it";
    }
    return outcome;
  };
  const Waited waited = WaitBounded(attempt, quitting, CurrentWaits().startBoundMs);
  if (waited == Waited::Taken) {
    semaphoreId = id;
    return;
  }
  abandoned = waited == Waited::Quitting;
  if (waited == Waited::TimedOut)
    CORVEL_LOG(WARNING) << "The start semaphore " << semaphoreKey << " is still held after "
                        << CurrentWaits().startBoundMs << " ms; starting without it";
  if (waited == Waited::Unusable)
    CORVEL_LOG(WARNING) << "Can't use the start semaphore " << semaphoreKey << ": "
                        << std::strerror(error) << "; starting without it";
}

namespace {

// A non-blocking connect, closed at once without a byte, which a live server
// drops without a word. Only a refused or absent connection means nobody
// listens. There is an assumption here that connect() on a local socket
// answers at once, with success, EINPROGRESS or EAGAIN (a full backlog) when
// a server is present.
bool ProbeAnswers(const QString& path) {
  const QByteArray name = QFile::encodeName(path);
  sockaddr_un address;
  std::memset(&address, 0, sizeof(address));
  address.sun_family = AF_UNIX;
  if (size_t(name.size()) >= sizeof(address.sun_path)) return true;  // unknown: assume alive
  std::memcpy(address.sun_path, name.constData(), size_t(name.size()));
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return true;
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  const int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  const int error = errno;
  ::close(fd);
  if (rc == 0) return true;
  return error != ECONNREFUSED && error != ENOENT;
}

}  // namespace

#if defined(__linux__)
// The kernel's table of Unix sockets lists every bound socket of this network
// namespace with the file it is bound to, and asking it never touches a live
// server. Any socket counts, listening or not: a server that has bound its
// name but not yet called listen() would otherwise look dead, and lose its
// name. A file missing from the table is no proof, though: a server of a
// member in another network namespace (a sandbox, a service with a private
// network) that shares the temp folder is not listed, so the probe decides
// then, and also where the kernel does not answer.
bool SocketPathHasListener(const QString& path) {
  return IsInSocketTable(path).value_or(false) || ProbeAnswers(path);
}
#else
// Unlike the kernel table, the probe cannot see a server between bind and listen.
bool SocketPathHasListener(const QString& path) { return ProbeAnswers(path); }
#endif

bool SomeoneAnswersAt(const QString& path) { return ProbeAnswers(path); }

qint64 FileInode(const QString& path) {
  struct stat status;
  if (::lstat(QFile::encodeName(path).constData(), &status) != 0) return -1;
  // An unlink tells its watchers before the name is gone from the folder, but
  // after the file's last link is: such a file is gone already.
  if (status.st_nlink == 0) return -1;
  return qint64(status.st_ino);
}

FileWatch::~FileWatch() {
  if (fd >= 0) ::close(fd);
}

#if defined(__linux__)
bool FileWatch::Watch(const QString& path) {
  Stop();
  if (fd < 0) fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return false;
  // A removal, a rename over the file and chmod all change its attributes
  // (the link count among them) while a bound socket keeps the inode alive.
  watch = ::inotify_add_watch(fd, QFile::encodeName(path).constData(),
                              IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_DONT_FOLLOW);
  return watch >= 0;
}

void FileWatch::Stop() {
  if (watch >= 0) ::inotify_rm_watch(fd, watch);
  watch = -1;
  Drain();
}

void FileWatch::Drain() {
  if (fd < 0) return;
  alignas(inotify_event) char events[4096];
  while (::read(fd, events, sizeof events) > 0) {
  }
}
#else
bool FileWatch::Watch(const QString&) { return false; }
void FileWatch::Stop() {}
void FileWatch::Drain() {}
#endif

Accepted AcceptPending(qintptr listeningDescriptor, qintptr* connection) {
  // Qt's listening socket blocks: looked at first, so that the accept never waits.
  pollfd pending{int(listeningDescriptor), POLLIN, 0};
  if (::poll(&pending, 1, 0) <= 0) return Accepted::NonePending;
  int fd;
  do {
    fd = ::accept4(int(listeningDescriptor), nullptr, nullptr, SOCK_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd >= 0) {
    *connection = fd;
    return Accepted::Connection;
  }
  if (errno == EMFILE || errno == ENFILE) return Accepted::NoDescriptorLeft;
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED)
    return Accepted::NonePending;
  return Accepted::Failed;
}

SpareDescriptors::SpareDescriptors(int count) : count(count) { Reserve(); }

SpareDescriptors::~SpareDescriptors() { Release(); }

void SpareDescriptors::Release() {
  for (const int fd : fds) ::close(fd);
  fds.clear();
}

void SpareDescriptors::Reserve() {
  while (int(fds.size()) < count) {
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    fds.push_back(fd);
  }
}

bool SpareDescriptors::RefusePending(qintptr listeningDescriptor) {
  if (fds.empty()) return false;
  ::close(fds.back());
  fds.pop_back();
  const int connection = ::accept(int(listeningDescriptor), nullptr, nullptr);
  if (connection >= 0) ::close(connection);
  Reserve();
  return connection >= 0;
}

qint64 SendWithoutWaiting(qintptr socketDescriptor, const std::vector<QByteArray>& packets,
                          size_t first, qint64 skip, bool* broken) {
  qint64 taken = 0;
  size_t next = first;
  for (; next < packets.size() && skip >= packets[next].size(); ++next)
    skip -= packets[next].size();
  while (next < packets.size()) {
    iovec pieces[64];
    size_t count = 0;
    qint64 offered = 0;
    for (; count < 64 && next + count < packets.size(); ++count) {
      const QByteArray& packet = packets[next + count];
      const qint64 from = count == 0 ? skip : 0;
      pieces[count].iov_base = const_cast<char*>(packet.constData() + from);
      pieces[count].iov_len = size_t(packet.size() - from);
      offered += packet.size() - from;
    }
    msghdr message{};
    message.msg_iov = pieces;
    message.msg_iovlen = count;
    const ssize_t sent = ::sendmsg(int(socketDescriptor), &message, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK && broken) *broken = true;
    if (sent <= 0) break;
    taken += sent;
    if (sent < offered) break;
    next += count;
    skip = 0;
  }
  return taken;
}

int DuplicateDescriptor(qintptr socketDescriptor) {
  return socketDescriptor < 0 ? -1 : ::fcntl(int(socketDescriptor), F_DUPFD_CLOEXEC, 0);
}

void CloseDescriptor(int descriptor) {
  if (descriptor >= 0) ::close(descriptor);
}

void WidenListenBacklog(qintptr listeningDescriptor) {
  // Listening again on a listening socket only changes its backlog.
  ::listen(int(listeningDescriptor), SOMAXCONN);
}

qint64 UnreadBySendQueue(qintptr socketDescriptor) {
#if defined(SIOCOUTQ)
  int unread = 0;
  if (::ioctl(int(socketDescriptor), SIOCOUTQ, &unread) != 0) return -1;
  return unread;
#else
  Q_UNUSED(socketDescriptor);
  return -1;
#endif
}

qint64 ReceiveWithoutWaiting(qintptr socketDescriptor, char* into, qint64 max) {
  // A plain read, as Qt's own, so that the process's read count
  // (/proc/PID/io) keeps counting these bytes; only on a descriptor that
  // cannot block.
  const int flags = ::fcntl(int(socketDescriptor), F_GETFL);
  if (flags < 0 || (flags & O_NONBLOCK) == 0) return 0;
  ssize_t got = -1;
  do {
    got = ::read(int(socketDescriptor), into, size_t(max));
  } while (got < 0 && errno == EINTR);
  return std::max<qint64>(got, 0);
}

void RequestSendBuffer(qintptr socketDescriptor) {
  int bytes = sendBufferBytes;
  // Best effort: a refusal leaves the system's default, which works too.
  ::setsockopt(int(socketDescriptor), SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
}

void AdviseHugePages(char* data, qint64 size) {
#if defined(MADV_HUGEPAGE)
  constexpr quintptr hugePage = 2 * 1024 * 1024;
  const quintptr begin = (quintptr(data) + hugePage - 1) & ~(hugePage - 1);
  const quintptr end = (quintptr(data) + quintptr(size)) & ~(hugePage - 1);
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
  Q_UNUSED(data);
  Q_UNUSED(size);
#endif
}

int MaxSocketPathBytes() { return int(sizeof(sockaddr_un::sun_path)) - 1; }

bool FitsSocketAddress(const QString& path) {
  return QFile::encodeName(path).size() <= MaxSocketPathBytes();
}

bool IsUsableFolder(const QString& path) {
  struct stat info;
  const QByteArray name = QFile::encodeName(path);
  return !path.isEmpty() && ::stat(name.constData(), &info) == 0 && S_ISDIR(info.st_mode) &&
         ::access(name.constData(), W_OK | X_OK) == 0;
}

std::optional<uid_t> ForeignOwner(const QString& path) {
  struct stat info;
  if (::lstat(QFile::encodeName(path).constData(), &info) != 0 || info.st_uid == ::geteuid())
    return std::nullopt;
  return info.st_uid;
}

void RestrictToOwner(const QString& path) {
  if (::chmod(QFile::encodeName(path).constData(), S_IRUSR | S_IWUSR) == 0) return;
  const int error = errno;
  CORVEL_LOG(ERROR) << "Can't make " << path << " private to its owner: " << std::strerror(error);
}

QString SocketPath(const QString& serverName) {
  if (serverName.startsWith(QLatin1Char('/'))) return serverName;
  return QDir::cleanPath(QDir::tempPath()) + QLatin1Char('/') + serverName;
}

}  // namespace Corvel
}  // namespace Kestro
