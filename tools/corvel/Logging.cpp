#include "Logging.h"

#include <glog/logging.h>

namespace CorvelTool {

void InitLogging(const char* programName, bool verbose) {
  // Set before the first line: glog opens its files lazily, and only when
  // it does not log to stderr.
  FLAGS_logtostderr = true;
  FLAGS_minloglevel = verbose ? google::GLOG_INFO : google::GLOG_FATAL;
  google::InitGoogleLogging(programName);
}

}  // namespace CorvelTool
