#!/usr/bin/env bash
# Builds the library and its tests with sanitizers and runs the test suite
# under them.
#   scripts/sanitize.sh [address|thread|all] [extra ctest arguments...]
# address: AddressSanitizer with UBSan and LeakSanitizer, in build-asan.
# thread:  ThreadSanitizer, in build-tsan.
# The first sanitizer that reports makes the script fail.
# CORVEL_BUILD_ONLY=1: builds, and runs no test.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

mode=${1:-all}
[[ $# -gt 0 ]] && shift
case "$mode" in
  address | thread | all) ;;
  *)
    echo "usage: $0 [address|thread|all] [ctest arguments...]" >&2
    exit 2
    ;;
esac

jobs=$(nproc)
supp="$root/tests/sanitizers"
source scripts/ctest-slots.sh
source scripts/tree-lock.sh

# Left out of sanitizer runs:
# - bench_: timed figures mean nothing under a 2-20x slow-down;
# - fuzz_: libFuzzer targets bring their own sanitizer build (-fsanitize=fuzzer);
# - Load.*: 32 member processes with 16 MiB broadcasts; sanitized, they need
#   about 8 GB of memory (ASan: 1.3 GB for the host, 0.2 GB for each member)
#   and stretch past their bounds on a small machine. The same code paths run
#   sanitized in the chaos and bad-peer tests;
# - label slow: tests that sit through the protocol's 30 s waits; they add
#   time, not coverage;
# - packaging_: they install and rebuild the library without sanitizers;
#   they check the build files, which the plain runs cover.
exclude='^(bench_|fuzz_|Load\.|packaging_)'

run_one() {
  local sanitizer=$1 dir=$2 perCore=$3
  shift 3
  echo "sanitize: $sanitizer build in $dir"
  lock_tree "$dir"
  # -O1 and line tables, as the sanitizers' own documentation advises: fast
  # enough to run, full stack traces in reports, half the build time of -O2 -g.
  # A unity build, as in scripts/test.sh.
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -gline-tables-only -DNDEBUG" \
    -DCORVEL_SANITIZE="$sanitizer" -DCORVEL_BUILD_BENCH=OFF -DCMAKE_UNITY_BUILD=ON >/dev/null
  cmake --build "$dir" -j "$jobs"
  local preload=
  if [[ $sanitizer == thread ]]; then
    # Qt is not instrumented; this library tells TSan the orderings Qt keeps
    # (see the file's comment).
    clang++ -std=c++17 -O1 -g -fPIC -shared -Wall -Wextra -o "$dir/libQtHappensBefore.so" \
      "$supp/QtHappensBefore.cpp" -Wl,--version-script="$supp/QtHappensBefore.map" -ldl
    preload=$root/$dir/libQtHappensBefore.so
  fi
  unlock_tree
  build_only && return
  local start=$SECONDS
  (cd "$dir" && LD_PRELOAD=$preload ctest_in_slots "$jobs" "$perCore" --output-on-failure \
    --timeout 600 -E "$exclude" -LE slow "$@")
  echo "sanitize: $sanitizer tests passed in $((SECONDS - start)) s"
}

# Child processes (the corvel tool run by multi-process tests) inherit these.
export ASAN_OPTIONS="halt_on_error=1:abort_on_error=1:detect_leaks=1:detect_stack_use_after_return=1:strict_string_checks=1:check_initialization_order=1:print_summary=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:suppressions=$supp/ubsan.supp"
export LSAN_OPTIONS="suppressions=$supp/lsan.supp:print_suppressions=0"
# ignore_noninstrumented_modules: accesses made by interceptors on behalf of
# uninstrumented libraries (Qt's and glib's event-loop eventfds) are not ours.
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:history_size=4:ignore_noninstrumented_modules=1:suppressions=$supp/tsan.supp"

if [[ $mode == address || $mode == all ]]; then
  run_one address build-asan 4 "$@"
fi
if [[ $mode == thread || $mode == all ]]; then
  # Under TSan the cases keep the CPU far busier: fewer at once.
  run_one thread build-tsan 2 "$@"
fi
