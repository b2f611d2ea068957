#!/usr/bin/env bash
# Fuzzes with libFuzzer: "transport" (the default) reads link frames and decodes both link
# envelopes; "http" reads requests as the HTTP server does and cleans their paths.
#
#   scripts/fuzz.sh [target] [seconds]          fuzz for a while (default 60), new inputs
#                                               kept in build-fuzz/corpus-<target>, crashes
#                                               in build-fuzz/crashes-<target>
#   scripts/fuzz.sh --merge [target] [seconds]  the same, then merge what was found into the
#                                               target's saved corpus (its fuzz/testdata),
#                                               adding only inputs that add block coverage
#
# The project's compiler (g++) builds the code with AddressSanitizer, UBSan and sanitizer
# coverage, and the binary links LLVM's libFuzzer runtime (see cmake/Fuzz.cmake).
set -euo pipefail

merge=0
if [[ ${1:-} == --merge ]]; then
  merge=1
  shift
fi
target=transport
if [[ ${1:-} == transport || ${1:-} == http ]]; then
  target=$1
  shift
fi
seconds=${1:-60}

root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build-fuzz
case $target in
  transport)
    name=tarno_transport_fuzz
    dir=internal/transport/fuzz
    saved=$root/$dir/testdata/readmsg
    max_len=4096
    ;;
  http)
    name=tarno_httpserver_fuzz
    dir=internal/server/httpserver/fuzz
    saved=$root/$dir/testdata/request
    # Heads of a few KiB; larger ones are written with the input's repeat escape.
    max_len=16384
    ;;
esac

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTARNO_SANITIZE=address -DTARNO_FUZZ=ON >/dev/null
ninja -C "$build" -j4 "$name"

fuzzer=$build/$dir/$name
corpus=$build/corpus-$target
crashes=$build/crashes-$target
mkdir -p "$corpus" "$crashes"
# The code under test is leak-free; the runtime's one-time allocations are not worth
# reporting on every run.
export ASAN_OPTIONS=detect_leaks=0
"$fuzzer" -max_total_time="$seconds" -max_len="$max_len" -timeout=10 -rss_limit_mb=2048 \
  -artifact_prefix="$crashes/" "$corpus" "$saved"

if ((merge)); then
  # Block coverage only (no hit counts), so the saved corpus stays a few dozen inputs.
  "$fuzzer" -merge=1 -use_counters=0 -use_value_profile=0 -max_len="$max_len" "$saved" "$corpus"
  echo "fuzz: saved corpus now holds $(ls "$saved" | wc -l) inputs" >&2
fi
