#!/usr/bin/env bash
# The agent link under load: AGENTS fake agents (the fake agent's load mode, split over
# AGENT_PROCS processes) connected to the sync service, each reporting every 10 s; then
# CHANGES store changes, each followed by a poke of its host, CHANGE_EVERY apart. Prints the
# time from the poke (and from the start of the store change) to the snapshot's arrival at
# the agent, p50 / p99 / max, and the server's CPU (% of one core), resident memory and
# threads with all agents connected and idle, each beside the 1-minute load average.
#
#   bench/sync/run.sh
#   AGENTS=1000 CHANGES=2000 CHANGE_EVERY=10ms STEADY=30s BUILD_DIR=build-bench bench/sync/run.sh
#   AGENTS=10000 AGENT_PROCS=8 SERVER_CPUS=0,1 AGENT_CPUS=2-7 RAMP=10ms BUILD_DIR=build-bench bench/sync/run.sh
#   KEEP=1 bench/sync/run.sh     # keeps the logs of both sides
#
# SERVER_CPUS pins the server (taskset list, e.g. 0,1; empty: not pinned), AGENT_CPUS the
# fake agents (e.g. 2-7: thousands of them retrying must not take the server's cores). RAMP is each
# fake-agent process's pause between its agents' first dials (AGENT_PROCS processes dial at
# once, so the server sees AGENT_PROCS / RAMP handshakes a second while the fleet comes up).
#
# The script checks the machine's limits first and says what to raise; it changes none:
# - open files: a dialled connection holds 4 descriptors (UDP socket, epoll, event, timer)
#   until its loop has ended, which for a closed one is up to a second later, so a fake-agent
#   process needs 8 per agent (the soft limit is raised to the hard one here);
# - tasks: every thread is a task: the server runs one per agent, a fake agent up to three
#   (its session, its connection's loop, a transient one), all under kernel.pid_max,
#   kernel.threads-max and, for a user without CAP_SYS_RESOURCE, ulimit -u;
# - mappings: every thread stack is two (stack and guard page), under vm.max_map_count.
set -euo pipefail
cd "$(dirname "$0")/../.."

BUILD_DIR=${BUILD_DIR:-build}
AGENTS=${AGENTS:-1000}
CHANGES=${CHANGES:-2000}
CHANGE_EVERY=${CHANGE_EVERY:-10ms}
STEADY=${STEADY:-30s}
AGENT_PROCS=${AGENT_PROCS:-1}
SERVER_CPUS=${SERVER_CPUS:-}
AGENT_CPUS=${AGENT_CPUS:-}
ONLINE_WAIT=${ONLINE_WAIT:-600s}
RAMP=${RAMP:-2ms}

ulimit -Sn "$(ulimit -Hn)"

# The machine's limits, before anything starts: a run that runs out of tasks or descriptors
# half-way only measures its own failures (dials time out, agents retry, the load climbs).
limits_ok=1
need() {  # what, needed, have, how to raise
  if (($2 > $3)); then
    echo "run.sh: $1: needs about $2, the limit is $3; raise it: $4" >&2
    limits_ok=0
  fi
}
per_proc=$(((AGENTS + AGENT_PROCS - 1) / AGENT_PROCS))
hard_nofile=$(ulimit -Hn)
[[ "$hard_nofile" == unlimited ]] && hard_nofile=$((1 << 30))
need "open files per fake-agent process ($per_proc agents)" $((8 * per_proc + 256)) "$hard_nofile" \
  "ulimit -Hn $((8 * per_proc + 256)) (as root, or in /etc/security/limits.conf), or more AGENT_PROCS"
read -r _ _ _ tasks_now _ </proc/loadavg
tasks_now=${tasks_now#*/}
tasks=$((tasks_now + 4 * AGENTS + 256))
need "tasks (server 1 per agent, fake agents 3 per agent, $tasks_now running now)" "$tasks" \
  "$(cat /proc/sys/kernel/pid_max)" "sysctl -w kernel.pid_max=$((tasks * 2))"
need "threads (server 1 per agent, fake agents 3 per agent, $tasks_now running now)" "$tasks" \
  "$(cat /proc/sys/kernel/threads-max)" "sysctl -w kernel.threads-max=$((tasks * 2))"
if [[ $(id -u) != 0 ]]; then
  nproc_max=$(ulimit -u)
  [[ "$nproc_max" == unlimited ]] && nproc_max=$((1 << 30))
  need "tasks of this user" "$tasks" "$nproc_max" "ulimit -u $((tasks * 2))"
fi
need "memory mappings of the server (2 per thread)" $((2 * AGENTS + 4096)) \
  "$(cat /proc/sys/vm/max_map_count)" "sysctl -w vm.max_map_count=$((4 * AGENTS + 8192))"
need "memory mappings of a fake-agent process (2 per thread)" $((6 * per_proc + 4096)) \
  "$(cat /proc/sys/vm/max_map_count)" "sysctl -w vm.max_map_count=$((12 * per_proc + 8192))"
((limits_ok)) || exit 2
pinned=()
[[ -n "$SERVER_CPUS" ]] && pinned=(taskset -c "$SERVER_CPUS")
agents_pinned=()
[[ -n "$AGENT_CPUS" ]] && agents_pinned=(taskset -c "$AGENT_CPUS")
load1() { cut -d' ' -f1 /proc/loadavg; }

if [[ ! -f "$BUILD_DIR/build.ninja" ]]; then
  cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
ninja -C "$BUILD_DIR" sync_bench_server tarno-fakeagent >/dev/null

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  if [[ -n "${KEEP:-}" ]]; then echo "kept $work" >&2; else rm -rf "$work"; fi
}
trap cleanup EXIT

