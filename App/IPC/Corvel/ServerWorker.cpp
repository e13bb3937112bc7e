#include "ServerWorker.h"

#include <QBuffer>

#include "Clock.h"
#include "FlagGuard.h"
#include "Log.h"
#include "Platform.h"
#include "Protocol.h"
#include "ServerListener.h"
#include "Waits.h"

namespace Kestro {
namespace Corvel {

using ServerWorker = Context::Impl::ServerWorker;

namespace {

// Runs pass, again while it returns true or a call made meanwhile asked for
// another pass; such a call returns at once instead of running nested.
template <typename Pass>
void RunUnnested(bool& running, bool& again, Pass pass) {
  if (running) {
    again = true;
    return;
  }
  const FlagGuard guard(running);
  bool more = false;
  do {
    again = false;
    more = pass();
  } while (again || more);
}

bool IsGone(const QPointer<QLocalSocket>& socket) {
  return !socket || socket->state() == QLocalSocket::UnconnectedState ||
         socket->state() == QLocalSocket::ClosingState;
}

bool IsWritable(const QPointer<QLocalSocket>& socket) {
  return socket && socket->state() == QLocalSocket::ConnectedState;
}

}  // namespace

ServerWorker::ServerWorker(Context::Impl* impl) : QObject(nullptr), impl(impl), resumeCheck(this) {
  resumeCheck.setSingleShot(true);
  connect(&resumeCheck, &QTimer::timeout, this, &ServerWorker::ResumeSenders);
}

ServerWorker::~ServerWorker() {
  delete listener;
  if (server) {
    QObject::disconnect(server, nullptr, nullptr, nullptr);
    // Sockets closing in their destructors must not reach a worker that is
    // going, nor outboxes that point at them.
    for (QLocalSocket* socket : server->findChildren<QLocalSocket*>()) socket->disconnect(this);
    outboxes.clear();
    delete server;
    server = nullptr;
  }
}

// --- listening ----------------------------------------------------------------

void ServerWorker::Start() {
  server = new QLocalServer(this);
  connect(
      server, &QLocalServer::newConnection, this,
      [this] { OnNewConnection(server->nextPendingConnection()); }, Qt::DirectConnection);
  listener = new ServerListener(impl, server, this);
  connect(listener, &ServerListener::Listening, this, &ServerWorker::Ready, Qt::DirectConnection);
  connect(listener, &ServerListener::Failed, this, &ServerWorker::Error, Qt::DirectConnection);
  connect(listener, &ServerListener::Yield, this, &ServerWorker::EndAllMembers,
          Qt::DirectConnection);
  listener->Start();
}

// The listener yielded to another server: every member's connection is
// closed, so that they all meet again at that one.
void ServerWorker::EndAllMembers() {
  const auto entries = clients;
  clients.clear();
  outboxes.clear();
  heldBack.clear();
  resumeCheck.stop();
  for (const QPointer<QLocalSocket>& socket : entries) {
    if (!socket) continue;
    socket->disconnect(this);
    socket->abort();
    socket->deleteLater();
  }
}

// --- registration -------------------------------------------------------------

void ServerWorker::OnNewConnection(QLocalSocket* socket) {
  if (!socket || !listener->Admits(socket)) return;
  RequestSendBuffer(socket->socketDescriptor());
  AwaitRegistration(socket);
}

// The registration is read when its bytes have come, never in a wait of the
// server thread; its own timer gives it the registration wait.
void ServerWorker::AwaitRegistration(QLocalSocket* socket) {
  auto* timer = new QTimer(socket);
  timer->setObjectName(QStringLiteral("registration"));
  timer->setSingleShot(true);
  const QPointer<QLocalSocket> guarded(socket);
  connect(timer, &QTimer::timeout, this, [this, guarded] {
    if (guarded) RegistrationTimedOut(guarded);
  });
  const auto read = [this, guarded] {
    if (guarded) ReadRegistration(guarded);
  };
  connect(socket, &QLocalSocket::readyRead, this, read, Qt::DirectConnection);
  connect(socket, &QLocalSocket::disconnected, this, read, Qt::DirectConnection);
  timer->start(CurrentWaits().registrationMs);
  ReadRegistration(socket);
}

void ServerWorker::ReadRegistration(QLocalSocket* socket) {
  const bool open = socket->state() == QLocalSocket::ConnectedState;
  if (open && socket->bytesAvailable() < minPacketSize) return;  // more is on its way
  EndRegistrationWait(socket);
  if (!open && socket->bytesAvailable() == 0) {
    // The peer closed without sending anything (another process checking
    // whether a server is there does so): nothing to register.
    socket->deleteLater();
    return;
  }
  FinishRegistration(socket, ReadPacket(socket));
}

// The peer had the whole wait: the packet is read from what has come, so the
// lines of a read whose waits ran out are logged without waiting again.
void ServerWorker::RegistrationTimedOut(QLocalSocket* socket) {
  EndRegistrationWait(socket);
  QBuffer arrived;
  arrived.setData(socket->readAll());
  arrived.open(QIODevice::ReadOnly);
  FinishRegistration(socket, ReadPacket(&arrived));
}

void ServerWorker::EndRegistrationWait(QLocalSocket* socket) {
  socket->disconnect(this);
  // Possibly from inside its own timeout: stopped now, deleted later.
  if (auto* timer =
          socket->findChild<QTimer*>(QStringLiteral("registration"), Qt::FindDirectChildrenOnly)) {
    timer->stop();
    timer->setObjectName(QString());
    timer->deleteLater();
  }
}

void ServerWorker::FinishRegistration(QLocalSocket* socket, const Packet& packet) {
  if (!IsValid(packet)) {
    CORVEL_LOG(ERROR) << "Can't read a packet";
    socket->deleteLater();
    return;
  }
  if (packet.command != commandMessage) {
    CORVEL_LOG(ERROR) << "Got the command " << LogSafe(packet.command)
                      << " (expected: " << commandMessage << ")";
    // Neither registered nor closed, unlike the other refusals: peers expect
    // such a connection to stay open, unread and unanswered, until they close
    // it or the server goes.
    return;
  }
  const MessageBody body = ParseMessageBody(packet.body);
  if (body.msgId != 0 || !body.clientName.isEmpty())
    CORVEL_LOG(WARNING) << "Something strange with the initial message (MESSAGE ID: " << body.msgId
                        << "; RECIPIENT NAME: \"" << LogSafe(body.clientName) << "\"; MESSAGE: \""
                        << LogSafe(body.message) << "\")";
  RemoveDisconnectedClients();
  if (HasLiveSocket(body.message)) {
    // Misspelled on purpose: log filters match this exact text.
    CORVEL_LOG(ERROR) << "The client with the name \"" << LogSafe(body.message)
                      << "\" has alredy connected";
    socket->deleteLater();
    return;
  }
  Register(body.message, socket);
}

void ServerWorker::Register(const QByteArray& name, QLocalSocket* socket) {
  CORVEL_LOG(INFO) << "The client " << LogSafe(name)
                   << " has been added into the server client list (context "
                   << LogSafe(impl->contextName) << ")";
  const QPointer<QLocalSocket> previous = clients.value(name);
  if (previous) Forget(previous);
  clients[name] = socket;
  connect(
      socket, &QLocalSocket::disconnected, this, [this] { RemoveDisconnectedClients(); },
      Qt::DirectConnection);
  connect(
      socket, &QLocalSocket::bytesWritten, this, [this] { FlushAll(); }, Qt::DirectConnection);
  SendStatus();
  connect(socket, &QLocalSocket::readyRead, this, &ServerWorker::ReadClients, Qt::DirectConnection);
  // A member that went while its registration was read raised its
  // disconnected before anyone listened: it must not stay listed.
  if (IsGone(socket)) return RemoveDisconnectedClients();
  // Packets that came behind the registration raised no readyRead of their own.
  if (socket->bytesAvailable() >= minPacketSize) ReadClients();
}

bool ServerWorker::HasLiveSocket(const QByteArray& name) const {
  const auto entry = clients.constFind(name);
  return entry != clients.constEnd() && entry.value();
}

// --- reading and routing ------------------------------------------------------

void ServerWorker::ReadClients() {
  // A wait inside a read may pull a member's next bytes into Qt's buffer
  // while Qt holds back that socket's readyRead: scan until none is left.
  RunUnnested(readingClients, rescanClients, [this] {
    ReadEveryClient();
    return AnyClientHasPacket();
  });
}

void ServerWorker::ReadEveryClient() {
  const auto entries = clients;  // the table as it stood when the scan began
  for (auto entry = entries.constBegin(); entry != entries.constEnd(); ++entry)
    ReadClient(entry.key(), entry.value());
}

bool ServerWorker::AnyClientHasPacket() const {
  for (const QPointer<QLocalSocket>& socket : clients)
    if (socket && !IsHeldBack(socket) && socket->bytesAvailable() >= minPacketSize) return true;
  return false;
}

// One batch per sender: what its packets send goes out at the end of its
// complete packets, before any read that could wait, and at a size cap.
void ServerWorker::ReadClient(const QByteArray& name, const QPointer<QLocalSocket>& socket) {
  qint64 batched = 0;
  while (socket && !IsHeldBack(socket) && socket->bytesAvailable() >= minPacketSize) {
    if (!HoldsWholePacket(socket) || batched >= batchCapBytes) {
      FlushAll(socket);
      batched = 0;
    }
    const Packet packet = ReadPacket(socket);
    batched += packet.bodySize;
    if (!IsValid(packet)) {
      CORVEL_LOG(ERROR) << "Can't read a packet";
    } else if (packet.command == commandMessage) {
      // Routed straight from the packet's body: the payload is copied only
      // into the forwarded packet.
      MessageId msgId = 0;
      ByteView recipient, message;
      ParseMessageBodyView(packet.body, msgId, recipient, message);
      Route(name, packet, recipient, message, msgId);
    } else {
      CORVEL_LOG(ERROR) << "Unexpected command \"" << LogSafe(packet.command)
                        << "\" from the client " << LogSafe(name);
    }
  }
  FlushAll(socket);
}

void ServerWorker::Route(const QByteArray& sender, const Packet& received, ByteView recipient,
                         ByteView message, MessageId msgId) {
  // Every recipient gets the same bytes: build (and checksum) them once, in
  // the last forward's buffer when no socket holds it any more.
  MakeForwardPacket(forwardBuffer, impl->contextName, sender, message, received);
  const QByteArray packet = forwardBuffer;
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
  const QPointer<QLocalSocket> from = clients.value(sender);
  const QPointer<QLocalSocket> target = clients.value(recipient);
  if (!target) {
    if (IsWritable(from)) SendResult(from, msgId, wordNoRecipient);
    return;
  }
  if (target->state() != QLocalSocket::ConnectedState) {
    clients.remove(recipient);
    Forget(target);
    target->deleteLater();
    CORVEL_LOG(WARNING) << "The client " << LogSafe(recipient) << " is not connected";
    return;
  }
  Outbox& to = OutboxOf(target);
  if (to.Waiting() >= maxWaitingBytes) {
    // Past the bound: a recipient that does not read gets nothing more; one
    // that reads slowly takes this one and holds its sender back.
    if (!to.Draining(CurrentWaits().drainingMs)) {
      if (from) SendResult(from, msgId, wordNotWritten);
      return;
    }
    if (from) HoldBack(from, outboxes[target]);
  }
  to.Add(packet);
  // "OK" goes out once these bytes are with the recipient's kernel: from
  // there they reach it even if this process dies the next moment.
  if (from) OutboxOf(from).OweResult(msgId, wordOk, outboxes[target], to.End());
}

// Owed behind the sender's earlier results; written once those are.
void ServerWorker::SendResult(QLocalSocket* socket, MessageId msgId, const QByteArray& word) {
  OutboxOf(socket).OweResult(msgId, word);
  if (!readingClients) FlushAll();
}

// --- the write path ------------------------------------------------------------

Outbox& ServerWorker::OutboxOf(QLocalSocket* socket) {
  std::shared_ptr<Outbox>& outbox = outboxes[socket];
  if (!outbox) {
    outbox = std::make_shared<Outbox>(socket);
    const QPointer<QLocalSocket> guarded(socket);
    connect(&outbox->stallTimer, &QTimer::timeout, this,
            [this, guarded] { Drop(guarded, "has not read for 30 s"); });
  }
  return *outbox;
}

// A RESULT or STATUS. Past the bound for these, a member that reads is held
// back from sending more (its RESULTs come from its own messages); one that
// does not is dropped: a packet it never got would leave it with a wrong count
// or list.
void ServerWorker::Queue(QLocalSocket* socket, const QByteArray& packet) {
  Outbox& outbox = OutboxOf(socket);
  if (outbox.ControlWaiting() >= maxWaitingControlBytes &&
      outbox.Draining(CurrentWaits().drainingMs)) {
    HoldBack(socket, outboxes[socket]);
  } else if (outbox.ControlWaiting() >= maxWaitingControlBytes) {
    const QPointer<QLocalSocket> guarded(socket);
    // Not from inside the walk that is queueing.
    QTimer::singleShot(0, this, [this, guarded] { Drop(guarded, "does not read"); });
    return;
  }
  outbox.AddControl(packet);
}

// Recipients first, the sender (who holds the RESULTs) last; then every
// RESULT whose forward is with the kernel now, and those batches.
void ServerWorker::FlushAll(const QLocalSocket* last) {
  RunUnnested(flushing, flushAgain, [this, last] {
    // A write that finds its peer gone emits disconnected, and the clean-up
    // may take outboxes away meanwhile: walk a copy, skip the ones gone.
    std::vector<std::pair<QLocalSocket*, std::shared_ptr<Outbox>>> walk;
    walk.reserve(outboxes.size());
    for (const auto& [socket, outbox] : outboxes)
      walk.emplace_back(const_cast<QLocalSocket*>(socket), outbox);
    const auto present = [this](const auto& entry) {
      const auto found = outboxes.find(entry.first);
      return found != outboxes.end() && found->second == entry.second;
    };
    for (const auto& entry : walk)
      if (entry.first != last && present(entry)) entry.second->Flush();
    for (const auto& entry : walk)
      if (present(entry)) ReleaseResults(entry.first, *entry.second);
    for (const auto& entry : walk) {
      if (!present(entry)) continue;
      entry.second->Flush();
      entry.second->WatchStall(CurrentWaits().writeMs);
    }
    return false;
  });
  if (!heldBack.empty()) ResumeSenders();
}

void ServerWorker::ReleaseResults(QLocalSocket* socket, Outbox& outbox) {
  if (!outbox.OwesResults()) return;
  outbox.ReleaseResults([&](MessageId msgId, const QByteArray& word) {
    if (impl->quitting.load() || socket->state() != QLocalSocket::ConnectedState) return;
    Queue(socket,
          MakeIdAndTwoStringsPacket(impl->contextName, commandResult, msgId, word, ByteView()));
  });
}

// Its socket stops taking bytes from the kernel once Qt holds a few, so a held
// back sender fills its own buffers, not the host's.
void ServerWorker::HoldBack(QLocalSocket* sender, const std::shared_ptr<Outbox>& recipient) {
  heldBack[sender] = recipient;
  sender->setReadBufferSize(64 * 1024);
  if (!resumeCheck.isActive()) resumeCheck.start(CurrentWaits().drainingMs);
}

bool ServerWorker::IsHeldBack(const QLocalSocket* socket) const {
  return heldBack.count(const_cast<QLocalSocket*>(socket)) > 0;
}

// Senders whose recipient drained below its bound, went, or stopped taking
// bytes (then their messages to it get NOT WRITTEN) are read again.
void ServerWorker::ResumeSenders() {
  bool resumed = false;
  for (auto entry = heldBack.begin(); entry != heldBack.end();) {
    const std::shared_ptr<Outbox> recipient = entry->second.lock();
    if (recipient && recipient->Draining(CurrentWaits().drainingMs) &&
        (recipient->Waiting() >= maxWaitingBytes ||
         recipient->ControlWaiting() >= maxWaitingControlBytes)) {
      ++entry;
      continue;
    }
    const QPointer<QLocalSocket> sender(entry->first);
    entry = heldBack.erase(entry);
    if (sender) sender->setReadBufferSize(0);
    resumed = true;
  }
  if (!heldBack.empty() && !resumeCheck.isActive()) resumeCheck.start(CurrentWaits().drainingMs);
  if (resumed) QTimer::singleShot(0, this, &ServerWorker::ReadClients);
}

// The member's outbox goes; RESULTs that waited on it are decided now.
void ServerWorker::Forget(QLocalSocket* socket) {
  heldBack.erase(socket);
  const auto gone = outboxes.find(socket);
  if (gone == outboxes.end()) return;
  for (auto& [other, outbox] : outboxes)
    if (other != socket) outbox->Settle(gone->second.get());
  outboxes.erase(gone);
}

// Like a member that disconnected: removed, its socket closed, and the others
// told.
void ServerWorker::Drop(const QPointer<QLocalSocket>& socket, const char* reason) {
  if (!socket || impl->quitting.load()) return;
  const QByteArray name = clients.key(socket, QByteArray());
  if (clients.value(name) != socket) return;
  CORVEL_LOG(WARNING) << "The client " << LogSafe(name) << " " << reason << " ("
                      << OutboxOf(socket).Waiting() << " bytes waiting): disconnected";
  clients.remove(name);
  Forget(socket);
  socket->disconnect(this);
  socket->abort();
  socket->deleteLater();
  FlushAll();
  SendStatus();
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
    if (socket) {
      Forget(socket);
      socket->deleteLater();
    }
    removed = true;
  }
  if (removed) SendStatus();
}

// Queued to every member at once, with no wait between: nothing can run in
// the middle of the walk, so a stale list never follows a fresh one.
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
  const QByteArray packet =
      MakePacket(impl->contextName, commandStatus, MakeStatusBody(clients.keys().toVector()));
  for (const QPointer<QLocalSocket>& socket : clients)
    if (IsWritable(socket)) Queue(socket, packet);
  FlushAll();
}

}  // namespace Corvel
}  // namespace Kestro
