#!/usr/bin/env python3
"""IGMP and group traffic from the Linux side (scapy, standard sockets).

  igmp_peer.py query DEV MAXRESP [REPORT_FROM GROUP]
        a v2 general query from 0.0.0.0 (MAXRESP in tenths of a second), and
        10 ms later, when given, a v2 report for GROUP from REPORT_FROM
  igmp_peer.py echo GROUP PORT IFADDR HOST EXPECT
        a datagram to GROUP:PORT out of IFADDR; EXPECT 1: HOST must echo it,
        0: nothing may come back
"""
import socket
import sys


def cmd_query(dev, maxresp, report_from=None, group=None):
    from scapy.all import Ether, IP, Raw, conf, sendp  # noqa: E402
    from scapy.contrib.igmp import IGMP  # noqa: E402
    conf.verb = 0
    ra = b"\x94\x04\x00\x00"
    q = IGMP(type=0x11, mrcode=int(maxresp), gaddr="0.0.0.0")
    frames = [Ether(dst="01:00:5e:00:00:01") / IP(src="0.0.0.0", dst="224.0.0.1", ttl=1, options=ra) / q]
    if report_from:
        r = IGMP(type=0x16, mrcode=0, gaddr=group)
        mac = "01:00:5e:%02x:%02x:%02x" % tuple(int(x) & m for x, m in zip(group.split(".")[1:], (0x7f, 0xff, 0xff)))
        frames.append(Ether(dst=mac) / IP(src=report_from, dst=group, ttl=1, options=ra) / r)
    # One call, 10 ms apart: the report follows the query closely.
    sendp(frames, iface=dev, inter=0.01)
    print("ok: query sent" + (" and a report from %s" % report_from if report_from else ""))


def cmd_echo(group, port, ifaddr, host, expect):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(ifaddr))
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 1)
    s.bind((ifaddr, 0))
    s.settimeout(0.5)
    got = False
    for _ in range(3):
        s.sendto(b"to the group", (group, int(port)))
        try:
            while True:
                data, src = s.recvfrom(2048)
                if src[0] == host and data == b"to the group":
                    got = True
                    break
        except socket.timeout:
            pass
        if got:
            break
    if got != (expect == "1"):
        print("FAIL: group echo %s" % ("came back" if got else "did not come back"), file=sys.stderr)
        sys.exit(1)
    print("ok: group echo %s" % ("came back" if got else "absent, as expected"))


def main(argv):
    cmds = {"query": cmd_query, "echo": cmd_echo}
    if len(argv) < 2 or argv[1] not in cmds:
        print(__doc__, file=sys.stderr)
        return 2
    cmds[argv[1]](*argv[2:])
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
