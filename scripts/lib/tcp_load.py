#!/usr/bin/env python3
"""Linux's end of the TCP integration tests and the throughput benchmark
against the demo's TCP services (standard library only). Data is checked
by SHA-256 digest as it streams.

  tcp_load.py discard HOST SIZE          SIZE bytes into discard, our FIN,
                                         then the stack's FIN
  tcp_load.py chargen HOST SIZE          SIZE bytes of the character stream,
                                         compared with RFC 864's pattern
  tcp_load.py echo HOST SIZE             SIZE bytes through echo, sent and
                                         read back at the same time
  tcp_load.py parallel HOST SIZE N       N echo streams at once, one of which
                                         is reset by us half-way (SO_LINGER 0);
                                         the others must finish byte-exact
  tcp_load.py sequential HOST N          N echo connections one after another
  tcp_load.py hold HOST N                N echo connections open at once, each
                                         echoing; "held N" once all are, then
                                         closed when standard input ends
  tcp_load.py daytime HOST               one line of time, then the stack's FIN
  tcp_load.py daytime-again HOST SPORT N N daytime connections in a row, all
                                         from local port SPORT, each served
                                         within 0.5 s (the stack holds the
                                         last one's 4-tuple in TIME_WAIT)
  tcp_load.py rate HOST PORT SECONDS     bytes per second into discard (port 9)
                                         or out of chargen (port 19)
  tcp_load.py serve                      Linux's own discard (9) and source (19)
                                         services, the reference for the rates
  tcp_load.py synflood IFNAME DSTMAC DSTIP PORT COUNT SECONDS
                                         COUNT SYNs from spoofed sources in
                                         198.18.0.0/24 (.10 to .250), spread
                                         over SECONDS, raw on IFNAME
"""
import errno
import hashlib
import os
import random
import socket
import struct
import sys
import threading
import time

TIMEOUT = 20
CHUNK = 1 << 20


def die(msg):
    print("FAIL: " + msg, file=sys.stderr)
    sys.exit(1)


def connect(host, port):
    return socket.create_connection((host, port), timeout=TIMEOUT)


def data_chunks(size, seed):
    """Pseudo-random data, the same for the same seed, in chunks."""
    rng = random.Random(seed)
    left = size
    while left > 0:
        n = min(CHUNK, left)
        yield rng.randbytes(n)
        left -= n


def send_all(sock, size, seed, digest, failure):
    try:
        for chunk in data_chunks(size, seed):
            sock.sendall(chunk)
            digest.update(chunk)
        sock.shutdown(socket.SHUT_WR)
    except OSError as e:
        failure.append(e)


def read_to_end(sock, digest, limit=None):
    got = 0
    while limit is None or got < limit:
        chunk = sock.recv(CHUNK if limit is None else min(CHUNK, limit - got))
        if not chunk:
            break
        digest.update(chunk)
        got += len(chunk)
    return got


def cmd_discard(host, size):
    size = int(size)
    sock = connect(host, 9)
    sent, failure = hashlib.sha256(), []
    send_all(sock, size, 9, sent, failure)
    if failure:
        die("discard: sending: %s" % failure[0])
    if read_to_end(sock, hashlib.sha256()) != 0:
        die("discard: the service sent data")
    sock.close()
    print("ok: %d bytes into discard, both FINs, sha256 %s" % (size, sent.hexdigest()[:16]))


