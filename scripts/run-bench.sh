#!/usr/bin/env bash
# Runs every benchmark program of the build and prints one table: each row the project's
# figure, the baseline measured in the same run, and their ratio (project / baseline, so
# above 1 is faster for rates). Small round trips run twice: client and server pinned to
# one core (taskset -c 0) and unpinned, since a wake-up on the other core costs tens of
# microseconds on a small machine.
#
# Usage: bash scripts/run-bench.sh BUILD_DIR
set -euo pipefail

build=${1:-build}
bench="$build/bench"
if [ ! -d "$bench" ]; then
  echo "run-bench: no benchmark programs in $bench (configure with -DZR_BUILD_BENCH=ON and build)" >&2
  exit 2
fi
log=$(mktemp -d)
trap 'rm -rf "$log"' EXIT

pin=()
if command -v taskset >/dev/null 2>&1; then pin=(taskset -c 0); fi

rows=()
# row NAME UNIT FIGURE BASELINE-NAME BASELINE
row() {
  rows+=("$1|$2|$3|$4|$5")
}

run() {  # run NAME PROGRAM [ARGS...]: output kept in $log/NAME; PINNED=1 runs it on core 0
  local name=$1; shift
  if [ ! -x "$1" ]; then
    echo "run-bench: $1 is not built; its rows are missing" >&2
    : >"$log/$name"
    return 0
  fi
  echo "run-bench: $name ..." >&2
  local prefix=()
  if [ "${PINNED:-0}" = 1 ]; then prefix=("${pin[@]}"); fi
  if ! "${prefix[@]}" "$@" >"$log/$name" 2>&1; then
    echo "run-bench: $name failed:" >&2
    sed 's/^/  /' "$log/$name" >&2
  fi
}

# --- transport --------------------------------------------------------------------------
run blowfish "$bench/blowfish_bench"
for op in encrypt decrypt; do
  read -r ours theirs < <(awk -v op="$op" '$1 == op { print $2, $3 }' "$log/blowfish") || true
  [ -n "${ours:-}" ] && row "Blowfish ECB $op" "MB/s" "$ours" "OpenSSL" "$theirs"
done

run znet "$bench/znet_bench"
stream=$(sed -n 's/.*stream write+flush+read (TCP) *[0-9.]* s *\([0-9.]*\) MB\/s.*/\1/p' "$log/znet")
parts=$(sed -n 's/.*sum of parts *[0-9.]* s *\([0-9.]*\) MB\/s.*/\1/p' "$log/znet")
[ -n "$stream" ] && row "Stream (deflate+Blowfish over TCP)" "MB/s" "$stream" "zlib + Blowfish alone" "$parts"

# --- file layer -------------------------------------------------------------------------
run fileio "$bench/fileio_bench"
while IFS='|' read -r what layer raw; do
  row "File layer: $what" "/s" "$layer" "raw pread/fcntl" "$raw"
done < <(sed -n 's/^\(.*[^ ]\) *layer *\([0-9.]*\)\/s *raw *\([0-9.]*\)\/s.*/\1|\2|\3/p' "$log/fileio")

# --- remote file service: small round trips, pinned and unpinned ------------------------
netio_rows() {  # netio_rows LOGNAME PLACEMENT
  while IFS='|' read -r n trips parts; do
    row "512-byte reads, $n conn ($2)" "trips/s" "$trips" "raw TCP + stream" "$parts"
  done < <(sed -n 's/^[12]\. 512-byte reads, \([0-9]*\) connection.*: \([0-9]*\) trips\/s.*= [0-9.]* us (\([0-9]*\) trips\/s).*/\1|\2|\3/p' "$log/$1")
}
if [ ${#pin[@]} -gt 0 ]; then
  PINNED=1 run netio_pinned "$bench/netio_bench" 1 2
  netio_rows netio_pinned "one core"
fi
run netio_unpinned "$bench/netio_bench" 1 2 3 4
netio_rows netio_unpinned "unpinned"
read -r bulk bulkbase < <(sed -n 's/^3\. bulk read.*: \([0-9.]*\) MB\/s; stream alone \([0-9.]*\) MB\/s.*/\1 \2/p' "$log/netio_unpinned") || true
[ -n "${bulk:-}" ] && row "Bulk read (64 KiB reads)" "MB/s" "$bulk" "stream alone" "$bulkbase"
read -r rss rssbase < <(sed -n 's/^4\. resident memory.*: \([0-9.]*\) KiB (target.*server \([0-9.]*\) KiB.*/\1 \2/p' "$log/netio_unpinned") || true
[ -n "${rss:-}" ] && row "RSS per idle connection (lower is better)" "KiB" "$rss" "bare thread per conn" "$rssbase"

rpc_rows() {  # rpc_rows LOGNAME PLACEMENT
  local calls reads
  calls=$(sed -n 's/^MSG_FUNC_CALL.*: \([0-9]*\) calls\/s.*/\1/p' "$log/$1")
  reads=$(sed -n 's/^baseline: MSG_READ.*: *\([0-9]*\) round trips\/s.*/\1/p' "$log/$1")
  [ -n "$calls" ] && row "Trivial procedure calls, 1 conn ($2)" "calls/s" "$calls" "512-byte read trips" "$reads"
  return 0
}
if [ ${#pin[@]} -gt 0 ]; then
  PINNED=1 run rpc_pinned "$bench/netio_rpc_bench"
  rpc_rows rpc_pinned "one core"
fi
run rpc_unpinned "$bench/netio_rpc_bench"
rpc_rows rpc_unpinned "unpinned"

# --- the table --------------------------------------------------------------------------
echo
printf '%-46s %14s %-8s  %-24s %14s %8s\n' "scenario" "figure" "unit" "baseline (same run)" "baseline" "ratio"
printf '%.0s-' {1..122}; echo
for r in "${rows[@]}"; do
  IFS='|' read -r name unit fig bname base <<<"$r"
  ratio=$(awk -v a="$fig" -v b="$base" 'BEGIN { if (b + 0 > 0) printf "%.3f", a / b; else print "-" }')
  printf '%-46s %14s %-8s  %-24s %14s %8s\n' "$name" "$fig" "$unit" "$bname" "$base" "$ratio"
done
