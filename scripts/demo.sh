#!/usr/bin/env bash
# Installs what is missing, builds Kestrin, installs it (under /usr/local, as root or through sudo) and
# runs its main job as the user who started the script: kestrinctl schedules a wake-up ten minutes ahead
# through the installed set-user-ID helper (the event store at its default path, the RTC alarm when the
# machine has one), lists it and cancels it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
# A build of its own, of what gets installed only (no tests, no benchmarks).
build=build/demo
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTRIN_BUILD_TESTS=OFF \
    -DKESTRIN_BUILD_BENCH=OFF >/dev/null
cmake --build "$build"
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
$sudo cmake --install "$build" >/dev/null
prefix=$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$build/CMakeCache.txt")
kestrinctl="$prefix/bin/kestrinctl"
set -x
"$kestrinctl" schedule --in 10m --id org.kestrin.demo
"$kestrinctl" list
"$kestrinctl" cancel --id org.kestrin.demo
"$kestrinctl" list
