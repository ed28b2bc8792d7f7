#!/usr/bin/env bash
# What coding each request costs with cache_size=0, where nothing is kept and a coded reply is coded
# afresh every time at the cheap level: the real server (default threads pinned to WORKERS CPUs, wrk
# on others) with the 2,000-line paste of real source code and a 16 KiB one, their template and
# bare pages asked for with a browser's "Accept-Encoding: gzip, deflate, br, zstd" and without, in
# alternating rounds. Prints per page the bytes of each reply and the request-rate and
# CPU-per-request ratios coded/identity.
#
#   bench/coding_nocache_bench.sh [build dir]
#   env: WORKERS=4 CONNS=64 SECS=5 ROUNDS=3 SOURCE=file SERVER_CPUS=a-b CLIENT_CPUS=c-d
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh
benchProgram bench/view_driver "${1:-}"
benchCpus high
benchLoad
ae='gzip, deflate, br, zstd'
source=${SOURCE:-/usr/include/X11/Xtrans/Xtranssock.c}
[ "$(head -2000 "$source" | wc -l)" = 2000 ] || { echo "$source has not 2,000 lines: set SOURCE" >&2; exit 1; }
benchScratch coding_nocache_bench
port=$(freePort)
mkdir -p "$dir/pastes" "$dir/tmpl"
cp site/tmpl/paste.html "$dir/tmpl/"
{ printf '# Title: 2,000 lines\n# Date: 2026-12-20 07:00:00\n# Language: c\n'; head -2000 "$source"; } >"$dir/pastes/0000000000002000"
{ printf '# Title: 16 KiB\n# Date: 2026-12-20 07:00:00\n# Language: c\n'; head -c 16384 "$source"; } >"$dir/pastes/0000000000016384"
printf 'bind_addr=127.0.0.1\nbind_port=%s\npaste_dir=./pastes\ntempl_dir=./tmpl\nlog_file=./quippa.log\nmax_size=65535\ncache_size=0\n' \
  "$port" >"$dir/quippa.cfg"
(cd "$dir" && exec taskset -c "$serverCpus" "$bin" quippa.cfg "$workers") &
pids+=($!)
for _ in $(seq 50); do curl -fs -o /dev/null "http://127.0.0.1:$port/0000000000016384" && break; sleep 0.1; done
hz=$(getconf CLK_TCK)
measure() {  # measure URL [HEADER]: "requests/s cpu-us-per-request"
  local t0 t1 out
  t0=$(ticks "${pids[0]}")
  out=$(taskset -c "$clientCpus" wrk -t"$workers" -c"$conns" -d"${secs}s" ${2:+-H "$2"} "$1")
  t1=$(ticks "${pids[0]}")
  awk -v t=$((t1 - t0)) -v hz="$hz" '/requests in/ {n = $1} /^Requests\/sec/ {r = $2}
    END {printf "%s %.2f\n", r, n ? t * 1e6 / hz / n : 0}' <<<"$out"
}
printf 'cache_size=0; workers %s (CPUs %s), wrk -t%s -c%s on CPUs %s, %ss x %s rounds\n' \
  "$workers" "$serverCpus" "$workers" "$conns" "$clientCpus" "$secs" "$rounds"
for path in 0000000000002000 0000000000016384 0000000000002000/raw 0000000000016384/raw; do
  url=http://127.0.0.1:$port/$path
  ib=$(curl -fs -o /dev/null -w '%{size_download}' "$url")
  cb=$(curl -fs -H "Accept-Encoding: $ae" -D "$dir/h" -o /dev/null -w '%{size_download}' "$url")
  cc=$(sed -n 's/^[Cc]ontent-[Ee]ncoding: *\([a-z]*\).*/\1/p' "$dir/h")
  ir=(); cr=(); ic=(); ccpu=(); ratios=(); cratios=()
  for r in $(seq "$rounds"); do
    if ((r % 2)); then read -r a ac < <(measure "$url"); read -r b bc < <(measure "$url" "Accept-Encoding: $ae")
    else read -r b bc < <(measure "$url" "Accept-Encoding: $ae"); read -r a ac < <(measure "$url"); fi
    ir+=("$a"); cr+=("$b"); ic+=("$ac"); ccpu+=("$bc")
    ratios+=("$(awk -v a="$a" -v b="$b" 'BEGIN {print b / a}')")
    cratios+=("$(awk -v a="$ac" -v b="$bc" 'BEGIN {print b / a}')")
  done
  printf '%-22s identity %6s B %8.0f/s %6.2fus; %-4s %6s B (%.3fx) %8.0f/s %6.2fus; coded/identity rate %.2fx [%s], CPU/req %.2fx\n' \
    "/$path" "$ib" "$(median "${ir[@]}")" "$(median "${ic[@]}")" "$cc" "$cb" "$(awk -v a="$cb" -v b="$ib" 'BEGIN {print a / b}')" \
    "$(median "${cr[@]}")" "$(median "${ccpu[@]}")" "$(median "${ratios[@]}")" "${ratios[*]}" "$(median "${cratios[@]}")"
done
