# Shared pieces of cluster/up, cluster/down, cluster/test and cluster/bench; source it after `cd` to
# the project root. Everything lives under $QC_DIR; a node is a process holding its own network and
# mount namespaces, into which every other process of the node is entered with nsenter.
#
#   QUIPPA_CLUSTER_DIR  state and data (default /tmp/quippa-cluster)
#   QUIPPA_CLUSTER_NET  N of the private subnet 10.N.0.0/24 and of the bridge qcNbr (default 213)
#   QUIPPA_CLUSTER_PORT the balancer's loopback port (default: a free one)
#   QUIPPA_CLUSTER_CPUS "a-b c-d e-f g-h": CPUs of node 1, 2, 3 and of nginx (default: split by nproc)

QC_DIR=${QUIPPA_CLUSTER_DIR:-/tmp/quippa-cluster}
QC_NET=${QUIPPA_CLUSTER_NET:-213}
QC_BR=qc${QC_NET}br
QC_VOL=pastes
QC_NODES=(1 2 3)
QC_BIN=${QUIPPA_BIN:-$PWD/build/release/quippa}

qcAddr() { echo "10.$QC_NET.0.$1"; }
qcGateway() { echo "10.$QC_NET.0.254"; }
qcNode() { echo "$QC_DIR/n$1"; }
qcSay() { printf '[cluster %s] %s\n' "$(date +%T)" "$*"; }
qcDie() { printf '[cluster] error: %s\n' "$*" >&2; exit 1; }

# Why this machine cannot run the cluster, or nothing when it can.
qcUnsupported() {
  [ "$(id -u)" -eq 0 ] || { echo "needs root (namespaces, bridges and FUSE mounts)"; return; }
  [ -c /dev/fuse ] || { echo "no /dev/fuse"; return; }
  unshare --net --mount --propagation private true 2>/dev/null || { echo "cannot make network and mount namespaces"; return; }
  ip link add qcprobe$$ type bridge 2>/dev/null || { echo "cannot make a bridge"; return; }
  ip link del qcprobe$$
}

# The node's holder process (its namespaces), or nothing when the node has none.
qcHolder() { cat "$(qcNode "$1")/holder.pid" 2>/dev/null || true; }

# Runs a command in node $1's namespaces, on the node's CPUs.
qcIn() {
  local n=$1 h
  shift
  h=$(qcHolder "$n")
  [ -n "$h" ] || qcDie "node $n has no namespaces"
  taskset -c "$(qcCpus "$n")" nsenter -t "$h" -n -m -- "$@"
}

# Starts a command in node $1's namespaces in the background, its standard streams on /dev/null
# or the file $3, and writes its PID to the file $2.
qcSpawn() {
  local n=$1 pidFile=$2 out=$3 h
  shift 3
  h=$(qcHolder "$n")
  [ -n "$h" ] || qcDie "node $n has no namespaces"
  taskset -c "$(qcCpus "$n")" nsenter -t "$h" -n -m -- sh -c 'echo $$ >"$0"; exec "$@"' "$pidFile" "$@" \
    </dev/null >>"$out" 2>&1 &
  qcWait 50 test -s "$pidFile"
}

# CPUs for node 1..3 and "lb" (nginx) and "client" (wrk): from QUIPPA_CLUSTER_CPUS, or the machine
# split in five blocks: three nodes, nginx, and the load generator on what is left.
qcCpus() {
  local ncpu per set
  if [ -n "${QUIPPA_CLUSTER_CPUS:-}" ]; then
    read -r -a set <<<"$QUIPPA_CLUSTER_CPUS"
    case $1 in 1|2|3) echo "${set[$(($1 - 1))]}" ;; lb) echo "${set[3]}" ;; client) echo "${set[4]:-${set[3]}}" ;; esac
    return
  fi
  ncpu=$(nproc)
  if ((ncpu < 5)); then echo "0-$((ncpu - 1))"; return; fi
  per=$((ncpu / 5))
  case $1 in
    1|2|3) echo "$((($1 - 1) * per))-$(($1 * per - 1))" ;;
    lb) echo "$((3 * per))-$((4 * per - 1))" ;;
    client) echo "$((4 * per))-$((ncpu - 1))" ;;
  esac
}

