#!/usr/bin/env bash
# A 2,000-line paste page through the nginx recipe (contrib/nginx.conf, TLS on loopback, its gzip
# settings) in front of the server with the package's configuration: without "Accept-Encoding",
# with "gzip" and with a browser's "gzip, deflate, br, zstd", the coding and bytes each response
# takes (body, and with the headers, as curl counts them over HTTP/1.1; each coded once, decoding
# to the page) and requests per second (wrk over TLS, keep-alive), in alternating rounds, with the
# ratios to the uncoded page. Quippa, nginx and wrk run on three separate sets of CPUs.
#
#   bench/nginx_gzip_bench.sh [build dir]
#   env: WORKERS=4 CONNS=64 SECS=5 ROUNDS=3 GZIP_LEVEL=n (in place of the recipe's gzip_comp_level)
#        SOURCE=file (2,000 lines of it; default a C file of /usr/include)
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh
benchProgram quippa "${1:-}"
command -v wrk >/dev/null && command -v nginx >/dev/null && command -v openssl >/dev/null ||
  scripts/deps.sh bench

. tests/package/recipe.sh
benchCpus high
# Three sets: Quippa's, nginx's, wrk's.
ncpu=$(nproc)
((ncpu >= 3 * workers)) || workers=$((ncpu / 3 > 0 ? ncpu / 3 : 1))
lo=$((ncpu - 3 * workers))
((lo >= 0)) || lo=0
quippaCpus=${QUIPPA_CPUS:-$lo-$((lo + workers - 1))}
nginxCpus=${NGINX_CPUS:-$((lo + workers))-$((lo + 2 * workers - 1))}
clientCpus=${CLIENT_CPUS:-$((lo + 2 * workers))-$((lo + 3 * workers - 1))}
benchLoad

benchScratch nginx_gzip_bench
host=paste.example.org
p80=$(freePort)
p443=$(freePort)
pq=$(freePort)
recipeCert "$host"
recipeNginx "$p80" "$p443" "$pq" "$workers"
[ -z "${GZIP_LEVEL:-}" ] || sed -i "s/gzip_comp_level [0-9]*;/gzip_comp_level $GZIP_LEVEL;/" "$dir/quippa-site.conf"
level=$(sed -n 's/.*gzip_comp_level \([0-9]*\);.*/\1/p' "$dir/quippa-site.conf")
recipeQuippa "$host" "$pq" "max_size=65535"
(cd site && exec taskset -c "$quippaCpus" "$bin" -c "$dir/quippa.cfg") 2>/dev/null &
pids+=($!)
taskset -c "$nginxCpus" nginx -q -p "$dir" -c "$dir/nginx.conf" -g 'daemon off;' &
pids+=($!)
for _ in $(seq 50); do curl -fso /dev/null "http://127.0.0.1:$pq/" && break; sleep 0.1; done

# 2,000 lines of real source code (SOURCE, or the first C file of /usr/include found that has
# them within max_size); without one, 2,000 lines made up, 24 bytes a line on average.
source=${SOURCE:-}
if [ -z "$source" ]; then
  for f in /usr/include/X11/Xtrans/Xtranssock.c /usr/include/boost/json/value.hpp /usr/include/xcb/xproto.h; do
    [ -f "$f" ] && [ "$(head -2000 "$f" | wc -l)" = 2000 ] && [ "$(head -2000 "$f" | wc -c)" -le 60000 ] &&
      { source=$f; break; }
  done
fi
if [ -n "$source" ]; then
  head -2000 "$source" >"$dir/paste.txt"
else
  source="made-up lines"
  for i in $(seq 2000); do
    case $((i % 4)) in
      0) printf '  total += values[%d] * 2;\n' "$i" ;;
      1) printf 'if (a < %d && b > 0) {\n' "$i" ;;
      2) printf '    s = "line %d" + s;\n' "$i" ;;
      3) printf '}  // <end> & %d\n' "$i" ;;
    esac
  done >"$dir/paste.txt"
