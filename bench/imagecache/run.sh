#!/usr/bin/env bash
# Two figures for the image cache:
#  1. Conversion speed: a 1 GiB qcow2 image with incompressible, compressed, zero-flagged and
#     unallocated clusters (made by qemu-img and qemu-io) converted to a sparse raw file by
#     our reader and by `qemu-img convert -O raw`, alternately, RUNS times each; the medians,
#     their ratio (target >= 1.0, ours at least as fast) and a byte comparison of the outputs.
#  2. A cache hit with 50 entries in the directory: p50 and p99 (target p99 <= 1 ms).
#
#   bench/imagecache/run.sh            # BUILD_DIR (default build) holds or receives the build
#   RUNS=5 WORK=/var/tmp BUILD_DIR=build-bench bench/imagecache/run.sh
set -euo pipefail
cd "$(dirname "$0")/../.."

BUILD_DIR=${BUILD_DIR:-build}
RUNS=${RUNS:-5}
WORK=${WORK:-${TMPDIR:-/tmp}}

for tool in qemu-img qemu-io; do
  command -v "$tool" >/dev/null || { echo "run.sh: $tool is missing (scripts/setup.sh installs qemu-utils)" >&2; exit 1; }
done
if [[ ! -f "$BUILD_DIR/build.ninja" ]]; then
  cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
ninja -C "$BUILD_DIR" tarno_diskimage_convert tarno_imagecache_hit_bench >/dev/null
convert=$BUILD_DIR/bench/imagecache/tarno_diskimage_convert
hit=$BUILD_DIR/bench/imagecache/tarno_imagecache_hit_bench

work=$(mktemp -d "$WORK/tarno-imagecache-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT

# The image: 256 MiB of noise (stays plain), 256 MiB of program bytes (compressed clusters),
# then nothing (unallocated); afterwards 128 MiB made zero-flagged and 16 MiB of pattern.
echo "== making the 1 GiB qcow2 image" >&2
head -c 256M /dev/urandom >"$work/src.raw"
{ cat /usr/lib/x86_64-linux-gnu/*.so* /usr/bin/* 2>/dev/null || true; } | head -c 256M >>"$work/src.raw"
truncate -s 1G "$work/src.raw"
qemu-img convert -c -O qcow2 "$work/src.raw" "$work/img.qcow2"
qemu-io -f qcow2 -c "write -z 768M 128M" -c "write -P 0x5a 900M 16M" "$work/img.qcow2" >/dev/null
rm -f "$work/src.raw"
qemu-img map --output=json "$work/img.qcow2" | awk '
  /"zero": true/ && /"data": false/ && !/"offset"/ { z++ }
  /"data": true/ && !/"offset"/ { c++ }
  /"data": true/ && /"offset"/ { p++ }
  END { printf "extents: plain %d, compressed %d, zero or unallocated %d\n", p, c, z }' >&2

elapsed() {  # command... -> seconds
  local t0 t1
  t0=$(date +%s.%N)
  "$@" >/dev/null
  t1=$(date +%s.%N)
  awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f\n", b - a }'
}
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

ours=() theirs=()
for i in $(seq "$RUNS"); do
  rm -f "$work/ours.raw" "$work/qemu.raw"
  ours+=("$(elapsed "$convert" "$work/img.qcow2" "$work/ours.raw")")
  theirs+=("$(elapsed qemu-img convert -O raw "$work/img.qcow2" "$work/qemu.raw")")
  echo "run $i: tarno ${ours[-1]} s, qemu-img ${theirs[-1]} s" >&2
done
if cmp -s "$work/ours.raw" "$work/qemu.raw"; then same=yes; else same=NO; fi
ours_m=$(printf '%s\n' "${ours[@]}" | median)
theirs_m=$(printf '%s\n' "${theirs[@]}" | median)
echo "cores: $(nproc)  runs: $RUNS (alternated)"
echo "tarno conversion:    median $ours_m s  (allocated $(du -m "$work/ours.raw" | cut -f1) MiB)"
echo "qemu-img convert:    median $theirs_m s  (allocated $(du -m "$work/qemu.raw" | cut -f1) MiB)"
echo "outputs identical:   $same"
awk -v a="$ours_m" -v b="$theirs_m" 'BEGIN { printf "speed tarno/qemu-img: %.2f (target >= 1.00)\n", b / a }'
echo "cache hit, 50 entries: $("$hit" 5000)  (target p99 <= 1000 us)"
