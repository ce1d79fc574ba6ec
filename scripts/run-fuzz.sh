#!/usr/bin/env bash
# Runs every fuzz target for a while from its committed seed corpus and reports executions per
# second. New interesting inputs go to a corpus under the build directory, never into the
# repository; an input that crashes a target is saved under <build>/fuzz-artifacts and fails the
# run.
#   scripts/run-fuzz.sh BUILD_DIR SECONDS_PER_TARGET
set -euo pipefail

build_dir=${1:?build directory}
seconds=${2:?seconds per target}
here=$(cd "$(dirname "$0")/.." && pwd)
targets=(event_stream readers docs_tools answer batch_resume)
failed=0

mkdir -p "$build_dir/fuzz-artifacts"
for target in "${targets[@]}"; do
  program="$build_dir/tests/fuzz/${target}_fuzz"
  corpus="$build_dir/fuzz-corpus/$target"
  log="$build_dir/fuzz-artifacts/$target.log"
  mkdir -p "$corpus"
  if ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
     "$program" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=4096 -print_final_stats=1 \
       -dict="$here/tests/fuzz/json.dict" -artifact_prefix="$build_dir/fuzz-artifacts/$target-" \
       "$corpus" "$here/tests/fuzz/corpus/$target" >"$log" 2>&1; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    per_second=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log")
    coverage=$(grep -o 'cov: [0-9]*' "$log" | tail -1)
    printf '%-13s %9s runs  %7s exec/s  %s\n' "$target" "$runs" "$per_second" "$coverage"
  else
    echo "$target: FAILED (input saved under $build_dir/fuzz-artifacts; log: $log)" >&2
    grep -E 'ERROR|property broken|SUMMARY' "$log" | head -5 >&2 || true
    failed=1
  fi
done
exit "$failed"