"${pinned[@]}" "$BUILD_DIR/bench/sync/sync_bench_server" --dir "$work" --agents "$AGENTS" \
  --changes "$CHANGES" --change-every "$CHANGE_EVERY" --steady "$STEADY" \
  --online-wait "$ONLINE_WAIT" >"$work/server.out" 2>"$work/server.err" &
server=$!
pids+=("$server")

wait_line() {  # file, prefix, seconds
  local i
  for ((i = 0; i < $3 * 10; i++)); do
    grep -q "^$2" "$1" && return 0
    kill -0 "$server" 2>/dev/null || { echo "run.sh: bench server exited" >&2; tail -5 "$work/server.err" >&2; exit 1; }
    sleep 0.1
  done
  echo "run.sh: no \"$2\" within $3 s" >&2
  exit 1
}

wait_line "$work/server.out" listening 600
read -r _ addr pin creds < <(grep '^listening' "$work/server.out")

# The credentials dealt out in turn, one share per fake-agent process.
for ((p = 0; p < AGENT_PROCS; p++)); do
  awk -v n="$AGENT_PROCS" -v p="$p" 'NR % n == p' "$creds" >"$work/creds.$p"
  "${agents_pinned[@]}" "$BUILD_DIR/tools/fakeagent/tarno-fakeagent" --addr "$addr" --pin "$pin" \
    --load-credentials "$work/creds.$p" --report-interval 10s --agent-version v0.0.9 --ramp "$RAMP" \
    >"$work/agents.$p.out" 2>"$work/agents.$p.err" &
  pids+=("$!")
done

wait_line "$work/server.out" online "${ONLINE_WAIT%s}"
echo "online: load1 $(load1)"
wait_line "$work/server.out" steady "${ONLINE_WAIT%s}"
echo "steady: load1 $(load1)"
wait_line "$work/server.out" done 1200
echo "changes: load1 $(load1)"
ended=$(cat "$work"/agents.*.err | grep -c 'agent session ended' || true)

# One time-ordered stream of changes (host, epoch, t_change, t_poke) and snapshot arrivals
# (host, epoch, t). A change is answered by the host's first snapshot after the poke whose
# epoch is at least the change's; changes that meet an unanswered one merge into it.
{
  awk '$1 == "change" { printf "%s C %s %s %s\n", $5, $2, $3, $4 }' "$work/server.out"
  awk '{ gsub(/[{}"]/, ""); n = split($0, a, /[:,]/); if (n >= 6) printf "%s S %s %s\n", a[6], a[2], a[4] }' \
    "$work"/agents.*.out
} | sort -n -k1,1 | awk '
  $2 == "C" { if (!($3 in pend)) { pend[$3] = $1; start[$3] = $5 } epoch[$3] = $4; changes++ ; next }
  $2 == "S" && ($3 in pend) && $4 >= epoch[$3] {
    printf "%.3f %.3f\n", ($1 - pend[$3]) / 1e6, ($1 - start[$3]) / 1e6
    delete pend[$3]
  }
  END { for (h in pend) missing++; printf "missing %d\n", missing + 0 > "/dev/stderr" }
' >"$work/latency" 2>"$work/missing"

pct() {  # column, percentile
  cut -d' ' -f"$1" "$work/latency" | sort -n | awk -v p="$2" '{ v[NR] = $1 } END { i = int((NR * p + 99) / 100); if (i < 1) i = 1; print v[i] }'
}
n=$(wc -l <"$work/latency")
echo "agents: $AGENTS, changes answered: $n of $CHANGES ($(cat "$work/missing"))"
echo "poke -> snapshot (ms):          p50 $(pct 1 50)  p99 $(pct 1 99)  max $(pct 1 100)"
echo "store change -> snapshot (ms):  p50 $(pct 2 50)  p99 $(pct 2 99)  max $(pct 2 100)"
grep -E '^(online|steady|changes) ' "$work/server.out" | sed 's/^/server /'
echo "agent sessions that ended during the run: $ended"
