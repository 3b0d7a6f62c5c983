#!/usr/bin/env bash
# The Debian package built from this tree: lintian reports no error, apt-get installs it (with what it
# depends on) with the helper root-owned and set-user-ID, an ordinary user (uid 65534, no password, no
# terminal) schedules, lists and cancels a wake-up, and dpkg --purge takes everything away again, also
# when a step fails on the way (the trap). The only test that touches the system's paths; it leaves
# them alone (exit 77, skipped) where Kestrin is installed or has a store, and needs no systemd.
# Usage: debian_package_test.sh SOURCE_DIR WORK_DIR
set -euo pipefail
source_dir=$1
work=$2
[ "$(id -u)" -eq 0 ] || { echo "skipped: installing a package needs root"; exit 77; }
if dpkg-query -W -f='${Status}' kestrin 2>/dev/null | grep -q installed || [ -e /var/lib/kestrin ]; then
    echo "skipped: Kestrin is installed here, or has a store; not touching it"
    exit 77
fi
export DEBIAN_FRONTEND=noninteractive
# The suite runs beside this build; it takes no more than its share of the machine.
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-2}
deb=$(bash "$source_dir/scripts/package.sh" "$work")
deb=$(realpath "$deb")
echo "package: $deb"

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

lintian --tag-display-limit 0 "$deb" >"$work/lintian.txt" 2>&1 || true
if grep '^E:' "$work/lintian.txt"; then fail "lintian reports errors"; fi

purge() { dpkg --purge kestrin >/dev/null 2>&1 || true; }
trap purge EXIT
trap 'exit 130' INT TERM
apt-get install -y -qq --no-install-recommends "$deb" </dev/null >"$work/install.txt" 2>&1 ||
    { cat "$work/install.txt"; exit 1; }

mode=$(stat -c '%a %U %G' /usr/libexec/kestrin/kestrin-tool)
[ "$mode" = "4555 root root" ] || fail "the installed helper is $mode"
for unit in /usr/lib/systemd/system/kestrin-rearm.service /usr/lib/systemd/system-sleep/kestrin; do
    [ -f "$unit" ] || [ -f "${unit#/usr}" ] || fail "no $unit"
done
wants=/etc/systemd/system/multi-user.target.wants/kestrin-rearm.service
[ -L "$wants" ] || fail "kestrin-rearm.service is not enabled (no $wants)"
ls /usr/lib/*/libkestrin.so.0 >/dev/null 2>&1 || fail "libkestrin.so.0 is not in the multiarch folder"
installed=$(dpkg -L kestrin)

as_nobody() {
    setpriv --reuid=65534 --regid=65534 --clear-groups env -i PATH=/usr/bin:/bin HOME=/nonexistent TZ=UTC \
        kestrinctl "$@" </dev/null
}
id=org.kestrin.package-test.$$
as_nobody schedule --in 10m --id "$id" || fail "uid 65534 could not schedule"
listed=$(as_nobody list --json) || fail "uid 65534 could not list"
grep -q "\"identifier\": \"$id\", \"owner\": 65534" <<<"$listed" || fail "the list lacks the wake-up: $listed"
listed=$(as_nobody list) || fail "uid 65534 could not list"
grep -q "nobody .*$id" <<<"$listed" || fail "the list does not show the wake-up's owner: $listed"
as_nobody cancel --id "$id" || fail "uid 65534 could not cancel"
listed=$(as_nobody list --json) || fail "uid 65534 could not list"
if grep -q "$id" <<<"$listed"; then fail "the wake-up is still listed"; fi

dpkg --purge kestrin >/dev/null
trap - EXIT
# Every file the package held, its store and anything set-user-ID of it are gone; folders it shared
# with other packages stay.
while read -r path; do
    if [ -e "$path" ] && [ ! -d "$path" ]; then fail "$path is left after the purge"; fi
done <<<"$installed"
for gone in /usr/libexec/kestrin /usr/share/doc/kestrin /var/lib/kestrin "$wants" \
    /var/lib/systemd/deb-systemd-helper-enabled/kestrin-rearm.service.dsh-also; do
    [ ! -e "$gone" ] || fail "$gone is left after the purge"
done
setuid=$(find /usr /var/lib -xdev -perm -4000 -name 'kestrin*' 2>/dev/null)
[ -z "$setuid" ] || fail "set-user-ID files are left: $setuid"
[ "$failures" -eq 0 ] && echo "the package installs, serves uid 65534 without a password and purges"
exit "$failures"
