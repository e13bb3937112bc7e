/*
 * Runs a child process beside the test that takes a lock, a semaphore or a path, under another
 * user id if asked. The functions that return a std::function only prepare the work; Neighbour
 * forks, runs the setup in the child and learns through one pipe whether it succeeded. The child
 * then keeps its hold until the parent closes a second pipe or the hold time is up, runs the
 * cleanup and exits. Locks and sockets end with the child, while files and semaphores stay until a
 * cleanup removes them.
 */
#include "Neighbour.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <cstddef>
#include <cstring>

#include "ContextImpl.h"
#include "Platform.h"

namespace CorvelTest {

namespace {

QByteArray Bytes(const QString& path) { return QFile::encodeName(path); }

// Qt's System V key of a key file: ftok with the project id 'Q'.
key_t QtKey(const char* keyFile) { return ::ftok(keyFile, 'Q'); }

// A child that exits without reporting closes the pipe: poll wakes at once, read returns 0, and
// the answer is false without waiting out the time.
bool ReadByteWithin(int fd, char* byte, int timeoutMs) {
  pollfd ready{fd, POLLIN, 0};
  return ::poll(&ready, 1, timeoutMs) == 1 && ::read(fd, byte, 1) == 1;
}

}  // namespace

std::string OtherUidUnavailable() {
  return ::geteuid() == 0 ? std::string() : "needs root to run a child as uid nobody (65534)";
}

// The sticky bit in 01777 lets every user create files here but not remove those of others.
bool OpenTempFolderToAll() { return ::chmod(Bytes(QDir::tempPath()).constData(), 01777) == 0; }

QString SocketPathOf(const QString& contextName) {
  using Kestro::Corvel::Context;
  return Kestro::Corvel::SocketPath(Context::Impl::MakeServerName(contextName));
}

// Qt names the key file after the letters of the key and its SHA-1.
QString SemaphoreKeyFileOf(const QString& contextName) {
  // The "%1" stays in the key as it stands. Only letters reach the readable part, so contexts "x1"
  // and "x2" share it and differ in the hash, which covers the whole key.
  const QString key = "kestro:corvel:semaphore:%1" + contextName;
  QString letters;
  for (const QChar c : key) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) letters += c;
  }
  return QDir::tempPath() + "/qipc_systemsem_" + letters +
         QString::fromLatin1(
             QCryptographicHash::hash(key.toUtf8(), QCryptographicHash::Sha1).toHex());
}

Neighbour::Neighbour(uid_t uid, std::function<bool()> setup, std::function<void()> cleanup,
                     int holdMs) {
  int report[2], release[2];
  if (::pipe(report) != 0) return;
  if (::pipe(release) != 0) {
    ::close(report[0]);
    ::close(report[1]);
    return;
  }
  pid = ::fork();
  if (pid == 0) {
    ::close(report[0]);
    ::close(release[1]);
    // The group goes first: once the uid is no longer root, setgid would be refused.
    if (uid != sameUser && (::setgid(uid) != 0 || ::setuid(uid) != 0)) ::_exit(2);
    const char ok = setup() ? '1' : '0';
    if (::write(report[1], &ok, 1) != 1) ::_exit(3);
    // Nothing is ever written to this pipe; poll reports the hang-up when its other end closes.
    pollfd released{release[0], POLLIN, 0};
    ::poll(&released, 1, holdMs);  // the parent closes its end, or time is up
    if (cleanup) cleanup();
    ::_exit(0);
  }
  ::close(report[1]);
  ::close(release[0]);
  releaseFd = release[1];
  char ok = 0;
  ready = pid > 0 && ReadByteWithin(report[0], &ok, 5000) && ok == '1';
  ::close(report[0]);
}

Neighbour::~Neighbour() { Release(); }

