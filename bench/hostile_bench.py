#!/usr/bin/env python3
"""Hostile clients against one quippa server on loopback, with short time-outs (5 s each):

  crowd   10,000 connections that send nothing or half a head, plus 10,000 idle keep-alive ones,
          while a new client's GET is timed every 100 ms; the server's resident memory is sampled,
          and each crowd connection's close is timed against its time-out.
  page    the paste whose title holds 5,900 "{{CONTENT}}" (posted with max_size=65535): 16
          concurrent views, each timed, and the server's memory growth across them.
  ranges  "-1" x 200,000 and "0-99" x 10,000 range heads on a 1 MiB file: the reply's size.

Run as root (it raises both descriptor limits to 65536 for itself and the server; where the hard
limit is lower and cannot be raised, to that limit, and CROWD must fit in it):
  bench/hostile_bench.py [build dir]   env: CROWD=10000 TIMEOUT=5
Every phase is bounded in time; the server and the scratch directory go at the end."""
import multiprocessing
import os
import resource
import selectors
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

TIMEOUT = int(os.environ.get("TIMEOUT", "5"))
CROWD = int(os.environ.get("CROWD", "10000"))
# 65536 where the hard limit allows it (root with CAP_SYS_RESOURCE may raise it), else the hard limit.
NOFILE = min(65536, resource.getrlimit(resource.RLIMIT_NOFILE)[1])


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    p = s.getsockname()[1]
    s.close()
    return p


def rss_mib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0.0


def exchange(port, data, timeout=10.0):
    """Sends `data`, half-closes, reads to the end: (reply bytes, seconds)."""
    t0 = time.monotonic()
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    s.sendall(data)
    s.shutdown(socket.SHUT_WR)
    out = bytearray()
    while True:
        try:
            b = s.recv(1 << 16)
        except (ConnectionResetError, socket.timeout):
            break
        if not b:
            break
        out += b
    s.close()
    return bytes(out), time.monotonic() - t0


