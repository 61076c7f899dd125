#!/usr/bin/env bash
# Static-file throughput of build/larkspire beside nginx on loopback.
#
# Both servers serve the same 1 KB and 10 KB files, keep-alive, to the same
# wrk load (same threads, connections and duration); nginx runs one worker
# with its access log off. larkspire gets one worker thread per connection
# so every connection is served at once, and a rate limit it cannot reach.
# Prints requests/s of both and their ratio. Installs wrk and nginx with apt
# when missing. Not part of `make test`.
#
# Usage: bench/static/run.sh [build_dir]
#   CONNECTIONS (64), THREADS (2), DURATION (10s) override the load.
set -euo pipefail

cd "$(dirname "$0")/../.."
build_dir=$(realpath "${1:-build}")
connections=${CONNECTIONS:-64}
threads=${THREADS:-2}
duration=${DURATION:-10s}

missing=()
command -v wrk >/dev/null || missing+=(wrk)
command -v nginx >/dev/null || [ -x /usr/sbin/nginx ] || missing+=(nginx)
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -ne 0 ] && sudo=sudo
  echo "installing: ${missing[*]}" >&2
  $sudo apt-get update -qq >&2
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}" >&2
fi
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)

for binary in larkspire larkspire-testmodel; do
  if [ ! -x "$build_dir/$binary" ]; then
    echo "missing $build_dir/$binary: run make build first" >&2
    exit 1
  fi
done

work=$(mktemp -d /tmp/larkspire-bench-static-XXXXXX)
chmod 755 "$work"  # nginx workers run as an unprivileged user
server_pid=""
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

wait_for_port() {
  for _ in $(seq 100); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; then return 0; fi
    sleep 0.1
  done
  echo "server on port $1 did not come up" >&2
  return 1
}

# The same files for both servers: larkspire serves base_path/files/..., nginx
# uses the same directory as its root.
site="$work/site"
mkdir -p "$site/files" "$site/html"
head -c 1024 /dev/urandom > "$site/files/1k.bin"
head -c 10240 /dev/urandom > "$site/files/10k.bin"
echo "<h1>bench</h1>" > "$site/html/index.html"

run_wrk() {  # url -> requests/s
  wrk -t"$threads" -c"$connections" -d"$duration" --latency "$1" > "$work/wrk.out"
  if grep -q "Non-2xx" "$work/wrk.out"; then
    echo "non-2xx answers from $1:" >&2
    cat "$work/wrk.out" >&2
    exit 1
  fi
  awk '/^Requests\/sec:/ { print $2 }' "$work/wrk.out"
}

declare -A rps

# larkspire
lark_dir="$work/larkspire"
lark_port=$(free_port)
mkdir -p "$lark_dir/cfg" "$lark_dir/models"
"$build_dir/larkspire-testmodel" "$lark_dir/models/bge-small-en-v1.5-f32.gguf" >/dev/null
cat > "$lark_dir/cfg/main.toml" <<EOF
[core]
port = $lark_port
base_path = "$site"
[safety]
rate_limit_per_ip = 4294967295
max_active_connections = 100000
[performance]
worker_threads = $connections
idle_timeout_secs = 60
EOF
(cd "$lark_dir" && exec "$build_dir/larkspire" > "$lark_dir/console.out" 2>&1) &
server_pid=$!
wait_for_port "$lark_port"
for size in 1k 10k; do
  rps[larkspire_$size]=$(run_wrk "http://127.0.0.1:$lark_port/files/$size.bin")
done
kill -TERM "$server_pid"
wait "$server_pid" 2>/dev/null || true
server_pid=""

# nginx: one worker, no access log, keep-alive without a request cap.
nginx_port=$(free_port)
mkdir -p "$work/nginx/tmp"
cat > "$work/nginx/nginx.conf" <<EOF
worker_processes 1;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  sendfile on;
  tcp_nodelay on;
  keepalive_timeout 60s;
  keepalive_requests 100000000;
  client_body_temp_path $work/nginx/tmp;
  proxy_temp_path $work/nginx/tmp;
  fastcgi_temp_path $work/nginx/tmp;
  uwsgi_temp_path $work/nginx/tmp;
  scgi_temp_path $work/nginx/tmp;
  default_type application/octet-stream;
  server {
    listen 127.0.0.1:$nginx_port;
    root $site;
  }
}
EOF
"$nginx_bin" -p "$work/nginx" -c "$work/nginx/nginx.conf" &
server_pid=$!
wait_for_port "$nginx_port"
for size in 1k 10k; do
  rps[nginx_$size]=$(run_wrk "http://127.0.0.1:$nginx_port/files/$size.bin")
done
kill -TERM "$server_pid"
wait "$server_pid" 2>/dev/null || true
server_pid=""

echo "static files, keep-alive, wrk -t$threads -c$connections -d$duration, $(nproc) CPUs"
printf '%-6s %14s %14s %8s\n' file larkspire nginx ratio
for size in 1k 10k; do
  lark=${rps[larkspire_$size]}
  ngx=${rps[nginx_$size]}
  ratio=$(awk -v a="$lark" -v b="$ngx" 'BEGIN { printf "%.2f", a / b }')
  printf '%-6s %14s %14s %8s\n' "$size" "$lark" "$ngx" "$ratio"
done
