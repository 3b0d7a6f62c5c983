#!/usr/bin/env bash
# The Debian package built from this tree: lintian reports no error, dpkg -i installs it with the
# helper root-owned and set-user-ID, an ordinary user (uid 65534) schedules, lists and cancels a wake-up
# without a password, and dpkg --purge takes everything away again. The only test that touches the
# system's paths; it leaves them alone (exit 77, skipped) where Kestrin is installed or has a store.
# Usage: debian_package_test.sh SOURCE_DIR WORK_DIR
set -euo pipefail
source_dir=$1
work=$2
[ "$(id -u)" -eq 0 ] || { echo "skipped: installing a package needs root"; exit 77; }
if dpkg-query -W -f='${Status}' kestrin 2>/dev/null | grep -q installed || [ -e /var/lib/kestrin ]; then
    echo "skipped: Kestrin is installed here, or has a store; not touching it"
    exit 77
fi
deb=$(bash "$source_dir/scripts/package.sh" "$work")
echo "package: $deb"

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

lintian --no-tag-display-limit "$deb" >"$work/lintian.txt" 2>&1 || true
if grep '^E:' "$work/lintian.txt"; then fail "lintian reports errors"; fi

purge() { dpkg --purge kestrin >/dev/null 2>&1 || true; }
trap purge EXIT
dpkg -i "$deb" >/dev/null

mode=$(stat -c '%a %U %G' /usr/libexec/kestrin/kestrin-tool)
[ "$mode" = "4555 root root" ] || fail "the installed helper is $mode"
[ -f /usr/lib/systemd/system/kestrin-rearm.service ] || [ -f /lib/systemd/system/kestrin-rearm.service ] ||
    fail "no kestrin-rearm.service"
ls /usr/lib/*/libkestrin.so.0 >/dev/null 2>&1 || fail "libkestrin.so.0 is not in the multiarch folder"

as_nobody() {
    setpriv --reuid=65534 --regid=65534 --clear-groups env -i PATH=/usr/bin:/bin HOME=/nonexistent TZ=UTC \
        kestrinctl "$@" </dev/null
}
id=org.kestrin.package-test.$$
as_nobody schedule --in 1h --id "$id" || fail "uid 65534 could not schedule"
as_nobody list --json | grep -q "\"identifier\": \"$id\", \"owner\": 65534" || fail "the list lacks the wake-up"
as_nobody cancel --id "$id" || fail "uid 65534 could not cancel"
if as_nobody list --json | grep -q "$id"; then fail "the wake-up is still listed"; fi

dpkg --purge kestrin >/dev/null
trap - EXIT
for gone in /usr/bin/kestrinctl /usr/libexec/kestrin /var/lib/kestrin; do
    [ ! -e "$gone" ] || fail "$gone is left after the purge"
done
[ "$failures" -eq 0 ] && echo "the package installs, serves uid 65534 and purges"
exit "$failures"
