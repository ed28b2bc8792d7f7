#!/usr/bin/env bash
# Load tests of POST "/".
#
# 1. A 1 KiB URL-encoded paste posted by wrk over CONNS connections, against the durability limit:
#    the store's bare loop (create, write, fdatasync, link, directory sync) with as many threads,
#    in alternating rounds on the same CPUs and the same disk, so load from elsewhere hits both.
# 2. One upload of UPLOAD_MIB MiB (default 1 GiB) as a multipart file part, streamed by curl:
#    the server's resident memory must grow by less than 32 MiB, and the spill file in its
#    temporary directory must be gone once the reply is in.
#
#   bench/submit_bench.sh [build dir]    env: WORKERS=4 CONNS=64 SECS=5 ROUNDS=3 UPLOAD_MIB=1024
#                                        BENCH_DIR=/tmp (where pastes and the bare loop's files go)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
bin=$build/quippa
driver=$build/bench/store_driver
[ -x "$bin" ] || { echo "no $bin: build the release preset first" >&2; exit 1; }
bin=$(realpath "$bin")
[ -x "$driver" ] || { echo "no $driver (the store's bare loop): build the release preset first" >&2; exit 1; }
command -v wrk >/dev/null && command -v curl >/dev/null || { echo "needs wrk and curl" >&2; exit 1; }

. bench/lib.sh
benchCpus
benchLoad
uploadMiB=${UPLOAD_MIB:-1024}

# Pastes and the bare loop's files side by side in one directory, so both allocate in the same part
# of the same file system (a tree where builds churn files makes creating them slower). Not a tmpfs.
dir=$(mktemp -d "${BENCH_DIR:-/tmp}/submit_bench.XXXXXX")
[ "$(stat -f -c %T "$dir")" != tmpfs ] || echo "warning: $dir is on a tmpfs; set BENCH_DIR to a disk" >&2
pid=""
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$dir"
}
trap cleanup EXIT

mkdir -p "$dir/tmp" "$dir/bare"
# Starts a server whose pastes go to a fresh directory "pastes-$1", as the bare loop starts each
# round in a fresh directory of its own; a directory that already holds thousands of files makes
# the file system slower at creating more.
startServer() {
  if [ -n "$pid" ]; then
    kill "$pid"
    wait "$pid" 2>/dev/null || true
    pid=""
  fi
  mkdir -p "$dir/pastes-$1"
  local attempt
  for attempt in 1 2 3 4 5; do  # a port free a moment ago may be taken meanwhile
    port=$(freePort)
    cat >"$dir/quippa.cfg" <<CFG
bind_addr=127.0.0.1
bind_port=$port
paste_dir=./pastes-$1
log_file=./quippa.log
CFG
    (cd "$dir" && TMPDIR="$dir/tmp" exec taskset -c "$serverCpus" "$bin" -c quippa.cfg) &
    pid=$!
    for _ in $(seq 200); do
      curl -s -o /dev/null "http://127.0.0.1:$port/" && return
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.05
    done
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    pid=""
  done
  echo "the server did not start:" >&2
  tail -n 3 "$dir/quippa.log" >&2
  exit 1
}
startServer 0

