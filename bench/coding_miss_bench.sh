#!/usr/bin/env bash
# Misses of a 64 KiB page (a 60 KiB paste of real source code, max_size=65535) with and without a
# content coding: coding_miss_driver serves them on one event loop (default cache_size) and prints
# the time to first byte of each step (first miss, filling miss, hit) and the lateness of a 1 ms
# tick on that loop meanwhile (goal: under 1 ms while coding). Server and client share the CPUs
# given (two by default, the highest ones).
#
#   bench/coding_miss_bench.sh [build dir]
#   env: PASTES=40 (per mode) ACCEPT="gzip, deflate, br, zstd" SOURCE=file CPUS=a-b
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh
benchProgram bench/coding_miss_driver "${1:-}"
ncpu=$(nproc)
cpus=${CPUS:-$((ncpu > 2 ? ncpu - 2 : 0))-$((ncpu - 1))}
n=${PASTES:-40}
source=${SOURCE:-/usr/include/xcb/xproto.h}
[ "$(wc -c <"$source")" -ge 61440 ] || { echo "$source is under 60 KiB: set SOURCE" >&2; exit 1; }
benchScratch coding_miss_bench
mkdir -p "$dir/pastes" "$dir/tmpl"
cp site/tmpl/paste.html "$dir/tmpl/"
ids=()
for i in $(seq $((2 * n))); do
  id=$(printf '%016x' "$i")
  { printf '# Title: paste %s\n# Date: 2026-12-20 07:00:00\n# Language: c\n' "$i"; head -c 61440 "$source"; } \
    >"$dir/pastes/$id"
  ids+=("$id")
done
touch -d '1 hour ago' "$dir"/pastes/* "$dir/tmpl/paste.html"
printf 'bind_addr=127.0.0.1\nbind_port=%s\npaste_dir=./pastes\ntempl_dir=./tmpl\nlog_file=./quippa.log\nmax_size=65535\n' \
  "$(freePort)" >"$dir/quippa.cfg"
echo "source $source (60 KiB), CPUs $cpus"
(cd "$dir" && taskset -c "$cpus" "$bin" quippa.cfg "${ACCEPT:-gzip, deflate, br, zstd}" "${ids[@]}")
