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
  build-essential cmake ninja-build pkg-config ccache clang libclang-rt-14-dev lld
  # libraries
  libboost1.81-dev libcurl4-openssl-dev libngtcp2-dev libngtcp2-crypto-gnutls-dev
  libgnutls28-dev libssl-dev libssh-dev libsqlite3-dev sqlite3 libprotobuf-dev
  protobuf-compiler libyaml-dev nlohmann-json3-dev libfmt-dev libcjose-dev
  libisofs-dev libarchive-dev zlib1g-dev
  # Unicode case folding of e-mail addresses in the sign-up allow lists
  libicu-dev
  # tests and benchmarks (python3-yaml: Debian's /usr/bin/python3 reads the cloud-init
  # documents we write, as cloud-init does in the guest)
  libgtest-dev libgmock-dev libbenchmark-dev python3-yaml
  # host tools the agent drives, and test fixtures
  iproute2 nftables openssh-client qemu-utils openssl
  # the README's walk through the API with curl
  curl jq
  # guests' DHCP client and an operator's DHCP server in the netns tests
  udhcpc dnsmasq-base
  # the web console's browser tests
  chromium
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
# Node and npm (the web console's build, the MCP client test): Debian's own, and only when
# either command is missing (a machine may already have a newer Node from elsewhere, whose
# package conflicts with Debian's npm).
command -v node >/dev/null 2>&1 || missing+=(nodejs)
command -v npm >/dev/null 2>&1 || missing+=(npm)

installed() { dpkg-query -W -f='${Status} ${Package}\n' 2>/dev/null | awk '$3 == "installed" { print $4 }' | sort; }

# Installs the packages named in "missing" with service starts refused, then leaves every
# service that this run installed disabled. An operator's own policy-rc.d is put back after.
install_missing() {
  if [[ $(id -u) -ne 0 ]]; then
    echo "setup: missing packages: ${missing[*]} (run as root to install them)" >&2
    exit 1
  fi
  local policy=/usr/sbin/policy-rc.d saved=""
  if [[ -e "$policy" || -L "$policy" ]]; then
    saved=$(mktemp /usr/sbin/.policy-rc.d.setup.XXXXXX)
    cp -a "$policy" "$saved"
  fi
  # shellcheck disable=SC2064
  trap "if [[ -n '$saved' ]]; then mv -f '$saved' '$policy'; else rm -f '$policy'; fi" EXIT
  printf '#!/bin/sh\n# Written by tarno scripts/setup.sh while it installs packages.\nexit 101\n' >"$policy"
  chmod 0755 "$policy"

  local before new pkg path unit
  before=$(installed)
  echo "setup: installing ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
  new=$(comm -13 <(echo "$before") <(installed))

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
  if [[ -n "$saved" ]]; then mv -f "$saved" "$policy"; else rm -f "$policy"; fi
  trap - EXIT
}
if ((${#missing[@]})); then install_missing; fi

# npm projects pinned by their lockfiles: installed when node_modules is missing or older
# than the lockfile.
root=$(cd "$(dirname "$0")/.." && pwd)
npm_ci_if_stale() {
  local dir=$root/$1
  if [[ ! -d $dir/node_modules || $dir/package-lock.json -nt $dir/node_modules ]]; then
    echo "setup: installing npm packages of $1 (npm ci)" >&2
    (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error)
    touch "$dir/node_modules"
  fi
}
# The console's build tools need Node.js 18.13 or newer (Debian 12 ships 18.19).
node_version=$(node -p 'process.versions.node')
IFS=. read -r node_major node_minor _ <<<"$node_version"
if ((node_major < 18 || (node_major == 18 && node_minor < 13))); then
  echo "setup: Node.js $node_version is too old for the web console (it needs 18.13 or newer):" \
    "remove it so that Debian's nodejs is installed, or install a newer one" >&2
  exit 1
fi
# The web console's build tools and tests.
npm_ci_if_stale web
# The official MCP TypeScript client that the MCP interop and end-to-end tests drive.
npm_ci_if_stale test/e2e/mcpclient

# The guests' sshd in the SSH tests (tarno-fakeagent --guest-sshd): Debian's openssh-server
# 9.2p1 with its sftp server and libwrap, unpacked into test/e2e/openssh. Nothing is
# installed and no sshd is started on this machine.
unpack_guest_sshd() {
  local dest=$root/test/e2e/openssh tmp deb version
  if [[ -x $dest/usr/sbin/sshd && -x $dest/usr/lib/openssh/sftp-server ]]; then return; fi
  tmp=$(mktemp -d)
  # apt fetches as its own user when it may write here.
  if id _apt >/dev/null 2>&1; then chown _apt "$tmp"; fi
  local debs=(openssh-server openssh-sftp-server libwrap0)
  if ! (cd "$tmp" && apt-get download -qq "${debs[@]}"); then
    apt-get update -qq
    (cd "$tmp" && apt-get download -qq "${debs[@]}")
  fi
  for deb in "$tmp"/*.deb; do
    if [[ $deb == */openssh-server_* ]]; then
      version=$(dpkg-deb -f "$deb" Version)
      if [[ $version != 1:9.2p1-* ]]; then
        echo "setup: openssh-server $version is not 9.2p1; the SSH tests expect Debian 12's" >&2
        rm -rf "$tmp"
        exit 1
      fi
    fi
    dpkg -x "$deb" "$tmp/root"
  done
  rm -rf "$dest"
  mv "$tmp/root" "$dest"
  rm -rf "$tmp"
  echo "setup: unpacked openssh-server into test/e2e/openssh" >&2
}
unpack_guest_sshd
