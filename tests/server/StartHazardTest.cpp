// Starting a server among neighbours this member cannot trust or see: a
// member in another network namespace, another user's lock file, semaphore
// or socket path in a shared temp folder.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <iostream>
#include <string>

#include "Neighbour.h"
#include "Platform.h"
#include "ServerRig.h"
#include "ShrunkWaits.h"
#include "TestSupport.h"

namespace CorvelTest {
namespace {

using namespace Kestro::Corvel;

bool HasLineWith(const LogCapture& log, const std::string& prefix, const std::string& part,
                 int severity) {
  for (const LogLine& line : log.Matching(prefix, severity))
    if (line.text.find(part) != std::string::npos) return true;
  return false;
}

TEST(StartHazard, LockFileOfAnotherUserIsNotUsed) {
  const std::string unavailable = OtherUidUnavailable();
  if (!unavailable.empty()) GTEST_SKIP() << unavailable;
  ASSERT_TRUE(OpenTempFolderToAll());
  const QString context = UniqueName("lock");
  const QString lockPath = SocketPathOf(context) + ".lock";
  // Held for a while only, so that a start that waits on it ends at last.
  Neighbour holder(nobodyUid, HoldFileLock(lockPath), {}, 20000);
  ASSERT_TRUE(holder.Ready());

  LogCapture log;
  ServerRig rig(context);
  rig.Start();
  ASSERT_TRUE(rig.WaitReady(5000));
  EXPECT_TRUE(HasLineWith(log, "Not using the start lock " + lockPath.toStdString(), "uid 65534",
                          google::GLOG_WARNING))
      << "warnings: " << log.Count("", google::GLOG_WARNING);
  RawMember a(rig, "a");
  ASSERT_TRUE(a.ConnectAndRegister());
  EXPECT_EQ(a.NextLine(), "STATUS a");
}

// The bound shrunk: StartTogether's eight member processes sit through the
// real one.
TEST(StartHazard, SemaphoreOfAnotherUserAtZeroHoldsTheStartOnlyForABound) {
  const std::string unavailable = OtherUidUnavailable();
  if (!unavailable.empty()) GTEST_SKIP() << unavailable;
  const ShrunkWaits waits{{&Waits::startBoundMs, 1000}};
  ASSERT_TRUE(OpenTempFolderToAll());
  const QString context = UniqueName("sem");
  const QString keyFile = SemaphoreKeyFileOf(context);
  Neighbour holder(nobodyUid, HoldSemaphoreAtZero(keyFile, 0666), RemoveSemaphore(keyFile), 40000);
  ASSERT_TRUE(holder.Ready());

  LogCapture log;
  ServerRig rig(context);
  QElapsedTimer clock;
  clock.start();
  rig.Start();
  ASSERT_TRUE(rig.WaitReady(25000));
  std::cout << "a start held at a foreign semaphore went on after " << clock.elapsed() << " ms\n";
  EXPECT_TRUE(
      log.Has("The start semaphore " + Context::Impl::MakeSemaphoreName(context).toStdString(),
              google::GLOG_WARNING));
  RawMember a(rig, "a");
  ASSERT_TRUE(a.ConnectAndRegister());
  EXPECT_EQ(a.NextLine(), "STATUS a");
}

// What Qt leaves when a semaphore's creator removes it while another process
// opens it: a new one of this user that nobody gave its unit. The start gives
// it the unit instead of waiting out its bound on it.
TEST(StartHazard, OwnSemaphoreLeftAtZeroByItsMakingIsGivenItsUnit) {
  const QString context = UniqueName("unit");
  const QString keyFile = SemaphoreKeyFileOf(context);
  ASSERT_TRUE(HoldSemaphoreAtZero(keyFile, 0600)());
  LogCapture log;
  ServerRig rig(context);
  QElapsedTimer clock;
  clock.start();
  rig.Start();
  const bool ready = rig.WaitReady(5000);
  RemoveSemaphore(keyFile)();
  ASSERT_TRUE(ready);
  std::cout << "a start at an own semaphore left at 0 went on after " << clock.elapsed() << " ms\n";
  EXPECT_TRUE(log.Has("The start semaphore " +
                          Context::Impl::MakeSemaphoreName(context).toStdString() +
                          " was left without its unit",
                      google::GLOG_WARNING));
  EXPECT_FALSE(log.Has("The start semaphore " +
                           Context::Impl::MakeSemaphoreName(context).toStdString() +
                           " is still held",
                       google::GLOG_WARNING));
}

TEST(StartHazard, SocketFileThatCannotBeMadePrivateIsNamedInAnError) {
  LogCapture log;
  const QString path = QDir::temp().filePath(UniqueName("gone"));
  RestrictToOwner(path);
  const std::vector<LogLine> lines =
      log.Matching("Can't make " + path.toStdString(), google::GLOG_ERROR);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].text, "Can't make " + path.toStdString() +
                               " private to its owner: No such file or directory");
  EXPECT_EQ(lines[0].baseName, "Corvel.cpp");
}

