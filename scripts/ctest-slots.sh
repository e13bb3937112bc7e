# Sourced by the scripts that run the suite. Most test cases spend their time
# in waits with the CPU idle, so ctest runs several at a time for each core;
# a case that keeps a core busy declares as many processors as there are
# cases a core (PROCESSORS 4, tests/CMakeLists.txt), so it takes a whole
# core's share of the slots and no more of them run at once than cores.
#   ctest_in_slots CORES CASES-PER-CORE [ctest arguments...]   (in the build folder)
ctest_in_slots() {
  local cores=$1 perCore=$2
  shift 2
  ctest -j "$((cores * perCore))" "$@"
}
