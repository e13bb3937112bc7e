#!/usr/bin/env bash
# Installs what is missing, builds, and runs the benchmark; arguments go to
# corvel-bench (e.g. --quick, --json, --systems corvel,dbus).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/bootstrap.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" --target corvel-bench
exec build/bench/corvel-bench "$@"