fi
link=$(curl -fsS --data-urlencode paste@"$dir/paste.txt" -d lang=javascript "http://127.0.0.1:$pq/")
id=${link##*/}
[ "$(curl -fsS "http://127.0.0.1:$pq/$id/text" | wc -l)" = 2000 ] || { echo "the paste was cut" >&2; exit 1; }

url=https://$host:$p443/$id
browser='gzip, deflate, br, zstd'
cu() { curl -fsS --http1.1 --cacert "$dir/cert.pem" --resolve "$host:$p443:127.0.0.1" "$@"; }
cu -o "$dir/page" "$url"
decoded() {  # decoded CODING < body
  case $1 in
    gzip) gzip -dc ;;
    br) brotli -dc ;;
    zstd) zstd -dcq ;;
    *) cat ;;
  esac
}
# The bytes of one response (body, with headers) and its coding, which must be coded once: one
# Content-Encoding, and the body decoded is the page. Asked on many connections first, so that the
# server's loops keep their coded forms (and the thorough ones land).
declare -A size coding
for variant in plain gzip browser; do
  case $variant in plain) h= ;; gzip) h='Accept-Encoding: gzip' ;; browser) h="Accept-Encoding: $browser" ;; esac
  for _ in $(seq $((8 * workers))); do cu ${h:+-H "$h"} -o /dev/null "$url"; done
  sleep 1
  size[$variant]=$(cu ${h:+-H "$h"} -D "$dir/h" -o "$dir/b" -w '%{size_download} %{size_header}' "$url")
  coding[$variant]=$(sed -n 's/^[Cc]ontent-[Ee]ncoding: *\([a-z]*\).*/\1/p' "$dir/h" | tr '\n' ' ')
  coding[$variant]=${coding[$variant]% }
  [ "$(wc -w <<<"${coding[$variant]}")" -le 1 ] || { echo "$variant: coded twice: ${coding[$variant]}" >&2; exit 1; }
  cmp -s <(decoded "${coding[$variant]}" <"$dir/b") "$dir/page" || { echo "$variant: not the page once decoded" >&2; exit 1; }
done
[ -n "${coding[gzip]}" ] || { echo "the page was not coded" >&2; exit 1; }

measure() {  # measure [HEADER]: requests/s of one wrk run
  taskset -c "$clientCpus" wrk -t"$workers" -c"$conns" -d"${secs}s" -H "Host: $host" ${1:+-H "$1"} \
    "https://127.0.0.1:$p443/$id" | awk '/^Requests\/sec/ {print $2}'
}
printf 'paste %s bytes in 2000 lines of %s; page through nginx+TLS, gzip_comp_level %s; Quippa on CPUs %s, nginx (%s workers) on %s, wrk -t%s -c%s on %s; %ss x %s rounds\n' \
  "$(wc -c <"$dir/paste.txt")" "$source" "$level" "$quippaCpus" "$workers" "$nginxCpus" "$workers" "$conns" "$clientCpus" "$secs" "$rounds"
declare -A rates ratios
for _ in $(seq "$rounds"); do
  a=$(measure)
  b=$(measure "Accept-Encoding: gzip")
  c=$(measure "Accept-Encoding: $browser")
  rates[plain]+=" $a"; rates[gzip]+=" $b"; rates[browser]+=" $c"
  ratios[gzip]+=" $(awk -v a="$a" -v b="$b" 'BEGIN {print b / a}')"
  ratios[browser]+=" $(awk -v a="$a" -v b="$c" 'BEGIN {print b / a}')"
done
read -r pb ph <<<"${size[plain]}"
printf '%-8s %-8s %12s %14s %12s %8s %8s  %s\n' variant coding body_bytes with_headers requests/s bytes rate rounds
for variant in plain gzip browser; do
  read -r b hd <<<"${size[$variant]}"
  # shellcheck disable=SC2086
  printf '%-8s %-8s %12s %14s %12.0f %8.3f %8.2f  %s\n' "$variant" "${coding[$variant]:-identity}" "$b" "$((b + hd))" \
    "$(median ${rates[$variant]})" "$(awk -v a="$b" -v b="$pb" 'BEGIN {print a / b}')" \
    "$( [ "$variant" = plain ] && echo 1 || median ${ratios[$variant]})" "${ratios[$variant]:-}"
done
