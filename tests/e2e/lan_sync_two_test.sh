#!/usr/bin/env bash
# Two qlm computers on one LAN segment keep a folder the same: new, edited,
# empty, renamed and deleted files, a deep tree made and removed (files
# first, then directories from the deepest up), a 200 MB file; both sides
# editing one file while apart (the newer version wins, the other is
# recovered where it was made); a receiver killed in the middle of a large
# transfer (nothing partial at the file's place, the transfer completes
# after a restart); and a file that keeps changing on the serving computer
# ("file changed, try again", then a retry that succeeds). Every step ends
# with the same trees on both, compared by content.
#
#   lan_sync_two_test.sh BUILD_DIR
set -euo pipefail
here=$(dirname "$0")
. "$here/qlm_lab.sh"
qlm_lab_init "$1" "qs2$$" 10.79.2

linked_pair

# ---- New files, an empty file, a deep tree.
put 1 a.txt "first version of a" "10 minutes ago"
put 1 b.txt "bee" "10 minutes ago"
put 1 c.txt "sea" "10 minutes ago"
put 1 album/photo.raw "pixels" "10 minutes ago"
put 1 empty.txt ""
deep_files=()
rel=deep
for level in 1 2 3 4 5 6; do
  rel="$rel/level$level"
  put 1 "$rel/note$level.txt" "note at level $level"
  deep_files+=("$rel/note$level.txt")
done
put 1 deep/level1/side/side.md "beside the path"
deep_files+=(deep/level1/side/side.md)
mkdir -p "$tmp/docs1/deep/hollow/inside"
same_trees 1 2
[ -f "$tmp/docs2/empty.txt" ] && [ ! -s "$tmp/docs2/empty.txt" ] || fail "empty.txt did not arrive empty"
[ -d "$tmp/docs2/deep/hollow/inside" ] || fail "the empty directories did not arrive"

# ---- An edit, a deletion and renames. Computer 2 edits a file made on
# computer 1, which keeps its own version as a recovered copy; it deletes
# another, which computer 1 keeps as a recovered copy too.
put 2 a.txt "second version of a, edited on computer 2" "5 minutes ago"
rm "$tmp/docs2/c.txt"
mv "$tmp/docs1/b.txt" "$tmp/docs1/b-renamed.txt"
mv "$tmp/docs1/album" "$tmp/docs1/album 2024"
same_trees 1 2
[ "$(cat "$tmp/docs1/a.txt")" = "second version of a, edited on computer 2" ] || fail "the edit did not arrive"
[ ! -e "$tmp/docs1/c.txt" ] && [ ! -e "$tmp/docs2/b.txt" ] && [ ! -e "$tmp/docs2/album" ] ||
  fail "a deletion did not arrive"
[ "$(cat "$tmp/docs2/b-renamed.txt")|$(cat "$tmp/docs2/album 2024/photo.raw")" = "bee|pixels" ] ||
  fail "the renamed file or directory did not arrive"
recovered_text 1 a.txt "first version of a" || fail "computer 1 kept no copy of its version of a.txt"
[ -z "$(recovered_copy 2 a.txt)" ] || fail "computer 2 kept a copy of its own edit"
recovered_text 1 c.txt "sea" || fail "computer 1 kept no copy of the deleted c.txt"
recovered_text 2 b.txt "bee" || fail "computer 2 kept no copy of b.txt under its old name"
recovered_text 2 album/photo.raw "pixels" || fail "computer 2 kept no copy of album/photo.raw"

# ---- The deleted c.txt restored on computer 1 from its recovered copy.
# The copy is older than the deletion, yet the restored file wins over it
# on both computers.
restored=$(q 1 restore "$(recovered_copy 1 c.txt)") || fail "restore: $restored"
[ "$(printf '%s' "$restored" | python3 -c 'import json,sys; print(json.load(sys.stdin)["restored"])')" = "$tmp/docs1/c.txt" ] ||
  fail "restore: $restored"
same_trees 1 2
[ "$(cat "$tmp/docs2/c.txt")" = "sea" ] || fail "the restored c.txt did not reach computer 2"
[ -z "$(recovered_copy 1 c.txt)" ] || fail "the restored copy is still listed"