def start_server(binary, root, extra=""):
    port = free_port()
    with open(os.path.join(root, "quippa.cfg"), "w") as f:
        f.write(f"bind_addr=127.0.0.1\nbind_port={port}\nstatic_dir=static\n"
                f"header_timeout={TIMEOUT}\nidle_timeout={TIMEOUT}\nbody_timeout={TIMEOUT}\n"
                f"send_timeout={TIMEOUT}\n{extra}")

    def limits():
        resource.setrlimit(resource.RLIMIT_NOFILE, (NOFILE, NOFILE))

    p = subprocess.Popen([binary], cwd=root, preexec_fn=limits,
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    for _ in range(500):
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return p, port
        except OSError:
            time.sleep(0.01)
    p.kill()
    sys.exit("server did not start")


def prober(port, pid, stop, results):
    probe_ms, rss = [], []
    start = time.monotonic()
    while not stop.is_set():
        t0 = time.monotonic() - start
        _, t = exchange(port, b"GET /robots.txt HTTP/1.1\r\nHost: b\r\nConnection: close\r\n\r\n", 5)
        probe_ms.append((t * 1000, t0))
        rss.append(rss_mib(pid))
        time.sleep(0.1)
    results.put((probe_ms, rss))


def crowd(port, pid):
    # The prober is a process of its own, so the crowd's bookkeeping does not delay its timing.
    stop = multiprocessing.Event()
    results = multiprocessing.Queue()
    th = multiprocessing.Process(target=prober, args=(port, pid, stop, results))
    th.start()
    sel = selectors.DefaultSelector()
    conns = {}  # socket -> [kind, time its wait began]
    kinds = ["silent", "partial", "idle"]
    counts = {"silent": CROWD // 2, "partial": CROWD - CROWD // 2, "idle": CROWD}
    closed = {k: [] for k in kinds}
    replies = {k: 0 for k in kinds}

    def watch(timeout):
        """Notes replies and closes as they come, each close against the start of its wait."""
        for key, _ in sel.select(timeout):
            s = key.fileobj
            info = conns[s]
            try:
                b = s.recv(65536)
            except ConnectionResetError:
                b = b""
            now = time.monotonic()
            if b:
                if info[0] == "idle" and info[2] == 0:
                    info[1] = now  # idle from its reply on
                info[2] += len(b)
                if info[0] != "idle" or b"408" in b:
                    replies[info[0]] += 1
                continue
            closed[info[0]].append(now - info[1])
            sel.unregister(s)
            s.close()
            del conns[s]

    opened = 0
    most = 0
    t_start = time.monotonic()
    # Interleaved, so every kind is opened throughout.
    for i in range(sum(counts.values())):
        k = kinds[i % 3] if counts[kinds[i % 3]] > 0 else next(x for x in kinds if counts[x] > 0)
        counts[k] -= 1
        s = socket.create_connection(("127.0.0.1", port))
        if k == "partial":
            s.sendall(b"GET / HTTP/1.1\r\nHost: b\r\n")
        elif k == "idle":
            s.sendall(b"GET /robots.txt HTTP/1.1\r\nHost: b\r\n\r\n")
        s.setblocking(False)
        conns[s] = [k, time.monotonic(), 0]
        sel.register(s, selectors.EVENT_READ)
        opened += 1
        most = max(most, len(conns))
        if opened % 20 == 0:
            watch(0)
    opened_at = time.monotonic()
    deadline = opened_at + TIMEOUT * 3 + 10
    while conns and time.monotonic() < deadline:
        watch(0.2)
    stop.set()
    probe_ms, rss = results.get()
    th.join()
    for s in conns:
        s.close()
    print(f"crowd: {opened} connections opened in {opened_at - t_start:.1f} s "
          f"(time-outs {TIMEOUT} s), {most} open at once; {len(conns)} still open at the end")
    for k in kinds:
        c = closed[k]
        if c:
            print(f"  {k:8s} closed {len(c):6d}, after {min(c):.2f}..{max(c):.2f} s of waiting "
                  f"(limit {TIMEOUT + 2} s); 408 replies {replies[k] if k == 'partial' else '-'}")
    p = sorted(probe_ms)
    slow = [f"{ms:.0f} ms at {at:.1f} s" for ms, at in p if ms >= 100]
    print(f"  new client's GET: {len(p)} probes, median {p[len(p) // 2][0]:.1f} ms, "
          f"99th {p[len(p) * 99 // 100][0]:.1f} ms, max {p[-1][0]:.1f} ms; 100 ms or more: {slow or 'none'}")
    print(f"  server RSS: max {max(rss):.1f} MiB")


def page(port, pid, root):
    title = "{{CONTENT}}" * 5900
    text = "x" * 65535
    body = urllib.parse.urlencode({"title": title, "paste": text, "lang": "go"}).encode()
    reply, _ = exchange(port, b"POST / HTTP/1.1\r\nHost: b\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                        b"Content-Length: " + str(len(body)).encode() + b"\r\n\r\n" + body)
    pid_text = reply.rsplit(b"/", 1)[-1].strip().decode()
    print(f"page: posted {len(body)} bytes, paste {pid_text}")
    before = rss_mib(pid)
    peak = [before]
    times, sizes, stop = [], [], threading.Event()

    def sampler():
        while not stop.is_set():
            peak.append(rss_mib(pid))
            time.sleep(0.005)

    def view():
        r, t = exchange(port, f"GET /{pid_text} HTTP/1.1\r\nHost: b\r\n\r\n".encode())
        times.append(t * 1000)
        sizes.append(len(r))

    smp = threading.Thread(target=sampler)
    smp.start()
    for _round in range(4):
        ths = [threading.Thread(target=view) for _ in range(16)]
        for t in ths:
            t.start()
        for t in ths:
            t.join()
    stop.set()
    smp.join()
    print(f"  {len(times)} views (16 at once, 4 rounds): max {max(times):.1f} ms, reply {max(sizes)} bytes; "
          f"RSS {before:.1f} -> peak {max(peak):.1f} MiB (growth {max(peak) - before:.1f} MiB)")


def ranges(port):
    size = 1 << 20
    for name, rangeSet in [("-1 x 200000", ",".join(["-1"] * 200000)), ("0-99 x 10000", ",".join(["0-99"] * 10000))]:
        head = f"GET /static/f.bin HTTP/1.1\r\nHost: b\r\nRange: bytes={rangeSet}\r\n\r\n".encode()
        r, t = exchange(port, head)
        status = r.split(b"\r\n", 1)[0].decode()
        print(f"ranges: {name}: head {len(head)} bytes, reply {len(r)} bytes (file {size}, limit {size + 1024}), "
              f"{status}, {t * 1000:.0f} ms")


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build/release"
    binary = os.path.realpath(os.path.join(build, "quippa"))
    resource.setrlimit(resource.RLIMIT_NOFILE, (NOFILE, NOFILE))
    root = tempfile.mkdtemp(prefix="hostile_bench-", dir="/tmp")
    try:
        for d in ("pastes", "tmpl", "static"):
            os.mkdir(os.path.join(root, d))
        here = os.path.dirname(os.path.realpath(__file__))
        shutil.copy(os.path.join(here, "..", "site", "tmpl", "paste.html"), os.path.join(root, "tmpl"))
        with open(os.path.join(root, "static", "f.bin"), "wb") as f:
            f.write(b"r" * (1 << 20))
        server, port = start_server(binary, root, "max_size=65535\n")
        try:
            phase = sys.argv[2] if len(sys.argv) > 2 else "all"
            if phase in ("all", "crowd"):
                crowd(port, server.pid)
            if phase in ("all", "page"):
                page(port, server.pid, root)
            if phase in ("all", "ranges"):
                ranges(port)
        finally:
            server.kill()
            server.wait()
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
