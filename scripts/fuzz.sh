#!/usr/bin/env bash
# Fuzzes with libFuzzer one of the project's fuzz targets:
#   readmsg    (default) ReadMsg and the decoding of both link envelopes
#   diskimage  the disk-image reader: Open, the readability check and Convert
#
#   scripts/fuzz.sh [target] [seconds]          fuzz for a while (default 60), new inputs
#                                               kept in build-fuzz/corpus-<target>, crashes
#                                               in build-fuzz/crashes-<target>
#   scripts/fuzz.sh [target] --merge [seconds]  the same, then merge what was found into
#                                               the target's saved corpus, adding only inputs
#                                               that add block coverage
#
# The project's compiler (g++) builds the code with AddressSanitizer, UBSan and sanitizer
# coverage, and the binary links LLVM's libFuzzer runtime (package libclang-rt-14-dev).
# clang 14 itself cannot compile this code base: it lacks the C++23 features that
# libstdc++ 12's <expected> needs.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
target=readmsg
if [[ ${1:-} == readmsg || ${1:-} == diskimage ]]; then
  target=$1
  shift
fi
merge=0
if [[ ${1:-} == --merge ]]; then
  merge=1
  shift
fi
seconds=${1:-60}

case $target in
  readmsg)
    binary=internal/transport/fuzz/tarno_transport_fuzz
    saved=$root/internal/transport/fuzz/testdata/readmsg
    max_len=4096
    ;;
  diskimage)
    binary=internal/agent/diskimage/fuzz/tarno_agent_diskimage_fuzz
    saved=$root/internal/agent/diskimage/fuzz/testdata/reader
    max_len=65536
    ;;
esac

build=$root/build-fuzz
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTARNO_SANITIZE=address -DTARNO_FUZZ=ON >/dev/null
ninja -C "$build" -j4 "$(basename "$binary")"

fuzzer=$build/$binary
corpus=$build/corpus-$target
crashes=$build/crashes-$target
mkdir -p "$corpus" "$crashes"
# The generated message code is leak-free; the runtime's one-time allocations are not
# worth reporting on every run.
export ASAN_OPTIONS=detect_leaks=0
"$fuzzer" -max_total_time="$seconds" -max_len="$max_len" -timeout=10 -rss_limit_mb=2048 \
  -artifact_prefix="$crashes/" "$corpus" "$saved"

if ((merge)); then
  # Block coverage only (no hit counts), so the saved corpus stays a few dozen inputs.
  "$fuzzer" -merge=1 -use_counters=0 -use_value_profile=0 -max_len="$max_len" "$saved" "$corpus"
  echo "fuzz: saved corpus now holds $(ls "$saved" | wc -l) inputs" >&2
fi
