// corvel-bench: without "--role" it is the parent that runs every
// measurement; with it, one endpoint process of one system.
#include "Options.h"
#include "Runner.h"
#include "Systems.h"

int main(int argc, char** argv) {
  if (bench::IsRoleInvocation(argc, argv)) return bench::RunRole(argc, argv);
  bench::Options options;
  if (!bench::ParseOptions(argc, argv, options)) return 2;
  return bench::RunBenchmarks(options);
}
