#!/usr/bin/env bash
# Installs the Debian packages of DEB_DIR (quillmoor and quillmoor-service)
# with apt, checks the installed programs and units, then purges both and
# checks that nothing of theirs is left but the service's system user.
#
#   deb_test.sh DEB_DIR          (root; `make deb-test` builds and runs it)
#
# The service runs under systemd when systemd is PID 1; otherwise its
# unit's ExecStart runs as the unit's User in a network namespace of its
# own (loopback only). `qlm run` starts from the template unit's ExecStart
# with a temporary HOME, signs in to that service with a code from its
# outbox, and answers `qlm snapshot`.
set -euo pipefail
packages=(quillmoor quillmoor-service)
unset http_proxy https_proxy all_proxy HTTP_PROXY HTTPS_PROXY ALL_PROXY  # loopback only

fail() {
  echo "FAIL: $*"
  exit 1
}
json() {  # EXPRESSION: reads JSON on stdin, prints a Python expression of it
  python3 -c "import json,sys; d=json.load(sys.stdin); print($1)"
}
eventually() {  # COMMAND...: true once it succeeds (polled, up to 60 s)
  for _ in $(seq 300); do "$@" && return 0; sleep 0.2; done
  return 1
}
unit_path() {  # NAME: where the installed packages put the unit
  dpkg-query -L "${packages[@]}" | grep -m1 "/systemd/.*/$1\$" || fail "no unit $1 installed"
}
unit_value() {  # UNIT-FILE KEY: the key's last value in the unit's [Service]
  sed -n "/^\[Service\]/,/^\[/s/^$2=//p" "$1" | tail -1
}
# What a run leaves to clean up: processes, a temporary directory, and
# the installed packages (in the first process only).
pids=()
tmp=""
installed=0
purge() {
  DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 purge -y -qq "${packages[@]}" >/dev/null
}
stop_all() {
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  pids=()
  if [ -n "$tmp" ]; then rm -rf "$tmp"; fi
}
cleanup() {
  stop_all
  if [ $installed -eq 1 ]; then purge || true; fi
}
trap cleanup EXIT
healthy() {  # URL
  python3 -c "import sys,urllib.request as u; sys.exit(u.urlopen(sys.argv[1]+'/healthz',timeout=5).read()!=b'ok\n')" \
    "$1" 2>/dev/null
}

