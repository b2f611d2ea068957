#!/usr/bin/env bash
# Host networking figures, measured inside a network namespace made for the run (root only):
# DHCP exchanges per second over 1,000 reserved MACs with the reply latency, threads and
# memory under a flood of unreserved DISCOVERs, and CreateTap/DeleteTap latency through the
# real ip command, one at a time and four at once. The namespace is removed on every way out.
#
#   bench/hostnet/run.sh                        # all three
#   CLIENTS=8 DURATION=10 TAPS=80 BUILD_DIR=build-bench bench/hostnet/run.sh dhcp taps
set -euo pipefail
cd "$(dirname "$0")/../.."

BUILD_DIR=${BUILD_DIR:-build}
CLIENTS=${CLIENTS:-4}
DURATION=${DURATION:-5}
TAPS=${TAPS:-40}

[[ $(id -u) -eq 0 ]] || { echo "run.sh: needs root (network namespaces, port 67, taps)" >&2; exit 1; }
if [[ ! -f "$BUILD_DIR/build.ninja" ]]; then
  cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
ninja -C "$BUILD_DIR" -j"${JOBS:-3}" tarno_hostnet_bench >/dev/null

ns=tarno-bench-$$
ip netns add "$ns"
trap 'ip netns del "$ns" 2>/dev/null || true' EXIT INT TERM
ip netns exec "$ns" ip link set lo up
echo "cores: $(nproc)"
ip netns exec "$ns" "$BUILD_DIR/bench/hostnet/tarno_hostnet_bench" \
  --clients "$CLIENTS" --seconds "$DURATION" --taps "$TAPS" "$@"
