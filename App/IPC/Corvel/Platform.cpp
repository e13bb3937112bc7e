#include "Platform.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <cerrno>
#include <cstring>

#include "Log.h"

#if !defined(__linux__)
#include <sys/un.h>
#endif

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

// One line: "Num: RefCount Protocol Flags Type St Inode Path". The path is
// the rest of the line and may itself contain spaces.
QByteArray EntryPath(const QByteArray& line) {
  int at = 0;
  for (int field = 0; field < 7; ++field) {
    while (at < line.size() && line[at] == ' ') ++at;
    at = line.indexOf(' ', at);
    if (at < 0) return QByteArray();
  }
  while (at < line.size() && line[at] == ' ') ++at;
  return line.mid(at);
}

}  // namespace

// The kernel's table of Unix sockets lists every bound socket of this network
// namespace with its path; reading it never touches a live server. Any socket
// counts, listening or not: a server that has bound its name but not yet
// called listen() would otherwise look dead, and lose its name.
bool SocketPathHasListener(const QString& path) {
  QFile table(QStringLiteral("/proc/net/unix"));
  if (!table.open(QIODevice::ReadOnly | QIODevice::Text)) return true;  // unknown: assume alive
  const QByteArray wanted = QFile::encodeName(path);
  table.readLine();  // column titles
  while (!table.atEnd()) {
    QByteArray line = table.readLine();
    if (line.endsWith('\n')) line.chop(1);
    if (EntryPath(line) == wanted) return true;
  }
  return false;
}

#else

namespace {

bool PeerUid(qintptr socketDescriptor, uid_t* uid) {
  gid_t gid;
  return getpeereid(int(socketDescriptor), uid, &gid) == 0;
}

}  // namespace

// A non-blocking connect, closed at once: it never waits on a live server.
// A refused connection means the file has no listener behind it. There is an
// assumption here that connect() on a local socket answers at once, with
// success, EINPROGRESS or EAGAIN (a full backlog) when a server is present.
// Unlike the kernel table, it cannot see a server between bind and listen.
bool SocketPathHasListener(const QString& path) {
  const QByteArray name = QFile::encodeName(path);
  sockaddr_un address;
  std::memset(&address, 0, sizeof(address));
  address.sun_family = AF_UNIX;
  if (size_t(name.size()) >= sizeof(address.sun_path)) return true;  // unknown: assume alive
  std::memcpy(address.sun_path, name.constData(), size_t(name.size()));
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0) return true;
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  const int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  const int error = errno;
  ::close(fd);
  if (rc == 0) return true;
  return error != ECONNREFUSED && error != ENOENT;
}

#endif

bool PeerIsThisUser(qintptr socketDescriptor, std::optional<uid_t>* peerUid) {
  uid_t uid = 0;
  if (!PeerUid(socketDescriptor, &uid)) return false;
  if (peerUid) *peerUid = uid;
  return uid == geteuid();
}

StartLock::StartLock(const QString& semaphoreKey, const QString& lockPath)
    : semaphore(semaphoreKey, 1, QSystemSemaphore::Open) {
  semaphore.acquire();
  fd = ::open(QFile::encodeName(lockPath).constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW,
              S_IRUSR | S_IWUSR);
  if (fd < 0) {
    CORVEL_LOG(WARNING) << "Can't open the start lock " << lockPath << ": " << std::strerror(errno);
    return;
  }
  while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
  }
}

StartLock::~StartLock() {
  if (fd >= 0) ::close(fd);
  semaphore.release(1);
}

bool RestrictToOwner(const QString& path) {
  return ::chmod(QFile::encodeName(path).constData(), S_IRUSR | S_IWUSR) == 0;
}

QString SocketPath(const QString& serverName) {
  if (serverName.startsWith(QLatin1Char('/'))) return serverName;
  return QDir::cleanPath(QDir::tempPath()) + QLatin1Char('/') + serverName;
}

}  // namespace Corvel
}  // namespace Kestro
