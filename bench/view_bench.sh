#!/usr/bin/env bash
# Load test of the paste views against nginx serving the very same page bytes as static files.
# Both servers run on the same CPUs with the same worker count; wrk runs on other CPUs with the same
# settings against both, in alternating rounds, so load from elsewhere hits both alike. Quippa runs
# with its default cache_size, or CACHE_SIZE (0: nothing kept, every request opens the paste file
# and, for the template page, paste.html). Besides requests per second it prints requests per
# CPU-second of each server, which stays meaningful when other work shares the machine. Exits 1
# when a requests-per-second goal is missed (1.0 with the cache, 0.7 and 0.8 without).
#
#   bench/view_bench.sh [build dir]
#   env: WORKERS=4 CONNS=64 SECS=5 ROUNDS=3 ACCESS_LOG=on CACHE_SIZE=bytes SERVER_CPUS=a-b CLIENT_CPUS=c-d
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh
# The views behind the real server and router, with $WORKERS threads.
benchProgram bench/view_driver "${1:-}"
command -v wrk >/dev/null && command -v nginx >/dev/null || scripts/deps.sh bench

# The highest CPUs by default, away from the low ones that other pinned jobs tend to take.
benchCpus high
benchLoad
accessLog=${ACCESS_LOG:-on}

benchScratch view_bench
qport=$(freePort)
nport=$(freePort)

mkdir -p "$dir/pastes" "$dir/tmpl" "$dir/www" "$dir/nginx"
if [ -f site/tmpl/paste.html ]; then
  cp site/tmpl/paste.html "$dir/tmpl/paste.html"
else
  # A page of the shape a site uses: head with styles and scripts, the fields, the code block.
  cat >"$dir/tmpl/paste.html" <<'HTML'
