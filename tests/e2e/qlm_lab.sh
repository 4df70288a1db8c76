# Sourced by the end-to-end sync tests: `qlm` computers on one LAN segment
# (netlab.sh), each a `qlm run` in a network namespace of its own, with a
# data directory $tmp/nN and a synced folder $tmp/docsN. They sign in to
# nothing: each gets an account in config.json (beacons carry its tag) and
# a device list in peers.json naming every computer of the test.
#
#   qlm_lab_init BUILD PREFIX NET   the lab (see lab_init), the qlm binary,
#                                   addresses NET.11, NET.12, ...
#   qlm_lab_own_mounts SCRIPT ARGS  (before qlm_lab_init) runs the script
#                                   again in a mount namespace of its own, so
#                                   no mount it makes can outlive it
#   computers N...                  namespaces, identities, empty folders
#   configure N                     config.json with the shared folder
#                                   "Docs", and peers.json
#   start N / stop N / crash N      qlm run; SIGTERM (exit 0 expected);
#                                   SIGKILL
#   linked_pair                     computers 1 and 2 configured, started
#                                   and linked, computer 2 showing the
#                                   folder up to date
#   finish                          stops them all, checks for sanitizer
#                                   reports
#   eventually [-t SECONDS] DESC CONDITION...
#                                   polls CONDITION up to 120 s, else fails
#   same_trees N M...               waits until the folders look the same,
#                                   then compares them by content (same_dirs
#                                   for any directories)
#   put N REL TEXT [DATE]           a file in computer N's folder
#   recovered_text N REL TEXT       a recovered copy of REL holds TEXT
#   fail TEXT                       prints TEXT and the logs, exits 1
#
# Every process started through `start` or `bg` is stopped at exit, and
# every mount listed in `mounts` is unmounted, even on failure.

. "$(dirname "${BASH_SOURCE[0]}")/netlab.sh"

folder_id=0123456789abcdef
declare -A ids pubs qpid
mounts=()
computer_list=()

qlm_lab_own_mounts() {  # SCRIPT ARGS...
  if [ "${QLM_LAB_OWN_MOUNTS:-}" = 1 ]; then return 0; fi
  if [ "$(id -u)" -ne 0 ] || ! command -v unshare >/dev/null; then
    echo "SKIP: needs root and unshare for mounts of the test's own"
    exit 77
  fi
  QLM_LAB_OWN_MOUNTS=1 exec unshare --mount --propagation private bash "$@"
}

qlm_lab_init() {  # BUILD PREFIX NET
  qlm="$1/cli/qlm"
  net="$3"
  lab_init "$2"
  trap qlm_lab_cleanup EXIT
}

