// The host's listening socket on its own, without a server worker: what it
// tells after a start, that it yields to another server once and then never
// looks again, that newcomers it has no descriptor for never close it, and
// that the look at its socket file after a watch event sees a removal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdio.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QLocalServer>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "Log.h"
#include "Platform.h"
#include "ServerListener.h"
#include "ServerRig.h"
#include "ShrunkWaits.h"
#include "TestSupport.h"

namespace CorvelTest {
namespace {

using namespace Kestro::Corvel;

// A listener on this thread for the rig's Impl, which never starts its own
// worker, and the signals it sent.
struct Listened {
  explicit Listened(ServerRig& rig)
      : server(new HostServer),
        listener(new ServerListener(rig.impl.get(), server.get(), nullptr)) {
    QObject::connect(listener.get(), &ServerListener::Listening, [this] { ++listening; });
    QObject::connect(listener.get(), &ServerListener::Failed, [this] { ++failed; });
    QObject::connect(listener.get(), &ServerListener::Yield, [this] { ++yielded; });
  }
  std::unique_ptr<HostServer> server;
  std::unique_ptr<ServerListener> listener;
  int listening = 0, failed = 0, yielded = 0;
};

TEST(ServerListener, StartTellsOneOutcome) {
  struct Case {
    const char* name;
    bool otherServerListens;
    int listening, failed;
  } cases[] = {
      {"free path", false, 1, 0},
      {"another server listens", true, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServerRig rig(UniqueName("listener"));
    QLocalServer other;
    if (c.otherServerListens) {
      ASSERT_TRUE(other.listen(rig.impl->serverName));
    }
    Listened under(rig);
    under.listener->Start();
    EXPECT_EQ(under.listening, c.listening);
    EXPECT_EQ(under.failed, c.failed);
    EXPECT_EQ(under.server->isListening(), c.listening == 1);
    EXPECT_EQ(rig.impl->listenAt != 0, c.listening == 1);
  }
}

TEST(ServerListener, YieldsOnceToAnotherServerAndThenWatchesNoMore) {
  LogCapture log;
  ServerRig rig(UniqueName("listener"));
  Listened under(rig);
  under.listener->Start();
  ASSERT_EQ(under.listening, 1);
  const QString path = rig.SocketPath();

  QLocalServer other;
  const QString otherPath = QDir::tempPath() + "/other-listener";
  ASSERT_TRUE(other.listen(otherPath));
  ASSERT_EQ(::rename(QFile::encodeName(otherPath).constData(), QFile::encodeName(path).constData()),
            0);
  ASSERT_TRUE(WaitUntil([&] { return under.yielded > 0; }, 3000));
  EXPECT_FALSE(under.server->isListening());
  // The other server's file stays, and what becomes of it is no longer this
  // listener's business.
  EXPECT_TRUE(SomeoneAnswersAt(path));
  ASSERT_TRUE(QFile::remove(path));
  ProcessEventsFor(300);
  EXPECT_EQ(under.yielded, 1);
  EXPECT_FALSE(QFile::exists(path));
  EXPECT_EQ(log.Count("Another server listens on "), 1);
  EXPECT_EQ(log.Count("The socket file of the server "), 1);
  EXPECT_EQ(log.Count("", google::GLOG_ERROR), 2);
}

// This process without a free descriptor, and a thread of its own (as an
// application's) that, once one is shared, keeps taking it and giving it back;
// put back as it was at the end. The thread runs before the limit falls, as
// UBSan's vptr check needs a descriptor for each type it meets first.
class ScarceDescriptors {
 public:
  ScarceDescriptors() {
    churn = std::thread([this] {
      running = true;
      while (!stop.load(std::memory_order_relaxed)) {
        if (!shared.load(std::memory_order_relaxed)) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
          continue;
        }
        const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (fd >= 0) ::close(fd);
      }
    });
    while (!running) std::this_thread::yield();
    ::getrlimit(RLIMIT_NOFILE, &old);
    const int probe = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ::close(probe);
    const rlimit low{rlim_t(probe + 16), old.rlim_max};
    limited = ::setrlimit(RLIMIT_NOFILE, &low) == 0;
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) held.push_back(fd);
  }
  ~ScarceDescriptors() {
    stop = true;
    churn.join();
    for (const int fd : held) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &old);
  }
  bool Ready() const { return limited && !held.empty(); }
  // One descriptor free, for the thread and whoever else is quicker.
  void ShareOne() {
    ::close(held.back());
    held.pop_back();
    shared = true;
  }

