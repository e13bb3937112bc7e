// CRC-16/X-25, the checksum of both a packet's header and its body.
#pragma once

#include <QByteArray>
#include <QtGlobal>

namespace Kestro {
namespace Corvel {

quint16 Checksum(const char* data, qint64 size);
inline quint16 Checksum(const QByteArray& bytes) {
  return Checksum(bytes.constData(), bytes.size());
}

}  // namespace Corvel
}  // namespace Kestro
