# Sourced by the scripts that run the suite. Most test cases spend their time
# in waits with the CPU idle, so ctest runs several at a time for each core;
# the cases that keep a core busy (RESOURCE_GROUPS cpus:1) get one "cpus"
# slot a core from the resource spec written here, so no more of them run at
# once than there are cores.
#   ctest_in_slots CORES CASES-PER-CORE [ctest arguments...]   (in the build folder)
ctest_in_slots() {
  local cores=$1 perCore=$2
  shift 2
  printf '{"version": {"major": 1, "minor": 0}, "local": [{"cpus": [{"id": "0", "slots": %d}]}]}\n' \
    "$cores" >ctest-resources.json
  ctest -j "$((cores * perCore))" --resource-spec-file ctest-resources.json "$@"
}
