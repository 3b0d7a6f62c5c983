#!/usr/bin/env bash
# cmake --install of the build into a temporary prefix puts every program, page and hook where it
# belongs; installed by root, the helper is root-owned and set-user-ID (04555).
# Usage: install_rules_test.sh BUILD_DIR
set -euo pipefail
build=$1
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
trap 'exit 130' INT TERM  # so that the EXIT trap removes the set-user-ID helper also then
cmake --install "$build" --prefix "$prefix" >/dev/null
libexecdir=$(sed -n 's/^CMAKE_INSTALL_LIBEXECDIR:PATH=//p' "$build/CMakeCache.txt")
failures=0
expect() {
    if [ ! -e "$prefix/$1" ]; then
        echo "missing: $1"
        failures=$((failures + 1))
    fi
}
for file in bin/kestrinctl bin/kestrin-plutil \
    "$libexecdir/kestrin/kestrin-tool" "$libexecdir/kestrin/kestrin-trampoline" "$libexecdir/kestrin/kestrin-rearm" \
    share/polkit-1/actions/org.kestrin.trampoline.policy \
    lib/systemd/system/kestrin-rearm.service lib/systemd/system-sleep/kestrin \
    share/man/man1/kestrinctl.1 share/man/man1/kestrin-plutil.1 \
    share/bash-completion/completions/kestrinctl share/bash-completion/completions/kestrin-plutil; do
    expect "$file"
done
[ -x "$prefix/lib/systemd/system-sleep/kestrin" ] || { echo "the sleep hook is not executable"; failures=$((failures + 1)); }
grep -q "ExecStart=.*/kestrin/kestrin-rearm$" "$prefix/lib/systemd/system/kestrin-rearm.service" ||
    { echo "the unit does not run kestrin-rearm"; failures=$((failures + 1)); }
if [ "$(id -u)" -eq 0 ]; then
    mode=$(stat -c '%a %U' "$prefix/$libexecdir/kestrin/kestrin-tool")
    [ "$mode" = "4555 root" ] || { echo "the helper is $mode, not 4555 root"; failures=$((failures + 1)); }
fi
bash -n "$prefix/share/bash-completion/completions/kestrinctl"
bash -n "$prefix/share/bash-completion/completions/kestrin-plutil"
[ "$failures" -eq 0 ] && echo "every file in place"
exit "$failures"
