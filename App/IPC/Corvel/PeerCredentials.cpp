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

// Socket flag of a listening socket in /proc/net/unix (the kernel's
// __SO_ACCEPTCON), and the state column of an unconnected one.
constexpr quint32 acceptConnectionsFlag = 0x00010000;
const QByteArray unconnectedState = "01";

// One line: "Num: RefCount Protocol Flags Type St Inode Path". The path is
// the rest of the line and may itself contain spaces.
bool IsListeningEntry(const QByteArray& line, const QByteArray& path) {
  QList<QByteArray> fields;
  int at = 0;
  for (int field = 0; field < 7; ++field) {
    while (at < line.size() && line[at] == ' ') ++at;
    const int end = line.indexOf(' ', at);
    if (end < 0) return false;
    fields << line.mid(at, end - at);
    at = end;
  }
  while (at < line.size() && line[at] == ' ') ++at;
  if (line.mid(at) != path) return false;
  bool ok = false;
  const quint32 flags = fields[3].toUInt(&ok, 16);
  return ok && (flags & acceptConnectionsFlag) != 0 && fields[5] == unconnectedState;
}

}  // namespace

// The kernel's table of Unix sockets lists every bound socket of this network
// namespace with its path; reading it never touches a live server.
bool IsListening(const QString& path) {
  QFile table(QStringLiteral("/proc/net/unix"));
  if (!table.open(QIODevice::ReadOnly | QIODevice::Text)) return true;  // unknown: assume alive
  const QByteArray wanted = QFile::encodeName(path);
  table.readLine();  // column titles
  while (!table.atEnd()) {
    QByteArray line = table.readLine();
    if (line.endsWith('\n')) line.chop(1);
    if (IsListeningEntry(line, wanted)) return true;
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
bool IsListening(const QString& path) {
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
