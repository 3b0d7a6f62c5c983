#!/usr/bin/env bash
# Installs what is missing, builds Kestrin and runs its main job: kestrin-plutil checks the sample
# property list, converts it to the standard XML form and prints it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
cmake --preset default >/dev/null
cmake --build --preset default --target kestrin-plutil
plutil=build/default/apps/kestrin-plutil/kestrin-plutil
sample=apps/kestrin-plutil/sample.plist
"$plutil" -lint "$sample"
"$plutil" -convert xml1 -o - "$sample"
"$plutil" -p "$sample"
