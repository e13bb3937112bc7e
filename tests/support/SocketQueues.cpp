/*
 * Reads queue lengths and read totals from the kernel through ioctl and /proc, without consuming
 * any data. For another process it borrows a duplicate of each socket, asks it and closes it
 * again.
 */
#include "SocketQueues.h"

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <algorithm>

namespace CorvelTest {

namespace {

int QueueLength(int fd, unsigned long request) {
  int bytes = 0;
  return ::ioctl(fd, request, &bytes) == 0 ? bytes : -1;
}

}  // namespace

qint64 UnreadByPeer(qintptr fd) { return QueueLength(static_cast<int>(fd), SIOCOUTQ); }

qint64 UnreadInProcess(qint64 pid) {
  const int process = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
  if (process < 0) return -1;
  qint64 total = 0;
  const QDir fds(QString("/proc/%1/fd").arg(pid));
  // Links to sockets point to no real file, and QDir lists such entries only with the System
  // filter.
  for (const QString& entry : fds.entryList(QDir::System | QDir::NoDotAndDotDot)) {
    if (!QFileInfo(fds.filePath(entry)).symLinkTarget().contains("socket:")) continue;
    const int fd = static_cast<int>(::syscall(SYS_pidfd_getfd, process, entry.toInt(), 0));
    if (fd < 0) continue;  // closed meanwhile
    // A socket that can't answer, such as a listening one, gives -1 and counts as 0.
    total += std::max(QueueLength(fd, SIOCINQ), 0);
    ::close(fd);
  }
  ::close(process);
  return total;
}

qint64 BytesReadBy(qint64 pid) {
  QFile io(QString("/proc/%1/io").arg(pid));
  if (!io.open(QIODevice::ReadOnly)) return -1;
  for (const QByteArray& line : io.readAll().split('\n'))
    if (line.startsWith("rchar: ")) return line.mid(7).toLongLong();
  return -1;
}

}  // namespace CorvelTest
