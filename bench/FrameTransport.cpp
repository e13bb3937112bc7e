/*
 * Carries an endpoint's messages over one FrameSocket. Connect or Listen comes first; the
 * connecting end gets its stream at once, the listening end when Pump accepts a peer. From then on
 * Pump drives Serviced, which hands messages to Deliver through OnFrame or OnBody and ends a read
 * with OnReadEnd, where the acknowledgement goes out.
 */
#include "FrameTransport.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "Clock.h"
#include "Platform.h"

namespace CorvelBench {

FrameTransport::FrameTransport(int id, bool acksWhatItReads, bool readsInPlace)
    : id(uint8_t(id)), acksWhatItReads(acksWhatItReads), readsInPlace(readsInPlace) {}

FrameTransport::~FrameTransport() {
  // The connecting end has no listener, and its stream closes its own descriptor.
  if (listener < 0) return;
  close(listener);
  unlink(listenPath.c_str());
}

bool FrameTransport::Connect(const std::string& path, int deadlineMs) {
  sockaddr_un addr;
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || !FillAddress(path, addr) ||
      connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // No FrameSocket owns the descriptor yet, so it has to be closed here.
    if (fd >= 0) close(fd);
    return false;
  }
  Use(fd);
  stream->Send(FrameHeader{0, Hello, 0, id}, nullptr);
  // Widened before multiplying: 3000 ms is 3000000000 ns, more than an int holds. The short pumps
  // let the loop look at the deadline again when nothing arrives.
  int64_t deadline = NowNs() + int64_t(deadlineMs) * 1000000;
  while (!welcomed && alive && NowNs() < deadline) Pump(50);
  return welcomed;
}

bool FrameTransport::Listen(const std::string& path) {
  sockaddr_un addr;
  listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  listenPath = path;
  return listener >= 0 && FillAddress(path, addr) &&
         bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
         listen(listener, 1) == 0;
}

void FrameTransport::Accept(int maxWaitMs) {
  pollfd p{listener, POLLIN, 0};
  // On a timeout stream stays null, and the next Pump tries to accept again.
  if (poll(&p, 1, maxWaitMs) <= 0) return;
  int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd >= 0) Use(fd);
}

void FrameTransport::Pump(int maxWaitMs) {
  if (!stream) return Accept(maxWaitMs);
  pollfd p{stream->Fd(), Events(*stream), 0};
  if (poll(&p, 1, maxWaitMs) <= 0) return;
  alive = Serviced(
      *stream, p.revents,
      [this](const FrameHeader& h, const char* payload) { OnFrame(h, payload); },
      [this] { OnReadEnd(); });
}

void FrameTransport::Write(uint8_t to, const QByteArray& message) {
  // Needs a connection: what is written before the listening end has accepted its peer is dropped.
  if (!stream) return;
  // Above backlogLimit the sender pumps until the reader catches up. Pump reads as well, so
  // Deliver can run before Write returns.
  alive = alive &&
          stream->Send(FrameHeader{uint32_t(message.size()), Message, to, id}, message.constData());
  while (alive && stream->Backlog() > backlogLimit) Pump(100);
}

void FrameTransport::OnFrame(const FrameHeader& h, const char* payload) {
  if (h.kind == Hello) stream->Send(FrameHeader{0, Welcome, h.src, id}, nullptr);
  if (h.kind == Welcome) welcomed = true;
  if (h.kind == Ack) {
    // A cumulative acknowledgement carries its count; a plain one stands for one.
    uint32_t count = 1;
    if (h.length >= sizeof count) std::memcpy(&count, payload, sizeof count);
    acks += count;
  }
  if (h.kind != Message) return;
  if (acksWhatItReads) ++unacknowledged;
  // Copies the payload, which points into the socket's receive buffer and is gone after the read.
  Deliver(QByteArray(payload, int(h.length)));
}

// The counterpart of OnFrame for bodies read in place. Large messages that arrived whole still
// come through OnFrame, so both must count and deliver alike.
void FrameTransport::OnBody(const QByteArray& body) {
  if (acksWhatItReads) ++unacknowledged;
  Deliver(body);
}

void FrameTransport::Use(int fd) {
  stream = std::make_unique<FrameSocket>(fd);
  if (!readsInPlace) return;
  Kestro::Corvel::RequestSendBuffer(fd);
  stream->ReadBodiesInPlace([this](const FrameHeader&, const QByteArray& body) { OnBody(body); });
}

void FrameTransport::OnReadEnd() {
  // Three messages in one read give one Ack carrying 3; a read without messages sends none.
  if (!unacknowledged) return;
  ackCount = unacknowledged;
  unacknowledged = 0;
  alive = alive && stream->Send(FrameHeader{sizeof ackCount, Ack, 0, id},
                                reinterpret_cast<const char*>(&ackCount));
}

}  // namespace CorvelBench
