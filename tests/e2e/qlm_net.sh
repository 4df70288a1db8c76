# Sourced by the end-to-end tests of `qlm` computers on the lab's own
# internet (netlab.sh) that sign in to a local quillmoor-service: the
# service runs on a public host with a TLS certificate made here, which the
# computers trust through QLM_CA_FILE; each computer has a data directory
# $tmp/NAME, a synced folder $tmp/NAME-docs (folder "Docs", the same ID on
# every computer) and runs in the namespace of a lab node. Device names are
# the computer names.
#
#   qnet_init BUILD PREFIX      the lab (lab_init, lab_internet), the
#                               binaries; skips without openssl
#   qnet_service N              "${p}svc" on internet host N (IPv4): the
#                               service over https; sets $url
#   qnet_computer NAME NODE     an identity (${ids[NAME]}) and configuration
#                               for a computer that runs on lab node NODE
#   qnet_sign_in NAME EMAIL     signs NAME in by an e-mailed code, without
#                               a running qlm (so several can start at once)
#   qnet_sign_in_pairs EMAIL-PREFIX "A B"...
#                               each pair on an account of its own
#                               (EMAIL-PREFIX1@example.com, ...), the pairs
#                               side by side
#   qnet_start NAME FLAGS...    `qlm run` with FLAGS, STUN only to $stun, no
#                               port mapping (unless qnet_port_map NAME came
#                               first), debug lines on; ${qpid[NAME]}
#   qnet_port_map NAME          NAME maps ports on its router when started
#   qnet_stop NAME              SIGTERM; a clean stop exits with 0
#   qnet_finish                 stops every computer still running; fails on
#                               a sanitizer report in any output
#   dev NAME PEER KEY           the KEY of PEER's entry in NAME's snapshot
#                               ("" when absent or unreadable)
#   direct_quic NAME PEER       NAME holds a direct QUIC link to PEER
#   log_times NAME PATTERN      seconds since the epoch of NAME's log lines
#                               matching PATTERN (grep -E), one a line
#   procs_in NAME               "THREADS FDS" of NAME's qlm process (the
#                               least of a few readings)
#   await [-t SECONDS] DESC CONDITION...
#                               CONDITION holds within the bound (90 s by
#                               default), else the test fails
#   fail TEXT                   prints TEXT, the computers' logs and
#                               snapshots and the service's log; exits 1

. "$(dirname "${BASH_SOURCE[0]}")/netlab.sh"

folder_id=0123456789abcdef
declare -A ids qpid qnode qmap
computers=()

qnet_init() {  # BUILD PREFIX
  qlm="$1/cli/qlm"
  service="$1/service/quillmoor-service"
  lab_init "$2"
  lab_need openssl nsenter "$lab_py"
  [ -x "$qlm" ] && [ -x "$service" ] || lab_die "build qlm and quillmoor-service first ($qlm, $service)"
  trap qnet_cleanup EXIT
  lab_internet
}

qnet_cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  pids=()
  lab_cleanup
}

fail() {
  local n
  set +e
  echo "FAIL: $*"
  for n in "${computers[@]}"; do
    echo "--- $n: log (last 60 lines)"
    tail -n 60 "$tmp/$n/qlmplus.log" 2>/dev/null
    grep -v '^20[0-9][0-9]/' "$tmp/$n.out" 2>/dev/null | tail -n 20
    if [ -n "${qpid[$n]:-}" ]; then
      echo "--- $n: snapshot devices"
      "$qlm" --data "$tmp/$n" snapshot 2>/dev/null | "$lab_py" -c '
import json, sys
for d in json.load(sys.stdin)["devices"]:
    print(d)' 2>/dev/null
    fi
  done
  echo "--- service log (last 30 lines)"
  tail -n 30 "$tmp/svc/service.log" 2>/dev/null
  exit 1
}

await() {  # [-t SECONDS] DESC CONDITION...
  local limit=90
  if [ "$1" = -t ]; then
    limit="$2"
    shift 2
  fi
  local desc="$1" until=$((SECONDS + limit))
  shift
  while ! "$@"; do
    [ "$SECONDS" -lt "$until" ] || fail "not within $limit s: $desc"
    sleep 0.3
  done
}

qnet_service() {  # N
  local n="$1" ns="${p}svc"
  lab_public -4 svc "$n"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 -subj /CN=svc \
    -addext "subjectAltName=IP:$inet4.$n" -keyout "$tmp/svc-key.pem" -out "$tmp/svc-cert.pem" \
    >"$tmp/openssl.out" 2>&1 || lab_die "openssl could not make the certificate" "$tmp/openssl.out"
  nsenter --net="/run/netns/$ns" "$service" --listen "$inet4.$n:0" --tls-cert "$tmp/svc-cert.pem" \
    --tls-key "$tmp/svc-key.pem" --data "$tmp/svc" >"$tmp/svc.out" 2>"$tmp/svc.err" &
  pids+=($!)
  lab_wait "the service listens" "$tmp/svc.err" grep -q "^listening on https://" "$tmp/svc.out"
  url=$(sed -n 's/^listening on //p' "$tmp/svc.out" | head -1)
  export QLM_ACCOUNT="$url" QLM_CA_FILE="$tmp/svc-cert.pem"
}

