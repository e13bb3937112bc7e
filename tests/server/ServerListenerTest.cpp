// The host's listening socket on its own, without a server worker: what it
// tells after a start, and that it yields to another server once and then
// never looks again.
#include <gtest/gtest.h>
#include <stdio.h>

#include <QDir>
#include <QFile>
#include <QLocalServer>
#include <functional>
#include <memory>

#include "Platform.h"
#include "ServerListener.h"
#include "ServerRig.h"
#include "TestSupport.h"

namespace CorvelTest {
namespace {

using namespace Kestro::Corvel;

// A listener on this thread for the rig's Impl, which never starts its own
// worker, and the signals it sent.
struct Listened {
  explicit Listened(ServerRig& rig)
      : server(new QLocalServer),
        listener(new ServerListener(rig.impl.get(), server.get(), nullptr)) {
    QObject::connect(listener.get(), &ServerListener::Listening, [this] { ++listening; });
    QObject::connect(listener.get(), &ServerListener::Failed, [this] { ++failed; });
    QObject::connect(listener.get(), &ServerListener::Yield, [this] { ++yielded; });
  }
  std::unique_ptr<QLocalServer> server;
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

}  // namespace
}  // namespace CorvelTest
