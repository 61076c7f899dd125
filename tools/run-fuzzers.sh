#!/usr/bin/env bash
# Runs the fuzz targets of a build made with -DLARKSPIRE_FUZZ=ON:
#
#   tools/run-fuzzers.sh BUILD_DIR [SECONDS] [TARGET...]
#
# Each target first runs over every input of its seed corpus
# (fuzz/corpus/<target>/) and then for SECONDS (default 20) on new inputs,
# which it keeps in BUILD_DIR/fuzz-corpus/<target>/ for the next run. A
# finding (crash, sanitizer report, failed check, time-out) stops the run
# with the target's output and the input in BUILD_DIR/fuzz-findings/; the
# script then exits 1. FUZZ_RUNS=N runs N executions instead of a time.
set -euo pipefail
build=$(cd "${1:?usage: tools/run-fuzzers.sh BUILD_DIR [SECONDS] [TARGET...]}" && pwd)
seconds=${2:-20}
shift $(($# >= 2 ? 2 : 1))
cd "$(dirname "$0")/.."
source_dir=$(pwd)

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for dir in fuzz/corpus/*/; do targets+=("$(basename "$dir")"); done
fi

limit=(-max_total_time="$seconds")
[ -n "${FUZZ_RUNS:-}" ] && limit=(-runs="$FUZZ_RUNS")
mkdir -p "$build/fuzz-findings"
failed=0
for target in "${targets[@]}"; do
  binary=$build/fuzz/$target
  [ -x "$binary" ] || { echo "missing $binary" >&2; exit 2; }
  corpus=$build/fuzz-corpus/$target
  mkdir -p "$corpus"
  options=(-timeout=25 -rss_limit_mb=2048 -print_final_stats=1
           -artifact_prefix="$build/fuzz-findings/$target-")
  [ -f "fuzz/$target.dict" ] && options+=(-dict="$source_dir/fuzz/$target.dict")
  log=$build/fuzz-findings/$target.log
  start=$SECONDS
  if "$binary" "${options[@]}" "${limit[@]}" "$corpus" "fuzz/corpus/$target" >"$log" 2>&1; then
    runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || echo "?")
    echo "fuzz $target: $runs executions in $((SECONDS - start)) s, no finding"
  else
    echo "fuzz $target: FINDING (log: $log)"
    grep -A30 -E "ERROR: |check failed|runtime error|deadly signal" "$log" | head -60
    failed=1
  fi
done
exit $failed
