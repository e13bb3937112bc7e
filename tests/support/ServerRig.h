// A server worker on its own thread, and raw members that speak the packet
// protocol over real local sockets from the test thread with blocking waits.
#pragma once

#include <sys/types.h>

#include <QByteArray>
#include <QLocalSocket>
#include <QString>
#include <QStringList>
#include <atomic>
#include <functional>
#include <memory>

#include "ContextImpl.h"
#include "Protocol.h"
#include "ServerWorker.h"

namespace CorvelTest {

using Kestro::Corvel::Context;
using Kestro::Corvel::MessageId;
using Kestro::Corvel::Packet;
using ServerWorker = Context::Impl::ServerWorker;

// An Impl without a Context, whose server thread runs one worker built as
// start-up builds it. Hidden like the Impl it holds.
class Q_DECL_HIDDEN ServerRig {
 public:
  explicit ServerRig(const QString& contextName);
  ~ServerRig();

  // Queues Start on the server thread the way start-up does.
  void Start();
  // True once Ready (and not Error) came.
  bool WaitReady(int timeoutMs = 5000);
  bool StartAndWaitReady();
  bool WaitError(int timeoutMs = 5000);
  // Runs a function on the server thread and waits for it.
  void OnServer(const std::function<void(ServerWorker&)>& function);
  QStringList ClientNames();
  QString SocketPath() const;

  QString contextName;
  std::unique_ptr<Context::Impl> impl;
  ServerWorker* worker = nullptr;
  std::atomic<int> readyCount{0};
  std::atomic<int> errorCount{0};
  std::atomic<qint64> signalAtNs{0};
  // Runs on the server thread inside Start, while the semaphore is held.
  std::function<void()> onSignal;
};

// A member built by hand: registration, messages and reads packet by packet.
class RawMember {
 public:
  RawMember(const ServerRig& rig, const QByteArray& name);

  bool Connect();
  void Send(const QByteArray& bytes);
  void Register();
  void Say(MessageId msgId, const QByteArray& recipient, const QByteArray& payload);
  QByteArray MessagePacket(MessageId msgId, const QByteArray& recipient,
                           const QByteArray& payload) const;
  bool ConnectAndRegister();

  // The next packet, or an invalid one when none came within the time-out.
  Packet Next(int timeoutMs = 5000);
  // The next packet as a line: "STATUS a,b", "MESSAGE 0 a hi", "RESULT 7 OK".
  std::string NextLine(int timeoutMs = 5000);
  // True when nothing arrives for ms milliseconds.
  bool Quiet(int ms = 300);

  QString serverName;
  QByteArray contextName;
  QByteArray name;
  std::unique_ptr<QLocalSocket> socket;
};

std::string Describe(const Packet& packet);

// The inode of the file at path, 0 when there is none.
ino_t InodeOf(const QString& path);

}  // namespace CorvelTest
