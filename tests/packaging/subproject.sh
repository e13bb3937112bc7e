#!/usr/bin/env bash
# A parent project that add_subdirectory()s Corvel with BUILD_TESTING=OFF and
# no GTest to be found: only the library is built, and the tool only when
# asked for.
#   subproject.sh SOURCE-DIR QT-MAJOR CXX
source "$(dirname "$0")/lib.sh"
src=$1 major=$2 cxx=$3
parent=$scratch/parent build=$scratch/build
mkdir -p "$parent"
cat >"$parent/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.16)
project(Parent LANGUAGES CXX)
include(CTest)
add_subdirectory("$src" corvel)
add_executable(parent main.cpp)
target_link_libraries(parent PRIVATE Corvel::Corvel)
CMAKE
cat >"$parent/main.cpp" <<'CPP'
#include <Corvel.h>
#include <CorvelVersion.h>
int main() { return CORVEL_VERSION_STRING[0] == '\0'; }
CPP

# The parent's build type None (as Debian's builds use) leaves the flags to
# the parent, here none: what is built is the point, and it builds in half
# the time of an optimised build with debug information. A unity build, as a
# parent may ask for, halves it again; the library and the tool then also
# show that their sources compile together.
configure() {
  cmake -S "$parent" -B "$build" -G Ninja -DCMAKE_CXX_COMPILER="$cxx" -DBUILD_TESTING=OFF \
    -DCMAKE_BUILD_TYPE=None -DCMAKE_UNITY_BUILD=ON \
    -DCORVEL_QT_MAJOR="$major" -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON "$@" >"$scratch/configure.log" ||
    { cat "$scratch/configure.log"; fail "the parent project did not configure"; }
}
# names: its arguments, sorted as built prints them.
names() { printf '%s\n' "$@" | LC_ALL=C sort | tr '\n' ' '; }
# built: the executables and shared libraries in the build tree, by name.
built() {
  find "$build" \( -type f -perm -u+x -o -name '*.so*' \) ! -path '*/CMakeFiles/*' -printf '%f\n' | LC_ALL=C sort | tr '\n' ' '
}

configure
cmake --build "$build" --parallel 4 >"$scratch/build.log" || { cat "$scratch/build.log"; fail "build failed"; }
suffix=$([[ $major == 6 ]] && echo -qt6 || true)
libs=("libCorvel$suffix.so" "libCorvel$suffix.so.0.1" "libCorvel$suffix.so.0.1.0")
want=$(names "${libs[@]}" parent)
[[ $(built) == "$want" ]] || fail "built [$(built)], want [$want]"
tests=$(cd "$build" && ctest -N | sed -n 's/^Total Tests: //p')
[[ $tests == 0 ]] || fail "$tests tests configured"

configure -DCORVEL_BUILD_TOOLS=ON
cmake --build "$build" --parallel 4 >"$scratch/build.log" || { cat "$scratch/build.log"; fail "build failed"; }
want=$(names "${libs[@]}" parent "corvel$suffix" corvel-docs)
[[ $(built) == "$want" ]] || fail "built [$(built)] with tools, want [$want]"
echo "subproject: built [$(built)]"

# Top-level with BUILD_TESTING=OFF: the library alone, too (the tool and the
# examples follow BUILD_TESTING unless asked for). What the build would link:
top=$scratch/top
cmake -S "$src" -B "$top" -G Ninja -DCMAKE_CXX_COMPILER="$cxx" -DBUILD_TESTING=OFF \
  -DCORVEL_QT_MAJOR="$major" -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON >"$scratch/top.log" ||
  { cat "$scratch/top.log"; fail "the top-level build did not configure"; }
linked=$(ninja -C "$top" -t targets all | sed -n 's/: CXX_\(EXECUTABLE\|SHARED_LIBRARY\)_LINKER.*//p' |
  xargs -rn1 basename | LC_ALL=C sort | tr '\n' ' ')
[[ $linked == "libCorvel$suffix.so.0.1.0 " ]] || fail "BUILD_TESTING=OFF links [$linked]"
echo "subproject: top-level with BUILD_TESTING=OFF links [$linked]"
