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
  # the web console's browser tests
  chromium
)

# Node.js and npm build the web console. Debian's come only when either is missing: a newer
# Node from elsewhere stays (its package conflicts with Debian's npm).
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  packages+=(nodejs npm)
fi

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

# The console's build tools need Node.js 18.13 or newer (Debian 12 ships 18.19).
node_version=$(node -p 'process.versions.node')
IFS=. read -r node_major node_minor _ <<<"$node_version"
if ((node_major < 18 || (node_major == 18 && node_minor < 13))); then
  echo "setup: Node.js $node_version is too old for the web console (it needs 18.13 or newer):" \
    "remove it so that Debian's nodejs is installed, or install a newer one" >&2
  exit 1
fi

# The console's npm packages, exactly as the lockfile pins them, when they are missing or
# older than the lockfile.
web="$(cd "$(dirname "$0")/.." && pwd)/web"
if [[ ! -f $web/node_modules/.package-lock.json || $web/package-lock.json -nt $web/node_modules/.package-lock.json ]]; then
  echo "setup: npm ci in web/" >&2
  (cd "$web" && npm ci --no-audit --no-fund --loglevel=error)
fi