 private:
  rlimit old{};
  bool limited = false;
  std::vector<int> held;
  std::atomic<bool> running{false}, shared{false}, stop{false};
  std::thread churn;
};

// Qt closes a server whose accept fails (and removes its socket file): a
// newcomer that arrives while the process's last descriptor comes and goes is
// taken in or refused, and the server listens on throughout.
TEST(ServerListener, NewcomersWhileAnotherThreadTakesTheLastDescriptorNeverCloseTheServer) {
  const ShrunkWaits waits{{&Waits::listenCheckMs, 20}};
  LogCapture log;
  ServerRig rig(UniqueName("listener"));
  // The rig's idle server thread makes its event loop's descriptors as it
  // starts; not in the scarce moments.
  ASSERT_TRUE(WaitUntil([&] { return rig.impl->serverThread.eventDispatcher() != nullptr; }, 5000));
  Listened under(rig);
  under.listener->Start();
  ASSERT_EQ(under.listening, 1);
  QByteArray address = QFile::encodeName(rig.SocketPath());
  sockaddr_un to{};
  to.sun_family = AF_UNIX;
  ASSERT_LT(size_t(address.size()), sizeof to.sun_path);
  std::memcpy(to.sun_path, address.constData(), size_t(address.size()));
  // Made before the descriptors run short.
  constexpr int newcomers = 60;
  std::vector<int> sockets;
  for (int i = 0; i <= newcomers; ++i)
    sockets.push_back(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  int taken = 0, refused = 0, undecided = 0;
  QObject::connect(under.server.get(), &QLocalServer::newConnection, [&] {
    // Given back at once, so that the next newcomer meets the same race.
    delete under.server->nextPendingConnection();
    ++taken;
  });
  // Connects and waits until the listener took the connection in or closed it.
  const auto meet = [&](int fd) {
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
      ++undecided;
      return;
    }
    const int before = taken;
    char byte;
    undecided += !WaitUntil(
        [&] {
          if (taken > before) return true;
          if (::recv(fd, &byte, 1, 0) != 0) return false;
          ++refused;
          return true;
        },
        5000);
  };
  // UBSan's vptr check needs a descriptor for each type it meets first: the
  // refusal's log line is written once while descriptors are plenty, and one
  // newcomer is taken in then, one refused while none is free, before the race.
  CORVEL_LOG(INFO) << "Newcomers to " << under.server->serverName() << " meet scarce descriptors";
  meet(sockets[0]);
  ASSERT_EQ(taken, 1);
  {
    ScarceDescriptors scarce;
    ASSERT_TRUE(scarce.Ready());
    meet(sockets[1]);
    ASSERT_EQ(refused, 1);
    scarce.ShareOne();
    for (int i = 2; i <= newcomers && under.server->isListening(); ++i) meet(sockets[size_t(i)]);
  }
  for (const int fd : sockets) ::close(fd);
  EXPECT_TRUE(under.server->isListening());
  EXPECT_EQ(undecided, 0);
  EXPECT_EQ(taken + refused, newcomers + 1);
  // Nothing but the refusals: neither a closed server nor a lost socket file.
  EXPECT_EQ(log.Count("Refused a connection to "), refused);
  EXPECT_EQ(log.Count("", google::GLOG_ERROR), refused);
}

