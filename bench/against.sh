#!/usr/bin/env bash
# Two server binaries side by side on the same site and paste files: the template and bare views
# of a 1 KiB and a 16 KiB paste with the default cache_size and with cache_size=0, a 16 KiB static
# file and POST of a 1 KiB paste. Both run pinned to the same CPUs, wrk on others; each round runs
# every case on both, the order alternating from round to round, so that load from elsewhere hits
# both alike. Prints per case the median request rate of each, the ratio new/old of the medians and
# the lowest and highest ratio of a single round, then the same for CPU time per request.
#
#   bench/against.sh OLD_BINARY NEW_BINARY
#   env: WORKERS=4 CONNS=64 SECS=3 ROUNDS=5 SERVER_CPUS=a-b CLIENT_CPUS=c-d ONLY=regex (of case names)
#        EXTRA=lines (configuration added to every run, e.g. offload_file_io=true)
set -euo pipefail
cd "$(dirname "$0")/.."
[ $# -eq 2 ] && [ -x "$1" ] && [ -x "$2" ] || { echo "usage: bench/against.sh OLD_BINARY NEW_BINARY" >&2; exit 2; }
bins=("$(realpath "$1")" "$(realpath "$2")")
command -v wrk >/dev/null && command -v curl >/dev/null || { echo "needs wrk and curl" >&2; exit 1; }

. bench/lib.sh
benchCpus high
benchLoad 3 5
benchScratch against

# A 1 KiB and a 16 KiB paste of source code with its share of bytes to escape, a 16 KiB static file.
sample='for (size_t i = 0; i < n && a[i] != "x"; ++i) { sum += a[i] > 0 ? a[i] : -a[i]; } // <&>'
content() { local s=""; while ((${#s} < $1)); do s+="$sample"$'\n'; done; printf '%s' "${s:0:$1}"; }
mkdir -p "$dir/site/pastes" "$dir/site/tmpl" "$dir/site/static"
cp site/tmpl/paste.html site/tmpl/index.html "$dir/site/tmpl/"
for n in 1024 16384; do
  printf '# Title: bench %s\n# Date: 2026-01-01 10:00:00\n# Language: cpp\n%s' "$n" "$(content "$n")" \
    >"$dir/site/pastes/p$n"
done
content 16384 >"$dir/site/static/s16k.txt"
touch -d '1 hour ago' "$dir"/site/*/*  # settled: the cache may keep them

# Starts binary $1 (0 old, 1 new) with the extra configuration $2 in a copy of the site of its own;
# sets port[$1] and pid[$1].
declare -a port pid
start() {
  local w="$dir/run$1" attempt
  rm -rf "$w"
  cp -a "$dir/site" "$w"
  for attempt in 1 2 3 4 5; do
    port[$1]=$(freePort)
    printf 'bind_addr=127.0.0.1\nbind_port=%s\npaste_dir=pastes\ntempl_dir=tmpl\nstatic_dir=static\nlog_file=log.txt\n%s' \
      "${port[$1]}" "$2" >"$w/quippa.cfg"
    (cd "$w" && exec taskset -c "$serverCpus" "${bins[$1]}") &
    pid[$1]=$!
    pids+=("${pid[$1]}")
    for _ in $(seq 200); do
      curl -s -o /dev/null "http://127.0.0.1:${port[$1]}/p1024" && return
      sleep 0.05
    done
    kill "${pid[$1]}" 2>/dev/null || true
  done
  echo "binary $1 did not start" >&2
  exit 1
}
stop() { kill "${pid[0]}" "${pid[1]}" 2>/dev/null || true; wait "${pid[0]}" "${pid[1]}" 2>/dev/null || true; }

cat >"$dir/post.lua" <<LUA
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/x-www-form-urlencoded"
wrk.body = "title=bench&lang=text&paste=$(head -c 1024 /dev/zero | tr '\0' 'x')"
LUA

# One run of wrk on binary $1 for path $2 (POST when $3 is "post"): "rate cpu-us-per-request".
measure() {
  local t0 t1 out script=()
  [ "${3:-}" != post ] || script=(-s "$dir/post.lua")
  t0=$(ticks "${pid[$1]}")
  out=$(taskset -c "$clientCpus" wrk -t"$workers" -c"$conns" -d"${secs}s" "${script[@]}" "http://127.0.0.1:${port[$1]}$2")
  t1=$(ticks "${pid[$1]}")
  awk -v t=$((t1 - t0)) -v hz="$(getconf CLK_TCK)" '/requests in/ {n = $1} /^Requests\/sec/ {r = $2}
    END {printf "%s %.2f\n", r, n ? t * 1e6 / hz / n : 0}' <<<"$out"
}

# Every round of case "$1" (path $2, kind $3): prints its line.
report() {
  local name=$1 path=$2 kind=${3:-} r first o n oc nc
  [[ $name =~ ${ONLY:-.} ]] || return 0
  local -a orates nrates ocpus ncpus ratios cratios
  for r in $(seq "$rounds"); do
    first=$((r % 2))
    if ((first)); then read -r n nc < <(measure 1 "$path" "$kind"); read -r o oc < <(measure 0 "$path" "$kind")
    else read -r o oc < <(measure 0 "$path" "$kind"); read -r n nc < <(measure 1 "$path" "$kind"); fi
    orates+=("$o"); nrates+=("$n"); ocpus+=("$oc"); ncpus+=("$nc")
    ratios+=("$(awk "BEGIN {print $n / $o}")")
    cratios+=("$(awk "BEGIN {print $nc / $oc}")")
  done
  local mo mn mr lo hi co cn
  mo=$(median "${orates[@]}"); mn=$(median "${nrates[@]}")
  lo=$(printf '%s\n' "${ratios[@]}" | sort -g | head -1); hi=$(printf '%s\n' "${ratios[@]}" | sort -g | tail -1)
  co=$(median "${ocpus[@]}"); cn=$(median "${ncpus[@]}")
  printf '%-26s old %8.0f/s new %8.0f/s  new/old %.3f [rounds %.3f..%.3f]   CPU/req old %6.2fus new %6.2fus  new/old %.3f [%.3f..%.3f]\n' \
    "$name" "$mo" "$mn" "$(awk "BEGIN {print $mn / $mo}")" "$lo" "$hi" "$co" "$cn" "$(awk "BEGIN {print $cn / $co}")" \
    "$(printf '%s\n' "${cratios[@]}" | sort -g | head -1)" "$(printf '%s\n' "${cratios[@]}" | sort -g | tail -1)"
}

printf 'old %s\nnew %s\nservers on CPUs %s, wrk -t%s -c%s on CPUs %s, %ss x %s rounds, order alternating\n' \
  "${bins[0]}" "${bins[1]}" "$serverCpus" "$workers" "$conns" "$clientCpus" "$secs" "$rounds"
for cfg in "" "cache_size=0"; do
  start 0 "$cfg"$'\n'"${EXTRA:-}"
  start 1 "$cfg"$'\n'"${EXTRA:-}"
  label=${cfg:-cached}${EXTRA:+ ${EXTRA//$'\n'/ }}
  for n in 1024 16384; do
    report "/p$n ($label)" "/p$n"
    report "/p$n/raw ($label)" "/p$n/raw"
  done
  if [ -z "$cfg" ]; then
    report "static 16 KiB" "/static/s16k.txt"
    report "POST 1 KiB" "/" post
  fi
  stop
done
