#!/usr/bin/env bash
# Load test of the static file responder against nginx serving the same directory. Both servers run
# on the same CPUs with the same worker count; wrk runs on other CPUs with the same settings against
# both, in alternating rounds, so load from elsewhere hits both alike. Prints medians and ratios.
#
#   bench/files_bench.sh [build dir]     env: WORKERS=4 CONNS=64 SECS=5 ROUNDS=3
set -euo pipefail
[ -n "${TRACE:-}" ] && set -x
cd "$(dirname "$0")/.."
build=${1:-build/release}
bin=$build/quippa
[ -x "$bin" ] || { echo "no $bin: build the release preset first" >&2; exit 1; }
command -v wrk >/dev/null && command -v nginx >/dev/null || { echo "needs wrk and nginx (scripts/deps.sh bench)" >&2; exit 1; }

. bench/lib.sh
benchCpus
benchLoad
benchScratch files_bench
qport=$(freePort)
nport=$(freePort)

mkdir -p "$dir/static" "$dir/pastes" "$dir/tmpl" "$dir/nginx"
head -c 16384 /dev/urandom >"$dir/static/f16k.bin"
head -c $((4 << 20)) /dev/urandom >"$dir/static/f4m.bin"
head -c $((1 << 20)) /dev/urandom >"$dir/static/f1m.bin"
chmod 644 "$dir"/static/*
# 64 ranges of 1 KiB spread over the 1 MiB file.
ranges="bytes=$(for i in $(seq 0 63); do printf '%d-%d,' $((i * 16384)) $((i * 16384 + 1023)); done)"
ranges=${ranges%,}

cat >"$dir/quippa.cfg" <<CFG
bind_addr=127.0.0.1
bind_port=$qport
static_dir=static
log_file=./quippa.log
CFG
(cd "$dir" && exec taskset -c "$serverCpus" "$OLDPWD/$bin" -c quippa.cfg) &
pids+=($!)

startStaticNginx "$workers" "$serverCpus" "access_log off; include /etc/nginx/mime.types;" "root $dir;"

for port in "$qport" "$nport"; do
  for _ in $(seq 200); do curl -fs -o /dev/null "http://127.0.0.1:$port/static/f16k.bin" && break; sleep 0.1; done
  for f in f16k f4m; do
    cmp -s <(curl -fs "http://127.0.0.1:$port/static/$f.bin") "$dir/static/$f.bin" || {
      echo "port $port (quippa $qport, nginx $nport) serves other bytes for $f:" >&2
      curl -sS -D - -o /dev/null "http://127.0.0.1:$port/static/$f.bin" >&2 || true
      for p in "${pids[@]}"; do kill -0 "$p" 2>/dev/null && echo "pid $p alive" >&2 || echo "pid $p gone" >&2; done
      cat "$dir/quippa.log" "$dir/nginx/error.log" >&2 2>/dev/null || true
      exit 1
    }
  done
  parts=$(curl -fs -H "Range: $ranges" "http://127.0.0.1:$port/static/f1m.bin" | grep -ac '^Content-Range: bytes ')
  [ "$parts" = 64 ] || { echo "port $port answers the 64 ranges with $parts parts" >&2; exit 1; }
done

# wrk's summary as "requests/s bytes/s".
cat >"$dir/report.lua" <<'LUA'
done = function(summary, latency, requests)
  local s = summary.duration / 1e6
  io.write(string.format("%.1f %.1f\n", summary.requests / s, summary.bytes / s))
end
LUA
measure() {  # column url [header] -> requests/s (column 1) or bytes/s (column 2)
  local col=$1 url=$2
  shift 2
  taskset -c "$clientCpus" wrk -t"$workers" -c"$conns" -d"${secs}s" -s "$dir/report.lua" "$@" "$url" | tail -n 1 | awk -v c="$col" '{print $c}'
}

printf 'workers %s, wrk -t%s -c%s, %ss x %s rounds\n' "$workers" "$workers" "$conns" "$secs" "$rounds"
printf '%-26s %14s %14s %7s %6s\n' file quippa nginx ratio goal
status=0
rows=("1:f16k.bin:16 KiB, requests/s:0.8" "2:f4m.bin:4 MiB, bytes/s:0.9" "1:f1m.bin:64 ranges of 1 MiB, req/s:-")
for row in "${rows[@]}"; do
  IFS=: read -r col file name goal <<<"$row"
  extra=()
  [ "$file" = f1m.bin ] && extra=(-H "Range: $ranges")
  q=(); n=()
  for _ in $(seq "$rounds"); do
    q+=("$(measure "$col" "http://127.0.0.1:$qport/static/$file" "${extra[@]}")")
    n+=("$(measure "$col" "http://127.0.0.1:$nport/static/$file" "${extra[@]}")")
  done
  qm=$(median "${q[@]}")
  nm=$(median "${n[@]}")
  ratio=$(awk -v a="$qm" -v b="$nm" 'BEGIN {printf "%.2f", a / b}')
  ok=$(awk -v r="$ratio" -v g="$goal" 'BEGIN {print (g == "-" || r >= g) ? "ok" : "LOW"}')
  [ "$ok" = ok ] || status=1
  printf '%-26s %14.0f %14.0f %7s %6s %s\n' "$name" "$qm" "$nm" "$ratio" "$goal" "$ok"
done
exit $status
