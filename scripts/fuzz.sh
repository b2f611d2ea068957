#!/usr/bin/env bash
# Fuzzes one of the parsers with libFuzzer.
#
#   scripts/fuzz.sh [--merge] [target] [seconds]
#
# target: "transport" (default; ReadMsg and the decoding of both link envelopes) or "sshkey"
# (SSH key blobs, certificates, authorized_keys lines and private-key files). It fuzzes for
# a while (default 60 seconds), keeping new inputs in build-fuzz/corpus-<target> and
# crashes in build-fuzz/crashes-<target>; with --merge it then merges what was found into
# the target's saved corpus (its fuzz/testdata folder), adding only inputs that add block
# coverage.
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
target=transport
if [[ -n ${1:-} && ! ${1} =~ ^[0-9]+$ ]]; then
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
    ;;
  sshkey)
    name=tarno_sshkey_fuzz
    dir=internal/sshkey/fuzz
    saved=$root/$dir/testdata/sshkey
    ;;
  *)
    echo "fuzz: unknown target $target (transport, sshkey)" >&2
    exit 2
    ;;
esac

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTARNO_SANITIZE=address -DTARNO_FUZZ=ON >/dev/null
ninja -C "$build" -j3 "$name"

fuzzer=$build/$dir/$name
corpus=$build/corpus-$target
crashes=$build/crashes-$target
mkdir -p "$corpus" "$crashes"
# The generated message code is leak-free; the runtime's one-time allocations are not
# worth reporting on every run.
export ASAN_OPTIONS=detect_leaks=0
"$fuzzer" -max_total_time="$seconds" -max_len=4096 -timeout=10 -rss_limit_mb=2048 \
  -artifact_prefix="$crashes/" "$corpus" "$saved"

if ((merge)); then
  # Block coverage only (no hit counts), so the saved corpus stays a few dozen inputs.
  "$fuzzer" -merge=1 -use_counters=0 -use_value_profile=0 -max_len=4096 "$saved" "$corpus"
  echo "fuzz: saved corpus now holds $(ls "$saved" | wc -l) inputs" >&2
fi
