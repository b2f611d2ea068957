#!/usr/bin/env bash
# VM creates per second through the API: wrk posts POST /api/v1/vms with a personal access
# token and a new name each time, round robin over HOSTS hosts that tarno-fakeagent's load
# mode holds connected (every create pokes a snapshot push to its host). Prints creates/s
# and the latency percentiles; PROFILE=1 also samples the server with perf during the run
# and prints the inclusive share of the steps of a create and of a push (on-CPU samples: time
# the server spends waiting for a commit's fdatasync shows only as that call's share).
#
#   bench/vmcreate/run.sh
#   HOSTS=20 DURATION=10s CONNECTIONS=16 THREADS=4 PROFILE=1 BUILD_DIR=build-bench bench/vmcreate/run.sh
#   SYNCS=1 bench/vmcreate/run.sh   # counts the server's fsyncs with strace (slower)
#   SERVER=/tmp/old/tarno-server bench/vmcreate/run.sh   # another build of the server, for
#                                                        # before/after runs in turn
set -euo pipefail
cd "$(dirname "$0")/../.."

BUILD_DIR=${BUILD_DIR:-build}
HOSTS=${HOSTS:-20}
DURATION=${DURATION:-10s}
CONNECTIONS=${CONNECTIONS:-16}
THREADS=${THREADS:-4}
SERVER=${SERVER:-$BUILD_DIR/cmd/tarno-server/tarno-server}

if ! command -v wrk >/dev/null; then bash scripts/setup.sh --bench; fi
if [[ ! -f "$BUILD_DIR/build.ninja" ]]; then
  cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
ninja -C "$BUILD_DIR" tarno-server tarno-fakeagent tarno_vmcreate_bench_setup >/dev/null

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  if [[ -n "${KEEP:-}" ]]; then echo "kept $work" >&2; else rm -rf "$work"; fi
}
trap cleanup EXIT

. bench/ports.sh

secret=$(openssl rand -hex 32)
"$BUILD_DIR/bench/vmcreate/tarno_vmcreate_bench_setup" "$work/tarno.db" "$secret" "$HOSTS" \
  "$work/creds" >"$work/setup.out"
token=$(sed -n 's/^token //p' "$work/setup.out")
sed -n 's/^host //p' "$work/setup.out" >"$work/hosts"

http_port=$(free_port)
quic_port=$(free_port)
cat >"$work/server.json" <<JSON
{"http_listen":"127.0.0.1:$http_port","quic_listen":"127.0.0.1:$quic_port","log_level":"warn",
 "db_path":"$work/tarno.db","host_secret":"$secret",
 "key_encryption_key":"$(openssl rand -hex 32)","cidr_pool":"10.0.0.0/8",
 "advertise_http":"http://127.0.0.1:$http_port","advertise_quic":"127.0.0.1:$quic_port",
 "release_manifest_url":"",
 "default_images":{"amd64":{"url":"http://127.0.0.1:9/bench.qcow2","sha256":"$(printf 'a%.0s' {1..64})"}},
 "oidc":{"issuer":"http://127.0.0.1:1","client_id":"bench","public_url":"http://127.0.0.1:$http_port"}}
JSON
"$SERVER" -config "$work/server.json" 2>"$work/server.err" &
server=$!
pids+=("$server")
for _ in $(seq 200); do listening "$http_port" && break; sleep 0.05; done
pin=$(openssl x509 -in "$work/server.crt" -outform DER | openssl dgst -sha256 -hex | awk '{print $NF}')

"$BUILD_DIR/tools/fakeagent/tarno-fakeagent" --addr "127.0.0.1:$quic_port" --pin "$pin" \
  --agent-version v0.0.9 --load-credentials "$work/creds" >"$work/agents.out" 2>"$work/agents.err" &
pids+=($!)
for _ in $(seq 400); do
  grep -q "sessions opened count=$HOSTS" "$work/agents.err" && break
  sleep 0.05
done
grep -q "sessions opened count=$HOSTS" "$work/agents.err" || {
  echo "run.sh: the fake agents did not connect" >&2
  cat "$work/agents.err" >&2
  exit 1
}

if [[ -n "${SYNCS:-}" ]]; then  # counts the server's fsyncs (strace slows it down)
  strace -f -c -e trace=fdatasync,fsync -p "$server" -o "$work/strace.out" &
  strace_pid=$!
fi
if [[ -n "${PROFILE:-}" ]]; then
  perf record -F 499 -g -p "$server" -o "$work/perf.data" -- sleep 5 >/dev/null 2>&1 &
  perf_pid=$!
fi
TARNO_TOKEN=$token wrk -t "$THREADS" -c "$CONNECTIONS" -d "$DURATION" --latency \
  -s bench/vmcreate/create.lua "http://127.0.0.1:$http_port/api/v1/vms" -- "$work/hosts" |
  tee "$work/wrk.out" >&2
if grep -q "Non-2xx" "$work/wrk.out"; then
  echo "run.sh: some creates were refused" >&2
  exit 1
fi
vms=$(sqlite3 "$work/tarno.db" 'SELECT COUNT(*) FROM vms')
if [[ -n "${SYNCS:-}" ]]; then
  kill -INT "$strace_pid"; wait "$strace_pid" || true
  echo "fsyncs during the run (all creates, $vms VM rows):"
  grep -E 'fdatasync|fsync' "$work/strace.out" >&2 || true
fi
snapshots=$(wc -l <"$work/agents.out")
echo "cores: $(nproc)  hosts: $HOSTS  wrk: -t$THREADS -c$CONNECTIONS -d$DURATION"
echo "creates: $(awk '/^Requests\/sec:/ {print $2}' "$work/wrk.out")/s  p50 $(awk '$1 == "50%" {print $2}' "$work/wrk.out")  p99 $(awk '$1 == "99%" {print $2}' "$work/wrk.out")  (goal >= 1500/s)"
echo "VM rows: $vms  snapshots received by the agents: $snapshots"
if [[ -n "${PROFILE:-}" ]]; then
  wait "$perf_pid" || true
  # Inclusive share of the server's samples per step of a create and of a push.
  perf report -i "$work/perf.data" --children --sort symbol --stdio -g none 2>/dev/null |
    grep -E 'API::(handleCreateVM|admitAndCreateVM|userAuth|audit|resolveClaims)|Store::(CreateVM|AppendAudit|TenantForAPIToken|DesiredStateBytesBound|CommittedOnHost|GetHost|ListTenantUserCAs|SpecForHost|ListExposuresForHost|ListVolumesForHost)|Service::(BuildSnapshot|PushSnapshot)|fdatasync|sqlite3_step' |
    cut -c1-140 | head -30
fi
