#!/usr/bin/env bash
# Fuzzes ReadMsg and the decoding of both link envelopes with libFuzzer.
#
#   scripts/fuzz.sh [seconds]          fuzz for a while (default 60), new inputs kept in
#                                      build-fuzz/corpus, crashes in build-fuzz/crashes
#   scripts/fuzz.sh --merge [seconds]  the same, then merge what was found into the saved
#                                      corpus (internal/transport/fuzz/testdata/readmsg),
#                                      adding only inputs that add block coverage
#
# The project's compiler (g++) builds the code with AddressSanitizer, UBSan and sanitizer
# coverage, and the binary links LLVM's libFuzzer runtime (package libclang-rt-14-dev).
# clang 14 itself cannot compile this code base: it lacks the C++23 features that
# libstdc++ 12's <expected> needs.
set -euo pipefail

merge=0
if [[ ${1:-} == --merge ]]; then
  merge=1
  shift
fi
seconds=${1:-60}

root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build-fuzz
saved=$root/internal/transport/fuzz/testdata/readmsg

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTARNO_SANITIZE=address -DTARNO_FUZZ=ON >/dev/null
ninja -C "$build" -j4 tarno_transport_fuzz

fuzzer=$build/internal/transport/fuzz/tarno_transport_fuzz
mkdir -p "$build/corpus" "$build/crashes"
# The generated message code is leak-free; the runtime's one-time allocations are not
# worth reporting on every run.
export ASAN_OPTIONS=detect_leaks=0
"$fuzzer" -max_total_time="$seconds" -max_len=4096 -timeout=10 -rss_limit_mb=2048 \
  -artifact_prefix="$build/crashes/" "$build/corpus" "$saved"

if ((merge)); then
  # Block coverage only (no hit counts), so the saved corpus stays a few dozen inputs.
  "$fuzzer" -merge=1 -use_counters=0 -use_value_profile=0 -max_len=4096 "$saved" "$build/corpus"
  echo "fuzz: saved corpus now holds $(ls "$saved" | wc -l) inputs" >&2
fi
