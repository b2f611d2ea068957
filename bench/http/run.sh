#!/usr/bin/env bash
# Requests per second of our HTTP front against nginx, on loopback, driven by wrk with
# keep-alive connections:
#   - "/livez" (answered on the I/O thread) against nginx serving a static "ok\n" with the
#     same security headers;
#   - "/readyz" (one ping of a real SQLite store behind it, as tarno-server wires it)
#     against "/livez" of the same server.
# For each CPU set (all cores; then both servers pinned to two cores, wrk on the others)
# and each connection count, ROUNDS rounds measure ours, nginx and "/readyz" one after the
# other, so that load from the rest of the machine falls on all three alike. Printed: each
# round's figures and the 1-minute load average, then the median and spread (min..max) of
# each ratio. After every round at the largest connection count, the server's thread count
# is sampled each second until it is back to its idle count (target: 10 s or less).
#
#   bench/http/run.sh
#   DURATION=5s ROUNDS=3 CONNECTIONS="64 1000" PINNED_CPUS=0-1 LOAD_CPUS=2-7 \
#     CPU_SETS="all pinned" THREADS=4 BUILD_DIR=build-bench bench/http/run.sh
set -euo pipefail
cd "$(dirname "$0")/../.."

BUILD_DIR=${BUILD_DIR:-build-bench}
DURATION=${DURATION:-5s}
WARMUP=${WARMUP:-1s}
ROUNDS=${ROUNDS:-3}
CONNECTIONS=${CONNECTIONS:-64 1000}
THREADS=${THREADS:-4}
CPU_SETS=${CPU_SETS:-all pinned}
PINNED_CPUS=${PINNED_CPUS:-0-1}
LOAD_CPUS=${LOAD_CPUS:-2-$(($(nproc) - 1))}
SETTLE_LIMIT=${SETTLE_LIMIT:-30}  # seconds to wait for the threads to go

# The benchmark's own tools; the set-up script installs them (and leaves nginx's system
# service stopped and disabled) only when asked.
if ! command -v nginx >/dev/null || ! command -v wrk >/dev/null; then
  bash scripts/setup.sh --bench
fi

# A thousand connections on each side, plus wrk's.
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
if (( $(ulimit -n) < 8192 )); then
  echo "run.sh: open-file limit $(ulimit -n) is too low for 1000 connections" >&2
  exit 1
fi

if [[ ! -f "$BUILD_DIR/build.ninja" ]]; then
  cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
ninja -C "$BUILD_DIR" tarno_http_bench_server >/dev/null

work=$(mktemp -d)
pids=()
stop_servers() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  pids=()
}
cleanup() {
  stop_servers
  rm -rf "$work"
}
trap cleanup EXIT

. bench/ports.sh

mkdir -p "$work/www" "$work/logs"
printf 'ok\n' >"$work/www/livez"
chmod 755 "$work" "$work/www"
chmod 644 "$work/www/livez"

