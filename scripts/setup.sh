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
  # tests and benchmarks (python3-yaml: Debian's /usr/bin/python3 reads the cloud-init
  # documents we write, as cloud-init does in the guest)
  libgtest-dev libgmock-dev libbenchmark-dev nginx wrk python3-yaml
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
