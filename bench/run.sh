#!/usr/bin/env bash
# Runs every benchmark briefly and prints one table of their BENCH rows
# (format: bench/common/bench_report.h). `make bench` installs what the
# benchmarks need (tools/setup-deps.sh bench), builds, then runs this.
#
# Usage: bench/run.sh [build_dir]
#   BENCH_OUT (a fresh temporary folder) keeps each benchmark's full output
#   and the collected rows; ONLY=name runs the benchmarks whose name
#   contains it.
#
# Each row is one trial of ours beside a reference, measured back to back.
# The table shows per figure: the median of ours and of the reference, the
# ratio of the medians as how many times better ours is (ours / reference
# when higher is better, reference / ours when lower is), the lowest and
# highest per-trial ratio, the goal and whether the medians meet it.
set -uo pipefail

cd "$(dirname "$0")/.."
build_dir=$(realpath "${1:-build}")
out=${BENCH_OUT:-$(mktemp -d /tmp/larkspire-bench-XXXXXX)}
mkdir -p "$out"
rows="$out/rows.tsv"
: > "$rows"
only=${ONLY:-}

load() { cut -d' ' -f1-3 /proc/loadavg; }
echo "larkspire benchmarks: $(nproc) CPUs, load average $(load) at the start; details in $out"

ran=()
failed=()
# name, then the command; BENCH lines go to the rows, everything to the log.
run() {
  local name=$1
  shift
  [ -n "$only" ] && [[ "$name" != *"$only"* ]] && return 0
  if [ ! -x "$1" ]; then
    echo "  $name: not built ($1)" >&2
    failed+=("$name (not built)")
    return 0
  fi
  local start=$SECONDS
  printf '  %-22s' "$name" >&2
  if "$@" > "$out/$name.log" 2>&1; then
    ran+=("$name")
    printf ' %3ds\n' $((SECONDS - start)) >&2
  else
    failed+=("$name (exit $?, see $out/$name.log)")
    printf ' %3ds  FAILED\n' $((SECONDS - start)) >&2
  fi
  grep '^BENCH	' "$out/$name.log" >> "$rows"
}

b="$build_dir/bench"
run json "$b/json/json_bench" --brief
run gzip "$b/gzip/larkspire-gzip-bench" --brief
run retrieval "$b/memory/memory_retrieval_bench" --brief --seconds 0.3
run context "$b/bench_context" 0.3
run embedding "$b/bench_embedding" "" 1
run proxy "$b/bench_proxy" 100
run memory-writer "$b/memory/memory_writer_bench" "$build_dir"
run templates "$b/chat_formats/template_bench" 512
DURATION=2s TRIALS=3 LATENCY_DURATION=1s run static bench/static/run.sh "$build_dir"

echo "load average $(load) at the end"
echo
awk -F'\t' '
  function median(list,   n, a, i, j, t) {
    n = split(list, a, " ")
    for (i = 1; i <= n; i++)
      for (j = i + 1; j <= n; j++)
        if (a[j] + 0 < a[i] + 0) { t = a[i]; a[i] = a[j]; a[j] = t }
    return (n % 2) ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
  }
  function better(higher, ours, ref) {
    if (ours <= 0 || ref <= 0) return -1
    return higher ? ours / ref : ref / ours
  }
  {
    key = $2 SUBSEP $6
    if (!(key in seen)) { seen[key] = 1; order[++n] = key; what[key] = $2; unit[key] = $3
                          higher[key] = ($4 == "higher"); reference[key] = $6; goal[key] = $8 }
    ours[key] = ours[key] " " $5; refs[key] = refs[key] " " $7
    r = better(higher[key], $5, $7)
    if (r >= 0) {
      if (!(key in lo) || r < lo[key]) lo[key] = r
      if (!(key in hi) || r > hi[key]) hi[key] = r
    }
  }
  END {
    printf "%-44s %-7s %10s  %-22s %10s %7s %11s  %-12s %s\n", "what", "unit", "ours",
           "reference", "ref", "ratio", "range", "goal", "met"
    met_count = 0; goal_count = 0
    for (i = 1; i <= n; i++) {
      k = order[i]
      o = median(ours[k]); f = median(refs[k]); r = better(higher[k], o, f)
      ratio = (r >= 0) ? sprintf("%.2f", r) : "-"
      range = (k in lo) ? sprintf("%.2f-%.2f", lo[k], hi[k]) : "-"
      met = "-"
      g = goal[k]
      if (g ~ /^ratio>=/) { met = (r >= substr(g, 8) + 0) ? "yes" : "NO" }
      else if (g ~ /^value>=/) { met = (o >= substr(g, 8) + 0) ? "yes" : "NO" }
      else if (g ~ /^value<=/) { met = (o <= substr(g, 8) + 0) ? "yes" : "NO" }
      if (met != "-") { goal_count++; if (met == "yes") met_count++ }
      printf "%-44s %-7s %10.4g  %-22s %10.4g %7s %11s  %-12s %s\n", substr(what[k], 1, 44),
             unit[k], o, substr(reference[k], 1, 22), f, ratio, range, g, met
    }
    printf "\n%d of %d goals met\n", met_count, goal_count
  }' "$rows"

[ ${#ran[@]} -gt 0 ] && echo "ran: ${ran[*]}"
if [ ${#failed[@]} -gt 0 ]; then
  printf 'failed: %s\n' "${failed[@]}"
  exit 1
fi
exit 0
