#!/usr/bin/env python3
"""UDP partner of the stack's echo service, for the demo, the integration
tests and the benchmarks (standard library only).

  udp_probe.py once HOST PORT TEXT          send TEXT, print the reply
  udp_probe.py echo HOST PORT SIZE...       byte-exact echo of random payloads
  udp_probe.py closed HOST PORT             expect ICMP port unreachable
  udp_probe.py silent HOST PORT SRCPORT     expect no answer to a datagram from SRCPORT
  udp_probe.py unanswered TO PORT HOST DEV  send to TO (a broadcast) out of DEV, expect
                                            nothing back from HOST
  udp_probe.py flood HOST PORT COUNT RATE BURST      COUNT datagrams to a closed port
                                            draw no more port unreachables than a
                                            RATE-a-second bucket of BURST allows
  udp_probe.py rate HOST PORT SECS [WINDOW] [SIZE]   echoed datagrams per second
"""
import errno
import os
import select
import socket
import sys
import time


def die(msg):
    print("FAIL: " + msg, file=sys.stderr)
    sys.exit(1)


def receive_from(sock, wanted, timeout):
    """The first datagram within timeout whose source passes wanted(src)."""
    deadline = time.monotonic() + timeout
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            return None
        ready, _, _ = select.select([sock], [], [], left)
        if not ready:
            return None
        data, src = sock.recvfrom(65535)
        if wanted(src):
            return data


def exchange(sock, dest, payload, timeout=1.0, tries=3):
    """Sends payload and returns the first datagram that comes back from dest."""
    for _ in range(tries):
        sock.sendto(payload, dest)
        data = receive_from(sock, lambda src: src == dest, timeout)
        if data is not None:
            return data
    return None


def cmd_once(host, port, text):
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    dest = (host, int(port))
    reply = exchange(sock, dest, text.encode())
    if reply is None:
        die("no reply from %s:%s" % dest)
    print("udp echo from %s:%s: %r" % (dest[0], dest[1], reply.decode(errors="replace")))
    if reply != text.encode():
        die("the reply differs from what was sent")


def cmd_echo(host, port, *sizes):
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    dest = (host, int(port))
    for size in (int(s) for s in sizes):
        payload = os.urandom(size)
        reply = exchange(sock, dest, payload)
        if reply is None:
            die("no echo for a %d-byte datagram" % size)
        if reply != payload:
            die("echo of a %d-byte datagram differs (%d bytes back)" % (size, len(reply)))
        print("ok: %d-byte datagram echoed byte-exact" % size)


def cmd_silent(host, port, srcport):
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(("", int(srcport)))
    dest = (host, int(port))
    if exchange(sock, dest, b"from a well-known port", timeout=0.5, tries=2) is not None:
        die("%s:%s answered a datagram from port %s" % (dest[0], dest[1], srcport))
    print("ok: no answer to a datagram from port %s" % srcport)


def cmd_unanswered(to, port, host, dev):
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_BINDTODEVICE, dev.encode())
    sock.bind(("", 0))
    for _ in range(2):
        sock.sendto(b"to everyone", (to, int(port)))
        if receive_from(sock, lambda src: src[0] == host, 0.5) is not None:
            die("%s answered a datagram sent to %s" % (host, to))
    print("ok: no answer from %s to a datagram sent to %s" % (host, to))


def cmd_closed(host, port):
    # A connected UDP socket reports the ICMP port unreachable it draws as
    # ECONNREFUSED on the next receive.
    dest = (host, int(port))
    for _ in range(3):
        sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        sock.connect(dest)
        sock.settimeout(1.0)
        sock.send(b"is anybody there?")
        try:
            data = sock.recv(2048)
            die("closed port %s:%s answered %r" % (dest[0], dest[1], data))
        except ConnectionRefusedError:
            print("ok: closed port %s:%s refused (ICMP port unreachable)" % dest)
            return
        except socket.timeout:
            continue
        except OSError as e:
            die("unexpected error %s" % errno.errorcode.get(e.errno, e.errno))
    die("no ICMP port unreachable from %s:%s" % dest)


def icmp_dest_unreachs_received():
    with open("/proc/net/snmp") as f:
        rows = [line.split() for line in f if line.startswith("Icmp:")]
    return int(rows[1][rows[0].index("InDestUnreachs")])


def cmd_flood(host, port, count, rate, burst):
    count, rate, burst = int(count), int(rate), int(burst)
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    before = icmp_dest_unreachs_received()
    start = time.monotonic()
    for _ in range(count):
        sock.sendto(b"x", (host, int(port)))
    time.sleep(0.5)  # let the answers arrive
    elapsed = time.monotonic() - start
    got = icmp_dest_unreachs_received() - before
    # Everything the stack may have sent meanwhile, with one token of slack.
    most = burst + int(elapsed * rate) + 1
    if got < 1:
        die("only %d port unreachables for %d datagrams" % (got, count))
    if got > most:
        die("%d port unreachables for %d datagrams in %.2f s (at most %d)" %
            (got, count, elapsed, most))
    print("ok: %d datagrams to a closed port drew %d port unreachables (at most %d)" %
          (count, got, most))


def cmd_rate(host, port, secs, window="16", size="64"):
    """Keeps WINDOW datagrams in flight for SECS seconds; counts echoed
    payload bytes (an echo that merges datagrams still counts them all)."""
    dest = (host, int(port))
    secs, window, size = float(secs), int(window), int(size)
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
    payload = b"\x5a" * size
    if exchange(sock, dest, payload) is None:
        die("no echo from %s:%s" % dest)
    sock.setblocking(False)
    got_bytes = 0
    in_flight = 0
    last_rx = time.monotonic()
    start = time.monotonic()
    end = start + secs
    while True:
        now = time.monotonic()
        if now >= end:
            break
        # Refill the window; a window lost for 50 ms is refilled whole.
        if now - last_rx > 0.05:
            in_flight = 0
            last_rx = now
        while in_flight < window:
            try:
                sock.sendto(payload, dest)
            except BlockingIOError:
                break
            in_flight += 1
        ready, _, _ = select.select([sock], [], [], 0.01)
        if not ready:
            continue
        while True:
            try:
                data, src = sock.recvfrom(65535)
            except BlockingIOError:
                break
            if src != dest:
                continue
            got_bytes += len(data)
            done = max(1, len(data) // size)
            in_flight = max(0, in_flight - done)
            last_rx = time.monotonic()
    elapsed = time.monotonic() - start
    print("%.0f" % (got_bytes / size / elapsed))


def main(argv):
    cmds = {"once": cmd_once, "echo": cmd_echo, "closed": cmd_closed, "silent": cmd_silent,
            "unanswered": cmd_unanswered, "flood": cmd_flood, "rate": cmd_rate}
    if len(argv) < 2 or argv[1] not in cmds:
        print(__doc__, file=sys.stderr)
        return 2
    cmds[argv[1]](*argv[2:])
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
