#include "LogLine.h"

#include <QLoggingCategory>
#include <atomic>
#include <string>

#include "Corvel.h"

namespace Kestro {
namespace Corvel {

namespace {

// Read by every thread that logs; set once by RouteLogToQt.
std::atomic<bool> routedToQt{false};

Q_LOGGING_CATEGORY(corvelCategory, "kestro.corvel")

}  // namespace

void RouteLogToQt() { routedToQt = true; }

LogLine::LogLine(const char* file, int line, google::LogSeverity severity)
    : file(file), line(line), severity(severity) {
  if (routedToQt) {
    toQt.emplace();
  } else {
    toGlog.emplace(file, line, severity);
  }
}

// The category's own check decides, so QT_LOGGING_RULES filters the lines.
LogLine::~LogLine() {
  if (!toQt) return;
  const std::string text = toQt->str();
  const QMessageLogger logger(file, line, nullptr);
  if (severity == google::GLOG_INFO) {
    logger.info(corvelCategory(), "%s", text.c_str());
  } else if (severity == google::GLOG_WARNING) {
    logger.warning(corvelCategory(), "%s", text.c_str());
  } else {
    logger.critical(corvelCategory(), "%s", text.c_str());
  }
}

std::ostream& LogLine::stream() {
  return toQt ? static_cast<std::ostream&>(*toQt) : toGlog->stream();
}

}  // namespace Corvel
}  // namespace Kestro
