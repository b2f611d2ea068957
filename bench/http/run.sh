#!/usr/bin/env bash
# Requests per second of "/livez" on our HTTP server against nginx serving a small static
# file with the same security headers, both on loopback, measured one after the other by
# wrk with many keep-alive connections. Prints both figures and their ratio.
#
#   bench/http/run.sh            # BUILD_DIR (default build) holds or receives the build
#   DURATION=10s CONNECTIONS=64 THREADS=4 BUILD_DIR=build-bench bench/http/run.sh
set -euo pipefail
cd "$(dirname "$0")/../.."

BUILD_DIR=${BUILD_DIR:-build}
DURATION=${DURATION:-10s}
CONNECTIONS=${CONNECTIONS:-64}
THREADS=${THREADS:-4}

# The benchmark's own tools; the set-up script installs them (and leaves nginx's system
# service stopped and disabled) only when asked.
if ! command -v nginx >/dev/null || ! command -v wrk >/dev/null; then
  bash scripts/setup.sh --bench
fi

if [[ ! -f "$BUILD_DIR/build.ninja" ]]; then
  cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
ninja -C "$BUILD_DIR" tarno_http_bench_server >/dev/null

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

. bench/ports.sh

# Our server: the same headers nginx is told to add below.
"$BUILD_DIR/bench/http/tarno_http_bench_server" 127.0.0.1:0 >"$work/ours.out" 2>&1 &
pids+=($!)
for _ in $(seq 100); do
  grep -q '^listening ' "$work/ours.out" && break
  sleep 0.05
done
ours_addr=$(sed -n 's/^listening //p' "$work/ours.out")
[[ -n "$ours_addr" ]] || { echo "run.sh: bench server did not start" >&2; cat "$work/ours.out" >&2; exit 1; }

# nginx: a static "ok\n", keep-alive without a request cap, no access log.
nginx_port=$(free_port)
mkdir -p "$work/www" "$work/logs"
printf 'ok\n' >"$work/www/livez"
chmod 755 "$work" "$work/www"
chmod 644 "$work/www/livez"
csp=$(sed -n 's/^csp //p' "$work/ours.out")
cat >"$work/nginx.conf" <<CONF
worker_processes auto;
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
nginx -p "$work" -c "$work/nginx.conf" -g 'daemon off;' &
pids+=($!)
for _ in $(seq 100); do
  listening "$nginx_port" && break
  sleep 0.05
done

measure() {  # url -> requests per second
  wrk -t "$THREADS" -c "$CONNECTIONS" -d 2s "$1" >/dev/null  # warm-up
  wrk -t "$THREADS" -c "$CONNECTIONS" -d "$DURATION" "$1" | tee "$work/wrk.out" >&2
  awk '/^Requests\/sec:/ {print $2}' "$work/wrk.out"
}

echo "== tarno /livez at http://$ours_addr/livez" >&2
ours=$(measure "http://$ours_addr/livez")
echo "== nginx static file at http://127.0.0.1:$nginx_port/livez" >&2
theirs=$(measure "http://127.0.0.1:$nginx_port/livez")

echo "cores: $(nproc)  wrk: -t$THREADS -c$CONNECTIONS -d$DURATION"
echo "tarno /livez:  $ours requests/s"
echo "nginx static:  $theirs requests/s"
awk -v a="$ours" -v b="$theirs" 'BEGIN { printf "ratio tarno/nginx: %.2f (target >= 0.50)\n", a / b }'
