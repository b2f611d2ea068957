#!/usr/bin/env bash
# The exposure proxy against the kernel, in one run (root only). Three namespaces joined by
# veth pairs: client (10.98.1.2) -> host (10.98.1.1 | 10.98.2.1) -> guest (10.98.2.2), with
# tarno-echo in the guest (echo on port 7, sink on port 9, UDP echo on port 7). "direct" is
# the client talking to the guest's address, forwarded by the host's kernel; "proxied" is
# the client talking to the host's exposure ports (30007, 30009), relayed by the proxy as
# the agent runs it. Prints each figure for both and their ratio, then the proxy's memory
# idle and with 256 connections held. The namespaces go on every way out.
#
# Each figure is the best of ROUNDS alternating runs, so that a neighbour's burst on a
# shared machine does not decide it; the proxy's own CPU time is shown beside (a figure the
# neighbours hardly move). NICE runs every part at that niceness.
#
#   bench/exposeproxy/run.sh
#   SECONDS_EACH=10 ROUNDS=5 NICE=-10 BUILD_DIR=build-bench bench/exposeproxy/run.sh
set -euo pipefail
cd "$(dirname "$0")/../.."

BUILD_DIR=${BUILD_DIR:-build}
SECONDS_EACH=${SECONDS_EACH:-5}
PINGS=${PINGS:-20000}
ROUNDS=${ROUNDS:-3}
NICE=${NICE:-0}

[[ $(id -u) -eq 0 ]] || { echo "run.sh: needs root (network namespaces)" >&2; exit 1; }
if [[ ! -f "$BUILD_DIR/build.ninja" ]]; then
  cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
ninja -C "$BUILD_DIR" -j"${JOBS:-3}" tarno_exposeproxy_bench tarno-echo >/dev/null
bench="$BUILD_DIR/bench/exposeproxy/tarno_exposeproxy_bench"
echo_bin="$BUILD_DIR/tools/echo/tarno-echo"

run=tarno-xb-$$
c=$run-c h=$run-h g=$run-g
work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  for ns in "$c" "$h" "$g"; do ip netns del "$ns" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

for ns in "$c" "$h" "$g"; do
  ip netns add "$ns"
  ip netns exec "$ns" ip link set lo up
done
ip link add xb-c0 netns "$c" type veth peer name xb-hc netns "$h"
ip link add xb-hg netns "$h" type veth peer name xb-g0 netns "$g"
ip -n "$c" addr add 10.98.1.2/24 dev xb-c0
ip -n "$h" addr add 10.98.1.1/24 dev xb-hc
ip -n "$h" addr add 10.98.2.1/24 dev xb-hg
ip -n "$g" addr add 10.98.2.2/24 dev xb-g0
for l in "$c xb-c0" "$h xb-hc" "$h xb-hg" "$g xb-g0"; do set -- $l; ip -n "$1" link set "$2" up; done
ip -n "$c" route add default via 10.98.1.1
ip -n "$g" route add default via 10.98.2.1
ip netns exec "$h" sysctl -qw net.ipv4.ip_forward=1
# Tens of thousands of short connections a second: ports in TIME_WAIT may be reused.
for ns in "$c" "$h"; do
  ip netns exec "$ns" sysctl -qw net.ipv4.tcp_tw_reuse=1 net.ipv4.ip_local_port_range="1024 65535"
done

nice -n "$NICE" ip netns exec "$g" "$echo_bin" --tcp 0.0.0.0:7 --udp 0.0.0.0:7 --threads 4 --quiet >"$work/echo.out" 2>&1 &
pids+=($!)
nice -n "$NICE" ip netns exec "$g" "$echo_bin" --tcp 0.0.0.0:9 --mode sink --threads 4 --quiet >"$work/sink.out" 2>&1 &
pids+=($!)
echo 10.98.2.2 >"$work/addr"
nice -n "$NICE" ip netns exec "$h" "$bench" proxy --lookup-file "$work/addr" \
  --map tcp:30007:7 --map tcp:30009:9 --map udp:30007:7 >"$work/proxy.out" 2>&1 &
proxy=$!
pids+=($proxy)
for _ in $(seq 100); do
  grep -q '"ready"' "$work/echo.out" && grep -q '"ready"' "$work/sink.out" && grep -q '^ready' "$work/proxy.out" && break
  sleep 0.05
done
grep -q '^ready' "$work/proxy.out" || { echo "run.sh: proxy did not start" >&2; cat "$work/proxy.out" >&2; exit 1; }

