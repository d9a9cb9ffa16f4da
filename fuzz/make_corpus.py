#!/usr/bin/env python3
"""Writes the seed corpus of the fuzz targets: a few valid frames and
datagrams addressed to the fuzzing interface (198.18.0.1, MAC
02:00:5e:10:00:01) from a peer (198.18.0.2, 02:00:00:00:00:02). Each seed
starts with the split byte of fuzz/common.hpp: 0 (one pool pbuf), or a
count of cuts followed by their offsets."""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
OUR_MAC = bytes.fromhex("02005e100001")
PEER_MAC = bytes.fromhex("020000000002")
BCAST_MAC = b"\xff" * 6
OUR_IP = bytes([198, 18, 0, 1])
PEER_IP = bytes([198, 18, 0, 2])
BCAST_IP = bytes([198, 18, 0, 255])
ALLSYS_IP = bytes([224, 0, 0, 1])
GROUP_IP = bytes([239, 1, 2, 3])


def csum(data: bytes) -> int:
    if len(data) % 2:
        data += b"\0"
    s = sum(struct.unpack("!%dH" % (len(data) // 2), data))
    while s >> 16:
        s = (s & 0xFFFF) + (s >> 16)
    return ~s & 0xFFFF


def ip4(proto, payload, src=PEER_IP, dst=OUR_IP, ident=1, frag=0, ttl=64):
    hdr = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(payload), ident, frag, ttl, proto, 0, src, dst)
    hdr = hdr[:10] + struct.pack("!H", csum(hdr)) + hdr[12:]
    return hdr + payload


def udp(sport, dport, data, src=PEER_IP, dst=OUR_IP):
    length = 8 + len(data)
    pseudo = src + dst + struct.pack("!BBH", 0, 17, length)
    hdr = struct.pack("!HHHH", sport, dport, length, 0)
    c = csum(pseudo + hdr + data) or 0xFFFF
    return struct.pack("!HHHH", sport, dport, length, c) + data


def icmp_echo(ident, seq, data):
    hdr = struct.pack("!BBHHH", 8, 0, 0, ident, seq)
    c = csum(hdr + data)
    return struct.pack("!BBHHH", 8, 0, c, ident, seq) + data


def eth(dst, src, ethertype, payload):
    return dst + src + struct.pack("!H", ethertype) + payload


def arp(op, sha, spa, tha, tpa):
    return struct.pack("!HHBBH6s4s6s4s", 1, 0x0800, 6, 4, op, sha, spa, tha, tpa)


def tcp_record(flags, seq_off=0, ack_off=0, wnd=0xFFFF, opts=b"", data=b"", cut=0, port_sel=0):
    """One segment record of fuzz_tcp_input: numbers are offsets from what
    the stack last sent to the peer port."""
    assert len(opts) % 4 == 0 and len(opts) <= 40
    return (struct.pack("!BBhhHB", port_sel, flags, seq_off, ack_off, wnd, len(opts) // 4) + opts
            + struct.pack("!B", len(data)) + data + struct.pack("!B", cut))


def igmp(msg_type, maxresp, group, extra=b""):
    body = struct.pack("!BBH4s", msg_type, maxresp, 0, group) + extra
    c = csum(body)
    return body[:2] + struct.pack("!H", c) + body[4:]


def ip4_ra(proto, payload, src=PEER_IP, dst=OUR_IP, ttl=1):
    """A datagram with the router alert option, as IGMP carries it."""
    hdr = struct.pack("!BBHHHBBH4s4s", 0x46, 0, 24 + len(payload), 1, 0, ttl, proto, 0, src, dst)
    hdr += b"\x94\x04\x00\x00"
    hdr = hdr[:10] + struct.pack("!H", csum(hdr)) + hdr[12:]
    return hdr + payload


def frag_record(k, ident, offset_blocks, blocks, fill):
    return struct.pack("!BBHBB", k, ident, offset_blocks, blocks, fill)


def ip4_frag_seeds():
    MF = 1
    return {
        "in_order": frag_record(MF, 0, 0, 3, 1) + frag_record(0, 0, 3, 2, 25),
        "reversed": frag_record(0, 0, 3, 2, 25) + frag_record(MF, 0, 0, 3, 1),
        "overlap": frag_record(MF, 0, 0, 3, 1) + frag_record(0, 0, 2, 2, 17),
        "timer": frag_record(MF, 1, 0, 2, 1) + bytes([0x80 | 16]) + frag_record(0, 1, 2, 2, 17),
        "two_ids_split": frag_record(MF | 0x10, 0, 0, 2, 22) + frag_record(MF | 2, 0, 0, 2, 5)
        + frag_record(0, 0, 2, 1, 17) + frag_record(2, 0, 2, 1, 9),
        "broadcast": frag_record(MF | 0x08, 2, 0, 2, 1) + bytes([0x80 | 20]),
    }


def tcp_action(what, arg):
    return struct.pack("!BB", (what << 2) | 3, arg)


def tcp_input_seeds():
    FIN, SYN, RST, PSH, ACK = 0x01, 0x02, 0x04, 0x08, 0x10
    return {
        "in_order": tcp_record(ACK | PSH, data=b"hello") + tcp_record(ACK, seq_off=5, data=b"world"),
        "out_of_order": tcp_record(ACK, seq_off=10, data=b"x" * 10) + tcp_record(ACK, data=b"y" * 10),
        "fin": tcp_record(ACK | FIN, data=b"bye") + tcp_action(1, 15),
        "write_and_ack": tcp_action(2, 100) + tcp_record(ACK, ack_off=400) + tcp_record(ACK, ack_off=400)
        + tcp_record(ACK, ack_off=400) + tcp_record(ACK, ack_off=800),
        "rst_window": tcp_record(RST, seq_off=100) + tcp_record(RST),
        "syn_flood": b"".join(tcp_record(SYN, port_sel=1 | (i << 2), opts=b"\x02\x04\x05\xb4") for i in range(6)),
        "split_options": tcp_record(ACK, opts=b"\x01\x01\x08\x0a" + bytes(8), data=b"abc", cut=30),
        "active_open": tcp_action(7, 0x80) + tcp_record(SYN | ACK, ack_off=0, port_sel=0x42)
        + tcp_record(ACK | PSH, data=b"from the peer", port_sel=0x42),
        "active_open_refused": tcp_action(7, 0x80) + tcp_record(RST | ACK, port_sel=0x42),
        "close": tcp_action(4, 0) + tcp_record(ACK, ack_off=1) + tcp_record(FIN | ACK, ack_off=1) + tcp_action(1, 15),
    }


DHCP_CLIENT_MAC = bytes.fromhex("02005e100021")
DHCP_SERVER = bytes([198, 18, 5, 1])
DHCP_OFFERED = bytes([198, 18, 5, 100])
(OFFER, ACK, NAK) = (2, 5, 6)


def dhcp_reply(mtype, server=DHCP_SERVER, lease=3600, extra=b"", sname=b"", file=b""):
    """A server reply for fuzz_dhcp_input (xid and chaddr are set by the
    record's flags)."""
    fixed = struct.pack("!BBBBIHH4s4s4s4s", 2, 1, 6, 0, 0, 0, 0, b"\0" * 4, DHCP_OFFERED, b"\0" * 4,
                        b"\0" * 4)
    fixed += DHCP_CLIENT_MAC + b"\0" * 10 + sname.ljust(64, b"\0") + file.ljust(128, b"\0")
    opts = bytes([53, 1, mtype, 54, 4]) + server
    if mtype != NAK:
        opts += bytes([51, 4]) + struct.pack("!I", lease) + bytes([1, 4, 255, 255, 255, 0, 3, 4]) + DHCP_SERVER
        opts += bytes([6, 4, 198, 18, 5, 53])
    return fixed + struct.pack("!I", 0x63825363) + opts + extra + b"\xff"


def dhcp_record(msg, flags=0x18, cut=0):
    return bytes([flags]) + struct.pack("<H", len(msg)) + bytes([cut]) + msg


def dhcp_arp(op, sender_ip, flags=0x00):
    return bytes([0x02 | flags]) + arp(op, bytes.fromhex("02005e100099"), sender_ip, b"\0" * 6, DHCP_OFFERED)


def dhcp_input_seeds():
    """Records of fuzz_dhcp_input: a start state, then server replies, ARP
    packets, ticks and calls."""
    (SELECTING, REQUESTING, ADDR_CHECK, BOUND, RENEWING, REBINDING, REBOOTING, BACKING_OFF,
     INFORMING) = range(9)
    fine = lambda n: bytes([3, n])
    coarse = lambda n: bytes([4, n])
    call = lambda n: bytes([5, n])
    other = bytes([198, 18, 5, 2])
    overload = bytes([52, 1, 3])
    return {
        "selecting_offer": bytes([SELECTING]) + dhcp_record(dhcp_reply(OFFER)) + fine(3),
        "selecting_offer_split": bytes([SELECTING]) + dhcp_record(dhcp_reply(OFFER), cut=140) + fine(3),
        "requesting_ack_probe": bytes([REQUESTING]) + dhcp_record(dhcp_reply(ACK), cut=21) + fine(31) + fine(31),
        "requesting_ack_no_check": bytes([REQUESTING | 0x80]) + dhcp_record(dhcp_reply(ACK)) + coarse(40),
        "requesting_nak": bytes([REQUESTING]) + dhcp_record(dhcp_reply(NAK)) + fine(5),
        "requesting_foreign_ack": bytes([REQUESTING]) + dhcp_record(dhcp_reply(ACK, server=other)),
        "addr_check_conflict": bytes([ADDR_CHECK]) + dhcp_arp(2, DHCP_OFFERED, 0x08) + fine(25),
        "addr_check_own_probe": bytes([ADDR_CHECK]) + dhcp_arp(1, bytes(4), 0x18) + fine(31),
        "bound_defended_twice": bytes([BOUND]) + dhcp_arp(1, DHCP_OFFERED, 0x08) + fine(3)
        + dhcp_arp(1, DHCP_OFFERED, 0x08) + fine(25),
        "bound_renew_ack": bytes([BOUND]) + call(0) + dhcp_record(dhcp_reply(ACK), flags=0x38),
        "bound_release": bytes([BOUND]) + call(1) + fine(2),
        "renewing_ack_short_lease": bytes([RENEWING]) + dhcp_record(dhcp_reply(ACK, lease=1)) + coarse(3),
        "renewing_nak": bytes([RENEWING]) + dhcp_record(dhcp_reply(NAK), flags=0x38) + fine(20),
        "rebinding_other_server": bytes([REBINDING]) + dhcp_record(dhcp_reply(ACK, server=other)) + coarse(63),
        "rebinding_infinite": bytes([REBINDING]) + dhcp_record(dhcp_reply(ACK, lease=0xFFFFFFFF)) + coarse(63),
        "rebooting_ack": bytes([REBOOTING]) + dhcp_record(dhcp_reply(ACK)) + fine(31),
        "rebooting_nak": bytes([REBOOTING]) + dhcp_record(dhcp_reply(NAK)) + fine(5),
        "backing_off_then_offer": bytes([BACKING_OFF]) + fine(21) + dhcp_record(dhcp_reply(OFFER)),
        "informing_ack": bytes([INFORMING]) + dhcp_record(dhcp_reply(ACK)),
        "overloaded_ack": bytes([REQUESTING]) + dhcp_record(dhcp_reply(
            ACK, extra=overload, sname=bytes([58, 4, 0, 0, 0, 30, 255]),
            file=bytes([59, 4, 0, 0, 0, 50, 255]))) + coarse(63),
        "link_bounce": bytes([BOUND]) + call(3) + call(4) + dhcp_record(dhcp_reply(ACK)) + fine(31),
    }


def dns_name(name):
    out = b""
    for label in name.split("."):
        out += bytes([len(label)]) + label.encode()
    return out + b"\0"


def dns_rr(owner, rtype, data, ttl=300):
    return owner + struct.pack("!HHIH", rtype, 1, ttl, len(data)) + data


def dns_response(answers, qtype=1, flags=0x8180, name="www.example.com"):
    """A response to the query of fuzz_dns_recv (the identifier is patched in)."""
    head = struct.pack("!HHHHHH", 0, flags, 1, len(answers), 0, 0)
    return head + dns_name(name) + struct.pack("!HH", qtype, 1) + b"".join(answers)


def dns_recv_seeds():
    q = b"\xc0\x0c"
    return {
        "a": dns_response([dns_rr(q, 1, bytes([198, 18, 5, 5]))]),
        "cname_chain": dns_response([dns_rr(q, 5, dns_name("a.example.net")),
                                     dns_rr(dns_name("a.example.net"), 1, bytes([198, 18, 5, 6]))]),
        "nxdomain": dns_response([], flags=0x8183),
        "empty": dns_response([]),
        "aaaa_for_v6": dns_response([dns_rr(q, 28, bytes(15) + b"\x01")], qtype=28),
    }


def tcp_segment(sport, dport, seq, ack, flags, data=b"", opts=b"", src=PEER_IP, dst=OUR_IP):
    hdr_len = 20 + len(opts)
    hdr = struct.pack("!HHIIBBHHH", sport, dport, seq, ack, (hdr_len // 4) << 4, flags, 8192, 0, 0) + opts
    pseudo = src + dst + struct.pack("!BBH", 0, 6, hdr_len + len(data))
    c = csum(pseudo + hdr + data)
    return hdr[:16] + struct.pack("!H", c) + hdr[18:] + data


IP6_TEXT_SEEDS = {
    "all_zero": "::",
    "loopback": "::1",
    "link_local_zone": "fe80::b2a1:a2ff:fea3:a4a5%en0",
    "mapped": "::ffff:198.18.0.1",
    "full": "1:2:3:4:5:6:7:8",
    "ipv4_tail": "1::2:198.18.0.1",
    "two_runs": "2001:db8:0:0:1:0:0:1",
    "long_group": "12345::1",
    "two_gaps": "1::2::3",
    "triple_colon": ":::",
}


def main():
    ping = ip4(1, icmp_echo(0x1234, 1, bytes(range(32))))
    udp_echo = ip4(17, udp(40000, 7, b"hello oryn"))
    udp_closed = ip4(17, udp(40001, 9999, b"closed port"))
    udp_bcast = ip4(17, udp(40002, 7, b"broadcast"), dst=BCAST_IP)
    payload = udp(40003, 7, bytes(64))
    frag1 = ip4(17, payload[:40], ident=7, frag=0x2000)
    frag2 = ip4(17, payload[40:], ident=7, frag=40 // 8)
    ip_seeds = {
        "icmp_echo": ping,
        "udp_echo": udp_echo,
        "udp_closed_port": udp_closed,
        "udp_broadcast": udp_bcast,
        "fragment_first": frag1,
        "fragment_last": frag2,
        "tcp_syn_closed_port": ip4(6, tcp_segment(40004, 80, 1000, 0, 0x02, opts=b"\x02\x04\x05\xb4")),
        "tcp_ack_closed_port": ip4(6, tcp_segment(40005, 80, 1000, 777, 0x10, data=b"data")),
        "igmp_v2_query": ip4_ra(2, igmp(0x11, 100, bytes(4)), src=bytes(4), dst=ALLSYS_IP),
        "igmp_v1_query": ip4_ra(2, igmp(0x11, 0, bytes(4)), dst=ALLSYS_IP),
        "igmp_v3_query": ip4_ra(2, igmp(0x11, 0x8f, bytes(4), b"\x02\x7d\x00\x00"), dst=ALLSYS_IP),
        "igmp_group_query": ip4_ra(2, igmp(0x11, 10, GROUP_IP), dst=GROUP_IP),
        "igmp_report": ip4_ra(2, igmp(0x16, 0, GROUP_IP), src=bytes([198, 18, 0, 7]), dst=GROUP_IP),
        "igmp_short": ip4_ra(2, igmp(0x11, 10, bytes(4))[:7], dst=ALLSYS_IP),
    }
    eth_seeds = {name: eth(OUR_MAC, PEER_MAC, 0x0800, d) for name, d in ip_seeds.items()}
    eth_seeds["udp_broadcast"] = eth(BCAST_MAC, PEER_MAC, 0x0800, udp_bcast)
    eth_seeds["arp_request"] = eth(BCAST_MAC, PEER_MAC, 0x0806, arp(1, PEER_MAC, PEER_IP, b"\0" * 6, OUR_IP))
    eth_seeds["arp_reply"] = eth(OUR_MAC, PEER_MAC, 0x0806, arp(2, PEER_MAC, PEER_IP, OUR_MAC, OUR_IP))
    eth_seeds["vlan_icmp_echo"] = OUR_MAC + PEER_MAC + struct.pack("!HHH", 0x8100, 5, 0x0800) + ping
    # The same packets with their headers cut across pbufs: inside the IPv4
    # header, inside the UDP or ICMP header, and in three places.
    eth_cuts = {"udp_echo": [30, 38], "icmp_echo": [36], "arp_request": [20]}
    ip_cuts = {"udp_echo": [22], "icmp_echo": [10, 21, 23], "fragment_first": [19],
               "igmp_v3_query": [26, 30]}
    for target, seeds, cuts in (("ethernet_input", eth_seeds, eth_cuts), ("ip4_input", ip_seeds, ip_cuts)):
        d = os.path.join(HERE, "corpus", target)
        os.makedirs(d, exist_ok=True)
        for name, data in seeds.items():
            with open(os.path.join(d, name), "wb") as f:
                f.write(b"\0" + data)
        for name, at in cuts.items():
            with open(os.path.join(d, name + "_split"), "wb") as f:
                f.write(bytes([len(at)] + at) + seeds[name])
    # fuzz_dns_recv: the split byte also chooses the family (bits 2-3) and a
    # second server (bit 4).
    d = os.path.join(HERE, "corpus", "dns_recv")
    os.makedirs(d, exist_ok=True)
    for name, data in dns_recv_seeds().items():
        prefix = b"\x04" if name == "aaaa_for_v6" else b"\0"
        with open(os.path.join(d, name), "wb") as f:
            f.write(prefix + data)
        with open(os.path.join(d, name + "_split"), "wb") as f:
            f.write(bytes([(prefix[0] & ~3) | 2, 14, 30]) + data)
    # fuzz_ip4_frag and fuzz_tcp_input read records of their own, without
    # the split prefix.
    d = os.path.join(HERE, "corpus", "ip4_frag")
    os.makedirs(d, exist_ok=True)
    for name, data in ip4_frag_seeds().items():
        with open(os.path.join(d, name), "wb") as f:
            f.write(data)
    d = os.path.join(HERE, "corpus", "tcp_input")
    os.makedirs(d, exist_ok=True)
    for name, data in tcp_input_seeds().items():
        with open(os.path.join(d, name), "wb") as f:
            f.write(data)
    # So does fuzz_dhcp_input.
    d = os.path.join(HERE, "corpus", "dhcp_input")
    os.makedirs(d, exist_ok=True)
    for name, data in dhcp_input_seeds().items():
        with open(os.path.join(d, name), "wb") as f:
            f.write(data)
    # fuzz_ip6_addr_text reads the input as text, accepted and refused forms.
    d = os.path.join(HERE, "corpus", "ip6_addr_text")
    os.makedirs(d, exist_ok=True)
    for name, text in IP6_TEXT_SEEDS.items():
        with open(os.path.join(d, name), "wb") as f:
            f.write(text.encode())


if __name__ == "__main__":
    main()
