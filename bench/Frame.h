// The frame of the raw-socket systems and the Qt relay: an 8-byte header and
// the payload.
#pragma once

#include <QByteArray>
#include <cstddef>
#include <cstdint>
#include <functional>

namespace CorvelBench {

enum FrameKind : uint8_t { Hello = 1, Welcome = 2, Message = 3, Ack = 4 };
constexpr uint8_t toAll = 255;
constexpr size_t frameHeaderSize = 8;

struct FrameHeader {
  uint32_t length = 0;  // of the payload
  uint8_t kind = 0, dst = 0, src = 0;
};

void WriteHeader(char* out, const FrameHeader& header);
// The header at data, which holds at least frameHeaderSize bytes.
FrameHeader ReadHeader(const char* data);
QByteArray MakeFrame(const FrameHeader& header, const QByteArray& payload);

using FrameCallback = std::function<void(const FrameHeader&, const char* payload)>;
// Calls back for every complete frame at the start of data; returns the bytes used.
size_t ParseFrames(const char* data, size_t size, const FrameCallback& onFrame);

}  // namespace CorvelBench
