// The context's local server in the hosting process, on the server thread:
// registration (its listening socket is the ServerListener), routing, results and
// the member-list broadcast. It never waits on one member for the others:
// every registered member has a link of its own (MemberLink) with a bounded
// outgoing stream, and a packet is read only once it has come whole.
#pragma once

#include <QByteArray>
#include <QLocalServer>
#include <QLocalSocket>
#include <QMap>
#include <QPointer>
#include <QTimer>
#include <memory>
#include <vector>

#include "ContextImpl.h"
#include "MemberLink.h"
#include "Protocol.h"

namespace Kestro {
namespace Corvel {

class HostServer;
class ServerListener;

class Context::Impl::ServerWorker : public QObject {
  Q_OBJECT

 public:
  // One sender's bytes read in one pass before the others have their turn.
  // Every pass past it costs a turn of the event loop, in which Qt reads what
  // the kernel holds into fresh memory: at 256 KiB a stream of 64 KiB
  // messages spent a third of the thread on page faults and ran at half rate.
  static constexpr qint64 batchCapBytes = 1024 * 1024;

  explicit ServerWorker(Context::Impl* impl);
  ~ServerWorker() override;

  void Start();
  void OnNewConnection(QLocalSocket* socket);
  void ReadClients();
  void SendResult(QLocalSocket* socket, MessageId msgId, const QByteArray& word);
  void RemoveDisconnectedClients();

 signals:
  void Ready();
  void Error();

 private slots:
  void SendStatus();

 public:
  Context::Impl* impl;
  HostServer* server = nullptr;
  // The registered members by name, in table order.
  QMap<QByteArray, std::shared_ptr<MemberLink>> links;
  QLocalSocket* SocketOf(const QByteArray& name) const;

 private:
  // Ends every link: the yield to another server, and the worker's end.
  void EndAllMembers();
  void AwaitRegistration(QLocalSocket* socket);
  void ReadRegistration(QLocalSocket* socket);
  void RegistrationTimedOut(QLocalSocket* socket);
  void EndRegistrationWait(QLocalSocket* socket);
  void FinishRegistration(QLocalSocket* socket, const Packet& packet);
  void AddMember(const QByteArray& name, QLocalSocket* socket);
  void Watch(const std::shared_ptr<MemberLink>& link);
  // Later: a bulk sender's slice is left for a pass from the event loop, so
  // that the other sockets ready at the same moment are read first.
  enum class Bulk { Now, Later };
  void ReadPass(Bulk bulk = Bulk::Now);
  void SchedulePass();
  void MarkReadable(const std::shared_ptr<MemberLink>& link);
  void MarkChanged(MemberLink* link);
  bool ReadSlice(MemberLink& link);
  void ReadRest(const std::weak_ptr<MemberLink>& link);
  void Handle(MemberLink& link, const Packet& packet);
  // The large MESSAGE that link moves in slices ended (Done or Bad).
  void EndBulk(MemberLink& link, BulkRead::Step step);
  bool BeginBulk(MemberLink& link);
  // forward: the packet every recipient gets.
  void Route(MemberLink& sender, const QByteArray& forward, ByteView recipient, MessageId msgId);
  void ForwardTo(MemberLink& sender, const QByteArray& recipient, const QByteArray& packet,
                 MessageId msgId);
  bool HasLiveSocket(const QByteArray& name) const;
  void PumpChanged();
  void FanOutStatus();
  enum class Ending { Gone, Dropped, TableEnds };
  // The one way a link ends: out of the table, settled, forgotten by every
  // other link, its socket closed.
  void End(const std::shared_ptr<MemberLink>& link, Ending how);
  void Drop(const std::weak_ptr<MemberLink>& link, const char* reason);

  bool readingClients = false;
  bool rescanClients = false;
  bool passScheduled = false;
  bool pumping = false;
  bool pumpAgain = false;
  bool pumpScheduled = false;
  bool statusDue = false;
  bool destroying = false;
  // The forwarded packet's buffer, built again in place once no socket holds it.
  QByteArray forwardBuffer;
  // The storage of the last three large forwards (the newest first), reused
  // once no socket holds it and it is not far too large; let go of when no
  // large MESSAGE ended for a second. Three, as a slow recipient's writer
  // still holds the last two when the next one begins.
  QByteArray bulkSpares[3];
  QTimer spareRelease;
  // Members with bytes to read, and links with something to write.
  std::vector<std::weak_ptr<MemberLink>> readable;
  std::vector<std::weak_ptr<MemberLink>> changed;
  ServerListener* listener = nullptr;
};

}  // namespace Corvel
}  // namespace Kestro
