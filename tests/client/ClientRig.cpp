/*
 * Runs a real client worker against a scripted local-socket server in one process and logs what
 * the worker emits. Calls on the rig are posted to the worker's thread; its signals are logged
 * there under a mutex, while the test thread polls the log. The fake server belongs to the thread
 * that made it and reads only when that thread handles events. A test builds the rig, then a
 * server on the rig's server name, then calls Register, which connects and has the server answer
 * the registration with a member list.
 */
#include "ClientRig.h"

#include <QMetaObject>
#include <QMutexLocker>
#include <atomic>
#include <memory>

#include "ServerWorker.h"
#include "TestSupport.h"

namespace CorvelTest {

using namespace Kestro::Corvel;

// --- EventLog -------------------------------------------------------------------------------

void EventLog::Add(const WorkerEvent& event) {
  const QMutexLocker lock(&mutex);
  events << event;
}

void EventLog::Clear() {
  const QMutexLocker lock(&mutex);
  events.clear();
}

// Copies element by element under the lock: a shared copy would be detached
// later, outside it, while the client thread appends.
QVector<WorkerEvent> EventLog::All() const {
  const QMutexLocker lock(&mutex);
  QVector<WorkerEvent> copy;
  copy.reserve(events.size());
  for (const WorkerEvent& event : events) copy.append(event);
  return copy;
}

QStringList EventLog::Texts() const {
  const QMutexLocker lock(&mutex);
  QStringList texts;
  for (const WorkerEvent& event : events) texts << event.text;
  return texts;
}

// The index counts all events since the last Clear, not just matching ones. The match starts at
// the first character, so "Connected" does not find "NotConnected".
int EventLog::IndexOf(const QString& prefix) const {
  const QStringList texts = Texts();
  for (int i = 0; i < texts.size(); ++i) {
    if (texts[i].startsWith(prefix)) return i;
  }
  return -1;
}

int EventLog::Count(const QString& prefix) const {
  int count = 0;
  for (const QString& text : Texts()) count += text.startsWith(prefix) ? 1 : 0;
  return count;
}

bool EventLog::WaitFor(const QString& prefix, int timeoutMs) const {
  return WaitForCount(prefix, 1, timeoutMs);
}

// Events logged before the call count too, so Clear first when an earlier match must not satisfy
// the wait.
bool EventLog::WaitForCount(const QString& prefix, int count, int timeoutMs) const {
  return WaitUntil([&] { return Count(prefix) >= count; }, timeoutMs);
}

// Joined {"b"} and nobody quit gives "MembersChanged [b] []".
QString MembersChangedText(const QStringList& joined, const QStringList& quit) {
  return QString("MembersChanged [%1] [%2]").arg(joined.join(','), quit.join(','));
}

QString GotMessageText(const QString& from, const QByteArray& what) {
  return QString("GotMessage %1: %2").arg(from, QString::fromUtf8(what));
}

QString GotResultText(MessageId msgId, int errorCode, const QString& description) {
  // The description is filled in last, so a "%1" inside it is left alone.
  return QString("GotResult %1 %2 '%3'").arg(msgId).arg(errorCode).arg(description);
}

QString ErrorText(const QString& errorInfo) { return "Error " + errorInfo; }

// --- WorkerRig ------------------------------------------------------------------------------

WorkerRig::WorkerRig(int flags, const QString& contextName, const QString& clientName)
    : impl(nullptr, contextName.isEmpty() ? UniqueName() : contextName, clientName, flags) {
  qRegisterMetaType<ErrorCode>("Kestro::Corvel::ErrorCode");
  qRegisterMetaType<MessageId>("Kestro::Corvel::MessageId");

  impl.clientThread.start();
  worker = impl.CreateClientWorker();

  // Recorded where they are emitted, on the client thread, so that their order
  // is exactly the worker's.
  auto snapshot = [this](const QString& text) {
    events.Add({text, worker->QueueSize(), worker->SentWithoutResults()});
  };
  // With no context object, these functors run directly in the emitting thread. Queued to another
  // thread, they would read the counts too late.
  QObject::connect(worker, &ClientWorker::Connected, [snapshot] { snapshot("Connected"); });
  QObject::connect(worker, &ClientWorker::NotConnected, [snapshot] { snapshot("NotConnected"); });
  QObject::connect(worker, &ClientWorker::Disconnected,
                   [snapshot](const QString& reason) { snapshot("Disconnected " + reason); });
  QObject::connect(worker, &ClientWorker::MembersChanged,
                   [snapshot](const QStringList& joined, const QStringList& quit) {
                     snapshot(MembersChangedText(joined, quit));
                   });
  QObject::connect(worker, &ClientWorker::GotMessage,
                   [snapshot](const QString& from, const QByteArray& what) {
                     snapshot(GotMessageText(from, what));
                   });
  QObject::connect(worker, &ClientWorker::GotResult,
                   [this](MessageId msgId, ErrorCode errorCode, const QString& description) {
                     // -1 means that the queue size was not read for this event.
                     events.Add({GotResultText(msgId, errorCode, description), -1,
                                 worker->SentWithoutResults()});
                   });
  QObject::connect(worker, &ClientWorker::Error,
                   [snapshot](const QString& errorInfo) { snapshot(ErrorText(errorInfo)); });
}

// The destructor body runs before members are destroyed, so the log that the functors write to
// still exists during Stop.
WorkerRig::~WorkerRig() { impl.Stop(); }

void WorkerRig::Connect() {
  ClientWorker* target = worker;
  QMetaObject::invokeMethod(
      worker, [target] { target->Connect(); }, Qt::QueuedConnection);
}

void WorkerRig::SendPending() {
  ClientWorker* target = worker;
  QMetaObject::invokeMethod(
      worker, [target] { target->SendPending(); }, Qt::QueuedConnection);
}

// Runs after everything this thread posted to the worker before, so even an empty operation serves
// as a barrier. After a timeout the operation may still run later: done is shared for that reason,
// but whatever the operation captures by reference must live long enough.
bool WorkerRig::RunOnWorker(const std::function<void()>& operation, int timeoutMs) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  QMetaObject::invokeMethod(
      worker,
      [operation, done] {
        operation();
        *done = true;
      },
      Qt::QueuedConnection);
  return WaitUntil([done] { return done->load(); }, timeoutMs);
}

