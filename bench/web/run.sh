#!/usr/bin/env bash
# The web console under load, on the real tarno-server (see fleet.bench.mjs): the fleet view
# of 1,000 VMs on 10 offline hosts in headless chromium, one state event a second,
# main-thread time per event (target p95 <= 50 ms), and what the fleet view, a VM's view and
# the terminal on first console use download; then every built file's size and the total.
#
#   bench/web/run.sh        # BUILD_DIR (default build) holds or receives the build
#   VMS=1000 HOSTS=10 EVENTS=60 BUILD_DIR=build-bench bench/web/run.sh
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD_DIR=${BUILD_DIR:-build}
VMS=${VMS:-1000}
HOSTS=${HOSTS:-10}
EVENTS=${EVENTS:-60}
if [[ ! -f "$BUILD_DIR/build.ninja" ]]; then
  cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
ninja -C "$BUILD_DIR" tarno-server tarno_web_bench_setup >/dev/null

work=$(mktemp -d)
server_pid=
cleanup() {
  [[ -n $server_pid ]] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

"$BUILD_DIR/bench/web/tarno_web_bench_setup" "$work/tarno.db" "$HOSTS" "$VMS" >"$work/seed"
sed -n 's/^vm //p' "$work/seed" >"$work/vms"

. bench/ports.sh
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
server_pid=$!
for _ in $(seq 200); do listening "$http_port" && break; sleep 0.05; done

echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
TARNO_URL="http://127.0.0.1:$http_port" TARNO_SOURCE_DIR="$PWD" TARNO_VMS="$work/vms" TARNO_EVENTS="$EVENTS" \
  TARNO_SESSION="$(sed -n 's/^session //p' "$work/seed")" TARNO_TOKEN="$(sed -n 's/^token //p' "$work/seed")" \
  node bench/web/fleet.bench.mjs || { cat "$work/server.err" >&2; exit 1; }
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"

# The built console as embedded in tarno-server.
dist="$BUILD_DIR/web/build"
size() { stat -c %s "$1"; }
gz() { gzip -9c "$1" | wc -c; }
total=0 total_gz=0
echo "console build ($dist):"
while IFS= read -r f; do
  raw=$(size "$f") z=$(gz "$f")
  total=$((total + raw)) total_gz=$((total_gz + z))
  printf '  %-60s %8d B  %7d B gzip\n' "${f#"$dist"/}" "$raw" "$z"
done < <(find "$dist" -type f ! -name '.gitkeep' | sort)
printf 'console build total: %d B, %d B gzip\n' "$total" "$total_gz"
