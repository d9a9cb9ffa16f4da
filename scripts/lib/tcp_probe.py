#!/usr/bin/env python3
"""TCP partner of the stack's echo service, for the integration tests
(standard library only).

  tcp_probe.py echo HOST PORT SIZE CONNS   CONNS connections at once, each
                                           echoing SIZE random bytes byte-exact,
                                           then a half close the stack answers
                                           with its own close
  tcp_probe.py refused HOST PORT           a connection to a closed port is reset
"""
import os
import socket
import sys
import threading


def die(msg):
    print("FAIL: " + msg, file=sys.stderr)
    sys.exit(1)


def echo_once(host, port, size, results, index):
    payload = os.urandom(size)
    try:
        sock = socket.create_connection((host, port), timeout=20)
        sock.settimeout(20)

        def send():
            sock.sendall(payload)
            sock.shutdown(socket.SHUT_WR)

        sender = threading.Thread(target=send)
        sender.start()
        got = bytearray()
        while True:
            chunk = sock.recv(65536)
            if not chunk:
                break  # the stack closed after echoing everything
            got += chunk
        sender.join()
        sock.close()
        results[index] = "ok" if bytes(got) == payload else \
            "echo differs: %d bytes back of %d" % (len(got), size)
    except OSError as e:
        results[index] = "error: %s" % e


def main():
    if len(sys.argv) < 4:
        die(__doc__)
    cmd, host, port = sys.argv[1], sys.argv[2], int(sys.argv[3])
    if cmd == "echo":
        size, conns = int(sys.argv[4]), int(sys.argv[5])
        results = [None] * conns
        threads = [threading.Thread(target=echo_once, args=(host, port, size, results, i))
                   for i in range(conns)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        bad = [r for r in results if r != "ok"]
        if bad:
            die("tcp echo: " + "; ".join(str(b) for b in bad))
        print("tcp echo: %d connections x %d bytes byte-exact" % (conns, size))
    elif cmd == "refused":
        try:
            socket.create_connection((host, port), timeout=5).close()
        except ConnectionRefusedError:
            print("tcp %d: refused" % port)
            return
        except OSError as e:
            die("tcp %d: %s instead of a reset" % (port, e))
        die("tcp %d: connected to a closed port" % port)
    else:
        die(__doc__)


if __name__ == "__main__":
    main()