def chargen_digest(size):
    line = 72
    period = bytearray()
    for i in range(95):
        period += bytes(32 + (i + j) % 95 for j in range(line)) + b"\r\n"
    whole = bytes(period) * (CHUNK // len(period) + 2)
    step = (CHUNK // len(period)) * len(period)
    digest, left = hashlib.sha256(), size
    while left > 0:
        n = min(step, left)
        digest.update(whole[:n])
        left -= n
    return digest.hexdigest()


def cmd_chargen(host, size):
    size = int(size)
    sock = connect(host, 19)
    digest = hashlib.sha256()
    got = read_to_end(sock, digest, size)
    sock.close()
    if got != size:
        die("chargen: the stream ended after %d of %d bytes" % (got, size))
    if digest.hexdigest() != chargen_digest(size):
        die("chargen: %d bytes differ from the character pattern" % size)
    print("ok: %d bytes from chargen match the pattern" % size)


def echo_stream(host, size, seed, reset_at=None):
    """Sends SIZE bytes and reads the echo back at the same time; with
    reset_at, ends the connection with a RST after that many bytes."""
    sock = connect(host, 7)
    sent, back, failure = hashlib.sha256(), hashlib.sha256(), []
    if reset_at is not None:
        # Data still flowing both ways when our RST goes out.
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        writer = threading.Thread(target=send_all, args=(sock, size, seed, sent, failure))
        writer.start()
        read_to_end(sock, back, reset_at)
        sock.shutdown(socket.SHUT_RD)
        sock.close()
        writer.join()
        return None
    writer = threading.Thread(target=send_all, args=(sock, size, seed, sent, failure))
    writer.start()
    try:
        got = read_to_end(sock, back)
    except OSError as e:
        writer.join()
        return "reading the echo: %s" % e
    writer.join()
    sock.close()
    if failure:
        return "sending: %s" % failure[0]
    if got != size or back.digest() != sent.digest():
        return "the echo differs (%d of %d bytes came back)" % (got, size)
    return None


def cmd_echo(host, size):
    err = echo_stream(host, int(size), 7)
    if err:
        die("echo: " + err)
    print("ok: %s bytes through echo both ways at once, digests equal" % size)


def cmd_parallel(host, size, n):
    size, n = int(size), int(n)
    errors = [None] * n

    def run(i):
        try:
            errors[i] = echo_stream(host, size, 100 + i, size // 2 if i == 0 else None)
        except OSError as e:
            errors[i] = str(e)

    threads = [threading.Thread(target=run, args=(i,)) for i in range(n)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    bad = [(i, e) for i, e in enumerate(errors) if e]
    if bad:
        die("parallel echo: " + "; ".join("stream %d: %s" % b for b in bad))
    print("ok: 1 stream reset half-way, %d streams of %d bytes finished byte-exact" % (n - 1, size))


def ping_echo(sock, i):
    msg = b"hello %d\n" % i
    sock.sendall(msg)
    got = b""
    while len(got) < len(msg):
        chunk = sock.recv(64)
        if not chunk:
            break
        got += chunk
    if got != msg:
        die("connection %d: echo %r instead of %r" % (i, got, msg))


def cmd_sequential(host, n):
    for i in range(int(n)):
        sock = connect(host, 7)
        ping_echo(sock, i)
        sock.shutdown(socket.SHUT_WR)
        if sock.recv(64) != b"":
            die("connection %d: data after the echo" % i)
        sock.close()
    print("ok: %s echo connections in sequence" % n)


def cmd_hold(host, n):
    socks = []
    for i in range(int(n)):
        socks.append(connect(host, 7))
    for i, sock in enumerate(socks):
        ping_echo(sock, i)
    print("held %d" % len(socks), flush=True)
    sys.stdin.read()
    for i, sock in enumerate(socks):
        sock.shutdown(socket.SHUT_WR)
        if sock.recv(64) != b"":
            die("connection %d: data after the echo" % i)
        sock.close()
    print("ok: %s echo connections held at once, then closed" % n)


def daytime_line(sock):
    got = b""
    while True:
        chunk = sock.recv(256)
        if not chunk:
            break
        got += chunk
    sock.close()
    if not got.endswith(b"\r\n") or len(got) < 10 or b"\n" in got[:-1]:
        die("daytime: %r is not one line" % got)
    return got


def cmd_daytime(host):
    got = daytime_line(connect(host, 13))
    print("ok: daytime %s" % got.decode(errors="replace").strip())


def cmd_daytime_again(host, sport, n):
    """The stack closes first and keeps TIME_WAIT: each new connection from
    the same port must be taken at once (under Linux's 1 s SYN retry)."""
    sport = int(sport)
    for i in range(int(n)):
        deadline = time.monotonic() + 5
        while True:
            sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            sock.settimeout(TIMEOUT)
            start = time.monotonic()
            try:
                sock.bind(("", sport))
                sock.connect((host, 13))
                break
            except OSError as e:
                sock.close()
                # Linux's own end of the last connection may not be gone yet.
                if e.errno not in (errno.EADDRINUSE, errno.EADDRNOTAVAIL) or start > deadline:
                    die("daytime from port %d, connection %d: %s" % (sport, i, e))
                time.sleep(0.01)
        daytime_line(sock)
        took = time.monotonic() - start
        if took > 0.5:
            die("daytime from port %d, connection %d took %.2f s" % (sport, i, took))
    print("ok: %s daytime connections in a row from port %d" % (n, sport))


def cmd_rate(host, port, seconds):
    port, seconds = int(port), float(seconds)
    sock = connect(host, port)
    buf = bytes(CHUNK)
    done, start = 0, time.monotonic()
    end = start + seconds
    if port == 9:
        while time.monotonic() < end:
            done += sock.send(buf)
    else:
        view = bytearray(CHUNK)
        while time.monotonic() < end:
            n = sock.recv_into(view)
            if n == 0:
                break
            done += n
    elapsed = time.monotonic() - start
    sock.close()
    print("%d" % (done / elapsed))


def cmd_serve():
    def serve(port, handle):
        lsock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        lsock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        lsock.bind(("0.0.0.0", port))
        lsock.listen(8)
        while True:
            conn, _ = lsock.accept()
            threading.Thread(target=handle, args=(conn,), daemon=True).start()

    def sink(conn):
        view = bytearray(CHUNK)
        while conn.recv_into(view):
            pass
        conn.close()

    def source(conn):
        buf = bytes(CHUNK)
        try:
            while True:
                conn.sendall(buf)
        except OSError:
            conn.close()

    threading.Thread(target=serve, args=(9, sink), daemon=True).start()
    threading.Thread(target=serve, args=(19, source), daemon=True).start()
    print("serving", flush=True)
    sys.stdin.read()


def checksum(data):
    if len(data) % 2:
        data += b"\0"
    s = sum(struct.unpack("!%dH" % (len(data) // 2), data))
    s = (s >> 16) + (s & 0xFFFF)
    s += s >> 16
    return ~s & 0xFFFF


def cmd_synflood(ifname, dst_mac, dst_ip, port, count, seconds):
    port, count, seconds = int(port), int(count), float(seconds)
    raw = socket.socket(socket.AF_PACKET, socket.SOCK_RAW)
    raw.bind((ifname, 0))
    src_mac = raw.getsockname()[4]
    dmac = bytes.fromhex(dst_mac.replace(":", ""))
    dip = socket.inet_aton(dst_ip)
    rng = random.Random(1)
    start = time.monotonic()
    for i in range(count):
        sip = socket.inet_aton("198.18.0.%d" % rng.randint(10, 250))
        sport = rng.randint(1024, 65535)
        tcp = struct.pack("!HHIIBBHHH", sport, port, rng.getrandbits(32), 0, 5 << 4, 0x02, 64240, 0, 0)
        pseudo = sip + dip + struct.pack("!BBH", 0, 6, len(tcp))
        tcp = tcp[:16] + struct.pack("!H", checksum(pseudo + tcp)) + tcp[18:]
        ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(tcp), i & 0xFFFF, 0, 64, 6, 0, sip, dip)
        ip = ip[:10] + struct.pack("!H", checksum(ip)) + ip[12:]
        raw.send(dmac + src_mac + b"\x08\x00" + ip + tcp)
        ahead = start + seconds * (i + 1) / count - time.monotonic()
        if ahead > 0:
            time.sleep(ahead)
    print("ok: %d spoofed SYNs sent in %.2f s" % (count, time.monotonic() - start))


def main():
    if len(sys.argv) < 2:
        die(__doc__)
    commands = {
        "discard": cmd_discard,
        "chargen": cmd_chargen,
        "echo": cmd_echo,
        "parallel": cmd_parallel,
        "sequential": cmd_sequential,
        "hold": cmd_hold,
        "daytime": cmd_daytime,
        "daytime-again": cmd_daytime_again,
        "rate": cmd_rate,
        "serve": cmd_serve,
        "synflood": cmd_synflood,
    }
    commands[sys.argv[1]](*sys.argv[2:])


if __name__ == "__main__":
    main()
