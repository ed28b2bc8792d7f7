#!/usr/bin/env bash
# Coded pages against nginx serving the very same page precompressed: a 2,000-line paste of real
# source code and a 16 KiB one, their template pages asked for with a browser's
# "Accept-Encoding: gzip, deflate, br, zstd". Quippa (view_driver, default cache_size, the coded
# form kept with the page) and nginx (the identity page as a static file and its `gzip -9` sibling,
# `gzip_static on`, as many workers) run on the same CPUs, wrk on others, in alternating rounds.
# Prints per page the bytes of one response against the identity page (body, and with the headers)
# and the request-rate and CPU-per-request ratios. Exits 1 when a goal is missed: rate at least 1.0x
# nginx's, bytes at most 0.15x the identity page's.
#
#   bench/coding_bench.sh [build dir]
#   env: WORKERS=4 CONNS=64 SECS=5 ROUNDS=3 SOURCE=file (2,000 lines of it; default a C file of
#        /usr/include) SERVER_CPUS=a-b CLIENT_CPUS=c-d
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh
benchProgram bench/view_driver "${1:-}"
command -v wrk >/dev/null && command -v nginx >/dev/null || scripts/deps.sh bench

benchCpus high
benchLoad
ae='gzip, deflate, br, zstd'

# Real source code: 2,000 lines of the first C file found that has them within max_size.
source=${SOURCE:-}
if [ -z "$source" ]; then
  for f in /usr/include/X11/Xtrans/Xtranssock.c /usr/include/boost/json/value.hpp /usr/include/xcb/xproto.h \
           /usr/include/boost/static_string/static_string.hpp; do
    [ -f "$f" ] && [ "$(head -2000 "$f" | wc -l)" = 2000 ] && [ "$(head -2000 "$f" | wc -c)" -le 60000 ] &&
      { source=$f; break; }
  done
fi
[ -n "$source" ] || { echo "no source file of 2,000 lines: set SOURCE" >&2; exit 1; }

benchScratch coding_bench
qport=$(freePort)
nport=$(freePort)
mkdir -p "$dir/pastes" "$dir/tmpl" "$dir/www"
cp site/tmpl/paste.html "$dir/tmpl/paste.html"
idL=0000000000002000
idS=0000000000016384
{ printf '# Title: %s\n# Date: 2026-12-20 07:00:00\n# Language: c\n' "$(basename "$source")"; head -2000 "$source"; } \
  >"$dir/pastes/$idL"
{ printf '# Title: %s (16 KiB)\n# Date: 2026-12-20 07:00:00\n# Language: c\n' "$(basename "$source")"
  head -c 16384 "$source"; } >"$dir/pastes/$idS"
touch -d '1 hour ago' "$dir"/pastes/* "$dir/tmpl/paste.html"  # settled: the cache may keep them

cat >"$dir/quippa.cfg" <<CFG
bind_addr=127.0.0.1
bind_port=$qport
paste_dir=./pastes
templ_dir=./tmpl
log_file=./quippa.log
max_size=65535
CFG
(cd "$dir" && exec taskset -c "$serverCpus" "$bin" quippa.cfg "$workers") &
pids+=($!)
for _ in $(seq 50); do curl -fs -o /dev/null "http://127.0.0.1:$qport/$idS" && break; sleep 0.1; done

# The identity pages become nginx's files, each with its sibling as an operator makes it.
for id in "$idL" "$idS"; do
  curl -fs -o "$dir/www/$id.html" "http://127.0.0.1:$qport/$id"
  gzip -9 -k -n "$dir/www/$id.html"
done
[ "$(grep -c '' "$dir/www/$idL.html")" -gt 2000 ] || { echo "quippa did not render the page" >&2; exit 1; }
startStaticNginx "$workers" "$serverCpus" "access_log $dir/nginx/access.log; gzip_static on; gzip_vary on;
  default_type \"text/html; charset=utf-8\";" \
  "location = /$idL { alias $dir/www/$idL.html; }
    location = /$idS { alias $dir/www/$idS.html; }"
for _ in $(seq 50); do curl -fs -o /dev/null "http://127.0.0.1:$nport/$idS" && break; sleep 0.1; done

# Bytes of one response (body, body and headers) and its coding; both servers' coded bodies are
# checked to decode to the identity page.
sizes() {  # sizes PORT PATH [ACCEPT]
  curl -fs ${3:+-H "Accept-Encoding: $3"} -D "$dir/h" -o "$dir/b" -w '%{size_download} %{size_header}' \
    "http://127.0.0.1:$1/$2"
  printf ' %s\n' "$(sed -n 's/^[Cc]ontent-[Ee]ncoding: *\([a-z]*\).*/\1/p' "$dir/h" | head -1)"
}
decoded() {  # decoded CODING < body
  case $1 in
    '') cat ;;
    gzip) gzip -dc ;;
    br) brotli -dc ;;
    zstd) zstd -dcq ;;
  esac
}
# A kept page is coded thoroughly off the loops after its first coded replies (on each loop): ask
# on many connections, then let the thorough forms land, twice over.
for _ in 1 2; do
  for id in "$idL" "$idS"; do
    for _ in $(seq $((8 * workers))); do curl -fs -o /dev/null -H "Accept-Encoding: $ae" "http://127.0.0.1:$qport/$id"; done
  done
  sleep 1
