#!/usr/bin/env bash
# Installs what is missing, builds everything and runs the whole test suite.
#   scripts/test.sh [5|6]    the Qt major (default 5); Qt 6 builds in build-qt6
#   CORVEL_BUILD_ONLY=1      builds, and runs no test
# The Qt 6 run also meets the Qt 5 build's corvel tool when build/ has one.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/bootstrap.sh
jobs=$(nproc)
major=${1:-5}
options=(-DCORVEL_QT_MAJOR="$major")
case "$major" in
  5) build=build ;;
  6)
    build=build-qt6
    qt5Tool=$PWD/build/tools/corvel/corvel
    if [[ -x $qt5Tool ]]; then
      options+=(-DCORVEL_INTEROP_QT5_TOOL="$qt5Tool")
    else
      echo "test: no Qt 5 build in build/, so no Qt 5/Qt 6 interop test" >&2
    fi
    ;;
  *)
    echo "usage: $0 [5|6]" >&2
    exit 2
    ;;
esac

# A unity build: the sources of each target compiled together in batches
# parse Qt's headers a few times instead of once a file, which on two cores
# takes the build from two minutes to one. The packages and an install of
# one's own build the files one by one, as CMake does by default.
source scripts/tree-lock.sh
lock_tree "$build"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_UNITY_BUILD=ON \
  "${options[@]}" >/dev/null
cmake --build "$build" -j "$jobs"
cmake --build "$build" --target docs  # the API reference; any Doxygen warning fails it
unlock_tree
build_only && exit 0
source scripts/ctest-slots.sh
(cd "$build" && ctest_in_slots "$jobs" 4 --output-on-failure --timeout 300)