struct SquatCase {
  const char* name;
  Squat how;
};

// The context cannot start while the path is another user's; it says so once,
// with the owner, over all its attempts.
TEST(StartHazard, SquattedSocketPathIsNamedOnceWithItsOwner) {
  const std::string unavailable = OtherUidUnavailable();
  if (!unavailable.empty()) GTEST_SKIP() << unavailable;
  ASSERT_TRUE(OpenTempFolderToAll());
  // Nine attempts each, with short retries: StartUp sits through the real ones.
  ShrunkWaits waits{{&Waits::retryDelayMs, 20}};
  const SquatCase cases[] = {{"file", Squat::File},
                             {"folder", Squat::Folder},
                             {"listening socket", Squat::ListeningSocket}};
  for (const SquatCase& squat : cases) {
    SCOPED_TRACE(squat.name);
    const QString context = UniqueName("squat");
    const QString path = SocketPathOf(context);
    Neighbour squatter(nobodyUid, SquatPath(path, squat.how), RemovePath(path));
    ASSERT_TRUE(squatter.Ready());

    LogCapture log;
    Context ctx(context, "a");
    ASSERT_TRUE(log.WaitFor("Unable to start Corvel context " + context.toStdString(), 30000,
                            google::GLOG_ERROR));
    const auto lines = log.Matching("The socket path " + path.toStdString(), google::GLOG_ERROR);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].text.find("uid 65534"), std::string::npos) << lines[0].text;
    EXPECT_FALSE(ctx.HasMember("a"));
  }
}

bool CanUnshareNetwork() { return QProcess::execute("unshare", {"--net", "true"}) == 0; }

// A member in a network namespace of its own sees none of the live server's
// sockets in its kernel table, but reaches the same socket file.
TEST(StartHazard, StartInAnotherNetworkNamespaceNeverTakesALiveName) {
  if (::geteuid() != 0 || !CanUnshareNetwork())
    GTEST_SKIP() << "needs root and unshare --net for a network namespace of its own";
  LogCapture log;
  const QString context = UniqueName("netns");
  ServerRig host(context);
  host.Start();
  ASSERT_TRUE(host.WaitReady());
  const ino_t socketInode = InodeOf(host.SocketPath());

  QProcess child;
  child.setProcessEnvironment(SharedContextEnvironment("CORVEL_NETNS", context));
  child.start("unshare", {"--net", QCoreApplication::applicationFilePath(),
                          "--gtest_filter=StartHazard.DISABLED_StartInThisNamespace",
                          "--gtest_also_run_disabled_tests"});
  ASSERT_TRUE(child.waitForFinished(20000));
  const QByteArray out = child.readAllStandardOutput();
  const QByteArray err = child.readAllStandardError();
  EXPECT_TRUE(out.contains("NETNS ERROR")) << out.toStdString() << err.toStdString();
  EXPECT_FALSE(err.contains("Removed a stale server socket")) << err.toStdString();

  EXPECT_EQ(InodeOf(host.SocketPath()), socketInode);
  // The live server dropped the probe without a word and still serves.
  RawMember a(host, "a");
  ASSERT_TRUE(a.ConnectAndRegister());
  EXPECT_EQ(a.NextLine(), "STATUS a");
  EXPECT_EQ(log.Count("", google::GLOG_ERROR), 0);
}

// The start of the test above, run inside the other namespace.
TEST(StartHazard, DISABLED_StartInThisNamespace) {
  const SharedContext shared("CORVEL_NETNS");
  if (!shared.Given())
    GTEST_SKIP() << "run only by StartHazard.StartInAnotherNetworkNamespaceNeverTakesALiveName";
  ServerRig rig(shared.contextName);
  rig.Start();
  ASSERT_TRUE(WaitUntil([&] { return rig.readyCount + rig.errorCount > 0; }, 15000));
  std::cout << "NETNS " << (rig.readyCount == 1 ? "READY" : "ERROR") << std::endl;
}

}  // namespace
}  // namespace CorvelTest
