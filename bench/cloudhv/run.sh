#!/usr/bin/env bash
# The VM driver's share of a VM create: PrepareRootDisk from a cached 1 GiB sparse raw
# image holding 32 MiB (cp --reflink=auto and truncate), the seed image's Build, then Boot
# of tarno-fakehv until its API socket answers a ping. Prints p50 / p90 / p99 / max of the
# whole and of each part; target: p50 <= 60 ms.
#
#   bench/cloudhv/run.sh
#   ITERATIONS=200 BENCH_DIR=/var/lib/tarno-bench BUILD_DIR=build-bench bench/cloudhv/run.sh
#
# BENCH_DIR should be on the file system the agent's state directory would use: the clone
# is a reflink there when it supports one, else a sparse copy of the image's 32 MiB.
set -euo pipefail
cd "$(dirname "$0")/../.."

BUILD_DIR=${BUILD_DIR:-build}
ITERATIONS=${ITERATIONS:-100}
BENCH_DIR=${BENCH_DIR:-/var/tmp}

if [[ ! -f "$BUILD_DIR/build.ninja" ]]; then
  cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
ninja -C "$BUILD_DIR" cloudhv_create_bench tarno-fakehv >/dev/null

work=$(mktemp -d "$BENCH_DIR/tarno-cloudhv-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT

echo "file system of $work: $(stat -f -c %T "$work")  cores: $(nproc)  load: $(cut -d" " -f1-3 /proc/loadavg)"
"$BUILD_DIR/bench/cloudhv/cloudhv_create_bench" --dir "$work" \
  --fakehv "$(realpath "$BUILD_DIR/tools/fakehv/tarno-fakehv")" --iterations "$ITERATIONS"
