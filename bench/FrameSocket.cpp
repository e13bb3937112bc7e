/*
 * Moves frames over a non-blocking stream socket while keeping their bytes in order. Outgoing
 * frames go to writev, and what does not fit waits in pending until Flush drains it. Incoming
 * bytes gather in incoming, where ParseFrames cuts them up; after ReadBodiesInPlace, an unfinished
 * large message switches Receive over to ContinueBody until its body is complete. Events and
 * Serviced connect both directions to a poll loop.
 */
#include "FrameSocket.h"

#include <PayloadSpares.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace CorvelBench {

bool FillAddress(const std::string& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  // Refuses a path that would leave no room for the closing zero, which the memset has already put
  // there.
  if (path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.c_str(), path.size());
  return true;
}

// Takes ownership of fd, which the destructor closes.
FrameSocket::FrameSocket(int fd) : fd(fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

FrameSocket::~FrameSocket() { close(fd); }

bool FrameSocket::Send(const FrameHeader& header, const char* payload) {
  char head[frameHeaderSize];
  WriteHeader(head, header);
  iovec iov[2] = {{head, frameHeaderSize}, {const_cast<char*>(payload), header.length}};
  return WriteFrom(iov, header.length ? 2 : 1, frameHeaderSize + header.length);
}

void FrameSocket::Queue(const FrameHeader& header, const char* payload) {
  queued.emplace_back(header, payload);
}

bool FrameSocket::SendQueued() {
  // Sized for all headers up front, because iov keeps pointers into it and a reallocation would
  // leave them dangling.
  std::vector<char> heads(queued.size() * frameHeaderSize);
  std::vector<iovec> iov;
  size_t total = 0;
  for (size_t i = 0; i < queued.size(); ++i) {
    const auto& [header, payload] = queued[i];
    char* head = heads.data() + i * frameHeaderSize;
    WriteHeader(head, header);
    iov.push_back({head, frameHeaderSize});
    if (header.length) iov.push_back({const_cast<char*>(payload), header.length});
    total += frameHeaderSize + header.length;
  }
  queued.clear();
  return WriteFrom(iov.data(), iov.size(), total);
}

// Writes straight away while nothing waits before it; keeps what the kernel
// refuses, in order, in the backlog.
bool FrameSocket::WriteFrom(iovec* iov, size_t count, size_t total) {
  size_t first = 0, written = 0;
  // With a backlog waiting, a direct write would overtake older bytes, so the new frames go
  // straight to pending.
  while (!Backlog() && first < count) {
    int n = int(std::min<size_t>(count - first, IOV_MAX));
    ssize_t done = writev(fd, iov + first, n);
    if (done < 0 && errno != EAGAIN) return false;
    if (done <= 0) break;
    written += size_t(done);
    // Steps over what the kernel took. If 50 bytes of an 8-byte header and a 100-byte payload were
    // written, the header entry is finished and the payload entry moves on by 42, leaving 58.
    for (size_t left = size_t(done); left > 0;) {
      size_t take = std::min(left, iov[first].iov_len);
      iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + take;
      iov[first].iov_len -= take;
      left -= take;
      if (!iov[first].iov_len) ++first;
    }
  }
  if (written == total) return true;
  for (size_t i = first; i < count; ++i)
    pending.append(static_cast<const char*>(iov[i].iov_base), iov[i].iov_len);
  return true;
}

bool FrameSocket::Flush() {
  while (Backlog()) {
    ssize_t n = write(fd, pending.data() + pendingStart, Backlog());
    // A full socket is no failure: pendingStart remembers how far the writing got, and the next
    // POLLOUT goes on from there.
    if (n < 0) return errno == EAGAIN;
    pendingStart += size_t(n);
  }
  pending.clear();
  pendingStart = 0;
  return true;
}

bool FrameSocket::Receive(const FrameCallback& onFrame, const std::function<void()>& onReadEnd) {
  if (inBody) return ContinueBody(onReadEnd);
  for (;;) {
    ssize_t n = read(fd, chunk.data(), chunk.size());
    if (n > 0) incoming.append(chunk.data(), size_t(n));
    if (n == 0) return false;
    if (n < 0) {
      if (errno != EAGAIN) return false;
      break;
    }
    // A read that does not fill the chunk has most likely emptied the socket; if not, the next
    // poll reports it again.
    if (size_t(n) < chunk.size()) break;
  }
  // The payload pointers lead into incoming, so the erase has to wait until onReadEnd has run. It
  // also brings an unfinished frame to the front, where BeginBody looks for it.
  size_t used = ParseFrames(incoming.data(), incoming.size(), onFrame);
  if (onReadEnd) onReadEnd();
  incoming.erase(0, used);
  BeginBody();
  return true;
}

void FrameSocket::ReadBodiesInPlace(BodyCallback callback) { onBody = std::move(callback); }

// A large message at the front of what came: what came of it moves to its
// buffer, the rest will be read straight there.
void FrameSocket::BeginBody() {
  if (!onBody || incoming.size() < frameHeaderSize) return;
  const FrameHeader header = ReadHeader(incoming.data());
  if (header.kind != Message || header.length < minBodyBytes) return;
  bodyHeader = header;
  body = QByteArray();
  for (QByteArray& spare : spares)
    if (body.isNull() && Kestro::Corvel::ReusableFor(spare, header.length)) std::swap(body, spare);
  if (body.isNull())
    body = Kestro::Corvel::NewLargeBuffer(int(header.length));
  else
    body.resize(int(header.length));
  // ParseFrames has already taken the whole frames, so this body is incomplete and nothing follows
  // it in incoming. With a length of 100000 and 70008 bytes there, 70000 are copied and 30000 are
  // left for ContinueBody.
  bodyGot = std::min<size_t>(incoming.size() - frameHeaderSize, header.length);
  std::memcpy(body.data(), incoming.data() + frameHeaderSize, bodyGot);
  incoming.erase(0, frameHeaderSize + bodyGot);
  inBody = true;
}

bool FrameSocket::ContinueBody(const std::function<void()>& onReadEnd) {
  while (bodyGot < bodyHeader.length) {
    // Asks for no more than the rest of this body, so the next frame's header stays in the kernel
    // for the ordinary path.
    ssize_t n = read(fd, body.data() + bodyGot, bodyHeader.length - bodyGot);
    if (n == 0 || (n < 0 && errno != EAGAIN)) return false;
    if (n < 0) return true;
    bodyGot += size_t(n);
  }
  inBody = false;
  onBody(bodyHeader, body);
  if (onReadEnd) onReadEnd();
  // Keeps the last two bodies as candidates for BeginBody; the older spare is dropped.
  spares[1] = std::move(spares[0]);
  spares[0] = std::move(body);
  return true;
}

// POLLOUT is requested only with a backlog, since an idle socket is nearly always writable and
// poll would return at once.
short Events(const FrameSocket& s) { return POLLIN | (s.Backlog() ? POLLOUT : 0); }

bool Serviced(FrameSocket& s, short revents, const FrameCallback& onFrame,
              const std::function<void()>& onReadEnd) {
  if ((revents & POLLOUT) && !s.Flush()) return false;
  // A hangup or error also goes to Receive, so that bytes still in the kernel are read and read
  // itself reports the end.
  if (revents & (POLLIN | POLLHUP | POLLERR)) return s.Receive(onFrame, onReadEnd);
  return true;
}

}  // namespace CorvelBench
