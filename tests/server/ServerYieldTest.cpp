// The host yields to another server at its path while it holds a sender
// back: every link ends, and nothing of them is left to fire afterwards.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <QFile>
#include <cstdio>

#include "ServerRig.h"
#include "ShrunkWaits.h"
#include "TestSupport.h"
#include "Waits.h"

namespace CorvelTest {
namespace {

using namespace Kestro::Corvel;

TEST(ServerYield, YieldWhileASenderIsHeldBackLeavesNothingBehind) {
  // The held-back sender's checks come sooner; what matters is that none is
  // left to fire after the yield.
  const ShrunkWaits waits{{&Waits::drainingMs, 300}};
  ServerRig rig(UniqueName("yield"));
  ASSERT_TRUE(rig.StartAndWaitReady());
  RawMember a(rig, "a"), b(rig, "b");
  ASSERT_TRUE(a.ConnectAndRegister());
  ASSERT_TRUE(b.ConnectAndRegister());
  while (a.NextLine() != "STATUS a,b") {
  }
  while (b.NextLine() != "STATUS a,b") {
  }
  rig.OnServer([](ServerWorker& worker) {
    const int size = 4096;
    setsockopt(static_cast<int>(worker.SocketOf("b")->socketDescriptor()), SOL_SOCKET, SO_SNDBUF,
               &size, sizeof(size));
  });
  // b reads (almost) nothing from now on; a sends past b's bound.
  b.socket->setReadBufferSize(1);
  const QByteArray message = a.MessagePacket(1, "b", QByteArray(1 << 20, 'p'));
  for (int i = 0; i < 20; ++i) a.socket->write(message);
  const auto aIsHeld = [&] {
    bool held = false;
    rig.OnServer([&](ServerWorker& worker) {
      const std::shared_ptr<MemberLink> link = worker.links.value("a");
      held = link && link->IsHeldBack();
    });
    return held;
  };
  ASSERT_TRUE(WaitUntil(aIsHeld, 10000));

  // Another server takes the path: the host notices at its next check and
  // closes every member's connection. In one step, as an elected server takes
  // it (under the start lock): between a removal and a listen the host would
  // find nobody at the path and listen there again itself.
  const QString aside = rig.SocketPath() + ".other";
  QLocalServer other;
  ASSERT_TRUE(other.listen(aside));
  ASSERT_EQ(::rename(QFile::encodeName(aside).constData(),
                     QFile::encodeName(rig.SocketPath()).constData()),
            0);
  EXPECT_TRUE(WaitUntil([&] { return a.socket->state() == QLocalSocket::UnconnectedState; },
                        3 * CurrentWaits().listenCheckMs + 5000));
  b.socket->setReadBufferSize(0);
  EXPECT_TRUE(WaitUntil(
      [&] {
        b.socket->readAll();
        return b.socket->state() == QLocalSocket::UnconnectedState;
      },
      10000));
  EXPECT_TRUE(rig.ClientNames().isEmpty());
  // Long enough for any check of a held-back sender to have fired.
  ProcessEventsFor(2 * CurrentWaits().drainingMs);
  EXPECT_TRUE(rig.ClientNames().isEmpty());
}

}  // namespace
}  // namespace CorvelTest
