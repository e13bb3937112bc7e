// A non-blocking AF_UNIX stream socket carrying frames, for the raw-socket
// systems. What the kernel refuses waits in the socket's backlog for POLLOUT.
#pragma once

#include <sys/uio.h>
#include <sys/un.h>

#include <string>
#include <utility>
#include <vector>

#include "Frame.h"

namespace CorvelBench {

// Past this much backlog a sender stops and waits for its reader.
constexpr size_t backlogLimit = 8 << 20;

bool FillAddress(const std::string& path, sockaddr_un& addr);

class FrameSocket {
 public:
  explicit FrameSocket(int fd);
  ~FrameSocket();
  FrameSocket(const FrameSocket&) = delete;
  FrameSocket& operator=(const FrameSocket&) = delete;

  int Fd() const { return fd; }
  size_t Backlog() const { return pending.size() - pendingStart; }

  // One frame with one writev. False when the peer has gone.
  bool Send(const FrameHeader& header, const char* payload);
  // Frames collected with Queue, all with one writev (split only at IOV_MAX).
  // The payloads must stay valid until SendQueued.
  void Queue(const FrameHeader& header, const char* payload);
  bool SendQueued();
  bool Flush();
  // Reads what the kernel has and calls onFrame for every whole frame, then
  // onReadEnd while the payloads are still valid. False when the peer has gone.
  bool Receive(const FrameCallback& onFrame, const std::function<void()>& onReadEnd = nullptr);

  // From now on a message of at least minBodyBytes is read from the kernel
  // straight into the buffer handed to onBody, as Corvel's member reads a
  // large payload (the storage reused once onBody's receiver let go of it);
  // onFrame gets the other frames, onReadEnd follows each delivered body.
  using BodyCallback = std::function<void(const FrameHeader&, const QByteArray& body)>;
  static constexpr uint32_t minBodyBytes = 64 << 10;
  void ReadBodiesInPlace(BodyCallback onBody);

 private:
  bool WriteFrom(iovec* iov, size_t count, size_t total);
  void BeginBody();
  bool ContinueBody(const std::function<void()>& onReadEnd);

  int fd;
  std::vector<char> chunk = std::vector<char>(256 << 10);
  std::string incoming, pending;
  size_t pendingStart = 0;
  std::vector<std::pair<FrameHeader, const char*>> queued;
  BodyCallback onBody;
  FrameHeader bodyHeader;
  QByteArray body, spares[2];
  size_t bodyGot = 0;
  bool inBody = false;
};

short Events(const FrameSocket& s);
// Writes out the backlog on POLLOUT and reads on POLLIN; false when the peer has gone.
bool Serviced(FrameSocket& s, short revents, const FrameCallback& onFrame,
              const std::function<void()>& onReadEnd = nullptr);

}  // namespace CorvelBench
