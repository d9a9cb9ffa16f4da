#!/usr/bin/env python3
"""Hostile IPv4 fragment sequences for the stack's reassembly (scapy).

  frag_hostile.py hostile HOST          teardrop, overlaps, oversized ends, a
                                        second last fragment, bent duplicates,
                                        odd lengths, options, a flood
  frag_hostile.py missing HOST ID       the first fragment of an echo request alone
  frag_hostile.py udp_first TO ID       the first fragment of a UDP datagram alone
"""
import sys

from scapy.all import IP, UDP, ICMP, Raw, IPOption_RR, conf, send  # noqa: E402

conf.verb = 0


def frag(dst, ident, offset_bytes, payload, more, proto=17, **kw):
    flags = "MF" if more else 0
    return IP(dst=dst, id=ident, proto=proto, flags=flags, frag=offset_bytes // 8, **kw) / Raw(payload)


def udp_bytes(dst, size, ident):
    pkt = IP(dst=dst, id=ident) / UDP(sport=40000, dport=7) / Raw(b"h" * size)
    return bytes(pkt[UDP])


def cmd_hostile(dst):
    pkts = []
    data = udp_bytes(dst, 40, 0x3000)  # 48 bytes of UDP
    # Teardrop: the second fragment starts inside the first.
    pkts += [frag(dst, 0x3001, 0, data[:24], True), frag(dst, 0x3001, 16, data[16:], False)]
    # Tiny overlapping fragments.
    pkts += [frag(dst, 0x3002, 0, data[:8], True), frag(dst, 0x3002, 0, data[:16], True),
             frag(dst, 0x3002, 8, data[8:], False)]
    # Ends past 65515, with and without MF.
    pkts += [frag(dst, 0x3003, 65512, b"x" * 100, False), frag(dst, 0x3004, 65504, b"x" * 48, True)]
    # A second last fragment with another end.
    pkts += [frag(dst, 0x3005, 32, data[32:], False), frag(dst, 0x3005, 24, data[24:40], False)]
    # The same span twice with other bytes.
    pkts += [frag(dst, 0x3006, 16, data[16:32], True), frag(dst, 0x3006, 16, b"Z" * 16, True)]
    # A middle fragment that is not a multiple of 8, an empty one, options.
    pkts += [frag(dst, 0x3007, 8, b"y" * 12, True), frag(dst, 0x3008, 8, b"", True),
             frag(dst, 0x3009, 8, b"o" * 16, True, options=[IPOption_RR()])]
    # Data past the known end, and a last fragment below held data.
    pkts += [frag(dst, 0x300a, 16, data[16:32], False), frag(dst, 0x300a, 32, data[32:], True)]
    pkts += [frag(dst, 0x300b, 32, data[32:], True), frag(dst, 0x300b, 8, data[8:24], False)]
    # A flood of middle fragments of 40 datagrams: far past the buffer limit.
    pkts += [frag(dst, 0x3100 + i, 8, b"f" * 64, True) for i in range(40)]
    send(pkts, inter=0.001)
    print("ok: %d hostile fragments sent" % len(pkts))


def cmd_missing(dst, ident):
    echo = bytes(ICMP(type=8, id=0x4242, seq=1) / Raw(b"m" * 40))
    send(frag(dst, int(ident, 0), 0, echo[:16], True, proto=1))
    print("ok: first fragment of echo id %s sent" % ident)


def cmd_udp_first(dst, ident):
    data = udp_bytes(dst, 40, int(ident, 0))
    send(frag(dst, int(ident, 0), 0, data[:16], True))
    print("ok: first fragment of UDP id %s sent to %s" % (ident, dst))


def main(argv):
    cmds = {"hostile": cmd_hostile, "missing": cmd_missing, "udp_first": cmd_udp_first}
    if len(argv) < 2 or argv[1] not in cmds:
        print(__doc__, file=sys.stderr)
        return 2
    cmds[argv[1]](*argv[2:])
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
