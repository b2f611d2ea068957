#!/usr/bin/env bash
# Set-up, build, then start tarno-server with a local development configuration: SQLite
# file and generated secrets under var/dev, loopback listeners, and the development sign-in
# provider (tarno-devoidc) beside it.
#
# As root it also brings up one development host, so that VMs can be made and their
# consoles opened on a machine without KVM: the real tarno-agent with tarno-fakehv as its
# hypervisor, in a network namespace of its own ("tarno-dev", joined to this machine by a
# veth pair), enrolled through the API with a join blob on its first start. The agent
# reaches the server's QUIC listener over the veth pair, so the server listens and
# advertises there while the host runs (var/dev/server.run.json is server.json with those
# two keys changed). New VMs get a small blank image that a file server inside the
# namespace hands out, on an address only the agent can reach.
#
# Everything stops together: Ctrl-C, or any one of the programs ending. The development
# host's hypervisors end with it, and its namespace is removed.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)"

dev=$PWD/var/dev
mkdir -p "$dev"
chmod 700 "$dev"
umask 077
http=${TARNO_HTTP:-127.0.0.1:8080}
quic=${TARNO_QUIC:-127.0.0.1:8443}
# The sign-in provider listens beside the console: the same host, the next port.
oidc=${TARNO_OIDC:-${http%:*}:$((${http##*:} + 1))}

# The development host's image: 1 MiB of zeros (tarno-fakehv never reads a disk), served
# inside the namespace at a loopback address of its own.
ns=tarno-dev
image_port=8090
image_url=http://127.0.0.1:$image_port/dev.img
mkdir -p "$dev/image"
if [ ! -f "$dev/image/dev.img" ]; then head -c 1048576 /dev/zero > "$dev/image/dev.img"; fi
image_sha=$(sha256sum "$dev/image/dev.img" | cut -d' ' -f1)
images=$(jq -n --arg url "$image_url" --arg sha "$image_sha" \
  '{amd64: {url: $url, sha256: $sha}, arm64: {url: $url, sha256: $sha}}')

if [ ! -f "$dev/server.json" ]; then
  # Secrets are made once and kept, so the database and sealed keys stay readable.
  cat > "$dev/server.json" <<JSON
{
  "http_listen": "$http",
  "quic_listen": "$quic",
  "log_level": "info",
  "db_path": "$dev/tarno.db",
  "host_secret": "$(openssl rand -hex 32)",
  "key_encryption_key": "$(openssl rand -hex 32)",
  "cidr_pool": "10.100.0.0/16",
  "default_images": $images,
  "advertise_http": "http://$http",
  "advertise_quic": "$quic",
  "release_manifest_url": "",
  "oidc": {
    "issuer": "http://$oidc",
    "client_id": "tarno-dev",
    "public_url": "http://$http"
  }
}
JSON
elif [ "$(jq 'has("default_images")' "$dev/server.json")" = false ]; then
  # A configuration from before the development host: it gains the image, nothing else.
  jq --argjson images "$images" '. + {default_images: $images}' "$dev/server.json" > "$dev/server.json.new"
  mv "$dev/server.json.new" "$dev/server.json"
fi
# The development sign-in provider: the issuer named in server.json, the one redirect URI
# of this console, and one user signed in without a form.
issuer=$(jq -r .oidc.issuer "$dev/server.json")
client=$(jq -r .oidc.client_id "$dev/server.json")
public=$(jq -r .oidc.public_url "$dev/server.json")
public=${public%/}

pids=()
host_up=0
# Every process left in the namespace is the development host's: the agent, the image
# server and the hypervisors the agent started (it leaves VMs running when it stops).
remove_namespace() {
  local left
  for _ in $(seq 50); do
    left=$(ip netns pids "$ns" 2>/dev/null || true)
    [ -z "$left" ] && break
    # shellcheck disable=SC2086
    kill $left 2>/dev/null || true
    sleep 0.1
  done
  left=$(ip netns pids "$ns" 2>/dev/null || true)
  # shellcheck disable=SC2086
  if [ -n "$left" ]; then kill -KILL $left 2>/dev/null || true; fi
  ip netns del "$ns" 2>/dev/null || true
}
stop() {
  trap - INT TERM EXIT
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  if ((host_up)); then remove_namespace; fi
}
trap stop INT TERM EXIT

config=$dev/server.json
if [ "$(id -u)" -ne 0 ]; then
  echo "development host: not started (its network namespace needs root); the server runs alone"
else
  # 10.254.77.1 here, 10.254.77.2 in the namespace; a namespace left by a run that was
  # killed outright goes first.
  host_up=1
  if ip netns list 2>/dev/null | grep -qx "$ns\( .*\)\?"; then remove_namespace; fi
  ip netns add "$ns"
  ip link add tarno-dev0 type veth peer name eth0 netns "$ns"
  ip addr add 10.254.77.1/30 dev tarno-dev0
  ip link set tarno-dev0 up
  ip -n "$ns" link set lo up
  ip -n "$ns" addr add 10.254.77.2/30 dev eth0
  ip -n "$ns" link set eth0 up
  ip -n "$ns" route add default via 10.254.77.1
  config=$dev/server.run.json
  jq --arg quic "10.254.77.1:${quic##*:}" '.quic_listen = $quic | .advertise_quic = $quic' \
    "$dev/server.json" > "$config"
fi

./build/tools/devoidc/tarno-devoidc -listen "${issuer#http://}" -issuer "$issuer" \
  -client-id "$client" -redirect-uri "$public/auth/callback" -user "${TARNO_DEV_USER:-dev}" &
pids+=($!)
./build/cmd/tarno-server/tarno-server -config "$config" &
pids+=($!)

if ((host_up)); then
  for _ in $(seq 100); do
    curl -fsS -o /dev/null "$public/livez" 2>/dev/null && break
    sleep 0.2
  done
  agent=(./build/cmd/tarno-agent/tarno-agent --state-dir "$dev/agent")
  if [ ! -f "$dev/agent/identity.json" ]; then
    # First start: sign in as the development user (whose tenant then owns the host), mint
    # a join blob and enroll, as an operator would from the console's add-host panel.
    jar=$(mktemp)
    curl -fsS -L -c "$jar" -b "$jar" -o /dev/null "$public/auth/login"
    join=$(curl -fsS -b "$jar" -X POST "$public/api/v1/enroll-tokens" | jq -r .join)
    rm -f "$jar"
    "${agent[@]}" join "$join"
  fi
  [ -f "$dev/firmware.fd" ] || echo "tarno-fakehv reads no firmware" > "$dev/firmware.fd"
  ip netns exec "$ns" /usr/bin/python3 -m http.server --bind 127.0.0.1 --directory "$dev/image" \
    "$image_port" >/dev/null 2>&1 &
  pids+=($!)
  ip netns exec "$ns" "${agent[@]}" --bootstrap-url "" --firmware "$dev/firmware.fd" \
    --ch-bin "$PWD/build/tools/fakehv/tarno-fakehv" &
  pids+=($!)
  echo "development host: tarno-agent with tarno-fakehv in network namespace $ns"
fi
echo "console: $public/"
echo "sign in: $public/auth/login"
# Whichever ends first takes the others with it.
wait -n "${pids[@]}" || true
stop
