#!/usr/bin/env bash
# Starts Quillmoor from a build directory together with a local account and
# mesh service: quillmoor-service on 127.0.0.1 (its database, log and
# outbox of sign-in e-mails under build/run/service), then the desktop
# program when it was built and a display is available, otherwise the
# headless front end, pointed at that service, with its data under
# build/run/data. The service stops when the program ends. The program
# asks no STUN server and its router for no port mapping: this run stays on
# this computer and its local network.
set -euo pipefail
dir=${1:-build/release}
run=$(mkdir -p "${QLM_RUN_DIR:-build/run}" && cd "${QLM_RUN_DIR:-build/run}" && pwd)

: >"$run/service.out"
"$dir/service/quillmoor-service" --listen 127.0.0.1:0 --data "$run/service" \
  >"$run/service.out" 2>>"$run/service.err" &
service=$!
program=
stop() {
  for pid in $program $service; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in $program $service; do wait "$pid" 2>/dev/null || true; done
}
trap stop EXIT
trap 'exit 130' INT TERM
for _ in $(seq 100); do
  grep -q "^listening on " "$run/service.out" && break
  kill -0 "$service" 2>/dev/null || break
  sleep 0.1
done
url=$(sed -n 's/^listening on //p' "$run/service.out" | head -1)
if [ -z "$url" ]; then
  echo "run: the local service did not start:" >&2
  cat "$run/service.err" >&2
  exit 1
fi

export QLM_ACCOUNT="$url"
export QLM_DATA="${QLM_DATA:-$run/data}"
echo "Local account and mesh service: $url"
echo "Sign-in codes are not mailed; the newest one is shown by:"
echo "  grep -h 'sign-in code is' $run/service/outbox/*.eml | tail -1"

# The program runs in the background so that Ctrl+C here stops both.
if [ -x "$dir/app/linux/quillmoor" ] && { [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; }; then
  "$dir/app/linux/quillmoor" --service "$url" --stun "" --no-port-map &
else
  "$dir/cli/qlm" --service "$url" run --stun "" --no-port-map &
fi
program=$!
wait "$program"
