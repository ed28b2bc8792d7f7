#!/usr/bin/env bash
# A 2,000-line paste page through the nginx recipe (contrib/nginx.conf, TLS on loopback, its gzip
# settings) in front of the server with the package's configuration: with and without
# "Accept-Encoding: gzip", the bytes each response takes (body, and with the headers, as curl counts
# them over HTTP/1.1) and requests per second (wrk over TLS, keep-alive), in alternating rounds.
# Quippa, nginx and wrk run on three separate sets of CPUs.
#
#   bench/nginx_gzip_bench.sh [build dir]
#   env: WORKERS=4 CONNS=64 SECS=5 ROUNDS=3 GZIP_LEVEL=n (in place of the recipe's gzip_comp_level)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
bin=$(realpath -m "$build/quippa")
[ -x "$bin" ] || { echo "no $bin: build the release preset first" >&2; exit 1; }
command -v wrk >/dev/null && command -v nginx >/dev/null && command -v openssl >/dev/null ||
  scripts/deps.sh bench

. bench/lib.sh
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
conns=${CONNS:-64}
secs=${SECS:-5}
rounds=${ROUNDS:-3}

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

# 2,000 lines of code as people paste it, 24 bytes a line on average, within max_size.
for i in $(seq 2000); do
  case $((i % 4)) in
    0) printf '  total += values[%d] * 2;\n' "$i" ;;
    1) printf 'if (a < %d && b > 0) {\n' "$i" ;;
    2) printf '    s = "line %d" + s;\n' "$i" ;;
    3) printf '}  // <end> & %d\n' "$i" ;;
  esac
done >"$dir/paste.txt"
link=$(curl -fsS --data-urlencode paste@"$dir/paste.txt" -d lang=javascript "http://127.0.0.1:$pq/")
id=${link##*/}
[ "$(curl -fsS "http://127.0.0.1:$pq/$id/text" | wc -l)" = 2000 ] || { echo "the paste was cut" >&2; exit 1; }

url=https://$host:$p443/$id
cu() { curl -fsS --http1.1 --cacert "$dir/cert.pem" --resolve "$host:$p443:127.0.0.1" "$@"; }
plainSize=$(cu -o /dev/null -w '%{size_download} %{size_header}' "$url")
gzipSize=$(cu -H 'Accept-Encoding: gzip' -D "$dir/h" -o /dev/null -w '%{size_download} %{size_header}' "$url")
grep -qi '^content-encoding: gzip' "$dir/h" || { echo "nginx did not gzip the page" >&2; exit 1; }

measure() {  # measure [HEADER]: requests/s of one wrk run
  taskset -c "$clientCpus" wrk -t"$workers" -c"$conns" -d"${secs}s" -H "Host: $host" ${1:+-H "$1"} \
    "https://127.0.0.1:$p443/$id" | awk '/^Requests\/sec/ {print $2}'
}
printf 'paste %s bytes in 2000 lines; page through nginx+TLS, gzip_comp_level %s; Quippa on CPUs %s, nginx (%s workers) on %s, wrk -t%s -c%s on %s; %ss x %s rounds\n' \
  "$(wc -c <"$dir/paste.txt")" "$level" "$quippaCpus" "$workers" "$nginxCpus" "$workers" "$conns" "$clientCpus" "$secs" "$rounds"
plain=(); zipped=(); ratios=()
for _ in $(seq "$rounds"); do
  a=$(measure)
  b=$(measure "Accept-Encoding: gzip")
  plain+=("$a"); zipped+=("$b")
  ratios+=("$(awk -v a="$a" -v b="$b" 'BEGIN {print b / a}')")
done
read -r pb ph <<<"$plainSize"
read -r gb gh <<<"$gzipSize"
printf '%-10s %12s %14s %12s\n' variant body_bytes with_headers requests/s
printf '%-10s %12s %14s %12.0f\n' plain "$pb" "$((pb + ph))" "$(median "${plain[@]}")"
printf '%-10s %12s %14s %12.0f\n' gzip "$gb" "$((gb + gh))" "$(median "${zipped[@]}")"
printf 'gzip/plain: bytes %.3f, requests/s %.2f (rounds: %s)\n' \
  "$(awk -v a="$gb" -v b="$pb" 'BEGIN {print a / b}')" "$(median "${ratios[@]}")" "${ratios[*]}"
