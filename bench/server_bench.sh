#!/usr/bin/env bash
# Compares the HTTP layer's trivial route (bench/hello_driver, a 100-byte body) with nginx answering
# the same body from a `return 200` location: same worker count, same wrk settings, keep-alive, 64
# and 256 connections, runs interleaved. Then holds 10,000 idle keep-alive connections open and runs
# again, interleaved with a second, identical server that holds none, reporting the throughput ratio
# between the two and the resident memory of the one holding them.
# Usage: bench/server_bench.sh [THREADS=4] [SECONDS=5] [ROUNDS=5]   (needs nginx, wrk, python3)
# Both servers run pinned to the same THREADS cores and wrk to others (when the machine has enough),
# so neither gets more CPU than the other; each round runs both back to back, and the ratio printed
# is the median of the rounds' ratios (the machine may be shared with other work).
set -euo pipefail

threads=${1:-4}
secs=${2:-5}
rounds=${3:-5}
idle=${IDLE:-10000}
root=$(cd "$(dirname "$0")/.." && pwd)
driver=${DRIVER:-$root/build/release/bench/hello_driver}
[ -x "$driver" ] || { echo "build first: cmake --preset release && cmake --build --preset release" >&2; exit 1; }
command -v wrk >/dev/null && command -v nginx >/dev/null || { echo "needs wrk and nginx (scripts/deps.sh test)" >&2; exit 1; }

. "$root/bench/lib.sh"
benchScratch server_bench
ulimit -n "$(ulimit -Hn)"  # the idle connections need descriptors on both ends

cores=$(nproc)
serve_pin=() load_pin=()
if ((cores >= 2 * threads)); then
  serve_pin=(taskset -c "$((cores - threads))-$((cores - 1))")
  load_pin=(taskset -c "$((cores - 2 * threads))-$((cores - threads - 1))")
fi

qport=$(freePort)
nport=$(freePort)
q2port=$(freePort)
body=$(printf 'x%.0s' $(seq 99))

mkdir -p "$dir/nginx/logs"
cat >"$dir/nginx/nginx.conf" <<CONF
worker_processes $threads;
pid $dir/nginx/nginx.pid;
error_log $dir/nginx/logs/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  keepalive_requests 100000000;
  keepalive_timeout 600s;
  client_body_temp_path $dir/nginx/body;
  server {
    listen 127.0.0.1:$nport;
    location / { default_type text/plain; return 200 "$body\n"; }
  }
}
CONF
"${serve_pin[@]}" nginx -p "$dir/nginx" -c "$dir/nginx/nginx.conf" -g 'daemon off;' &
pids+=($!)
"${serve_pin[@]}" "$driver" "$qport" "$threads" 2>"$dir/driver.err" &
qpid=$!
pids+=($qpid)
"${serve_pin[@]}" "$driver" "$q2port" "$threads" 2>>"$dir/driver.err" &
q2pid=$!
pids+=($q2pid)
sleep 0.5
curl -sf "http://127.0.0.1:$qport/" >/dev/null && curl -sf "http://127.0.0.1:$nport/" >/dev/null

# measure PORT CONNECTIONS PIDS...: "REQ/S CPU-MICROSECONDS-PER-REQUEST" (user and system time of PIDS)
measure() {
  local port=$1 c=$2 out t0 t1
  shift 2
  t0=$(ticks "$@")
  out=$("${load_pin[@]}" wrk -t"$threads" -c"$c" -d"${secs}s" "http://127.0.0.1:$port/")
  t1=$(ticks "$@")
  echo "$out" | awk -v d=$((t1 - t0)) -v hz="$(getconf CLK_TCK)" \
    '/requests in/ { n = $1 } /Requests\/sec/ { r = $2 } END { printf "%s %.2f\n", r, d * 1e6 / hz / n }'
}
rss_kib() { awk '/VmRSS/ {print $2}' "/proc/$qpid/status"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'; }

echo "threads=$threads seconds=$secs rounds=$rounds pinned=${serve_pin[*]:-no}"
npids=$(pgrep -P "$(cat "$dir/nginx/nginx.pid")" | tr '\n' ' ')
for c in 64 256; do
  q=() n=() r=() qc=() nc=()
  for ((i = 0; i < rounds; i++)); do
    read -r a ac <<<"$(measure "$qport" "$c" "$qpid")"
    read -r b bc <<<"$(measure "$nport" "$c" $npids)"
    q+=("$a") n+=("$b") r+=("$(ratio "$a" "$b")") qc+=("$ac") nc+=("$bc")
  done
  printf 'c=%-4s quippa %8.0f req/s  nginx %8.0f req/s (medians)  ratio %.3f (median; rounds: %s)\n' \
    "$c" "$(median "${q[@]}")" "$(median "${n[@]}")" "$(median "${r[@]}")" "${r[*]}"
  printf '       CPU per request: quippa %.2f us  nginx %.2f us (medians)\n' "$(median "${qc[@]}")" "$(median "${nc[@]}")"
done

rss0=$(rss_kib)
mkfifo "$dir/hold"
python3 "$root/bench/idle_conns.py" "$qport" "$idle" <"$dir/hold" >"$dir/idle.out" &
pids+=($!)
exec 9>"$dir/hold"  # keeps the holder waiting until this script ends
until grep -q -e ready -e timeout "$dir/idle.out" 2>/dev/null; do sleep 0.2; done
cat "$dir/idle.out"
rss1=$(rss_kib)
for c in 64 256; do
  r=() qc=() q2c=()
  for ((i = 0; i < rounds; i++)); do
    read -r a ac <<<"$(measure "$qport" "$c" "$qpid")"
    read -r b bc <<<"$(measure "$q2port" "$c" "$q2pid")"
    r+=("$(ratio "$a" "$b")") qc+=("$ac") q2c+=("$bc")
  done
  printf 'c=%-4s with %d idle connections against none: ratio %.3f (median; rounds: %s)\n' "$c" "$idle" "$(median "${r[@]}")" "${r[*]}"
  printf '       CPU per request: %.2f us with them, %.2f us without (medians)\n' "$(median "${qc[@]}")" "$(median "${q2c[@]}")"
done
rss2=$(rss_kib)
printf 'quippa RSS: %d KiB before, %d KiB with %d idle connections, %d KiB after the runs (%.1f MiB)\n' \
  "$rss0" "$rss1" "$idle" "$rss2" "$(awk -v k="$rss2" 'BEGIN { print k / 1024 }')"
