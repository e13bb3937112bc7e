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

}  // namespace Corvel
}  // namespace Kestro
