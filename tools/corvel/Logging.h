// glog for the tool: never a log file; on stderr only with --verbose.
#pragma once

namespace CorvelTool {

void InitLogging(const char* programName, bool verbose);

}  // namespace CorvelTool
