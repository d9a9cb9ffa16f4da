#!/usr/bin/env python3
"""Forwards Ethernet frames between two interfaces and reorders them
(standard library only): each frame is held back with probability P
(percent) until 1 to 3 later frames in the same direction have passed it,
or 1 ms has gone by. Runs until SIGTERM; prints its counts on exit.

  frame_reorder.py IF_A IF_B P SEED
"""
import random
import select
import signal
import socket
import sys
import time

ETH_P_ALL = 0x0003
PACKET_OUTGOING = 4
HOLD_S = 0.001


def open_raw(ifname):
    s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(ETH_P_ALL))
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8 << 20)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 8 << 20)
    s.bind((ifname, 0))
    s.setblocking(False)
    return s


def main():
    if_a, if_b, percent, seed = sys.argv[1], sys.argv[2], float(sys.argv[3]), int(sys.argv[4])
    a, b = open_raw(if_a), open_raw(if_b)
    peer = {a: b, b: a}
    held = {a: [], b: []}  # per input socket: [frame, frames still to pass, deadline]
    rng = random.Random(seed)
    counts = {"forwarded": 0, "reordered": 0}
    stop = []
    signal.signal(signal.SIGTERM, lambda *_: stop.append(1))
    print("frame_reorder: ready", flush=True)

    def send(out, frame):
        try:
            out.send(frame)
            counts["forwarded"] += 1
        except OSError:
            pass  # a full queue drops the frame, as a link would

    def release(src, passed, now):
        keep = []
        for item in held[src]:
            item[1] -= passed
            if item[1] <= 0 or item[2] <= now:
                send(peer[src], item[0])
            else:
                keep.append(item)
        held[src] = keep

    while not stop:
        timeout = HOLD_S if held[a] or held[b] else 0.2
        try:
            ready, _, _ = select.select([a, b], [], [], timeout)
        except InterruptedError:
            continue
        now = time.monotonic()
        for src in ready:
            for _ in range(64):
                try:
                    frame, addr = src.recvfrom(65536)
                except BlockingIOError:
                    break
                except OSError:
                    time.sleep(0.01)  # the link went down for a moment
                    break
                if addr[2] == PACKET_OUTGOING:
                    continue
                if rng.random() * 100 < percent:
                    held[src].append([frame, rng.randint(1, 3), now + HOLD_S])
                    counts["reordered"] += 1
                    continue
                send(peer[src], frame)
                release(src, 1, now)
        for src in (a, b):
            release(src, 0, now)
    print("frame_reorder: %(forwarded)d frames forwarded, %(reordered)d held back" % counts,
          flush=True)


if __name__ == "__main__":
    main()
