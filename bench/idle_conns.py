#!/usr/bin/env python3
"""Holds COUNT idle keep-alive connections to 127.0.0.1:PORT, each after one served request.

Prints "ready N" once every connection got its reply, then waits until killed or stdin closes."""
import resource
import selectors
import socket
import sys


def main():
    port, count = int(sys.argv[1]), int(sys.argv[2])
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, count + 1024), hard))
    sel = selectors.DefaultSelector()
    req = b"GET /idle HTTP/1.1\r\nHost: bench\r\n\r\n"
    socks, waiting = [], 0
    for _ in range(count):
        s = socket.create_connection(("127.0.0.1", port))
        s.sendall(req)
        s.setblocking(False)
        sel.register(s, selectors.EVENT_READ)
        socks.append(s)
        waiting += 1
        # Keep the backlog short: collect replies as they come.
        while waiting > 256:
            waiting -= collect(sel, 1.0)
    while waiting > 0:
        got = collect(sel, 10.0)
        if got == 0:
            print("timeout with", waiting, "replies missing", flush=True)
            sys.exit(1)
        waiting -= got
    print("ready", len(socks), flush=True)
    sys.stdin.read()


def collect(sel, timeout):
    got = 0
    for key, _ in sel.select(timeout):
        data = key.fileobj.recv(4096)
        if b"\r\n\r\n" in data:  # one small reply per connection
            sel.unregister(key.fileobj)
            got += 1
    return got


if __name__ == "__main__":
    main()