# Runs the installed programs: the service (started as described above)
# and a qlm signed in to it. $1 is "systemd" or "direct".
run_checks() {
  local how=$1 svc_unit url state user group
  tmp=$(mktemp -d)

  svc_unit=$(unit_path quillmoor-service.service)
  user=$(unit_value "$svc_unit" User)
  group=$(unit_value "$svc_unit" Group)
  state=/var/lib/$(unit_value "$svc_unit" StateDirectory)
  getent passwd "$user" >/dev/null || fail "no system user $user"
  [ "$(stat -c '%U %a' "$state")" = "$user 700" ] || fail "$state: $(stat -c '%U %a' "$state")"
  [ "$(stat -c '%U %G %a' /etc/quillmoor-service)" = "root $group 750" ] ||
    fail "/etc/quillmoor-service: $(stat -c '%U %G %a' /etc/quillmoor-service)"

  if [ "$how" = systemd ]; then
    systemctl restart quillmoor-service || fail "systemctl restart: $(systemctl status quillmoor-service 2>&1)"
    [ "$(systemctl show -P User quillmoor-service)" = "$user" ] || fail "the unit does not run as $user"
    url=http://127.0.0.1:8080
    eventually healthy "$url" || fail "the service does not answer: $(journalctl -u quillmoor-service -n 30 2>&1)"
  else
    local exec
    exec=$(unit_value "$svc_unit" ExecStart)
    # The unit's own command line, as its user, with no new privileges.
    umask "$(unit_value "$svc_unit" UMask)"
    # shellcheck disable=SC2086  # the command line is split as systemd splits it
    setpriv --reuid="$user" --regid="$group" --init-groups --no-new-privs \
      env -i PATH=/usr/bin:/bin HOME="$state" $exec >"$tmp/svc.out" 2>"$tmp/svc.err" &
    pids+=($!)
    eventually grep -q "listening on" "$tmp/svc.out" || fail "the service did not start: $(cat "$tmp/svc.err")"
    url=$(sed -n 's/^listening on //p' "$tmp/svc.out" | head -1)
    healthy "$url" || fail "the service does not answer on $url"
  fi
  [ "$(stat -c %U "$state/service.db")" = "$user" ] || fail "service.db is not the service user's"

  # qlm run from the template unit's command line, in a temporary HOME.
  local tpl qlm_exec home
  tpl=$(unit_path quillmoor@.service)
  qlm_exec=$(unit_value "$tpl" ExecStart)
  [ "$qlm_exec" = "/usr/bin/qlm run" ] || fail "template ExecStart: $qlm_exec"
  home="$tmp/home"
  mkdir -p "$home"
  export HOME="$home" QLM_ACCOUNT="$url"
  unset QLM_DATA XDG_DATA_HOME
  /usr/bin/qlm --service "$url" run --any-ports --no-beacons --udp-port -1 --stun "" --no-port-map \
    >"$tmp/qlm.out" 2>&1 &
  pids+=($!)
  local data="$home/.local/share/quillmoorplus"
  eventually test -S "$data/qlm.sock" || fail "qlm run did not start: $(cat "$tmp/qlm.out")"
  local snap
  snap=$(/usr/bin/qlm snapshot) || fail "qlm snapshot"
  [ "$(echo "$snap" | json "d['device_id'] == '$(/usr/bin/qlm identity | json "d['device_id']")'")" = True ] ||
    fail "snapshot: $snap"

  # Signing in: the code comes from the service's outbox in its state directory.
  [ "$(/usr/bin/qlm --service "$url" email-code ann@example.org)" = "A sign-in code was sent to ann@example.org." ] ||
    fail "email-code"
  local code
  code=$(sed -n 's/.*sign-in code is \([0-9]\{6\}\).*/\1/p' "$state"/outbox/*.eml | tail -1)
  [ ${#code} -eq 6 ] || fail "no code in $state/outbox"
  case "$(/usr/bin/qlm --service "$url" sign-in ann@example.org --code "$code")" in
    "Signed in as ann@example.org"*) ;;
    *) fail "sign-in" ;;
  esac
  connected() { [ "$(/usr/bin/qlm snapshot | json "d['signed_in'] and d['service']['connected']")" = True ]; }
  eventually connected || fail "not connected to the service: $(/usr/bin/qlm snapshot)"
  stop_all
  echo "ok: quillmoor-service ($how) and qlm run, signed in"
}

if [ "${1:-}" = --inside ]; then  # in the network namespace made below
  ip link set lo up
  run_checks direct
  exit 0
fi

debs=$(cd "${1:?usage: deb_test.sh DEB_DIR}" && pwd)
[ "$(id -u)" -eq 0 ] || { echo "SKIPPED: installing packages needs root"; exit 77; }
for p in "${packages[@]}"; do
  if [ "$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null)" != "" ] &&
    [ "$(dpkg-query -W -f='${db:Status-Status}' "$p")" != not-installed ]; then
    echo "SKIPPED: $p is already on this machine; this test does not touch an installation of its own"
    exit 77
  fi
done
files=()
for p in "${packages[@]}"; do
  found=("$debs/${p}"_*.deb)
  if [ ! -f "${found[0]}" ] || [ ${#found[@]} -ne 1 ]; then fail "not one ${p}_*.deb in $debs (make deb)"; fi
  files+=("${found[0]}")
done

installed=1
if ! out=$(DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 install -y -qq "${files[@]}" 2>&1); then
  fail "apt-get install: $out"
fi

# The installed programs: versions, and what the desktop and systemd read.
version=$(dpkg-query -W -f='${Version}' quillmoor)
version=${version%%-*}
[ "$(/usr/bin/quillmoor --version)" = "Quillmoor $version" ] || fail "quillmoor --version: $(/usr/bin/quillmoor --version)"
[ "$(/usr/bin/qlm --version)" = "Quillmoor $version" ] || fail "qlm --version"
[ "$(/usr/bin/quillmoor-service --version)" = "quillmoor-service $version" ] || fail "quillmoor-service --version"
for f in /usr/share/applications/app.quillmoor.QuillmoorPlus.desktop \
  /usr/share/metainfo/app.quillmoor.QuillmoorPlus.metainfo.xml \
  /usr/share/icons/hicolor/scalable/apps/app.quillmoor.QuillmoorPlus.svg \
  /etc/quillmoor-service/config.json; do
  [ -f "$f" ] || fail "missing $f"
done
dpkg-query -W -f='${Conffiles}' quillmoor-service | grep -q ' /etc/quillmoor-service/config.json ' ||
  fail "config.json is not a conffile"
units=("$(unit_path quillmoor-service.service)" "$(unit_path quillmoor@.service)" "$(unit_path qlm.service)")
for m in man1/quillmoor.1 man1/qlm.1 man8/quillmoor-service.8; do
  [ -f "/usr/share/man/$m.gz" ] || fail "missing the man page $m"
done
if command -v systemd-analyze >/dev/null; then
  # A unit that systemd would read with complaints (an unknown key, a
  # missing program) prints them: any output fails.
  rt=$(mktemp -d)
  for u in "${units[@]}"; do
    case "$u" in */user/*) scope=--user ;; *) scope=--system ;; esac
    if ! out=$(XDG_RUNTIME_DIR="$rt" systemd-analyze verify "$scope" --man=no "$u" 2>&1) || [ -n "$out" ]; then
      rm -rf "$rt"
      fail "systemd-analyze verify $u: $out"
    fi
  done
  rm -rf "$rt"
  echo "ok: systemd-analyze verify ${units[*]}"
else
  echo "note: no systemd-analyze; the unit files were not verified"
fi

if [ -d /run/systemd/system ]; then
  run_checks systemd
else
  unshare --net -- bash "$0" --inside
fi

# Purge, then: every file the packages listed is gone, and every directory
# they listed is gone or still belongs to another package or holds files of
# others.
listed=$(dpkg-query -L "${packages[@]}" | grep '^/' | sort -u)
user=$(unit_value "$(unit_path quillmoor-service.service)" User)
installed=0
purge || fail "apt-get purge"
left=()
while read -r path; do
  if [ -d "$path" ]; then  # a directory, or a link to one (/lib on a merged /usr)
    if [ -z "$(ls -A "$path")" ] && ! dpkg-query -S "$path" >/dev/null 2>&1; then left+=("$path/"); fi
  elif [ -L "$path" ] || [ -e "$path" ]; then
    left+=("$path")
  fi
done <<<"$listed"
for path in /var/lib/quillmoor-service /etc/quillmoor-service; do
  [ -e "$path" ] && left+=("$path")
done
while read -r path; do left+=("$path"); done < <(find /etc/systemd /var/lib/systemd -name '*quillmoor*' -o -name 'qlm.service' 2>/dev/null)
dpkg-statoverride --list /etc/quillmoor-service >/dev/null 2>&1 && left+=("statoverride of /etc/quillmoor-service")
for p in "${packages[@]}"; do
  s=$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null || true)
  [ -z "$s" ] || [ "$s" = not-installed ] || left+=("package $p is $s")
done
[ ${#left[@]} -eq 0 ] || fail "left after purge: ${left[*]}"
getent passwd "$user" >/dev/null && echo "note: the system user $user stays, as Debian keeps system users"
echo "ok: installed, ran and purged ${files[*]##*/}"
