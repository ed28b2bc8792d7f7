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

freePort() {  # a loopback port nobody answers on
  local p
  while :; do
    p=$(shuf -i 20000-60000 -n 1)
    (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null || { echo "$p"; return; }
  done
}
