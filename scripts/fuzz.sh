#!/usr/bin/env bash
# Fuzzes one of our readers of outside input with libFuzzer.
#
#   scripts/fuzz.sh [--merge] [target] [seconds]
#
# Targets (default transport):
#   transport       ReadMsg and the decoding of both link envelopes
#   cloudinit-mime  the MIME reader and archive extension of cloud-init user data
#   cloudinit-yaml  the YAML reader, writer and SSH-key merge of cloud-config
#
# It fuzzes for a while (default 60 seconds); new inputs are kept in
# build-fuzz/corpus/<target>, crashes in build-fuzz/crashes/<target>. With --merge, what
# was found is then merged into the target's saved corpus (which runs as a unit test in
# every build), adding only inputs that add block coverage.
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
    binary=internal/transport/fuzz/tarno_transport_fuzz
    saved=$root/internal/transport/fuzz/testdata/readmsg
    max_len=4096
    ;;
  cloudinit-mime)
    binary=internal/cloudinit/fuzz/tarno_cloudinit_mime_fuzz
    saved=$root/internal/cloudinit/fuzz/testdata/mime
    max_len=8192
    ;;
  cloudinit-yaml)
    binary=internal/cloudinit/fuzz/tarno_cloudinit_yaml_fuzz
    saved=$root/internal/cloudinit/fuzz/testdata/yaml
    max_len=8192
    ;;
  *)
    echo "fuzz: unknown target $target (transport, cloudinit-mime, cloudinit-yaml)" >&2
    exit 2
    ;;
esac

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTARNO_SANITIZE=address -DTARNO_FUZZ=ON >/dev/null
ninja -C "$build" -j3 "$(basename "$binary")"

fuzzer=$build/$binary
corpus=$build/corpus/$target
crashes=$build/crashes/$target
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
