#!/usr/bin/env bash
# Soak (run by hand, not in CI):
#
#   tools/soak.sh [MINUTES] [BUILD_DIR]
#
# Starts build/larkspire in a temporary working directory, with a stand-in
# upstream (tools/soak/fake_upstream.py) for both model endpoints, and puts
# MINUTES (default 10) of mixed, bounded-rate load on it over loopback
# (tools/soak/soak.py): static GETs with and without gzip, chat requests
# answered as JSON and as event streams, malformed heads, oversized heads
# and bodies, clients that trickle bytes, clients that vanish mid-response,
# floods over max_active_connections and bursts over the rate limit.
# Every 10 s the server's resident memory, open descriptors and threads are
# sampled. Fails when one of them keeps growing after the first minute, when
# a plain GET is not answered within 1 s (outside the floods, during which
# new connections are refused by design), or when the server ends.
set -euo pipefail
minutes=${1:-10}
build=$(cd "${2:-build}" && pwd)
cd "$(dirname "$0")/.."
tools=$(pwd)/tools/soak

server=$build/larkspire
model=$build/testdata/testmodel.gguf
for f in "$server" "$model"; do
  [ -e "$f" ] || { echo "missing $f: build the project first (make build)" >&2; exit 2; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/larkspire-soak-XXXXXX")
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -KILL "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/cfg" "$work/models" "$work/html" "$work/static" "$work/files"
ln -s "$model" "$work/models/bge-small-en-v1.5-f32.gguf"
printf '<!doctype html>\n<html><head><title>soak</title></head><body>soak</body></html>\n' >"$work/html/index.html"
printf 'body { margin: 0; }\n%.0s' $(seq 200) >"$work/static/site.css"
python3 - "$work/static/app.js" <<'EOF'
import random, sys
random.seed(7)
words = ["function", "return", "const", "let", "value", "index", "=>", "{", "}", "(", ")", ";"]
with open(sys.argv[1], "w") as f:
    f.write(" ".join(random.choice(words) for _ in range(40000)))
EOF
head -c 300000 /dev/urandom >"$work/files/blob.bin"

python3 "$tools/fake_upstream.py" "$work/upstream.port" &
pids+=($!)
for _ in $(seq 100); do [ -s "$work/upstream.port" ] && break; sleep 0.1; done
upstream_port=$(cat "$work/upstream.port")
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
max_active=48
rate_limit=40
cat >"$work/cfg/main.toml" <<EOF
[core]
host = "127.0.0.1"
port = $port
base_path = "."
[safety]
max_header_size_kb = 8
timeout_incoming_secs = 2
timeout_outgoing_secs = 5
rate_limit_per_ip = $rate_limit
max_active_connections = $max_active
[performance]
idle_timeout_secs = 5
worker_threads = 4
[ai]
llm_host = "127.0.0.1"
llm_port = $upstream_port
llm_timeout_secs = 10
llm_response_timeout_secs = 20
[ai-emotional]
llm_host = "127.0.0.1"
llm_port = $upstream_port
llm_timeout_secs = 10
llm_response_timeout_secs = 20
EOF

(cd "$work" && exec "$server" >"$work/console.out" 2>"$work/console.err") &
server_pid=$!
pids+=("$server_pid")
for _ in $(seq 600); do
  grep -q "Status: Started successfully." "$work/console.out" 2>/dev/null && break
  kill -0 "$server_pid" 2>/dev/null || { cat "$work/console.out" "$work/console.err" >&2; exit 1; }
  sleep 0.1
done

echo "soak: $minutes min against pid $server_pid on port $port (upstream on $upstream_port)"
set +e
python3 "$tools/soak.py" "$port" "$server_pid" $((minutes * 60)) "$max_active" "$rate_limit" \
  "$work/static/app.js"
result=$?
set -e
if ! kill -0 "$server_pid" 2>/dev/null; then
  echo "the server ended; its console:" >&2
  tail -20 "$work/console.out" "$work/console.err" >&2
  result=1
fi
exit $result
