/*
 * Sets up a server in a process of its own, with two ordinary members here whose messages show
 * whether it still responds while a test sends bad bytes over raw sockets. The host has to report
 * that it is hosting before the canary members start, and they go before it is told to stop.
 */
#include "BadPeer.h"

#include <random>

#include "Protocol.h"
#include "TestSupport.h"

using Kestro::Corvel::Context;

namespace CorvelTest {

void BadPeer::SetUp() {
  context = UniqueName("bad");
  host.reset(new MemberProcess(context, "host", {"--interval", "0"}));
  ASSERT_TRUE(WaitUntil([&] { return host->LastHostAt() > 0; }, 10000))
      << host->LogTail().toStdString();
  ASSERT_TRUE(canary.Start(context));
  // Ready is not listed: the cases compare a's list before and after.
  ASSERT_TRUE(a->WaitMember("host", 10000) && a->WaitMember("b", 10000));
}

void BadPeer::TearDown() {
  a.reset();
  b.reset();
  if (host) {
    host->Send("stop");
    EXPECT_TRUE(host->WaitExited(40000)) << "the host crashed or hung\n"
                                         << host->LogTail().toStdString();
  }
}

qint64 BadPeer::CanaryLatencyMs(int timeoutMs) { return canary.LatencyMs(timeoutMs); }

std::unique_ptr<QLocalSocket> BadPeer::Connect() {
  std::unique_ptr<QLocalSocket> socket(new QLocalSocket);
  socket->connectToServer(ServerPath(context));
  EXPECT_TRUE(socket->waitForConnected(3000));
  return socket;
}

void BadPeer::Register(QLocalSocket& socket, const QByteArray& name) {
  using namespace Kestro::Corvel;
  // The name to register travels as the payload, with id 0 and an empty name field.
  Write(socket, MakePacket(context.toUtf8(), "MESSAGE", MakeMessageBody(0, QByteArray(), name)));
}

void BadPeer::Write(QLocalSocket& socket, const QByteArray& bytes) {
  socket.write(bytes);
  // Ends once all is written, or when a wait fails or passes 1000 ms without progress, so bytes
  // may remain unsent.
  while (socket.bytesToWrite() > 0 && socket.waitForBytesWritten(1000)) {
  }
}

QByteArray Garbage(int size) {
  // Seeded with the size, so equal sizes give equal bytes on every run.
  std::mt19937 random(size);
  QByteArray bytes(size, Qt::Uninitialized);
  for (char& c : bytes) {
    c = static_cast<char>(random());
    if (c == '<') c = '>';
  }
  return bytes;
}

}  // namespace CorvelTest
