#!/usr/bin/env bash
# Installs every Debian package Quillmoor needs to build, test and run.
# Idempotent: asks apt only for what is missing, and runs `apt-get update`
# only when something is. Works as root or through sudo.
set -euo pipefail

packages=(
  # toolchain
  g++ cmake ninja-build ccache pkg-config make git python3
  # thread-safety analysis (the lint test); libFuzzer for `make fuzz`
  clang-14 libclang-rt-14-dev
  # core libraries
  libgnutls28-dev libsodium-dev libargon2-dev nlohmann-json3-dev
  libngtcp2-dev libngtcp2-crypto-gnutls-dev
  libsoup-3.0-dev glib-networking libminiupnpc-dev
  # service (its TLS is OpenSSL's alone: no GnuTLS in it)
  libboost1.81-dev libssl-dev libsqlite3-dev libpq-dev
  # several service processes: PostgreSQL (also the tests' throw-away
  # clusters) and HAProxy in front of them
  postgresql haproxy
  # desktop program
  libgtk-4-dev libadwaita-1-dev desktop-file-utils appstream
  librsvg2-common
  # Debian packages (make deb)
  debhelper dpkg-dev fakeroot lintian
  # tests and benchmarks
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  gnutls-bin openssl unicode-data
  xvfb xauth dbus dbus-x11 at-spi2-core python3-dogtail
  iproute2 iptables rsync procps
  # the end-to-end lab's internet: routers, STUN servers, DNS64 + NAT64,
  # a port-mapping router daemon (UPnP IGD, NAT-PMP, PCP), and conntrack
  # to make a router forget its translations
  nftables coturn unbound tayga miniupnpd miniupnpd-nftables conntrack
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "setup: installing ${missing[*]}"
sudo=()
if [ "$(id -u)" -ne 0 ]; then
  sudo=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 update -qq
"${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 \
  install -y -qq --no-install-recommends "${missing[@]}"
