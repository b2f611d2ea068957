#!/usr/bin/env bash
# The reconcile engine's Step: a new VM to its "running"/"ready" result (image a cache hit
# of a 1 GiB sparse raw image holding 32 MiB, root disk by the real driver, tarno-fakehv,
# flushed records), and Step itself with 1,000 recorded idle VMs. Prints p50 / p90 / p99 /
# max; targets: create p50 <= 100 ms, idle Step p99 <= 50 ms.
#
#   bench/reconcile/run.sh
#   ITERATIONS=200 IDLE_VMS=2000 BENCH_DIR=/var/lib/tarno-bench bench/reconcile/run.sh
#
# BENCH_DIR should be on the file system the agent's state directory would use: record
# flushes and the root disk's clone cost what that file system charges.
set -euo pipefail
cd "$(dirname "$0")/../.."

BUILD_DIR=${BUILD_DIR:-build}
ITERATIONS=${ITERATIONS:-50}
IDLE_VMS=${IDLE_VMS:-1000}
BENCH_DIR=${BENCH_DIR:-/var/tmp}

if [[ ! -f "$BUILD_DIR/build.ninja" ]]; then
  cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
ninja -C "$BUILD_DIR" reconcile_step_bench tarno-fakehv >/dev/null

work=$(mktemp -d "$BENCH_DIR/tarno-reconcile-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT

echo "file system of $work: $(stat -f -c %T "$work")  cores: $(nproc)  load: $(cut -d" " -f1-3 /proc/loadavg)"
"$BUILD_DIR/bench/reconcile/reconcile_step_bench" --dir "$work" \
  --fakehv "$(realpath "$BUILD_DIR/tools/fakehv/tarno-fakehv")" --iterations "$ITERATIONS" \
  --idle-vms "$IDLE_VMS"
