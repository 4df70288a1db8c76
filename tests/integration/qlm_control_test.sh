#!/usr/bin/env bash
# The control socket of a running qlm under load from its owner: idle
# connections beyond its bound do not keep `qlm snapshot` from an answer,
# and at the descriptor limit its accept loop pauses instead of spinning and
# serves again once descriptors are free.
set -euo pipefail
bin="$1/cli/qlm"
tmp=$(mktemp -d)
trap 'kill "${holder:-}" "${pid:-}" 2>/dev/null || true; rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*"; exit 1; }
# The running process's own snapshot (it alone knows its listener's port),
# within 4 s.
live_snapshot() {
  timeout 4 "$bin" --data "$tmp/d" snapshot 2>/dev/null |
    python3 -c 'import json,sys; sys.exit(0 if json.load(sys.stdin)["network"].get("tcp_port", 0) > 0 else 1)'
}

"$bin" --data "$tmp/d" run --any-ports --no-beacons --udp-port -1 --stun "" --no-port-map >"$tmp/out" 2>&1 &
pid=$!
for _ in $(seq 100); do grep -q running "$tmp/d/qlmplus.log" 2>/dev/null && break; sleep 0.1; done
grep -q running "$tmp/d/qlmplus.log" || fail "no start line: $(cat "$tmp/out")"
live_snapshot || fail "snapshot before the idle connections"
threads0=$(ls "/proc/$pid/task" | wc -l)

# Holds N idle connections to the socket; after 2 s writes how many the
# server closed, then holds the rest until killed.
hold() {
  python3 - "$tmp/d/qlm.sock" "$1" "$2" <<'PY' &
import socket, sys, time, select
path, n, report = sys.argv[1], int(sys.argv[2]), sys.argv[3]
socks = []
for _ in range(n):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.connect(path)
    socks.append(s)
    time.sleep(0.01)
time.sleep(2)
closed = 0
for s in socks:
    r, _, _ = select.select([s], [], [], 0)
    if r and s.recv(1) == b"":
        closed += 1
with open(report, "w") as f:
    f.write(str(closed))
time.sleep(600)
PY
  holder=$!
}

# 20 idle clients: the 4 oldest make room for the newest, and a snapshot
# is still answered at once (each idle client could hold the server for 5 s).
hold 20 "$tmp/closed"
for _ in $(seq 50); do [ -s "$tmp/closed" ] && break; sleep 0.1; done
[ "$(cat "$tmp/closed")" = 4 ] || fail "idle clients closed to make room: $(cat "$tmp/closed")"
threads=$(ls "/proc/$pid/task" | wc -l)
[ "$threads" -le $((threads0 + 16)) ] || fail "threads grew from $threads0 to $threads"
live_snapshot || fail "snapshot while 16 idle clients are held"
kill "$holder"; wait "$holder" 2>/dev/null || true; holder=

# At the descriptor limit: no descriptor to spare, so every accept fails.
# (Only the soft limit is lowered, so it can be raised again.)
sleep 0.5
inuse=$(ls "/proc/$pid/fd" | wc -l)
soft=$(prlimit --pid "$pid" --nofile --noheadings --output SOFT)
prlimit --pid "$pid" --nofile="$inuse": || { echo "SKIP: prlimit not allowed"; exit 77; }
hold 12 "$tmp/closed2"
sleep 0.5
cpu() { awk '{print $14 + $15}' "/proc/$pid/stat"; }
c0=$(cpu); sleep 1; c1=$(cpu)
ticks=$(getconf CLK_TCK)
# A loop retrying at once would use most of that second.
[ $(( (c1 - c0) * 100 / ticks )) -le 25 ] || fail "at the descriptor limit qlm used $((c1 - c0)) ticks of CPU in 1 s"
kill "$holder"; wait "$holder" 2>/dev/null || true; holder=
prlimit --pid "$pid" --nofile="$soft":
ok=
for _ in $(seq 30); do
  if live_snapshot; then ok=1; break; fi
  sleep 0.2
done
[ -n "$ok" ] || fail "no snapshot after the descriptors came back"
# The end of the episode is logged at the first accept after a second
# without failures.
sleep 1.2
live_snapshot || fail "snapshot a second after the descriptors came back"
[ "$(grep -c 'control socket: accept: ' "$tmp/d/qlmplus.log")" = 1 ] || fail "accept failures not logged once: $(grep 'control socket' "$tmp/d/qlmplus.log")"
[ "$(grep -c 'control socket: accepting again' "$tmp/d/qlmplus.log")" = 1 ] || fail "end of the accept failures not logged once"

kill -TERM "$pid"
wait "$pid" || fail "exit status $?"
pid=
echo "qlm control socket: all checks passed"
