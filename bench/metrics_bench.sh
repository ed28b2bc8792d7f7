#!/usr/bin/env bash
# What scraping the metrics costs the views: two servers of the real binary on the same CPUs, one
# with metrics=true scraped 10 times a second from a CPU of its own, one with metrics=false and no
# scraper, loaded in alternating rounds by wrk on other CPUs with the same settings. Prints each
# row's request rates (median and the rounds' range) and the ratio of the medians, and whether that
# ratio lies within the rounds' spread.
#
#   bench/metrics_bench.sh [build dir]
#   env: WORKERS=4 CONNS=64 SECS=5 ROUNDS=5 HZ=10 SERVER_CPUS=a-b CLIENT_CPUS=c-d SCRAPER_CPU=e
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh
benchProgram quippa "${1:-}"
command -v wrk >/dev/null && command -v curl >/dev/null || scripts/deps.sh bench

benchCpus high
benchLoad 5 5
hz=${HZ:-10}
# The CPU just below the server's, unless named.
scraperCpu=${SCRAPER_CPU:-$(( ${serverCpus%%-*} > 0 ? ${serverCpus%%-*} - 1 : 0 ))}

benchScratch metrics_bench
id1=0123456789abcdef
id16=fedcba9876543210
for side in on off; do
  mkdir -p "$dir/$side/pastes" "$dir/$side/tmpl"
  cp site/tmpl/paste.html site/tmpl/index.html "$dir/$side/tmpl/"
  for pair in "$id1 1024" "$id16 16384"; do
    set -- $pair
    { printf '# Title: A <benchmark> paste of %s bytes\n# Date: 2026-12-20 07:00:00.123456789 +0000 UTC m=+1.000000001\n# Language: cpp\n' "$2"
      (set +o pipefail; yes 'if (a < b && c > "d") { return x & y; }  // a line of code' | head -c "$2"); } >"$dir/$side/pastes/$1"
  done
done
onPort=$(freePort)
offPort=$(freePort)
while [ "$offPort" = "$onPort" ]; do offPort=$(freePort); done
startServer() {  # SIDE PORT METRICS
  printf 'bind_addr=127.0.0.1\nbind_port=%s\nmetrics=%s\n' "$2" "$3" >"$dir/$1/quippa.cfg"
  (cd "$dir/$1" && exec taskset -c "$serverCpus" "$bin" -c quippa.cfg) &
  pids+=($!)
}
startServer on "$onPort" true
onPid=${pids[-1]}
startServer off "$offPort" false
offPid=${pids[-1]}
for port in "$onPort" "$offPort"; do
  for _ in $(seq 50); do curl -fs -o /dev/null "http://127.0.0.1:$port/$id1/raw" && break; sleep 0.1; done
done
curl -fs "http://127.0.0.1:$onPort/-/metrics" | grep -q '^quippa_build_info' || { echo "no metrics on $onPort" >&2; exit 1; }
[ "$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$offPort/-/metrics")" = 404 ] || { echo "metrics on $offPort" >&2; exit 1; }

# The scraper: one GET of /-/metrics every 1/HZ s on its own CPU (a new connection each, as
# Prometheus's own scrapes are spread out), counting its scrapes.
scrapes="$dir/scrapes"
: >"$scrapes"
scraper() {
  exec taskset -c "$scraperCpu" python3 - "$onPort" "$hz" "$scrapes" <<'PY'
import http.client, sys, time
port, hz, out = int(sys.argv[1]), float(sys.argv[2]), sys.argv[3]
n, start, next_at = 0, time.monotonic(), time.monotonic()
while True:
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
    c.request("GET", "/-/metrics")
    r = c.getresponse()
    body = r.read()
    c.close()
    if r.status != 200 or b"quippa_views_total" not in body:
        sys.exit("bad scrape: %d" % r.status)
    n += 1
    with open(out, "w") as f:
        f.write("%d %.3f\n" % (n, time.monotonic() - start))
    next_at += 1 / hz
    time.sleep(max(0, next_at - time.monotonic()))
PY
}