qnet_computer() {  # NAME NODE
  local name="$1"
  qnode[$name]="$2"
  computers+=("$name")
  mkdir -p "$tmp/$name-docs"
  ids[$name]=$("$qlm" --data "$tmp/$name" identity | "$lab_py" -c 'import json,sys; print(json.load(sys.stdin)["device_id"])')
  cat >"$tmp/$name/config.json" <<JSON
{"name": "$name", "folders": [{"id": "$folder_id", "label": "Docs", "path": "$tmp/$name-docs"}]}
JSON
  chmod 600 "$tmp/$name/config.json"
}

in_node() {  # NAME COMMAND...: in the namespace of NAME's node
  nsenter --net="/run/netns/${p}${qnode[$1]}" "${@:2}"
}

# The newest code e-mailed to ADDRESS.
code_for() {
  local f
  f=$(grep -l "To: <$1>" "$tmp/svc/outbox"/*.eml 2>/dev/null | sort -t- -k1,1n -k2,2 | tail -1)
  [ -n "$f" ] && sed -n 's/.*sign-in code is \([0-9]\{6\}\).*/\1/p' "$f" | head -1
}

qnet_sign_in() {  # NAME EMAIL
  local name="$1" code
  in_node "$name" "$qlm" --data "$tmp/$name" --service "$url" email-code "$2" >>"$tmp/$name.out" 2>&1 ||
    fail "$name: email-code"
  code=$(code_for "$2")
  [ -n "$code" ] || fail "$name: no code in the outbox for $2"
  in_node "$name" "$qlm" --data "$tmp/$name" --service "$url" sign-in "$2" --code "$code" >>"$tmp/$name.out" 2>&1 ||
    fail "$name: sign-in"
}

qnet_sign_in_pairs() {  # EMAIL-PREFIX "A B"...
  local i=0 pr a b jobs=() j
  for pr in "${@:2}"; do
    read -r a b <<<"$pr"
    i=$((i + 1))
    (qnet_sign_in "$a" "$1$i@example.com" && qnet_sign_in "$b" "$1$i@example.com") &
    jobs+=($!)
  done
  for j in "${jobs[@]}"; do wait "$j" || fail "a pair could not sign in"; done
}

qnet_port_map() { qmap[$1]=1; }  # NAME

qnet_start() {  # NAME FLAGS...
  local name="$1" map=(--no-port-map)
  [ -z "${qmap[$name]:-}" ] || map=()
  # Started directly (not through a shell function), so that $! is qlm's
  # own process: nsenter runs it in its place.
  QLM_DEBUG=1 nsenter --net="/run/netns/${p}${qnode[$name]}" "$qlm" --data "$tmp/$name" --service "$url" run \
    --stun "$stun" "${map[@]}" "${@:2}" >>"$tmp/$name.out" 2>&1 &
  qpid[$name]=$!
  pids+=($!)
}

qnet_stop() {  # NAME
  local name="$1" pid="${qpid[$1]}" rc=0 keep=() x
  kill -TERM "$pid"
  wait "$pid" || rc=$?
  for x in "${pids[@]}"; do [ "$x" = "$pid" ] || keep+=("$x"); done
  pids=("${keep[@]}")
  unset "qpid[$name]"
  [ "$rc" = 0 ] || fail "$name exited with status $rc after SIGTERM"
}

qnet_finish() {
  local n
  for n in "${computers[@]}"; do [ -z "${qpid[$n]:-}" ] || qnet_stop "$n"; done
  for n in "${computers[@]}"; do
    if grep -E "runtime error:|ERROR: [A-Za-z]+Sanitizer" "$tmp/$n.out"; then
      fail "a sanitizer report in $n's output"
    fi
  done
}

dev() {  # NAME PEER KEY
  "$qlm" --data "$tmp/$1" snapshot 2>/dev/null | "$lab_py" -c '
import json, sys
try:
    devs = json.load(sys.stdin)["devices"]
except (ValueError, KeyError):
    devs = []
print(next((str(d.get(sys.argv[2], "")) for d in devs if d["id"] == sys.argv[1]), ""))' "${ids[$2]}" "$3"
}

direct_quic() {  # NAME PEER
  [ "$(dev "$1" "$2" state)" = direct ] && [[ "$(dev "$1" "$2" path)" == "direct quic "* ]]
}

log_times() {  # NAME PATTERN
  grep -E -- "$2" "$tmp/$1/qlmplus.log" 2>/dev/null | while read -r d t _; do
    date -d "${d//\//-} $t" +%s.%N
  done
}

# The least of four readings half a second apart: a thread or descriptor
# that lives on shows in every reading, a passing one (a store, a query)
# not.
procs_in() {  # NAME
  local pid="${qpid[$1]}" i t f tmin= fmin=
  for i in 1 2 3 4; do
    t=$(find "/proc/$pid/task" -mindepth 1 -maxdepth 1 | wc -l)
    f=$(find "/proc/$pid/fd" -mindepth 1 -maxdepth 1 | wc -l)
    [ -n "$tmin" ] && [ "$tmin" -le "$t" ] || tmin=$t
    [ -n "$fmin" ] && [ "$fmin" -le "$f" ] || fmin=$f
    [ "$i" = 4 ] || sleep 0.5
  done
  echo "$tmin $fmin"
}

# file_arrived NAME REL TEXT: NAME's folder has REL holding TEXT.
file_arrived() {
  [ -f "$tmp/$1-docs/$2" ] && [ "$(cat "$tmp/$1-docs/$2")" = "$3" ]
}

# put NAME REL TEXT: a file in NAME's folder, dated a minute ago so the next
# scan takes it.
put() {
  printf '%s' "$3" >"$tmp/$1-docs/$2"
  touch -d "1 minute ago" "$tmp/$1-docs/$2"
}
