// corvel-bench: without "--role" it is the parent that runs every
// measurement; with it, one endpoint process of one system.
#include <CorvelVersion.h>

#include <QtGlobal>
#include <cstdio>

#include "Options.h"
#include "Runner.h"
#include "Systems.h"

int main(int argc, char** argv) {
  if (CorvelBench::IsRoleInvocation(argc, argv)) return CorvelBench::RunRole(argc, argv);
  CorvelBench::Options options;
  std::string error = CorvelBench::ParseOptions(argc, argv, options);
  if (error.empty()) error = CorvelBench::CheckSystems(options);
  if (!error.empty()) {
    std::fprintf(stderr, "corvel-bench: %s; see corvel-bench --help\n", error.c_str());
    return 2;
  }
  if (options.help) {
    CorvelBench::PrintUsage();
    return 0;
  }
  if (options.version) {
    std::printf("corvel-bench %s (Qt %s)\n", CORVEL_VERSION_STRING, QT_VERSION_STR);
    return 0;
  }
  return CorvelBench::RunBenchmarks(options);
}
