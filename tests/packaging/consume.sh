#!/usr/bin/env bash
# Installs a build into a fresh prefix and uses it as an application would:
# examples/consumer through find_package, the same file compiled by hand
# through pkg-config; the two exchange a message. The library exports
# Context, Listener, SingleInstance and RouteLogToQt and nothing else. A far newer version than
# the installed one is refused, and so is another 0.x minor version.
#   consume.sh SOURCE-DIR BUILD-DIR PACKAGE VERSION CXX
source "$(dirname "$0")/lib.sh"
src=$1 build=$2 package=$3 installed=$4 cxx=$5
prefix=$scratch/prefix
# The builds take only the CPU other tests leave idle; the two programs run at
# the normal priority, as their exchange has a time limit.
low=(nice -n 19)

"${low[@]}" cmake --install "$build" --prefix "$prefix" >"$scratch/install.log"
config=$(find "$prefix" -name "${package}Config.cmake")
[[ -n $config ]] || fail "no ${package}Config.cmake installed"
pcdir=$(dirname "$(find "$prefix" -name "${package,,}.pc")")
libdir=$(dirname "$pcdir")

library=$(find "$prefix" -name "lib${package}.so.*" -type f)
[[ -f $library ]] || fail "no lib${package}.so.* installed"
exported=$(nm -D --defined-only -C "$library" | cut -d' ' -f3-)
class='Kestro::Corvel::(Context|Listener|SingleInstance)'
allowed="^($class::~?[A-Za-z_][A-Za-z0-9_]*(\(.*)?( const)?|(typeinfo|typeinfo name|vtable) for $class|Kestro::Corvel::RouteLogToQt\(\))$"
others=$(grep -Ev -- "$allowed" <<<"$exported" || true)
[[ -z $others ]] || fail "exported beyond the public API: $others"
for name in Context Listener SingleInstance; do
  grep -q "^vtable for Kestro::Corvel::$name$" <<<"$exported" || fail "$name is not exported"
done
grep -qx 'Kestro::Corvel::RouteLogToQt()' <<<"$exported" || fail "RouteLogToQt is not exported"
echo "packaging: $(wc -l <<<"$exported") symbols exported, all of Context, Listener, SingleInstance, RouteLogToQt"

"${low[@]}" cmake -S "$src/examples/consumer" -B "$scratch/consumer" -DCMAKE_CXX_COMPILER="$cxx" \
  -DCMAKE_PREFIX_PATH="$prefix" -DCORVEL_PACKAGE="$package" >"$scratch/consumer.log" ||
  { cat "$scratch/consumer.log"; fail "find_package($package) failed"; }
"${low[@]}" cmake --build "$scratch/consumer" >>"$scratch/consumer.log" ||
  { cat "$scratch/consumer.log"; fail "the consumer did not build"; }

flags=$(PKG_CONFIG_PATH=$pcdir pkg-config --cflags --libs "${package,,}")
echo "pkg-config: $flags"
# shellcheck disable=SC2086
"${low[@]}" "$cxx" -std=c++17 -o "$scratch/pc-consumer" "$src/examples/consumer/main.cpp" $flags
# The installed SingleInstance.h, with a program of the same flags.
printf '#include <SingleInstance.h>\nint main() { return Kestro::Corvel::SingleInstance("x").IsPrimary() ? 0 : 1; }\n' >"$scratch/single.cpp"
# shellcheck disable=SC2086
"${low[@]}" "$cxx" -std=c++17 -o "$scratch/single" "$scratch/single.cpp" $flags

context=consume-$$-$RANDOM
"$scratch/consumer/corvel-consumer" "$context" ping >"$scratch/ping.out" 2>&1 &
ping=$!
pids+=("$ping")
LD_LIBRARY_PATH=$libdir "$scratch/pc-consumer" "$context" pong >"$scratch/pong.out" 2>&1 ||
  { cat "$scratch"/*.out; fail "the pkg-config program failed"; }
wait "$ping" || { cat "$scratch"/*.out; fail "the find_package program failed"; }
cat "$scratch/ping.out" "$scratch/pong.out"
grep -q '^ping: got "pong" from pong$' "$scratch/ping.out" || fail "ping did not hear pong"
grep -q '^pong: got "ping" from ping$' "$scratch/pong.out" || fail "pong did not hear ping"

# find_package(<package> VERSION) from a project of its own.
mkdir -p "$scratch/version"
cat >"$scratch/version/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.16)
project(VersionCheck LANGUAGES CXX)
find_package($package \${WANTED} QUIET)
message(STATUS "found=\${${package}_FOUND}")
CMAKE
found() {
  cmake -S "$scratch/version" -B "$scratch/version/build-$1" -DCMAKE_CXX_COMPILER="$cxx" \
    -DCMAKE_PREFIX_PATH="$prefix" -DWANTED="$1" | sed -n 's/^-- found=//p'
}
[[ $(found 9.0) != 1 ]] || fail "find_package($package 9.0) was accepted"
# 0.x: another minor version may have another ABI.
[[ $(found 0.0) != 1 ]] || fail "find_package($package 0.0) was accepted"
[[ $(found "$installed") == 1 ]] || fail "find_package($package $installed) was refused"
echo "packaging: $package $installed installed, found, built by CMake and pkg-config; 9.0 and 0.0 refused"
