// A client worker driven on its own thread the way the Context core drives
// it, and a scripted fake server in the test thread that records every byte
// the worker writes.
#pragma once

#include <QByteArray>
#include <QLocalServer>
#include <QLocalSocket>
#include <QMutex>
#include <QObject>
#include <QStringList>
#include <QVector>
#include <functional>

#include "ClientWorker.h"
#include "ContextImpl.h"
#include "Protocol.h"

namespace CorvelTest {

using Kestro::Corvel::Context;
using Kestro::Corvel::MessageBody;
using Kestro::Corvel::MessageId;
using ClientWorker = Context::Impl::ClientWorker;

// One signal of the worker as it was emitted on the client thread, with the
// queue length and the counter of unanswered messages at that moment.
struct WorkerEvent {
  QString text;
  int queueSize = -1;  // -1: not taken (GotResult may be emitted under the queue's lock)
  qint64 counter = 0;
};

class EventLog {
 public:
  void Add(const WorkerEvent& event);
  QStringList Texts() const;
  QVector<WorkerEvent> All() const;
  // Index of the first event whose text starts with prefix, or -1.
  int IndexOf(const QString& prefix) const;
  int Count(const QString& prefix) const;
  bool WaitFor(const QString& prefix, int timeoutMs) const;
  bool WaitForCount(const QString& prefix, int count, int timeoutMs) const;
  void Clear();

 private:
  mutable QMutex mutex;
  QVector<WorkerEvent> events;
};

// Texts of the recorded events.
QString MembersChangedText(const QStringList& joined, const QStringList& quit);
QString GotMessageText(const QString& from, const QByteArray& what);
QString GotResultText(MessageId msgId, int errorCode, const QString& description);
QString ErrorText(const QString& errorInfo);

// Hidden like the Impl it holds.
class Q_DECL_HIDDEN WorkerRig {
 public:
  explicit WorkerRig(int flags = 0, const QString& contextName = QString(),
                     const QString& clientName = "a");
  ~WorkerRig();
  WorkerRig(const WorkerRig&) = delete;
  WorkerRig& operator=(const WorkerRig&) = delete;

  void Connect();
  void SendPending();
  // Runs operation on the client thread; false if it did not finish in time.
  bool RunOnWorker(const std::function<void()>& operation, int timeoutMs = 3000);
  // Connects to server, which answers the registration with a STATUS of
  // members, and waits for Connected and the Impl's handling of it.
  bool Register(class FakeServer& server, const QVector<QByteArray>& members);

  Context::Impl impl;
  ClientWorker* worker;
  EventLog events;
};

struct ReceivedPacket {
  QByteArray command;
  MessageBody body;
};

class FakeServer : public QObject {
 public:
  explicit FakeServer(const QString& name);
  ~FakeServer() override;

  bool IsListening() const { return server.isListening(); }
  int Connections() const { return connections.size(); }
  QLocalSocket* Connection(int index) const { return connections.value(index); }
  // Complete packets received on a connection so far, in order.
  QVector<ReceivedPacket> Packets(int index) const;
  // Every byte received on a connection so far.
  QByteArray Bytes(int index) const { return received.value(index); }
  bool WaitForPackets(int index, int count, int timeoutMs) const;
  bool WaitForConnections(int count, int timeoutMs) const;
  void Send(int index, const QByteArray& bytes);
  void Close();
  // A paused connection takes nothing out of the kernel's buffer.
  void Pause(int index);
  void Resume(int index);

  // Called once per connection, when its registration packet has arrived.
  std::function<void(int index)> onRegistration;

 private:
  void OnNewConnection();
  void OnData(int index);

  QLocalServer server;
  QVector<QLocalSocket*> connections;
  QVector<QByteArray> received;
  QVector<bool> registered;
  QVector<bool> paused;
};

// Packets as a server sends them.
QByteArray StatusPacket(const QVector<QByteArray>& members);
QByteArray MessagePacket(const QByteArray& from, const QByteArray& what);
QByteArray ResultPacket(MessageId msgId, const QByteArray& word,
                        const QByteArray& description = QByteArray());

// The error of a message whose answer went with the lost connection.
inline const QString lostBeforeAnswer =
    QStringLiteral("The connection to the server was lost before an answer came");

}  // namespace CorvelTest
