#!/usr/bin/env bash
# Installs the packaged library into a temporary prefix, checks what it installed and what libkestrin.so
# exports, then builds examples/request-install against the installed package the ways an application
# would (find_package with the shared and with the static library; pkg-config with the example's
# Makefile and by hand against libkestrin.a) and runs each build against the sandbox tool.
#
#   package_example_test.sh BUILD-DIR EXAMPLE-DIR SANDBOX-TOOL C-COMPILER [SANITIZERS]
#
# Exit status 0, 1 on a failure, 77 (skipped) when not root: the sandbox tool serves a request itself
# only when it starts as root, so the built examples are then not run.
set -euo pipefail

build=$1 example=$2 tool=$3 cc=$4 sanitize=${5:-}
work=$(mktemp -d "${TMPDIR:-/tmp}/kestrin-package-XXXXXX")
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# An instrumented library needs instrumented programs.
sanitizer_flags=""
if [ -n "$sanitize" ]; then sanitizer_flags="-fsanitize=$sanitize"; fi

echo "== install into $prefix"
for component in Kestrin_Runtime Kestrin_Development; do
  cmake --install "$build" --prefix "$prefix" --component "$component" >/dev/null
done
so=$(find "$prefix" -name libkestrin.so -type l)
[ -n "$so" ] || fail "no libkestrin.so installed"
libdir=$(dirname "$so")
includedir=$prefix/include/kestrin
for file in "$libdir/libkestrin.a" "$libdir/pkgconfig/kestrin.pc" \
    "$libdir/cmake/Kestrin/KestrinConfig.cmake" "$libdir/cmake/Kestrin/KestrinConfigVersion.cmake" \
    "$libdir/cmake/Kestrin/KestrinTargets.cmake" \
    "$includedir/client/kestrin_client.h" "$includedir/protocol/kestrin_protocol.h" \
    "$includedir/protocol/kestrin_status.h" "$includedir/plist/pl_utilities.h" "$includedir/MacTypes.h" \
    "$includedir/CoreFoundation/CoreFoundation.h" "$includedir/Security/Authorization.h" \
    "$includedir/CoreServices/MacErrors.h"; do
  [ -e "$file" ] || fail "not installed: ${file#"$prefix"/}"
done
# Nothing of the platform's names lands in include/ itself.
[ "$(ls "$prefix/include")" = kestrin ] || fail "include/ holds more than kestrin/: $(ls "$prefix/include")"

soname=$(readelf -d "$so" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
[ "$soname" = libkestrin.so.0 ] || fail "soname is '$soname'"

echo "== exports"
# Every symbol that libkestrin.so exports is a call or constant of the installed headers.
exported=$(nm -D --defined-only "$so" | awk '$2 != "A" { sub(/@.*/, "", $3); print $3 }')
[ "$(wc -l <<<"$exported")" -gt 100 ] || fail "too few exports: $exported"
for name in KestrinRunRequestInTool KestrinResponseError KestrinCloseDescriptors AuthorizationCreate \
    AuthorizationMakeExternalForm CFRelease CFDictionaryCreate kCFTypeDictionaryKeyCallBacks; do
  grep -qx "$name" <<<"$exported" || fail "$name is not exported"
done
while read -r name; do
  grep -rqw -- "$name" "$includedir" || fail "exported but in no installed header: $name"
done <<<"$exported"

echo "== pkg-config"
export PKG_CONFIG_PATH=$libdir/pkgconfig
# shellcheck disable=SC2046  # word splitting drops pkg-config's trailing blank
flags=$(echo $(pkg-config --cflags --libs kestrin))
[ "$flags" = "-I$includedir -L$libdir -lkestrin" ] || fail "pkg-config --cflags --libs kestrin: $flags"
[ "$(pkg-config --modversion kestrin)" = "$(sed -n 's/^set(PACKAGE_VERSION "\(.*\)")$/\1/p' \
  "$libdir/cmake/Kestrin/KestrinConfigVersion.cmake")" ] || fail "pkg-config and CMake disagree on the version"

run() {
  local program=$1
  local output
  output=$("$program" "$tool") || fail "$program exited with $?: $output"
  [ "$output" = "Install: 0" ] || fail "$program printed '$output'"
}

builds=()

echo "== find_package(Kestrin), shared and static"
for variant in shared static; do
  static=OFF
  if [ $variant = static ]; then static=ON; fi
  cmake -S "$example" -B "$work/cmake-$variant" -G Ninja -DCMAKE_C_COMPILER="$cc" \
    -DCMAKE_PREFIX_PATH="$prefix" -DREQUEST_INSTALL_STATIC=$static \
    -DCMAKE_C_FLAGS="-Wall -Wextra -Werror $sanitizer_flags" -DCMAKE_EXE_LINKER_FLAGS="$sanitizer_flags" \
    >"$work/cmake-$variant.log" 2>&1 || { cat "$work/cmake-$variant.log"; fail "configure ($variant)"; }
  cmake --build "$work/cmake-$variant" >>"$work/cmake-$variant.log" 2>&1 ||
    { cat "$work/cmake-$variant.log"; fail "build ($variant)"; }
  builds+=("$work/cmake-$variant/request-install")
done
readelf -d "$work/cmake-shared/request-install" | grep -q 'NEEDED.*\[libkestrin.so.0\]' ||
  fail "the shared build does not load libkestrin.so.0"
if readelf -d "$work/cmake-static/request-install" | grep -q 'NEEDED.*libkestrin'; then
  fail "the static build loads libkestrin"
fi

echo "== pkg-config: the example's Makefile, and libkestrin.a by hand"
mkdir "$work/make"
cp "$example/Makefile" "$example/request_install.c" "$work/make/"
make -C "$work/make" CC="$cc" CFLAGS="-O2 -Wall -Wextra -Werror $sanitizer_flags" \
  LDFLAGS="$sanitizer_flags -Wl,-rpath,$libdir" >"$work/make.log" 2>&1 || { cat "$work/make.log"; fail "make"; }
builds+=("$work/make/request-install")
static_libs=$(pkg-config --static --libs kestrin)
# shellcheck disable=SC2086  # the flags are meant to split
"$cc" -O2 -Wall -Wextra -Werror $sanitizer_flags $(pkg-config --cflags kestrin) \
  -o "$work/make/request-install-static" "$example/request_install.c" ${static_libs/-lkestrin/-l:libkestrin.a} ||
  fail "static link with pkg-config --static --libs: $static_libs"
builds+=("$work/make/request-install-static")

if [ "$(id -u)" != 0 ]; then
  echo "built ${#builds[@]} programs; not root, so the sandbox tool cannot serve them: not run"
  exit 77
fi
echo "== run against $tool"
for program in "${builds[@]}"; do run "$program"; done
echo "all ${#builds[@]} builds ran Install"
