// The endpoint side of the raw-socket systems: frames on one FrameSocket,
// either to a relay or, for the pair, straight to the other endpoint.
#pragma once

#include <memory>
#include <string>

#include "FrameSocket.h"
#include "Transport.h"

namespace CorvelBench {

class FrameTransport : public Transport {
 public:
  // acksWhatItReads: the receiving end acknowledges everything one read
  // brought with one frame, as the pair has no relay to do it. readsInPlace:
  // large messages are read as Corvel's member reads them (FrameSocket::
  // ReadBodiesInPlace), on a socket with Corvel's send buffer.
  FrameTransport(int id, bool acksWhatItReads, bool readsInPlace = false);
  ~FrameTransport() override;

  // To a relay or to the listening end of a pair, with the Hello/Welcome greeting.
  bool Connect(const std::string& path, int deadlineMs);
  // The listening end of a pair: takes its one connection in Pump.
  bool Listen(const std::string& path);

  void Send(int to, const QByteArray& message) override { Write(uint8_t(to), message); }
  void Broadcast(const QByteArray& message) override { Write(toAll, message); }
  void Pump(int maxWaitMs) override;
  int64_t Acks() const override { return acks; }
  int64_t Failures() const override { return alive ? 0 : 1; }

 private:
  void Accept(int maxWaitMs);
  void Write(uint8_t to, const QByteArray& message);
  void OnFrame(const FrameHeader& h, const char* payload);
  void OnBody(const QByteArray& body);
  void OnReadEnd();
  void Use(int fd);

  uint8_t id;
  bool acksWhatItReads, readsInPlace;
  std::unique_ptr<FrameSocket> stream;
  int listener = -1;
  std::string listenPath;
  bool welcomed = false, alive = true;
  int64_t acks = 0;
  uint32_t unacknowledged = 0, ackCount = 0;
};

}  // namespace CorvelBench
