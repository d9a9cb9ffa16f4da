#!/usr/bin/env python3
"""TCP echo traffic spread over many open connections, for
bench/echo_spread.sh.

    conn_spread.py ADDR PORT CONNS ECHOES

opens CONNS connections to the echo service at ADDR:PORT, prints "open",
waits for a line on standard input, then makes ECHOES 64-byte exchanges, one
connection after the other round the whole set, prints "done ECHOES" and
waits for another line before it closes them all. Exits 1 with the failing
step when a connection or an echo fails."""
import socket
import sys


def main():
    addr, port, conns, echoes = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
    socks = []
    for i in range(conns):
        try:
            s = socket.create_connection((addr, port), timeout=30)
        except OSError as e:
            print(f"conn_spread: connection {i + 1} of {conns}: {e}", file=sys.stderr)
            return 1
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        socks.append(s)
    print("open", flush=True)
    sys.stdin.readline()
    msg = b"e" * 64
    for n in range(echoes):
        s = socks[n % conns]
        s.sendall(msg)
        got = b""
        while len(got) < len(msg):
            try:
                chunk = s.recv(len(msg) - len(got))
            except OSError as e:
                print(f"conn_spread: echo {n + 1}: {e}", file=sys.stderr)
                return 1
            if not chunk:
                print(f"conn_spread: echo {n + 1}: end of stream", file=sys.stderr)
                return 1
            got += chunk
    print(f"done {echoes}", flush=True)
    sys.stdin.readline()
    for s in socks:
        s.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
