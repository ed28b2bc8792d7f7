#!/usr/bin/env bash
# The views under a load that no cache can hold: PASTES distinct pastes (default 100,000, 4 KiB of
# text each, max_size's default) requested uniformly at random, half of them as the template page
# and half as the bare page, against the same server with the default cache_size and with
# cache_size=0, in alternating rounds on the same CPUs. Prints requests/s, requests per CPU-second
# and memory: resident memory, plus for the cached server the bytes its in-memory page files hold.
#
#   bench/view_many_bench.sh [build dir]
#   env: PASTES=100000 WORKERS=4 CONNS=64 SECS=5 ROUNDS=3 SERVER_CPUS=a-b CLIENT_CPUS=c-d
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh
benchProgram bench/view_driver "${1:-}"
command -v wrk >/dev/null || scripts/deps.sh bench

benchCpus high
benchLoad
pastes=${PASTES:-100000}

benchScratch view_many_bench
mkdir -p "$dir/pastes" "$dir/tmpl"
cp site/tmpl/paste.html "$dir/tmpl/paste.html"
# Paste i is named by i in 16 hexadecimal digits.
python3 - "$dir/pastes" "$pastes" <<'PY'
import sys
d, n = sys.argv[1], int(sys.argv[2])
line = b"for (size_t i = 0; i < n && a[i] < b[i]; ++i) s += \"<\" + 'x' + \">\"; // & more\n"
body = (line * (4096 // len(line) + 1))[:4095] + b"\n"
for i in range(n):
    with open("%s/%016x" % (d, i), "wb") as f:
        f.write(b"# Title: paste %d\n# Date: 2026-12-20 07:00:00 +0000 UTC m=+1.000000001\n# Language: cpp\n" % i)
        f.write(body)
PY

cat >"$dir/requests.lua" <<LUA
local n = $pastes
function init(args)
  math.randomseed(os.time() * 1000 + math.floor(os.clock() * 1000000) + tonumber(tostring({}):sub(8), 16) % 100000)
end
function request()
  local path = string.format("/%016x", math.random(0, n - 1))
  if math.random(2) == 1 then path = path .. "/raw" end
  return wrk.format("GET", path)
end
LUA

start() {  # start NAME CACHE_SIZE: a server in its own directory sharing the pastes; sets `port`
  local name=$1 size=$2
  port=$(freePort)
  mkdir -p "$dir/$name"
  cat >"$dir/$name/quippa.cfg" <<CFG
bind_addr=127.0.0.1
bind_port=$port
paste_dir=$dir/pastes
templ_dir=$dir/tmpl
log_file=./quippa.log
${size:+cache_size=$size}
CFG
  (cd "$dir/$name" && exec taskset -c "$serverCpus" "$bin" quippa.cfg "$workers") &
  pids+=($!)
  for _ in $(seq 50); do curl -fs -o /dev/null "http://127.0.0.1:$port/0000000000000000/raw" && break; sleep 0.1; done
}
start cached ""
cport=$port cpid=${pids[-1]}
start off 0
oport=$port opid=${pids[-1]}

hz=$(getconf CLK_TCK)
measure() {  # measure URL PID: "requests/s requests-per-CPU-second non-2xx"
  local t0 t1 out
  t0=$(ticks "$2")
  out=$(taskset -c "$clientCpus" wrk -t"$workers" -c"$conns" -d"${secs}s" -s "$dir/requests.lua" "$1")
  t1=$(ticks "$2")
  awk -v t=$((t1 - t0)) -v hz="$hz" '/requests in/ {n = $1} /^Requests\/sec/ {r = $2} /Non-2xx/ {e = $4}
    END {printf "%s %.0f %d\n", r, (t > 0 ? n * hz / t : 0), e}' <<<"$out"
}
rssKiB() { awk '/^VmRSS/ {print $2}' "/proc/$1/status"; }
memfdKiB() {  # the blocks the process's in-memory files hold
  local total=0 f
  for f in /proc/"$1"/fd/*; do
    case $(readlink "$f" 2>/dev/null) in *memfd:*) total=$((total + $(stat -L -c '%b*%B' "$f" | bc))) ;; esac
  done
  echo $((total / 1024))
}

printf '%s pastes, workers %s (CPUs %s), wrk -t%s -c%s on CPUs %s, %ss x %s rounds\n' \
  "$pastes" "$workers" "$serverCpus" "$workers" "$conns" "$clientCpus" "$secs" "$rounds"
cr=(); orr=(); cc=(); oc=(); ratios=(); cratios=()
for _ in $(seq "$rounds"); do
  read -r a ac ae < <(measure "http://127.0.0.1:$cport" "$cpid")
  read -r b bc be < <(measure "http://127.0.0.1:$oport" "$opid")
  [ "$ae$be" = 00 ] || echo "non-2xx answers: cached $ae, off $be" >&2
  cr+=("$a"); orr+=("$b"); cc+=("$ac"); oc+=("$bc")
  ratios+=("$(awk -v a="$a" -v b="$b" 'BEGIN {print a / b}')")
  cratios+=("$(awk -v a="$ac" -v b="$bc" 'BEGIN {print (b > 0 ? a / b : 0)}')")
done
printf '%-22s %10s %10s %6s   %12s %12s %6s\n' "" cached off ratio "cached/cpu-s" "off/cpu-s" ratio
printf '%-22s %10.0f %10.0f %6.2f   %12.0f %12.0f %6.2f\n' "uniform over $pastes" \
  "$(median "${cr[@]}")" "$(median "${orr[@]}")" "$(median "${ratios[@]}")" \
  "$(median "${cc[@]}")" "$(median "${oc[@]}")" "$(median "${cratios[@]}")"
crss=$(rssKiB "$cpid"); orss=$(rssKiB "$opid"); cmem=$(memfdKiB "$cpid")
printf 'memory: cached RSS %d KiB + page files %d KiB = %d KiB; off RSS %d KiB; difference %d KiB (bound 65536)\n' \
  "$crss" "$cmem" $((crss + cmem)) "$orss" $((crss + cmem - orss))
