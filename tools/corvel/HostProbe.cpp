/*
 * Finds out from outside whether a context has a host, by deriving its socket path and trying to
 * connect. The result has three outcomes: hosted, not hosted with an empty error, or not hosted
 * with an error, which means the probe could not tell.
 */
#include "HostProbe.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <cstring>

namespace CorvelTool {

QString HostSocketPath(const QString& context) {
  QString user = QString::fromUtf8(qgetenv("USER"));
  if (user.isEmpty()) user = QString::fromUtf8(qgetenv("USERNAME"));
  // For context "demo" and user "ann" the hashed text is "demo@ann"; a different user gets a
  // different socket.
  const QByteArray key = (context + QLatin1Char('@') + user).toUtf8();
  const QByteArray digest = QCryptographicHash::hash(key, QCryptographicHash::Sha1).toHex();
  return QDir::cleanPath(QDir::tempPath()) + QStringLiteral("/kestro:corvel:") +
         QString::fromLatin1(digest);
}

namespace {

// Closes the descriptor on every way out.
struct Descriptor {
  explicit Descriptor(int fd) : fd(fd) {}
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
  // A copy would close the same descriptor twice.
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  const int fd;
};

}  // namespace

HostProbe ProbeHost(const QString& path) {
  HostProbe probe;
  const QByteArray name = QFile::encodeName(path);
  sockaddr_un address;
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  // Equality is refused too, to leave room for the final NUL that the memset above provides.
  if (size_t(name.size()) >= sizeof address.sun_path) {
    probe.error = QStringLiteral("the socket path is too long: ") + path;
    return probe;
  }
  std::memcpy(address.sun_path, name.constData(), size_t(name.size()));
  const Descriptor socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (socket.fd < 0) {
    probe.error = QString::fromLocal8Bit(std::strerror(errno));
    return probe;
  }
  if (::connect(socket.fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    // Saved at once, since later calls may overwrite errno.
    const int error = errno;
    // A full backlog: someone listens, too busy to say who.
    probe.hosted = error == EAGAIN;
    // No socket file, or one that nobody listens on, plainly means no host, so neither counts as
    // an error.
    if (error != ENOENT && error != ECONNREFUSED && error != EAGAIN)
      probe.error = QString::fromLocal8Bit(std::strerror(error));
    return probe;
  }
  probe.hosted = true;
  ucred credentials;
  socklen_t size = sizeof credentials;
  // On failure pid stays 0 while hosted remains true, because the connection itself succeeded.
  if (::getsockopt(socket.fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) == 0 &&
      size == sizeof credentials)
    probe.pid = credentials.pid;
  return probe;
}

}  // namespace CorvelTool
