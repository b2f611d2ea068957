#!/usr/bin/env bash
# The serial console through the whole chain, measured inside a network namespace made for
# the run (root only): keystroke echo p50/p99 with 1 and 50 open consoles, "!flood"
# throughput, a 16 MiB paste, and the server's and agent's memory and CPU per open console.
# The namespace (and with it the agent's bridge) is removed on every way out.
#
#   bench/console/run.sh
#   SAMPLES=2000 FLOOD_MIB=128 SERIAL_RATES=0,67108864 PASTE_RATE=33554432 \
#     ONLY=flood,paste BUILD_DIR=build-bench bench/console/run.sh
#
# SERIAL_RATES are the flooding guests' serial speeds in bytes per second (0: memory speed;
# a viewer that falls 64 chunks behind its guest is let go, so that one measures where the
# chain gives up).
set -euo pipefail
cd "$(dirname "$0")/../.."

BUILD_DIR=${BUILD_DIR:-build}
SAMPLES=${SAMPLES:-500}
FLOOD_MIB=${FLOOD_MIB:-64}
SERIAL_RATES=${SERIAL_RATES:-16777216,33554432,67108864,0}
PASTE_RATE=${PASTE_RATE:-0}
ONLY=${ONLY:-echo,flood,paste,footprint}

[[ $(id -u) -eq 0 ]] || { echo "run.sh: needs root (network namespaces, the agent's bridge)" >&2; exit 1; }
if [[ ! -f "$BUILD_DIR/build.ninja" ]]; then
  cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
ninja -C "$BUILD_DIR" -j"${JOBS:-3}" tarno_console_bench tarno-server tarno-agent tarno-fakehv >/dev/null

ns=tarno-bench-$$
ip netns add "$ns"
cleanup() {
  # Guests outlive a benchmark that died midway (hypervisors run in sessions of their own).
  for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -9 "$pid" 2>/dev/null || true; done
  ip netns del "$ns" 2>/dev/null || true
}
trap cleanup EXIT INT TERM
ip netns exec "$ns" ip link set lo up
TARNO_BUILD_DIR=$(cd "$BUILD_DIR" && pwd) ip netns exec "$ns" "$BUILD_DIR/bench/console/tarno_console_bench" \
  --samples "$SAMPLES" --flood-mib "$FLOOD_MIB" --serial-rates "$SERIAL_RATES" --paste-rate "$PASTE_RATE" --only "$ONLY"
