#!/usr/bin/env bash
# Installs everything tarno needs to build, test and run on Debian 12 (as root).
# Idempotent: only missing packages are installed, so a second run costs seconds.
#
#   scripts/setup.sh          # build, test and run
#   scripts/setup.sh --bench  # also the tools only the benchmarks use (nginx, wrk, xorriso)
#
# It never starts a system service on the machine it runs on: packages are installed with
# service starts refused (a temporary /usr/sbin/policy-rc.d that exits 101), and every
# service unit or init script that a package installed by this run ships is left disabled,
# so none starts at the next boot either. nftables (for the agent's NAT) and nginx (for the
# HTTP benchmark) ship such services; any other package or dependency that does is treated
# the same way.
set -euo pipefail

bench=0
for arg in "$@"; do
  case "$arg" in
    --bench) bench=1 ;;
    *) echo "setup: unknown argument $arg (usage: setup.sh [--bench])" >&2; exit 1 ;;
  esac
done

packages=(
  # toolchain
  build-essential cmake ninja-build pkg-config ccache clang libclang-rt-14-dev
  # libraries
  libboost1.81-dev libcurl4-openssl-dev libngtcp2-dev libngtcp2-crypto-gnutls-dev
  libgnutls28-dev libssl-dev libssh-dev libsqlite3-dev sqlite3 libprotobuf-dev
  protobuf-compiler libyaml-dev nlohmann-json3-dev libfmt-dev libcjose-dev
  libisofs-dev libarchive-dev zlib1g-dev
  # tests and benchmarks (python3-yaml: Debian's /usr/bin/python3 reads the cloud-init
  # documents we write, as cloud-init does in the guest)
  libgtest-dev libgmock-dev libbenchmark-dev python3-yaml
  # host tools the agent drives, and test fixtures
  iproute2 nftables openssh-client qemu-utils openssl
  # guests' DHCP client and an operator's DHCP server in the netns tests
  udhcpc dnsmasq-base
)
# Only the benchmarks use these: nginx and wrk the HTTP one (bench/http/run.sh; nginx ships a
# web server on port 80), xorriso the seed disk's (bench/seed/run.sh).
bench_packages=(nginx wrk xorriso)
if ((bench)); then packages+=("${bench_packages[@]}"); fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
((${#missing[@]})) || exit 0

if [[ $(id -u) -ne 0 ]]; then
  echo "setup: missing packages: ${missing[*]} (run as root to install them)" >&2
  exit 1
fi

installed() { dpkg-query -W -f='${Status} ${Package}\n' 2>/dev/null | awk '$3 == "installed" { print $4 }' | sort; }

# Refuse service starts while installing. An operator's own policy-rc.d is put back after.
policy=/usr/sbin/policy-rc.d
saved=""
restore_policy() {
  if [[ -n "$saved" ]]; then
    mv -f "$saved" "$policy"
  else
    rm -f "$policy"
  fi
}
if [[ -e "$policy" || -L "$policy" ]]; then
  saved=$(mktemp /usr/sbin/.policy-rc.d.setup.XXXXXX)
  cp -a "$policy" "$saved"
fi
trap restore_policy EXIT
printf '#!/bin/sh\n# Written by tarno scripts/setup.sh while it installs packages.\nexit 101\n' >"$policy"
chmod 0755 "$policy"

before=$(installed)
echo "setup: installing ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}"
new=$(comm -13 <(echo "$before") <(installed))

# Leave disabled every service that this run installed.
for pkg in $new; do
  while read -r path; do
    unit=${path##*/}
    case "$path" in
      /etc/init.d/*)
        if command -v update-rc.d >/dev/null; then update-rc.d "$unit" disable >/dev/null 2>&1 || true; fi ;;
      *)
        if command -v systemctl >/dev/null; then systemctl disable --quiet "$unit" >/dev/null 2>&1 || true; fi ;;
    esac
    echo "setup: $pkg ships $unit; left disabled" >&2
  done < <(dpkg -L "$pkg" 2>/dev/null |
             grep -E '^(/usr)?/lib/systemd/system/[^/@]+\.(service|socket|timer|path)$|^/etc/init\.d/[^/]+$' || true)
done
