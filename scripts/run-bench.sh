#!/usr/bin/env bash
# Runs every benchmark program of the build and prints one table: each row the project's
# figure, the baseline measured in the same run, and their ratio (project / baseline, so
# above 1 is faster for rates). Small round trips run twice: client and server pinned to
# one core (taskset -c 0) and unpinned, since a wake-up on the other core costs tens of
# microseconds on a small machine.
#
# Where Debian's smbd is installed and smb_bench is built, an SMB share is started on
# 127.0.0.1 at a free non-standard port, from a private configuration in a temporary
# folder (its own state, lock, cache, pid and log folders; nothing of the system's is
# read or written), and the same reads and writes are measured against it. The share
# admits one user, the one running this script, with a random password kept in a private
# user database in that folder (smbpasswd -c), so the system's user databases stay as
# they are and no guest can reach it. smbd is stopped by its process id at the end, on
# error and on interrupt.
#
# The request rates are also drawn against the connection count into
# BUILD_DIR/bench-rates.png (with gnuplot, when installed).
#
# Usage: bash scripts/run-bench.sh BUILD_DIR
set -euo pipefail

build=${1:-build}
bench="$build/bench"
if [ ! -d "$bench" ]; then
  echo "run-bench: no benchmark programs in $bench (configure with -DZR_BUILD_BENCH=ON and build)" >&2
  exit 2
fi
started=$(date +%s)
log=$(mktemp -d)
smb_pid=
smb_dir=
child=  # the benchmark program running now

smb_stop() {
  if [ -n "$smb_pid" ]; then
    local kids
    kids=$(pgrep -P "$smb_pid" 2>/dev/null || true)
    kill -TERM "$smb_pid" 2>/dev/null || true
    for _ in $(seq 50); do
      kill -0 "$smb_pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -KILL "$smb_pid" 2>/dev/null || true
    wait "$smb_pid" 2>/dev/null || true
    # Its helpers end with it; any left over are ended here, by their ids.
    for k in $kids; do kill -KILL "$k" 2>/dev/null || true; done
    smb_pid=
  fi
  if [ -n "$smb_dir" ]; then rm -rf "$smb_dir"; smb_dir=; fi
}
cleanup() {
  if [ -n "$child" ]; then
    kill -TERM "$child" 2>/dev/null || true
    wait "$child" 2>/dev/null || true
  fi
  smb_stop
  rm -rf "$log"
}
trap cleanup EXIT
trap 'echo "run-bench: interrupted" >&2; exit 130' INT TERM HUP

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
  # No program may hang the report: each gets a time limit. It runs in the background so
  # that an interrupt reaches the trap at once (which then ends it by its id).
  "${prefix[@]}" timeout --kill-after=10 "${LIMIT:-300}" "$@" >"$log/$name" 2>&1 </dev/null &
  child=$!
  local rc=0
  wait "$child" || rc=$?
  child=
  if [ "$rc" -ne 0 ]; then
    echo "run-bench: $name failed (status $rc):" >&2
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
read -r bulk2 bulkbase2 < <(sed -n 's/^3b\. bulk read.*: \([0-9.]*\) MB\/s; stream alone \([0-9.]*\) MB\/s.*/\1 \2/p' "$log/netio_unpinned") || true
[ -n "${bulk2:-}" ] && row "Bulk read (64 KiB reads, two in flight)" "MB/s" "$bulk2" "stream alone" "$bulkbase2"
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

