#include "ClientWorker.h"

#include <QMutexLocker>
#include <QReadLocker>
#include <QSet>
#include <QSignalBlocker>
#include <QTimer>
#include <QWriteLocker>
#include <algorithm>

#include "Clock.h"
#include "FlagGuard.h"
#include "Log.h"
#include "Platform.h"
#include "Protocol.h"
#include "Waits.h"

namespace Kestro {
namespace Corvel {

namespace {

constexpr int firstBusyRetryMs = 100;
constexpr int maxBusyRetryMs = 2000;
constexpr int busyConnectWaitMs = 0;

const QString packetReadError = QStringLiteral("Can't read a packet");
const QString lostBeforeAnswer =
    QStringLiteral("The connection to the server was lost before an answer came");
const QString noConnectionInTime =
    QStringLiteral("No connection to the server came in time to send it");

// A batch for the owner thread is posted at this size even while the
// receive loop goes on, so that the first of a burst does not wait for the
// last.
constexpr size_t postForOwnerAt = 64;

// A blocking wait of the client thread is cut into slices of this length, so
// that a Context being destroyed never waits for the rest of it.
constexpr int waitSliceMs = 50;

QString BodyParseError(const QByteArray& command) {
  return QString::fromUtf8("Can't parse a body of the command " + command);
}

QStringList Decoded(const QVector<QByteArray>& names) {
  QStringList texts;
  for (const QByteArray& name : names) texts << QString::fromUtf8(name);
  return texts;
}

}  // namespace

using ClientWorker = Context::Impl::ClientWorker;

ClientWorker::ClientWorker(Context::Impl* impl)
    : impl(impl),
      socket(this),
      unsent(&socket, &socket),
      payloads(this),
      retryTimer(this),
      expiryTimer(this) {
  retryTimer.setSingleShot(true);
  connect(&retryTimer, &QTimer::timeout, this, &ClientWorker::Connect);
  expiryTimer.setSingleShot(true);
  connect(&expiryTimer, &QTimer::timeout, this, &ClientWorker::ExpireQueued);
  PostForOwnerBeforeOtherSignals();
  connect(
      this, &ClientWorker::GotMessage, this,
      [this](const QString& from, const QByteArray& what) {
        KeepForOwner({false, 0, Ok, from, what});
      },
      Qt::DirectConnection);
  connect(
      this, &ClientWorker::GotResult, this,
      [this](MessageId msgId, ErrorCode errorCode, const QString& errorDescription) {
        KeepForOwner({true, msgId, errorCode, errorDescription, QByteArray()});
      },
      Qt::DirectConnection);
  connect(this, &ClientWorker::BeforeConnected, this, &ClientWorker::Register,
          Qt::DirectConnection);
  connect(&socket, &QLocalSocket::connected, this, &ClientWorker::BeforeConnected,
          Qt::DirectConnection);
  connect(
      &socket, &QLocalSocket::disconnected, this,
      [this] {
        unsent.Detach();
        AnswerLostMessages();
        LostConnection();
        emit Disconnected(socket.errorString());
      },
      Qt::DirectConnection);
}

// Made before anyone else connects: whatever else this worker tells the owner
// thread is posted after the messages and results that came before it.
void ClientWorker::PostForOwnerBeforeOtherSignals() {
  connect(this, &ClientWorker::Connected, this, &ClientWorker::PostForOwner, Qt::DirectConnection);
  connect(this, &ClientWorker::NotConnected, this, &ClientWorker::PostForOwner,
          Qt::DirectConnection);
  connect(this, &ClientWorker::Disconnected, this, &ClientWorker::PostForOwner,
          Qt::DirectConnection);
  connect(this, &ClientWorker::MembersChanged, this, &ClientWorker::PostForOwner,
          Qt::DirectConnection);
  connect(this, &ClientWorker::Error, this, &ClientWorker::PostForOwner, Qt::DirectConnection);
}

void ClientWorker::KeepForOwner(Delivery delivery) {
  forOwner.push_back(std::move(delivery));
  if (forOwner.size() >= postForOwnerAt) PostForOwner();
}

void ClientWorker::PostForOwner() {
  if (forOwner.empty()) return;
  impl->PostDeliveries(std::move(forOwner));
  forOwner.clear();
}

// The socket closes while its owner is half destroyed: nothing may react to
// that close any more.
ClientWorker::~ClientWorker() {
  QObject::disconnect(&socket, nullptr, this, nullptr);
  const QMutexLocker lock(&queueMutex);
  way.Close();
}

// --- connection and registration ------------------------------------------------------------

void ClientWorker::Connect() {
  retryTimer.stop();
  if (socket.state() == QLocalSocket::ConnectedState) {
    // Before the close: the way's own descriptor would keep the connection up.
    CloseDirectWay();
    {
      const QSignalBlocker blocker(&socket);
      socket.disconnectFromServer();
      socket.waitForDisconnected(CurrentWaits().disconnectMs);
    }
    unsent.Detach();
    AnswerLostMessages();
  }
  CORVEL_LOG(INFO) << "Connecting to server at " << impl->serverName << " with context "
                   << LogSafe(impl->contextName);
  socket.connectToServer(impl->serverName, QIODevice::ReadWrite);
  // A member that met a full backlog only looks whether the connect went
  // through (it does at once when there is room) and backs off between
  // attempts, so that many of them waiting cost little.
  if (socket.waitForConnected(busyRetryMs > 0 ? busyConnectWaitMs
                                              : CurrentWaits().connectMs.load())) {
    busyRetryMs = 0;
    return;
  }
  CORVEL_LOG(INFO) << "The client " << LogSafe(impl->clientName)
                   << " hasn't been connected to the server " << impl->serverName
                   << ", \nreason: " << socket.errorString();
  // Still connecting: the server is there, but its backlog is full (the
  // host is stopped or busy). That is no reason to elect.
  const bool serverBusy = socket.state() == QLocalSocket::ConnectingState &&
                          !ForeignOwner(SocketPath(impl->serverName));
  // Left connecting, the socket would refuse every later attempt at once.
  RefuseServer();
  LostConnection();
  if (serverBusy && !impl->quitting) {
    RetryBusyServer();
  } else {
    emit NotConnected();
  }
}

// Backs off from 100 ms up to 2 s, and starts over once a connect succeeds.
void ClientWorker::RetryBusyServer() {
  busyRetryMs = std::min(maxBusyRetryMs, busyRetryMs == 0 ? firstBusyRetryMs : 2 * busyRetryMs);
  CORVEL_LOG(INFO) << "The server " << impl->serverName << " is busy; the client "
                   << LogSafe(impl->clientName) << " connects again in " << busyRetryMs << " ms";
  retryTimer.start(busyRetryMs);
}

void ClientWorker::Register() {
  // Another user can create the derivable socket name first; nothing of ours
  // may reach a server that is not run by this user.
  if (!ServerRunsAsThisUser()) {
    RefuseServer();
    return;
  }
  unconnectedSince = 0;
  expiryTimer.stop();
  RequestSendBuffer(socket.socketDescriptor());
  unsent.Attach();
  packetsReadAtRegistration = packetsRead;
  awaitingLateStatus = false;
  socket.write(MakePacket(impl->contextName, commandMessage,
                          MakeMessageBody(0, QByteArray(), impl->clientName)));
  WaitWritten(CurrentWaits().registrationWriteMs);
  if (!ReadFirstStatus()) {
    ReadOnAfterFailedRegistration();
    return;
  }
  ConnectReceiving();
  SendPending();
  OnReadyRead();
  emit Connected();
}

// Made once and never removed: after a reconnection it still runs
// OnReadyRead, whose guard returns at once when a read is under way, and it
// may take the next registration's first packet inside that registration's
// waits (see FirstPacketTaken).
void ClientWorker::ConnectReceiving() {
  connect(&socket, &QLocalSocket::readyRead, this, &ClientWorker::OnReadyRead,
          Qt::UniqueConnection);
}

// A host that was stopped, or busy, past the first-status wait answers later
// all the same: a member that stopped reading then would stay connected but
// deaf, listed by everyone else. So it reads on, and the first member list
// that comes completes its registration. (Dropping the connection instead
// would cost an election attempt every 30 s, and a member gives up after nine.)
void ClientWorker::ReadOnAfterFailedRegistration() {
  if (impl->quitting || socket.state() != QLocalSocket::ConnectedState || FirstPacketTaken())
    return;
  awaitingLateStatus = true;
  ConnectReceiving();
  OnReadyRead();
}

void ClientWorker::CompleteLateRegistration() {
  awaitingLateStatus = false;
  SendPending();
  emit Connected();
}

bool ClientWorker::WaitReadable(int timeoutMs) {
  const qint64 start = SteadyNowNs();
  while (!impl->quitting && socket.state() == QLocalSocket::ConnectedState) {
    const qint64 left = timeoutMs - ElapsedMs(start);
    if (left <= 0) return false;
    if (socket.waitForReadyRead(static_cast<int>(std::min<qint64>(left, waitSliceMs)))) return true;
  }
  return false;
}

void ClientWorker::WaitWritten(int timeoutMs) {
  const qint64 start = SteadyNowNs();
  while (!impl->quitting && socket.state() == QLocalSocket::ConnectedState &&
         socket.bytesToWrite() > 0 && ElapsedMs(start) < timeoutMs)
    socket.waitForBytesWritten(waitSliceMs);
}

bool ClientWorker::ServerRunsAsThisUser() {
  std::optional<uid_t> uid;
  if (PeerIsThisUser(socket.socketDescriptor(), &uid)) return true;
  if (!uid) {
    CORVEL_LOG(ERROR) << "The server at " << impl->serverName
                      << " runs as an unknown uid, not known to be this user; refusing it";
  } else {
    CORVEL_LOG(ERROR) << "The server at " << impl->serverName << " runs as uid " << *uid
                      << ", not as this user; refusing it";
  }
  return false;
}

// Drops the connection without a Disconnected. Connect's wait then finds the
// socket unconnected and reports NotConnected, as for a missing server.
void ClientWorker::RefuseServer() {
  const QSignalBlocker blocker(&socket);
  socket.abort();
  // Qt 5's abort leaves a connect that met a full backlog running: its
  // retry notifier would spin this thread's event loop. Closing ends it.
  socket.close();
}

// Once a nested OnReadyRead (through the receive connection of an earlier
// registration) has taken this registration's first packet, nothing more can
// come for it; waiting on would only hold up the client thread for as long as
// the server keeps sending.
bool ClientWorker::FirstPacketTaken() const { return packetsRead != packetsReadAtRegistration; }

bool ClientWorker::ReadFirstStatus() {
  // Bytes that came in during the registration's write need no wait: a wait
  // would only return for more.
  if (!FirstPacketTaken() && socket.bytesAvailable() == 0 &&
      !WaitReadable(CurrentWaits().firstStatusMs)) {
    if (impl->quitting) return false;  // shutting down: nothing to report
    emit Error("Can't read the first status message from the server, reason: " +
               socket.errorString());
    return false;
  }
  if (FirstPacketTaken()) {
    emit Error(packetReadError);
    return false;
  }
  Packet packet;
  {
    const FlagGuard guard(reading);
    packet = ReadPacket(&socket);
  }
  if (!IsValid(packet)) {
    emit Error(packetReadError);
    return false;
  }
  if (packet.command != commandStatus) {
    emit Error(QString::fromUtf8("Expected " + commandStatus + " got " + packet.command));
    return false;
  }
  const StatusBody status = ParseStatusBody(packet.body);
  if (!IsValid(status)) {
    emit Error(BodyParseError(packet.command));
    return false;
  }
  UpdateMembers(status.members);
  return true;
}

// --- receiving and membership -----------------------------------------------------------------

void ClientWorker::OnReadyRead() {
  if (reading) return;  // the running loop re-checks what is available
  ReadAvailable();
  PostForOwner();
}

void ClientWorker::ReadAvailable() {
  const FlagGuard guard(reading);
  if (socket.state() != QLocalSocket::ConnectedState) return;
  while (socket.bytesAvailable() >= minPacketSize) {
    // Nothing may sit out a read that can wait: neither bytes for the
    // server nor what the owner thread is owed.
    if (!HoldsWholePacket(&socket)) {
      unsent.HandToQt();
      PostForOwner();
    }
    MessageBody split;
    Packet packet = ReadPacket(&socket, &split, &payloads);
    ++packetsRead;
    if (IsValid(packet)) {
      Handle(packet, split);
    } else {
      emit Error(packetReadError);
    }
    if (socket.state() != QLocalSocket::ConnectedState) return;
  }
}

void ClientWorker::Handle(Packet& packet, MessageBody& split) {
  if (packet.command == commandMessage) {
    // The packet is done with here: the message takes over the body's storage,
    // or the buffer a large payload was read into.
    const bool readApart = !split.message.isNull();
    const MessageBody body =
        readApart ? std::move(split) : ParseMessageBody(std::move(packet.body));
    if (readApart) payloads.Keep(body.message);
    emit GotMessage(QString::fromUtf8(body.clientName), body.message);
  } else if (packet.command == commandStatus) {
    const StatusBody status = ParseStatusBody(packet.body);
    if (IsValid(status)) {
      UpdateMembers(status.members);
      if (awaitingLateStatus) CompleteLateRegistration();
    } else {
      emit Error(BodyParseError(packet.command));
    }
  } else if (packet.command == commandResult) {
    const ResultBody body = ParseResultBody(packet.body);
    NoteDirectWrites();
    unanswered.erase(body.msgId);
    emit GotResult(body.msgId, ErrorCodeFromWord(body.errorCode),
                   QString::fromUtf8(body.errorDescription));
  } else {
    emit Error(QString::fromUtf8("Unexpected command \"" + packet.command + "\""));
  }
}

namespace {

// The names of from that are not in other, in the order of from, by a hash
// of other: for lists that are not sorted.
QVector<QByteArray> Missing(const QVector<QByteArray>& from, const QVector<QByteArray>& other) {
  QVector<QByteArray> missing;
  const QSet<QByteArray> present(other.cbegin(), other.cend());
  for (const QByteArray& name : from)
    if (!present.contains(name)) missing << name;
  return missing;
}

// One walk over two sorted lists: the names only in before quit, those only
// in after joined, each in the order of its list.
void Diff(const QVector<QByteArray>& before, const QVector<QByteArray>& after,
          QVector<QByteArray>& quit, QVector<QByteArray>& joined) {
  auto old = before.cbegin();
  auto now = after.cbegin();
  while (old != before.cend() && now != after.cend()) {
    const int order = qstrcmp(*old, *now);
    if (order < 0) {
      quit << *old++;
    } else if (order > 0) {
      joined << *now++;
    } else {
      ++old;
      ++now;
    }
  }
  for (; old != before.cend(); ++old) quit << *old;
  for (; now != after.cend(); ++now) joined << *now;
}

}  // namespace

// Linear in the two lists: the host sends them sorted.
void ClientWorker::UpdateMembers(const QVector<QByteArray>& names) {
  const bool sorted = std::is_sorted(names.cbegin(), names.cend());
  QVector<QByteArray> quit, joined;
  // Only this thread writes currentMembers, so reading it unlocked is safe.
  if (sorted && membersSorted) {
    Diff(currentMembers, names, quit, joined);
  } else {
    quit = Missing(currentMembers, names);
    joined = Missing(names, currentMembers);
  }
  {
    const QWriteLocker lock(&membersLock);
    currentMembers = names;
    membersSorted = sorted;
  }
  emit MembersChanged(Decoded(joined), Decoded(quit));
}

bool ClientWorker::HasMember(const QByteArray& name) const {
  const QReadLocker lock(&membersLock);
  // The host sends its list sorted: asked for every list that comes, this
  // must not cost the length of the list.
  if (membersSorted)
    return std::binary_search(currentMembers.cbegin(), currentMembers.cend(), name);
  return currentMembers.contains(name);
}

QVector<QByteArray> ClientWorker::MembersCopy() const {
  const QReadLocker lock(&membersLock);
  return currentMembers;
}

// --- outgoing queue and result accounting -------------------------------------------------------

// Callers take turns, so ids enter the queue in order; the queue's own lock
// is held only to append (or to write straight to the connection), never
// while a packet is built: a large message would otherwise keep the client
// thread from sending the ones before it.
MessageId ClientWorker::Enqueue(const QString& recipient, const QByteArray& message) {
  return Take(recipient, message, nullptr);
}

MessageId ClientWorker::Send(const QString& recipient, const QByteArray& message, bool& queued) {
  return Take(recipient, message, &queued);
}

MessageId ClientWorker::Take(const QString& recipient, const QByteArray& message, bool* queued) {
  const QMutexLocker turn(&enqueueMutex);
  const MessageId id = lastMessageId + 1;
  OutgoingMessage entry = MakeEntry(id, recipient, message);
  // A Say close behind the one before is part of a stream: one pass for all
  // of them costs less than a write for each.
  const bool apart = entry.queuedAt - lastTakeNs >= minGapForDirectNs;
  lastTakeNs = entry.queuedAt;
  // The hints fail at once while messages stream, before the queue's lock.
  const bool direct = queued && apart && way.IsOpen() && !passPending && MayWriteDirectly(entry);
  bool written = false;
  {
    const QMutexLocker lock(&queueMutex);
    written = direct && WriteDirectly(entry);
    if (!written) queue.append(entry);
  }
  if (queued) *queued = !written;
  lastMessageId = id;
  return id;
}

namespace {

// Below this one packet costs less than a head and the caller's buffer.
constexpr int minPayloadOfItsOwn = 64 * 1024;

// Bytes the caller may change or free after Say (raw data) have no storage of
// their own: those are copied into the packet.
bool SentFromItsOwnBuffer(const QByteArray& message) {
  return message.size() >= minPayloadOfItsOwn && message.capacity() >= message.size();
}

}  // namespace

// An oversized message keeps its place in the queue with no packet, so that
// its NotSent result comes in order with the others.
ClientWorker::OutgoingMessage ClientWorker::MakeEntry(MessageId id, const QString& recipient,
                                                      const QByteArray& message) const {
  OutgoingMessage entry;
  entry.msgId = id;
  entry.recipient = recipient.toUtf8();
  if (message.size() > maxMessageSize) {
    CORVEL_LOG(ERROR) << "The message " << id << " of " << message.size()
                      << " bytes is larger than the limit of " << maxMessageSize
                      << " bytes and is not sent";
  } else if (SentFromItsOwnBuffer(message)) {
    // Implicitly shared: the caller's later changes detach from it.
    entry.packet =
        MakeIdAndTwoStringsHead(impl->contextName, commandMessage, id, entry.recipient, message);
    entry.payload = message;
  } else {
    entry.packet =
        MakeIdAndTwoStringsPacket(impl->contextName, commandMessage, id, entry.recipient, message);
  }
  entry.queuedAt = SteadyNowNs();
  return entry;
}

// What a pass would write at once, in a pass of its own: a message held for
// its recipient, one that ends in NotSent, and the sends during the delay
// after a loss go the way of the queue.
bool ClientWorker::MayWriteDirectly(const OutgoingMessage& entry) const {
  return !entry.packet.isEmpty() &&
         (entry.recipient.isEmpty() || !(impl->flags & Context::WaitForRecipient)) &&
         !impl->quitting && impl->sendDelayMs == 0;
}

// Under queueMutex. True when the kernel took the whole packet. Otherwise the
// entry is queued as a pass would find it, with the bytes that went out.
bool ClientWorker::WriteDirectly(OutgoingMessage& entry) {
  if (!queue.isEmpty() || !way.IsOpen()) return false;
  ++numOfSentMessagesWithoutResults;  // before the write, as a pass does
  std::vector<QByteArray> pieces{entry.packet};
  if (!entry.payload.isEmpty()) pieces.push_back(entry.payload);
  entry.sentAlready = way.Write(pieces, entry.msgId);
  if (entry.sentAlready == entry.Size()) return true;
  // Nothing went out: the pass counts it when it writes it.
  if (entry.sentAlready == 0) --numOfSentMessagesWithoutResults;
  return false;
}

// A pass sends everything queued when it starts, so while one is pending a
// new message needs no wake-up of this thread of its own.
bool ClientWorker::NeedsPass() { return !passPending.exchange(true); }

void ClientWorker::SendPending() {
  passPending = false;
  if (socket.state() != QLocalSocket::ConnectedState) {
    ArmExpiry();
    return;
  }
  const qint64 elapsed = ElapsedMs(impl->connectedAt);
  const int delayMs = impl->sendDelayMs;
  if (elapsed < delayMs) {
    QTimer::singleShot(static_cast<int>(delayMs - elapsed + 1), this, &ClientWorker::SendPending);
    return;
  }
  impl->sendDelayMs = 0;

  const QVector<OutgoingMessage> pass = TakePass();
  const qint64 accepted = WriteAll(pass);
  // In entry order: while connected the writer takes every packet (holding
  // what the kernel has not taken yet), and each waits for its answer; an
  // oversized message, which has no packet, ends in NotSent.
  qint64 end = 0;
  for (const OutgoingMessage& entry : pass) {
    end += entry.Size();
    if (!entry.packet.isEmpty() && end <= accepted) {
      unanswered.insert(entry.msgId);
    } else {
      emit GotResult(entry.msgId, ErrorCodeFromWord(wordNotSent), QString());
    }
  }
  {
    const QMutexLocker lock(&queueMutex);
    inPass = 0;
    OpenDirectWayIfClear();
  }
  PostForOwner();
}

// The entries a pass writes, out of the queue; what waits for its recipient
// stays. The write itself runs without the queue's lock, so that a caller of
// Say appends meanwhile instead of waiting for the kernel: the way is closed
// until the pass ends, and the entries count as queued until then.
QVector<ClientWorker::OutgoingMessage> ClientWorker::TakePass() {
  const QMutexLocker lock(&queueMutex);
  // One walk that keeps what is held back: removing each written entry from
  // the front would move the whole rest of the queue every time.
  QVector<OutgoingMessage> kept;
  QVector<OutgoingMessage> pass;
  for (OutgoingMessage& entry : queue) {
    if (WaitsForRecipient(entry)) {
      kept.append(std::move(entry));
    } else {
      pass.append(std::move(entry));
    }
  }
  queue.swap(kept);
  inPass = pass.size();
  way.Suspend();
  // A packet begun on the direct way was counted when it was begun.
  numOfSentMessagesWithoutResults +=
      std::count_if(pass.cbegin(), pass.cend(),
                    [](const OutgoingMessage& entry) { return entry.sentAlready == 0; });
  return pass;
}

// Under queueMutex, at the end of a pass: the way opens once nothing is ahead
// of the next packet, neither queued nor held for the socket.
void ClientWorker::OpenDirectWayIfClear() {
  if (queue.isEmpty() && !unsent.Holds() && socket.bytesToWrite() == 0 && !awaitingLateStatus &&
      socket.state() == QLocalSocket::ConnectedState) {
    way.Open(socket.socketDescriptor());
  } else {
    way.Suspend();
  }
}

// Before a result is taken: the ids written straight to the connection wait
// for their answers like those of a pass.
void ClientWorker::NoteDirectWrites() {
  if (!way.HasWritten()) return;
  std::vector<MessageId> written;
  {
    const QMutexLocker lock(&queueMutex);
    written = way.TakeWritten();
  }
  unanswered.insert(written.cbegin(), written.cend());
}

// The connection ends: what went out straight to it waits for an answer like
// the rest, and a packet only begun there is lost with it (the next
// connection must not get its rest).
void ClientWorker::CloseDirectWay() {
  std::vector<MessageId> written;
  {
    const QMutexLocker lock(&queueMutex);
    written = way.Close();
    if (!queue.isEmpty() && queue.front().sentAlready > 0) queue.removeFirst();
  }
  unanswered.insert(written.cbegin(), written.cend());
}

// The whole pass in id order, in one non-blocking send when nothing is held
// for the socket; what the kernel does not take is held without a copy.
// Returns how many bytes the writer took: all of them while connected.
qint64 ClientWorker::WriteAll(const QVector<OutgoingMessage>& pass) {
  std::vector<QByteArray> packets;
  packets.reserve(static_cast<size_t>(pass.size()));
  for (const OutgoingMessage& entry : pass) {
    if (entry.packet.isEmpty()) continue;
    packets.push_back(entry.packet);
    if (!entry.payload.isEmpty()) packets.push_back(entry.payload);
  }
  // Only the queue's first entry can have been begun on the direct way.
  const qint64 alreadySent = pass.isEmpty() ? 0 : pass.front().sentAlready;
  return packets.empty() ? 0 : unsent.Write(packets, alreadySent);
}

// No answer can come any more for a message written on a connection that is
// gone. Each gets one result, in id order, after those that did come.
void ClientWorker::AnswerLostMessages() {
  CloseDirectWay();
  const std::set<MessageId> lost = std::move(unanswered);
  unanswered.clear();
  awaitingLateStatus = false;
  for (const MessageId msgId : lost) emit GotResult(msgId, Unknown, lostBeforeAnswer);
  PostForOwner();
}

// --- messages that wait without a connection ------------------------------------------------

void ClientWorker::LostConnection() {
  if (unconnectedSince == 0) unconnectedSince = SteadyNowNs();
  ArmExpiry();
}

// A message waits for a connection at most queueWaitWithoutConnection from
// when it was queued or the connection went, whichever came later.
qint64 ClientWorker::DueNs(const OutgoingMessage& entry) const {
  return std::max(entry.queuedAt, unconnectedSince) +
         qint64(Context::queueWaitWithoutConnection) * 1000000;
}

void ClientWorker::ArmExpiry() {
  if (socket.state() == QLocalSocket::ConnectedState || expiryTimer.isActive()) return;
  const QMutexLocker lock(&queueMutex);
  if (queue.isEmpty()) return;
  const qint64 leftNs = DueNs(queue.front()) - SteadyNowNs();
  expiryTimer.start(int(std::max<qint64>(0, (leftNs + 999999) / 1000000)));
}

// Queued in id order, so the oldest are at the front.
void ClientWorker::ExpireQueued() {
  if (socket.state() == QLocalSocket::ConnectedState) return;
  const qint64 now = SteadyNowNs();
  QVector<MessageId> expired;
  {
    const QMutexLocker lock(&queueMutex);
    int count = 0;
    while (count < queue.size() && DueNs(queue[count]) <= now) expired << queue[count++].msgId;
    queue.remove(0, count);
  }
  numOfSentMessagesWithoutResults += expired.size();
  for (const MessageId msgId : expired)
    emit GotResult(msgId, ErrorCodeFromWord(wordNotSent), noConnectionInTime);
  PostForOwner();
  ArmExpiry();
}

// Runs on the client thread, the only writer of currentMembers: no lock.
bool ClientWorker::WaitsForRecipient(const OutgoingMessage& entry) const {
  return !entry.packet.isEmpty() && !entry.recipient.isEmpty() &&
         (impl->flags & Context::WaitForRecipient) && !currentMembers.contains(entry.recipient);
}

int ClientWorker::QueueSize() const {
  const QMutexLocker lock(&queueMutex);
  return queue.size() + inPass;
}

qint64 ClientWorker::SentWithoutResults() const { return numOfSentMessagesWithoutResults; }

void ClientWorker::SubtractDeliveredResults(qint64 count) {
  numOfSentMessagesWithoutResults -= count;
}

}  // namespace Corvel
}  // namespace Kestro
