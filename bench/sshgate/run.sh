#!/usr/bin/env bash
# One tunnel's throughput through the jump gate against the bare agent-link tunnel (the sync
# service's OpenTCP, which the gate dials), with the fake agent joining each to a TCP sink.
# Target: the gate keeps at least 50 % of the bare tunnel's rate.
#
#   bench/sshgate/run.sh
#   MIB=512 BUILD_DIR=build-bench bench/sshgate/run.sh
set -euo pipefail
cd "$(dirname "$0")/../.."

BUILD_DIR=${BUILD_DIR:-build}
MIB=${MIB:-256}

if [[ ! -f "$BUILD_DIR/build.ninja" ]]; then
  cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
ninja -C "$BUILD_DIR" tarno_sshgate_bench tarno-fakeagent >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$BUILD_DIR/bench/sshgate/tarno_sshgate_bench" --fakeagent "$BUILD_DIR/tools/fakeagent/tarno-fakeagent" \
  --mib "$MIB" --dir "$work"