# --- request rates under load: 1 to 128 connections, pinned and unpinned ----------------
conns=(1 8 32 128)
load_args=(--conns="$(IFS=,; echo "${conns[*]}")" --rounds=5 --seconds=0.2)
declare -A rate=() tcp=()
load_label() {
  case $1 in
    read) echo "512-byte reads|req/s" ;;
    write) echo "512-byte writes|req/s" ;;
    lock) echo "lock/unlock pairs|pairs/s" ;;
    call) echo "trivial calls|calls/s" ;;
  esac
}
load_rows() {  # load_rows LOGNAME PLACEMENT
  local kind n srv raw rawz what unit
  while read -r kind n srv raw rawz; do
    IFS='|' read -r what unit < <(load_label "$kind")
    row "Load: $what, $n conn ($2)" "$unit" "$srv" "raw TCP ping-pong" "$raw"
    row "Load: $what, $n conn ($2)" "$unit" "$srv" "raw TCP + stream" "$rawz"
    rate[$2,$kind,$n]=$srv
    tcp[$2,$kind,$n]=$raw
  done < <(sed -n 's/^load \([a-z]*\) \([0-9]*\) conns: \([0-9]*\) \/s; raw tcp \([0-9]*\) \/s; raw tcp+stream \([0-9]*\) \/s.*/\1 \2 \3 \4 \5/p' "$log/$1")
}
placements=()
if [ ${#pin[@]} -gt 0 ]; then
  PINNED=1 run load_pinned "$bench/netio_load_bench" "${load_args[@]}" --bulk-mib=0
  load_rows load_pinned "one core"
  placements+=("one core")
fi
run load_unpinned "$bench/netio_load_bench" "${load_args[@]}" --bulk-mib=64
load_rows load_unpinned "unpinned"
placements+=("unpinned")
read -r bw bwbase < <(sed -n 's/^bulk write.*: \([0-9.]*\) MB\/s; stream alone \([0-9.]*\) MB\/s.*/\1 \2/p' "$log/load_unpinned") || true
[ -n "${bw:-}" ] && row "Bulk write (64 KiB writes)" "MB/s" "$bw" "stream alone" "$bwbase"

# --- against an SMB share ---------------------------------------------------------------
port_free() {  # nothing answers on 127.0.0.1:$1
  ! timeout 2 bash -c "exec 3<>/dev/tcp/127.0.0.1/$1" 2>/dev/null
}
smb_start() {  # starts smbd; on failure says why and returns 1
  if ! command -v smbd >/dev/null 2>&1 && [ ! -x /usr/sbin/smbd ]; then
    echo "run-bench: smbd is not installed (Debian package samba); the SMB rows are left out" >&2
    return 1
  fi
  if [ ! -x "$bench/smb_bench" ]; then
    echo "run-bench: smb_bench is not built (libsmbclient-dev missing?); the SMB rows are left out" >&2
    return 1
  fi
  if [ "$(id -u)" -ne 0 ]; then
    echo "run-bench: smbd needs root; the SMB rows are left out" >&2
    return 1
  fi
  if ! command -v smbpasswd >/dev/null 2>&1; then
    echo "run-bench: smbpasswd is not installed (Debian package samba); the SMB rows are left out" >&2
    return 1
  fi
  local smbd port=
  smbd=$(command -v smbd || echo /usr/sbin/smbd)
  smb_user=$(id -un)
  for _ in $(seq 20); do
    local p=$((20000 + RANDOM % 30000))
    if port_free "$p"; then port=$p; break; fi
  done
  if [ -z "$port" ]; then
    echo "run-bench: no free port found for smbd; the SMB rows are left out" >&2
    return 1
  fi
  smb_dir=$(mktemp -d "${TMPDIR:-/tmp}/run-bench-smb.XXXXXX")
  mkdir -p "$smb_dir"/{lock,state,cache,private,pid,ncalrpc,log,share}
  cat >"$smb_dir/smb.conf" <<EOF
[global]
  server role = standalone server
  workgroup = WORKGROUP
  smb ports = $port
  interfaces = 127.0.0.1
  bind interfaces only = yes
  disable netbios = yes
  lock directory = $smb_dir/lock
  state directory = $smb_dir/state
  cache directory = $smb_dir/cache
  private dir = $smb_dir/private
  pid directory = $smb_dir/pid
  ncalrpc dir = $smb_dir/ncalrpc
  log file = $smb_dir/log/smbd.log
  passdb backend = tdbsam:$smb_dir/private/passdb.tdb
  map to guest = Never
  load printers = no
  printcap name = /dev/null
  disable spoolss = yes
  usershare path =
  kernel oplocks = no
[bench]
  path = $smb_dir/share
  read only = no
  guest ok = no
  valid users = $smb_user
EOF
  # The share's password: random, in a private file, never on a command line.
  (umask 077; head -c 24 /dev/urandom | base64 | tr -d '/+=\n' >"$smb_dir/private/password"; echo >>"$smb_dir/private/password")
  local pw
  pw=$(head -n 1 "$smb_dir/private/password")
  if ! printf '%s\n%s\n' "$pw" "$pw" | timeout 20 smbpasswd -c "$smb_dir/smb.conf" -s -a "$smb_user" \
      >"$smb_dir/log/smbpasswd" 2>&1; then
    echo "run-bench: smbpasswd could not add $smb_user to the private user database; the SMB rows are left out:" >&2
    sed 's/^/  /' "$smb_dir/log/smbpasswd" >&2
    return 1
  fi
  # In a process group of its own (smbd's default): when it ends, it signals its group.
  "$smbd" --foreground --configfile="$smb_dir/smb.conf" --debug-stdout -d1 \
    >"$smb_dir/log/stdout" 2>&1 </dev/null &
  smb_pid=$!
  smb_port=$port
  for _ in $(seq 100); do  # up to 10 s
    if ! kill -0 "$smb_pid" 2>/dev/null; then
      echo "run-bench: smbd ended at start; the SMB rows are left out:" >&2
      tail -n 5 "$smb_dir/log/stdout" | sed 's/^/  /' >&2
      wait "$smb_pid" 2>/dev/null || true
      smb_pid=
      return 1
    fi
    if ! port_free "$port"; then return 0; fi
    sleep 0.1
  done
  echo "run-bench: smbd did not answer on 127.0.0.1:$port within 10 s; the SMB rows are left out" >&2
  return 1
}
if smb_start; then
  echo "run-bench: smbd $smb_pid on 127.0.0.1:$smb_port" >&2
  LIMIT=180 run smb "$bench/smb_bench" --port="$smb_port" --share=bench --dir="$smb_dir/share" \
    --user="$smb_user" --password-file="$smb_dir/private/password" --conf="$smb_dir/smb.conf" --mib=64
  smb_stop
  while read -r what netio smb; do
    case $what in
      read) row "NETIO vs SMB: 512-byte reads, 1 conn" "req/s" "$netio" "SMB share (libsmbclient)" "$smb" ;;
      write) row "NETIO vs SMB: 512-byte writes, 1 conn" "req/s" "$netio" "SMB share (libsmbclient)" "$smb" ;;
    esac
  done < <(sed -n 's/^smb \([a-z]*\) 1 conn: netio \([0-9]*\) \/s; smb \([0-9]*\) \/s.*/\1 \2 \3/p' "$log/smb")
  read -r nb sb < <(sed -n 's/^smb bulk read.*: netio \([0-9.]*\) MB\/s; smb \([0-9.]*\) MB\/s.*/\1 \2/p' "$log/smb") || true
  [ -n "${nb:-}" ] && row "NETIO vs SMB: bulk read (64 KiB reads)" "MB/s" "$nb" "SMB share (libsmbclient)" "$sb"
