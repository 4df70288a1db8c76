#!/usr/bin/env bash
# Hostile input at full size against a running `qlm run` and service on
# loopback (make attacks): for each attack, the target's peak resident
# memory, threads, descriptors and CPU while under attack, whether a
# well-behaved computer of the account still links and is answered, and
# whether the target is still running afterwards.
#
#   bench/attacks.sh [BUILD] [ATTACK...]
#
# Attacks: frames json ctl-json streams pings idle-tcp deep unix-idle unix-emfile
# service-emfile (all when none is named).
set -uo pipefail
dir=$(cd "${1:-build/release}" && pwd)
shift || true
attacks=("$@")
[ ${#attacks[@]} -gt 0 ] || attacks=(frames json ctl-json streams pings idle-tcp deep unix-idle unix-emfile service-emfile)
qlm="$dir/cli/qlm"
peer="$dir/bench/attack_peer"
service="$dir/service/quillmoor-service"
tmp=$(mktemp -d /tmp/qlm-attacks.XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -KILL "$p" 2>/dev/null; done
  wait 2>/dev/null
  rm -rf "$tmp"
}
trap cleanup EXIT
ulimit -n "$(ulimit -Hn)" 2>/dev/null

idof() { "$qlm" --data "$1" identity | python3 -c 'import json,sys; d=json.load(sys.stdin); print(d["device_id"], d["pub"])'; }

# A target computer V that lists the attacker A and the well-behaved G.
setup() {
  rm -rf "$tmp/v" "$tmp/a" "$tmp/g" "$tmp/docs"
  mkdir -p "$tmp/docs"
  echo hello >"$tmp/docs/a.txt"
  read -r vid vpub < <(idof "$tmp/v")
  read -r aid apub < <(idof "$tmp/a")
  read -r gid gpub < <(idof "$tmp/g")
  cat >"$tmp/v/config.json" <<JSON
{"name": "Target",
 "folders": [{"id": "0123456789abcdef", "label": "Docs", "path": "$tmp/docs"}],
 "account": {"id": "acct-attack", "provider": "email", "display": "a@example.com"},
 "service": "https://127.0.0.1:1"}
JSON
  printf '{"devices": [{"id": "%s", "name": "Target", "pub": "%s"}, {"id": "%s", "name": "Hostile", "pub": "%s"}, {"id": "%s", "name": "Good", "pub": "%s"}], "states": {}}\n' \
    "$vid" "$vpub" "$aid" "$apub" "$gid" "$gpub" >"$tmp/v/peers.json"
  chmod 600 "$tmp/v/config.json" "$tmp/v/peers.json"
}

port=47900
start_target() {  # [prlimit args...]
  port=$((port + 1))
  "$@" "$qlm" --data "$tmp/v" run --lan-host 127.0.0.1 --lan-port "$port" --no-beacons \
    --udp-port -1 --stun "" --no-port-map >"$tmp/v.out" 2>&1 &
  target=$!
  pids+=("$target")
  for _ in $(seq 100); do
    [ -S "$tmp/v/qlm.sock" ] && break
    sleep 0.1
  done
  sleep 1
}

cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat" 2>/dev/null || echo 0; }
fds() { ls "/proc/$1/fd" 2>/dev/null | wc -l; }
threads() { awk '/^Threads:/ {print $2}' "/proc/$1/status" 2>/dev/null || echo 0; }
hwm() { awk '/^VmHWM:/ {printf "%.0f", $2 / 1024}' "/proc/$1/status" 2>/dev/null || echo 0; }

# Samples the process every 0.2 s for $2 seconds: the largest thread and
# descriptor counts, then the peak resident memory and the CPU used.
watch_proc() {  # PID SECONDS
  local pid=$1 secs=$2 t0 t1 maxt=0 maxf=0 x i
  t0=$(cpu_ticks "$pid")
  for ((i = 0; i < secs * 5; i++)); do
    x=$(threads "$pid"); [ "$x" -gt "$maxt" ] && maxt=$x
    x=$(fds "$pid"); [ "$x" -gt "$maxf" ] && maxf=$x
    sleep 0.2
  done
  t1=$(cpu_ticks "$pid")
  local hz; hz=$(getconf CLK_TCK)
  echo "peak RSS $(hwm "$pid") MB, threads <= $maxt, descriptors <= $maxf, CPU $(((t1 - t0) * 100 / hz / secs))% of a core"
}

probe() {
  if out=$(timeout 30 "$peer" --data "$tmp/g" --to "127.0.0.1:$port" --expect "$vid" probe 2>&1); then
    echo "well-behaved computer: $out"
  else
    echo "well-behaved computer: FAILED ($out)"
  fi
}

attack() {  # NAME SECONDS ARGS...
  local name=$1 secs=$2
  shift 2
  "$peer" --data "$tmp/a" --to "127.0.0.1:$port" --expect "$vid" "$@" >"$tmp/attack.out" 2>&1 &
  local ap=$!
  pids+=("$ap")
  for _ in $(seq 600); do
    grep -q ready "$tmp/attack.out" && break
    kill -0 "$ap" 2>/dev/null || break
    sleep 0.1
  done
  echo "$name: attacker: $(grep -v ready "$tmp/attack.out" | tr '\n' ' ')"
  echo "$name: $(watch_proc "$target" "$secs")"
  echo "$name: $(probe)"
  kill -KILL "$ap" 2>/dev/null
  wait "$ap" 2>/dev/null
}

finish_target() {  # NAME
  if kill -0 "$target" 2>/dev/null; then
    kill -TERM "$target"
    wait "$target"
    echo "$1: target stopped with status $?"
  else
    wait "$target"
    echo "$1: target DIED (status $?): $(tail -n 3 "$tmp/v.out" | tr '\n' ' ')"
  fi
}

for a in "${attacks[@]}"; do
  setup
  case $a in
    frames)
      start_target
      echo "frames: idle: peak RSS $(hwm "$target") MB, threads $(threads "$target")"
      attack frames 8 frames 16
      finish_target frames ;;
    json)
      start_target
      attack json 12 json $((64 << 20))
      finish_target json ;;
    ctl-json)
      start_target
      attack ctl-json 12 ctl-json $((4 << 20))
      finish_target ctl-json ;;
    streams)
      start_target prlimit --nproc=300:300
      attack streams 10 streams 400
      finish_target streams ;;
    pings)
      start_target
      attack pings 10 pings 471
      finish_target pings ;;
    idle-tcp)
      start_target prlimit --nproc=300:300
      attack idle-tcp 5 idle-tcp 400
      finish_target idle-tcp ;;
    deep)
      python3 - "$tmp/docs" 8000 <<'PY'
