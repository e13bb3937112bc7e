/*
 * Relays frames between local sockets inside a Qt event loop, and provides the endpoint side that
 * talks to it. An endpoint connects, sends Hello with its number and pumps events until Welcome
 * arrives; only then is its transport handed out. After that the relay forwards each Message frame
 * to its destination, or to every other endpoint for a broadcast, and sends one Ack back. Both
 * sides collect bytes per connection and cut them into frames with the same helper.
 */
#include "QtRelay.h"

#include <QCoreApplication>
#include <QLocalServer>
#include <QLocalSocket>
#include <QSocketNotifier>
#include <map>

#include "Clock.h"
#include "Endpoint.h"
#include "Frame.h"

namespace CorvelBench {
namespace {

// Appends what arrived to the connection's buffer and hands out whole frames.
void ReadFrames(QLocalSocket* socket, QByteArray& buffer, const FrameCallback& onFrame) {
  buffer.append(socket->readAll());
  // An incomplete frame at the end stays in the buffer until more bytes arrive.
  size_t used = ParseFrames(buffer.constData(), size_t(buffer.size()), onFrame);
  buffer.remove(0, int(used));
}

// fromRawData copies nothing, so the payload must stay valid while the frame is built.
QByteArray Frame(const FrameHeader& header, const char* payload) {
  return MakeFrame(header, QByteArray::fromRawData(payload, int(header.length)));
}

class QtRelay {
 public:
  bool Listen(const QString& path) {
    // A socket file left behind by a dead process would make listen fail.
    QLocalServer::removeServer(path);
    QObject::connect(&server, &QLocalServer::newConnection, [this] { Accept(); });
    return server.listen(path);
  }

 private:
  void Accept() {
    while (QLocalSocket* socket = server.nextPendingConnection()) {
      QObject::connect(socket, &QLocalSocket::readyRead, [this, socket] {
        ReadFrames(socket, buffers[socket],
                   [this, socket](const FrameHeader& h, const char* p) { OnFrame(socket, h, p); });
      });
      QObject::connect(socket, &QLocalSocket::disconnected, [this, socket] { Drop(socket); });
    }
  }

  void OnFrame(QLocalSocket* from, const FrameHeader& h, const char* payload) {
    if (h.kind == Hello) {
      // A later Hello with the same number takes over the entry.
      byId[h.src] = from;
      from->write(MakeFrame(FrameHeader{0, Welcome, h.src, 0}, QByteArray()));
      return;
    }
    if (h.kind != Message) return;
    // Built once and written to each destination: a broadcast from 0 with endpoints 1 to 3
    // registered makes three writes and one Ack to 0.
    QByteArray frame = Frame(h, payload);
    for (auto& [id, socket] : byId)
      if (h.dst == id || (h.dst == toAll && id != h.src)) socket->write(frame);
    from->write(MakeFrame(FrameHeader{0, Ack, h.src, 0}, QByteArray()));
  }

  void Drop(QLocalSocket* socket) {
    // Every route to the socket has to go, or a later message would be written to a deleted
    // object.
    for (auto it = byId.begin(); it != byId.end();)
      it = it->second == socket ? byId.erase(it) : ++it;
    buffers.erase(socket);
    // This runs inside the socket's own signal, so deletion waits for the event loop.
    socket->deleteLater();
  }

  QLocalServer server;
  std::map<uint8_t, QLocalSocket*> byId;
  std::map<QLocalSocket*, QByteArray> buffers;
};

class QtRelayTransport : public Transport {
 public:
  explicit QtRelayTransport(int id) : id(uint8_t(id)) {
    QObject::connect(&socket, &QLocalSocket::readyRead, [this] {
      ReadFrames(&socket, buffer, [this](const FrameHeader& h, const char* p) { OnFrame(h, p); });
    });
    QObject::connect(&socket, &QLocalSocket::disconnected, [this] { alive = false; });
  }

  bool Connect(const QString& path, int deadlineMs) {
    socket.connectToServer(path);
    if (!socket.waitForConnected(deadlineMs)) return false;
    socket.write(MakeFrame(FrameHeader{0, Hello, 0, id}, QByteArray()));
    // The wait for Welcome gets a full deadline of its own after the one for connecting, and pumps
    // in steps of 50 ms so that a disconnect also ends it.
    int64_t deadline = NowNs() + int64_t(deadlineMs) * 1000000;
    while (!welcomed && alive && NowNs() < deadline) Pump(50);
    return welcomed;
  }

  void Send(int to, const QByteArray& message) override { Write(uint8_t(to), message); }
  void Broadcast(const QByteArray& message) override { Write(toAll, message); }
  void Pump(int maxWaitMs) override { pump.Run(maxWaitMs); }
  int64_t Acks() const override { return acks; }
  int64_t Failures() const override { return alive ? 0 : 1; }

 private:
  void Write(uint8_t to, const QByteArray& message) {
    socket.write(MakeFrame(FrameHeader{uint32_t(message.size()), Message, to, id}, message));
  }

  void OnFrame(const FrameHeader& h, const char* payload) {
    if (h.kind == Welcome) welcomed = true;
    if (h.kind == Ack) ++acks;
    if (h.kind == Message) Deliver(QByteArray(payload, int(h.length)));
  }

  uint8_t id;
  QLocalSocket socket;
  QByteArray buffer;
  QtPump pump;
  bool welcomed = false, alive = true;
  int64_t acks = 0;
};

}  // namespace

int RunQtRelay(const Plan& plan) {
  QtRelay relay;
  if (!relay.Listen(QString::fromStdString(plan.address))) return 1;
  // The parent closing our stdin means stop.
  QSocketNotifier stdinWatch(0, QSocketNotifier::Read);
  QObject::connect(&stdinWatch, &QSocketNotifier::activated, [] {
    if (ParentHasLeft()) QCoreApplication::quit();
  });
  // Said only once the relay listens, since the runner starts the endpoints on this word.
  SayToParent("ready");
  return QCoreApplication::exec();
}

std::unique_ptr<Transport> MakeQtRelayTransport(const Plan& plan) {
  auto transport = std::make_unique<QtRelayTransport>(plan.id);
  if (!transport->Connect(QString::fromStdString(plan.address), plan.deadlineMs)) return nullptr;
  return transport;
}

}  // namespace CorvelBench
