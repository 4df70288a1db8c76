#!/usr/bin/env bash
# Runs a command on a display and a session bus of its own: a private Xvfb
# server (which picks a free display number itself, so parallel tests do
# not collide) and dbus-run-session. The user directories point into a
# temporary folder, so nothing of the user's own settings is read or
# written.
#
#   with_display.sh COMMAND [ARGS...]
set -euo pipefail

# The program under test announces itself on the local network (LAN
# beacons) as a real computer does. Run everything in a network namespace
# of its own with only loopback, so nothing reaches the machine's network.
# Xvfb and the session bus start inside it too, so their sockets stay
# reachable. Where namespaces cannot be made, run without one: the tests
# then start the programs with --no-beacons, and report the LAN flow that
# needs the namespace skipped.
if [ -z "${QLM_GUI_NETNS:-}" ] && unshare --net true 2>/dev/null; then
  exec env QLM_GUI_NETNS=1 unshare --net -- "$0" "$@"
fi
if [ -n "${QLM_GUI_NETNS:-}" ]; then
  ip link set lo up
fi

tmp=$(mktemp -d)
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$tmp/display" 2>"$tmp/xvfb.log" &
xvfb=$!
cleanup() {
  kill "$xvfb" 2>/dev/null || true
  wait "$xvfb" 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

for _ in $(seq 1 300); do
  [ -s "$tmp/display" ] && break
  if ! kill -0 "$xvfb" 2>/dev/null; then
    cat "$tmp/xvfb.log" >&2
    echo "with_display.sh: Xvfb did not start" >&2
    exit 1
  fi
  sleep 0.1
done
if [ ! -s "$tmp/display" ]; then
  echo "with_display.sh: Xvfb gave no display" >&2
  exit 1
fi

export DISPLAY=":$(head -n1 "$tmp/display")"
unset WAYLAND_DISPLAY
export HOME="$tmp/home" XDG_CONFIG_HOME="$tmp/config" XDG_DATA_HOME="$tmp/data"
export XDG_CACHE_HOME="$tmp/cache" XDG_RUNTIME_DIR="$tmp/run"
export TMPDIR="$tmp/tmp"  # also where the test tools keep their own files
mkdir -p "$HOME" "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR" "$TMPDIR"
chmod 0700 "$XDG_RUNTIME_DIR"
export GSETTINGS_BACKEND=keyfile
# The account service on loopback, where nothing answers: no test reaches
# the internet.
export QLM_ACCOUNT="${QLM_ACCOUNT-http://127.0.0.1:9}"
# Software rendering: the same pictures on every machine, no GL needed.
export GSK_RENDERER=cairo
# No accessibility bus unless a test starts one itself.
export GTK_A11Y="${GTK_A11Y-none}"
# GTK, GLib and fontconfig keep caches until exit that the leak checker
# reports; address and undefined-behaviour errors still fail the run.
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"

status=0
dbus-run-session -- "$@" || status=$?
exit "$status"
