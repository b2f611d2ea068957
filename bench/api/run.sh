#!/usr/bin/env bash
# Requests per second and p99 latency of GET /api/v1/tokens on the real tarno-server, once
# with a personal access token and once with a session cookie, against nginx serving a
# small static file in the same run; all on loopback, measured one after the other by wrk.
#
#   bench/api/run.sh            # BUILD_DIR (default build) holds or receives the build
#   DURATION=10s CONNECTIONS=64 THREADS=4 BUILD_DIR=build-bench bench/api/run.sh
set -euo pipefail
cd "$(dirname "$0")/../.."

BUILD_DIR=${BUILD_DIR:-build}
DURATION=${DURATION:-10s}
CONNECTIONS=${CONNECTIONS:-64}
THREADS=${THREADS:-4}

if ! command -v nginx >/dev/null || ! command -v wrk >/dev/null; then
  bash scripts/setup.sh --bench
fi
if [[ ! -f "$BUILD_DIR/build.ninja" ]]; then
  cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
ninja -C "$BUILD_DIR" tarno-server tarno_api_bench_setup >/dev/null

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

. bench/ports.sh

"$BUILD_DIR/bench/api/tarno_api_bench_setup" "$work/tarno.db" >"$work/creds"
session=$(sed -n 's/^session //p' "$work/creds")
token=$(sed -n 's/^token //p' "$work/creds")

http_port=$(free_port)
quic_port=$(free_port)
cat >"$work/server.json" <<JSON
{"http_listen":"127.0.0.1:$http_port","quic_listen":"127.0.0.1:$quic_port","log_level":"warn",
 "db_path":"$work/tarno.db","host_secret":"$(openssl rand -hex 32)",
 "key_encryption_key":"$(openssl rand -hex 32)","cidr_pool":"10.100.0.0/16",
 "advertise_http":"http://127.0.0.1:$http_port","advertise_quic":"127.0.0.1:$quic_port",
 "release_manifest_url":"",
 "oidc":{"issuer":"http://127.0.0.1:1","client_id":"bench","public_url":"http://127.0.0.1:$http_port"}}
JSON
"$BUILD_DIR/cmd/tarno-server/tarno-server" -config "$work/server.json" 2>"$work/server.err" &
pids+=($!)
for _ in $(seq 200); do listening "$http_port" && break; sleep 0.05; done

nginx_port=$(free_port)
mkdir -p "$work/www" "$work/logs"
printf '[]\n' >"$work/www/tokens"
chmod 755 "$work" "$work/www"
chmod 644 "$work/www/tokens"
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
  default_type application/json;
  server { listen 127.0.0.1:$nginx_port; root $work/www; }
}
CONF
nginx -p "$work" -c "$work/nginx.conf" -g 'daemon off;' &
pids+=($!)
for _ in $(seq 100); do listening "$nginx_port" && break; sleep 0.05; done

measure() {  # url header -> "requests/s p99"
  wrk -t "$THREADS" -c "$CONNECTIONS" -d 2s -H "$2" "$1" >/dev/null
  wrk -t "$THREADS" -c "$CONNECTIONS" -d "$DURATION" --latency -H "$2" "$1" | tee "$work/wrk.out" >&2
  if grep -q "Non-2xx" "$work/wrk.out"; then echo "run.sh: non-2xx answers" >&2; exit 1; fi
  echo "$(awk '/^Requests\/sec:/ {print $2}' "$work/wrk.out") $(awk '$1 == "99%" {print $2}' "$work/wrk.out")"
}

url="http://127.0.0.1:$http_port/api/v1/tokens"
echo "== token" >&2
read -r tok_rps tok_p99 < <(measure "$url" "Authorization: Bearer $token")
echo "== cookie" >&2
read -r ck_rps ck_p99 < <(measure "$url" "Cookie: tarno_session=$session")
echo "== nginx static" >&2
read -r ng_rps ng_p99 < <(measure "http://127.0.0.1:$nginx_port/tokens" "X-Bench: 1")

echo "cores: $(nproc)  wrk: -t$THREADS -c$CONNECTIONS -d$DURATION"
echo "GET /api/v1/tokens, token:   $tok_rps requests/s  p99 $tok_p99"
echo "GET /api/v1/tokens, cookie:  $ck_rps requests/s  p99 $ck_p99"
echo "nginx static file:           $ng_rps requests/s  p99 $ng_p99"
awk -v a="$tok_rps" -v b="$ck_rps" -v n="$ng_rps" 'BEGIN {
  printf "ratio token/nginx: %.2f  cookie/nginx: %.2f  (target >= 10000 requests/s)\n", a / n, b / n }'