# How many processors a list such as "9-11" or "0,2,4-5" names.
qcCpuCount() {
  local n=0 part
  for part in ${1//,/ }; do
    if [[ $part == *-* ]]; then n=$((n + ${part#*-} - ${part%-*} + 1)); else n=$((n + 1)); fi
  done
  echo "$n"
}

# Every process in node $1's network namespace: what the node runs, the daemons glusterd spawned
# included. None of them can be another user's, since the namespace is the holder's own.
qcNodePids() {
  local h ns p
  h=$(qcHolder "$1")
  [ -n "$h" ] || return 0
  ns=$(readlink "/proc/$h/ns/net" 2>/dev/null) || return 0
  for p in /proc/[0-9]*; do
    p=${p#/proc/}
    [ "$p" != "$h" ] || continue
    [ "$(readlink "/proc/$p/ns/net" 2>/dev/null)" = "$ns" ] && echo "$p"
  done
  return 0
}

# The PID in a pid file inside node $1's private /run, or nothing.
qcRunPid() { local h; h=$(qcHolder "$1"); [ -n "$h" ] && cat "/proc/$h/root/run/$2" 2>/dev/null || true; }

# Waits up to $1 tenths of a second for the command after it to succeed.
qcWait() {
  local tries=$1 i
  shift
  for ((i = 0; i < tries; i++)); do
    "$@" >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  return 1
}

# Kills the PIDs given (TERM, then KILL after 3 s) and waits until they are gone.
qcKill() {
  local p i alive
  (($#)) || return 0
  kill -TERM "$@" 2>/dev/null || true
  for i in $(seq 30); do
    alive=()
    for p in "$@"; do [ -d "/proc/$p" ] && [ "$(awk '{print $3}' "/proc/$p/stat" 2>/dev/null)" != Z ] && alive+=("$p"); done
    ((${#alive[@]})) || return 0
    sleep 0.1
  done
  kill -KILL "${alive[@]}" 2>/dev/null || true
}

# The Quippa server of node $1: started on the node's mount, waiting until it answers.
qcStartServer() {
  local n=$1 d
  d=$(qcNode "$n")
  rm -f "$d/srv/quippa.pid"
  qcSpawn "$n" "$d/srv/quippa.pid" "$d/srv/server.out" sh -c 'cd "$0" && exec "$1" -c quippa.cfg' "$d/srv" "$QC_BIN"
  qcWait 300 curl -sf -o /dev/null "http://$(qcAddr "$n"):8000/" || qcDie "node $n's server does not answer (see $d/srv)"
}

qcServerPid() { cat "$(qcNode "$1")/srv/quippa.pid" 2>/dev/null || true; }

# The FUSE mount of the volume on node $1, through its own glusterd. The options are the ones
# contrib/cluster.md explains: several reader threads, and kernel caches of attributes and entries
# for as long as a deletion may take to show; no negative entries, so a new paste shows at once.
QC_MOUNT_OPTS=(--reader-thread-count=4 --attribute-timeout=1 --entry-timeout=1 --negative-timeout=0)
qcMount() {
  local n=$1 d
  d=$(qcNode "$n")
  mkdir -p "$d/mnt"
  qcIn "$n" glusterfs --process-name fuse --volfile-server="$(qcAddr "$n")" --volfile-id="$QC_VOL" \
    "${QC_MOUNT_OPTS[@]}" ${QUIPPA_CLUSTER_MOUNT_OPTS:-} --pid-file=/run/gluster/fuse.pid \
    --log-file=/var/log/glusterfs/mnt.log "$d/mnt" </dev/null >/dev/null 2>&1
  qcWait 300 qcIn "$n" sh -c "grep -q ' $d/mnt fuse' /proc/self/mounts && stat '$d/mnt/.' >/dev/null" ||
    qcDie "node $n: the volume did not mount (see $d/log/mnt.log)"
}

qcStartGlusterd() {
  local n=$1
  rm -f "$(qcNode "$n")/glusterd.pid"
  qcSpawn "$n" "$(qcNode "$n")/glusterd.pid" /dev/null glusterd -N --log-file=/var/log/glusterfs/glusterd.log
  qcWait 300 qcIn "$n" gluster --mode=script peer status || qcDie "node $n: glusterd does not answer"
}

# The volume options of contrib/cluster.md: what makes the bricks sync what the store syncs, and
# the ping time-out that bounds the stall when a node is cut off. QUIPPA_CLUSTER_FAST=1 turns the
# durability options the other way (to measure what they cost).
qcVolumeOptions() {
  local opts=(network.ping-timeout 5 cluster.quorum-type auto)
  if [ "${QUIPPA_CLUSTER_FAST:-0}" != 1 ]; then
    opts+=(cluster.ensure-durability on performance.write-behind off performance.flush-behind off)
  else
    opts+=(cluster.ensure-durability off performance.write-behind on performance.flush-behind on)
  fi
  echo "${opts[@]} ${QUIPPA_CLUSTER_OPTIONS:-}"
}

# freePort: a loopback port nobody answers on, as the load-test scripts pick theirs.
. bench/lib.sh

# Prints an nginx configuration whose files live in the directory $1, which includes $1/upstream.conf
# and listens on loopback for each PORT=UPSTREAM argument after it, proxying to that upstream.
qcNginxConf() {
  local dir=$1 pair
  shift
  # One worker per processor of its own, so that the balancer is not what a measurement measures.
  cat <<CONF
worker_processes $(qcCpuCount "$(qcCpus lb)");
daemon off;
pid $dir/nginx.pid;
error_log $dir/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $dir; proxy_temp_path $dir; fastcgi_temp_path $dir;
  uwsgi_temp_path $dir; scgi_temp_path $dir;
  keepalive_requests 100000000;
  include $dir/upstream.conf;
CONF
  for pair in "$@"; do
    cat <<CONF
  server {
    listen 127.0.0.1:${pair%%=*};
    client_max_body_size 1m;
    location / {
      proxy_pass http://${pair#*=};
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_set_header Host \$host;
      # A node that refuses the connection or answers 502/504 is skipped; a POST already sent is
      # never sent again to another node (nginx's rule for non-idempotent requests), since the
      # first node may have stored it.
      proxy_next_upstream error timeout http_502 http_504;
      proxy_connect_timeout 1s;
      proxy_read_timeout 60s;
    }
  }
CONF
  done
  echo "}"
}
