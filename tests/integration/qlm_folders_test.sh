#!/usr/bin/env bash
# A synced folder through the headless front end: `qlm run` scans the
# configured folder and saves its index when stopped; `qlm snapshot`, which
# starts nothing, then shows the folder with the saved counts, and a
# folder whose directory is gone as "Folder not found".
set -euo pipefail
bin="$1/cli/qlm"
tmp=$(mktemp -d)
trap 'kill "${pid:-}" 2>/dev/null || true; rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*"; exit 1; }
field() { python3 -c "import json,sys; s=json.load(sys.stdin); print($1)"; }

mkdir -p "$tmp/d" "$tmp/Docs/sub" && chmod 700 "$tmp/d"
printf 'hello' >"$tmp/Docs/a.txt"
printf '1234567' >"$tmp/Docs/sub/b.txt"
touch -d '2 hours ago' "$tmp/Docs/a.txt" "$tmp/Docs/sub/b.txt"
cat >"$tmp/d/config.json" <<JSON
{"name":"box","folders":[{"id":"0123456789abcdef","label":"Docs","path":"$tmp/Docs"},
 {"id":"fedcba9876543210","label":"Away","path":"$tmp/Away"}]}
JSON

"$bin" --data "$tmp/d" run --any-ports --no-beacons --stun "" --udp-port -1 --no-port-map >"$tmp/out" 2>&1 &
pid=$!
for _ in $(seq 300); do [ -s "$tmp/d/index/0123456789abcdef.json" ] && break; sleep 0.1; done
[ -s "$tmp/d/index/0123456789abcdef.json" ] || fail "no index written: $(cat "$tmp/out")"
kill -TERM "$pid"
wait "$pid" || fail "exit status $?"
pid=

snap=$("$bin" --data "$tmp/d" snapshot)
[ "$(printf '%s' "$snap" | field 'len(s["folders"])')" = 2 ] || fail "folders: $snap"
[ "$(printf '%s' "$snap" | field 's["folders"][1]["label"]')" = Docs ] || fail "order by label: $snap"
[ "$(printf '%s' "$snap" | field 's["folders"][1]["files"]')" = 2 ] || fail "files: $snap"
[ "$(printf '%s' "$snap" | field 's["folders"][1]["bytes"]')" = 12 ] || fail "bytes: $snap"
[ "$(printf '%s' "$snap" | field 's["folders"][1]["status"]')" = "Not on any other computer yet" ] || fail "status: $snap"
[ "$(printf '%s' "$snap" | field 's["folders"][0]["status"]')" = "Folder not found" ] || fail "missing status: $snap"
[ "$(printf '%s' "$snap" | field 's["folders"][0]["missing"]')" = True ] || fail "missing flag: $snap"
echo "qlm folders: all checks passed"
