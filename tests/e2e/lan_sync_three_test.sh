#!/usr/bin/env bash
# Three qlm computers on one LAN segment keep a folder the same. One is
# stopped while the other two make, edit and delete files, and changes
# things of its own meanwhile; back, it catches up and its own changes
# reach the others. A folder emptied while its computer runs, and a drive
# unmounted under a running computer, delete nothing anywhere: the folder's
# status says why, and once the files are back everything settles.
#
# The script runs in a mount namespace of its own (the drive is a tmpfs),
# and the computers share it: they enter only their network namespaces.
#
#   lan_sync_three_test.sh BUILD_DIR
set -euo pipefail
here=$(dirname "$0")
. "$here/qlm_lab.sh"
qlm_lab_own_mounts "$0" "$@"
qlm_lab_init "$1" "qs3$$" 10.79.3

not_this_folder="This isn't the folder that was synced (is a drive or share not connected?). Nothing is synced until it is back."
emptied="This folder is empty on this device, so nothing was deleted on your other devices and nothing is copied into it. Delete the files on another device if you meant to."

computers 1 2 3
for n in 1 2 3; do configure "$n"; done
# Computer 1 syncs a drive of its own, mounted before it starts.
mount -t tmpfs -o size=64m qlmdrive "$tmp/docs1"
mounts+=("$tmp/docs1")
for n in 1 2 3; do start "$n"; done
wait_linked 1 2 3

for f in keep e1 e2 e3 d1 d2 d3; do put 1 "$f.txt" "$f as first made" "10 minutes ago"; done
put 1 sub/inner.txt "inner" "10 minutes ago"
same_trees 1 2 3

# ---- Computer 3 away. Each of the three makes, edits and deletes a file.
stop 3
for n in 1 2 3; do
  put "$n" "new$n.txt" "made on computer $n"
  put "$n" "e$n.txt" "e$n edited on computer $n"
  rm "$tmp/docs$n/d$n.txt"
done
put 3 sub/deeper/made3.txt "made on computer 3 in a new directory"
same_trees 1 2
[ -f "$tmp/docs1/d3.txt" ] || fail "d3.txt went on computer 1 while computer 3 was away"
start 3
wait_linked 1 2 3
same_trees 1 2 3
for n in 1 2 3; do
  [ "$(cat "$tmp/docs$n/new1.txt")|$(cat "$tmp/docs$n/new3.txt")|$(cat "$tmp/docs$n/e2.txt")|$(cat "$tmp/docs$n/e3.txt")" = \
    "made on computer 1|made on computer 3|e2 edited on computer 2|e3 edited on computer 3" ] ||
    fail "computer $n does not have every change"
  for m in 1 2 3; do [ ! -e "$tmp/docs$n/d$m.txt" ] || fail "d$m.txt is still on computer $n"; done
done
# A deletion by another computer leaves a recovered copy; a version that
# came from another computer is replaced without one.
for c in "3 d1.txt" "3 d2.txt" "1 d3.txt" "2 d3.txt" "1 d2.txt"; do
  read -r who rel <<<"$c"
  recovered_text "$who" "$rel" "${rel%.txt} as first made" || fail "computer $who kept no copy of $rel"
done
[ -z "$(recovered_copy 3 e1.txt)$(recovered_copy 3 e2.txt)" ] || fail "computer 3 kept copies of versions it had received"
recovered_text 1 e3.txt "e3 as first made" || fail "computer 1 kept no copy of its own e3.txt"

# ---- Computer 2 empties its folder while it runs: nothing is deleted
# anywhere, and nothing new is copied into the empty folder.
files=$(snap 1 'f["files"]')
find "$tmp/docs2" -mindepth 1 -delete
eventually "computer 2 shows its folder as emptied" has_status 2 "$emptied"
sleep 5  # past the 2 s a deletion waits and the scan that follows it
for n in 1 3; do [ "$(snap "$n" 'f["files"]')" = "$files" ] || fail "files were deleted on computer $n"; done
[ "$(snap 2 'f["files"]')" = "$files" ] || fail "computer 2 recorded deletions"
grep -qF "[Docs] folder is empty but $files files are indexed; recording no deletions" "$tmp/n2/qlmplus.log" ||
  fail "no emptied line in computer 2's log"
put 3 late.txt "made while computer 2's folder was empty"
refused() {
  case "$(status 2)" in
    "Problem syncing with Node"[13]": late.txt: this folder is empty on this device, so nothing is copied into it") ;;
    *) return 1 ;;
  esac
}
eventually "computer 2 refuses late.txt" refused
[ -z "$(ls -A "$tmp/docs2")" ] || fail "something was written into computer 2's emptied folder: $(ls -A "$tmp/docs2")"
same_trees 1 3
cp -a "$tmp/docs1/." "$tmp/docs2/"
eventually "computer 2 shows its folder up to date again" has_status 2 "Up to date"
same_trees 1 2 3

# ---- Computer 1's drive is unmounted while it runs: nothing is deleted.
# A new, empty drive mounted in its place is taken as an emptied folder
# (noticed by the folder's 2-minute scan, as nothing watches an unmounted
# folder), and once the files are copied back everything settles.
files=$(snap 1 'f["files"]')
for _ in $(seq 50); do umount "$tmp/docs1" 2>/dev/null && break; sleep 0.1; done
! mountpoint -q "$tmp/docs1" || fail "could not unmount computer 1's drive"
eventually "computer 1 shows that its folder is not the synced one" has_status 1 "$not_this_folder"
grep -qF "[Docs] this is not the folder that was synced (a drive or share that is not there?); not treating that as deleting" \
  "$tmp/n1/qlmplus.log" || fail "no unmount line in computer 1's log"
sleep 5
for n in 1 2 3; do [ "$(snap "$n" 'f["files"]')" = "$files" ] || fail "computer $n lost files: $(snap "$n" 'f["files"]')"; done
same_trees 2 3
mount -t tmpfs -o size=64m qlmdrive "$tmp/docs1"
eventually -t 180 "computer 1 sees the new, empty drive" has_status 1 "$emptied"
cp -a "$tmp/docs2/." "$tmp/docs1/"
eventually "computer 1 shows its folder up to date again" has_status 1 "Up to date"
same_trees 1 2 3
for n in 2 3; do has_status "$n" "Up to date" || fail "computer $n shows $(status "$n")"; done
finish
echo "lan sync, three computers: all checks passed"
