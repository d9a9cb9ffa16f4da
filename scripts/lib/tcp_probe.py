#!/usr/bin/env python3
"""TCP partner of the stack's echo service, for the integration tests
(standard library only).

  tcp_probe.py echo HOST PORT SIZE...   one connection per size: SIZE random
                                        bytes sent while the echo is read back
                                        byte-exact, then our FIN and the
                                        stack's FIN (end of stream)
  tcp_probe.py parallel HOST PORT SIZE CONNS
                                        the same on CONNS connections at once
  tcp_probe.py refused HOST PORT        expect a RST to the SYN (ECONNREFUSED)
  tcp_probe.py limit HOST PORT N        a service held to N connections: N
                                        held open and answering, one more
                                        reset; the N then echo byte-exact and
                                        close, and a new connection is served
"""
import os
import socket
import sys
import threading
import time


def die(msg):
    print("FAIL: " + msg, file=sys.stderr)
    sys.exit(1)


def echo_one(host, port, size, sock=None):
    """One connection (or SOCK): SIZE random bytes echoed byte-exact, then
    both FINs. Returns None, or what went wrong."""
    payload = os.urandom(size)
    if sock is None:
        sock = socket.create_connection((host, int(port)), timeout=10)
    failure = []

    def writer():
        try:
            sock.sendall(payload)
            sock.shutdown(socket.SHUT_WR)
        except OSError as e:
            failure.append(e)

    t = threading.Thread(target=writer)
    t.start()
    got = bytearray()
    try:
        while True:
            chunk = sock.recv(65536)
            if not chunk:
                break
            got += chunk
    except OSError as e:
        t.join()
        return "%d bytes: reading the echo: %s (after %d bytes)" % (size, e, len(got))
    t.join()
    sock.close()
    if failure:
        return "%d bytes: sending: %s" % (size, failure[0])
    if bytes(got) != payload:
        return "%d bytes: the echo differs (%d bytes came back)" % (size, len(got))
    return None


def cmd_echo(host, port, *sizes):
    for size in map(int, sizes):
        problem = echo_one(host, port, size)
        if problem:
            die(problem)
        print("ok: tcp echo of %d bytes, end of stream after it" % size)


def cmd_parallel(host, port, size, conns):
    size, conns = int(size), int(conns)
    problems = [None] * conns

    def one(i):
        try:
            problems[i] = echo_one(host, port, size)
        except OSError as e:
            problems[i] = "connecting: %s" % e

    threads = [threading.Thread(target=one, args=(i,)) for i in range(conns)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    bad = [p for p in problems if p]
    if bad:
        die("; ".join(bad))
    print("ok: tcp echo of %d bytes on %d connections at once" % (size, conns))


def cmd_refused(host, port):
    try:
        socket.create_connection((host, int(port)), timeout=5).close()
    except ConnectionRefusedError:
        print("ok: connection to port %s refused" % port)
        return
    except OSError as e:
        die("port %s: %s instead of a refusal" % (port, e))
    die("port %s accepted a connection" % port)


def cmd_limit(host, port, n):
    n = int(n)
    held = []
    for i in range(n):
        sock = socket.create_connection((host, int(port)), timeout=10)
        sock.sendall(b"%c" % (65 + i % 26))
        try:
            if sock.recv(1) != b"%c" % (65 + i % 26):
                die("held connection %d: no echo" % (i + 1))
        except OSError as e:
            die("held connection %d: %s" % (i + 1, e))
        held.append(sock)
    print("ok: %d connections held, each echoing" % n)
    # One more: the handshake completes in the kernel, then the service
    # has no record for it and resets it.
    try:
        extra = socket.create_connection((host, int(port)), timeout=10)
        extra.sendall(b"z")
        got = extra.recv(1)
        if got:
            die("connection %d beyond the limit was served" % (n + 1))
        die("connection %d beyond the limit was closed, not reset" % (n + 1))
    except (ConnectionResetError, ConnectionRefusedError, BrokenPipeError):
        print("ok: connection %d reset" % (n + 1))
    except socket.timeout:
        die("connection %d beyond the limit: neither served nor reset" % (n + 1))
    for i, sock in enumerate(held):
        problem = echo_one(host, port, 20000 + i, sock)
        if problem:
            die("held connection %d after the reset: %s" % (i + 1, problem))
    print("ok: the %d held connections echo byte-exact and close" % n)
    # Records come back as the closes complete.
    deadline = time.monotonic() + 5
    while True:
        try:
            problem = echo_one(host, port, 100000)
        except OSError as e:
            problem = "connecting: %s" % e
        if not problem:
            break
        if time.monotonic() > deadline:
            die("a new connection after the limit: %s" % problem)
        time.sleep(0.1)
    print("ok: a new connection served after the held ones closed")


def main():
    if len(sys.argv) < 4:
        die(__doc__)
    cmd, args = sys.argv[1], sys.argv[2:]
    {"echo": cmd_echo, "parallel": cmd_parallel, "refused": cmd_refused, "limit": cmd_limit}[cmd](*args)


if __name__ == "__main__":
    main()
