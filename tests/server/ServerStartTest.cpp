// Starting the server: one listener per context name across processes, the
// recovery of a name left behind by a killed host, and the owner-only socket.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLocalServer>
#include <QProcess>
#include <QThread>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "Clock.h"
#include "Corvel.h"
#include "Neighbour.h"
#include "Platform.h"
#include "ServerRig.h"
#include "ShrunkWaits.h"
#include "TestSupport.h"

namespace CorvelTest {
namespace {

using namespace Kestro::Corvel;

constexpr int raceHoldMs = 800;  // the contenders hold the semaphore this long after their signal
constexpr qint64 msNs = 1000000;

int FileMode(const QString& path) {
  struct stat info;
  if (::stat(QFile::encodeName(path).constData(), &info) != 0) return -1;
  return int(info.st_mode & 07777);
}

// A child that listens on serverName with a QLocalServer, then dies by
// SIGKILL: its socket file stays behind.
void LeaveStaleSocket(const QString& serverName) {
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    QLocalServer server;
    const char ok = server.listen(serverName) ? 1 : 0;
    if (::write(ready[1], &ok, 1) != 1) ::_exit(1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char ok = 0;
  EXPECT_EQ(::read(ready[0], &ok, 1), 1);
  ::close(ready[0]);
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_EQ(ok, 1);
  ASSERT_TRUE(WIFSIGNALED(status));
}

TEST(ServerStart, ListensOwnerOnlyAndEmitsReady) {
  LogCapture log;
  ServerRig rig(UniqueName("start"));
  rig.Start();
  ASSERT_TRUE(rig.WaitReady());
  EXPECT_EQ(rig.errorCount, 0);
  EXPECT_EQ(FileMode(rig.SocketPath()), 0600);
  EXPECT_TRUE(SocketPathHasListener(rig.SocketPath()));
  EXPECT_NE(rig.impl->listenAt, 0);
  RawMember a(rig, "a");
  ASSERT_TRUE(a.ConnectAndRegister());
  EXPECT_EQ(a.NextLine(), "STATUS a");
}

TEST(ServerStart, StaleSocketOfAKilledHostIsRecovered) {
  LogCapture log;
  const QString contextName = UniqueName("stale");
  const QString serverName = Context::Impl::MakeServerName(contextName);
  LeaveStaleSocket(serverName);
  const QString path = SocketPath(serverName);
  ASSERT_TRUE(QFile::exists(path));
  EXPECT_FALSE(SocketPathHasListener(path));
  {
    // What every member would meet without the recovery.
    QLocalSocket socket;
    socket.connectToServer(serverName);
    EXPECT_FALSE(socket.waitForConnected(1000));
    EXPECT_EQ(socket.error(), QLocalSocket::ConnectionRefusedError);
    QLocalServer plain;
    EXPECT_FALSE(plain.listen(serverName));
    EXPECT_EQ(plain.serverError(), QAbstractSocket::AddressInUseError);
  }

  ServerRig rig(contextName);
  const qint64 startAt = SteadyNowNs();
  rig.Start();
  ASSERT_TRUE(rig.WaitReady());
  const qint64 recoveryUs = (rig.signalAtNs - startAt) / 1000;
  EXPECT_TRUE(log.Has("Removed a stale server socket " + path.toStdString(), google::GLOG_WARNING));
  EXPECT_FALSE(log.Has("Can't start listening on server "));
  EXPECT_EQ(FileMode(path), 0600);
  RawMember a(rig, "a");
  ASSERT_TRUE(a.ConnectAndRegister());
  EXPECT_EQ(a.NextLine(), "STATUS a");
  std::cout << "recovered a stale name in " << recoveryUs << " us from Start to Ready\n";
  RecordFigure("stale_name_recovery_us", recoveryUs);
}

// Another user's abstract socket whose name holds a line break and then a
// line of the kernel's table as it would read for a socket bound at the dead
// host's path, with a made-up inode or with the file's own.
TEST(ServerStart, ForgedTableLineDoesNotKeepAKilledHostsNameAlive) {
  const std::string unavailable = OtherUidUnavailable();
  if (!unavailable.empty()) GTEST_SKIP() << unavailable;
  for (const bool fileInode : {false, true}) {
    SCOPED_TRACE(fileInode ? "the file's inode" : "a made-up inode");
    LogCapture log;
    const QString contextName = UniqueName("spoof");
    const QString serverName = Context::Impl::MakeServerName(contextName);
    LeaveStaleSocket(serverName);
    const QByteArray path = QFile::encodeName(SocketPath(serverName));
    const QByteArray inode =
        fileInode ? QByteArray::number(qulonglong(InodeOf(SocketPath(serverName)))) : "4242";
    // As short as the parser of the table allows: an abstract name holds 107 bytes.
    const QByteArray forged = "0: 2 0 0 1 1 " + inode + " " + path;
    Neighbour spoofer(nobodyUid, BindAbstractName("\n" + forged));
    ASSERT_TRUE(spoofer.Ready());
    QFile table("/proc/net/unix");
    ASSERT_TRUE(table.open(QIODevice::ReadOnly));
    ASSERT_TRUE(table.readAll().contains("\n" + forged + "\n"));

    QElapsedTimer clock;
    clock.start();
    Context ctx(contextName, "a");
    EXPECT_TRUE(WaitUntil([&] { return ctx.HasMember("a"); }, 5000));
    std::cout << "past a forged table line, listed after " << clock.elapsed() << " ms\n";
    EXPECT_TRUE(
        log.Has("Removed a stale server socket " + path.toStdString(), google::GLOG_WARNING));
  }
}

TEST(ServerStart, LiveServerIsNeverTaken) {
  LogCapture log;
  const QString contextName = UniqueName("live");
  ServerRig host(contextName);
  host.Start();
  ASSERT_TRUE(host.WaitReady());
  RawMember a(host, "a");
  ASSERT_TRUE(a.ConnectAndRegister());
  EXPECT_EQ(a.NextLine(), "STATUS a");

  ServerRig second(contextName);
  second.Start();
  ASSERT_TRUE(second.WaitError());
  EXPECT_EQ(second.readyCount, 0);
  const auto lines = log.Matching(
      "Can't start listening on server " + host.impl->serverName.toStdString() + ", \nreason: ",
      google::GLOG_ERROR);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].text.find("Address in use"), std::string::npos) << lines[0].text;
  EXPECT_FALSE(log.Has("Removed a stale server socket"));

