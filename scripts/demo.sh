#!/usr/bin/env bash
# Installs what is missing, builds the corvel tool and runs its demo: three
# member processes talk, lose their host, elect a new one and talk again.
# Extra arguments go to `corvel demo` (for example --json or --verbose).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/bootstrap.sh

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" --target corvel
exec build/tools/corvel/corvel demo "$@"
