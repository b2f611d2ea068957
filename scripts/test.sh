#!/usr/bin/env bash
# The whole test suite: set-up, build, every test (unit, integration, netns, browser).
# Extra arguments go to ctest (for instance -L unit, or -R store).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
jobs=$(nproc)
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure -j "$jobs" "$@"
# Packages whose correctness hangs on threads run again under the sanitizers.
bash scripts/sanitize.sh