client() { nice -n "$NICE" ip netns exec "$c" "$bench" "$@"; }
ticks() { awk '{print $14 + $15}' "/proc/$proxy/stat"; }  # the proxy's CPU time, 1/100 s
# The better of two figures (first field): "max" for rates, "min" for times.
pick() { awk -v m="$1" -v a="$2" -v b="$3" 'BEGIN { split(a, x, " "); split(b, y, " ");
  if (a == "" || (m == "max" ? y[1] > x[1] : y[1] < x[1])) print b; else print a }'; }
# ROUNDS times the command direct, then proxied (TARGET replaced by each target); sets
# best_d and best_p to the best figures, sum_p to the sum of the proxied first fields and
# cpu_p to the proxy's CPU ticks during the proxied runs.
pair() {
  local mode=$1 dt=$2 pt=$3 v t0
  shift 3
  best_d="" best_p="" sum_p=0 cpu_p=0
  for _ in $(seq "$ROUNDS"); do
    v=$(client "${@/TARGET/$dt}")
    best_d=$(pick "$mode" "$best_d" "$v")
    t0=$(ticks)
    v=$(client "${@/TARGET/$pt}")
    cpu_p=$((cpu_p + $(ticks) - t0))
    best_p=$(pick "$mode" "$best_p" "$v")
    sum_p=$(awk -v s="$sum_p" -v v="$v" 'BEGIN { split(v, x, " "); print s + x[1] }')
  done
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'; }
row() {  # name, direct, proxied, note
  printf "%-22s %10s %10s %6s   %s\n" "$1" "$2" "$3" "$(ratio "$3" "$2")" "$4"
}
busy() { awk -v t="$cpu_p" -v s="$((ROUNDS * SECONDS_EACH))" 'BEGIN { printf "%.0f%%", t / s }'; }
per() { awk -v t="$cpu_p" -v n="$1" 'BEGIN { printf "%.1f", (n > 0 ? t * 10000 / n : 0) }'; }

echo "cores: $(nproc)  load: $(cut -d' ' -f1-3 /proc/loadavg)  best of $ROUNDS rounds of ${SECONDS_EACH} s each"
printf "%-22s %10s %10s %6s   %s\n" "" direct proxied ratio "target; proxy CPU"
for n in 1 16; do
  pair max 10.98.2.2:9 10.98.1.1:30009 bulk --target TARGET --conns "$n" --seconds "$SECONDS_EACH"
  row "bulk Gbit/s, $n conn" "$best_d" "$best_p" ">= 0.80; $(busy) of a core"
done
pair min 10.98.2.2:7 10.98.1.1:30007 latency --target TARGET --count "$PINGS"
read -r d50 d99 <<<"$best_d"
read -r p50 p99 <<<"$best_p"
row "echo 64 B p50 us" "$d50" "$p50" "added $(awk -v a="$p50" -v b="$d50" 'BEGIN { printf "%.1f", a - b }') us (<= 50)"
row "echo 64 B p99 us" "$d99" "$p99" ""
pair max 10.98.2.2:7 10.98.1.1:30007 connrate --target TARGET --seconds "$SECONDS_EACH" --threads 8
row "connections/s" "$best_d" "$best_p" ">= 0.50; $(per "$(awk -v s="$sum_p" -v t="$SECONDS_EACH" 'BEGIN { print s * t }')") us each"
pair max 10.98.2.2:7 10.98.1.1:30007 udp --target TARGET --seconds "$SECONDS_EACH" --clients 8 --window 16
row "UDP echoes/s" "$best_d" "$best_p" "$(per "$(awk -v s="$sum_p" -v t="$SECONDS_EACH" 'BEGIN { print s * t }')") us each"

rss() { awk '/^VmRSS/ {print $2}' "/proc/$proxy/status"; }
threads() { awk '/^Threads/ {print $2}' "/proc/$proxy/status"; }
idle_rss=$(rss)
ip netns exec "$c" "$bench" hold --target 10.98.1.1:30007 --conns 256 >"$work/hold.out" 2>&1 &
holder=$!
pids+=($holder)
for _ in $(seq 200); do grep -q '^holding' "$work/hold.out" && break; sleep 0.05; done
grep -q '^holding' "$work/hold.out" || { echo "run.sh: hold did not finish" >&2; cat "$work/hold.out" >&2; exit 1; }
held_rss=$(rss)
fds=$(ls "/proc/$proxy/fd" | wc -l)
echo "proxy memory: idle ${idle_rss} KiB RSS; 256 connections ${held_rss} KiB RSS ($(( (held_rss - idle_rss) * 1024 / 256 )) B each), ${fds} descriptors, $(threads) threads"