import os, sys
fd = os.open(sys.argv[1], os.O_RDONLY)
for i in range(int(sys.argv[2])):
    os.mkdir("d", dir_fd=fd)
    nfd = os.open("d", os.O_RDONLY, dir_fd=fd)
    os.close(fd)
    fd = nfd
with open(os.open("deep.txt", os.O_WRONLY | os.O_CREAT, 0o644, dir_fd=fd), "w") as f:
    f.write("deep\n")
PY
      start_target
      echo "deep (8,000 levels): $(watch_proc "$target" 5)"
      echo "deep: $(probe)"
      finish_target deep
      start_target prlimit --nofile=1024:1024
      echo "deep (restart, 1,024 descriptors): $(watch_proc "$target" 5)"
      echo "deep: snapshot problem: $("$qlm" --data "$tmp/v" snapshot | python3 -c 'import json,sys; d=json.load(sys.stdin); print([f.get("problem","") for f in d.get("folders") or []])')"
      finish_target deep
      python3 - "$tmp/docs" <<'PY'
import os, sys, shutil
# Remove the deep tree a level at a time from the top, renaming each
# child up so no path gets long.
top = sys.argv[1]
fd = os.open(top, os.O_RDONLY)
while "d" in os.listdir(fd):
    inner = os.open("d", os.O_RDONLY, dir_fd=fd)
    for name in os.listdir(inner):
        os.rename(name, "x" + name, src_dir_fd=inner, dst_dir_fd=fd)
    os.close(inner)
    os.rmdir("d", dir_fd=fd)
    if "xd" in os.listdir(fd):
        os.rename("xd", "d", src_dir_fd=fd, dst_dir_fd=fd)
