#!/usr/bin/env bash
# Builds the protocol fuzzer with clang and runs it for a bounded time on a
# copy of the seed corpus. Fails on any crash, leak or undefined behaviour.
#   scripts/fuzz.sh [build-dir]      (default: build-fuzz in the source tree)
#   CORVEL_FUZZ_SECONDS=60           run time in seconds
set -euo pipefail
cd "$(dirname "$0")/.."
source_dir=$PWD
build=${1:-$source_dir/build-fuzz}
seconds=${CORVEL_FUZZ_SECONDS:-60}
target=corvel_fuzz_protocol

CC=clang CXX=clang++ cmake -S "$source_dir" -B "$build" -G Ninja \
  -DCORVEL_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target "$target"

# The fuzzer adds to its corpus; the committed seeds stay as they are.
corpus=$build/fuzz-corpus/packet
artifacts=$build/fuzz-artifacts
rm -rf "$corpus"
mkdir -p "$corpus" "$artifacts"
cp "$source_dir"/fuzz/corpus/packet/* "$corpus"/

log=$build/fuzz-protocol.log
set +e
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  "$build/fuzz/$target" -max_total_time="$seconds" -print_final_stats=1 \
  -dict="$source_dir/fuzz/packet.dict" -artifact_prefix="$artifacts/" "$corpus" >"$log" 2>&1
rc=$?
set -e

echo "--- $target: last lines of $log"
grep -E '^#[0-9]+' "$log" | tail -n 3 || true
grep -E '^Done |stat::number_of_executed_units|stat::peak_rss_mb' "$log" || true
if ((rc != 0)); then
  echo "FUZZ FAILURE (exit $rc); see $log and $artifacts" >&2
  grep -E 'ERROR|SUMMARY|runtime error' "$log" | head -n 20 >&2 || true
  exit "$rc"
fi
echo "fuzz: no crash, leak or undefined behaviour in ${seconds}s"
