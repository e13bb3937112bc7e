// Logging of the library: every line shows the library's one public source
// unit (or IOUtils for the blocking read), whichever file wrote it, so that
// log readers and filters see one stable name.
#pragma once

#include <glog/logging.h>

#include <QByteArray>
#include <QString>
#include <ostream>

#include "LogLine.h"

#define CORVEL_LOG_AT(file, severity) \
  ::Kestro::Corvel::LogLine(file, __LINE__, ::google::GLOG_##severity).stream()

#define CORVEL_LOG(severity) CORVEL_LOG_AT("App/IPC/Corvel/Corvel.cpp", severity)
#define CORVEL_IO_LOG(severity) CORVEL_LOG_AT("App/IPC/Corvel/IOUtils.cpp", severity)

namespace Kestro {
namespace Corvel {

// Names are written as their UTF-8 bytes. Found by the library's own code,
// which lives in this namespace; nothing outside it sees them.
inline std::ostream& operator<<(std::ostream& out, const QByteArray& bytes) {
  return out.write(bytes.constData(), bytes.size());
}

inline std::ostream& operator<<(std::ostream& out, const QString& text) {
  return out << text.toUtf8();
}

// A name from the application or from a peer, written with its control bytes
// as \xHH: a newline in a client name must not start a log line of its own,
// nor an escape sequence drive the terminal that shows the log.
struct LogSafeText {
  QByteArray bytes;
};

inline LogSafeText LogSafe(const QByteArray& bytes) { return {bytes}; }
inline LogSafeText LogSafe(const QString& text) { return {text.toUtf8()}; }

inline std::ostream& operator<<(std::ostream& out, const LogSafeText& text) {
  static const char hex[] = "0123456789abcdef";
  for (const char c : text.bytes) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) {
      out << "\\x" << hex[byte >> 4] << hex[byte & 15];
    } else {
      out.put(c);
    }
  }
  return out;
}

}  // namespace Corvel
}  // namespace Kestro
