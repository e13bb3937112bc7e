#include "ServerWorker.h"

#include <QTimer>

#include "Clock.h"
#include "FlagGuard.h"
#include "Log.h"
#include "Platform.h"
#include "Protocol.h"

namespace Kestro {
namespace Corvel {

using ServerWorker = Context::Impl::ServerWorker;

namespace {

bool IsGone(const QPointer<QLocalSocket>& socket) {
  return !socket || socket->state() == QLocalSocket::UnconnectedState ||
         socket->state() == QLocalSocket::ClosingState;
}

bool IsWritable(const QPointer<QLocalSocket>& socket) {
  return socket && socket->state() == QLocalSocket::ConnectedState;
}

}  // namespace

ServerWorker::ServerWorker(Context::Impl* impl) : QObject(nullptr), impl(impl) {}

ServerWorker::~ServerWorker() {
  if (server) {
    QObject::disconnect(server, nullptr, nullptr, nullptr);
    delete server;
    server = nullptr;
  }
}

// --- listening ----------------------------------------------------------------

void ServerWorker::Start() {
  const StartLock lock(Context::Impl::MakeSemaphoreName(QString::fromUtf8(impl->contextName)),
                       SocketPath(impl->serverName) + QStringLiteral(".lock"), impl->quitting);
  if (!lock.Complete()) return;  // the process is quitting: no server, no signal
  server = new QLocalServer(this);
  connect(
      server, &QLocalServer::newConnection, this,
      [this] { OnNewConnection(server->nextPendingConnection()); }, Qt::DirectConnection);
  if (!Listen()) {
    CORVEL_LOG(ERROR) << "Can't start listening on server " << impl->serverName
                      << ", \nreason: " << server->errorString();
    emit Error();
    return;
  }
  // Only this user may connect; the peer uid check covers the moment between
  // bind and this call.
  RestrictToOwner(server->fullServerName());
  impl->listenAt = SteadyNowNs();
  emit Ready();
}

bool ServerWorker::Listen() {
  if (server->listen(impl->serverName)) return true;
  return server->serverError() == QAbstractSocket::AddressInUseError && !PathIsForeign() &&
         RecoverStaleName() && server->listen(impl->serverName);
}

// Another user can take the derivable path first, as a file, a folder or a
// socket of its own. Nothing here can take it back, and every election of
// this context fails on it: said once, loudly, with what to do about it.
bool ServerWorker::PathIsForeign() {
  const QString path = SocketPath(impl->serverName);
  const std::optional<uid_t> owner = ForeignOwner(path);
  if (!owner) return false;
  if (!impl->toldForeignSocketPath) {
    impl->toldForeignSocketPath = true;
    CORVEL_LOG(ERROR) << "The socket path " << path << " belongs to uid " << *owner
                      << ", not to this user: no member can host this context until it is "
                         "removed (a private TMPDIR for every member avoids this)";
  }
  return true;
}

// A host that died without closing its server leaves its socket file behind,
// and every later listen would fail on it. Runs inside the semaphore, so no
// other server of this context can appear between the check and the removal.
bool ServerWorker::RecoverStaleName() {
  const QString path = SocketPath(impl->serverName);
  if (SocketPathHasListener(path)) return false;
  if (!QLocalServer::removeServer(impl->serverName)) return false;
  CORVEL_LOG(WARNING) << "Removed a stale server socket " << path;
  return true;
}

// --- registration -------------------------------------------------------------

void ServerWorker::OnNewConnection(QLocalSocket* socket) {
  if (!socket || !IsPeerAllowed(socket)) return;
  socket->waitForReadyRead(registrationWaitMs);
  if (socket->bytesAvailable() == 0 && socket->state() != QLocalSocket::ConnectedState) {
    // The peer closed without sending anything (another process checking
    // whether a server is there does so): nothing to register.
    socket->deleteLater();
    return;
  }
  const Packet packet = ReadPacket(socket);
  if (!IsValid(packet)) {
    CORVEL_LOG(ERROR) << "Can't read a packet";
    socket->deleteLater();
    return;
  }
  if (packet.command != commandMessage) {
    CORVEL_LOG(ERROR) << "Got the command " << packet.command << " (expected: " << commandMessage
                      << ")";
    // Neither registered nor closed, unlike the other refusals: peers expect
    // such a connection to stay open, unread and unanswered, until they close
    // it or the server goes.
    return;
  }
  const MessageBody body = ParseMessageBody(packet.body);
  if (body.msgId != 0 || !body.clientName.isEmpty())
    CORVEL_LOG(WARNING) << "Something strange with the initial message (MESSAGE ID: " << body.msgId
                        << "; RECIPIENT NAME: \"" << body.clientName << "\"; MESSAGE: \""
                        << body.message << "\")";
  RemoveDisconnectedClients();
  if (HasLiveSocket(body.message)) {
    // Misspelled on purpose: log filters match this exact text.
    CORVEL_LOG(ERROR) << "The client with the name \"" << body.message << "\" has alredy connected";
    socket->deleteLater();
    return;
  }
  Register(body.message, socket);
}

// Different users never meet: a connection from another uid is closed before
// a byte of it is read.
bool ServerWorker::IsPeerAllowed(QLocalSocket* socket) {
  std::optional<uid_t> uid;
  if (PeerIsThisUser(socket->socketDescriptor(), &uid)) return true;
  if (uid)
    CORVEL_LOG(ERROR) << "Refused a connection from uid " << *uid;
  else
    CORVEL_LOG(ERROR) << "Refused a connection from an unknown uid";
  socket->abort();
  socket->deleteLater();
  return false;
}

void ServerWorker::Register(const QByteArray& name, QLocalSocket* socket) {
  CORVEL_LOG(INFO) << "The client " << name
                   << " has been added into the server client list (context " << impl->contextName
                   << ")";
  clients[name] = socket;
  connect(
      socket, &QLocalSocket::disconnected, this, [this] { RemoveDisconnectedClients(); },
      Qt::DirectConnection);
  SendStatus();
  connect(socket, &QLocalSocket::readyRead, this, &ServerWorker::ReadClients, Qt::DirectConnection);
  // Packets that came behind the registration raised no readyRead of their own.
  if (socket->bytesAvailable() >= minPacketSize) ReadClients();
}

bool ServerWorker::HasLiveSocket(const QByteArray& name) const {
  const auto entry = clients.constFind(name);
  return entry != clients.constEnd() && entry.value();
}

// --- reading and routing ------------------------------------------------------

void ServerWorker::ReadClients() {
  if (readingClients) {
    rescanClients = true;
    return;
  }
  const FlagGuard guard(readingClients);
  do {
    rescanClients = false;
    ReadEveryClient();
  } while (rescanClients);
}

void ServerWorker::ReadEveryClient() {
  const auto entries = clients;  // the table as it stood when the scan began
  for (auto entry = entries.constBegin(); entry != entries.constEnd(); ++entry)
    ReadClient(entry.key(), entry.value());
}

void ServerWorker::ReadClient(const QByteArray& name, const QPointer<QLocalSocket>& socket) {
  while (socket && socket->bytesAvailable() >= minPacketSize) {
    const Packet packet = ReadPacket(socket);
    if (!IsValid(packet)) {
      CORVEL_LOG(ERROR) << "Can't read a packet";
    } else if (packet.command == commandMessage) {
      // Routed straight from the packet's body: the payload is copied only
      // into the forwarded packet.
      MessageId msgId = 0;
      ByteView recipient, message;
      ParseMessageBodyView(packet.body, msgId, recipient, message);
      Route(name, recipient, message, msgId);
    } else {
      CORVEL_LOG(ERROR) << "Unexpected command \"" << packet.command << "\" from the client "
                        << name;
    }
  }
}

void ServerWorker::Route(const QByteArray& sender, ByteView recipient, ByteView message,
                         MessageId msgId) {
  // Every recipient gets the same bytes: build (and checksum) them once.
  const QByteArray packet =
      MakeIdAndTwoStringsPacket(impl->contextName, commandMessage, 0, sender, message);
  if (recipient.size > 0) {
    // Looked up by key: only the name's bytes are copied, never the payload.
    Deliver(sender, QByteArray(recipient.data, static_cast<int>(recipient.size)), packet, msgId);
    return;
  }
  // Straight to delivery: a member named by the empty name must get its copy,
  // and the empty name must not mean every member once more.
  const auto names = clients.keys();
  for (const QByteArray& name : names) Deliver(sender, name, packet, msgId);
}

void ServerWorker::Deliver(const QByteArray& sender, const QByteArray& recipient,
                           const QByteArray& packet, MessageId msgId) {
  const QPointer<QLocalSocket> target = clients.value(recipient);
  if (!target) {
    const QPointer<QLocalSocket> from = clients.value(sender);
    if (IsWritable(from)) SendResult(from, msgId, wordNoRecipient);
    return;
  }
  if (target->state() != QLocalSocket::ConnectedState) {
    clients.remove(recipient);
    target->deleteLater();
    CORVEL_LOG(WARNING) << "The client " << recipient << " is not connected";
    return;
  }
  const bool written = target->write(packet) == packet.size();
  // Pushed to the kernel before the sender hears "OK": from there it reaches
  // the recipient even if this process dies the next moment.
  target->flush();
  const QPointer<QLocalSocket> from = clients.value(sender);
  if (from) SendResult(from, msgId, written ? wordOk : wordNotWritten);
}

void ServerWorker::SendResult(QLocalSocket* socket, MessageId msgId, const QByteArray& word) {
  if (impl->quitting.load() || socket->state() != QLocalSocket::ConnectedState) return;
  WriteAndWait(
      socket, MakeIdAndTwoStringsPacket(impl->contextName, commandResult, msgId, word, ByteView()));
}

void ServerWorker::WriteAndWait(QLocalSocket* socket, const QByteArray& packet) {
  socket->write(packet);
  // Qt reads inside this wait and emits readyRead. A ReadClients run from
  // there could write to this socket and drain its buffer, and the wait would
  // then poll for input alone for its whole time-out. So such a run waits
  // until this wait is over.
  const bool outermost = !readingClients;
  {
    const FlagGuard guard(readingClients);
    socket->waitForBytesWritten(writeWaitMs);
  }
  if (outermost && rescanClients) QTimer::singleShot(0, this, &ServerWorker::ReadClients);
}

// --- membership ---------------------------------------------------------------

void ServerWorker::RemoveDisconnectedClients() {
  if (impl->quitting.load() || !server) return;
  bool removed = false;
  const auto entries = clients;
  for (auto entry = entries.constBegin(); entry != entries.constEnd(); ++entry) {
    const QPointer<QLocalSocket>& socket = entry.value();
    // A nested run may already have replaced or dropped this entry.
    if (!IsGone(socket) || !clients.contains(entry.key()) || clients.value(entry.key()) != socket)
      continue;
    clients.remove(entry.key());
    if (socket) socket->deleteLater();
    removed = true;
  }
  if (removed) SendStatus();
}

void ServerWorker::SendStatus() {
  const qint64 elapsed = ElapsedMs(impl->listenAt);
  const int delay = impl->statusDelayMs.load();
  if (elapsed < delay) {
    // By the slot's signature text, like the client worker's result count:
    // both slots keep their names for callers that reach them by name.
    QTimer::singleShot(int(delay - elapsed + 1), this, SLOT(SendStatus()));
    return;
  }
  impl->statusDelayMs.store(0);
  const auto entries = clients;
  const QByteArray packet =
      MakePacket(impl->contextName, commandStatus, MakeStatusBody(entries.keys().toVector()));
  for (auto entry = entries.constBegin(); entry != entries.constEnd(); ++entry)
    if (IsWritable(entry.value())) WriteAndWait(entry.value(), packet);
}

}  // namespace Corvel
}  // namespace Kestro
