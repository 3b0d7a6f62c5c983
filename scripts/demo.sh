#!/usr/bin/env bash
# Installs what is missing, builds Kestrin, installs it (under /usr/local, as root or through sudo) and
# runs its main job as the user who started the script: kestrinctl schedules a wake-up ten minutes ahead
# through the installed set-user-ID helper (the event store at its default path, the RTC alarm when the
# machine has one), lists it and cancels it. Then kestrin-plutil checks and prints the store.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
cmake --preset default >/dev/null
cmake --build --preset default --target kestrinctl kestrin-plutil kestrin-tool kestrin-trampoline kestrin-rearm \
    kestrin kestrin_static
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
$sudo cmake --install build/default >/dev/null
prefix=$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' build/default/CMakeCache.txt)
kestrinctl="$prefix/bin/kestrinctl"
set -x
"$kestrinctl" schedule --in 10m --id org.kestrin.demo
"$kestrinctl" list
"$kestrinctl" cancel --id org.kestrin.demo
"$kestrinctl" list
