#!/usr/bin/env bash
# The SSH server, then the jump gate over it, under load, the server pinned to two cores (SERVER_CPUS) and its clients
# on others (CLIENT_CPUS):
#   - handshakes per second: CLIENTS test clients that connect, run the key exchange, log in
#     with a user certificate and leave, in a loop, for SECONDS (target >= 200/s);
#   - one channel's throughput: MIB MiB pushed through a direct-tcpip channel that the
#     server joins to a TCP sink, against the same push over plain TCP to the sink.
#
#   bench/sshserver/run.sh
#   CLIENTS=64 SECONDS=10 MIB=1024 SERVER_CPUS=0,1 CLIENT_CPUS=2-7 BUILD_DIR=build-bench \
#     bench/sshserver/run.sh
set -euo pipefail
cd "$(dirname "$0")/../.."

BUILD_DIR=${BUILD_DIR:-build}
CLIENTS=${CLIENTS:-64}
SECONDS_=${SECONDS:-10}
MIB=${MIB:-1024}
SERVER_CPUS=${SERVER_CPUS:-0,1}
CLIENT_CPUS=${CLIENT_CPUS:-2-$(($(nproc) - 1))}

if [[ ! -f "$BUILD_DIR/build.ninja" ]]; then
  cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
ninja -C "$BUILD_DIR" tarno_sshserver_bench >/dev/null
bench=$BUILD_DIR/bench/sshserver/tarno_sshserver_bench

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

wait_addr() {  # file -> the address after "listening "
  for _ in $(seq 200); do
    grep -q '^listening ' "$1" 2>/dev/null && break
    sleep 0.05
  done
  sed -n 's/^listening //p' "$1"
}

taskset -c "$CLIENT_CPUS" "$bench" sink >"$work/sink.out" 2>&1 &
pids+=($!)
sink=$(wait_addr "$work/sink.out")
[[ -n "$sink" ]] || { echo "run.sh: sink did not start" >&2; exit 1; }

echo "server on CPUs $SERVER_CPUS, clients on CPUs $CLIENT_CPUS ($(nproc) cores here)"
for kind in server gate; do
  flag=; [[ $kind == gate ]] && flag=--gate
  taskset -c "$SERVER_CPUS" "$bench" serve --join "$sink" $flag >"$work/$kind.out" 2>&1 &
  pid=$!
  pids+=($pid)
  addr=$(wait_addr "$work/$kind.out")
  [[ -n "$addr" ]] || { echo "run.sh: $kind did not start" >&2; cat "$work/$kind.out" >&2; exit 1; }
  echo "== the bare SSH $kind" | sed 's/bare SSH gate/jump gate/'
  taskset -c "$CLIENT_CPUS" "$bench" handshakes --addr "$addr" --clients "$CLIENTS" \
    --seconds "$SECONDS_"
  echo "(target >= 200 handshakes/s on 2 cores)"
  taskset -c "$CLIENT_CPUS" "$bench" throughput --addr "$addr" --sink "$sink" --mib "$MIB"
  kill "$pid"
done
