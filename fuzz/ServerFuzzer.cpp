// Feeds arbitrary bytes to a live server worker, hosted by a Context in this
// process: once from a registered member and once from a connection that has
// not registered. After each input two other members, a and b, must still
// get a message through: a to b, forwarded intact, and the "OK" back to a.
// The connections that carry the input are closed after it, so that the
// server's reads of a half packet end at once instead of after their waits.
#include <glog/logging.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QLocalSocket>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>

#include "ContextImpl.h"
#include "Corvel.h"
#include "Protocol.h"

using namespace Kestro::Corvel;

namespace {

// Longer than any single wait of the server (30 s), shorter than the
// fuzzer's -timeout.
constexpr int canaryTimeoutMs = 35000;

const QByteArray contextName = "fuzz-server";
QString serverName;
QLocalSocket* memberA = nullptr;
QLocalSocket* memberB = nullptr;
MessageId canaryId = 0;

void Fail(const char* what) {
  std::fprintf(stderr, "server fuzzer: %s\n", what);
  std::abort();
}

// Reads packets from socket until one satisfies match; false after timeoutMs.
bool ReadUntil(QLocalSocket& socket, const std::function<bool(const Packet&)>& match,
               int timeoutMs) {
  QElapsedTimer clock;
  clock.start();
  while (clock.elapsed() < timeoutMs) {
    if (socket.bytesAvailable() < minPacketSize) {
      socket.waitForReadyRead(static_cast<int>(timeoutMs - clock.elapsed()));
      continue;
    }
    if (match(ReadPacket(&socket))) return true;
  }
  return false;
}

void Write(QLocalSocket& socket, const QByteArray& bytes) {
  socket.write(bytes);
  while (socket.bytesToWrite() > 0 && socket.waitForBytesWritten(1000)) {
  }
}

QLocalSocket* Connect() {
  auto* socket = new QLocalSocket;
  socket->connectToServer(serverName);
  if (!socket->waitForConnected(5000)) Fail("cannot connect to the server");
  return socket;
}

QByteArray Registration(const QByteArray& name) {
  return MakePacket(contextName, commandMessage, MakeMessageBody(0, QByteArray(), name));
}

QLocalSocket* Member(const QByteArray& name) {
  QLocalSocket* socket = Connect();
  Write(*socket, Registration(name));
  return socket;
}

// The input from a connection that is closed right after it.
void FeedAndClose(const QByteArray& prefix, const QByteArray& input) {
  std::unique_ptr<QLocalSocket> socket(Connect());
  Write(*socket, prefix + input);
  socket->disconnectFromServer();
}

void CheckCanary() {
  const MessageId id = ++canaryId;
  const QByteArray payload = "canary " + QByteArray::number(id);
  Write(*memberA, MakePacket(contextName, commandMessage, MakeMessageBody(id, "b", payload)));
  const bool forwarded = ReadUntil(
      *memberB,
      [&](const Packet& p) {
        if (!IsValid(p) || p.command != commandMessage) return false;
        const MessageBody body = ParseMessageBody(p.body);
        return body.clientName == "a" && body.message == payload && body.msgId == 0;
      },
      canaryTimeoutMs);
  if (!forwarded) Fail("the canary from a never reached b");
  const bool answered = ReadUntil(
      *memberA,
      [&](const Packet& p) {
        if (!IsValid(p) || p.command != commandResult) return false;
        const ResultBody result = ParseResultBody(p.body);
        return result.msgId == id && result.errorCode == "OK";
      },
      canaryTimeoutMs);
  if (!answered) Fail("a got no OK for its canary");
}

// Keeps the owner thread's queue short and drops what the members received.
void Drain() {
  QCoreApplication::processEvents();
  memberA->readAll();
  memberB->readAll();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  FLAGS_minloglevel = google::GLOG_FATAL;
  FLAGS_logtostderr = true;
  static QCoreApplication app(*argc, *argv);
  // The host member; it is never destroyed, so its threads run to the end.
  static auto* host = new Context(QString::fromUtf8(contextName), "host");
  serverName = Context::Impl::MakeServerName(QString::fromUtf8(contextName));
  QElapsedTimer clock;
  clock.start();
  while (!host->HasMember("host") && clock.elapsed() < 10000)
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  if (!host->HasMember("host")) Fail("the host never came up");
  memberA = Member("a");
  memberB = Member("b");
  while (!(host->HasMember("a") && host->HasMember("b")) && clock.elapsed() < 10000)
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  CheckCanary();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  const QByteArray input(reinterpret_cast<const char*>(bytes), static_cast<int>(size));
  static qint64 round = 0;
  // A fresh name each time: the last one's entry may not be cleaned up yet.
  FeedAndClose(Registration("fuzz" + QByteArray::number(++round)), input);  // a member
  FeedAndClose(QByteArray(), input);  // from a connection that never registered
  CheckCanary();
  Drain();
  return 0;
}
