// The parent process: starts each system's processes in turn, relays the
// driver's phases, samples every process's CPU time and gathers the rows.
#pragma once

#include <string>

#include "Options.h"

namespace CorvelBench {

// Empty, or the one-line reason a named system is unknown.
std::string CheckSystems(const Options& options);
int RunBenchmarks(const Options& options);

}  // namespace CorvelBench
