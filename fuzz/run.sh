#!/usr/bin/env bash
# Runs every fuzz target for a bounded time on a working copy of its seed corpus and prints
# each target's executions per second and total executions.
#   fuzz/run.sh <fuzz build folder> <seconds per target> [target ...]
set -uo pipefail
build=$(cd "$1" && pwd)
seconds=$2
shift 2
targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=(fuzz_deserialize fuzz_znet_read fuzz_ini fuzz_path fuzz_worker)
seeds=$(cd "$(dirname "$0")" && pwd)/corpus
work=$build/fuzz/work
mkdir -p "$work"

failed=0
summary=()
for t in "${targets[@]}"; do
  corpus=$work/corpus/$t
  artifacts=$work/artifacts/$t
  mkdir -p "$corpus" "$artifacts"
  cp -n "$seeds/$t"/* "$corpus"/ 2>/dev/null || true
  log=$work/$t.log
  echo "== $t: ${seconds} s" >&2
  "$build/fuzz/$t" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=2560 -max_len=65536 \
    -print_final_stats=1 -artifact_prefix="$artifacts/" "$corpus" >"$log" 2>&1
  rc=$?
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  secs=$(sed -n 's/^Done [0-9]* runs in \([0-9]*\) second.*/\1/p' "$log" | tail -1)
  rate=$(( ${runs:-0} / ( ${secs:-$seconds} > 0 ? ${secs:-$seconds} : 1 ) ))
  if [ $rc -ne 0 ]; then
    failed=1
    summary+=("$(printf '%-18s FAILED (exit %d) after %s executions; log %s' "$t" "$rc" "${runs:-?}" "$log")")
    grep -E "ERROR|invariant|SUMMARY|Test unit written" "$log" | head -5 >&2
  else
    summary+=("$(printf '%-18s %9s executions  %7s exec/s' "$t" "${runs:-?}" "$rate")")
  fi
done
echo "== fuzz summary (${seconds} s per target)"
printf '%s\n' "${summary[@]}"
exit $failed