// Bound sockets at numbered paths in the temp folder, each with a watch on
// its file for the event an unlink sends (IN_ATTRIB: the link count), all in
// one inotify instance. A bound socket keeps its file's inode alive, as the
// host's does.
class WatchedSocketFiles {
 public:
  explicit WatchedSocketFiles(int count) : watches(::inotify_init1(IN_CLOEXEC)) {
    for (int i = 0; i < count; ++i) {
      paths.push_back(QFile::encodeName(QDir::tempPath() + QString("/watched%1").arg(i)));
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      std::memcpy(address.sun_path, paths.back().constData(),
                  std::min(size_t(paths.back().size()), sizeof address.sun_path - 1));
      sockets.push_back(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
      ::unlink(paths.back().constData());
      bound += ::bind(sockets.back(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
      ids.push_back(::inotify_add_watch(watches, paths.back().constData(), IN_ATTRIB));
    }
  }
  ~WatchedSocketFiles() {
    for (int socket : sockets) ::close(socket);
    ::close(watches);
  }
  bool Ready() const {
    return watches >= 0 && bound == int(paths.size()) &&
           std::count(ids.begin(), ids.end(), -1) == 0;
  }
  // Waits for the event of file i; false if none comes.
  bool WaitForEvent(size_t i) {
    alignas(inotify_event) char events[4096];
    for (;;) {
      pollfd readable{watches, POLLIN, 0};
      if (::poll(&readable, 1, 5000) != 1) return false;
      const ssize_t size = ::read(watches, events, sizeof events);
      for (ssize_t at = 0; at < size;) {
        const auto* event = reinterpret_cast<const inotify_event*>(events + at);
        if (event->wd == ids[i]) return true;
        at += ssize_t(sizeof(inotify_event) + event->len);
      }
    }
  }
  std::vector<QByteArray> paths;

 private:
  const int watches;
  std::vector<int> sockets, ids;
  int bound = 0;
};

// An unlink tells the watch before the name leaves the folder, so a look at
// the path right after the event can still find the file. No other event
// follows: unless that first look already calls the file gone, the host never
// notices and newcomers start a second server. Removed from another thread,
// as a temp cleaner would, until the look has met that moment a few times
// (here about one removal in 400).
TEST(ServerListener, ASocketFileRemovedBesideTheHostIsGoneAtTheFirstEvent) {
  std::mutex mutex;
  std::condition_variable told;
  const QByteArray* toRemove = nullptr;
  bool stop = false;
  std::thread remover([&] {
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
      told.wait(lock, [&] { return toRemove || stop; });
      if (stop) return;
      const QByteArray path = *std::exchange(toRemove, nullptr);
      lock.unlock();
      ::unlink(path.constData());
      lock.lock();
    }
  });
  const auto remove = [&](const QByteArray& path) {
    std::lock_guard<std::mutex> lock(mutex);
    toRemove = &path;
    told.notify_one();
  };

  int looks = 0, gone = 0, stillNamed = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (looks < 40000 && stillNamed < 10 && std::chrono::steady_clock::now() < until) {
    WatchedSocketFiles files(200);
    ASSERT_TRUE(files.Ready()) << std::strerror(errno);
    for (size_t i = 0; i < files.paths.size(); ++i) {
      const QByteArray& path = files.paths[i];
      remove(path);
      ASSERT_TRUE(files.WaitForEvent(i));
      ++looks;
      if (FileInode(QFile::decodeName(path)) == -1) ++gone;
      struct stat status;
      if (::lstat(path.constData(), &status) == 0) ++stillNamed;
      while (::lstat(path.constData(), &status) == 0) std::this_thread::yield();
    }
  }
  {
    std::lock_guard<std::mutex> lock(mutex);
    stop = true;
    told.notify_one();
  }
  remover.join();
  std::printf("watch: %d of %d looks after the event still found the name\n", stillNamed, looks);
  EXPECT_EQ(gone, looks);
}

}  // namespace
}  // namespace CorvelTest
