#!/usr/bin/env bash
# Builds the concurrency-heavy packages with ThreadSanitizer and AddressSanitizer and runs
# their tests (the CTest label "sanitize" marks them). With --build-only it builds both
# trees and runs nothing (scripts/test.sh builds them while the main tree's tests run).
set -euo pipefail
build_only=0
[ "${1:-}" = --build-only ] && build_only=1
cd "$(dirname "$0")/.."
jobs=$(nproc)
for san in thread address; do
  dir=build-$san
  # Unoptimised, with line tables only (-g1: reports keep their files and lines). No
  # sanitized test serves the console, so these trees skip its npm build (the main build
  # keeps it, and its tests).
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-g1 \
    -DCMAKE_C_FLAGS_DEBUG=-g1 -DTARNO_SANITIZE=$san -DTARNO_WEB_CONSOLE=OFF >/dev/null
  targets=$(ctest --test-dir "$dir" -N -L sanitize 2>/dev/null | sed -n 's/^ *Test *#[0-9]*: //p')
  [ -n "$targets" ] || continue
  # shellcheck disable=SC2086
  cmake --build "$dir" -j "$jobs" --target $targets
  [ $build_only = 1 ] && continue
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
  ASAN_OPTIONS="detect_leaks=1" \
    ctest --test-dir "$dir" --output-on-failure -j "$jobs" -L sanitize
done
