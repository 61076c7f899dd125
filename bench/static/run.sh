#!/usr/bin/env bash
# Static-file throughput of build/larkspire beside nginx on loopback.
#
# Both servers serve the same 1 KB and 10 KB files, keep-alive, to the same
# wrk load (same threads, connections and duration); nginx runs one worker
# with its access log off. larkspire gets two worker threads per CPU (a
# worker waits in a file's open or a send now and then, and the others keep
# the CPUs busy meanwhile) and a rate limit it cannot reach.
# Both run side by side and every trial measures them back to back (the
# order alternating between trials), so the load of a shared machine
# disturbs both alike. Besides throughput, one connection's round trip
# (wrk -t1 -c1: seconds per request) shows the latency of a kept-alive
# request. Installs wrk and nginx with apt when missing. Not part of
# `make test`.
#
# Prints one BENCH row per trial and figure (the format of
# bench/common/bench_report.h: ours = larkspire, reference = nginx), then a
# table of medians and the range of the per-trial ratios.
#
# Usage: bench/static/run.sh [build_dir]
#   CONNECTIONS (64), THREADS (2), DURATION (10s), TRIALS (3) and
#   LATENCY_DURATION (5s; 0 skips the latency) override the load; WORKERS
#   (two per CPU) larkspire's worker threads.
set -euo pipefail

cd "$(dirname "$0")/../.."
build_dir=$(realpath "${1:-build}")
connections=${CONNECTIONS:-64}
threads=${THREADS:-2}
duration=${DURATION:-10s}
trials=${TRIALS:-3}
latency_duration=${LATENCY_DURATION:-5s}
workers=${WORKERS:-$((2 * $(nproc)))}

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
lark_pid=""
nginx_pid=""
cleanup() {
  for pid in $lark_pid $nginx_pid; do
    kill -TERM "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  done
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

run_wrk() {  # threads connections duration url -> requests/s
  wrk -t"$1" -c"$2" -d"$3" --latency "$4" > "$work/wrk.out"
  if grep -q "Non-2xx" "$work/wrk.out"; then
    echo "non-2xx answers from $4:" >&2
    cat "$work/wrk.out" >&2
    exit 1
  fi
  awk '/^Requests\/sec:/ { print $2 }' "$work/wrk.out"
}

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
worker_threads = $workers
idle_timeout_secs = 60
EOF
(cd "$lark_dir" && exec "$build_dir/larkspire" > "$lark_dir/console.out" 2>&1) &
lark_pid=$!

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
nginx_pid=$!
wait_for_port "$lark_port"
wait_for_port "$nginx_port"

# One measurement of each server: "larkspire_figure nginx_figure", in an
# order that alternates with the trial number.
measure_pair() {  # trial threads connections duration path
  local lark ngx
  if [ $(($1 % 2)) -eq 1 ]; then
    lark=$(run_wrk "$2" "$3" "$4" "http://127.0.0.1:$lark_port$5")
    ngx=$(run_wrk "$2" "$3" "$4" "http://127.0.0.1:$nginx_port$5")
  else
    ngx=$(run_wrk "$2" "$3" "$4" "http://127.0.0.1:$nginx_port$5")
    lark=$(run_wrk "$2" "$3" "$4" "http://127.0.0.1:$lark_port$5")
  fi
  echo "$lark $ngx"
}

bench_row() {  # what unit better ours reference_figure goal
  printf 'BENCH\t%s\t%s\t%s\t%s\tnginx\t%s\t%s\n' "$@"
}

results="$work/results"  # figure larkspire nginx, one line per trial
: > "$results"
for trial in $(seq "$trials"); do
  for size in 1k 10k; do
    read -r lark ngx < <(measure_pair "$trial" "$threads" "$connections" "$duration" \
      "/files/$size.bin")
    bench_row "static $size keep-alive wrk -c$connections" "req/s" higher "$lark" "$ngx" \
      "ratio>=1.0"
    echo "throughput_$size $lark $ngx" >> "$results"
  done
  if [ "$latency_duration" != "0" ]; then
    # One connection, one request at a time: microseconds per round trip.
    read -r lark ngx < <(measure_pair "$trial" 1 1 "$latency_duration" "/files/1k.bin")
    lark_us=$(awk -v r="$lark" 'BEGIN { printf "%.1f", 1e6 / r }')
    ngx_us=$(awk -v r="$ngx" 'BEGIN { printf "%.1f", 1e6 / r }')
    bench_row "static 1k one-connection round trip" "us" lower "$lark_us" "$ngx_us" "-"
    echo "round_trip_1k $lark_us $ngx_us" >> "$results"
  fi
done

echo "static files, keep-alive, wrk -t$threads -c$connections -d$duration, $trials trials," \
  "$(nproc) CPUs, $workers larkspire workers"
# Medians of both figures, and the lowest and highest per-trial ratio, as
# how many times better larkspire is (a higher rate, a shorter round trip).
printf '%-22s %12s %12s %8s %13s\n' figure larkspire nginx ratio "ratio range"
for name in throughput_1k throughput_10k round_trip_1k; do
  grep -q "^$name " "$results" || continue
  unit="req/s"
  [ "$name" = round_trip_1k ] && unit="us"
  awk -v name="$name" -v unit="$unit" '
    function median(a, n,   i, j, t) {
      for (i = 1; i <= n; i++)
        for (j = i + 1; j <= n; j++)
          if (a[j] < a[i]) { t = a[i]; a[i] = a[j]; a[j] = t }
      return (n % 2) ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
    }
    $1 == name {
      n++; lark[n] = $2; ngx[n] = $3
      r = (unit == "us") ? $3 / $2 : $2 / $3
      if (n == 1 || r < lo) lo = r
      if (n == 1 || r > hi) hi = r
    }
    END {
      ml = median(lark, n); mn = median(ngx, n)
      ratio = (unit == "us") ? mn / ml : ml / mn
      printf "%-22s %12.1f %12.1f %8.2f %6.2f-%.2f\n", name " (" unit ")", ml, mn, ratio, lo, hi
    }' "$results"
done