qlm_lab_cleanup() {
  local i
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  pids=()
  for ((i = ${#mounts[@]} - 1; i >= 0; i--)); do
    umount "${mounts[$i]}" 2>/dev/null || umount -l "${mounts[$i]}" 2>/dev/null || true
  done
  lab_cleanup
}

fail() {
  local n
  set +e  # everything below is best effort
  echo "FAIL: $*"
  for n in "${computer_list[@]}"; do
    if [ -f "$tmp/n$n/qlmplus.log" ]; then
      echo "--- computer $n: log (last 80 lines)"
      tail -n 80 "$tmp/n$n/qlmplus.log"
    fi
    [ -s "$tmp/n$n.out" ] && { echo "--- computer $n: output"; grep -v '^20[0-9][0-9]/' "$tmp/n$n.out" | tail -n 20; }
    if [ -n "${qpid[$n]:-}" ]; then
      echo "--- computer $n: snapshot"
      "$qlm" --data "$tmp/n$n" snapshot 2>&1 | head -c 3000
      echo
    fi
  done
  exit 1
}

computers() {  # N...
  local n out
  for n in "$@"; do
    lab_node "n$n" "$net.$((10 + n))"
    mkdir -p "$tmp/docs$n"
    out=$("$qlm" --data "$tmp/n$n" identity)
    ids[$n]=$(printf '%s' "$out" | python3 -c 'import json,sys; print(json.load(sys.stdin)["device_id"])')
    pubs[$n]=$(printf '%s' "$out" | python3 -c 'import json,sys; print(json.load(sys.stdin)["pub"])')
    computer_list+=("$n")
  done
}

configure() {  # N
  local n="$1" m devices=""
  cat >"$tmp/n$n/config.json" <<JSON
{"name": "Node$n",
 "folders": [{"id": "$folder_id", "label": "Docs", "path": "$tmp/docs$n"}],
 "account": {"id": "acct-lab", "provider": "email", "display": "lab@example.com"},
 "service": "https://127.0.0.1:1"}
JSON
  for m in "${computer_list[@]}"; do
    devices+="${devices:+,}{\"id\": \"${ids[$m]}\", \"name\": \"Node$m\", \"pub\": \"${pubs[$m]}\"}"
  done
  printf '{"devices": [%s], "states": {}}\n' "$devices" >"$tmp/n$n/peers.json"
  chmod 600 "$tmp/n$n/config.json" "$tmp/n$n/peers.json"
}

# bg COMMAND...: a helper process of the test, stopped at exit; its id is
# in $bg_pid.
bg() {
  "$@" &
  bg_pid=$!
  pids+=("$bg_pid")
}

forget_pid() {  # PID: no longer stopped at exit (it was waited for)
  local keep=() x
  for x in "${pids[@]}"; do [ "$x" = "$1" ] || keep+=("$x"); done
  pids=("${keep[@]}")
}

runs() {  # N COUNT: computer N's log says COUNT times that qlm run is up
  local c
  c=$(grep -c ' running (device ' "$tmp/n$1/qlmplus.log" 2>/dev/null) || true
  [ "${c:-0}" -ge "$2" ]
}

start() {  # N
  local n="$1" before
  before=$(grep -c ' running (device ' "$tmp/n$n/qlmplus.log" 2>/dev/null) || true
  nsenter --net="/run/netns/${p}n$n" "$qlm" --data "$tmp/n$n" run --udp-port -1 --stun "" --no-port-map \
    >>"$tmp/n$n.out" 2>&1 &
  qpid[$n]=$!
  pids+=("$!")
  eventually "computer $n starts" runs "$n" $((${before:-0} + 1))
}

stop() {  # N: SIGTERM; a clean stop exits with 0
  local n="$1" pid="${qpid[$1]}" rc=0
  kill -TERM "$pid"
  wait "$pid" || rc=$?
  forget_pid "$pid"
  unset "qpid[$n]"
  [ "$rc" = 0 ] || fail "computer $n exited with status $rc after SIGTERM"
}

crash() {  # N: SIGKILL
  local n="$1" pid="${qpid[$1]}"
  kill -KILL "$pid"
  wait "$pid" 2>/dev/null || true
  forget_pid "$pid"
  unset "qpid[$n]"
}

# finish: stops every computer still running (each must exit with 0, so a
# leak report at exit fails the test) and fails on any sanitizer report in
# any computer's output.
finish() {
  local n
  for n in "${computer_list[@]}"; do [ -z "${qpid[$n]:-}" ] || stop "$n"; done
  for n in "${computer_list[@]}"; do
    if grep -E "runtime error:|ERROR: [A-Za-z]+Sanitizer" "$tmp/n$n.out"; then
      fail "a sanitizer report in computer $n's output"
    fi
  done
}

q() {  # N ARGS...: a qlm command on computer N's data directory
  local n="$1"
  shift
  "$qlm" --data "$tmp/n$n" "$@"
}

# snap N EXPR: EXPR evaluated over computer N's snapshot `s` (its folder
# "Docs" is `f`, None when not synced), printed; nothing when unreadable.
snap() {
  q "$1" snapshot 2>/dev/null | python3 -c '
import json, sys
try:
    s = json.load(sys.stdin)
except ValueError:
    sys.exit(0)
f = next((x for x in s["folders"] if x["id"] == sys.argv[2]), None)
print(eval(sys.argv[1]))' "$2" "${3:-$folder_id}"
}

status() { snap "$1" 'f["status"] if f else ""' "${2:-$folder_id}"; }
has_status() {  # N TEXT [FOLDER-ID]
  [ "$(status "$1" "${3:-$folder_id}")" = "$2" ]
}

linked() {  # N M: N shows M as connected on this network
  [ "$(snap "$1" '[d["state"] for d in s["devices"] if d["id"] == "'"${ids[$2]}"'"]')" = "['lan']" ]
}

wait_linked() {  # N...: every pair of them linked
  local a b
  for a in "$@"; do
    for b in "$@"; do
      [ "$a" = "$b" ] || eventually "computer $a links with computer $b" linked "$a" "$b"
    done
  done
}

linked_pair() {
  computers 1 2
  configure 1
  configure 2
  start 1
  start 2
  wait_linked 1 2
  eventually "computer 2 shows the folder up to date" has_status 2 "Up to date"
}

# eventually [-t SECONDS] DESC CONDITION...: CONDITION holds within the
# bound (120 s by default; the machine may be loaded), else the test fails.
eventually() {
  local limit=120
  if [ "$1" = -t ]; then
    limit="$2"
    shift 2
  fi
  local desc="$1"
  shift
  local until=$((SECONDS + limit))
  while ! "$@"; do
    [ "$SECONDS" -lt "$until" ] || fail "not within ${limit} s: $desc"
    sleep 0.2
  done
}

# The shape of a tree: directories, and files with size and modification
# time (ns). Received files carry the sender's time, so equal shapes mean
# equal trees unless contents differ.
shape() {  # DIR
  (cd "$1" && find . -mindepth 1 \( -type d -printf 'd %P\n' \) -o -printf '%y %P %s %T@\n' | LC_ALL=C sort)
}
# Directories, and every file with the SHA-256 of its content.
contents() {  # DIR
  (cd "$1" && find . -mindepth 1 -type d -printf 'd %P\n' | LC_ALL=C sort &&
    find . -type f -print0 | LC_ALL=C sort -z | xargs -0 -r sha256sum)
}
shapes_equal() {  # DIR DIR...
  local first d
  first=$(shape "$1")
  for d in "${@:2}"; do [ "$(shape "$d")" = "$first" ] || return 1; done
}

# same_dirs DIR DIR...: the trees settle to the same shape; then their
# contents must be the same.
same_dirs() {
  local first d
  eventually "$* become the same" shapes_equal "$@"
  first=$(contents "$1")
  for d in "${@:2}"; do
    if [ "$(contents "$d")" != "$first" ]; then
      diff <(printf '%s\n' "$first") <(contents "$d") || true
      fail "$d has the same shape as $1 but other contents"
    fi
  done
}
# same_trees N M...: the same for the folders of these computers.
same_trees() {
  local dirs=() n
  for n in "$@"; do dirs+=("$tmp/docs$n"); done
  same_dirs "${dirs[@]}"
}

# write FILE TEXT [DATE]: the file (and its directories) with TEXT, dated
# DATE (`touch -d`; default: a minute ago, so the next scan takes it).
write() {
  mkdir -p "$(dirname "$1")"
  printf '%s' "$2" >"$1"
  touch -d "${3:-1 minute ago}" "$1"
}
put() { write "$tmp/docs$1/$2" "$3" "${4:-1 minute ago}"; }  # N REL TEXT [DATE]

# recovered_copy N REL: paths of the recovered copies of REL on computer N
# (`qlm recovered`), one a line.
recovered_copy() {
  q "$1" recovered | python3 -c '
import json, sys
for r in json.load(sys.stdin):
    if r["rel"] == sys.argv[1] and r["folder_id"] == sys.argv[2]:
        print(r["path"])' "$2" "${3:-$folder_id}"
}
# recovered_text N REL TEXT: some recovered copy of REL holds exactly TEXT.
recovered_text() {
  local c
  while IFS= read -r c; do
    [ "$(cat "$c")" = "$3" ] && return 0
  done < <(recovered_copy "$1" "$2")
  return 1
}
