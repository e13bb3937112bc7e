/*
 * Runs one server worker on its own thread and lets a test drive it from outside, either by hops
 * onto that thread or as a client that writes raw packets to its socket. The worker's signals are
 * recorded on the thread that emits them, in atomics that the waits on the test thread read. A rig
 * is built first, then started, then waited for; a RawMember takes its names from the rig and must
 * connect before it sends or reads.
 */
#include "ServerRig.h"

#include <sys/stat.h>

#include <QElapsedTimer>
#include <QFile>
#include <QMetaObject>

#include "Clock.h"
#include "Platform.h"
#include "TestSupport.h"

namespace CorvelTest {

using namespace Kestro::Corvel;

ServerRig::ServerRig(const QString& contextName)
    : contextName(contextName), impl(new Context::Impl(nullptr, contextName, "server", 0)) {
  impl->serverThread.start();
  worker = impl->CreateServerWorker();
  // The count goes up last: once a wait sees it, signalAtNs is set and onSignal has returned.
  auto record = [this](std::atomic<int>& count) {
    signalAtNs = SteadyNowNs();
    if (onSignal) onSignal();
    ++count;
  };
  // A direct connection runs record before the emit returns, so the worker can't go on until
  // onSignal is done. A queued one would run only after control was back in the event loop.
  QObject::connect(
      worker, &ServerWorker::Ready, worker, [this, record] { record(readyCount); },
      Qt::DirectConnection);
  QObject::connect(
      worker, &ServerWorker::Error, worker, [this, record] { record(errorCount); },
      Qt::DirectConnection);
}

// The Impl deletes the worker on its thread and stops the thread.
ServerRig::~ServerRig() = default;

void ServerRig::Start() { emit impl->ReadyForServer(); }

bool ServerRig::StartAndWaitReady() {
  Start();
  return WaitReady();
}

// Either signal ends the wait, so a failed start shows at once and not after the time-out: with 0
// ready and 1 error the sum is 1, and 0 == 1 gives false. The counts aren't reset, so a second
// Ready makes this false too.
bool ServerRig::WaitReady(int timeoutMs) {
  return WaitUntil([this] { return readyCount + errorCount > 0; }, timeoutMs) && readyCount == 1;
}

bool ServerRig::WaitError(int timeoutMs) {
  return WaitUntil([this] { return readyCount + errorCount > 0; }, timeoutMs) && errorCount == 1;
}

// Capturing function by reference works because the caller is blocked until it has run. Calling
// this from the server thread would deadlock.
void ServerRig::OnServer(const std::function<void(ServerWorker&)>& function) {
  QMetaObject::invokeMethod(
      worker, [this, &function] { function(*worker); }, Qt::BlockingQueuedConnection);
}

QStringList ServerRig::ClientNames() {
  QStringList names;
  OnServer([&](ServerWorker& w) {
    for (const QByteArray& name : w.links.keys()) names << QString::fromUtf8(name);
  });
  return names;
}

// The qualified name is needed, as the method hides the free function of the same name.
QString ServerRig::SocketPath() const { return Kestro::Corvel::SocketPath(impl->serverName); }

RawMember::RawMember(const ServerRig& rig, const QByteArray& name)
    : serverName(rig.impl->serverName), contextName(rig.impl->contextName), name(name) {}

bool RawMember::Connect() {
  socket.reset(new QLocalSocket);
  socket->connectToServer(serverName);
  return socket->waitForConnected(3000);
}

// Pushes the bytes out without an event loop. It also returns when a wait fails, for instance when
// the peer reads nothing for 3 s, and the rest then stays in the socket's buffer.
void RawMember::Send(const QByteArray& bytes) {
  socket->write(bytes);
  while (socket->bytesToWrite() > 0 && socket->waitForBytesWritten(3000)) {
  }
}

// Registration is an ordinary message with id 0, no recipient and the member's name as its
// payload.
void RawMember::Register() {
  Send(MakePacket(contextName, commandMessage, MakeMessageBody(0, QByteArray(), name)));
}

QByteArray RawMember::MessagePacket(MessageId msgId, const QByteArray& recipient,
                                    const QByteArray& payload) const {
  return MakePacket(contextName, commandMessage, MakeMessageBody(msgId, recipient, payload));
}

void RawMember::Say(MessageId msgId, const QByteArray& recipient, const QByteArray& payload) {
  Send(MessagePacket(msgId, recipient, payload));
}

bool RawMember::ConnectAndRegister() {
  if (!Connect()) return false;
  Register();
  return true;
}

Packet RawMember::Next(int timeoutMs) {
  QElapsedTimer timer;
  timer.start();
  // Less than a packet's minimum may arrive at first, so the wait repeats with the time left. The
  // lower bound of 1 matters: if 5001 of 5000 ms had passed, the difference of -1 would mean to
  // wait without limit.
  while (socket->bytesAvailable() < minPacketSize && timer.elapsed() < timeoutMs)
    socket->waitForReadyRead(int(qMax<qint64>(1, timeoutMs - timer.elapsed())));
  if (socket->bytesAvailable() < minPacketSize) return Packet();
  return ReadPacket(socket.get());
}

std::string RawMember::NextLine(int timeoutMs) { return Describe(Next(timeoutMs)); }

// Bytes that were already buffered don't end waitForReadyRead, so they are checked first. Even
// part of a packet counts as noise.
bool RawMember::Quiet(int ms) {
  return socket->bytesAvailable() == 0 && !socket->waitForReadyRead(ms) &&
         socket->bytesAvailable() == 0;
}

std::string Describe(const Packet& packet) {
  if (!IsValid(packet)) return "(none)";
  QByteArray line = packet.command;
  if (packet.command == commandStatus) {
    QByteArrayList names;
    for (const QByteArray& member : ParseStatusBody(packet.body).members) names << member;
    line += " " + names.join(',');
  } else if (packet.command == commandResult) {
    const ResultBody body = ParseResultBody(packet.body);
    line += " " + QByteArray::number(body.msgId) + " " + body.errorCode;
  } else if (packet.command == commandMessage) {
    const MessageBody body = ParseMessageBody(packet.body);
    // An empty client name leaves two spaces in a row, as in "MESSAGE 0  hi".
    line += " " + QByteArray::number(body.msgId) + " " + body.clientName + " " + body.message;
  }
  return line.toStdString();
}

// lstat doesn't follow a symbolic link, so a link at path gives its own inode.
ino_t InodeOf(const QString& path) {
  struct stat info;
  return ::lstat(QFile::encodeName(path).constData(), &info) == 0 ? info.st_ino : 0;
}

}  // namespace CorvelTest
