#!/usr/bin/env bash
# Crash campaign (run by hand, not in CI):
#
#   tools/crash-campaign.sh [KILLS] [BUILD_DIR]
#
# In a temporary working directory, each round runs the writers of both
# stores (memory_crash_helper: the real writer code on ./data, streaming
# records and printing every acknowledgement), kills them with SIGKILL at a
# random moment, and restarts: build/larkspire starts on the same directory,
# which repairs and replays both stores. One start in four is itself killed
# at a random moment during its start-up; then the next start must be clean.
# After every clean start the stores are checked (memory_store_check): every
# positively acknowledged record is readable at its location, every byte of
# both record files belongs to an intact record with the content sent for
# its id, no id is stored twice, both logs are empty.
#
# Counts every SIGKILL (writers and server starts); stops at the first
# fault, printing it and keeping the directory. Default: 1000 kills.
set -euo pipefail
kills_wanted=${1:-1000}
build=$(cd "${2:-build}" && pwd)
cd "$(dirname "$0")/.."

helper=$build/tests/memory/memory_crash_helper
checker=$build/tests/memory/memory_store_check
server=$build/larkspire
model=$build/testdata/testmodel.gguf
for f in "$helper" "$checker" "$server" "$model"; do
  [ -e "$f" ] || { echo "missing $f: build the project and its tests first (make build)" >&2; exit 2; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/larkspire-crash-XXXXXX")
mkdir -p "$work/cfg" "$work/models" "$work/data" "$work/html"
ln -s "$model" "$work/models/bge-small-en-v1.5-f32.gguf"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
cat >"$work/cfg/main.toml" <<EOF
[core]
host = "127.0.0.1"
port = $port
base_path = "."
[performance]
worker_threads = 2
EOF

pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -KILL "$pid" 2>/dev/null || true; done
}
trap cleanup EXIT

kills=0
rounds=0
server_kills=0
first_start_failures=0
acked_memory=0
acked_habits=0
next_id=1
start_seconds=$SECONDS

# A random delay in seconds, 0.000 to $1 ms.
random_delay() {
  printf '0.%03d' $((RANDOM % $1))
}

# Starts the server; prints "started", "failed" or "killed" (after a random
# delay, when $1 is "kill").
start_server() {
  # Gone before the start, so that the last start's verdict is never read.
  rm -f "$work/console.out"
  (cd "$work" && exec "$server" >"$work/console.out" 2>"$work/console.err") &
  local pid=$!
  pids=("$pid")
  if [ "$1" = kill ]; then
    sleep "$(random_delay 800)"
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    pids=()
    echo killed
    return
  fi
  local waited=0
  while ! grep -q "Status: Started successfully." "$work/console.out" 2>/dev/null; do
    if ! kill -0 "$pid" 2>/dev/null; then
      wait "$pid" 2>/dev/null || true
      pids=()
      echo failed
      return
    fi
    sleep 0.05
    waited=$((waited + 1))
    if [ $waited -gt 1200 ]; then
      echo "the server did not start within 60 s" >&2
      exit 1
    fi
  done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  pids=()
  echo started
}

fail() {
  echo "FAULT after $kills kills (round $rounds): $*" >&2
  echo "directory kept: $work" >&2
  trap - EXIT
  cleanup
  exit 1
}

while [ $kills -lt "$kills_wanted" ]; do
  rounds=$((rounds + 1))
  count=100000
  "$helper" memory "$work/data" "$next_id" "$count" >"$work/memory.out" 2>&1 &
  memory_pid=$!
  "$helper" habits "$work/data" "$next_id" "$count" >"$work/habits.out" 2>&1 &
  habits_pid=$!
  pids=("$memory_pid" "$habits_pid")
  next_id=$((next_id + count))
  # Kill once both writers run (their start replays the last round's log),
  # a random while into their streaming.
  for _ in $(seq 200); do
    grep -q STARTED "$work/memory.out" && grep -q STARTED "$work/habits.out" && break
    sleep 0.05
  done
  sleep "$(random_delay 400)"
  kill -KILL "$memory_pid" "$habits_pid" 2>/dev/null || true
  wait "$memory_pid" "$habits_pid" 2>/dev/null || true
  pids=()
  kills=$((kills + 1))
  grep -q FAILED "$work/memory.out" "$work/habits.out" && fail "a writer failed: $(cat "$work"/*.out | grep FAILED)"
  grep '^ACK .* 1$' "$work/memory.out" >>"$work/memory.acks" || true
  grep '^ACK .* 1$' "$work/habits.out" >>"$work/habits.acks" || true

  if [ $((RANDOM % 4)) -eq 0 ] && [ $kills -lt "$kills_wanted" ]; then
    start_server kill >/dev/null
    server_kills=$((server_kills + 1))
    kills=$((kills + 1))
  fi
  outcome=$(start_server clean)
  if [ "$outcome" != started ]; then
    first_start_failures=$((first_start_failures + 1))
    outcome=$(start_server clean)
    [ "$outcome" = started ] || fail "the server did not start clean twice: $(cat "$work/console.out" "$work/console.err")"
  fi
  touch "$work/memory.acks" "$work/habits.acks"
  if ! report=$("$checker" "$work/data" "$work/memory.acks" "$work/habits.acks"); then
    fail "$report"
  fi
  if [ $((rounds % 25)) -eq 0 ]; then
    echo "kills $kills, rounds $rounds, records ${report#OK } (memory habits), $((SECONDS - start_seconds)) s"
  fi
done

acked_memory=$(sort -u -k2,2n "$work/memory.acks" | wc -l)
acked_habits=$(sort -u -k2,2n "$work/habits.acks" | wc -l)
read -r _ records habits <<<"$report"
echo "crash campaign: $kills kills ($((kills - server_kills)) of running writers, $server_kills of starting servers) in $rounds rounds, $((SECONDS - start_seconds)) s"
echo "acknowledged: $acked_memory memory records, $acked_habits habits; stored: $records memory records, $habits habits"
echo "starts that failed the first time: $first_start_failures; faults: 0"
trap - EXIT
rm -rf "$work"
