#!/usr/bin/env bash
# The live state stream under load on the real tarno-server (see live_bench.cc):
#   (a) one tenant of 5 hosts and 50 VMs, 1,000 readers, then again with 10 that never read;
#   (b) 100 tenants of 10 readers each;
# with hosts offline, and with ONLINE=1 also each again with every host online through the
# fake agent's load mode, reporting host metrics that change every second.
#
#   bench/live/run.sh        # BUILD_DIR (default build) holds or receives the build
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD_DIR=${BUILD_DIR:-build}
CHANGES=${CHANGES:-100}
IDLE=${IDLE:-10}
if [[ ! -f "$BUILD_DIR/build.ninja" ]]; then
  cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
ninja -C "$BUILD_DIR" tarno-server tarno-fakeagent tarno_live_bench >/dev/null
ulimit -n 65536 2>/dev/null || true
bench="$BUILD_DIR/bench/live/tarno_live_bench"
server="$BUILD_DIR/cmd/tarno-server/tarno-server"
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
"$bench" "$server" one 1000 0 "$CHANGES" "$IDLE"
"$bench" "$server" one 1000 10 "$CHANGES" "$IDLE"
"$bench" "$server" many 1000 0 "$CHANGES" "$IDLE"
if [[ -n "${ONLINE:-}" ]]; then
  agent="$BUILD_DIR/tools/fakeagent/tarno-fakeagent"
  "$bench" "$server" one 1000 0 "$CHANGES" "$IDLE" "$agent"
  "$bench" "$server" one 1000 10 "$CHANGES" "$IDLE" "$agent"
  "$bench" "$server" many 1000 0 "$CHANGES" "$IDLE" "$agent"
fi
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
