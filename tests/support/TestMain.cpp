// Every test process gets a private temp folder (Qt puts local sockets and
// semaphore keys there) and its own user name, so that processes of parallel
// tests never meet. Child processes inherit both.
#include <glog/logging.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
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
