#!/usr/bin/env bash
# Set-up, build, then start tarno-server with a local development configuration: SQLite
# file and generated secrets under var/dev, loopback listeners, and the development sign-in
# provider (tarno-devoidc) beside it. Both stop together: Ctrl-C, or either one ending.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)"

dev=var/dev
mkdir -p "$dev"
chmod 700 "$dev"
http=${TARNO_HTTP:-127.0.0.1:8080}
quic=${TARNO_QUIC:-127.0.0.1:8443}
if [ ! -f "$dev/server.json" ]; then
  # Secrets are made once and kept, so the database and sealed keys stay readable.
  umask 077
  cat > "$dev/server.json" <<JSON
{
  "http_listen": "$http",
  "quic_listen": "$quic",
  "log_level": "info",
  "db_path": "$PWD/$dev/tarno.db",
  "host_secret": "$(openssl rand -hex 32)",
  "key_encryption_key": "$(openssl rand -hex 32)",
  "cidr_pool": "10.100.0.0/16",
  "advertise_http": "http://$http",
  "advertise_quic": "$quic",
  "release_manifest_url": "",
  "oidc": {
    "issuer": "http://127.0.0.1:8081",
    "client_id": "tarno-dev",
    "public_url": "http://$http"
  }
}
JSON
fi
# The development sign-in provider: the issuer named in server.json, the one redirect URI
# of this console, and one user signed in without a form.
issuer=$(sed -n 's/.*"issuer": *"\([^"]*\)".*/\1/p' "$dev/server.json")
client=$(sed -n 's/.*"client_id": *"\([^"]*\)".*/\1/p' "$dev/server.json")
public=$(sed -n 's/.*"public_url": *"\([^"]*\)".*/\1/p' "$dev/server.json")
public=${public%/}
pids=()
stop() {
  trap - INT TERM EXIT
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap stop INT TERM EXIT
./build/tools/devoidc/tarno-devoidc -listen "${issuer#http://}" -issuer "$issuer" \
  -client-id "$client" -redirect-uri "$public/auth/callback" -user "${TARNO_DEV_USER:-dev}" &
pids+=($!)
./build/cmd/tarno-server/tarno-server -config "$dev/server.json" &
pids+=($!)
echo "console: $public/"
echo "sign in: $public/auth/login"
# Whichever ends first takes the other with it.
wait -n "${pids[@]}" || true
stop