else
  smb_stop
fi

# --- the table --------------------------------------------------------------------------
echo
printf '%-46s %14s %-8s  %-24s %14s %8s\n' "scenario" "figure" "unit" "baseline (same run)" "baseline" "ratio"
printf '%.0s-' {1..122}; echo
for r in "${rows[@]}"; do
  IFS='|' read -r name unit fig bname base <<<"$r"
  ratio=$(awk -v a="$fig" -v b="$base" 'BEGIN { if (b + 0 > 0) printf "%.3f", a / b; else print "-" }')
  printf '%-46s %14s %-8s  %-24s %14s %8s\n' "$name" "$fig" "$unit" "$bname" "$base" "$ratio"
done

# --- the chart --------------------------------------------------------------------------
chart="$build/bench-rates.png"
if ! command -v gnuplot >/dev/null 2>&1; then
  echo "run-bench: gnuplot is not installed (Debian package gnuplot-nox); no chart" >&2
elif [ ${#rate[@]} -eq 0 ]; then
  echo "run-bench: no request rates measured; no chart" >&2
else
  kinds=(read write lock call)
  plots=()
  for p in "${placements[@]}"; do
    dat="$log/rates-${p// /-}.dat"
    {
      echo "# conns ${kinds[*]} and their raw TCP baselines"
      for n in "${conns[@]}"; do
        line="$n"
        for k in "${kinds[@]}"; do line+=" ${rate[$p,$k,$n]:-NaN} ${tcp[$p,$k,$n]:-NaN}"; done
        echo "$line"
      done
    } >"$dat"
    plot="set title 'NETIO request rates ($p)'; plot"
    col=2
    color=1
    for k in "${kinds[@]}"; do
      plot+=" '$dat' using 1:$col with linespoints lt $color lw 2 pt 7 title '$k',"
      plot+=" '$dat' using 1:$((col + 1)) with lines lt $color dt 2 title '$k, raw TCP',"
      col=$((col + 2))
      color=$((color + 1))
    done
    plots+=("${plot%,}")
  done
  # One y range for every panel, whole decades, so the placements compare at a glance.
  read -r ylo yhi < <(awk '!/^#/ { for (i = 2; i <= NF; ++i) if ($i != "NaN") {
      if (lo == "" || $i < lo) lo = $i; if ($i > hi) hi = $i } }
    END { printf "%g %g\n", 10 ^ int(log(lo) / log(10)), 10 ^ (int(log(hi) / log(10) + 0.999999)) }' \
    "$log"/rates-*.dat)
  {
    echo "set terminal pngcairo size $((640 * ${#plots[@]})),480 font ',9'"
    echo "set output '$chart'"
    echo "set logscale xy"
    echo "set xrange [0.8:160]"
    echo "set yrange [$ylo:$yhi]"
    echo "set xtics (1, 8, 32, 128)"
    echo "set xlabel 'connections'"
    echo "set ylabel 'requests per second (all connections)'"
    echo "set key bottom right font ',8'"
    echo "set grid"
    echo "set datafile missing 'NaN'"
    echo "set multiplot layout 1,${#plots[@]}"
    printf '%s\n' "${plots[@]}"
    echo "unset multiplot"
  } >"$log/rates.gp"
  if timeout 60 gnuplot "$log/rates.gp" 2>"$log/gnuplot.err"; then
    echo "run-bench: request-rate chart written to $chart" >&2
  else
    echo "run-bench: gnuplot failed; no chart:" >&2
    sed 's/^/  /' "$log/gnuplot.err" >&2
  fi
fi
echo "run-bench: done in $(( $(date +%s) - started )) s" >&2
