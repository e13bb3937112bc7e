// Every test process gets a private temp folder (Qt puts local sockets and
// semaphore keys there) and its own user name, so that processes of parallel
// tests never meet. Child processes inherit both.
//
// As root it also gets an IPC namespace of its own, which its children
// share. Qt's system semaphore keys come from ftok() of a file in the temp
// folder, that is from the file's low inode and device bits, so unrelated
// test processes could share one kernel semaphore (and one hold up the
// other's server start); and a process killed while it held the semaphore it
// created leaves it behind. In a namespace of its own neither reaches other
// tests, and the kernel frees what is left when the test's last process ends.
#include <glog/logging.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  if (geteuid() == 0) unshare(CLONE_NEWIPC);  // before any thread starts
  char tmpTemplate[] = "/tmp/corvel-test-XXXXXX";
  const char* tmp = mkdtemp(tmpTemplate);
  if (tmp) setenv("TMPDIR", tmp, 1);
  const std::string user = "corvel-test-" + std::to_string(getpid());
  setenv("USER", user.c_str(), 1);

  QCoreApplication app(argc, argv);
  google::InitGoogleLogging(argv[0]);
  FLAGS_logtostderr = true;
  FLAGS_minloglevel = 0;

  ::testing::InitGoogleTest(&argc, argv);
  const int rc = RUN_ALL_TESTS();

  if (tmp) QDir(QString::fromLocal8Bit(tmp)).removeRecursively();
  return rc;
}
