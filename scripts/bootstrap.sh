#!/usr/bin/env bash
# Installs, only where missing, the Debian packages that building, testing,
# fuzzing, benchmarking and the Debian packages need. apt-get update runs only when something is missing.
set -euo pipefail

packages=(
  cmake ninja-build g++ clang libclang-rt-14-dev clang-format lld
  qtbase5-dev qtbase5-dev-tools libqt5dbus5
  qt6-base-dev qt6-base-dev-tools libqt6dbus6 pkg-config
  libgoogle-glog-dev libboost-chrono-dev libgtest-dev
  dbus-daemon procps groff-base util-linux zsh doxygen
  debhelper lintian dpkg-dev
)

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done

if ((${#missing[@]})); then
  echo "bootstrap: installing ${missing[*]}"
  sudo_cmd=()
  [[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
