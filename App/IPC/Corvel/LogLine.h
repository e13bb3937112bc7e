// One log line of the library, on its way to glog or, once the application
// asked for it, to Qt's logging under the category "kestro.corvel".
#pragma once

#include <glog/logging.h>

#include <optional>
#include <ostream>
#include <sstream>

namespace Kestro {
namespace Corvel {

class LogLine {
 public:
  LogLine(const char* file, int line, google::LogSeverity severity);
  ~LogLine();
  LogLine(const LogLine&) = delete;
  LogLine& operator=(const LogLine&) = delete;

  std::ostream& stream();

 private:
  const char* const file;
  const int line;
  const google::LogSeverity severity;
  std::optional<google::LogMessage> toGlog;
  std::optional<std::ostringstream> toQt;
};

}  // namespace Corvel
}  // namespace Kestro
