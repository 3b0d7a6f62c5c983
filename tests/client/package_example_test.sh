#!/usr/bin/env bash
# Installs the build into a temporary prefix and checks the package as an application developer meets
# it: what is installed and what libkestrin.so exports; that every installed header compiles alone as
# C99, C++11, C++17 and C++20, and kestrin/kestrin.h beside X11's headers; the pkg-config files and
# the CMake package (the helper's path included); then builds the examples against the installed
# package and runs them:
# - examples/request-install (the framework's interface) four ways (find_package with the shared and
#   the static library; pkg-config with its Makefile and by hand against libkestrin.a), run against
#   the sandbox tool given on its command line;
# - examples/schedule-wake (C) and examples/list-wakes (C++17), each with find_package and with its
#   Makefile, run against the build tree's sandbox by putting the sandbox variant of libkestrin.so.0
#   first in LD_LIBRARY_PATH: schedule, list (with its owner), cancel, list again; as root, and as
#   uid 65534 from its first use on (its home in the sandbox removed first: the first request places
#   a copy of the helper there, which the sandbox launcher's consent makes trusted).
#
#   package_example_test.sh BUILD-DIR EXAMPLES-DIR SANDBOX-TOOL SANDBOX-LIBRARY-DIR C-COMPILER
#                           CXX-COMPILER SANDBOX-FOLDER LAUNCHER-DECISION-FILE [SANITIZERS]
#
# The sandbox launcher must be root's and set-user-ID (the ctest fixture kestrin_sandbox_launcher).
# Exit status 0, 1 on a failure, 77 (skipped) when not root: the sandbox tool serves a request itself
# only when it starts as root, so the built examples are then not run.
set -euo pipefail

build=$1 examples=$2 tool=$3 sandbox_lib=$4 cc=$5 cxx=$6 sandbox=$7 decision=$8 sanitize=${9:-}
work=$(mktemp -d "${TMPDIR:-/tmp}/kestrin-package-XXXXXX")
nobody_home=$sandbox/home/65534
# The user's home goes with the test: it holds a set-user-ID copy of the helper.
trap 'rm -rf "$work"; if [ "$(id -u)" = 0 ]; then rm -rf "$nobody_home"; fi' EXIT
# Ended by ctest's timeout or an interrupt, it still removes them: bash runs the EXIT trap only on exit.
trap 'exit 130' INT TERM
prefix=$work/prefix

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# An instrumented library needs instrumented programs.
sanitizer_flags=""
if [ -n "$sanitize" ]; then sanitizer_flags="-fsanitize=$sanitize"; fi

echo "== install into $prefix"
cmake --install "$build" --prefix "$prefix" >"$work/install.log" 2>&1 || { cat "$work/install.log"; fail "install"; }
# The build was configured for another prefix: the installation says so.
# (CMake wraps a warning's lines.)
tr -s ' \n' '  ' <"$work/install.log" | grep -F "Installing Kestrin into $prefix, but this build was configured" >/dev/null ||
  fail "no warning about the prefix: $(cat "$work/install.log")"
so=$(find "$prefix" -name libkestrin.so -type l)
[ -n "$so" ] || fail "no libkestrin.so installed"
libdir=$(dirname "$so")
includedir=$prefix/include
frameworkdir=$includedir/kestrin/framework
for file in "$libdir/libkestrin.a" "$libdir/pkgconfig/kestrin.pc" "$libdir/pkgconfig/kestrin-framework.pc" \
    "$libdir/cmake/Kestrin/KestrinConfig.cmake" "$libdir/cmake/Kestrin/KestrinConfigVersion.cmake" \
    "$libdir/cmake/Kestrin/KestrinTargets.cmake" "$includedir/kestrin/kestrin.h" \
    "$frameworkdir/client/kestrin_client.h" "$frameworkdir/protocol/kestrin_protocol.h" \
    "$frameworkdir/protocol/kestrin_status.h" "$frameworkdir/protocol/kestrin_power_request.h" \
    "$frameworkdir/plist/pl_utilities.h" "$frameworkdir/MacTypes.h" "$frameworkdir/IOKit/IOReturn.h" \
    "$frameworkdir/CoreFoundation/CoreFoundation.h" "$frameworkdir/Security/Authorization.h" \
    "$frameworkdir/CoreServices/MacErrors.h"; do
  [ -e "$file" ] || fail "not installed: ${file#"$prefix"/}"
