/*
 * Packs and unpacks the header that goes before a payload, and cuts a run of received bytes into
 * whole frames.
 */
#include "Frame.h"

#include <cstring>

namespace CorvelBench {

void WriteHeader(char* out, const FrameHeader& header) {
  // The length keeps the machine's own byte order, so both ends must share it.
  std::memcpy(out, &header.length, 4);
  out[4] = char(header.kind);
  out[5] = char(header.dst);
  out[6] = char(header.src);
  out[7] = 0;
}

FrameHeader ReadHeader(const char* data) {
  FrameHeader header;
  std::memcpy(&header.length, data, 4);
  header.kind = uint8_t(data[4]);
  header.dst = uint8_t(data[5]);
  header.src = uint8_t(data[6]);
  return header;
}

QByteArray MakeFrame(const FrameHeader& header, const QByteArray& payload) {
  QByteArray frame(int(frameHeaderSize + payload.size()), Qt::Uninitialized);
  WriteHeader(frame.data(), header);
  std::memcpy(frame.data() + frameHeaderSize, payload.constData(), size_t(payload.size()));
  return frame;
}

size_t ParseFrames(const char* data, size_t size, const FrameCallback& onFrame) {
  size_t used = 0;
  while (size - used >= frameHeaderSize) {
    const FrameHeader header = ReadHeader(data + used);
    // Compares what is left instead of adding length, which keeps a huge length from overflowing.
    // With 20 bytes and a length of 16, 12 remain after the header, so 0 bytes are used.
    if (size - used - frameHeaderSize < header.length) break;
    onFrame(header, data + used + frameHeaderSize);
    used += frameHeaderSize + header.length;
  }
  return used;
}

}  // namespace CorvelBench
