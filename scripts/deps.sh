#!/usr/bin/env bash
# Installs the Debian packages that building and testing Kestrin need, when any is missing.
# Sourced by the other scripts; safe to run again.
set -euo pipefail

kestrin_packages=(
  g++ cmake ninja-build pkg-config python3
  libgtest-dev libgmock-dev libbenchmark-dev
  libexpat1-dev libplist-dev
  clang-tidy
  # The fuzz preset: clang with libFuzzer and the sanitizer run-times (scripts/fuzz.sh).
  clang libclang-rt-dev
  dosfstools
  polkitd pkexec dbus
  libcli11-dev sudo lintian
  # The package test compiles kestrin/kestrin.h beside X11's Intrinsic.h and checks the manual pages.
  libxt-dev groff-base
)

kestrin_install_missing() {
  local missing=() pkg
  for pkg in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
      missing+=("$pkg")
    fi
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "Installing: ${missing[*]}"
  local sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

kestrin_install_missing "${kestrin_packages[@]}" "$@"