hzTicks=$(getconf CLK_TCK)
# One wrk run against URL, charging the CPU of PID: prints "requests/s requests-per-CPU-second".
measure() {
  local url=$1 pid=$2 t0 t1 out
  t0=$(ticks "$pid")
  out=$(taskset -c "$clientCpus" wrk -t"$workers" -c"$conns" -d"${secs}s" "$url")
  t1=$(ticks "$pid")
  awk -v t=$((t1 - t0)) -v hz="$hzTicks" '/requests in/ {n = $1} /^Requests\/sec/ {r = $2}
    END {printf "%s %.0f\n", r, (t > 0 ? n * hz / t : 0)}' <<<"$out"
}
minOf() { printf '%s\n' "$@" | sort -g | head -1; }
maxOf() { printf '%s\n' "$@" | sort -g | tail -1; }

printf 'workers %s (server CPUs %s), wrk -t%s -c%s on CPUs %s, scraper %s/s on CPU %s, %ss x %s rounds\n' \
  "$workers" "$serverCpus" "$workers" "$conns" "$clientCpus" "$hz" "$scraperCpu" "$secs" "$rounds"
sleep 1.2  # pages are kept once their files are over a second old
printf '%-17s %26s %26s %6s %8s   %10s %10s %6s\n' view "metrics=true, scraped" "metrics=false" ratio spread \
  "true/cpu-s" "false/cpu-s" ratio
for row in "$id1:template 1 KiB" "$id16:template 16 KiB" "$id1/raw:raw 1 KiB" "$id16/raw:raw 16 KiB"; do
  IFS=: read -r path name <<<"$row"
  on=(); off=(); onc=(); offc=()
  for _ in $(seq "$rounds"); do
    scraper &
    spid=$!
    read -r a ac < <(measure "http://127.0.0.1:$onPort/$path" "$onPid")
    kill "$spid"; wait "$spid" 2>/dev/null || true
    read -r b bc < <(measure "http://127.0.0.1:$offPort/$path" "$offPid")
    on+=("$a"); off+=("$b"); onc+=("$ac"); offc+=("$bc")
  done
  mOn=$(median "${on[@]}"); mOff=$(median "${off[@]}")
  # The spread: the widest range of one side's rounds, relative to its median.
  spread=$(awk -v a="$(minOf "${on[@]}")" -v b="$(maxOf "${on[@]}")" -v m="$mOn" \
               -v c="$(minOf "${off[@]}")" -v d="$(maxOf "${off[@]}")" -v n="$mOff" \
               'BEGIN {x = (b - a) / m; y = (d - c) / n; print (x > y ? x : y)}')
  ratio=$(awk -v a="$mOn" -v b="$mOff" 'BEGIN {print a / b}')
  within=$(awk -v r="$ratio" -v s="$spread" 'BEGIN {d = r - 1; if (d < 0) d = -d; print (d <= s) ? "within" : "OUTSIDE"}')
  printf '%-17s %9.0f [%6.0f-%6.0f] %9.0f [%6.0f-%6.0f] %6.3f %7.1f%%   %10.0f %10.0f %6.3f %s\n' "$name" \
    "$mOn" "$(minOf "${on[@]}")" "$(maxOf "${on[@]}")" "$mOff" "$(minOf "${off[@]}")" "$(maxOf "${off[@]}")" \
    "$ratio" "$(awk -v s="$spread" 'BEGIN {print s * 100}')" "$(median "${onc[@]}")" "$(median "${offc[@]}")" \
    "$(awk -v a="$(median "${onc[@]}")" -v b="$(median "${offc[@]}")" 'BEGIN {print (b > 0 ? a / b : 0)}')" "$within"
done
read -r n t <"$scrapes"
printf 'last round: %s scrapes in %ss (%.1f/s); final scrape:\n' "$n" "$t" "$(awk -v n="$n" -v t="$t" 'BEGIN {print n / t}')"
curl -fs "http://127.0.0.1:$onPort/-/metrics" | grep -E '^quippa_(views_total|connections_open|view_cache_hits)'