done
# Nothing of the platform's names lands in include/ or include/kestrin/ themselves.
[ "$(ls "$includedir")" = kestrin ] || fail "include/ holds more than kestrin/: $(ls "$includedir")"
[ "$(ls "$includedir/kestrin" | tr '\n' ' ')" = "framework kestrin.h " ] ||
  fail "include/kestrin/ holds more than kestrin.h and framework/: $(ls "$includedir/kestrin")"

echo "== manual pages"
mandir=$prefix/share/man
for page in kestrin KestrinScheduleWake KestrinCancelWake KestrinListWakes KestrinFreeWakes KestrinGetWakeAlarm KestrinInstall \
    KestrinStatusDescription; do
  [ -e "$mandir/man3/$page.3" ] || fail "no manual page $page(3)"
  # .so links resolve against the manual's root, as man does it; -ww: every warning.
  (cd "$mandir" && groff -man -ww -z "man3/$page.3") >"$work/man.log" 2>&1 || true
  [ ! -s "$work/man.log" ] || fail "$page(3): $(cat "$work/man.log")"
done

soname=$(readelf -d "$so" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
[ "$soname" = libkestrin.so.0 ] || fail "soname is '$soname'"

echo "== exports"
# Every symbol that libkestrin.so exports is a call or constant of the installed headers.
exported=$(nm -D --defined-only "$so" | awk '$2 != "A" { sub(/@.*/, "", $3); print $3 }')
[ "$(wc -l <<<"$exported")" -gt 100 ] || fail "too few exports: $exported"
for name in KestrinScheduleWake KestrinCancelWake KestrinListWakes KestrinFreeWakes KestrinGetWakeAlarm KestrinStatusDescription \
    KestrinRunRequestInTool KestrinResponseError KestrinCloseDescriptors AuthorizationCreate \
    AuthorizationMakeExternalForm CFRelease CFDictionaryCreate kCFTypeDictionaryKeyCallBacks; do
  grep -qx "$name" <<<"$exported" || fail "$name is not exported"
done
while read -r name; do
  grep -rqw -- "$name" "$includedir" || fail "exported but in no installed header: $name"
done <<<"$exported"

echo "== every installed header alone: C99, C++11, C++17, C++20"
checked=0
while read -r header; do
  case $header in
    kestrin/framework/*) flags="-I$frameworkdir -I$includedir" name=${header#kestrin/framework/} ;;
    *) flags="-I$includedir" name=$header ;;
  esac
  for std in c99 c++11 c++17 c++20; do
    if [ $std = c99 ]; then compiler=$cc language=c; else compiler=$cxx language=c++; fi
    # shellcheck disable=SC2086  # the flags are meant to split
    echo "#include <$name>" | "$compiler" -x $language -std=$std -Wall -Wextra -Werror -pedantic $flags \
      -fsyntax-only - 2>"$work/header.log" || { cat "$work/header.log"; fail "<$name> as $std"; }
    checked=$((checked + 1))
  done
done < <(cd "$includedir" && find kestrin -name '*.h' | sort)
echo "$checked compilations"

echo "== kestrin/kestrin.h beside X11's headers"
# X11 defines Boolean, TRUE, FALSE, Status and the like; kestrin/kestrin.h defines none of them. The
# stand-in stands for what any such header does, where X11's own are not installed.
printf 'typedef char Boolean;\ntypedef int Status;\n#define TRUE 1\n#define FALSE 0\n#define noErr oops\n' \
  >"$work/x11_standin.h"
x11_headers=("$work/x11_standin.h")
if [ -e /usr/include/X11/Intrinsic.h ]; then x11_headers+=(X11/Intrinsic.h); fi
for x11 in "${x11_headers[@]}"; do
  for order in before after; do
    for language in c c++; do
      if [ $order = before ]; then source="#include <$x11>\n#include <kestrin/kestrin.h>\n"
      else source="#include <kestrin/kestrin.h>\n#include <$x11>\n"; fi
      source+="int main(void) { Boolean b = TRUE; return b == FALSE && KestrinStatusDescription(0) == 0; }\n"
      if [ $language = c ]; then compiler=$cc; else compiler=$cxx; fi
      # shellcheck disable=SC2059  # the source is the format
      printf "$source" | "$compiler" -x $language -Wall -Wextra -Werror -I"$includedir" -fsyntax-only - \
        2>"$work/x11.log" || { cat "$work/x11.log"; fail "<$x11> $order kestrin/kestrin.h ($language)"; }
    done
  done
done

echo "== pkg-config"
export PKG_CONFIG_PATH=$libdir/pkgconfig
# shellcheck disable=SC2046  # word splitting drops pkg-config's trailing blank
flags=$(echo $(pkg-config --cflags --libs kestrin))
[ "$flags" = "-I$includedir -L$libdir -lkestrin" ] || fail "pkg-config --cflags --libs kestrin: $flags"
# shellcheck disable=SC2046
flags=$(echo $(pkg-config --cflags kestrin-framework))
[ "$flags" = "-I$frameworkdir -I$includedir" ] || fail "pkg-config --cflags kestrin-framework: $flags"
[ "$(pkg-config --modversion kestrin)" = "$(sed -n 's/^set(PACKAGE_VERSION "\(.*\)")$/\1/p' \
  "$libdir/cmake/Kestrin/KestrinConfigVersion.cmake")" ] || fail "pkg-config and CMake disagree on the version"
installed_tool=$(pkg-config --variable=tool kestrin)
[ "$installed_tool" = "$prefix/libexec/kestrin/kestrin-tool" ] || fail "pkg-config's tool is $installed_tool"
[ -x "$installed_tool" ] || fail "no helper at pkg-config's tool, $installed_tool"

# configure_and_build NAME SOURCE-DIR [CMAKE ARGUMENTS...]: a find_package build in $work/NAME.
configure_and_build() {
  local name=$1 source=$2
  shift 2
  cmake -S "$source" -B "$work/$name" -G Ninja -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
    -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_C_FLAGS="-Wall -Wextra -Werror $sanitizer_flags" \
    -DCMAKE_CXX_FLAGS="-Wall -Wextra -Werror $sanitizer_flags" -DCMAKE_EXE_LINKER_FLAGS="$sanitizer_flags" \
    "$@" >"$work/$name.log" 2>&1 || { cat "$work/$name.log"; fail "configure $name"; }
  cmake --build "$work/$name" >>"$work/$name.log" 2>&1 || { cat "$work/$name.log"; fail "build $name"; }
}

# make_build NAME SOURCE-DIR: the example's Makefile (pkg-config) in $work/NAME.
make_build() {
  local name=$1 source=$2
  mkdir "$work/$name"
  cp "$source"/Makefile "$source"/*.c* "$work/$name/"
  make -C "$work/$name" CC="$cc" CXX="$cxx" CFLAGS="-O2 -Wall -Wextra -Werror $sanitizer_flags" \
    CXXFLAGS="-O2 -Wall -Wextra -Werror $sanitizer_flags" LDFLAGS="$sanitizer_flags -Wl,-rpath,$libdir" \
    >"$work/$name.log" 2>&1 || { cat "$work/$name.log"; fail "make $name"; }
}

echo "== request-install: find_package(Kestrin), shared and static"
request_builds=()
for variant in shared static; do
  static=OFF
  if [ $variant = static ]; then static=ON; fi
  configure_and_build request-install-$variant "$examples/request-install" -DREQUEST_INSTALL_STATIC=$static
  request_builds+=("$work/request-install-$variant/request-install")
done
readelf -d "$work/request-install-shared/request-install" | grep 'NEEDED.*\[libkestrin.so.0\]' >/dev/null ||
  fail "the shared build does not load libkestrin.so.0"
if readelf -d "$work/request-install-static/request-install" | grep 'NEEDED.*libkestrin' >/dev/null; then
  fail "the static build loads libkestrin"
fi

echo "== request-install: pkg-config, the example's Makefile and libkestrin.a by hand"
make_build request-install-make "$examples/request-install"
request_builds+=("$work/request-install-make/request-install")
static_libs=$(pkg-config --static --libs kestrin-framework)
# shellcheck disable=SC2086  # the flags are meant to split
"$cc" -O2 -Wall -Wextra -Werror $sanitizer_flags $(pkg-config --cflags kestrin-framework) \
  -o "$work/request-install-by-hand" "$examples/request-install/request_install.c" \
  ${static_libs/-lkestrin/-l:libkestrin.a} || fail "static link with pkg-config --static --libs: $static_libs"
request_builds+=("$work/request-install-by-hand")

echo "== schedule-wake (C) and list-wakes (C++17): find_package and their Makefiles"
configure_and_build schedule-wake-cmake "$examples/schedule-wake"
configure_and_build list-wakes-cmake "$examples/list-wakes"
make_build schedule-wake-make "$examples/schedule-wake"
make_build list-wakes-make "$examples/list-wakes"
grep -q -- "-- Kestrin's helper: $installed_tool\$" "$work/list-wakes-cmake.log" ||
  fail "Kestrin_TOOL is not $installed_tool: $(grep helper "$work/list-wakes-cmake.log")"

if [ "$(id -u)" != 0 ]; then
  echo "built everything; not root, so the sandbox tool cannot serve the examples: not run"
  exit 77
fi

echo "== request-install against $tool"
for program in "${request_builds[@]}"; do
  output=$("$program" "$tool") || fail "$program exited with $?: $output"
  [ "$output" = "Install: 0" ] || fail "$program printed '$output'"
done

echo "== schedule-wake and list-wakes against the sandbox, as root"
# The sandbox's libkestrin.so.0 is the one that loads.
# No grep -q after a pipe here: it stops reading at the first match, and under pipefail the writer's
# SIGPIPE would fail the check at random.
LD_LIBRARY_PATH=$sandbox_lib ldd "$work/schedule-wake-make/schedule-wake" |
  grep "libkestrin.so.0 => $sandbox_lib/libkestrin.so.0" >/dev/null || fail "the sandbox library does not load first"

# run_examples USER SCHEDULE-WAKE LIST-WAKES: schedule, list, cancel and list again as USER.
run_examples() {
  local user=$1 schedule=$2 list=$3 as=()
  local identifier="com.kestrin.package-example.$$.$user.${schedule//\//-}"
  if [ "$user" != 0 ]; then as=(setpriv --reuid="$user" --regid="$user" --clear-groups); fi
  local when
  when=$("${as[@]}" env LD_LIBRARY_PATH="$sandbox_lib" "$schedule" 86400 "$identifier") ||
    fail "$schedule as $user: $when"
  "${as[@]}" env LD_LIBRARY_PATH="$sandbox_lib" "$list" >"$work/listed" || fail "$list as $user"
  grep -qx "$when $user wake $identifier" "$work/listed" || fail "$list as $user: $(cat "$work/listed")"
  "${as[@]}" env LD_LIBRARY_PATH="$sandbox_lib" "$list" --cancel "$identifier" >"$work/listed" ||
    fail "$list --cancel as $user"
  grep -qx "cancelled $when $user wake $identifier" "$work/listed" ||
    fail "$list --cancel as $user: $(cat "$work/listed")"
  "${as[@]}" env LD_LIBRARY_PATH="$sandbox_lib" "$list" >"$work/listed" || fail "$list as $user"
  if grep -q "$identifier" "$work/listed"; then fail "still listed after the cancel: $(cat "$work/listed")"; fi
}

for way in cmake make; do
  run_examples 0 "$work/schedule-wake-$way/schedule-wake" "$work/list-wakes-$way/list-wakes"
done

echo "== schedule-wake and list-wakes against the sandbox, as uid 65534 from its first use on"
chmod 0755 "$work"
rm -rf "$nobody_home"
printf 'grant\n' >"$decision"
chmod 0644 "$decision"
copy=$nobody_home/.local/share/kestrin/kestrin-tool
for way in cmake make; do
  run_examples 65534 "$work/schedule-wake-$way/schedule-wake" "$work/list-wakes-$way/list-wakes"
  [ "$(stat -c '%u %a' "$copy")" = "0 4555" ] || fail "the user's copy is not trusted: $(stat -c '%u %a' "$copy")"
  # Trusted from the first run on: the second way runs without consent.
  printf 'refuse\n' >"$decision"
done
echo "all builds ran"
