#!/usr/bin/env bash
# Progress figures and pause on two qlm computers whose link is held to a
# known rate (tbf on the receiving side of the segment).
#
# A 200 MB transfer: from 20 % to 90 % done, the time remaining that the
# receiver reports is within 30 % of the time it then really takes; files
# and bytes left are 0 exactly when the folder is "Up to date".
#
# Pause during a transfer: within 1 s no file bytes arrive any more and no
# temporary file is left, the status says "Paused", a restart keeps it
# paused, and resuming brings the same trees with no temporary file.
#
#   lan_progress_pause_test.sh BUILD_DIR
set -euo pipefail
here=$(dirname "$0")
. "$here/qlm_lab.sh"
qlm_lab_init "$1" "qpp$$" 10.79.24

linked_pair

# Computer 2 receives at 40 Mbit/s (about 5 MB/s of file bytes).
ip netns exec "$sw" tc qdisc add dev portn2 root tbf rate 40mbit burst 64kbit latency 200ms

# ---- The estimate. Five files of 40 MB arrive in one directory, moved in
# at once, so one pull takes them all (about 40 s).
mkdir -p "$tmp/stage/batch"
for i in 1 2 3 4 5; do head -c 40M /dev/urandom >"$tmp/stage/batch/part$i.bin"; done
touch -d "1 minute ago" "$tmp/stage/batch"/*
python3 "$here/progress_samples.py" "$qlm" "$tmp/n2" "$folder_id" 150 >"$tmp/samples" &
sampler=$!
pids+=("$sampler")
mv "$tmp/stage/batch" "$tmp/docs1/batch"
wait "$sampler" || fail "the progress sampler failed"
forget_pid "$sampler"
python3 - "$tmp/samples" <<'PY' || fail "progress figures: see above"
import json, sys
samples = [json.loads(line) for line in open(sys.argv[1])]
# The pull ended between the last sample that saw it and the first that
# saw the folder up to date.
end = None
for before, after in zip(samples, samples[1:]):
    if before["status"].startswith("Syncing") and after["status"] == "Up to date":
        end = (before["t"] + after["t"]) / 2
if end is None:
    sys.exit("the folder never came up to date after a pull: %s" % samples[-3:])
bad = [s for s in samples if s["status"] == "Up to date" and (s["files_left"], s["bytes_left"]) != (0, 0)]
bad += [s for s in samples if s["status"].startswith("Syncing") and s["bytes_to_pull"] > 0 and s["t"] < end
        and s["bytes_left"] == 0 and s["files_left"] > 0]
if bad:
    sys.exit("figures left while up to date, or none while syncing: %s" % bad[:3])
total = max(s["bytes_to_pull"] for s in samples)
if total < 200 << 20:
    sys.exit("the pull was split: %d bytes in the largest" % total)
window = [s for s in samples if s["status"].startswith("Syncing") and s["bytes_to_pull"] == total
          and 0.2 <= 1 - s["bytes_left"] / total <= 0.9]
shown = [s for s in window if s["seconds_left"] is not None]
worst = 0.0
for s in shown:
    actual = end - s["t"]
    err = abs(s["seconds_left"] - actual) / actual
    worst = max(worst, err)
    print("  %5.1f%% done: about %3d s left, took %5.1f s (%+.0f%%)" % (
        100 * (1 - s["bytes_left"] / total), s["seconds_left"], actual, 100 * (s["seconds_left"] - actual) / actual))
print("figure: time remaining within %.0f%% of the real time, %d of %d samples from 20%% to 90%% gave one" % (
    100 * worst, len(shown), len(window)))
if len(window) < 5 or len(shown) < 0.75 * len(window):
    sys.exit("too few estimates between 20% and 90%")
if worst > 0.3:
    sys.exit("an estimate was off by more than 30%")
PY
same_trees 1 2

# ---- Pause during a transfer, on the receiving computer.
head -c 60M /dev/urandom >"$tmp/stage/movie.bin"
touch -d "1 minute ago" "$tmp/stage/movie.bin"
mv "$tmp/stage/movie.bin" "$tmp/docs1/movie.bin"
temps() { find "$tmp/docs2" -name '.qlmplus-tmp-*'; }
filling() { [ -n "$(find "$tmp/docs2" -name '.qlmplus-tmp-*' -size +5M)" ]; }
eventually "a transfer into computer 2 is under way" filling
rx() { ip netns exec "${p}n2" cat /sys/class/net/eth0/statistics/rx_bytes; }
out=$(q 2 pause "$folder_id") || fail "pause: $out"
[ "$(printf '%s' "$out" | python3 -c 'import json,sys; print(json.load(sys.stdin)["paused"][0]["status"])')" = Paused ] ||
  fail "pause answered: $out"
sleep 1
[ -z "$(temps)" ] || fail "a temporary file is left 1 s after the pause: $(temps)"
before=$(rx)
sleep 2
moved=$(($(rx) - before))
echo "figure: $moved bytes reached computer 2 in the 2 s from 1 s after the pause"
# Beacons and keep-alives only: a transfer would bring about 10 MB.
[ "$moved" -lt 100000 ] || fail "$moved bytes arrived while paused"
[ ! -e "$tmp/docs2/movie.bin" ] || fail "movie.bin arrived although paused"
has_status 2 Paused || fail "status while paused: $(status 2)"
grep -q '"paused": true' "$tmp/n2/config.json" || fail "config.json does not keep the pause"

# A restart keeps it paused: nothing arrives.
stop 2
start 2
wait_linked 1 2
sleep 3
has_status 2 Paused || fail "status after the restart: $(status 2)"
[ ! -e "$tmp/docs2/movie.bin" ] && [ -z "$(temps)" ] || fail "a paused folder received files after a restart"

# Resuming fetches the file whole.
out=$(q 2 resume) || fail "resume: $out"
same_trees 1 2
eventually "computer 2 shows the folder up to date again" has_status 2 "Up to date"
[ -z "$(temps)" ] || fail "a temporary file is left after resuming: $(temps)"
[ "$(snap 2 '(f["files_left"], f["bytes_left"], "paused" in f)')" = "(0, 0, False)" ] ||
  fail "figures after resuming: $(snap 2 'f')"
grep -q '"paused"' "$tmp/n2/config.json" && fail "config.json still says paused"
ip netns exec "$sw" tc qdisc del dev portn2 root
finish
echo "PASS"
