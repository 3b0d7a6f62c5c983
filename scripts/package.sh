#!/usr/bin/env bash
# Builds the Debian package from this tree (configured for /usr, without tests or benchmarks) and
# prints its path. Usage: package.sh [BUILD_DIR]   (default build/package)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/package}
cmake -S . -B "$build" -G Ninja -DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DKESTRIN_BUILD_TESTS=OFF -DKESTRIN_BUILD_BENCH=OFF -DKESTRIN_COMPRESS_MANUALS=ON >/dev/null
cmake --build "$build" >/dev/null
(cd "$build" && cpack -G DEB >/dev/null 2>&1) || { echo "cpack failed; run it in $build to see why" >&2; exit 1; }
# CPack's staging copy of the installation holds a root-owned set-user-ID tool when built by root: the
# package has it, so the copy goes.
rm -rf "$build/_CPack_Packages"
ls "$build"/kestrin_*.deb
