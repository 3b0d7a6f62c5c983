#!/usr/bin/env bash
# Checks the names of the project's own code against .clang-tidy (readability-identifier-naming only)
# and fails on any finding. Every source file that build/<preset>/compile_commands.json compiles is
# checked, with the project's headers it includes; the platform's public headers (platform/include)
# keep the interfaces' names and are left out.
#
#   bash scripts/naming.sh [--fix] [preset]     (preset: default, unless given)
#
# --fix renames what clang-tidy can rename and rewrites the files in place: every translation unit's
# fixes are collected first and applied once, so that a header included by many is edited once.
# Configures the preset first when its build folder has no compile_commands.json yet.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

fix=0
preset=default
for arg in "$@"; do
  case "$arg" in
    --fix) fix=1 ;;
    -*) echo "usage: $0 [--fix] [preset]" >&2; exit 2 ;;
    *) preset=$arg ;;
  esac
done

build="build/$preset"
if [ ! -f "$build/compile_commands.json" ]; then
  cmake --preset "$preset" >/dev/null
fi

# The translation units, once each (sanitizer builds compile some sources twice), and only the
# project's own: nothing generated in the build folder.
mapfile -t files < <(python3 - "$build/compile_commands.json" "$root" <<'EOF'
import json, os, sys
root = sys.argv[2] + os.sep
seen = set()
for entry in json.load(open(sys.argv[1])):
    path = os.path.normpath(os.path.join(entry["directory"], entry["file"]))
    if path.startswith(root) and not path.startswith(root + "build" + os.sep) and path not in seen:
        seen.add(path)
        print(path)
EOF
)
if [ ${#files[@]} -eq 0 ]; then
  echo "naming: no source files in $build/compile_commands.json" >&2
  exit 2
fi

# The project's headers: every folder of its own, less the platform's public headers.
header_filter="^$root/(apps|bench|client|commands|examples|fuzz|platform/(common|corefoundation|coreservices|dyld|iokit|security)|plist|protocol|tests|tool)/"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
[ "$fix" -eq 0 ] || mkdir "$work/fixes"

# One translation unit; with --fix, its fixes go to a file of their own, and clang-apply-replacements
# merges them all. clang-tidy's exit status also counts findings: they are read from its output.
check_one() {
  local args=(-p "$NAMING_BUILD" --quiet "--header-filter=$NAMING_HEADER_FILTER"
              --extra-arg=-Wno-unknown-warning-option)
  if [ "$NAMING_FIX" -eq 1 ]; then
    args+=("--export-fixes=$NAMING_WORK/fixes/$(printf '%s' "$1" | md5sum | cut -c1-16).yaml")
  fi
  clang-tidy "${args[@]}" "$1" || true
}
export -f check_one
export NAMING_BUILD="$build" NAMING_HEADER_FILTER="$header_filter" NAMING_FIX="$fix" NAMING_WORK="$work"
printf '%s\0' "${files[@]}" | xargs -0 -n 1 -P "$(nproc)" bash -c 'check_one "$1"' check_one \
  >"$work/output" 2>"$work/errors"

# A header included by several translation units is reported once.
grep -E '(warning|error): .*\[readability-identifier-naming' "$work/output" | sort -u >"$work/findings" || true
grep -E 'error: .*\[clang-diagnostic-error\]' "$work/output" | sort -u >"$work/compile_errors" || true
findings=$(wc -l <"$work/findings")
compile_errors=$(wc -l <"$work/compile_errors")

if [ "$fix" -eq 1 ]; then
  clang-apply-replacements --style=file "$work/fixes"
  echo "naming: applied the fixes of $findings finding(s) in ${#files[@]} translation units"
  exit 0
fi

cat "$work/findings" "$work/compile_errors"
if [ "$compile_errors" -gt 0 ]; then
  echo "naming: clang-tidy could not compile ${compile_errors} place(s); see above" >&2
  exit 1
fi
if [ "$findings" -gt 0 ]; then
  echo "naming: $findings name(s) break the convention in .clang-tidy (${#files[@]} translation units)" >&2
  exit 1
fi
echo "naming: ${#files[@]} translation units, no finding"