# ---- The deep tree deleted on computer 1. Computer 2 moves every file
# out first, then removes the directories, each after all inside it.
bg python3 "$here/watch_removals.py" "$tmp/docs2/deep" >"$tmp/removals"
watcher=$bg_pid
eventually "the removal watcher is ready" grep -q '^ready$' "$tmp/removals"
rm -rf "$tmp/docs1/deep"
same_trees 1 2
[ ! -e "$tmp/docs2/deep" ] || fail "the deep tree is still on computer 2"
kill "$watcher"
wait "$watcher" 2>/dev/null || true
forget_pid "$watcher"
python3 - "$tmp/removals" "${deep_files[@]}" <<'PY' || fail "removals on computer 2: $(cat "$tmp/removals")"
import sys
events = [l.split(" ", 1) for l in open(sys.argv[1]).read().splitlines() if l != "ready"]
files = [p for k, p in events if k == "file"]
dirs = [p for k, p in events if k == "dir"]
assert sorted(files) == sorted(sys.argv[2:]), ("files", files)
want_dirs = {"deep/hollow", "deep/hollow/inside", "deep/level1/side"}
for f in sys.argv[2:]:
    parts = f.split("/")
    want_dirs.update("/".join(parts[:i]) for i in range(2, len(parts)))
assert sorted(dirs) == sorted(want_dirs), ("dirs", dirs)
kinds = [k for k, _ in events]
assert kinds == sorted(kinds, key=lambda k: k == "dir"), ("files first", events)
for i, (kind, path) in enumerate(events):
    later = [p for _, p in events[i + 1:] if p.startswith(path + "/")]
    assert not later, ("removed before what it held", path, later)
PY
for f in "${deep_files[@]}"; do
  [ "$f" = deep/level1/side/side.md ] && want="beside the path" || want="note at level ${f: -5:1}"
  recovered_text 2 "$f" "$want" || fail "computer 2 kept no copy of $f"
done

# ---- A 200 MB file.
head -c 200M /dev/urandom >"$tmp/docs1/big.bin"
t0=$(date +%s.%N)
same_trees 1 2
echo "figure: 200 MB file synced in $(python3 -c "import sys,time; print(round(time.time()-float(sys.argv[1]),1))" "$t0") s (from the end of its writing)"

# ---- Both sides edit the same files while apart. Computer 2 stops; each
# edits c1.txt and c2.txt with its own text and date. The newer edit wins
# everywhere; the losing side keeps its version as a recovered copy.
put 1 c1.txt "c1 as first made" "10 minutes ago"
put 1 c2.txt "c2 as first made" "10 minutes ago"
same_trees 1 2
stop 2
put 1 c1.txt "c1 edited on computer 1" "2 minutes ago"
put 1 c2.txt "c2 edited on computer 1" "6 minutes ago"
put 2 c1.txt "c1 edited on computer 2" "6 minutes ago"
put 2 c2.txt "c2 edited on computer 2" "2 minutes ago"
start 2
wait_linked 1 2
same_trees 1 2
[ "$(cat "$tmp/docs1/c1.txt")" = "c1 edited on computer 1" ] || fail "c1.txt: the newer edit (computer 1) lost"
[ "$(cat "$tmp/docs1/c2.txt")" = "c2 edited on computer 2" ] || fail "c2.txt: the newer edit (computer 2) lost"
recovered_text 2 c1.txt "c1 edited on computer 2" || fail "computer 2 kept no copy of its c1.txt"
recovered_text 1 c2.txt "c2 edited on computer 1" || fail "computer 1 kept no copy of its c2.txt"
[ -z "$(recovered_copy 1 c1.txt)$(recovered_copy 2 c2.txt)" ] || fail "a winning version was kept as a copy"

