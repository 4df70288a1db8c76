#!/usr/bin/env bash
# The headless front end as a user runs it: version, argument errors,
# snapshot on a fresh data directory, a clean stop on SIGTERM, and one core
# per data directory.
set -euo pipefail
bin="$1/cli/qlm"
tmp=$(mktemp -d)
trap 'kill "${pid:-}" 2>/dev/null || true; rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

[ "$("$bin" --version)" = "Quillmoor 1.0.7" ] || fail "version"
set +e
"$bin" --data "$tmp/d" frobnicate 2>/dev/null; [ $? -eq 2 ] || fail "unknown command must exit 2"
"$bin" --data "$tmp/d" run --stun "" --no-port-map --lan-port x 2>/dev/null; [ $? -eq 2 ] || fail "bad port must exit 2"
set -e

out=$("$bin" --data "$tmp/d" snapshot)
id=$(printf '%s' "$out" | python3 -c 'import json,sys; print(json.load(sys.stdin)["device_id"])')
[ ${#id} -eq 16 ] || fail "device id: $id"
[ "$(stat -c %a "$tmp/d")" = 700 ] || fail "data directory mode"
[ "$(stat -c %a%s "$tmp/d/device.key")" = 60051 ] || fail "device.key mode or size"
# The same key on every start.
id2=$("$bin" --data "$tmp/d" snapshot | python3 -c 'import json,sys; print(json.load(sys.stdin)["device_id"])')
[ "$id" = "$id2" ] || fail "device id changed: $id $id2"

# A relative --data names the same directory as the absolute one.
(cd "$tmp" && "$1/cli/qlm" --data d snapshot >/dev/null) || fail "relative data dir"

"$bin" --data "$tmp/d" run --any-ports --no-beacons --udp-port -1 --stun "" --no-port-map >"$tmp/out" 2>&1 &
pid=$!
for _ in $(seq 50); do grep -q running "$tmp/d/qlmplus.log" 2>/dev/null && break; sleep 0.1; done
grep -q running "$tmp/d/qlmplus.log" || fail "no start line: $(cat "$tmp/out")"
# While it runs, a second process sees its live state through the control
# socket in the data directory, which only the owner may use.
port=$("$bin" --data "$tmp/d" snapshot | python3 -c 'import json,sys; print(json.load(sys.stdin)["network"].get("tcp_port", 0))')
[ "$port" -gt 0 ] || fail "the running process's listener port is not in the snapshot"
[ "$(stat -c %a "$tmp/d/qlm.sock")" = 600 ] || fail "control socket mode"
# A second core on the directory is refused, naming the process that holds it.
set +e
msg=$("$bin" --data "$tmp/d" run --any-ports --no-beacons --udp-port -1 --stun "" --no-port-map 2>&1 >/dev/null)
rc=$?
set -e
[ $rc -eq 1 ] || fail "a second run on the same data directory exited with $rc"
[ "$msg" = "qlm: Quillmoor is already running for this data folder ($tmp/d, process $pid). Use that copy, or quit it and try again." ] ||
  fail "second run: $msg"
idjson=$("$bin" --data "$tmp/d" identity)
[ "$(printf '%s' "$idjson" | python3 -c 'import json,sys; print(json.load(sys.stdin)["device_id"])')" = "$id" ] || fail "identity: $idjson"
kill -TERM "$pid"
wait "$pid" || fail "exit status $?"
pid=
grep -q "terminated received; quitting" "$tmp/d/qlmplus.log" || fail "no quit line"
[ ! -e "$tmp/d/qlm.sock" ] || fail "control socket left behind"
grep -Eq '^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{6} qlm stopped$' "$tmp/d/qlmplus.log" || fail "log format"

# A core killed outright leaves no lock behind: the next run starts.
started() { [ "$(grep -c ' running (device ' "$tmp/d/qlmplus.log")" -ge "$1" ]; }
for want in 2 3; do
  "$bin" --data "$tmp/d" run --any-ports --no-beacons --udp-port -1 --stun "" --no-port-map >>"$tmp/out" 2>&1 &
  pid=$!
  for _ in $(seq 100); do started $want && break; sleep 0.1; done
  started $want || fail "run $want did not start: $(tail -n 5 "$tmp/out")"
  kill -KILL "$pid"
  wait "$pid" 2>/dev/null || true
  pid=
done

# A core without a control socket (the desktop program) holds the directory:
# a command that would change config.json is refused and changes nothing;
# once the holder is gone, it runs.
python3 - "$tmp/d/qlm.lock" >"$tmp/holder" <<'PY' &
import fcntl, os, sys, time
with open(sys.argv[1], "r+") as f:
    fcntl.flock(f, fcntl.LOCK_EX)
    f.truncate(0)
    f.write("%d engine\n" % os.getpid())
    f.flush()
    print("ready", flush=True)
    time.sleep(120)
PY
pid=$!
for _ in $(seq 100); do grep -q ready "$tmp/holder" && break; sleep 0.1; done
before=$(sha256sum <"$tmp/d/config.json")
set +e
msg=$("$bin" --data "$tmp/d" rename "Elsewhere" 2>&1 >/dev/null)
rc=$?
set -e
[ $rc -eq 1 ] || fail "rename while the directory is held exited with $rc"
[ "$msg" = "qlm: Quillmoor is already running for this data folder ($tmp/d, process $pid). Use that copy, or quit it and try again." ] ||
  fail "rename while held: $msg"
[ "$(sha256sum <"$tmp/d/config.json")" = "$before" ] || fail "config.json changed while another core held the directory"
kill "$pid"
wait "$pid" 2>/dev/null || true
pid=
"$bin" --data "$tmp/d" rename "Elsewhere" >/dev/null || fail "rename once the holder is gone"
grep -q '"Elsewhere"' "$tmp/d/config.json" || fail "the rename is not in config.json"

# A key with another prefix stops the open with a clear message; nothing is replaced.
mkdir -p "$tmp/bad" && chmod 700 "$tmp/bad"
printf 'other1:AAAA' >"$tmp/bad/device.key" && chmod 600 "$tmp/bad/device.key"
set +e
msg=$("$bin" --data "$tmp/bad" snapshot 2>&1); rc=$?
set -e
[ $rc -eq 1 ] || fail "bad key exit $rc"
[ "$msg" = "qlm: the device key could not be read: unknown key format" ] || fail "bad key message: $msg"
[ "$(cat "$tmp/bad/device.key")" = "other1:AAAA" ] || fail "bad key replaced"
echo "qlm cli: all checks passed"
