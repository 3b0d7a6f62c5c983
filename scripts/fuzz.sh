#!/usr/bin/env bash
# Builds the libFuzzer targets (the fuzz preset) and fuzzes each for a bounded time, over a copy of its
# seed folder in a temporary folder (the repository's corpus is never written). A crash, a leak, a
# timeout or running out of memory fails the run; the log then shows the target's report (the stack
# included) and the input that did it, as a hex dump and in base64. scripts/test.sh runs it after the
# two suites; docs/fuzzing.md says how to replay what it prints.
#
#   bash scripts/fuzz.sh [TARGET...]        (every target when none is named)
#
# Settings, from the environment:
#   KESTRIN_FUZZ_SECONDS   seconds of fuzzing per target (default 60)
#   KESTRIN_FUZZ_JOBS      targets fuzzed at once (default: the number of processors)
#   KESTRIN_FUZZ_TIMEOUT   seconds one input may take before it counts as a hang (default 25)
#   KESTRIN_FUZZ_RSS_MB    memory limit of a fuzzing process in MiB (default 2048)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

seconds=${KESTRIN_FUZZ_SECONDS:-60}
jobs=${KESTRIN_FUZZ_JOBS:-$(nproc)}
timeout=${KESTRIN_FUZZ_TIMEOUT:-25}
rss_mb=${KESTRIN_FUZZ_RSS_MB:-2048}

echo "== fuzz: build"
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz --target fuzzers -j "$(nproc)"
manifest=build/fuzz/fuzz/fuzz_targets.tsv

work=$(mktemp -d "${TMPDIR:-/tmp}/kestrin-fuzz.XXXXXX")
trap 'rm -rf "$work"' EXIT

# Prints what a failed run left: the end of its log, where libFuzzer and the sanitizers report, and
# every input it saved.
report_failure() {
  local name=$1 folder=$2 artifact
  echo "!! $name failed; the end of its log:"
  tail -n 150 "$folder/log"
  for artifact in "$folder"/artifacts/*; do
    [ -f "$artifact" ] || continue
    echo "!! $name: input $(basename "$artifact"), $(stat -c %s "$artifact") bytes; the first 512 as hex:"
    head -c 512 "$artifact" | od -A x -t x1z -v
    echo "!! $name: the whole input in base64 (base64 -d > input; then $name input):"
    base64 -w 76 "$artifact"
  done
}

# Fuzzes one target; its output goes to its folder's log, printed once it is done.
fuzz_target() {
  local name=$1 binary=$2 corpus=$3 max_len=$4 dict=$5 needs_root=$6
  local folder="$work/$name"
  mkdir -p "$folder/corpus" "$folder/artifacts" "$folder/tmp"
  if [ "$needs_root" = yes ] && [ "$(id -u)" -ne 0 ]; then
    echo "-- $name: skipped (needs root)"
    return 0
  fi
  find "$corpus" -maxdepth 1 -type f -exec cp -t "$folder/corpus" {} +
  local options=(-max_total_time="$seconds" -timeout="$timeout" -rss_limit_mb="$rss_mb" -max_len="$max_len"
                 -detect_leaks=1 -print_final_stats=1 -artifact_prefix="$folder/artifacts/")
  [ "$dict" != - ] && options+=(-dict="$dict")
  local status=0
  (cd "$folder" &&
    TMPDIR="$folder/tmp" ASAN_OPTIONS=detect_leaks=1:symbolize=1 \
    UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "$binary" "${options[@]}" corpus) >"$folder/log" 2>&1 || status=$?
  local runs coverage
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$folder/log")
  coverage=$(grep -Eo 'cov: [0-9]+ ft: [0-9]+' "$folder/log" | tail -n 1 || true)
  if [ "$status" -ne 0 ] || compgen -G "$folder/artifacts/*" >/dev/null; then
    report_failure "$name" "$folder"
    return 1
  fi
  echo "-- $name: ${seconds}s, ${runs:-?} inputs, ${coverage:-no coverage line}, nothing found"
}

selected=("$@")
failed=0
running=0
echo "== fuzz: ${seconds}s per target, $jobs at a time"
while IFS=$'\t' read -r name binary corpus max_len dict needs_root; do
  if [ ${#selected[@]} -gt 0 ] && [[ ! " ${selected[*]} " =~ " $name " ]]; then
    continue
  fi
  if [ "$running" -ge "$jobs" ]; then
    wait -n || failed=1
    running=$((running - 1))
  fi
  fuzz_target "$name" "$binary" "$corpus" "$max_len" "$dict" "$needs_root" &
  running=$((running + 1))
done <"$manifest"
while [ "$running" -gt 0 ]; do
  wait -n || failed=1
  running=$((running - 1))
done
if [ "$failed" -ne 0 ]; then
  echo "== fuzz: FAILED"
  exit 1
fi
echo "== fuzz: every target ran clean"