done

hz=$(getconf CLK_TCK)
measure() {  # measure URL PIDS...: "requests/s requests-per-CPU-second"
  local url=$1; shift
  local t0 t1 out
  t0=$(ticks "$@")
  out=$(taskset -c "$clientCpus" wrk -t"$workers" -c"$conns" -d"${secs}s" -H "Accept-Encoding: $ae" "$url")
  t1=$(ticks "$@")
  awk -v t=$((t1 - t0)) -v hz="$hz" '/requests in/ {n = $1} /^Requests\/sec/ {r = $2}
    END {printf "%s %.0f\n", r, (t > 0 ? n * hz / t : 0)}' <<<"$out"
}
nginxPids=("${pids[1]}" $(pgrep -P "${pids[1]}"))

printf 'paste: 2,000 lines (%s bytes) and 16 KiB of %s\n' "$(head -2000 "$source" | wc -c)" "$source"
printf 'workers %s (CPUs %s), wrk -t%s -c%s on CPUs %s, %ss x %s rounds, Accept-Encoding: %s\n' \
  "$workers" "$serverCpus" "$workers" "$conns" "$clientCpus" "$secs" "$rounds" "$ae"
status=0
for row in "$idL:2,000 lines" "$idS:16 KiB"; do
  IFS=: read -r id name <<<"$row"
  read -r ib ih _ < <(sizes "$qport" "$id")
  read -r qb qh qc < <(sizes "$qport" "$id" "$ae")
  cmp -s <(decoded "$qc" <"$dir/b") "$dir/www/$id.html" || { echo "quippa's $qc page is not the page" >&2; exit 1; }
  read -r nb nh nc < <(sizes "$nport" "$id" "$ae")
  cmp -s <(decoded "$nc" <"$dir/b") "$dir/www/$id.html" || { echo "nginx's $nc page is not the page" >&2; exit 1; }
  qr=(); nr=(); ratios=(); cratios=()
  for _ in $(seq "$rounds"); do
    read -r a ac < <(measure "http://127.0.0.1:$qport/$id" "${pids[0]}")
    read -r b bc < <(measure "http://127.0.0.1:$nport/$id" "${nginxPids[@]}")
    qr+=("$a"); nr+=("$b")
    ratios+=("$(awk -v a="$a" -v b="$b" 'BEGIN {print a / b}')")
    cratios+=("$(awk -v a="$ac" -v b="$bc" 'BEGIN {print (a > 0 ? b / a : 0)}')")
  done
  ratio=$(median "${ratios[@]}")
  bytes=$(awk -v a="$qb" -v b="$ib" 'BEGIN {print a / b}')
  ok=$(awk -v r="$ratio" -v q="$bytes" 'BEGIN {print (r >= 1.0 && q <= 0.15) ? "ok" : "MISSED"}')
  [ "$ok" = ok ] || status=1
  printf '%s page: identity %s bytes (+%s head); quippa %s %s (+%s) = %.3fx, with heads %.3fx; nginx %s %s (+%s) = %.3fx\n' \
    "$name" "$ib" "$ih" "$qc" "$qb" "$qh" "$bytes" "$(awk -v a="$((qb + qh))" -v b="$((ib + ih))" 'BEGIN {print a / b}')" \
    "$nc" "$nb" "$nh" "$(awk -v a="$nb" -v b="$ib" 'BEGIN {print a / b}')"
  printf '  requests/s quippa %.0f nginx %.0f: %.2fx (rounds %s); CPU per request quippa/nginx %.2fx  %s\n' \
    "$(median "${qr[@]}")" "$(median "${nr[@]}")" "$ratio" "${ratios[*]}" "$(median "${cratios[@]}")" "$ok"
done
exit $status
