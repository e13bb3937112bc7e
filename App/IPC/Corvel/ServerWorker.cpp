#include "ServerWorker.h"

#include <QBuffer>
#include <algorithm>

#include "Checksum.h"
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

// A packet too small to be sliced still fits one pass's share.
static_assert(minSlicedPayload <= Context::Impl::ServerWorker::batchCapBytes, "");

// What a member that sends small messages has waiting at most.
constexpr qint64 smallSliceBytes = 64 * 1024;
// A bulk sender's slice waits for the event loop only while Qt holds less
// than this for it: one slice per turn of the loop must not let Qt's buffer
// for a fast sender grow without bound.
constexpr qint64 deferredBulkBytes = 4 * 1024 * 1024;

bool IsWritable(const QPointer<QLocalSocket>& socket) {
  return socket && socket->state() == QLocalSocket::ConnectedState;
}

}  // namespace

ServerWorker::ServerWorker(Context::Impl* impl) : QObject(nullptr), impl(impl), spareRelease(this) {
  spareRelease.setSingleShot(true);
  spareRelease.setInterval(1000);
  connect(&spareRelease, &QTimer::timeout, this, [this] {
    for (QByteArray& spare : bulkSpares) spare = QByteArray();
  });
}

ServerWorker::~ServerWorker() {
  if (listener) listener->Close();
  delete listener;
  // The event loop may be gone already: the links go now.
  destroying = true;
  EndAllMembers();
  if (server) {
    QObject::disconnect(server, nullptr, nullptr, nullptr);
    // Sockets closing in their destructors must not reach a worker that is
    // going.
    for (QLocalSocket* socket : server->findChildren<QLocalSocket*>()) socket->disconnect(this);
    delete server;
    server = nullptr;
  }
}

// --- listening ----------------------------------------------------------------

