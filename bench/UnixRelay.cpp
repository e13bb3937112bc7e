#include "UnixRelay.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "Clock.h"
#include "Endpoint.h"
#include "Frame.h"

namespace bench {
namespace {

constexpr size_t backlogLimit = 8 << 20;

bool FillAddress(const std::string& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.c_str(), path.size());
  return true;
}

// A non-blocking stream socket carrying frames. A frame is written with one
// writev the moment it is sent; only what the kernel refuses waits for POLLOUT.
class FrameSocket {
 public:
  explicit FrameSocket(int fd) : fd(fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }
  ~FrameSocket() { close(fd); }
  FrameSocket(const FrameSocket&) = delete;
  FrameSocket& operator=(const FrameSocket&) = delete;

  int Fd() const { return fd; }
  size_t Backlog() const { return pending.size() - pendingStart; }

  bool Send(const FrameHeader& header, const char* payload) {
    char head[frameHeaderSize];
    WriteHeader(head, header);
    size_t total = frameHeaderSize + header.length;
    size_t written = 0;
    if (!Backlog()) {
      iovec iov[2] = {{head, frameHeaderSize}, {const_cast<char*>(payload), header.length}};
      ssize_t n = writev(fd, iov, header.length ? 2 : 1);
      if (n < 0 && errno != EAGAIN) return false;
      written = n < 0 ? 0 : size_t(n);
    }
    if (written < frameHeaderSize) pending.append(head + written, frameHeaderSize - written);
    size_t payloadDone = written > frameHeaderSize ? written - frameHeaderSize : 0;
    if (written < total) pending.append(payload + payloadDone, header.length - payloadDone);
    return true;
  }

  bool Flush() {
    while (Backlog()) {
      ssize_t n = write(fd, pending.data() + pendingStart, Backlog());
      if (n < 0) return errno == EAGAIN;
      pendingStart += size_t(n);
    }
    pending.clear();
    pendingStart = 0;
    return true;
  }

  // False when the peer has gone.
  bool Receive(const FrameCallback& onFrame) {
    for (;;) {
      ssize_t n = read(fd, chunk.data(), chunk.size());
      if (n > 0) incoming.append(chunk.data(), size_t(n));
      if (n == 0) return false;
      if (n < 0) {
        if (errno != EAGAIN) return false;
        break;
      }
      if (size_t(n) < chunk.size()) break;
    }
    size_t used = ParseFrames(incoming.data(), incoming.size(), onFrame);
    incoming.erase(0, used);
    return true;
  }

 private:
  int fd;
  std::vector<char> chunk = std::vector<char>(256 << 10);
  std::string incoming, pending;
  size_t pendingStart = 0;
};

short Events(const FrameSocket& s) { return POLLIN | (s.Backlog() ? POLLOUT : 0); }

bool Serviced(FrameSocket& s, short revents, const FrameCallback& onFrame) {
  if ((revents & POLLOUT) && !s.Flush()) return false;
  if (revents & (POLLIN | POLLHUP | POLLERR)) return s.Receive(onFrame);
  return true;
}

class Relay {
 public:
  explicit Relay(const std::string& path) : path(path) {}
  ~Relay() {
    if (listener >= 0) close(listener);
    unlink(path.c_str());
  }

  bool Listen() {
    sockaddr_un addr;
    if (!FillAddress(path, addr)) return false;
    listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    return listener >= 0 && bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
           listen(listener, 64) == 0;
  }

  int Serve() {
    SayToParent("ready");
    for (;;) {
      std::vector<pollfd> fds{{0, POLLIN, 0}, {listener, POLLIN, 0}};
      // While a reader lags far behind, stop reading until it catches up.
      bool congested = false;
      for (auto& c : connections) congested = congested || c->Backlog() > backlogLimit;
      for (auto& c : connections)
        fds.push_back({c->Fd(), short(congested ? (c->Backlog() ? POLLOUT : 0) : Events(*c)), 0});
      if (poll(fds.data(), fds.size(), 1000) < 0 && errno != EINTR) return 1;
      if (fds[0].revents) return 0;  // the parent closed our stdin
      if (fds[1].revents & POLLIN) Accept();
      for (size_t i = 2; i < fds.size(); ++i) ServiceAt(i - 2, fds[i].revents);
      DropClosed();
    }
  }