void Neighbour::Release() {
  if (releaseFd >= 0) ::close(releaseFd);
  releaseFd = -1;
  // Also keeps a failed fork's -1 from kill, where it would address every process it may signal.
  if (pid <= 0) return;
  int status = 0;
  // Up to 100 * 50 ms = 5 s for the cleanup. If the loop has reaped the child, the next waitpid
  // returns -1, not 0, and nothing is killed.
  for (int i = 0; i < 100 && ::waitpid(pid, &status, WNOHANG) == 0; ++i) ::usleep(50000);
  if (::waitpid(pid, &status, WNOHANG) == 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  pid = -1;
}

std::function<bool()> HoldFileLock(const QString& path) {
  const QByteArray file = Bytes(path);
  return [file] {
    ::umask(0);
    const int fd = ::open(file.constData(), O_RDWR | O_CREAT, 0666);
    return fd >= 0 && ::flock(fd, LOCK_EX) == 0;  // held until the child ends
  };
}

std::function<bool()> HoldSemaphoreAtZero(const QString& keyFile, int permissions) {
  const QByteArray file = Bytes(keyFile);
  return [file, permissions] {
    ::umask(0);
    // The file must exist before ftok can make a key of it. Both exclusive flags make the setup
    // fail rather than adopt a file or semaphore already there.
    const int fd = ::open(file.constData(), O_RDWR | O_CREAT | O_EXCL, 0666);
    if (fd < 0) return false;
    ::close(fd);
    const key_t key = QtKey(file.constData());
    return key != -1 && ::semget(key, 1, permissions | IPC_CREAT | IPC_EXCL) >= 0;  // value 0
  };
}

std::function<bool()> HoldSemaphoreTaken(const QString& keyFile) {
  const std::function<bool()> make = HoldSemaphoreAtZero(keyFile, 0600);
  const QByteArray file = Bytes(keyFile);
  return [make, file] {
    if (!make()) return false;
    const int id = ::semget(QtKey(file.constData()), 1, 0);
    // The value goes 0, 1, 0. Only the take is undone when the child ends, which leaves the
    // semaphore at 1, free for the next process.
    sembuf give{0, 1, 0};
    sembuf take{0, -1, SEM_UNDO};
    return id >= 0 && ::semop(id, &give, 1) == 0 && ::semop(id, &take, 1) == 0;
  };
}

std::function<void()> RemoveSemaphore(const QString& keyFile) {
  const QByteArray file = Bytes(keyFile);
  return [file] {
    const int id = ::semget(QtKey(file.constData()), 1, 0);
    if (id >= 0) ::semctl(id, 0, IPC_RMID);
    ::unlink(file.constData());
  };
}

std::function<bool()> SquatPath(const QString& path, Squat how) {
  const QByteArray file = Bytes(path);
  return [file, how] {
    if (how == Squat::File) {
      const int fd = ::open(file.constData(), O_RDWR | O_CREAT | O_EXCL, 0600);
      return fd >= 0 && ::close(fd) == 0;
    }
    if (how == Squat::Folder) return ::mkdir(file.constData(), 0700) == 0;
    sockaddr_un address;
    std::memset(&address, 0, sizeof(address));
    address.sun_family = AF_UNIX;
    // An equal length is refused too, as it would leave no room for the closing zero.
    if (size_t(file.size()) >= sizeof(address.sun_path)) return false;
    std::memcpy(address.sun_path, file.constData(), size_t(file.size()));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    return fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
           ::listen(fd, 8) == 0;
  };
}

std::function<bool()> BindAbstractName(const QByteArray& name) {
  return [name] {
    sockaddr_un address;
    std::memset(&address, 0, sizeof(address));
    address.sun_family = AF_UNIX;
    if (size_t(name.size()) + 1 > sizeof(address.sun_path)) return false;
    std::memcpy(address.sun_path + 1, name.constData(), size_t(name.size()));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    // A leading zero byte marks an abstract name, and every byte within the length counts as part
    // of it. Passing the whole struct's size would bind a different name, padded with zeros.
    const socklen_t size = socklen_t(offsetof(sockaddr_un, sun_path) + 1 + size_t(name.size()));
    return fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), size) == 0;
  };
}

std::function<void()> RemovePath(const QString& path) {
  const QByteArray file = Bytes(path);
  return [file] {
    // unlink refuses a folder, so rmdir follows; it removes only an empty one.
    if (::unlink(file.constData()) != 0) ::rmdir(file.constData());
  };
}

}  // namespace CorvelTest
