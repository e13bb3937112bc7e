#include "PeerCredentials.h"

#include <sys/socket.h>

#include <QFile>

#if !defined(__linux__)
#include <errno.h>
#include <fcntl.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#endif

namespace Kestro {
namespace Corvel {

#if defined(__linux__)

bool PeerUid(qintptr socketDescriptor, uid_t* uid) {
  struct ucred credentials;
  socklen_t size = sizeof(credentials);
  if (getsockopt(int(socketDescriptor), SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 ||
      size != sizeof(credentials))
    return false;
  *uid = credentials.uid;
  return true;
}

namespace {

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
bool IsInUse(const QString& path) {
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

bool PeerUid(qintptr socketDescriptor, uid_t* uid) {
  gid_t gid;
  return getpeereid(int(socketDescriptor), uid, &gid) == 0;
}

// A non-blocking connect, closed at once: it never waits on a live server.
// A refused connection means the file has no listener behind it. There is an
// assumption here that connect() on a local socket answers at once, with
// success, EINPROGRESS or EAGAIN (a full backlog) when a server is present.
// Unlike the kernel table, it cannot see a server between bind and listen.
bool IsInUse(const QString& path) {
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

}  // namespace Corvel
}  // namespace Kestro
