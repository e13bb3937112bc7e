// The parent process: starts each system's processes in turn, relays the
// driver's phases, samples every process's CPU time and gathers the rows.
#pragma once

#include "Options.h"

namespace bench {

int RunBenchmarks(const Options& options);

}  // namespace bench