void ServerWorker::Start() {
  server = new HostServer(this);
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

// The listener yielded to another server (or the worker goes): every
// member's connection is closed, so that they all meet again at that one.
void ServerWorker::EndAllMembers() {
  const auto entries = links;
  for (const std::shared_ptr<MemberLink>& link : entries) End(link, Ending::TableEnds);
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
  AddMember(body.message, socket);
}

void ServerWorker::AddMember(const QByteArray& name, QLocalSocket* socket) {
  CORVEL_LOG(INFO) << "The client " << LogSafe(name)
                   << " has been added into the server client list (context "
                   << LogSafe(impl->contextName) << ")";
  if (const std::shared_ptr<MemberLink> previous = links.value(name)) End(previous, Ending::Gone);
  // Deleted from the event loop: a link may end from inside its own calls.
  const std::shared_ptr<MemberLink> link(
      new MemberLink(name, socket, impl->contextName, &impl->quitting), [this](MemberLink* ended) {
        if (destroying)
          delete ended;
        else
          ended->deleteLater();
      });
  links.insert(name, link);
  Watch(link);
  SendStatus();
  // A member that went while its registration was read raised its
  // disconnected before anyone listened: it must not stay listed.
  if (IsGone(socket)) return RemoveDisconnectedClients();
  // Packets that came behind the registration raised no readyRead of their own.
  if (socket->bytesAvailable() >= minPacketSize) {
    MarkReadable(link);
    ReadPass();
  }
}

void ServerWorker::Watch(const std::shared_ptr<MemberLink>& link) {
  QLocalSocket* socket = link->Socket();
  const std::weak_ptr<MemberLink> weak = link;
  connect(
      socket, &QLocalSocket::disconnected, this, [this] { RemoveDisconnectedClients(); },
      Qt::DirectConnection);
  connect(
      socket, &QLocalSocket::readyRead, this,
      [this, weak] {
        if (const std::shared_ptr<MemberLink> reading = weak.lock()) MarkReadable(reading);
        ReadPass(Bulk::Later);
      },
      Qt::DirectConnection);
  MemberLink* raw = link.get();
  connect(raw, &MemberLink::Changed, this, [this, raw] { MarkChanged(raw); });
  connect(raw, &MemberLink::Resumed, this, [this, weak] {
    if (const std::shared_ptr<MemberLink> resumed = weak.lock()) MarkReadable(resumed);
    SchedulePass();
  });
  connect(raw, &MemberLink::RestTimedOut, this, [this, weak] { ReadRest(weak); });
  // Not from inside the walk that found it out.
  connect(
      raw, &MemberLink::Stalled, this, [this, weak](const char* reason) { Drop(weak, reason); },
      Qt::QueuedConnection);
}

QLocalSocket* ServerWorker::SocketOf(const QByteArray& name) const {
  const std::shared_ptr<MemberLink> link = links.value(name);
  return link ? link->Socket() : nullptr;
}

bool ServerWorker::HasLiveSocket(const QByteArray& name) const {
  const std::shared_ptr<MemberLink> link = links.value(name);
  return link && link->Socket();
}

// --- reading and routing ------------------------------------------------------

void ServerWorker::ReadClients() {
  for (const std::shared_ptr<MemberLink>& link : links)
    if (link->Socket() && link->Socket()->bytesAvailable() >= minPacketSize) MarkReadable(link);
  ReadPass();
}

void ServerWorker::MarkReadable(const std::shared_ptr<MemberLink>& link) {
  if (link->queuedForRead || link->IsSettled()) return;
  link->queuedForRead = true;
  readable.push_back(link);
}

void ServerWorker::MarkChanged(MemberLink* link) {
  if (link->queuedForPump || link->IsSettled()) return;
  link->queuedForPump = true;
  changed.push_back(link->weak_from_this());
  // Outside a pass (a result that fell due as a member's kernel took bytes)
  // the links changed are pumped from the event loop.
  if (pumpScheduled || readingClients || pumping) return;
  pumpScheduled = true;
  QTimer::singleShot(0, this, [this] {
    pumpScheduled = false;
    PumpChanged();
  });
}

void ServerWorker::SchedulePass() {
  if (passScheduled) return;
  passScheduled = true;
  QTimer::singleShot(0, this, [this] {
    passScheduled = false;
    ReadPass(Bulk::Now);
  });
}

// Visits only the members with bytes to read, each for one slice; a member
// with more whole packets than a slice has its next turn in the next pass,
// after the event loop has run. Called from a readyRead, it leaves a bulk
// sender whose backlog Qt holds (within a bound) to that pass: a 1 MiB slice
// would otherwise run before Qt has read the other sockets that became
// readable in the same round. One that Qt reads only a few KiB ahead of its
// slices is read in this pass too, after the others, so that its stream
// keeps its pace.
void ServerWorker::ReadPass(Bulk bulk) {
  RunUnnested(readingClients, rescanClients, [this, bulk] {
    // Members hear of a newcomer before its first message.
    FanOutStatus();
    std::vector<std::weak_ptr<MemberLink>> turn = std::move(readable);
    readable.clear();
    // Members with little to read go first: a small message waits for no
    // bulk sender's slice of this pass. One that sends large messages counts
    // as bulk whatever Qt holds for it, as Qt reads it only a few KiB ahead.
    const auto bulkFrom =
        std::stable_partition(turn.begin(), turn.end(), [](const std::weak_ptr<MemberLink>& weak) {
          const std::shared_ptr<MemberLink> link = weak.lock();
          return link && link->Socket() && !link->SendsBulk() &&
                 link->Socket()->bytesAvailable() < smallSliceBytes;
        });
    for (auto it = turn.begin(); it != turn.end(); ++it) {
      const std::shared_ptr<MemberLink> link = it->lock();
      if (!link) continue;
      const QLocalSocket* socket = link->Socket();
      if (it >= bulkFrom && bulk == Bulk::Later && socket &&
          socket->bytesAvailable() >= smallSliceBytes &&
          socket->bytesAvailable() < deferredBulkBytes) {
        // Stays marked: its slice comes from the event loop.
        readable.push_back(link);
        continue;
      }
      link->queuedForRead = false;
      if (!link->IsSettled() && ReadSlice(*link)) MarkReadable(link);
      // What this sender's packets sent goes out before the next one's turn.
      PumpChanged();
    }
    return false;
  });
  if (!readable.empty()) SchedulePass();
}

namespace {

// How long a read of the packet at the front would wait for more bytes: 0
// when it can be read (or refused) from what has come.
int WaitBeforeRead(QIODevice* device) {
  if (HoldsWholePacket(device)) return 0;
  constexpr int prefixBytes = magicSize + 4 + 2;
  const QByteArray head =
      device->peek(std::min<qint64>(device->bytesAvailable(), prefixBytes + maxHeaderSize));
  const int at = head.indexOf(magic);
  const Waits& waits = CurrentWaits();
  if (at < 0) return waits.scanMs + waits.prefixMs;
  if (head.size() - at < prefixBytes) return waits.prefixMs;
  const char* prefix = head.constData() + at;
  const qint32 headerSize = FromBytes32(prefix + magicSize);
  if (headerSize < minHeaderSize || headerSize > maxHeaderSize) return 0;
  if (head.size() - at - prefixBytes < headerSize) return waits.readMs;
  const char* header = prefix + prefixBytes;
  if (Checksum(QByteArray::fromRawData(header, headerSize)) != FromBytes16(prefix + magicSize + 4))
    return 0;
  const qint32 bodySize = FromBytes32(header + headerSize - 6);
  if (bodySize < minBodySize || bodySize > maxBodySize) return 0;
  return device->bytesAvailable() - at - prefixBytes - headerSize >= bodySize ? 0
                                                                              : waits.readMs.load();
}

}  // namespace

// Reads whole packets only, and a large MESSAGE in slices: the server thread
// never waits inside a read. A packet that has not come whole gets the wait
// its read would have had. Returns true when another slice is due.
bool ServerWorker::ReadSlice(MemberLink& link) {
  qint64 taken = 0;
  QLocalSocket* socket = link.Socket();
  BulkRead& bulk = link.Bulk();
  while (socket && !link.IsSettled() && !link.IsHeldBack()) {
    if (bulk.Active()) {
      // One slice per pass: the others are read before the next.
      if (taken >= BulkRead::sliceBytes) return true;
      const qint64 before = bulk.Taken();
      const BulkRead::Step step =
          bulk.Continue(socket, BulkRead::sliceBytes, socket->socketDescriptor());
      const qint64 moved = bulk.Taken() - before;
      taken += moved;
      if (step == BulkRead::Step::More) {
        link.AwaitRest(bulk.Arrived(socket), CurrentWaits().readMs);
        // A full slice straight from the kernel: it likely holds more.
        return socket->bytesAvailable() > 0 || moved == BulkRead::sliceBytes;
      }
      link.StopAwaitingRest();
      EndBulk(link, step);
      continue;
    }
    if (socket->bytesAvailable() < minPacketSize) break;
    if (BeginBulk(link)) continue;
    // Surely no large MESSAGE (its head would be in view): Qt reads this
    // sender without bound again, so that any packet can come whole.
    if (link.SendsBulk() && (socket->bytesAvailable() >= bulkHeadView || HoldsWholePacket(socket)))
      link.SendsBulk(false);
    const int waitMs = WaitBeforeRead(socket);
    if (waitMs > 0) {
      link.AwaitRest(socket->bytesAvailable(), waitMs);
      return false;
    }
    link.StopAwaitingRest();
    if (taken >= batchCapBytes) return true;
    // Whole, so a large payload goes straight into the forward packet.
    ForwardRead read;
    const Packet packet =
        ReadPacketToForward(socket, forwardBuffer, impl->contextName, link.name, read);
    taken += minPacketSize + packet.bodySize;
    if (read.built) {
      Route(link, forwardBuffer, read.recipient, read.msgId);
    } else {
      Handle(link, packet);
    }
  }
  link.StopAwaitingRest();
  return false;
}

bool ServerWorker::BeginBulk(MemberLink& link) {
  // The oldest spare free of its sockets; else new storage, and the spares
  // stay kept for the packets behind, as the sockets let go of them.
  QByteArray none;
  QByteArray* spare = &none;
  for (QByteArray& kept : bulkSpares)
    if (!kept.isNull() && kept.isDetached()) spare = &kept;
  if (!link.Bulk().Begin(link.Socket(), *spare)) return false;
  link.SendsBulk(true);
  return true;
}

void ServerWorker::EndBulk(MemberLink& link, BulkRead::Step step) {
  BulkRead& bulk = link.Bulk();
  QByteArray forward = bulk.TakeForward();
  if (step == BulkRead::Step::Done) {
    Route(link, forward, bulk.Head().Recipient(), bulk.Head().MsgId());
  } else {
    Handle(link, Packet());
  }
  std::rotate(std::begin(bulkSpares), std::end(bulkSpares) - 1, std::end(bulkSpares));
  bulkSpares[0] = std::move(forward);
  spareRelease.start();
  // Qt reads on within the bound until the next packet is seen: most often
  // it is a large one too.
  if (!link.IsSettled() && link.Socket()) BeginBulk(link);
}

// The peer had the whole wait: the packet is read from what has come, so the
// lines of a read whose waits ran out are logged without waiting again.
void ServerWorker::ReadRest(const std::weak_ptr<MemberLink>& weak) {
  const std::shared_ptr<MemberLink> link = weak.lock();
  if (!link || link->IsSettled() || link->IsHeldBack() || !link->Socket()) return;
  if (link->Bulk().Active()) {
    EndBulk(*link, link->Bulk().GiveUp(link->Socket()));
    if (link->Socket() && link->Socket()->bytesAvailable() > 0) {
      MarkReadable(link);
      SchedulePass();
    }
  } else {
    QBuffer arrived;
    arrived.setData(link->Socket()->readAll());
    arrived.open(QIODevice::ReadOnly);
    Handle(*link, ReadPacket(&arrived));
  }
  PumpChanged();
}

void ServerWorker::Handle(MemberLink& link, const Packet& packet) {
  if (!IsValid(packet)) {
    CORVEL_LOG(ERROR) << "Can't read a packet";
  } else if (packet.command == commandMessage) {
    // Routed straight from the packet's body: the payload is copied only
    // into the forwarded packet.
    MessageId msgId = 0;
    ByteView recipient, message;
    ParseMessageBodyView(packet.body, msgId, recipient, message);
    // Every recipient gets the same bytes: built (and checksummed) once, in
    // the last forward's buffer when no socket holds it any more.
    MakeForwardPacket(forwardBuffer, impl->contextName, link.name, message, packet);
    Route(link, forwardBuffer, recipient, msgId);
  } else {
    CORVEL_LOG(ERROR) << "Unexpected command \"" << LogSafe(packet.command) << "\" from the client "
                      << LogSafe(link.name);
  }
}

void ServerWorker::Route(MemberLink& sender, const QByteArray& forward, ByteView recipient,
                         MessageId msgId) {
  // Held here: the fan-out may end links, but never changes these bytes.
  const QByteArray packet = forward;
  if (recipient.size > 0) {
    // Looked up by key: only the name's bytes are copied, never the payload.
    ForwardTo(sender, QByteArray(recipient.data, static_cast<int>(recipient.size)), packet, msgId);
    return;
  }
  // Straight to delivery: a member named by the empty name must get its copy,
  // and the empty name must not mean every member once more.
  const auto names = links.keys();
  for (const QByteArray& name : names) ForwardTo(sender, name, packet, msgId);
}

void ServerWorker::ForwardTo(MemberLink& sender, const QByteArray& recipient,
                             const QByteArray& packet, MessageId msgId) {
  const std::shared_ptr<MemberLink> target = links.value(recipient);
  if (!target || !target->Socket()) {
    sender.SendResult(msgId, wordNoRecipient);
    return;
  }
  if (target->Socket()->state() != QLocalSocket::ConnectedState) {
    End(target, Ending::Gone);
    CORVEL_LOG(WARNING) << "The client " << LogSafe(recipient) << " is not connected";
    // Its disconnected signal no longer reaches this worker: the sender and
    // the others hear of it here, or never. A quitting host tells nobody.
    sender.SendResult(msgId, wordNotWritten);
    if (!impl->quitting.load()) SendStatus();
    return;
  }
  // Refused past the bound while the recipient reads nothing: decided now,
  // so the answer goes now.
  if (!target->Forward(packet, &sender, msgId)) sender.SendResult(msgId, wordNotWritten);
}

void ServerWorker::SendResult(QLocalSocket* socket, MessageId msgId, const QByteArray& word) {
  for (const std::shared_ptr<MemberLink>& link : links)
    if (link->Socket() == socket) link->SendResult(msgId, word);
  if (!readingClients) PumpChanged();
}

// --- the write path ------------------------------------------------------------

// Only the links that have something new to write; the results they send
// make the senders' links changed in turn.
void ServerWorker::PumpChanged() {
  RunUnnested(pumping, pumpAgain, [this] {
    const std::vector<std::weak_ptr<MemberLink>> turn = std::move(changed);
    changed.clear();
    for (const std::weak_ptr<MemberLink>& weak : turn) {
      if (const std::shared_ptr<MemberLink> link = weak.lock()) {
        link->queuedForPump = false;
        link->Pump();
      }
    }
    return !changed.empty();
  });
}

void ServerWorker::End(const std::shared_ptr<MemberLink>& link, Ending how) {
  if (link->IsSettled()) return;
  if (links.value(link->name) == link) links.remove(link->name);
  link->disconnect(this);
  link->Settle(how != Ending::TableEnds);
  for (const std::shared_ptr<MemberLink>& other : links) other->Forget(link.get());
  if (QLocalSocket* socket = link->Socket()) {
    socket->disconnect(this);
    if (how != Ending::Gone) socket->abort();
    socket->deleteLater();
  }
  if (how != Ending::TableEnds) PumpChanged();
}

// Like a member that disconnected: removed, its socket closed, and the others
// told.
void ServerWorker::Drop(const std::weak_ptr<MemberLink>& weak, const char* reason) {
  const std::shared_ptr<MemberLink> link = weak.lock();
  if (!link || link->IsSettled() || impl->quitting.load()) return;
  CORVEL_LOG(WARNING) << "The client " << LogSafe(link->name) << " " << reason << " ("
                      << link->Writer().Waiting() << " bytes waiting): disconnected";
  End(link, Ending::Dropped);
  SendStatus();
}

// --- membership ---------------------------------------------------------------

void ServerWorker::RemoveDisconnectedClients() {
  if (impl->quitting.load() || !server) return;
  bool removed = false;
  const auto entries = links;
  for (const std::shared_ptr<MemberLink>& link : entries) {
    // A nested run may already have replaced or dropped this entry.
    if (link->IsSettled() || !IsGone(link->Socket())) continue;
    End(link, Ending::Gone);
    removed = true;
  }
  if (removed) SendStatus();
}

// Every member gets the list of the moment the event loop comes back, so
// that a registration or a clean-up never waits for the fan-out; one whose
// kernel has not taken the last list yet gets the newest instead.
void ServerWorker::SendStatus() {
  const qint64 elapsed = ElapsedMs(impl->listenAt);
  const int delay = impl->statusDelayMs.load();
  if (elapsed < delay) {
    // By the slot's signature text: the slot keeps its name for that.
    QTimer::singleShot(int(delay - elapsed + 1), this, SLOT(SendStatus()));
    return;
  }
  impl->statusDelayMs.store(0);
  if (statusDue) return;
  statusDue = true;
  QTimer::singleShot(0, this, &ServerWorker::FanOutStatus);
}

// After every registration and clean-up ready at the same moment: one list
// for all of them, built once.
void ServerWorker::FanOutStatus() {
  if (!statusDue) return;
  statusDue = false;
  const QByteArray packet =
      MakePacket(impl->contextName, commandStatus, MakeStatusBody(links.keys().toVector()));
  for (const std::shared_ptr<MemberLink>& link : links)
    if (IsWritable(link->Socket())) link->SendStatus(packet);
  PumpChanged();
}

}  // namespace Corvel
}  // namespace Kestro
