#!/usr/bin/env bash
# Installs everything tarno needs to build, test and run on Debian 12 (as root).
# Idempotent: only missing packages are installed, so a second run costs seconds.
set -euo pipefail

packages=(
  # toolchain
  build-essential cmake ninja-build pkg-config ccache clang libclang-rt-14-dev
  # libraries
  libboost1.81-dev libcurl4-openssl-dev libngtcp2-dev libngtcp2-crypto-gnutls-dev
  libgnutls28-dev libssl-dev libssh-dev libsqlite3-dev sqlite3 libprotobuf-dev
  protobuf-compiler libyaml-dev nlohmann-json3-dev libfmt-dev libcjose-dev
  libisofs-dev libarchive-dev zlib1g-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev nginx wrk
  # host tools the agent drives, and test fixtures
  iproute2 nftables openssh-client qemu-utils openssl
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  if [[ $(id -u) -ne 0 ]]; then
    echo "setup: missing packages: ${missing[*]} (run as root to install them)" >&2
    exit 1
  fi
  echo "setup: installing ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# Node and npm for the MCP interop test's client: Debian's own, and only when either is
# missing (a machine may already have a newer Node from elsewhere).
node_missing=()
command -v node >/dev/null 2>&1 || node_missing+=(nodejs)
command -v npm >/dev/null 2>&1 || node_missing+=(npm)
if ((${#node_missing[@]})); then
  if [[ $(id -u) -ne 0 ]]; then
    echo "setup: missing packages: ${node_missing[*]} (run as root to install them)" >&2
    exit 1
  fi
  echo "setup: installing ${node_missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${node_missing[@]}"
fi

# The official MCP TypeScript client that the interop test drives, pinned by its lockfile;
# reinstalled when the lockfile is newer than what is installed.
mcpclient="$(cd "$(dirname "$0")/.." && pwd)/test/e2e/mcpclient"
if [[ ! -d $mcpclient/node_modules || $mcpclient/package-lock.json -nt $mcpclient/node_modules ]]; then
  echo "setup: installing the MCP test client (npm ci in test/e2e/mcpclient)" >&2
  (cd "$mcpclient" && npm ci --no-audit --no-fund --loglevel=error)
  touch "$mcpclient/node_modules"
fi
