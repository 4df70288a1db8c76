#!/usr/bin/env bash
# This computer's commands of the headless front end, as a user runs them
# against a running `qlm run`: check, add, join, remove, recovered, restore,
# delete-recovered and rename, each printing JSON or the error's text and
# exiting non-zero on an error; and the ones that work without `qlm run`.
set -euo pipefail
bin="$1/cli/qlm"
tmp=$(mktemp -d)
trap 'kill "${pid:-}" 2>/dev/null || true; rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*"; [ -f "$tmp/d/qlmplus.log" ] && cat "$tmp/d/qlmplus.log"; exit 1; }
field() { python3 -c "import json,sys; s=json.load(sys.stdin); print($1)"; }
q() { "$bin" --data "$tmp/d" "$@"; }
# expect_error TEXT COMMAND...: the command fails with "qlm: TEXT" on stderr.
expect_error() {
  local want="$1" err
  shift
  if err=$(q "$@" 2>&1 >/dev/null); then fail "$* succeeded"; fi
  [ "$err" = "qlm: $want" ] || fail "$*: got \"$err\", want \"qlm: $want\""
}

mkdir -p "$tmp/Docs/sub" "$tmp/d" && chmod 700 "$tmp/d"
printf 'keep me' >"$tmp/Docs/a.txt"
cd "$tmp"

# Adding needs the running engine; the error says how to start it.
expect_error "no qlm is running on $tmp/d; start it with qlm run" add Docs
# Unknown commands and wrong argument counts are usage errors (exit 2).
set +e
q join only-one 2>/dev/null; [ $? -eq 2 ] || fail "join with one argument must exit 2"
q recovered extra 2>/dev/null; [ $? -eq 2 ] || fail "recovered with an argument must exit 2"
set -e

"$bin" --data "$tmp/d" run --any-ports --no-beacons --stun "" --udp-port -1 --no-port-map >"$tmp/out" 2>&1 &
pid=$!
for _ in $(seq 100); do [ -S "$tmp/d/qlm.sock" ] && q snapshot >/dev/null 2>&1 && break; sleep 0.1; done
q snapshot >/dev/null || fail "qlm run did not start: $(cat "$tmp/out")"

# check: relative paths are taken against the caller's directory.
out=$(q check Docs) || fail "check Docs: $out"
[ "$(printf '%s' "$out" | field 's["path"]')" = "$tmp/Docs" ] || fail "check path: $out"
[ "$(printf '%s' "$out" | field 's["problem"]')" = "" ] || fail "check problem: $out"
[ "$(printf '%s' "$out" | field 's["note"]')" != "" ] || fail "check note: $out"
# A folder that cannot be synced: JSON with the problem, and exit 1.
for c in "d|That folder holds Quillmoor data and cannot be synced." \
         "Docs/a.txt|That is a file, not a folder."; do
  if out=$(q check "${c%%|*}"); then fail "check ${c%%|*} succeeded: $out"; fi
  [ "$(printf '%s' "$out" | field 's["problem"]')" = "${c#*|}" ] || fail "check ${c%%|*}: $out"
done

# add: the new folder as the snapshot shows it.
out=$(q add Docs) || fail "add: $out"
id=$(printf '%s' "$out" | field 's["id"]')
[ "$(printf '%s' "$out" | field 's["label"]+"|"+s["path"]')" = "Docs|$tmp/Docs" ] || fail "add: $out"
[ "$(q snapshot | field 's["folders"][0]["id"]')" = "$id" ] || fail "snapshot after add"
expect_error 'That folder is already synced as "Docs".' add Docs
expect_error "That folder is not offered by any device right now." join 0123456789abcdef "$tmp/Other"

# Recovered files: a copy in the trash is listed, restored under its old
# name, and a second copy deleted; paths outside the trash are refused.
mkdir -p "$tmp/d/trash/$id/sub"
printf 'old text' >"$tmp/d/trash/$id/sub/notes (2026-12-01 10-00-00).txt"
printf 'older' >"$tmp/d/trash/$id/plan (2026-11-30 09-00-00).md"
out=$(q recovered)
[ "$(printf '%s' "$out" | field 'len(s)')" = 2 ] || fail "recovered: $out"
[ "$(printf '%s' "$out" | field 's[0]["rel"]+"|"+s[0]["folder"]+"|"+str(s[0]["size"])')" = "sub/notes.txt|Docs|8" ] ||
  fail "recovered, newest first: $out"
out=$(q restore "$tmp/d/trash/$id/sub/notes (2026-12-01 10-00-00).txt") || fail "restore: $out"
[ "$(printf '%s' "$out" | field 's["restored"]')" = "$tmp/Docs/sub/notes.txt" ] || fail "restore: $out"
[ "$(cat "$tmp/Docs/sub/notes.txt")" = "old text" ] || fail "restored content"
if q restore "$tmp/d/trash/$id/sub/notes (2026-12-01 10-00-00).txt" 2>/dev/null; then fail "restored twice"; fi
if q delete-recovered "$tmp/Docs/a.txt" 2>/dev/null; then fail "deleted a file outside the trash"; fi
[ "$(cat "$tmp/Docs/a.txt")" = "keep me" ] || fail "a file outside the trash was touched"
out=$(q delete-recovered "$tmp/d/trash/$id/plan (2026-11-30 09-00-00).md") || fail "delete-recovered: $out"
[ "$(q recovered | field 'len(s)')" = 0 ] || fail "recovered after delete: $(q recovered)"

# rename: the trimmed name, in the snapshot too; a bad name is refused.
out=$(q rename "  Box Two ") || fail "rename: $out"
[ "$(printf '%s' "$out" | field 's["name"]')" = "Box Two" ] || fail "rename: $out"
[ "$(q snapshot | field 's["device_name"]')" = "Box Two" ] || fail "name in snapshot"
expect_error "Use a name of 1 to 64 characters." rename "   "

# remove: the folder is no longer synced; its files stay.
out=$(q remove "$id") || fail "remove: $out"
[ "$(printf '%s' "$out" | field 's["removed"]')" = "$id" ] || fail "remove: $out"
[ "$(q snapshot | field 'len(s["folders"])')" = 0 ] || fail "folder still listed"
[ -f "$tmp/Docs/a.txt" ] && [ -f "$tmp/Docs/sub/notes.txt" ] || fail "files removed with the folder"
expect_error "No folder with the ID \"$id\" is synced on this computer." remove "$id"

kill -TERM "$pid"
wait "$pid" || fail "exit status $? of qlm run: $(cat "$tmp/out")"
pid=

# Without `qlm run`, the commands that need no engine still work.
[ "$(q recovered | field 'len(s)')" = 0 ] || fail "recovered without qlm run"
out=$(q rename "Box Three") || fail "rename without qlm run: $out"
[ "$(q snapshot | field 's["device_name"]')" = "Box Three" ] || fail "name saved without qlm run"
expect_error "no qlm is running on $tmp/d; start it with qlm run" remove "$id"
echo "qlm local commands: all checks passed"
