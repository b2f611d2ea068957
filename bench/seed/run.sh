#!/usr/bin/env bash
# Time of the seed disk's Build against `xorriso -as mkisofs` making the same image from a
# staging directory (the documents written out, xorriso run, the result padded to 1 MiB and
# renamed into place). Prints p50 / p90 / p99 / max of both and of the xorriso process
# alone; target: Build's p50 <= xorriso's.
#
#   bench/seed/run.sh
#   ITERATIONS=500 BENCH_DIR=/var/lib/tarno-bench BUILD_DIR=build-bench bench/seed/run.sh
#
# BENCH_DIR should be on the file system the agent's state directory would use.
set -euo pipefail
cd "$(dirname "$0")/../.."

BUILD_DIR=${BUILD_DIR:-build}
ITERATIONS=${ITERATIONS:-200}
BENCH_DIR=${BENCH_DIR:-/var/tmp}

# xorriso is only the benchmark's yardstick; the set-up script installs it when asked.
if ! command -v xorriso >/dev/null; then
  bash scripts/setup.sh --bench
fi

if [[ ! -f "$BUILD_DIR/build.ninja" ]]; then
  cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
ninja -C "$BUILD_DIR" seed_bench >/dev/null

work=$(mktemp -d "$BENCH_DIR/tarno-seed-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT

echo "file system of $work: $(stat -f -c %T "$work")  cores: $(nproc)  load: $(cut -d" " -f1-3 /proc/loadavg)"
echo "$(xorriso -version 2>/dev/null | head -1)"
"$BUILD_DIR/bench/seed/seed_bench" --dir "$work" --xorriso "$(command -v xorriso)" \
  --iterations "$ITERATIONS"