<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>{{TITLE}} - quippa</title>
<link rel="stylesheet" href="/static/prism.css">
<style>
body { font-family: sans-serif; margin: 0 auto; max-width: 60em; padding: 1em; color: #222; }
header { display: flex; justify-content: space-between; align-items: baseline; border-bottom: 1px solid #ccc; }
h1 { font-size: 1.4em; margin: 0.4em 0; } .meta { color: #666; font-size: 0.9em; }
pre { overflow-x: auto; border: 1px solid #ddd; border-radius: 4px; padding: 0.5em; }
a.raw { float: right; }
</style>
</head>
<body>
<header>
<h1>{{TITLE}}</h1>
<span class="meta">{{DATE}} &middot; {{LANGUAGE}}</span>
</header>
<main>
<a class="raw" href="raw">raw</a>
{{CONTENT}}
</main>
<footer class="meta">a paste on quippa</footer>
<script src="/static/prism.js"></script>
</body>
</html>
HTML
fi

# Two pastes with 1 KiB and 16 KiB of content: source code as people paste it, with its share of
# "<", ">", "&" and quotes to escape (about one byte in twenty).
makeContent() {
  local sample
  sample=$(cat <<'CODE'
#include <map>
#include <string>
#include <vector>

// Counts the words of each line and keeps the ten most frequent ones.
std::vector<std::pair<std::string, int>> topWords(const std::vector<std::string>& lines) {
  std::map<std::string, int> counts;
  for (const std::string& line : lines) {
    size_t i = 0;
    while (i < line.size()) {
      while (i < line.size() && line[i] == ' ') ++i;
      size_t start = i;
      while (i < line.size() && line[i] != ' ') ++i;
      if (i > start) ++counts[line.substr(start, i - start)];
    }
  }
  std::vector<std::pair<std::string, int>> out(counts.begin(), counts.end());
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  if (out.size() > 10) out.resize(10);
  return out;
}

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s FILE\n", argv[0]);
    return 2;
  }
  std::printf("reading '%s'\n", argv[1]);
  return 0;
}
CODE
)
  (set +o pipefail; yes "$sample" | head -c "$(($1 - 1))")
  echo
}
id1=0123456789abcdef
id16=fedcba9876543210
for pair in "$id1 1024" "$id16 16384"; do
  set -- $pair
  { printf '# Title: A <benchmark> paste of %s bytes\n# Date: 2026-12-20 07:00:00.123456789 +0000 UTC m=+1.000000001\n# Language: cpp\n' "$2"
    makeContent "$2"; } >"$dir/pastes/$1"
done

cat >"$dir/quippa.cfg" <<CFG
bind_addr=127.0.0.1
bind_port=$qport
paste_dir=./pastes
templ_dir=./tmpl
log_file=./quippa.log
${CACHE_SIZE:+cache_size=$CACHE_SIZE}
CFG
(cd "$dir" && exec taskset -c "$serverCpus" "$bin" quippa.cfg "$workers") &
pids+=($!)

for _ in $(seq 50); do curl -fs -o /dev/null "http://127.0.0.1:$qport/$id1/raw" && break; sleep 0.1; done

# The rendered pages, byte for byte, become nginx's static files at the same paths.
fetch() { curl -fs -o "$2" "http://127.0.0.1:$qport/$1"; }
fetch "$id1" "$dir/www/p1.html"; fetch "$id1/raw" "$dir/www/r1.html"
fetch "$id16" "$dir/www/p16.html"; fetch "$id16/raw" "$dir/www/r16.html"
grep -q '&lt;benchmark&gt;' "$dir/www/p1.html" || { echo "quippa did not render the page" >&2; exit 1; }

logLine="access_log $dir/nginx/access.log;"
[ "$accessLog" = on ] || logLine="access_log off;"
startStaticNginx "$workers" "$serverCpus" "$logLine default_type \"text/html; charset=utf-8\";" \
  "location = /$id1 { alias $dir/www/p1.html; }
    location = /$id1/raw { alias $dir/www/r1.html; }
    location = /$id16 { alias $dir/www/p16.html; }
    location = /$id16/raw { alias $dir/www/r16.html; }"
for _ in $(seq 50); do curl -fs -o /dev/null "http://127.0.0.1:$nport/$id1" && break; sleep 0.1; done
for f in "$id1:p1" "$id16/raw:r16"; do
  cmp -s <(curl -fs "http://127.0.0.1:$nport/${f%%:*}") "$dir/www/${f##*:}.html" || { echo "nginx serves other bytes" >&2; exit 1; }
done

hz=$(getconf CLK_TCK)
# One wrk run against URL, charging the CPU of PIDS: prints "requests/s requests-per-CPU-second".
measure() {
  local url=$1; shift
  local t0 t1 out
  t0=$(ticks "$@")
  out=$(taskset -c "$clientCpus" wrk -t"$workers" -c"$conns" -d"${secs}s" "$url")
  t1=$(ticks "$@")
  awk -v t=$((t1 - t0)) -v hz="$hz" '/requests in/ {n = $1} /^Requests\/sec/ {r = $2}
    END {printf "%s %.0f\n", r, (t > 0 ? n * hz / t : 0)}' <<<"$out"
}
nginxPids=("${pids[1]}" $(pgrep -P "${pids[1]}"))

printf 'workers %s (CPUs %s), wrk -t%s -c%s on CPUs %s, %ss x %s rounds, nginx access log %s, cache_size %s\n' \
  "$workers" "$serverCpus" "$workers" "$conns" "$clientCpus" "$secs" "$rounds" "$accessLog" "${CACHE_SIZE:-default}"
# Pages kept are only trusted once their files are over a second old: let the first ones settle.
sleep 1.2
if [ "${CACHE_SIZE:-}" = 0 ]; then templGoal=0.7 rawGoal=0.8; else templGoal=1.0 rawGoal=1.0; fi
printf '%-17s %10s %10s %6s %6s   %12s %12s %6s\n' view quippa nginx ratio goal "quippa/cpu-s" "nginx/cpu-s" ratio
status=0
for row in "$id1:template 1 KiB:$templGoal" "$id16:template 16 KiB:$templGoal" "$id1/raw:raw 1 KiB:$rawGoal" \
           "$id16/raw:raw 16 KiB:$rawGoal"; do
  IFS=: read -r path name goal <<<"$row"
  qr=(); nr=(); ratios=(); qc=(); nc=(); cratios=()
  # Rounds alternate between the servers; each round's ratio pairs runs made moments apart.
  for _ in $(seq "$rounds"); do
    read -r a ac < <(measure "http://127.0.0.1:$qport/$path" "${pids[0]}")
    read -r b bc < <(measure "http://127.0.0.1:$nport/$path" "${nginxPids[@]}")
    qr+=("$a"); nr+=("$b"); qc+=("$ac"); nc+=("$bc")
    ratios+=("$(awk -v a="$a" -v b="$b" 'BEGIN {print a / b}')")
    cratios+=("$(awk -v a="$ac" -v b="$bc" 'BEGIN {print (b > 0 ? a / b : 0)}')")
  done
  ratio=$(median "${ratios[@]}")
  cratio=$(median "${cratios[@]}")
  ok=$(awk -v r="$ratio" -v g="$goal" 'BEGIN {print (r >= g) ? "ok" : "LOW"}')
  [ "$ok" = ok ] || status=1
  printf '%-17s %10.0f %10.0f %6.2f %6s   %12.0f %12.0f %6.2f %s\n' "$name" \
    "$(median "${qr[@]}")" "$(median "${nr[@]}")" "$ratio" "$goal" \
    "$(median "${qc[@]}")" "$(median "${nc[@]}")" "$cratio" "$ok"
done
exit $status
