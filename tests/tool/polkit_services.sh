#!/usr/bin/env bash
# The services the real privileged launch needs, for the tests that run pkexec: a system message bus and
# polkitd, and the test build's polkit action. A CTest fixture runs it (tests/tool/CMakeLists.txt), and
# scripts/test.sh once more when it ends, so that nothing stays behind when a run is cut short.
#
#   polkit_services.sh start ACTION POLICY   install POLICY as ACTION, start what is not running
#   polkit_services.sh stop [ACTION]         remove ACTION, and stop what start started once no run
#                                            needs it any more
#
# A bus or a polkitd that was already running is used and left alone; only what this script started is
# stopped. Every build tree has its own ACTION, and several test runs (build trees) may use the services
# at once: each run is recorded by the process ID of the ctest that started it, and the last one out,
# or the first stop that finds every other run gone, stops the services. Without root, or without
# pkexec or polkitd installed, it does nothing and the tests skip.
set -uo pipefail

state=/run/kestrin-polkit-test
actions=/usr/share/polkit-1/actions
rules=/etc/polkit-1/rules.d
polkitd=/usr/lib/polkit-1/polkitd
wait_steps=200  # 20 s in steps of 0.1 s, for each service to answer

say() { echo "polkit_services: $*"; }

usable() {
  [ "$(id -u)" = 0 ] || { say "not root: the pkexec tests skip"; return 1; }
  local program
  for program in /usr/bin/pkexec "$polkitd" /usr/bin/dbus-daemon /usr/bin/dbus-send /usr/bin/pkaction; do
    [ -x "$program" ] || { say "$program is missing: the pkexec tests skip"; return 1; }
  done
}

bus_answers() {
  dbus-send --system --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.GetId >/dev/null 2>&1
}

polkit_answers() {
  dbus-send --system --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner string:org.freedesktop.PolicyKit1 2>/dev/null | grep -q "boolean true"
}

wait_for() {
  local step
  for ((step = 0; step < wait_steps; ++step)); do
    "$@" && return 0
    sleep 0.1
  done
  return 1
}

# The process whose ID a file records, when it still runs the program named.
recorded() {
  local file=$1 program=$2 pid
  [ -f "$file" ] || return 1
  pid=$(cat "$file")
  [ -n "$pid" ] && [ "$(readlink "/proc/$pid/exe" 2>/dev/null)" = "$program" ] && echo "$pid"
}

# Running: neither gone nor a zombie that waits for whoever adopted it to reap it.
alive() {
  local status
  status=$(sed 's/.*) //' "/proc/$1/stat" 2>/dev/null) || return 1
  [ -n "$status" ] && [ "${status%% *}" != Z ]
}

end_process() {
  local pid=$1 step
  kill -TERM "$pid" 2>/dev/null || return 0
  for ((step = 0; step < 50; ++step)); do
    alive "$pid" || return 0
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null
}

# Holds the lock over the state folder, the one that is there now: a stop may remove the folder while
# another run waits for its lock.
lock() {
  while :; do
    mkdir -p -m 0700 "$state" "$state/runs"
    exec 9>>"$state/lock"
    flock 9
    [ "$(stat -L -c %i /proc/self/fd/9)" = "$(stat -c %i "$state/lock" 2>/dev/null)" ] && return 0
    exec 9>&-
  done
}

remove_action() {
  rm -f "$actions/$1.policy" "$rules"/*"$1"*.rules "$state/runs/$1"
}

start() {
  local action=$1 policy=$2 pid
  usable || exit 0
  lock
  echo "$PPID" >"$state/runs/$action"
  install -m 0644 "$policy" "$actions/$action.policy"

  if ! bus_answers; then
    if [ ! -d /run/dbus ]; then
      mkdir -p /run/dbus && touch "$state/made-run-dbus"
    fi
    # A pid file left by a bus that has gone keeps a new one from starting.
    if [ -f /run/dbus/pid ] && ! alive "$(cat /run/dbus/pid)"; then
      rm -f /run/dbus/pid
    fi
    # The services must not hold the lock's descriptor: it would stay locked for as long as they run.
    pid=$(dbus-daemon --system --fork --print-pid 9>&-) || { say "dbus-daemon did not start"; exit 1; }
    echo "$pid" >"$state/dbus.pid"
    wait_for bus_answers || { say "the system bus does not answer"; exit 1; }
    say "started the system bus ($pid)"
  fi
  if ! polkit_answers; then
    setsid "$polkitd" --no-debug </dev/null >>"$state/polkitd.log" 2>&1 9>&- &
    echo "$!" >"$state/polkitd.pid"
    wait_for polkit_answers || { say "polkitd does not answer"; cat "$state/polkitd.log"; exit 1; }
    say "started polkitd ($!)"
  fi
  # polkitd reads a new action file by itself; the tests start once it knows the action.
  wait_for pkaction --action-id "$action" >/dev/null 2>&1 || { say "polkit does not know $action"; exit 1; }
}

stop() {
  local action=${1:-} run pid
  [ "$(id -u)" = 0 ] && [ -d "$state" ] || exit 0
  lock
  [ -n "$action" ] && remove_action "$action"
  # Runs whose ctest has gone (killed, or cut short) need nothing any more.
  for run in "$state"/runs/*; do
    [ -f "$run" ] || continue
    alive "$(cat "$run")" || remove_action "$(basename "$run")"
  done
  if compgen -G "$state/runs/*" >/dev/null; then
    return 0
  fi
  if pid=$(recorded "$state/polkitd.pid" "$polkitd"); then
    end_process "$pid" && say "stopped polkitd ($pid)"
  fi
  if pid=$(recorded "$state/dbus.pid" /usr/bin/dbus-daemon); then
    end_process "$pid" && say "stopped the system bus ($pid)"
    rm -f /run/dbus/pid /run/dbus/system_bus_socket
    [ -f "$state/made-run-dbus" ] && rmdir /run/dbus 2>/dev/null
  fi
  rm -rf "$state"
}

case "${1:-}" in
  start) [ $# -eq 3 ] || { say "usage: $0 start ACTION POLICY"; exit 2; }; start "$2" "$3" ;;
  stop) stop "${2:-}" ;;
  *) say "usage: $0 start ACTION POLICY | stop [ACTION]"; exit 2 ;;
esac