  // The live server saw no probe and still serves.
  EXPECT_TRUE(a.Quiet());
  RawMember b(host, "b");
  ASSERT_TRUE(b.ConnectAndRegister());
  EXPECT_EQ(b.NextLine(), "STATUS a,b");
  EXPECT_EQ(a.NextLine(), "STATUS a,b");
  EXPECT_EQ(log.Count("", google::GLOG_ERROR), 1);

  // The failed start gave the semaphore back: a third start gets through.
  ServerRig third(contextName);
  third.Start();
  EXPECT_TRUE(third.WaitError());
}

// Another server of the context between its bind() and its listen(): the name
// is taken, and must not be mistaken for one left by a dead host.
TEST(ServerStart, NameBoundButNotYetListeningIsNeverTaken) {
  LogCapture log;
  const QString contextName = UniqueName("bound");
  const QString serverName = Context::Impl::MakeServerName(contextName);
  const QByteArray path = QFile::encodeName(SocketPath(serverName));
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un address;
  std::memset(&address, 0, sizeof(address));
  address.sun_family = AF_UNIX;
  ASSERT_LT(size_t(path.size()), sizeof(address.sun_path));
  std::memcpy(address.sun_path, path.constData(), size_t(path.size()));
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  EXPECT_TRUE(SocketPathHasListener(QString::fromLocal8Bit(path)));

  ServerRig rig(contextName);
  rig.Start();
  ASSERT_TRUE(rig.WaitError());
  EXPECT_EQ(rig.readyCount, 0);
  EXPECT_FALSE(log.Has("Removed a stale server socket"));
  EXPECT_TRUE(
      log.Has("Can't start listening on server " + serverName.toStdString(), google::GLOG_ERROR));
  EXPECT_TRUE(QFile::exists(QString::fromLocal8Bit(path)));
  ::close(fd);
}

enum class FileLoss { Removed, RenamedAway, PlainFileOver };
struct FileLossCase {
  const char* name;
  FileLoss how;
};

// The socket file lost under a live host with nobody else at the path: the
// host listens there again within 2 s, and a newcomer registers.
TEST(ServerStart, SocketFileLostUnderTheHostIsListenedAgain) {
  const FileLossCase cases[] = {{"removed", FileLoss::Removed},
                                {"renamed away", FileLoss::RenamedAway},
                                {"a plain file renamed over it", FileLoss::PlainFileOver}};
  for (const FileLossCase& loss : cases) {
    SCOPED_TRACE(loss.name);
    LogCapture log;
    ServerRig rig(UniqueName("lost"));
    ASSERT_TRUE(rig.StartAndWaitReady());
    const QString path = rig.SocketPath();
    if (loss.how == FileLoss::Removed) {
      ASSERT_TRUE(QFile::remove(path));
    } else if (loss.how == FileLoss::RenamedAway) {
      ASSERT_TRUE(QFile::rename(path, path + ".moved"));
    } else {
      QFile plain(path + ".plain");
      ASSERT_TRUE(plain.open(QIODevice::WriteOnly));
      plain.close();
      ASSERT_EQ(::rename(QFile::encodeName(plain.fileName()).constData(),
                         QFile::encodeName(path).constData()),
                0);
    }
    EXPECT_TRUE(log.WaitFor("The socket file of the server " + rig.impl->serverName.toStdString() +
                                " is gone or replaced",
                            2000, google::GLOG_ERROR));
    // Nobody answers at the path between the loss and the new listen.
    EXPECT_TRUE(WaitUntil([&] { return SomeoneAnswersAt(path); }, 2000));
    // Made private just after the listen that a probe may already meet.
    EXPECT_TRUE(WaitUntil([&] { return FileMode(path) == 0600; }, 2000)) << FileMode(path);
    RawMember a(rig, "a");
    ASSERT_TRUE(a.ConnectAndRegister());
    EXPECT_EQ(a.NextLine(), "STATUS a");
    EXPECT_FALSE(log.Has("Another server listens on"));
  }
}

// Starts the rig's host and registers a, its only member.
::testing::AssertionResult StartWithOnlyMember(ServerRig& rig, RawMember& a) {
  if (!rig.StartAndWaitReady()) return ::testing::AssertionFailure() << "the host did not start";
  if (!a.ConnectAndRegister()) return ::testing::AssertionFailure() << "a did not register";
  const std::string status = a.NextLine();
  if (status != "STATUS a") return ::testing::AssertionFailure() << "a got " << status;
  return ::testing::AssertionSuccess();
}

// Another server takes the path (a socket renamed over the file): the host
// gives its members up to it, once, leaves that server's file alone, and does
// not take its own deliberate close for a failure to mend.
TEST(ServerStart, AnotherServerAtThePathTakesTheMembersOnce) {
  LogCapture log;
  ServerRig rig(UniqueName("yield"));
  RawMember a(rig, "a");
  ASSERT_TRUE(StartWithOnlyMember(rig, a));

  QLocalServer other;
  const QString otherPath = QDir::tempPath() + "/other-server";
  ASSERT_TRUE(other.listen(otherPath));
  // Read before the rename, which keeps it: the host sets the file aside for
  // a moment while it closes its own server.
  const ino_t otherInode = InodeOf(otherPath);
  ASSERT_NE(otherInode, ino_t(0));
  ASSERT_EQ(::rename(QFile::encodeName(otherPath).constData(),
                     QFile::encodeName(rig.SocketPath()).constData()),
            0);
  ASSERT_TRUE(a.socket->state() == QLocalSocket::UnconnectedState ||
              a.socket->waitForDisconnected(5000));
  // Whatever the yield queued on the server thread has run by now.
  rig.OnServer([](ServerWorker&) {});
  rig.OnServer([](ServerWorker&) {});

  const std::string serverName = rig.impl->serverName.toStdString();
  EXPECT_EQ(log.Count("The socket file of the server " + serverName + " is gone or replaced",
                      google::GLOG_ERROR),
            1);
  EXPECT_EQ(log.Count("Another server listens on " + serverName, google::GLOG_ERROR), 1);
  EXPECT_EQ(log.Count("The server " + serverName + " stopped listening"), 0);
  EXPECT_EQ(log.Count("", google::GLOG_ERROR), 2);
  EXPECT_TRUE(rig.ClientNames().isEmpty());
  EXPECT_EQ(InodeOf(rig.SocketPath()), otherInode);
  QLocalSocket newcomer;
  newcomer.connectToServer(rig.impl->serverName);
  EXPECT_TRUE(newcomer.waitForConnected(3000));
  EXPECT_TRUE(other.waitForNewConnection(3000));
}

// A server yielding beside this host sets the host's socket file aside for
// the moment of its own close, holding the start lock, and puts it back: the
// host, which saw the file gone, finds it its own again under the lock and
// keeps its server and members instead of yielding to itself.
TEST(ServerStart, OwnFileSetAsideAndPutBackUnderTheStartLockKeepsTheServer) {
  LogCapture log;
  ServerRig rig(UniqueName("aside"));
  RawMember a(rig, "a");
  ASSERT_TRUE(StartWithOnlyMember(rig, a));
  const QString path = rig.SocketPath();
  const ino_t inode = InodeOf(path);
  const std::string serverName = rig.impl->serverName.toStdString();
  {
    const std::atomic<bool> quitting{false};
    const StartLock lock(Context::Impl::MakeSemaphoreName(QString::fromUtf8(rig.impl->contextName)),
                         path + ".lock", quitting);
    ASSERT_TRUE(lock.Complete());
    ASSERT_TRUE(QFile::rename(path, path + ".aside"));
    EXPECT_TRUE(log.WaitFor("The socket file of the server " + serverName + " is gone or replaced",
                            2000, google::GLOG_ERROR));
    ASSERT_TRUE(QFile::rename(path + ".aside", path));
  }
  // The host's look under the lock has run by now.
  rig.OnServer([](ServerWorker&) {});
  rig.OnServer([](ServerWorker&) {});

  EXPECT_EQ(log.Count("Another server listens on " + serverName, google::GLOG_ERROR), 0);
  EXPECT_EQ(log.Count("", google::GLOG_ERROR), 1);
  EXPECT_EQ(InodeOf(path), inode);
  EXPECT_EQ(rig.ClientNames(), QStringList{"a"});
  EXPECT_EQ(a.socket->state(), QLocalSocket::ConnectedState);
  // Still listening, at the same file.
  RawMember b(rig, "b");
  ASSERT_TRUE(b.ConnectAndRegister());
  EXPECT_EQ(b.NextLine(), "STATUS a,b");
  // Still watched: a later loss is seen again.
  ASSERT_TRUE(QFile::remove(path));
  EXPECT_TRUE(WaitUntil(
      [&] {
        return log.Count("The socket file of the server " + serverName + " is gone or replaced",
                         google::GLOG_ERROR) == 2;
      },
      2000));
}

// Qt closes a server's listening socket before it removes the socket file. In
// that moment a start would find the file with nobody listening, take it for a
// dead host's, listen anew and then lose its new file to the old host's
// removal. Starts look only under the start lock, and a closing host takes it
// too: while a start holds it, the host is whole.
TEST(ServerStart, AClosingHostWaitsForTheStartLockAndIsWholeUntilThen) {
  // Long enough that only the lock's release ends the host's wait.
  const ShrunkWaits longer({{&Waits::closeLockMs, 20000}});
  ServerRig rig(UniqueName("closing"));
  ASSERT_TRUE(rig.StartAndWaitReady());
  const QString path = rig.SocketPath();
  {
    const std::atomic<bool> quitting{false};
    const StartLock lock(Context::Impl::MakeSemaphoreName(QString::fromUtf8(rig.impl->contextName)),
                         path + ".lock", quitting);
    ASSERT_TRUE(lock.Complete());
    rig.impl->DropServerWorker();  // deleted on the server thread, as a quit does
    rig.worker = nullptr;
    // What a start would look at, again and again while the host closes.
    QElapsedTimer looking;
    looking.start();
    while (looking.elapsed() < 300) {
      ASSERT_TRUE(SocketPathHasListener(path)) << "after " << looking.elapsed() << " ms";
      QThread::msleep(10);
    }
  }
  EXPECT_TRUE(WaitUntil([&] { return InodeOf(path) == 0; }, 5000));
}

// A member of another user connects from a child that switched to nobody.
TEST(ServerStart, ConnectionFromAnotherUidIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another uid (nobody, 65534)";
  constexpr uid_t nobody = 65534;
  LogCapture log;
  ServerRig rig(UniqueName("uid"));
  rig.Start();
  ASSERT_TRUE(rig.WaitReady());
  const QByteArray path = QFile::encodeName(rig.SocketPath());
  // Open the way for this test only: the folder and the socket file.
  ASSERT_EQ(::chmod(QFile::encodeName(QDir::tempPath()).constData(), 0755), 0);
  ASSERT_EQ(::chmod(path.constData(), 0777), 0);
  const QByteArray registration =
      MakePacket(rig.impl->contextName, commandMessage, MakeMessageBody(0, QByteArray(), "evil"));

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Only async-signal-safe calls from here on.
    if (::setgid(nobody) != 0 || ::setuid(nobody) != 0) ::_exit(10);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address;
    std::memset(&address, 0, sizeof(address));
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.constData(), size_t(path.size()));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) ::_exit(11);
    // The server may close the connection before this write: refused all
    // the same, and no SIGPIPE.
    if (::send(fd, registration.constData(), size_t(registration.size()), MSG_NOSIGNAL) < 0)
      ::_exit(errno == EPIPE || errno == ECONNRESET ? 0 : 12);
    pollfd wait = {fd, POLLIN, 0};
    if (::poll(&wait, 1, 5000) != 1) ::_exit(13);
    char byte;
    ::_exit(::read(fd, &byte, 1) <= 0 ? 0 : 14);  // closed (or reset) by the server, unanswered
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(log.WaitFor("Refused a connection from uid 65534", 2000, google::GLOG_ERROR));
  EXPECT_FALSE(log.Has("The client evil"));
  EXPECT_TRUE(rig.ClientNames().isEmpty());
}

