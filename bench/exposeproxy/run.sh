#!/usr/bin/env bash
# The exposure proxy against the kernel, in one run (root only). Three namespaces joined by
# veth pairs: client (10.98.1.2) -> host (10.98.1.1 | 10.98.2.1) -> guest (10.98.2.2), with
# tarno-echo in the guest (echo on port 7, sink on port 9, UDP echo on port 7). "direct" is
# the client talking to the guest's address, forwarded by the host's kernel; "proxied" is
# the client talking to the host's exposure ports (30007, 30009), relayed by the proxy as
# the agent runs it. Prints each figure for both and their ratio, then the proxy's memory
# idle and with 256 connections held. The namespaces go on every way out.
#
# Every round runs each target once, one after the other (direct, proxied, and the baseline
# proxy when BASELINE names another build of this program), so a neighbour's burst on a
# shared machine falls on all of them alike. Each row gives the median of the round figures
# and, for a proxy, the median of its per-round ratios to direct with their spread
# (lowest-highest); the 1-minute load average is printed with each row. The proxy's CPU
# time during its runs is shown beside (a figure the neighbours hardly move). PARTS picks
# the parts; NICE runs every part at that niceness.
#
#   bench/exposeproxy/run.sh
#   PARTS="bulk connrate" SECONDS_EACH=10 ROUNDS=5 BUILD_DIR=build-bench bench/exposeproxy/run.sh
#   BASELINE=/tmp/tarno_exposeproxy_bench.old bench/exposeproxy/run.sh   # before against after
set -euo pipefail
cd "$(dirname "$0")/../.."

BUILD_DIR=${BUILD_DIR:-build}
SECONDS_EACH=${SECONDS_EACH:-5}
PINGS=${PINGS:-20000}
ROUNDS=${ROUNDS:-3}
NICE=${NICE:-0}
PARTS=${PARTS:-"bulk latency connrate udp memory"}
BASELINE=${BASELINE:-}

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
# The proxy under test on ports 30007 and 30009; the baseline, when given, on 31007, 31009.
start_proxy() {  # binary, port prefix, name
  nice -n "$NICE" ip netns exec "$h" "$1" proxy --lookup-file "$work/addr" \
    --map "tcp:${2}007:7" --map "tcp:${2}009:9" --map "udp:${2}007:7" >"$work/$3.out" 2>&1 &
  pids+=($!)
  eval "pid_$3=$!"
}
start_proxy "$bench" 30 proxied
targets="direct proxied"
if [[ -n "$BASELINE" ]]; then
  start_proxy "$BASELINE" 31 baseline
  targets="direct baseline proxied"
fi
for _ in $(seq 100); do
  ok=1
  grep -q '"ready"' "$work/echo.out" && grep -q '"ready"' "$work/sink.out" || ok=0
  for t in $targets; do [[ $t == direct ]] || grep -q '^ready' "$work/$t.out" || ok=0; done
  ((ok)) && break
  sleep 0.05
done
for t in $targets; do
  [[ $t == direct ]] || grep -q '^ready' "$work/$t.out" || { echo "run.sh: $t proxy did not start" >&2; cat "$work/$t.out" >&2; exit 1; }
done

