#!/usr/bin/env bash
# Instructions per request of server binaries under callgrind: the template view of a 1 KiB paste
# (kept by the cache, and with cache_size=0) and POST of a 1 KiB paste. Each binary runs on one CPU
# (so one loop) and is sent N and then 3N requests on one kept-alive connection in separate runs;
# the difference of the two totals over 2N is what one request costs, start-up and exit left out.
#
#   bench/callgrind.sh BINARY...      env: N=500
set -euo pipefail
cd "$(dirname "$0")/.."
[ $# -ge 1 ] || { echo "usage: bench/callgrind.sh BINARY..." >&2; exit 2; }
command -v valgrind >/dev/null || { echo "needs valgrind" >&2; exit 1; }
n=${N:-500}

. bench/lib.sh
benchScratch callgrind
mkdir -p "$dir/site/pastes" "$dir/site/tmpl" "$dir/site/static"
cp site/tmpl/paste.html site/tmpl/index.html "$dir/site/tmpl/"
body=$(for _ in $(seq 16); do printf 'for (int i = 0; i < n && a[i] != "x"; ++i) sum += a[i]; // <&> ok\n'; done)
printf '# Title: bench\n# Date: 2026-01-01 10:00:00\n# Language: c\n%s' "${body:0:1024}" >"$dir/site/pastes/p1024"
touch -d '1 hour ago' "$dir"/site/*/*

# Sends $2 requests of kind $1 ("view" or "post") to port $3 on one connection, one at a time.
send() {
  python3 - "$1" "$2" "$3" <<'PY'
import socket, sys
kind, count, port = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
body = "title=bench&lang=c&paste=" + "x" * 1024
req = ("GET /p1024 HTTP/1.1\r\nHost: b\r\n\r\n" if kind == "view" else
       "POST / HTTP/1.1\r\nHost: b\r\nContent-Type: application/x-www-form-urlencoded\r\n"
       f"Content-Length: {len(body)}\r\n\r\n{body}").encode()
s = socket.create_connection(("127.0.0.1", port))
for _ in range(count):
    s.sendall(req)
    got = b""
    while True:
        got += s.recv(65536)
        head, sep, rest = got.partition(b"\r\n\r\n")
        if not sep:
            continue
        if b"Transfer-Encoding: chunked" in head:
            if rest.endswith(b"\r\n0\r\n\r\n"):
                break
        else:
            length = int(head.split(b"Content-Length: ")[1].split(b"\r\n")[0])
            if len(rest) >= length:
                break
s.close()
PY
}

# Total instructions of binary $1 with extra configuration $2 serving $4 requests of kind $3.
total() {
  local w="$dir/run" p port
  rm -rf "$w"
  cp -a "$dir/site" "$w"
  sleep 2.2  # the copies' change times settle: the cache keeps only what was read from settled files
  port=$(freePort)
  printf 'bind_addr=127.0.0.1\nbind_port=%s\npaste_dir=pastes\ntempl_dir=tmpl\nlog_file=log.txt\nshutdown_timeout=10\n%s\n' \
    "$port" "$2" >"$w/quippa.cfg"
  (cd "$w" && exec taskset -c 0 valgrind --tool=callgrind --callgrind-out-file="$w/cg.out" "$1" >/dev/null 2>&1) &
  p=$!
  for _ in $(seq 400); do (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break; sleep 0.05; done
  send "$3" "$4" "$port"
  kill -TERM "$p"
  wait "$p" 2>/dev/null || true
  callgrind_annotate "$w/cg.out" 2>/dev/null | awk '/PROGRAM TOTALS/ && !t {gsub(",", "", $1); t = $1} END {print t}'
}

for bin in "$@"; do
  bin=$(realpath "$bin")
  for c in "view|" "view|cache_size=0" "post|"; do
    kind=${c%%|*}
    cfg=${c#*|}
    a=$(total "$bin" "$cfg" "$kind" "$n")
    b=$(total "$bin" "$cfg" "$kind" $((3 * n)))
    [ -z "${CG_DEBUG:-}" ] || echo "totals $a $b" >&2
    printf '%-50s %-4s %-13s %10.0f instructions per request\n' "$bin" "$kind" "${cfg:-cached}" \
      "$(awk "BEGIN {print ($b - $a) / (2 * $n)}")"
  done
done
