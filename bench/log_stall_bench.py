#!/usr/bin/env python3
"""The views' rate with the log on a standard error that nobody reads, against the same server whose
standard error is read.

Each round starts the server twice (order alternating) with log_file=/dev/stderr on a Unix stream
socket: once with a thread reading the socket, once never reading it. wrk drives the bare view of
one paste on keep-alive connections; afterwards, with the socket still unread, /-/healthy is timed
on fresh connections. Prints per round the two rates and their ratio, then the median ratio and the
slowest health answer. Exits 1 when the median ratio is under 0.95 or a health answer took 50 ms
or more.

  bench/log_stall_bench.py [build dir]
  env: WORKERS=4 CONNS=64 SECS=5 ROUNDS=3 SERVER_CPUS=a-b CLIENT_CPUS=c-d
"""
import os
import re
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
build = sys.argv[1] if len(sys.argv) > 1 else os.path.join(root, "build/release")
binary = os.path.join(build, "quippa")
if not os.access(binary, os.X_OK):
    sys.exit(f"no {binary}: build the release preset first")
if not shutil.which("wrk"):
    sys.exit("no wrk: scripts/deps.sh bench")

workers = int(os.environ.get("WORKERS", "4"))
ncpu = os.cpu_count() or 1
if ncpu < 2 * workers:
    workers = max(1, ncpu // 2)
lo = max(0, ncpu - 2 * workers)
server_cpus = os.environ.get("SERVER_CPUS", f"{lo}-{lo + workers - 1}")
client_cpus = os.environ.get("CLIENT_CPUS", f"{lo + workers}-{lo + 2 * workers - 1}")
conns = int(os.environ.get("CONNS", "64"))
secs = int(os.environ.get("SECS", "5"))
rounds = int(os.environ.get("ROUNDS", "3"))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def http(port, request, timeout=5.0):
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(request.encode())
        out = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                return out.decode(errors="replace")
            out += chunk


class Server:
    def __init__(self, scratch, read):
        self.port = free_port()
        with open(os.path.join(scratch, "quippa.cfg"), "w") as f:
            f.write(f"bind_addr=127.0.0.1\nbind_port={self.port}\nlog_file=/dev/stderr\nmetrics=true\n")
        ours, theirs = socket.socketpair(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock = ours
        self.proc = subprocess.Popen(["taskset", "-c", server_cpus, binary, "-c", "quippa.cfg"], cwd=scratch,
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=theirs)
        theirs.close()
        self.reading = read
        self.reader = threading.Thread(target=self._drain, daemon=True)
        # The banner is read either way, so the server is up; the rest only when reading.
        got = b""
        deadline = time.time() + 10
        while b"max_size" not in got and time.time() < deadline:
            got += ours.recv(65536)
        if read:
            self.reader.start()

    def _drain(self):
        try:
            while self.sock.recv(1 << 20):
                pass
        except OSError:
            pass

    def stop(self):
        self.proc.kill()
        self.proc.wait()
        self.sock.close()


def wrk(port, path):
    out = subprocess.run(["taskset", "-c", client_cpus, "wrk", "-t", str(workers), "-c", str(conns), "-d",
                          f"{secs}s", f"http://127.0.0.1:{port}{path}"], capture_output=True, text=True).stdout
    m = re.search(r"Requests/sec:\s+([\d.]+)", out)
    return float(m.group(1)) if m else 0.0


def main():
    scratch = tempfile.mkdtemp(prefix="log_stall_bench.")
    try:
        os.makedirs(os.path.join(scratch, "pastes"))
        shutil.copytree(os.path.join(root, "site/tmpl"), os.path.join(scratch, "tmpl"))
        # One paste to view, stored by the server itself.
        s = Server(scratch, True)
        reply = http(s.port, "POST / HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Type: "
                     "application/x-www-form-urlencoded\r\nContent-Length: 24\r\n\r\npaste=hello+from+a+bench")
        s.stop()
        m = re.search(r"/([0-9a-f]{16})\s*$", reply)
        if not m:
            sys.exit("could not store a paste: " + reply)
        path = "/" + m.group(1) + "/raw"

        ratios, slowest = [], 0.0
        for r in range(rounds):
            rates, lost = {}, None
            for read in ([True, False] if r % 2 == 0 else [False, True]):
                s = Server(scratch, read)
                rates[read] = wrk(s.port, path)
                if not read:
                    for _ in range(20):
                        t = time.perf_counter()
                        answer = http(s.port, "GET /-/healthy HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 2.0)
                        took = time.perf_counter() - t
                        if not answer.startswith("HTTP/1.1 200 "):
                            sys.exit("health check: " + answer[:200])
                        slowest = max(slowest, took)
                    m = re.search(r"quippa_log_records_lost_total (\d+)", http(
                        s.port, "GET /-/metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"))
                    lost = m.group(1) if m else "?"
                s.stop()
            ratio = rates[False] / rates[True] if rates[True] else 0.0
            ratios.append(ratio)
            print(f"round {r + 1}: read {rates[True]:.0f} req/s, never read {rates[False]:.0f} req/s, ratio {ratio:.3f} ({lost} records lost unread)")
        median = statistics.median(ratios)
        print(f"median ratio never read / read: {median:.3f} (goal 0.95); slowest /-/healthy while unread: "
              f"{slowest * 1000:.1f} ms (goal < 50)")
        return 0 if median >= 0.95 and slowest < 0.050 else 1
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