PY
      ;;
    unix-idle)
      start_target
      "$peer" --to "$tmp/v/qlm.sock" idle-unix 8 >"$tmp/attack.out" 2>&1 &
      ap=$!
      pids+=("$ap")
      sleep 1
      start=$(date +%s.%N)
      if timeout 20 "$qlm" --data "$tmp/v" snapshot >/dev/null 2>"$tmp/snap.err"; then
        echo "unix-idle: qlm snapshot with 8 idle control connections: answered in $(echo "$(date +%s.%N) - $start" | bc) s"
      else
        echo "unix-idle: qlm snapshot with 8 idle control connections: FAILED ($(cat "$tmp/snap.err"))"
      fi
      kill -KILL "$ap"; wait "$ap" 2>/dev/null
      finish_target unix-idle ;;
    unix-emfile)
      start_target prlimit --nofile=32:32
      "$peer" --to "$tmp/v/qlm.sock" idle-unix 400 >"$tmp/attack.out" 2>&1 &
      ap=$!
      pids+=("$ap")
      sleep 2
      echo "unix-emfile (32 descriptors): $(watch_proc "$target" 5); log lines: $(wc -l <"$tmp/v/qlmplus.log")"
      echo "unix-emfile: log: $(grep -i 'accept' "$tmp/v/qlmplus.log" | cut -c28- | head -3 | tr '\n' ' ')"
      echo "unix-emfile: $(probe)"
      kill -KILL "$ap"; wait "$ap" 2>/dev/null
      sleep 1
      if timeout 20 "$qlm" --data "$tmp/v" snapshot >/dev/null 2>&1; then
        echo "unix-emfile: qlm snapshot after the attack: answered"
      else
        echo "unix-emfile: qlm snapshot after the attack: FAILED"
      fi
      finish_target unix-emfile ;;
    service-emfile)
      mkdir -p "$tmp/svc"
      prlimit --nofile=128:128 "$service" --listen 127.0.0.1:0 --data "$tmp/svc" >"$tmp/svc.out" 2>"$tmp/svc.err" &
      sp=$!
      pids+=("$sp")
      for _ in $(seq 100); do grep -q '^listening on ' "$tmp/svc.out" && break; sleep 0.1; done
      url=$(sed -n 's/^listening on //p' "$tmp/svc.out" | head -1)
      hp=${url#*://}
      hp=${hp%%/*}
      "$peer" --to "$hp" idle-tcp 400 >"$tmp/attack.out" 2>&1 &
      ap=$!
      pids+=("$ap")
      sleep 2
      logsz0=$(cat "$tmp/svc/"*.log 2>/dev/null | wc -c)
      echo "service-emfile (128 descriptors): $(watch_proc "$sp" 5); log grew $(( $(cat "$tmp/svc/"*.log 2>/dev/null | wc -c) - logsz0 )) bytes in 5 s"
      kill -KILL "$ap"; wait "$ap" 2>/dev/null
      sleep 1
      if curl -s -m 5 -o /dev/null -w '%{http_code}' "$url/" >"$tmp/curl.out"; then
        echo "service-emfile: answers after the attack (HTTP $(cat "$tmp/curl.out"))"
      else
        echo "service-emfile: no answer after the attack"
      fi
      kill -TERM "$sp"
      wait "$sp" ;;
    *) echo "unknown attack $a" ;;
  esac
done
