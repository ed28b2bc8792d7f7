# Shared set-up of the load-test scripts; source it after `cd` to the project root.

# Makes the scratch directory `dir` (readable by nginx's unprivileged workers) and the list `pids`
# of background processes, both cleaned up when the script exits.
benchScratch() {
  dir=$(mktemp -d "/tmp/$1.XXXXXX")
  chmod 755 "$dir"
  pids=()
  trap benchCleanup EXIT
}

benchCleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$dir"
}

# Sets `build` (the build directory $2, default build/release) and `bin`, the absolute path of its
# program $1; exits when the program is not built.
benchProgram() {
  build=${2:-build/release}
  bin=$(realpath -m "$build/$1")
  [ -x "$bin" ] || { echo "no $bin: build the release preset first" >&2; exit 1; }
}

# Sets the load: `conns` (CONNS, default 64), `secs` (SECS, default $1 or 5) and `rounds` (ROUNDS,
# default $2 or 3).
benchLoad() {
  conns=${CONNS:-64}
  secs=${SECS:-${1:-5}}
  rounds=${ROUNDS:-${2:-3}}
}

# Sets `workers` (WORKERS, default 4, at most half the CPUs) and the CPU lists `serverCpus` and
# `clientCpus`, as many CPUs each: the lowest ones, or with `high` the highest ones (away from the
# low ones that other pinned jobs tend to take). SERVER_CPUS and CLIENT_CPUS override the lists.
benchCpus() {
  local ncpu lo=0
  ncpu=$(nproc)
  workers=${WORKERS:-4}
  ((ncpu >= 2 * workers)) || workers=$((ncpu / 2 > 0 ? ncpu / 2 : 1))
  [ "${1:-}" != high ] || lo=$((ncpu - 2 * workers))
  serverCpus=${SERVER_CPUS:-$lo-$((lo + workers - 1))}
  clientCpus=${CLIENT_CPUS:-$((lo + workers))-$((lo + 2 * workers - 1))}
  ((ncpu >= 2)) || { serverCpus=0; clientCpus=0; }
}

# A loopback port nobody answers on, below the range of outgoing connections' ports, so that no
# connection the machine opens meanwhile takes it.
freePort() {
  local p
  while :; do
    p=$(shuf -i 20000-32000 -n 1)
    (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null || { echo "$p"; return; }
  done
}

# Writes $dir/nginx/nginx.conf for serving static files on 127.0.0.1:$nport with WORKERS worker
# processes, the http-level directives HTTP_LINES and the server block's body SERVER_LINES, and
# starts nginx on CPUS (its process joins `pids`).
#   startStaticNginx WORKERS CPUS HTTP_LINES SERVER_LINES
startStaticNginx() {
  mkdir -p "$dir/nginx"
  cat >"$dir/nginx/nginx.conf" <<CONF
worker_processes $1;
daemon off;
pid $dir/nginx/nginx.pid;
error_log $dir/nginx/error.log;
events { worker_connections 4096; }
http {
  sendfile on;
  tcp_nopush on;
  keepalive_requests 100000000;
  client_body_temp_path $dir/nginx; proxy_temp_path $dir/nginx; fastcgi_temp_path $dir/nginx;
  uwsgi_temp_path $dir/nginx; scgi_temp_path $dir/nginx;
  $3
  server {
    listen 127.0.0.1:$nport;
    $4
  }
}
CONF
  taskset -c "$2" nginx -c "$dir/nginx/nginx.conf" -p "$dir/nginx" 2>/dev/null &
  pids+=($!)
}

# CPU ticks (user + system) used so far by the given processes.
ticks() { local t=0 p; for p in "$@"; do t=$((t + $(awk '{print $14 + $15}' "/proc/$p/stat"))); done; echo "$t"; }

# The median of the arguments (the mean of the middle two for an even count).
median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2}'; }
