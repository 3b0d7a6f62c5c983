#!/usr/bin/env bash
# Installs what is missing, builds Kestrin and runs the whole test suite twice: with the default
# build and with AddressSanitizer + UndefinedBehaviorSanitizer. The naming check runs over the
# default build's sources before its tests. Then every fuzz target is fuzzed for a bounded time
# (scripts/fuzz.sh: KESTRIN_FUZZ_SECONDS per target, 60 by default). The pkexec tests' fixture starts
# a system bus and polkitd where none runs and stops them after its last case; the trap stops them even
# when a run is cut short (only what the fixture started, and only once no other test run needs them).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
trap 'bash tests/tool/polkit_services.sh stop' EXIT
jobs=$(nproc)
for preset in default asan; do
  echo "== $preset: build"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  if [ "$preset" = default ]; then
    echo "== naming"
    bash scripts/naming.sh default
  fi
  echo "== $preset: test"
  ctest --preset "$preset" -j "$jobs"
done
bash scripts/fuzz.sh