bool WorkerRig::Register(FakeServer& server, const QVector<QByteArray>& members) {
  const QByteArray status = StatusPacket(members);
  // Set before Connect so that the registration can't be missed. It stays in place and answers
  // later connections too, until a test replaces it.
  server.onRegistration = [&server, status](int index) { server.Send(index, status); };
  Connect();
  // The last condition lets the pass that the member list's change asked for
  // run before the caller queues anything.
  return events.WaitFor("Connected", 5000) &&
         WaitUntil([this] { return impl.connectedAt.load() != 0; }, 5000) && RunOnWorker([] {});
}

// --- FakeServer -----------------------------------------------------------------------------

namespace {

// Splits off the complete packets at the front of data.
QVector<ReceivedPacket> CompletePackets(const QByteArray& data) {
  // Parses from the start on each call and leaves an incomplete packet at the end alone; it shows
  // up in a later call, once its remaining bytes are in data.
  QVector<ReceivedPacket> packets;
  qint64 offset = 0;
  const qint64 fixed = magicSize + 4 + 2;
  while (data.size() - offset >= fixed) {
    const qint32 headerSize = FromBytes32(data.constData() + offset + magicSize);
    if (data.size() - offset - fixed < headerSize) break;
    const PacketHeader header = ParseHeader(data.mid(offset + fixed, headerSize));
    const qint64 bodyAt = offset + fixed + headerSize;
    if (data.size() - bodyAt < header.bodySize) break;
    packets << ReceivedPacket{header.command, ParseMessageBody(data.mid(bodyAt, header.bodySize))};
    offset = bodyAt + header.bodySize;
  }
  return packets;
}

}  // namespace

FakeServer::FakeServer(const QString& name) {
  // A socket file left by a run that crashed would make listen fail.
  QLocalServer::removeServer(name);
  server.listen(name);
  QObject::connect(&server, &QLocalServer::newConnection, this, [this] { OnNewConnection(); });
}

FakeServer::~FakeServer() { Close(); }

void FakeServer::OnNewConnection() {
  while (QLocalSocket* connection = server.nextPendingConnection()) {
    // The four lists grow together and never shrink, so an index stays valid after its connection
    // has closed.
    const int index = connections.size();
    connections << connection;
    received << QByteArray();
    registered << false;
    paused << false;
    QObject::connect(connection, &QLocalSocket::readyRead, this, [this, index] { OnData(index); });
    // Bytes that came before readyRead was connected may bring no further signal, so they are read
    // now.
    OnData(index);
  }
}

void FakeServer::OnData(int index) {
  if (paused[index]) return;
  received[index] += connections[index]->readAll();
  if (!registered[index] && !CompletePackets(received[index]).isEmpty()) {
    // The first complete packet counts as the registration. The flag is set before the callback so
    // that it runs once per connection.
    registered[index] = true;
    if (onRegistration) onRegistration(index);
  }
}

QVector<ReceivedPacket> FakeServer::Packets(int index) const {
  // value gives empty bytes for a connection not yet accepted, so waiting may begin before the
  // client connects.
  return CompletePackets(received.value(index));
}

bool FakeServer::WaitForPackets(int index, int count, int timeoutMs) const {
  return WaitUntil([&] { return Packets(index).size() >= count; }, timeoutMs);
}

bool FakeServer::WaitForConnections(int count, int timeoutMs) const {
  return WaitUntil([&] { return Connections() >= count; }, timeoutMs);
}

void FakeServer::Send(int index, const QByteArray& bytes) {
  QLocalSocket* connection = connections.value(index);
  if (!connection) return;
  connection->write(bytes);
  connection->flush();
}

void FakeServer::Pause(int index) {
  paused[index] = true;
  // Not calling readAll isn't enough: Qt would go on moving bytes into its own buffer. The limit
  // leaves them in the kernel, so that the client's writes get stuck.
  connections[index]->setReadBufferSize(1);
}

void FakeServer::Resume(int index) {
  paused[index] = false;
  connections[index]->setReadBufferSize(0);
  // What arrived during the pause may raise no new readyRead, so it is fetched here.
  OnData(index);
}

void FakeServer::Close() {
  server.close();
  for (QLocalSocket* connection : connections) connection->abort();
}

// --- packets --------------------------------------------------------------------------------

QByteArray StatusPacket(const QVector<QByteArray>& members) {
  return MakePacket("srv", commandStatus, MakeStatusBody(members));
}

QByteArray MessagePacket(const QByteArray& from, const QByteArray& what) {
  return MakePacket("srv", commandMessage, MakeMessageBody(0, from, what));
}

QByteArray ResultPacket(MessageId msgId, const QByteArray& word, const QByteArray& description) {
  return MakePacket("srv", commandResult, MakeResultBody(msgId, word, description));
}

}  // namespace CorvelTest