body="title=bench&lang=text&paste=$(head -c 1024 /dev/zero | tr '\0' 'x')"
link=$(curl -s -H 'Content-Type: application/x-www-form-urlencoded' --data-binary "$body" "http://127.0.0.1:$port/")
[[ $link =~ ^http://localhost/[0-9a-f]{16}$ ]] || { echo "POST did not store a paste: $link" >&2; exit 1; }
cat >"$dir/post.lua" <<LUA
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/x-www-form-urlencoded"
wrk.body = "$body"
LUA

printf 'POST of a 1 KiB paste: server on CPUs %s, wrk -t%s -c%s and the bare loop with %s threads, %ss x %s rounds\n' \
  "$serverCpus" "$workers" "$conns" "$conns" "$secs" "$rounds"
posts=()
bares=()
ratios=()
# Each prints "creations/s CPU-us-per-creation"; the CPU shows whether the file system or our own
# work bounds a round.
bareRound() {
  # --keep: files deleted by the thousand would slow the inode allocation of the next round.
  taskset -c "$serverCpus" "$driver" --mode bare --threads "$conns" --seconds "$secs" --rounds 1 --keep --dir "$dir/bare" |
    awk '/^bare +round/ {cpu = $(NF - 3)} /^bare +median:/ {print $3, cpu}'
}
postRound() {
  local t0 t1 out
  t0=$(ticks "$pid")
  out=$(taskset -c "$clientCpus" wrk -t"$workers" -c"$conns" -d"${secs}s" -s "$dir/post.lua" "http://127.0.0.1:$port/")
  t1=$(ticks "$pid")
  awk -v t=$((t1 - t0)) -v hz="$(getconf CLK_TCK)" '/requests in/ {n = $1} /^Requests\/sec/ {r = $2}
    END {printf "%s %.1f\n", r, n ? t * 1e6 / hz / n : 0}' <<<"$out"
}
for r in $(seq "$rounds"); do
  startServer "$r"
  # Which goes first alternates, so a trend in the machine's load favours neither.
  if ((r % 2)); then read -r b bc < <(bareRound); read -r p pc < <(postRound)
  else read -r p pc < <(postRound); read -r b bc < <(bareRound); fi
  printf '  round %s: POST %8.0f/s (%5.0f us CPU each)   bare loop %8.0f/s (%5.0f us CPU each)   ratio %.2f\n' \
    "$r" "$p" "$pc" "$b" "$bc" "$(awk "BEGIN {print $p / $b}")"
  posts+=("$p")
  bares+=("$b")
  ratios+=("$(awk "BEGIN {print $p / $b}")")
done
mp=$(median "${posts[@]}")
mb=$(median "${bares[@]}")
# Each round's pair ran under the same load from elsewhere, so the median of the pairs' ratios is
# the steadier figure on a busy machine.
printf 'POST / median %.0f/s, bare loop median %.0f/s: %.2fx; median of the rounds'"'"' ratios %.2fx (goal >= 0.70x)\n' \
  "$mp" "$mb" "$(awk "BEGIN {print $mp / $mb}")" "$(median "${ratios[@]}")"
errors=$(grep -c 'cannot store' "$dir/quippa.log" || true)
((errors == 0)) || echo "  $errors stores failed" >&2

# The upload: one file part of UPLOAD_MIB MiB, sent chunked as it is produced.
rss() { awk '/^VmRSS:/ {print $2}' "/proc/$pid/status"; }
hwm() { awk '/^VmHWM:/ {print $2}' "/proc/$pid/status"; }
before=$(rss)
echo 5 >"/proc/$pid/clear_refs"  # the peak so far (the load above) is not the upload's
spilled=0
(
  printf -- '--BoUnD\r\nContent-Disposition: form-data; name="title"\r\n\r\nupload\r\n'
  printf -- '--BoUnD\r\nContent-Disposition: form-data; name="up"; filename="big.bin"\r\n'
  printf -- 'Content-Type: application/octet-stream\r\n\r\n'
  head -c "$((uploadMiB << 20))" /dev/zero
  printf -- '\r\n--BoUnD\r\nContent-Disposition: form-data; name="paste"\r\n\r\nafter the upload\r\n--BoUnD--\r\n'
) | taskset -c "$clientCpus" curl -s -X POST -T - -H 'Content-Type: multipart/form-data; boundary=BoUnD' \
      "http://127.0.0.1:$port/" >"$dir/upload.reply" &
curlPid=$!
while kill -0 "$curlPid" 2>/dev/null; do
  compgen -G "$dir/tmp/multipart-*" >/dev/null && spilled=1
  sleep 0.05
done
wait "$curlPid"
reply=$(cat "$dir/upload.reply")
left=$(find "$dir/tmp" -name 'multipart-*' | wc -l)
peak=$(hwm)
id=${reply##*/}
stored=$(tail -c 16 "$dir/pastes-$rounds/$id" 2>/dev/null || true)
printf 'upload of %s MiB: reply %s, RSS %s KiB before, peak %s KiB: growth %.1f MiB (goal < 32 MiB); spill file seen: %s, left after the reply: %s\n' \
  "$uploadMiB" "$reply" "$before" "$peak" "$(awk "BEGIN {print ($peak - $before) / 1024}")" "$spilled" "$left"
[ "$stored" = "after the upload" ] || echo "  the paste after the upload was not stored: '$stored'" >&2
