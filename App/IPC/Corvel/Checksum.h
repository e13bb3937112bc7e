// CRC-16/X-25, the checksum of both a packet's header and its body.
#pragma once

#include <QByteArray>
#include <QtGlobal>

namespace Kestro {
namespace Corvel {

quint16 Checksum(const char* data, qint64 size);
// The checksum of a head followed by data, given the head's checksum: a
// checksum taken in parts (0 is that of no bytes).
quint16 ChecksumOn(quint16 checksumOfHead, const char* data, qint64 size);

// The ways to take it, slowest first, each giving the same result: a byte
// table, carry-less multiplication on four 128-bit lanes, and on sixteen in
// 512-bit registers. The others take the fastest this CPU supports.
enum class ChecksumPath { Tables, Folding, WideFolding };
bool Supports(ChecksumPath path);
quint16 ChecksumOn(ChecksumPath path, quint16 checksumOfHead, const char* data, qint64 size);

inline quint16 Checksum(const QByteArray& bytes) {
  return Checksum(bytes.constData(), bytes.size());
}

// The checksum of newHead followed by tailSize bytes, given the checksum of
// oldHead followed by the same bytes: the CRC is linear, so the tail's share
// is moved over without a pass over the tail.
quint16 ChecksumWithNewHead(quint16 withOldHead, const char* oldHead, qint64 oldHeadSize,
                            const char* newHead, qint64 newHeadSize, qint64 tailSize);

}  // namespace Corvel
}  // namespace Kestro