 private:
  void Accept() {
    int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) connections.push_back(std::make_unique<FrameSocket>(fd));
  }

  void ServiceAt(size_t index, short revents) {
    FrameSocket* s = connections[index].get();
    bool alive = Serviced(*s, revents, [this, s](const FrameHeader& h, const char* payload) {
      OnFrame(*s, h, payload);
    });
    if (!alive) closed.push_back(s);
  }

  void OnFrame(FrameSocket& from, const FrameHeader& h, const char* payload) {
    if (h.kind == Hello) {
      byId[h.src] = &from;
      from.Send(FrameHeader{0, Welcome, h.src, 0}, nullptr);
      return;
    }
    if (h.kind != Message) return;
    for (auto& [id, socket] : byId)
      if (h.dst == id || (h.dst == toAll && id != h.src)) socket->Send(h, payload);
    from.Send(FrameHeader{0, Ack, h.src, 0}, nullptr);
  }

  void DropClosed() {
    for (FrameSocket* s : closed) {
      for (auto it = byId.begin(); it != byId.end();) it = it->second == s ? byId.erase(it) : ++it;
      for (auto it = connections.begin(); it != connections.end(); ++it)
        if (it->get() == s) {
          connections.erase(it);
          break;
        }
    }
    closed.clear();
  }

  std::string path;
  int listener = -1;
  std::vector<std::unique_ptr<FrameSocket>> connections;
  std::vector<FrameSocket*> closed;
  std::map<uint8_t, FrameSocket*> byId;
};

class UnixTransport : public Transport {
 public:
  explicit UnixTransport(int id) : id(uint8_t(id)) {}

  bool Connect(const std::string& path, int deadlineMs) {
    sockaddr_un addr;
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || !FillAddress(path, addr) ||
        connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      if (fd >= 0) close(fd);
      return false;
    }
    stream = std::make_unique<FrameSocket>(fd);
    stream->Send(FrameHeader{0, Hello, 0, id}, nullptr);
    int64_t deadline = NowNs() + int64_t(deadlineMs) * 1000000;
    while (!welcomed && alive && NowNs() < deadline) Pump(50);
    return welcomed;
  }

  void Send(int to, const QByteArray& message) override { Write(uint8_t(to), message); }
  void Broadcast(const QByteArray& message) override { Write(toAll, message); }

  void Pump(int maxWaitMs) override {
    pollfd p{stream->Fd(), Events(*stream), 0};
    if (poll(&p, 1, maxWaitMs) <= 0) return;
    alive = Serviced(*stream, p.revents,
                     [this](const FrameHeader& h, const char* payload) { OnFrame(h, payload); });
  }

  int64_t Acks() const override { return acks; }
  int64_t Failures() const override { return alive ? 0 : 1; }

 private:
  void Write(uint8_t to, const QByteArray& message) {
    alive = alive && stream->Send(FrameHeader{uint32_t(message.size()), Message, to, id},
                                  message.constData());
    while (alive && stream->Backlog() > backlogLimit) Pump(100);
  }

  void OnFrame(const FrameHeader& h, const char* payload) {
    if (h.kind == Welcome) welcomed = true;
    if (h.kind == Ack) ++acks;
    if (h.kind == Message) Deliver(QByteArray(payload, int(h.length)));
  }

  uint8_t id;
  std::unique_ptr<FrameSocket> stream;
  bool welcomed = false, alive = true;
  int64_t acks = 0;
};

}  // namespace

int RunUnixRelay(const Plan& plan) {
  Relay relay(plan.address);
  if (!relay.Listen()) {
    std::perror("unix-relay: listen");
    return 1;
  }
  return relay.Serve();
}

std::unique_ptr<Transport> MakeUnixTransport(const Plan& plan) {
  auto transport = std::make_unique<UnixTransport>(plan.id);
  if (!transport->Connect(plan.address, plan.deadlineMs)) return nullptr;
  return transport;
}

}  // namespace bench
