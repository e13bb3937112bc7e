#!/usr/bin/env bash
# Builds the fuzz targets with clang and runs each for a bounded time on a copy
# of its seed corpus. Fails on any crash, leak, hang or undefined behaviour.
#   scripts/fuzz.sh [build-dir]      (default: build-fuzz in the source tree)
#   CORVEL_FUZZ_SECONDS=60           run time of each target in seconds
#   CORVEL_BUILD_ONLY=1              builds, and runs no target
set -euo pipefail
cd "$(dirname "$0")/.."
source_dir=$PWD
build=${1:-$source_dir/build-fuzz}
seconds=${CORVEL_FUZZ_SECONDS:-60}

source scripts/tree-lock.sh
lock_tree "$build"
# A unity build, as in scripts/test.sh: the instrumented library in a few
# batches instead of a file at a time.
CC=clang CXX=clang++ cmake -S "$source_dir" -B "$build" -G Ninja \
  -DCORVEL_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_UNITY_BUILD=ON >/dev/null
cmake --build "$build" --target corvel_fuzz_protocol corvel_fuzz_server
unlock_tree
build_only && exit 0

# run_fuzzer TARGET CORPUS [libFuzzer options...]
run_fuzzer() {
  local target=$1 corpus_name=$2
  shift 2
  # The fuzzer adds to its corpus; the committed seeds stay as they are.
  local corpus=$build/fuzz-corpus/$corpus_name
  local artifacts=$build/fuzz-artifacts/$corpus_name
  rm -rf "$corpus"
  mkdir -p "$corpus" "$artifacts"
  cp "$source_dir"/fuzz/corpus/"$corpus_name"/* "$corpus"/

  local log=$build/$target.log rc
  set +e
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
  UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    "$build/fuzz/$target" -max_total_time="$seconds" -print_final_stats=1 \
    -artifact_prefix="$artifacts/" "$@" "$corpus" >"$log" 2>&1
  rc=$?
  set -e

  echo "--- $target: last lines of $log"
  grep -E '^#[0-9]+' "$log" | tail -n 3 || true
  grep -E '^Done |stat::number_of_executed_units|stat::peak_rss_mb' "$log" || true
  if ((rc != 0)); then
    echo "FUZZ FAILURE in $target (exit $rc); see $log and $artifacts" >&2
    grep -E 'ERROR|SUMMARY|runtime error|timeout' "$log" | head -n 20 >&2 || true
    exit "$rc"
  fi
  echo "fuzz: $target: no crash, leak, hang or undefined behaviour in ${seconds}s"
}

# Both at once, a core each; their reports are printed in order afterwards.
run_fuzzer corvel_fuzz_protocol packet -dict="$source_dir/fuzz/packet.dict" >"$build/protocol.report" 2>&1 &
protocol=$!
# A live server may sit in its documented waits (up to 30 s) on an input; a
# hang is anything longer.
run_fuzzer corvel_fuzz_server server -timeout=40 >"$build/server.report" 2>&1 &
server=$!
status=0
wait "$protocol" || status=$?
cat "$build/protocol.report"
wait "$server" || status=$?
cat "$build/server.report"
exit "$status"
