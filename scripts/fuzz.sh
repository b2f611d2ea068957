#!/usr/bin/env bash
# Fuzzes with libFuzzer one of the targets below.
#
#   scripts/fuzz.sh [--target T] [seconds]          fuzz for a while (default 60), new
#                                   inputs kept in build-fuzz/corpus-T, crashes in
#                                   build-fuzz/crashes-T
#   scripts/fuzz.sh [--target T] --merge [seconds]  the same, then merge what was found into
#                                   the target's saved corpus, adding only inputs that add
#                                   block coverage
#
# Targets (fuzzer, folder, saved corpus under the folder's testdata/):
#   readmsg  ReadMsg and the decoding of both link envelopes (the default)
#   http     how the HTTP server reads requests (heads, bodies, chunked encodings, paths)
#   sshkey   SSH key blobs, certificates, authorized_keys lines and private-key files
#   sshserver  the SSH server's version line, unencrypted packets, handshake and decoders
#   dhcp     the DHCPv4 codec, the server's reply builder and the snooper's ACK parser
#   diskimage  the disk-image reader: Open, the readability check and Convert
#   cloudinit-mime  the MIME reader and archive extension of cloud-init user data
#   cloudinit-yaml  the YAML reader, writer and SSH-key merge of cloud-config
#
# The project's compiler (g++) builds the code with AddressSanitizer, UBSan and sanitizer
# coverage, and the binary links LLVM's libFuzzer runtime (package libclang-rt-14-dev).
# clang 14 itself cannot compile this code base: it lacks the C++23 features that
# libstdc++ 12's <expected> needs.
set -euo pipefail

merge=0
target=readmsg
while [[ ${1:-} == --* ]]; do
  case $1 in
    --merge) merge=1; shift ;;
    --target) target=${2:?--target needs a name}; shift 2 ;;
    *) echo "fuzz.sh: unknown option $1" >&2; exit 2 ;;
  esac
done
seconds=${1:-60}

root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build-fuzz
case $target in
  readmsg) binary=tarno_transport_fuzz; dir=internal/transport/fuzz; corpus_name=readmsg ;;
  http) binary=tarno_server_httpserver_fuzz; dir=internal/server/httpserver/fuzz; corpus_name=request ;;
  sshkey) binary=tarno_sshkey_fuzz; dir=internal/sshkey/fuzz; corpus_name=sshkey ;;
  sshserver) binary=tarno_server_sshserver_fuzz; dir=internal/server/sshserver/fuzz; corpus_name=packet ;;
  dhcp) binary=tarno_dhcp_fuzz; dir=internal/agent/dhcp/fuzz; corpus_name=codec ;;
  diskimage) binary=tarno_agent_diskimage_fuzz; dir=internal/agent/diskimage/fuzz; corpus_name=reader ;;
  cloudinit-mime) binary=tarno_cloudinit_mime_fuzz; dir=internal/cloudinit/fuzz; corpus_name=mime ;;
  cloudinit-yaml) binary=tarno_cloudinit_yaml_fuzz; dir=internal/cloudinit/fuzz; corpus_name=yaml ;;
  *) echo "fuzz.sh: unknown target $target (readmsg, http, sshkey, sshserver, dhcp, diskimage, cloudinit-mime, cloudinit-yaml)" >&2
     exit 2 ;;
esac
saved=$root/$dir/testdata/$corpus_name

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTARNO_SANITIZE=address -DTARNO_FUZZ=ON >/dev/null
ninja -C "$build" -j"${JOBS:-3}" "$binary"

fuzzer=$build/$dir/$binary
corpus=$build/corpus-$target
crashes=$build/crashes-$target
mkdir -p "$corpus" "$crashes"
# The runtime's one-time allocations are not worth reporting on every run.
export ASAN_OPTIONS=detect_leaks=0
"$fuzzer" -max_total_time="$seconds" -max_len=4096 -timeout=10 -rss_limit_mb=2048 \
  -artifact_prefix="$crashes/" "$corpus" "$saved"

if ((merge)); then
  # Block coverage only (no hit counts), so the saved corpus stays a few dozen inputs.
  "$fuzzer" -merge=1 -use_counters=0 -use_value_profile=0 -max_len=4096 "$saved" "$corpus"
  echo "fuzz: saved corpus now holds $(ls "$saved" | wc -l) inputs" >&2
fi
