#!/usr/bin/env bash
# Exec of "true" in a guest stand-in through the whole road (agent tunnel over loopback QUIC,
# SSH key exchange and delegated login, one session), p50 and p99 with 1 and 16 callers.
# Target: p99 <= 500 ms on loopback. Needs root (the guest sshd runs as another uid).
#
#   bench/vmssh/run.sh
#   CALLS=400 BUILD_DIR=build-bench bench/vmssh/run.sh
set -euo pipefail
cd "$(dirname "$0")/../.."

BUILD_DIR=${BUILD_DIR:-build}
CALLS=${CALLS:-200}

if [[ ! -f "$BUILD_DIR/build.ninja" ]]; then
  cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
ninja -C "$BUILD_DIR" tarno_vmssh_bench >/dev/null
exec "$BUILD_DIR/bench/vmssh/tarno_vmssh_bench" --calls "$CALLS"