# ---- The receiver killed in the middle of a large transfer. Its side of
# the segment is slowed to 20 Mbit/s; once a temporary file is filling,
# computer 2 is killed. The file's place still holds the old version.
cp "$tmp/docs2/big.bin" "$tmp/big.old"
ip netns exec "$sw" tc qdisc add dev portn2 root tbf rate 20mbit burst 32kbit latency 400ms
head -c 200M /dev/urandom >"$tmp/big.new"
mv "$tmp/big.new" "$tmp/docs1/big.bin"
filling() { [ -n "$(find "$tmp/docs2" -maxdepth 1 -name '.qlmplus-tmp-*' -size +1M)" ]; }
eventually "a transfer into computer 2 is under way" filling
crash 2
leftover=$(find "$tmp/docs2" -maxdepth 1 -name '.qlmplus-tmp-*')
[ "$(printf '%s\n' "$leftover" | wc -l)" = 1 ] || fail "temporary files: $leftover"
[ "$(stat -c %s "$leftover")" -lt $((200 << 20)) ] || fail "the transfer finished before the kill"
cmp -s "$tmp/docs2/big.bin" "$tmp/big.old" || fail "big.bin on computer 2 changed although its transfer was cut"
ip netns exec "$sw" tc qdisc del dev portn2 root
start 2
wait_linked 1 2
arrived() { [ "$(stat -c '%s %Y' "$tmp/docs2/big.bin")" = "$(stat -c '%s %Y' "$tmp/docs1/big.bin")" ]; }
eventually "big.bin arrives on computer 2 after the restart" arrived
cmp -s "$tmp/docs2/big.bin" "$tmp/docs1/big.bin" || fail "big.bin on computer 2 differs after the restart"
[ -z "$(find "$tmp/docs1" -name '.qlmplus-tmp-*')" ] || fail "the temporary file reached computer 1"
rm "$leftover"  # left by the kill; the user may delete it
same_trees 1 2

# ---- "file changed, try again". Computer 1 adds a folder whose plan.txt
# it keeps rewriting, each time dated a little ahead, so its scans leave
# the new versions for later and its index stays behind the disk; computer
# 2 joins the folder and is refused that file. Once the rewriting stops,
# computer 1 records the last version and computer 2's retry takes it.
write "$tmp/Notes/plan.txt" "plan, first version" "10 minutes ago"
write "$tmp/Notes/other.txt" "another note" "10 minutes ago"
notes=$(q 1 add "$tmp/Notes") || fail "add: $notes"
nid=$(printf '%s' "$notes" | python3 -c 'import json,sys; print(json.load(sys.stdin)["id"])')
indexed() { [ "$(snap 1 'f["files"] if f else 0' "$nid")" = 2 ]; }
eventually "computer 1 indexes Notes" indexed
bg python3 -c '
import os, sys, time
path, n = sys.argv[1], 0
while True:
    n += 1
    with open(path, "w") as f:
        f.write("plan, rewrite %d\n" % n)
    ahead = time.time_ns() + 1_500_000_000
    os.utime(path, ns=(ahead, ahead))
    time.sleep(0.25)' "$tmp/Notes/plan.txt"
writer=$bg_pid
rewriting() { grep -q '^plan, rewrite' "$tmp/Notes/plan.txt"; }
eventually "plan.txt is being rewritten" rewriting
offered() { [ "$(snap 2 '[a["id"] for a in s["available"]]')" = "['$nid']" ]; }
eventually "computer 2 is offered Notes" offered
out=$(q 2 join "$nid" "$tmp/notes2") || fail "join: $out"
changed="Problem syncing with Node1: plan.txt: file changed, try again"
eventually "computer 2 shows \"$changed\"" has_status 2 "$changed" "$nid"
kill "$writer"
wait "$writer" 2>/dev/null || true
forget_pid "$writer"
[ "$(cat "$tmp/notes2/other.txt")" = "another note" ] || fail "other.txt was not applied beside the failure"
[ ! -e "$tmp/notes2/plan.txt" ] || fail "plan.txt arrived although it was refused"
grep -qF "[Notes] sync with Node1 failed: plan.txt: file changed, try again (retry in 10s)" "$tmp/n2/qlmplus.log" ||
  fail "no failure line with the 10 s back-off in computer 2's log"
printf 'plan, last version\n' >"$tmp/Notes/plan.txt"
touch -d "30 seconds ago" "$tmp/Notes/plan.txt"
same_dirs "$tmp/Notes" "$tmp/notes2"
eventually "computer 2 shows Notes up to date" has_status 2 "Up to date" "$nid"
has_status 1 "Up to date" "$nid" || fail "computer 1 shows Notes as $(status 1 "$nid")"
has_status 2 "Up to date" || fail "computer 2 shows Docs as $(status 2)"
same_trees 1 2
finish
echo "lan sync, two computers: all checks passed"
