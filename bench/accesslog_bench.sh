#!/usr/bin/env bash
# The cost of the access log and the post limit on the views: two quippa servers on the same CPUs,
# one with neither, one with access_log and post_rate set, loaded by wrk in alternating rounds on
# other CPUs (a paste page and its raw view, kept-alive connections). Prints each server's median
# requests per second and the ratio of "on" to "off".
#
#   bench/accesslog_bench.sh [build dir]
#   env: WORKERS=4 CONNS=64 SECS=5 ROUNDS=3 SERVER_CPUS=a-b CLIENT_CPUS=c-d
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh
benchProgram quippa "${1:-}"
command -v wrk >/dev/null || scripts/deps.sh bench

benchCpus high
benchLoad
benchScratch accesslog_bench

start() {  # start NAME EXTRA_CONFIG: a server in $dir/NAME; sets port_NAME
  local d="$dir/$1" port
  port=$(freePort)
  mkdir -p "$d/pastes" "$d/tmpl"
  cp site/tmpl/paste.html site/tmpl/index.html "$d/tmpl/"
  printf 'bind_addr=127.0.0.1\nbind_port=%s\nlog_file=quippa.log\nlog_paste_text=false\n%b' "$port" "$2" >"$d/quippa.cfg"
  (cd "$d" && exec taskset -c "$serverCpus" "$bin" -c quippa.cfg) &
  pids+=($!)
  printf -v "port_$1" %s "$port"
  for _ in $(seq 100); do curl -fs "http://127.0.0.1:$port/-/healthy" >/dev/null && return; sleep 0.05; done
  echo "server $1 did not start" >&2
  exit 1
}
start off ""
start on "access_log=access.log\npost_rate=60\npost_burst=60\n"

# The same paste in both.
id=$(curl -fs --data-urlencode "paste@src/accesslog.cpp" -d lang=cpp -d title=bench "http://127.0.0.1:$port_off/" | sed 's#.*/##')
cp "$dir/off/pastes/$id" "$dir/on/pastes/$id"

rps() {  # rps PORT PATH: wrk's requests per second
  taskset -c "$clientCpus" wrk -t "$workers" -c "$conns" -d "${secs}s" "http://127.0.0.1:$1$2" |
    awk '/^Requests\/sec/ {print $2}'
}

echo "workers $workers, server CPUs $serverCpus, client CPUs $clientCpus, $conns connections, ${secs}s x $rounds rounds"
for path in "/$id" "/$id/raw"; do
  off=() on=()
  for _ in $(seq "$rounds"); do
    off+=("$(rps "$port_off" "$path")")
    on+=("$(rps "$port_on" "$path")")
  done
  mo=$(median "${off[@]}")
  mn=$(median "${on[@]}")
  printf '%-24s off %10.0f req/s   on %10.0f req/s   on/off %.3f\n' "$path" "$mo" "$mn" "$(echo "$mn / $mo" | bc -l)"
done
echo "access log lines written: $(wc -l <"$dir/on/access.log")"
