#!/usr/bin/env bash
# The whole test suite: set-up, build, every test (unit, integration, netns, browser).
# Extra arguments go to ctest (for instance -L unit, or -R store).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
jobs=$(nproc)
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$jobs"
# Packages whose correctness hangs on threads run again under the sanitizers. Their trees
# build meanwhile, at the lowest priority: the tests mostly wait (on peers, timers and
# processes of their own) and keep most of the CPU idle, which the build takes without
# taking it from them.
log=build/sanitize-build.log
setsid nice -n 19 bash scripts/sanitize.sh --build-only >"$log" 2>&1 &
sanitize_build=$!
trap 'kill -- -$sanitize_build 2>/dev/null || true' EXIT
ctest --test-dir build --output-on-failure -j "$jobs" "$@"
if ! wait "$sanitize_build"; then
  tail -n 50 "$log"
  echo "test.sh: building the sanitizer trees failed (whole log: $log)" >&2
  exit 1
fi
trap - EXIT
bash scripts/sanitize.sh
