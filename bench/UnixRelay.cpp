/*
 * Relays frames between endpoints over Unix stream sockets in one poll loop on a single thread.
 * Hello ties an endpoint's number to its connection, and later Message frames are routed through
 * that map. Unbatched, each frame is forwarded and acknowledged at once; batched, forwards are
 * queued until the end of a read and then flushed together. Connections that end are only noted
 * during a round and removed after it.
 */
#include "UnixRelay.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "Clock.h"
#include "Endpoint.h"
#include "Frame.h"
#include "FrameSocket.h"
#include "FrameTransport.h"

namespace CorvelBench {
namespace {

class UnixRelay {
 public:
  UnixRelay(const std::string& path, bool batched) : path(path), batched(batched) {}
  // bind creates the socket file and fails if the path exists, so removing it lets a later relay
  // use the same address.
  ~UnixRelay() {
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
    // Sent only once the listener is open, so an endpoint started after this line can connect.
    SayToParent("ready");
    for (;;) {
      std::vector<pollfd> fds{{0, POLLIN, 0}, {listener, POLLIN, 0}};
      // While a reader lags far behind, stop reading until it catches up.
      bool congested = false;
      // One connection over the limit pauses reading from all of them. Those with a backlog then
      // wait for POLLOUT; the rest ask for nothing, though poll still reports hangups and errors.
      for (auto& c : connections) congested = congested || c->Backlog() > backlogLimit;
      for (auto& c : connections)
        fds.push_back({c->Fd(), short(congested ? (c->Backlog() ? POLLOUT : 0) : Events(*c)), 0});
      if (poll(fds.data(), fds.size(), 1000) < 0 && errno != EINTR) return 1;
      if (fds[0].revents) return 0;  // the parent closed our stdin
      if (fds[1].revents & POLLIN) Accept();
      // Entry i belongs to connection i - 2. This holds because Accept only appends, leaving a new
      // connection for the next round, and removal waits for DropClosed.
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
    bool alive = Serviced(
        *s, revents,
        [this, s](const FrameHeader& h, const char* payload) { OnFrame(*s, h, payload); },
        [this, s] { EndOfRead(*s); });
    if (!alive) closed.push_back(s);
  }

  void OnFrame(FrameSocket& from, const FrameHeader& h, const char* payload) {
    if (h.kind == Hello) {
      // A repeated Hello with the same number redirects that number to the newer connection.
      byId[h.src] = &from;
      from.Send(FrameHeader{0, Welcome, h.src, 0}, nullptr);
      return;
    }
    if (h.kind != Message) return;
    // With endpoints 1, 2 and 3, a broadcast from 1 goes to 2 and 3. The acknowledgement below
    // means the relay has handled the frame, not that a recipient received it.
    for (auto& [id, socket] : byId)
      if (h.dst == id || (h.dst == toAll && id != h.src)) Forward(*socket, h, payload);
    if (batched)
      ++unacknowledged;
    else
      from.Send(FrameHeader{0, Ack, h.src, 0}, nullptr);
  }

  void Forward(FrameSocket& to, const FrameHeader& h, const char* payload) {
    if (!batched) {
      to.Send(h, payload);
      return;
    }
    to.Queue(h, payload);
    // Listing each destination once gives it a single flush, however many frames the read brought
    // for it.
    if (std::find(touched.begin(), touched.end(), &to) == touched.end()) touched.push_back(&to);
  }

  // Recipients first, the sender with its acknowledgement last, so that every
  // forward is with the kernel before the acknowledgement of it.
  void EndOfRead(FrameSocket& from) {
    for (FrameSocket* s : touched)
      if (s != &from) s->SendQueued();
    touched.clear();
    if (unacknowledged) {
      // Five messages in one read give one Ack whose payload is 5. The count is kept in a member
      // so that the bytes Queue is pointed at outlast this block.
      ackCount = unacknowledged;
      unacknowledged = 0;
      from.Queue(FrameHeader{sizeof ackCount, Ack, 0, 0}, reinterpret_cast<const char*>(&ackCount));
    }
    // This also flushes any forwards the sender addressed to itself, which the loop above skipped.
    from.SendQueued();
  }

  void DropClosed() {
    for (FrameSocket* s : closed) {
      // Every number that maps to this socket must go before the connection is erased, since
      // erasing destroys the socket and would leave the map with dangling pointers.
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
  bool batched;
  int listener = -1;
  std::vector<FrameSocket*> touched;  // with queued forwards from the current read
  uint32_t unacknowledged = 0, ackCount = 0;
  // Owns the sockets; touched, closed and byId only borrow them. Being on the heap, they keep
  // their addresses when this vector grows or shrinks.
  std::vector<std::unique_ptr<FrameSocket>> connections;
  std::vector<FrameSocket*> closed;
  std::map<uint8_t, FrameSocket*> byId;
};

int RunRelay(const Plan& plan, bool batched) {
  UnixRelay relay(plan.address, batched);
  if (!relay.Listen()) {
    std::perror("unix-relay: listen");
    return 1;
  }
  return relay.Serve();
}

}  // namespace

int RunUnixRelay(const Plan& plan) { return RunRelay(plan, false); }
int RunUnixRelayBatched(const Plan& plan) { return RunRelay(plan, true); }

// A null result makes the endpoint report that it could not connect and exit with 1.
std::unique_ptr<Transport> MakeUnixTransport(const Plan& plan) {
  auto transport = std::make_unique<FrameTransport>(plan.id, false);
  if (!transport->Connect(plan.address, plan.deadlineMs)) return nullptr;
  return transport;
}

}  // namespace CorvelBench