struct Contender {
  std::string outcome;
  qint64 startedAt = 0, signalAt = 0, releasedAt = 0;
};

bool ReadContender(QProcess& process, Contender* contender) {
  QElapsedTimer timer;
  timer.start();
  while (timer.elapsed() < 20000) {
    while (process.canReadLine()) {
      const QByteArray line = process.readLine().trimmed();
      if (!line.startsWith("RACE ")) continue;
      const QList<QByteArray> fields = line.split(' ');
      if (fields.size() != 5) return false;
      contender->outcome = fields[1].toStdString();
      contender->startedAt = fields[2].toLongLong();
      contender->signalAt = fields[3].toLongLong();
      contender->releasedAt = fields[4].toLongLong();
      return true;
    }
    if (!process.waitForReadyRead(500) && process.state() == QProcess::NotRunning) return false;
  }
  return false;
}

// Three processes start a server for one context name at the same moment.
// Each holds the start section raceHoldMs after its signal, so the starts must
// come raceHoldMs apart. Three, because a system semaphore whose creator goes
// away wakes every waiter at once.
TEST(ServerStartRace, ThreeProcessesStartOneAtATimeAndOneGetsReady) {
  constexpr int count = 3;
  const QString contextName = UniqueName("race");
  QProcessEnvironment environment = SharedContextEnvironment("CORVEL_RACE", contextName);
  environment.insert("CORVEL_RACE_START_AT", QString::number(SteadyNowNs() + 1500 * msNs));
  QProcess processes[count];
  for (QProcess& process : processes) {
    process.setProcessEnvironment(environment);
    process.setProcessChannelMode(QProcess::SeparateChannels);
    process.start(
        QCoreApplication::applicationFilePath(),
        {"--gtest_filter=ServerStartRace.DISABLED_Contender", "--gtest_also_run_disabled_tests"});
  }
  std::vector<Contender> contenders(count);
  for (int i = 0; i < count; ++i) ASSERT_TRUE(ReadContender(processes[i], &contenders[i])) << i;
  for (QProcess& process : processes) {
    process.closeWriteChannel();
    EXPECT_TRUE(process.waitForFinished(10000));
    EXPECT_EQ(process.exitCode(), 0) << process.readAllStandardError().toStdString();
  }

  std::sort(contenders.begin(), contenders.end(),
            [](const Contender& a, const Contender& b) { return a.signalAt < b.signalAt; });
  EXPECT_EQ(contenders[0].outcome, "READY");
  for (int i = 1; i < count; ++i) {
    EXPECT_EQ(contenders[i].outcome, "ERROR") << i;
    // Everyone had begun before the first let go, and each got its turn only
    // after the one before it had let go (noted by a queued call, which a
    // loaded machine runs some milliseconds late).
    EXPECT_LT(contenders[i].startedAt, contenders[0].signalAt + raceHoldMs * msNs) << i;
    EXPECT_GE(contenders[i].signalAt, contenders[i - 1].signalAt + raceHoldMs * msNs) << i;
    EXPECT_GE(contenders[i].signalAt, contenders[i - 1].releasedAt - 100 * msNs) << i;
  }
  const Contender& winner = contenders[0];
  std::cout << "race: winner Ready after " << (winner.signalAt - winner.startedAt) / 1000
            << " us, released " << (winner.releasedAt - winner.startedAt) / 1000 << " us;";
  for (int i = 1; i < count; ++i) {
    std::cout << " loser " << i << " Error "
              << (contenders[i].signalAt - contenders[i - 1].releasedAt) / 1000
              << " us after the previous release;";
  }
  std::cout << "\n";
  RecordFigure("winner_ready_us", (winner.signalAt - winner.startedAt) / 1000);
}

