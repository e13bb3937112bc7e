#!/usr/bin/env bash
# Builds the Debian packages from a copy of the tree (dpkg-buildpackage
# -us -uc -b, without the test suite: CI runs it from the tree), holds them
# to lintian's errors, unpacks them with dpkg -x into a scratch root and
# builds examples/consumer against each library pair, by CMake and by
# pkg-config; the two programs of each pair then exchange a message. The
# unpacked tool shows its version, manual page and completions.
#   debian.sh SOURCE-DIR [JOBS]
#   CORVEL_IDLE_BUILDS=1   builds (and lintian) take only CPU time that
#                          nothing else wants: CI runs this beside its suites.
#                          The exchange, which has a time-out, does not.
source "$(dirname "$0")/lib.sh"
src=$(cd "$1" && pwd) jobs=${2:-$(nproc)}
tree=$scratch/corvel root=$scratch/root
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
idle() { if [[ ${CORVEL_IDLE_BUILDS:-} == 1 ]]; then chrt --idle 0 "$@"; else "$@"; fi; }

# The tracked and new files as they are now, not a build folder.
mkdir -p "$tree" "$root"
if git -C "$src" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  (cd "$src" && git ls-files -z --cached --others --exclude-standard | xargs -0 cp --parents -t "$tree")
else
  tar -C "$src" --exclude='./build*' --exclude=./.git -cf - . | tar -C "$tree" -xf -
fi

(cd "$tree" && idle env DEB_BUILD_OPTIONS="nocheck parallel=$jobs" dpkg-buildpackage -us -uc -b) \
  >"$scratch/build.log" 2>&1 || { tail -50 "$scratch/build.log"; fail "dpkg-buildpackage failed"; }
changes=$(ls "$scratch"/corvel_*.changes)
idle lintian --fail-on error --tag-display-limit 0 "$changes" | tee "$scratch/lintian.log" ||
  fail "lintian found errors"

want="corvel libcorvel-dev libcorvel-qt6-0.1 libcorvel-qt6-dev libcorvel0.1"
got=$(for deb in "$scratch"/*.deb; do dpkg-deb -f "$deb" Package; done | grep -v dbgsym | sort | tr '\n' ' ')
[[ $got == "$want " ]] || fail "packages [$got], want [$want]"
for deb in "$scratch"/*.deb; do dpkg -x "$deb" "$root"; done
libdir=$root/usr/lib/$multiarch

# What each package holds.
deb_has() {
  local listing
  listing=$(dpkg-deb -c "$scratch/$1"_*.deb)
  grep -Eq -- "$2" <<<"$listing" || fail "$1 has no $2"
}
deb_has libcorvel0.1 "/libCorvel\.so\.0\.1 -> "
deb_has libcorvel0.1 "/libCorvel\.so\.0\.1\.0$"
deb_has libcorvel-dev "/include/Corvel/Corvel\.h$"
deb_has libcorvel-dev "/cmake/Corvel/CorvelConfig\.cmake$"
deb_has libcorvel-dev "/pkgconfig/corvel\.pc$"
deb_has libcorvel-qt6-0.1 "/libCorvel-qt6\.so\.0\.1 -> "
deb_has libcorvel-qt6-dev "/pkgconfig/corvel-qt6\.pc$"
deb_has libcorvel-qt6-dev "/cmake/Corvel-qt6/Corvel-qt6Config\.cmake$"
deb_has corvel "/usr/bin/corvel$"
deb_has corvel "/man1/corvel\.1\.gz$"
deb_has corvel "/bash-completion/completions/corvel$"
deb_has corvel "/zsh/vendor-completions/_corvel$"

version=$(LD_LIBRARY_PATH=$libdir "$root/usr/bin/corvel" --version)
[[ $version == "corvel "* ]] || fail "the packaged corvel does not run: $version"
zgrep -q '^\.SH FILES' "$root/usr/share/man/man1/corvel.1.gz" || fail "no FILES in corvel(1)"

# consume PACKAGE: both builds of examples/consumer against the unpacked root.
consume() {
  local package=$1 out=$scratch/consumer-$1 pc
  pc=$(echo "$package" | tr '[:upper:]' '[:lower:]')
  idle cmake -S "$src/examples/consumer" -B "$out" -G Ninja -DCMAKE_PREFIX_PATH="$root/usr" \
    -DCORVEL_PACKAGE="$package" >"$out.log" 2>&1 || { cat "$out.log"; fail "find_package($package)"; }
  idle cmake --build "$out" >>"$out.log" 2>&1 || { cat "$out.log"; fail "$package: the consumer did not build"; }
  grep -q "^${package}_DIR:PATH=$root/usr/" "$out/CMakeCache.txt" ||
    fail "$package was not found in the unpacked root"

  local flags
  flags=$(PKG_CONFIG_PATH=$libdir/pkgconfig pkg-config --cflags --libs "$pc")
  [[ $flags == *"-I$root/"* ]] || fail "$pc.pc does not point into the unpacked root: $flags"
  # shellcheck disable=SC2086
  idle c++ -std=c++17 -o "$out/pc-consumer" "$src/examples/consumer/main.cpp" $flags ||
    fail "$package: the pkg-config build failed"

  local context=debian-$pc-$$-$RANDOM
  LD_LIBRARY_PATH=$libdir "$out/corvel-consumer" "$context" ping >"$out.ping" 2>&1 &
  pids+=($!)
  LD_LIBRARY_PATH=$libdir "$out/pc-consumer" "$context" pong >"$out.pong" 2>&1 ||
    { cat "$out".p*; fail "$package: pong failed"; }
  wait "${pids[-1]}" || { cat "$out".p*; fail "$package: ping failed"; }
  grep -q '^ping: got "pong" from pong$' "$out.ping" || fail "$package: ping did not hear pong"
  echo "debian: $package from the packages: built by CMake and pkg-config ($flags), ping and pong talked"
}
consume Corvel
consume Corvel-qt6
echo "debian: $got built, lintian clean of errors, unpacked and consumed"