client() { nice -n "$NICE" ip netns exec "$c" "$bench" "$@"; }
ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }  # a process's CPU time, 1/100 s
addr_of() {  # target name, guest port -> the address the client dials
  case $1 in direct) echo "10.98.2.2:$2" ;; proxied) echo "10.98.1.1:300$(printf %02d "$2")" ;;
    baseline) echo "10.98.1.1:310$(printf %02d "$2")" ;; esac
}
load1() { cut -d' ' -f1 /proc/loadavg; }
# ROUNDS rounds, each running the command once against every target in turn (TARGET in the
# arguments replaced by its address for the guest port PORT). Leaves in $work/out.<target>
# the output of each round, in $work/fig.<target> its first figure (see field) and in
# $work/cpu.<target> the CPU ticks of the target's proxy over its runs.
rounds() {
  local port=$1 v t0 pid t
  shift
  for t in $targets; do : >"$work/out.$t"; echo 0 >"$work/cpu.$t"; done
  for _ in $(seq "$ROUNDS"); do
    for t in $targets; do
      pid=$(eval "echo \${pid_$t:-}")
      [[ -n $pid ]] && t0=$(ticks "$pid")
      v=$(client "${@/TARGET/$(addr_of "$t" "$port")}")
      echo "$v" >>"$work/out.$t"
      [[ -n $pid ]] && echo $(($(cat "$work/cpu.$t") + $(ticks "$pid") - t0)) >"$work/cpu.$t"
    done
  done
  field 1
}
field() { for t in $targets; do awk -v f="$1" '{print $f}' "$work/out.$t" >"$work/fig.$t"; done; }
median() { sort -g "$1" | awk '{v[NR] = $1} END { print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }'; }
# Per-round ratios of a target to direct: "median (lowest-highest)".
ratios() {
  paste "$work/fig.$1" "$work/fig.direct" | awk '{printf "%.3f\n", ($2 > 0 ? $1 / $2 : 0)}' >"$work/ratio.$1"
  echo "$(median "$work/ratio.$1") ($(sort -g "$work/ratio.$1" | head -1)-$(sort -g "$work/ratio.$1" | tail -1))"
}
# Microseconds of proxy CPU per unit, given the summed count of units over the proxy's runs.
per() { awk -v t="$(cat "$work/cpu.$1")" -v n="$2" 'BEGIN { printf "%.1f", (n > 0 ? t * 10000 / n : 0) }'; }
busy() { awk -v t="$(cat "$work/cpu.$1")" -v s="$((ROUNDS * SECONDS_EACH))" 'BEGIN { printf "%.0f%%", t / s }'; }
sum() { awk -v m="$2" '{s += $1} END { print s * m }' "$1"; }
# One row per target: name, median figure, ratio to direct with spread, note.
rows() {  # name, goal, note kind (busy|per|none)
  local t note
  for t in $targets; do
    note=""
    if [[ $t != direct ]]; then
      case $3 in
        busy) note="$(busy "$t") of a core" ;;
        per) note="$(per "$t" "$(sum "$work/fig.$t" "$SECONDS_EACH")") us CPU each" ;;
      esac
      printf "%-24s %-9s %10s  %-20s %s\n" "$1" "$t" "$(median "$work/fig.$t")" "$(ratios "$t") $2" "$note"
    else
      printf "%-24s %-9s %10s  %-20s load %s\n" "$1" "$t" "$(median "$work/fig.$t")" "" "$(load1)"
    fi
  done
}
has() { [[ " $PARTS " == *" $1 "* ]]; }

echo "cores: $(nproc)  load: $(cut -d' ' -f1-3 /proc/loadavg)  $ROUNDS rounds of ${SECONDS_EACH} s; figures are medians, ratios to direct per round: median (lowest-highest)"
if has bulk; then
  for n in 1 16; do
    rounds 9 bulk --target TARGET --conns "$n" --seconds "$SECONDS_EACH"
    rows "bulk Gbit/s, $n conn" ">= 0.80" busy
  done
fi
if has latency; then
  rounds 7 latency --target TARGET --count "$PINGS"
  rows "echo 64 B p50 us" "" none
  d50=$(median "$work/fig.direct")
  for t in $targets; do
    [[ $t == direct ]] || echo "  $t adds $(awk -v a="$(median "$work/fig.$t")" -v b="$d50" 'BEGIN { printf "%.1f", a - b }') us at p50 (<= 50)"
  done
  field 2
  rows "echo 64 B p99 us" "" none
fi
if has connrate; then
  rounds 7 connrate --target TARGET --seconds "$SECONDS_EACH" --threads 8
  rows "connections/s" ">= 0.50" per
fi
if has udp; then
  rounds 7 udp --target TARGET --seconds "$SECONDS_EACH" --clients 8 --window 16
  rows "UDP echoes/s" "" per
fi

if has memory; then
  rss() { awk '/^VmRSS/ {print $2}' "/proc/$1/status"; }
  threads() { awk '/^Threads/ {print $2}' "/proc/$1/status"; }
  for t in $targets; do
    [[ $t == direct ]] && continue
    pid=$(eval "echo \$pid_$t")
    idle_rss=$(rss "$pid")
    ip netns exec "$c" "$bench" hold --target "$(addr_of "$t" 7)" --conns 256 >"$work/hold.$t.out" 2>&1 &
    holder=$!
    pids+=($holder)
    for _ in $(seq 200); do grep -qs "^holding" "$work/hold.$t.out" && break; sleep 0.05; done
    grep -q '^holding' "$work/hold.$t.out" || { echo "run.sh: hold did not finish" >&2; cat "$work/hold.$t.out" >&2; exit 1; }
    held_rss=$(rss "$pid")
    fds=$(ls "/proc/$pid/fd" | wc -l)
    echo "$t memory: idle ${idle_rss} KiB RSS; 256 connections ${held_rss} KiB RSS ($(( (held_rss - idle_rss) * 1024 / 256 )) B each), ${fds} descriptors, $(threads "$pid") threads"
    kill "$holder"
    wait "$holder" 2>/dev/null || true
  done
fi