// One contender of the race above, run in a process of its own.
TEST(ServerStartRace, DISABLED_Contender) {
  const SharedContext shared("CORVEL_RACE");
  if (!shared.Given())
    GTEST_SKIP() << "run only by ServerStartRace.ThreeProcessesStartOneAtATimeAndOneGetsReady";
  ServerRig rig(shared.contextName);
  rig.onSignal = [] { QThread::msleep(raceHoldMs); };
  std::atomic<qint64> releasedAt{0};
  const qint64 startAt = qgetenv("CORVEL_RACE_START_AT").toLongLong();
  while (SteadyNowNs() < startAt) QThread::usleep(100);
  const qint64 startedAt = SteadyNowNs();
  rig.Start();
  QMetaObject::invokeMethod(
      rig.worker, [&releasedAt] { releasedAt = SteadyNowNs(); }, Qt::QueuedConnection);
  ASSERT_TRUE(WaitUntil([&] { return releasedAt != 0; }, 15000));
  std::cout << "RACE " << (rig.readyCount == 1 ? "READY" : "ERROR") << " " << startedAt << " "
            << rig.signalAtNs << " " << releasedAt << std::endl;
  // Keep listening until the parent has heard both contenders.
  std::string line;
  std::getline(std::cin, line);
}

}  // namespace
}  // namespace CorvelTest