cpu_count() {  # CPU list -> how many CPUs
  local n=0 part
  IFS=, read -ra parts <<<"$1"
  for part in "${parts[@]}"; do
    if [[ $part == *-* ]]; then n=$((n + ${part#*-} - ${part%-*} + 1)); else n=$((n + 1)); fi
  done
  echo "$n"
}

# Starts both servers under `pin` (a taskset prefix, possibly empty); sets ours_addr,
# ours_pid, nginx_port.
start_servers() {
  local pin=("$@") workers
  rm -f "$work/tarno.db"*
  "${pin[@]}" "$BUILD_DIR/bench/http/tarno_http_bench_server" "$work/tarno.db" 127.0.0.1:0 \
    >"$work/ours.out" 2>&1 &
  pids+=($!)
  for _ in $(seq 200); do
    grep -q '^listening ' "$work/ours.out" && break
    sleep 0.05
  done
  ours_addr=$(sed -n 's/^listening //p' "$work/ours.out")
  ours_pid=$(sed -n 's/^pid //p' "$work/ours.out")
  [[ -n "$ours_addr" ]] || { echo "run.sh: bench server did not start" >&2; cat "$work/ours.out" >&2; exit 1; }
  local csp
  csp=$(sed -n 's/^csp //p' "$work/ours.out")

  # nginx: a static "ok\n", one worker per CPU it may use, keep-alive without a request
  # cap, no access log.
  if (( ${#pin[@]} > 0 )); then workers=$(cpu_count "$PINNED_CPUS"); else workers=$(nproc); fi
  nginx_port=$(free_port)
  cat >"$work/nginx.conf" <<CONF
worker_processes $workers;
worker_rlimit_nofile 65536;
pid $work/nginx.pid;
error_log $work/logs/error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  server_tokens off;
  keepalive_requests 100000000;
  keepalive_timeout 120s;
  default_type text/plain;
  server {
    listen 127.0.0.1:$nginx_port;
    root $work/www;
    add_header Content-Security-Policy "$csp" always;
    add_header X-Content-Type-Options nosniff always;
    add_header X-Frame-Options DENY always;
    add_header Referrer-Policy strict-origin-when-cross-origin always;
  }
}
CONF
  "${pin[@]}" nginx -p "$work" -c "$work/nginx.conf" -g 'daemon off;' &
  pids+=($!)
  for _ in $(seq 100); do
    listening "$nginx_port" && return
    sleep 0.05
  done
  echo "run.sh: nginx did not start on port $nginx_port" >&2
  cat "$work/logs/error.log" >&2 || true
  exit 1
}

threads_of() { awk '/^Threads:/ {print $2}' "/proc/$1/status"; }
load1() { cut -d' ' -f1 /proc/loadavg; }

measure() {  # connections url -> requests per second
  "${wrk_pin[@]}" wrk -t "$THREADS" -c "$1" -d "$WARMUP" "$2" >/dev/null
  "${wrk_pin[@]}" wrk -t "$THREADS" -c "$1" -d "$DURATION" "$2" >"$work/wrk.out"
  if grep -q 'Non-2xx' "$work/wrk.out"; then
    echo "run.sh: $2 answered errors:" >&2
    cat "$work/wrk.out" >&2
  fi
  local rps
  rps=$(awk '/^Requests\/sec:/ {print $2}' "$work/wrk.out")
  # A server that answered nothing would make a ratio of zero or infinity.
  if ! awk -v r="$rps" 'BEGIN { exit !(r > 0) }'; then
    echo "run.sh: $2 answered no requests:" >&2
    cat "$work/wrk.out" >&2
    exit 1
  fi
  echo "$rps"
}

# Seconds until the server is back to `idle` threads after a run; SETTLE_LIMIT+ if never.
settle_time() {
  local idle=$1 t=0 n
  for ((t = 0; t <= SETTLE_LIMIT; t++)); do
    n=$(threads_of "$ours_pid")
    if (( n <= idle )); then echo "$t"; return; fi
    sleep 1
  done
  echo "${SETTLE_LIMIT}+"
}

summary() {  # label values... -> "label median M spread MIN..MAX"
  local label=$1
  shift
  printf '%s\n' "$@" | sort -g | awk -v label="$label" '
    { v[NR] = $1 }
    END {
      m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
      printf "%-34s median %.2f  spread %.2f..%.2f (%d rounds)\n", label, m, v[1], v[NR], NR
    }'
}

max_conns=0
for c in $CONNECTIONS; do if (( c > max_conns )); then max_conns=$c; fi; done
results=()

echo "cores: $(nproc)  rounds: $ROUNDS  duration: $DURATION  wrk threads: $THREADS"
for cpus in $CPU_SETS; do
  if [[ $cpus == pinned ]]; then
    server_pin=(taskset -c "$PINNED_CPUS")
    wrk_pin=(taskset -c "$LOAD_CPUS")
    label="servers on CPUs $PINNED_CPUS, wrk on $LOAD_CPUS"
  else
    server_pin=()
    wrk_pin=()
    label="all cores shared"
  fi
  start_servers "${server_pin[@]}"
  # Let the lazily started threads start, then the pool shrink back: the idle count.
  wrk -t 1 -c 2 -d 1s "http://$ours_addr/readyz" >/dev/null
  sleep 7
  idle=$(threads_of "$ours_pid")
  echo "== $label (idle threads: $idle)"
  for conns in $CONNECTIONS; do
    live_ratios=()
    ready_ratios=()
    settles=()
    for ((round = 1; round <= ROUNDS; round++)); do
      ours=$(measure "$conns" "http://$ours_addr/livez")
      theirs=$(measure "$conns" "http://127.0.0.1:$nginx_port/livez")
      ready=$(measure "$conns" "http://$ours_addr/readyz")
      peak=$(threads_of "$ours_pid")
      l=$(load1)
      lr=$(awk -v a="$ours" -v b="$theirs" 'BEGIN { printf "%.3f", a / b }')
      rr=$(awk -v a="$ready" -v b="$ours" 'BEGIN { printf "%.3f", a / b }')
      live_ratios+=("$lr")
      ready_ratios+=("$rr")
      line=$(printf 'c%-5s round %d: /livez %9.0f  nginx %9.0f  /readyz %9.0f req/s  livez/nginx %.2f  readyz/livez %.2f  load1 %s' \
        "$conns" "$round" "$ours" "$theirs" "$ready" "$lr" "$rr" "$l")
      if (( conns == max_conns )); then
        s=$(settle_time "$idle")
        settles+=("${s%+}")
        line+="  threads after: $peak, back to $idle in ${s}s"
      fi
      echo "$line"
    done
    results+=("$(summary "[$cpus c$conns] livez/nginx (>= 0.80)" "${live_ratios[@]}")")
    results+=("$(summary "[$cpus c$conns] readyz/livez (>= 0.50)" "${ready_ratios[@]}")")
    if (( ${#settles[@]} > 0 )); then
      results+=("$(summary "[$cpus c$conns] seconds to idle (<= 10)" "${settles[@]}")")
    fi
  done
  stop_servers
done
echo "== summary (1-minute load average now: $(load1))"
printf '%s\n' "${results[@]}"
