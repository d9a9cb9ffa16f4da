// IPv4 input, forwarding, ICMP and output beyond the IPv4 suite: a table of
// hostile datagrams (each must be dropped, counted as designed, freed
// exactly once, and read only inside its own bytes: the packets lie in
// exactly-sized host buffers, so the sanitized build sees any stray read),
// forwarding between two test interfaces, echo replies and the output
// family.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/mem_fault.hpp"
#include "packet_kit.hpp"
#include "oryn/icmp.h"
#include "oryn/ip.h"
#include "oryn/ip4.h"
#include "oryn/memp.h"
#include "oryn/netif.h"
#include "oryn/pbuf.h"
#include "oryn/stats.h"
#include "oryn/tcpip.h"
#include "oryn/udp.h"
#include "test_registry.h"
#include "two_links_fixture.hpp"

namespace {

using namespace kit;
// Hostile input arrives on A. Each case runs in its own child process.
using namespace kit::two_links;

// Counters the table looks at; every one must move exactly as expected.
struct Counts {
    uint32_t ip_recv, ip_drop, ip_lenerr, ip_chkerr, ip_err, ip_opterr, ip_proterr, ip_fw, ip_rterr;
    uint32_t inhdrerrors, indiscards, inaddrerrors, indelivers, outnoroutes, inunknownprotos;
    uint32_t icmp_recv, icmp_lenerr, icmp_err, icmp_chkerr, icmp_proterr, icmp_xmit, icmpinerrors;
};

Counts snapshot() {
    const stats_ &s = oryn_stats;
    return Counts{s.ip.recv,
                  s.ip.drop,
                  s.ip.lenerr,
                  s.ip.chkerr,
                  s.ip.err,
                  s.ip.opterr,
                  s.ip.proterr,
                  s.ip.fw,
                  s.ip.rterr,
                  s.mib2.ipinhdrerrors,
                  s.mib2.ipindiscards,
                  s.mib2.ipinaddrerrors,
                  s.mib2.ipindelivers,
                  s.mib2.ipoutnoroutes,
                  s.mib2.ipinunknownprotos,
                  s.icmp.recv,
                  s.icmp.lenerr,
                  s.icmp.err,
                  s.icmp.chkerr,
                  s.icmp.proterr,
                  s.icmp.xmit,
                  s.mib2.icmpinerrors};
}

// clang-format off
#define COUNT_FIELDS(X)                                                                            \
    X(ip_recv) X(ip_drop) X(ip_lenerr) X(ip_chkerr) X(ip_err) X(ip_opterr) X(ip_proterr)           \
    X(ip_fw) X(ip_rterr) X(inhdrerrors) X(indiscards) X(inaddrerrors) X(indelivers)                \
    X(outnoroutes) X(inunknownprotos) X(icmp_recv) X(icmp_lenerr) X(icmp_err) X(icmp_chkerr)       \
    X(icmp_proterr) X(icmp_xmit) X(icmpinerrors)
// clang-format on

void check_deltas(const char *row, const Counts &before, const Counts &after, const Counts &want) {
#define CHECK_ONE(f)                                                                               \
    ck_assert_msg(after.f - before.f == want.f, "%s: " #f " moved by %u, expected %u", row,        \
                  after.f - before.f, want.f);
    COUNT_FIELDS(CHECK_ONE)
#undef CHECK_ONE
}

// Buffers in use, to see that a packet was freed (a second free aborts).
struct InUse {
    uint16_t pbuf_ref, pbuf_pool;
    mem_size_t heap;
};
InUse in_use() {
    return InUse{oryn_stats.memp[MEMP_PBUF]->used, oryn_stats.memp[MEMP_PBUF_POOL]->used,
                 oryn_stats.mem.used};
}
void check_released(const char *row, const InUse &before) {
    while (tcpip_poll_message()) {
    }
    const InUse now = in_use();
    ck_assert_msg(now.pbuf_ref == before.pbuf_ref && now.pbuf_pool == before.pbuf_pool &&
                      now.heap == before.heap,
                  "%s: buffers not given back (ref %u->%u, pool %u->%u, heap %u->%u)", row,
                  before.pbuf_ref, now.pbuf_ref, before.pbuf_pool, now.pbuf_pool, before.heap,
                  now.heap);
}

// ---- the packets of the table -------------------------------------------------

Datagram to_a(uint8_t proto, Bytes payload) {
    Datagram d;
    d.src = kPeerA;
    d.dest = kAddrA;
    d.proto = proto;
    d.payload = std::move(payload);
    return d;
}

Bytes echo_to(ip4_addr_t dest) {
    Datagram d = to_a(IP_PROTO_ICMP, echo_request(8));
    d.dest = dest;
    return build(d);
}

Bytes hl_words(uint8_t words) {
    Bytes b = build(to_a(IP_PROTO_ICMP, echo_request(20)));
    b[0] = static_cast<uint8_t>(0x40 | words);
    return b;
}
Bytes hl_16() {
    return hl_words(4);
}
Bytes hl_0() {
    return hl_words(0);
}
Bytes hl_60_in_40() {
    Bytes b = build(to_a(IP_PROTO_ICMP, echo_request(12)));
    b[0] = 0x4f; // the length check comes before the checksum
    return b;
}
Bytes valid_echo() {
    return build(to_a(IP_PROTO_ICMP, echo_request(16)));
}
Bytes first_3() {
    Bytes b = valid_echo();
    b.resize(3);
    return b;
}
Bytes first_1() {
    Bytes b = valid_echo();
    b.resize(1);
    return b;
}
Bytes nothing() {
    return {};
}
Bytes total_len_above() {
    Bytes b = valid_echo();
    put16(&b[2], static_cast<uint16_t>(b.size() + 10));
    fix_chksum(b);
    return b;
}
Bytes total_len_max() {
    Bytes b = valid_echo();
    put16(&b[2], 0xffff);
    fix_chksum(b);
    return b;
}
Bytes total_len_below_header() {
    Bytes b = valid_echo();
    put16(&b[2], 10);
    fix_chksum(b);
    return b;
}
Bytes total_len_zero() {
    Bytes b = valid_echo();
    put16(&b[2], 0);
    fix_chksum(b);
    return b;
}
Bytes bad_chksum() {
    Bytes b = valid_echo();
    b[10] ^= 0x5a;
    return b;
}
Bytes version(uint8_t v) {
    Bytes b = valid_echo();
    b[0] = static_cast<uint8_t>((v << 4) | 5);
    fix_chksum(b);
    return b;
}
Bytes version_6() {
    return version(6);
}
Bytes version_0() {
    return version(0);
}
Bytes version_15() {
    return version(15);
}
// Options announced by the header length but cut off by the total length.
Bytes options_past_datagram() {
    Datagram d = to_a(IP_PROTO_ICMP, {});
    d.options = {0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x00};
    Bytes b = build(d);
    b.resize(24);
    put16(&b[2], 24);
    return b;
}
// An option whose own length byte points far past the header: a malformed
// header, dropped without reading past it.
Bytes option_length_past_header() {
    Datagram d = to_a(IP_PROTO_ICMP, echo_request(4));
    d.options = {0x44, 0xf0, 0x05, 0x00};
    return build(d);
}
Bytes ttl_for_b(uint8_t ttl, uint8_t proto) {
    Datagram d = to_a(proto, Bytes(12, 0x11));
    d.dest = kPeerB;
    d.ttl = ttl;
    return build(d);
}
Bytes ttl0_udp() {
    return ttl_for_b(0, IP_PROTO_UDP);
}
Bytes ttl1_udp() {
    return ttl_for_b(1, IP_PROTO_UDP);
}
Bytes ttl0_icmp() {
    return ttl_for_b(0, IP_PROTO_ICMP);
}
Bytes from(ip4_addr_t src) {
    Datagram d = to_a(IP_PROTO_ICMP, echo_request(8));
    d.src = src;
    return build(d);
}
Bytes src_limited_bcast() {
    return from(ip4(255, 255, 255, 255));
}
Bytes src_directed_bcast() {
    return from(ip4(198, 18, 0, 255));
}
Bytes src_multicast() {
    return from(ip4(224, 0, 0, 5));
}
Bytes icmp_2_bytes() {
    return build(to_a(IP_PROTO_ICMP, {8, 0}));
}
Bytes icmp_0_bytes() {
    return build(to_a(IP_PROTO_ICMP, {}));
}
Bytes echo_7_bytes() {
    Bytes m = echo_request(0);
    m.resize(7);
    return build(to_a(IP_PROTO_ICMP, m));
}
Bytes echo_directed_bcast() {
    return echo_to(ip4(198, 18, 0, 255));
}
Bytes echo_limited_bcast() {
    return echo_to(ip4(255, 255, 255, 255));
}
Bytes echo_bad_icmp_chksum() {
    Bytes m = echo_request(8);
    m[2] ^= 0x01;
    return build(to_a(IP_PROTO_ICMP, m));
}
Bytes unsupported_icmp_type() {
    Bytes m = echo_request(8);
    m[0] = ICMP_TS;
    put16(&m[2], 0);
    put16(&m[2], ref_chksum(m.data(), m.size()));
    return build(to_a(IP_PROTO_ICMP, m));
}
Bytes unknown_proto_bcast() {
    Datagram d = to_a(253, Bytes(11, 0x22));
    d.dest = ip4(198, 18, 0, 255);
    return build(d);
}
Bytes unknown_proto_multicast() {
    Datagram d = to_a(253, Bytes(11, 0x22));
    d.dest = ip4(239, 1, 2, 3);
    return build(d);
}
Bytes udp_port_cut_off() {
    Datagram d = to_a(IP_PROTO_UDP, {0x12, 0x34}); // source port only
    d.dest = ip4(10, 9, 9, 9);
    return build(d);
}
Bytes fragment_mf() {
    Datagram d = to_a(IP_PROTO_ICMP, echo_request(16));
    d.offset_field = IP_MF;
    return build(d);
}
Bytes fragment_offset() {
    Datagram d = to_a(IP_PROTO_ICMP, Bytes(16, 0x33));
    d.offset_field = 3;
    return build(d);
}
Bytes fragment_offset_max() {
    Datagram d = to_a(IP_PROTO_ICMP, Bytes(16, 0x33));
    d.offset_field = IP_MF | IP_OFFMASK;
    return build(d);
}

// One row: the datagram, how it is cut into pbufs (empty: one piece), what
// must be counted, and what the interfaces send in answer.
struct Row {
    const char *name;
    Bytes (*make)();
    std::vector<size_t> pieces;
    Counts want;
    size_t sent_a = 0;
    size_t sent_b = 0;
    // Fragments: reassembly may hold them; only freeing and silence count.
    bool fragment = false;
};

Counts lenerr() {
    Counts c{};
    c.ip_recv = c.ip_drop = c.ip_lenerr = c.indiscards = 1;
    return c;
}
Counts hdrerr_version() {
    Counts c{};
    c.ip_recv = c.ip_err = c.ip_drop = c.inhdrerrors = 1;
    return c;
}
Counts bad_source() {
    Counts c{};
    c.ip_recv = c.ip_drop = c.inaddrerrors = c.indiscards = 1;
    return c;
}
Counts icmp_delivered() {
    Counts c{};
    c.ip_recv = c.indelivers = c.icmp_recv = 1;
    return c;
}
Counts icmp_lenerr() {
    Counts c = icmp_delivered();
    c.icmp_lenerr = c.icmpinerrors = 1;
    return c;
}
Counts icmp_err() {
    Counts c = icmp_delivered();
    c.icmp_err = c.icmpinerrors = 1;
    return c;
}
Counts ttl_expired(bool icmp_sent) {
    Counts c{};
    c.ip_recv = c.inhdrerrors = 1;
    c.icmp_xmit = icmp_sent ? 1 : 0;
    return c;
}

const std::vector<Row> &rows() {
    static const std::vector<Row> table = [] {
        std::vector<Row> t;
        t.push_back({"header length 16", hl_16, {}, lenerr()});
        t.push_back({"header length 0", hl_0, {}, lenerr()});
        t.push_back({"header length 60 in a 40-byte packet", hl_60_in_40, {}, lenerr()});
        t.push_back({"header split over two pbufs", valid_echo, {10, 34}, lenerr()});
        t.push_back({"header split after 19 bytes", valid_echo, {19, 25}, lenerr()});
        t.push_back({"three bytes", first_3, {}, lenerr()});
        t.push_back({"one byte", first_1, {}, lenerr()});
        t.push_back({"empty packet", nothing, {0}, lenerr()});
        t.push_back({"total length above what arrived", total_len_above, {}, lenerr()});
        t.push_back({"total length 65535", total_len_max, {}, lenerr()});
        t.push_back({"total length inside the header", total_len_below_header, {}, lenerr()});
        t.push_back({"total length 0", total_len_zero, {}, lenerr()});
        {
            Counts c{};
            c.ip_recv = c.ip_chkerr = c.ip_drop = c.inhdrerrors = 1;
            t.push_back({"bad header checksum", bad_chksum, {}, c});
        }
        t.push_back({"version 6 to IPv4 input", version_6, {}, hdrerr_version()});
        t.push_back({"version 0", version_0, {}, hdrerr_version()});
        t.push_back({"version 15", version_15, {}, hdrerr_version()});
        t.push_back({"options past the datagram", options_past_datagram, {}, lenerr()});
        {
            Counts c{};
            c.ip_recv = c.ip_opterr = c.ip_drop = c.inhdrerrors = 1;
            t.push_back({"option length past the header", option_length_past_header, {}, c});
        }
        t.push_back({"TTL 0 when forwarding", ttl0_udp, {}, ttl_expired(true), 1, 0});
        t.push_back({"TTL 1 when forwarding", ttl1_udp, {}, ttl_expired(true), 1, 0});
        t.push_back({"TTL 0 ICMP when forwarding", ttl0_icmp, {}, ttl_expired(false), 0, 0});
        t.push_back({"source 255.255.255.255", src_limited_bcast, {}, bad_source()});
        t.push_back({"source directed broadcast", src_directed_bcast, {}, bad_source()});
        t.push_back({"source multicast", src_multicast, {}, bad_source()});
        t.push_back({"ICMP of 2 bytes", icmp_2_bytes, {}, icmp_lenerr()});
        t.push_back({"ICMP of 0 bytes", icmp_0_bytes, {}, icmp_lenerr()});
        t.push_back({"echo of 7 bytes", echo_7_bytes, {}, icmp_lenerr()});
        t.push_back({"echo to directed broadcast", echo_directed_bcast, {}, icmp_err()});
        t.push_back({"echo to 255.255.255.255", echo_limited_bcast, {}, icmp_err()});
        {
            Counts c = icmp_delivered();
            c.icmp_chkerr = c.icmpinerrors = 1;
            t.push_back({"echo with bad ICMP checksum", echo_bad_icmp_chksum, {}, c});
        }
        {
            Counts c = icmp_delivered();
            c.icmp_proterr = 1;
            t.push_back({"unsupported ICMP type", unsupported_icmp_type, {}, c});
        }
        {
            Counts c{};
            c.ip_recv = c.ip_proterr = c.ip_drop = c.inunknownprotos = 1;
            t.push_back({"unknown protocol to broadcast", unknown_proto_bcast, {}, c});
        }
        {
            // Not accepted (no group joined), and multicast is never forwarded.
            Counts c{};
            c.ip_recv = c.outnoroutes = 1;
            t.push_back({"unknown protocol to multicast", unknown_proto_multicast, {}, c});
        }
        {
            // The destination port is not in the packet: not taken as DHCP,
            // and 10.9.9.9 has no route.
            Counts c{};
            c.ip_recv = c.ip_rterr = c.outnoroutes = 1;
            t.push_back({"UDP cut before its destination port", udp_port_cut_off, {}, c});
        }
        Row frag{"fragment (more fragments)", fragment_mf, {}, {}};
        frag.fragment = true;
        t.push_back(frag);
        frag.name = "fragment (offset)";
        frag.make = fragment_offset;
        t.push_back(frag);
        frag.name = "fragment (largest offset)";
        frag.make = fragment_offset_max;
        t.push_back(frag);
        return t;
    }();
    return table;
}

struct Expect {
    Counts counts;
    size_t sent_a, sent_b;
};

// What a row must give when its datagram arrives cut after `cut` bytes (0:
// whole). A cut inside the IPv4 header, or inside the 4 bytes ICMP reads
// first, is that layer's length drop, the same at every such cut; any
// other cut gives the row's result.
Expect expected_at(const Row &r, const Bytes &b, size_t cut) {
    const Expect whole{r.want, r.sent_a, r.sent_b};
    if (cut == 0 || b.empty() || (b[0] >> 4) != 4) return whole; // version: the first byte
    const size_t hlen = std::max<size_t>(IP_HLEN, static_cast<size_t>(b[0] & 0x0f) * 4);
    if (cut < hlen) return {lenerr(), 0, 0};
    if (r.want.icmp_recv != 0 && cut < hlen + 4) return {icmp_lenerr(), 0, 0};
    return whole;
}

// One run of a row: its datagram in one pool pbuf (as a driver hands it
// over), or in exactly-sized pieces.
void run_row(const Row &r, const std::vector<size_t> *pieces, const Expect &want) {
    add_both();
    const Bytes bytes = r.make();
    Chains holder;
    const InUse before_bufs = in_use();
    const Counts before = snapshot();
    struct pbuf *p = pieces == nullptr ? to_pbuf(bytes) : holder.make(bytes, *pieces);
    ck_assert_ptr_nonnull(p);
    ck_assert_int_eq(ip4_input(p, &if_a.nif), ERR_OK);
    const Counts after = snapshot();
    std::string label = std::string(r.name) + (pieces == nullptr ? " (pool)" : " (pieces");
    if (pieces != nullptr) {
        for (size_t n : *pieces)
            label += " " + std::to_string(n);
        label += ")";
    }
    if (r.fragment) {
        ck_assert_uint_eq(after.ip_recv - before.ip_recv, 1);
        ck_assert_uint_eq(after.indelivers - before.indelivers, 0);
    } else {
        check_deltas(label.c_str(), before, after, want.counts);
    }
    ck_assert_msg(if_a.sent.size() == want.sent_a, "%s: A sent %zu", label.c_str(),
                  if_a.sent.size());
    ck_assert_msg(if_b.sent.size() == want.sent_b, "%s: B sent %zu", label.c_str(),
                  if_b.sent.size());
    // The current-datagram record is cleared on every way out.
    ck_assert_ptr_null(ip_data.cur_netif);
    ck_assert_ptr_null(ip_data.cur_ip4_hdr);
    ck_assert_uint_eq(ip_data.cur_hdr_len, 0);
    if (!r.fragment) check_released(label.c_str(), before_bufs);
    remove_both();
}

// Each row whole in a pool pbuf, whole in an exact buffer and cut in two
// after every byte of its headers; a row with pieces of its own, in those.
START_TEST(hostile_input) {
    const Row &r = rows()[static_cast<size_t>(_i)];
    const Bytes bytes = r.make();
    if (!r.pieces.empty()) {
        run_row(r, &r.pieces, {r.want, r.sent_a, r.sent_b});
        return;
    }
    run_row(r, nullptr, {r.want, r.sent_a, r.sent_b});
    for (const auto &cuts : header_splits(bytes, Layer::ip)) {
        std::vector<size_t> pieces{bytes.size()};
        if (!cuts.empty()) pieces = {cuts[0], bytes.size() - cuts[0]};
        run_row(r, &pieces, expected_at(r, bytes, cuts.empty() ? 0 : cuts[0]));
    }
}
END_TEST

// ICMP input entered directly, with a current-datagram record that IPv4
// input would never leave: too short a header, a message too short to hold
// type, code and checksum, and the plain echo reply.
START_TEST(icmp_input_direct) {
    add_both();
    struct Case {
        const char *name;
        uint16_t ip_hlen;
        Bytes msg;
        uint32_t lenerr, echo_replies;
    };
    const Case cases[] = {
        {"IP header length 16", 16, echo_request(8), 1, 0},
        {"IP header length 0", 0, echo_request(8), 1, 0},
        {"3 bytes", 20, {8, 0, 0}, 1, 0},
        {"echo reply", 20, {0, 0, 0xff, 0xff, 0, 0, 0, 0}, 0, 1},
    };
    for (const Case &c : cases) {
        Chains holder;
        const InUse before_bufs = in_use();
        const uint32_t lenerr = oryn_stats.icmp.lenerr;
        const uint32_t replies = oryn_stats.mib2.icmpinechoreps;
        ip_data.cur_netif = &if_a.nif;
        ip_data.cur_input_netif = &if_a.nif;
        ip_data.cur_hdr_len = c.ip_hlen;
        ip_addr_set_ip4_u32(&ip_data.cur_src, kPeerA.addr);
        ip_addr_set_ip4_u32(&ip_data.cur_dest, kAddrA.addr);
        icmp_input(holder.make(c.msg), &if_a.nif);
        ck_assert_msg(oryn_stats.icmp.lenerr - lenerr == c.lenerr, "%s", c.name);
        ck_assert_msg(oryn_stats.mib2.icmpinechoreps - replies == c.echo_replies, "%s", c.name);
        ck_assert_uint_eq(if_a.sent.size(), 0);
        check_released(c.name, before_bufs);
    }
}
END_TEST

// ---- forwarding -------------------------------------------------------------

START_TEST(forward_lowers_ttl_keeps_checksum) {
    add_both();
    Datagram d;
    d.src = kPeerA;
    d.dest = kPeerB;
    d.proto = IP_PROTO_UDP;
    d.ttl = 64;
    d.payload = Bytes(40, 0x5c);
    const Bytes in = build(d);
    const uint32_t fw = oryn_stats.ip.fw;
    const uint32_t forw = oryn_stats.mib2.ipforwdatagrams;
    const InUse before_bufs = in_use();
    ip4_input(to_pbuf(in), &if_a.nif);
    ck_assert_uint_eq(if_a.sent.size(), 0);
    ck_assert_uint_eq(if_b.sent.size(), 1);
    const Bytes &out = if_b.sent[0];
    ck_assert_uint_eq(out.size(), in.size());
    ck_assert_uint_eq(out[8], 63);
    ck_assert_uint_eq(ref_chksum(out.data(), IP_HLEN), 0);
    // Everything but TTL and checksum leaves as it came.
    Bytes expect = in;
    expect[8] = 63;
    expect[10] = out[10];
    expect[11] = out[11];
    ck_assert(out == expect);
    ck_assert_uint_eq(if_b.next_hops[0].addr, kPeerB.addr);
    ck_assert_uint_eq(oryn_stats.ip.fw - fw, 1);
    ck_assert_uint_eq(oryn_stats.mib2.ipforwdatagrams - forw, 1);
    check_released("forward", before_bufs);
    // The same wherever the datagram is cut behind its header; a cut
    // inside it is the length drop.
    for_each_split(in, Layer::ip, [&](struct pbuf *p, size_t cut, bool) {
        if_b.sent.clear();
        ip4_input(p, &if_a.nif);
        if (cut < IP_HLEN) {
            ck_assert_msg(if_b.sent.empty(), "cut %zu: forwarded", cut);
        } else {
            ck_assert_msg(if_b.sent.size() == 1 && if_b.sent[0] == expect, "cut %zu", cut);
        }
    });

    // The incremental update must hold for every TTL and for checksums at
    // the ends of the range, where the end-around carry matters.
    size_t n = 0;
    for (unsigned ttl = 2; ttl <= 255; ttl++) {
        for (unsigned id = 0; id < 0x10000; id += 0x1111) {
            d.ttl = static_cast<uint8_t>(ttl);
            d.id = static_cast<uint16_t>(id);
            const Bytes b = build(d);
            ip4_input(to_pbuf(b), &if_a.nif);
            const Bytes &o = if_b.sent.back();
            ck_assert_uint_eq(o[8], ttl - 1);
            ck_assert_msg(ref_chksum(o.data(), IP_HLEN) == 0, "ttl %u id %04x checksum %02x%02x",
                          ttl, id, o[10], o[11]);
            n++;
        }
    }
    ck_assert_uint_eq(if_b.sent.size(), n + 1);
}
END_TEST

START_TEST(forward_ttl_1_time_exceeded) {
    add_both();
    Datagram d;
    d.src = kPeerA;
    d.dest = kPeerB;
    d.proto = IP_PROTO_UDP;
    d.ttl = 1;
    d.payload = Bytes(30, 0x7e);
    const Bytes in = build(d);
    const uint32_t te = oryn_stats.mib2.icmpouttimeexcds;
    ip4_input(to_pbuf(in), &if_a.nif);
    ck_assert_uint_eq(if_b.sent.size(), 0);
    ck_assert_uint_eq(if_a.sent.size(), 1);
    ck_assert_uint_eq(oryn_stats.mib2.icmpouttimeexcds - te, 1);
    const Bytes &r = if_a.sent[0];
    ck_assert_uint_eq(r.size(), IP_HLEN + ICMP_HLEN + 28);
    ck_assert_uint_eq(ref_chksum(r.data(), IP_HLEN), 0);
    ck_assert_uint_eq(r[8], ICMP_TTL);
    ck_assert_uint_eq(r[9], IP_PROTO_ICMP);
    ck_assert_uint_eq(raw32(&r[12]), kAddrA.addr);
    ck_assert_uint_eq(raw32(&r[16]), kPeerA.addr);
    ck_assert_uint_eq(if_a.next_hops[0].addr, kPeerA.addr);
    const uint8_t *icmp = &r[IP_HLEN];
    ck_assert_uint_eq(icmp[0], ICMP_TE);
    ck_assert_uint_eq(icmp[1], ICMP_TE_TTL);
    ck_assert_uint_eq(ref_chksum(icmp, r.size() - IP_HLEN), 0);
    // The quote is the datagram as it arrived (TTL 1, its own checksum).
    ck_assert_int_eq(std::memcmp(icmp + ICMP_HLEN, in.data(), 28), 0);
}
END_TEST

// Datagrams that are not forwarded, each counted once as having no route.
START_TEST(forward_refusals) {
    add_both();
    struct Case {
        const char *name;
        ip4_addr_t dest;
        uint8_t pbuf_flags;
        bool b_down;
    };
    const Case cases[] = {
        {"link-local destination", ip4(169, 254, 1, 1), 0, false},
        {"no route", ip4(10, 1, 2, 3), 0, false},
        {"back out of the input interface", ip4(198, 18, 0, 77), 0, false},
        {"link-level broadcast", kPeerB, PBUF_FL_LL_BCAST, false},
        {"link-level multicast", kPeerB, PBUF_FL_LL_MCAST, false},
        {"reserved range", ip4(240, 0, 0, 1), 0, false},
        {"network 0", ip4(0, 1, 2, 3), 0, false},
        {"loopback", ip4(127, 0, 0, 9), 0, false},
        {"outgoing interface down", kPeerB, 0, true},
    };
    for (const Case &c : cases) {
        if (c.b_down) netif_set_down(&if_b.nif);
        Datagram d;
        d.src = kPeerA;
        d.dest = c.dest;
        d.proto = IP_PROTO_UDP;
        d.payload = Bytes(8, 1);
        struct pbuf *p = to_pbuf(build(d));
        p->flags = c.pbuf_flags;
        const uint32_t noroutes = oryn_stats.mib2.ipoutnoroutes;
        const uint32_t fw = oryn_stats.ip.fw;
        ip4_input(p, &if_a.nif);
        ck_assert_msg(oryn_stats.mib2.ipoutnoroutes - noroutes == 1, "%s", c.name);
        ck_assert_uint_eq(oryn_stats.ip.fw, fw);
        ck_assert_msg(if_a.sent.empty() && if_b.sent.empty(), "%s", c.name);
        if (c.b_down) netif_set_up(&if_b.nif);
    }
}
END_TEST

START_TEST(forward_df_too_big_for_mtu) {
    add_both();
    if_b.nif.mtu = 100;
    Datagram d;
    d.src = kPeerA;
    d.dest = kPeerB;
    d.proto = IP_PROTO_UDP;
    d.offset_field = IP_DF;
    d.payload = Bytes(180, 2);
    ip4_input(to_pbuf(build(d)), &if_a.nif);
    ck_assert_uint_eq(if_b.sent.size(), 0);
    ck_assert_uint_eq(if_a.sent.size(), 1);
    const Bytes &r = if_a.sent[0];
    ck_assert_uint_eq(r[IP_HLEN], ICMP_DUR);
    ck_assert_uint_eq(r[IP_HLEN + 1], ICMP_DUR_FRAG);
    ck_assert_uint_eq(raw32(&r[IP_HLEN + 4]), 0); // next-hop MTU left zero
}
END_TEST

// ---- acceptance ---------------------------------------------------------------

START_TEST(accept_rules) {
    add_both();
    // Weak host: B's address arriving on A is ours; the reply comes from it.
    Datagram d = to_a(IP_PROTO_ICMP, echo_request(8));
    d.dest = kAddrB;
    ip4_input(to_pbuf(build(d)), &if_a.nif);
    ck_assert_uint_eq(if_a.sent.size(), 1);
    ck_assert_uint_eq(raw32(&if_a.sent[0][12]), kAddrB.addr);
    if_a.sent.clear();

    // UDP to port 68 of an address we do not own is taken on the input
    // interface (a DHCP client before its address is bound), wherever the
    // port lies in the chain, and UDP delivers it wherever its header lies.
    Datagram u = to_a(IP_PROTO_UDP, {});
    u.dest = ip4(198, 18, 1, 99);
    u.payload = udp_segment(kPeerA, u.dest, 67, 68, {1, 2, 3, 4});
    const Bytes dhcp = build(u);
    struct udp_pcb *client = udp_new();
    ck_assert_int_eq(udp_bind(client, IP4_ADDR_ANY, 68), ERR_OK);
    static int client_got;
    client_got = 0;
    udp_recv(
        client,
        [](void *, struct udp_pcb *, struct pbuf *p, const ip_addr_t *, uint16_t) {
            client_got++;
            pbuf_free(p);
        },
        nullptr);
    for (const auto &cuts : header_splits(dhcp, Layer::ip)) {
        const size_t cut = cuts.empty() ? dhcp.size() : cuts[0];
        const uint32_t delivered = oryn_stats.mib2.ipindelivers;
        const uint32_t fw = oryn_stats.ip.fw;
        const uint32_t udp_lenerr = oryn_stats.udp.lenerr;
        client_got = 0;
        Chains chains;
        ip4_input(chains.split_at(dhcp, cuts), &if_a.nif);
        ck_assert_msg(oryn_stats.ip.fw == fw && if_b.sent.empty(), "cut %zu: forwarded", cut);
        ck_assert_uint_eq(oryn_stats.mib2.ipindelivers - delivered, cut >= IP_HLEN);
        ck_assert_uint_eq(oryn_stats.udp.lenerr - udp_lenerr, 0);
        ck_assert_int_eq(client_got, cut >= IP_HLEN);
    }
    udp_remove(client);
    uint32_t delivered = oryn_stats.mib2.ipindelivers;
    // Another port to the same address is forwarded to B instead.
    u.payload[3] = 0x45;
    ip4_input(to_pbuf(build(u)), &if_a.nif);
    ck_assert_uint_eq(oryn_stats.mib2.ipindelivers, delivered);
    ck_assert_uint_eq(if_b.sent.size(), 1);

    // An interface that is down accepts nothing for its address.
    netif_set_down(&if_a.nif);
    d.dest = kAddrA;
    delivered = oryn_stats.mib2.ipindelivers;
    ip4_input(to_pbuf(build(d)), &if_a.nif);
    ck_assert_uint_eq(oryn_stats.mib2.ipindelivers, delivered);
}
END_TEST

// ---- echo -------------------------------------------------------------------------

// Sends an echo request in `p` to A and returns the one reply.
Bytes echo_reply_for(struct pbuf *p) {
    if_a.sent.clear();
    ip4_input(p, &if_a.nif);
    ck_assert_uint_eq(if_a.sent.size(), 1);
    return if_a.sent[0];
}

void check_echo_reply(const Bytes &req, const Bytes &rep) {
    const size_t hlen = static_cast<size_t>(req[0] & 0x0f) * 4;
    ck_assert_uint_eq(rep.size(), be16(&req[2]));
    ck_assert_uint_eq(rep[0], req[0]);
    ck_assert_uint_eq(rep[1], req[1]);
    ck_assert_uint_eq(rep[8], ICMP_TTL);
    ck_assert_uint_eq(ref_chksum(rep.data(), hlen), 0);
    ck_assert_uint_eq(raw32(&rep[12]), raw32(&req[16]));
    ck_assert_uint_eq(raw32(&rep[16]), raw32(&req[12]));
    ck_assert_int_eq(std::memcmp(&rep[IP_HLEN], &req[IP_HLEN], hlen - IP_HLEN), 0); // options
    ck_assert_uint_eq(rep[hlen], ICMP_ER);
    ck_assert_uint_eq(ref_chksum(&rep[hlen], rep.size() - hlen), 0);
    ck_assert_int_eq(std::memcmp(&rep[hlen + 4], &req[hlen + 4], rep.size() - hlen - 4), 0);
}

START_TEST(echo_replies) {
    add_both();
    // 8 bytes, no data: an 8-byte reply.
    Bytes req = build(to_a(IP_PROTO_ICMP, echo_request(0)));
    Bytes rep = echo_reply_for(to_pbuf(req, PBUF_LAYER_IP));
    ck_assert_uint_eq(rep.size(), IP_HLEN + 8);
    check_echo_reply(req, rep);

    // With options and a type of service: both come back unchanged.
    Datagram d = to_a(IP_PROTO_ICMP, echo_request(33));
    d.tos = 0x28;
    d.options = {0x94, 0x04, 0x00, 0x00}; // router alert
    req = build(d);
    rep = echo_reply_for(to_pbuf(req, PBUF_LAYER_IP));
    check_echo_reply(req, rep);

    // Record route and timestamp come back too (RFC 1122 3.2.2.6).
    for (const Bytes &opts : {Bytes{7, 11, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0},
                              Bytes{0x44, 12, 5, 0x01, 0, 0, 0, 0, 0, 0, 0, 0},
                              Bytes{7, 7, 8, 198, 18, 0, 7, 1, 0x44, 8, 9, 0x10, 0, 0, 0, 1}}) {
        Datagram o = to_a(IP_PROTO_ICMP, echo_request(5));
        o.options = opts;
        const Bytes o_req = build(o);
        check_echo_reply(o_req, echo_reply_for(to_pbuf(o_req, PBUF_LAYER_IP)));
    }

    // No room in front (exact host buffer): answered from a copy, and the
    // copy's reply is the same as the in-place one.
    Chains holder;
    const Bytes from_copy = echo_reply_for(holder.make(req));
    ck_assert(from_copy == rep);
    // A received pool packet (link room only) is answered from a copy too.
    ck_assert(echo_reply_for(to_pbuf(req, PBUF_LAYER_RAW)) == rep);
    // Cut anywhere in its headers: the same reply once IP's header and
    // ICMP's first 4 bytes are in the first pbuf, else nothing.
    const size_t hlen = IP_HLEN + d.options.size();
    for_each_split(req, Layer::ip, [&](struct pbuf *p, size_t cut, bool) {
        if_a.sent.clear();
        ip4_input(p, &if_a.nif);
        if (cut < hlen + 4) {
            ck_assert_msg(if_a.sent.empty(), "cut %zu: answered", cut);
        } else {
            ck_assert_msg(if_a.sent.size() == 1 && if_a.sent[0] == rep, "cut %zu", cut);
        }
    });

    // Link-level fill after the datagram is cut off before ICMP sees it.
    Bytes padded = build(to_a(IP_PROTO_ICMP, echo_request(4)));
    const Bytes unpadded = padded;
    padded.insert(padded.end(), {0xee, 0xee, 0xee, 0xee, 0xee, 0xee});
    rep = echo_reply_for(to_pbuf(padded, PBUF_LAYER_IP));
    ck_assert_uint_eq(rep.size(), unpadded.size());
    check_echo_reply(unpadded, rep);

    // Checksum adjustment across the end-around carry: a request whose
    // checksum field is near 0xffff.
    for (uint16_t seq = 0; seq < 2000; seq++) {
        Bytes m = echo_request(2, 0x0000, seq);
        req = build(to_a(IP_PROTO_ICMP, m));
        check_echo_reply(req, echo_reply_for(to_pbuf(req, PBUF_LAYER_IP)));
    }
}
END_TEST

START_TEST(echo_copy_fails_without_memory) {
    add_both();
    const Bytes req = build(to_a(IP_PROTO_ICMP, echo_request(40)));
    Chains holder;
    const InUse before_bufs = in_use();
    const uint32_t err = oryn_stats.icmp.err;
    oryn::mem_fault_arm(1);
    ip4_input(holder.make(req), &if_a.nif);
    oryn::mem_fault_arm(0);
    ck_assert_uint_eq(oryn_stats.icmp.err - err, 1);
    ck_assert(if_a.sent.empty());
    check_released("echo copy without memory", before_bufs);
}
END_TEST

// ---- output -------------------------------------------------------------------

START_TEST(output_family) {
    add_both();
    const uint8_t data[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    auto payload = [&] {
        struct pbuf *p = pbuf_alloc(PBUF_LAYER_TRANSPORT, sizeof data, PBUF_HEAP);
        pbuf_take(p, data, sizeof data);
        return p;
    };

    // Routed, source filled in from the interface, identification counting.
    struct pbuf *p = payload();
    ck_assert_int_eq(ip4_output(p, nullptr, &kPeerB, 33, 0x10, IP_PROTO_UDP), ERR_OK);
    pbuf_free(p);
    p = payload();
    ck_assert_int_eq(ip4_output(p, IP4_ADDR_ANY4, &kPeerB, 33, 0x10, IP_PROTO_UDP), ERR_OK);
    pbuf_free(p);
    ck_assert_uint_eq(if_b.sent.size(), 2);
    for (const Bytes &o : if_b.sent) {
        ck_assert_uint_eq(o.size(), IP_HLEN + sizeof data);
        ck_assert_uint_eq(o[0], 0x45);
        ck_assert_uint_eq(o[1], 0x10);
        ck_assert_uint_eq(be16(&o[2]), o.size());
        ck_assert_uint_eq(be16(&o[6]), 0); // DF never set
        ck_assert_uint_eq(o[8], 33);
        ck_assert_uint_eq(o[9], IP_PROTO_UDP);
        ck_assert_uint_eq(ref_chksum(o.data(), IP_HLEN), 0);
        ck_assert_uint_eq(raw32(&o[12]), kAddrB.addr);
        ck_assert_uint_eq(raw32(&o[16]), kPeerB.addr);
    }
    ck_assert_uint_eq(static_cast<uint16_t>(be16(&if_b.sent[1][4]) - be16(&if_b.sent[0][4])), 1);

    // Without source substitution a missing source is sent as 0.0.0.0.
    p = payload();
    ck_assert_int_eq(ip4_output_if_src(p, nullptr, &kPeerB, 1, 0, 200, &if_b.nif), ERR_OK);
    pbuf_free(p);
    ck_assert_uint_eq(raw32(&if_b.sent.back()[12]), 0);

    // Options: padded to a word with zeros; more than 40 bytes refused.
    uint8_t opts[41] = {0x94, 0x04, 0x00, 0xaa}; // the 4th byte is not passed
    p = payload();
    ck_assert_int_eq(ip4_output_if_opt(p, nullptr, &kPeerB, 5, 0, 200, &if_b.nif, opts, 3), ERR_OK);
    pbuf_free(p);
    const Bytes &o = if_b.sent.back();
    ck_assert_uint_eq(o[0], 0x46);
    ck_assert_uint_eq(o.size(), 24 + sizeof data);
    ck_assert_uint_eq(o[20], 0x94);
    ck_assert_uint_eq(o[23], 0);
    ck_assert_uint_eq(ref_chksum(o.data(), 24), 0);
    const size_t sent_before = if_b.sent.size();
    p = payload();
    ck_assert_int_eq(ip4_output_if_opt(p, nullptr, &kPeerB, 5, 0, 200, &if_b.nif, opts, 41),
                     ERR_VAL);
    pbuf_free(p);

    // Room for 40 bytes of options but not for the header after them: the
    // call fails and the caller's packet is as it was, so that sending it
    // again (without options) carries only its own bytes.
    p = pbuf_alloc(PBUF_LAYER_RAW, static_cast<uint16_t>(59 + sizeof data), PBUF_HEAP);
    ck_assert_int_eq(pbuf_remove_header(p, 59), 0);
    pbuf_take(p, data, sizeof data);
    void *const payload_before = p->payload;
    const uint32_t discards = oryn_stats.mib2.ipoutdiscards;
    ck_assert_int_eq(
        ip4_output_if_opt(p, nullptr, &kPeerB, 5, 0, 200, &if_b.nif, opts, IP_OPTIONS_MAX_LEN),
        ERR_BUFFER);
    ck_assert_uint_eq(oryn_stats.mib2.ipoutdiscards - discards, 1);
    ck_assert_ptr_eq(p->payload, payload_before);
    ck_assert_uint_eq(p->tot_len, sizeof data);
    ck_assert_uint_eq(if_b.sent.size(), sent_before);
    ck_assert_int_eq(ip4_output_if(p, nullptr, &kPeerB, 5, 0, 200, &if_b.nif), ERR_OK);
    pbuf_free(p);
    ck_assert_uint_eq(if_b.sent.back().size(), IP_HLEN + sizeof data);
    ck_assert_int_eq(std::memcmp(&if_b.sent.back()[IP_HLEN], data, sizeof data), 0);
    if_b.sent.pop_back();

    // No room in front for the header.
    Chains holder;
    p = holder.make(Bytes(data, data + sizeof data));
    ck_assert_int_eq(ip4_output_if(p, nullptr, &kPeerB, 5, 0, 200, &if_b.nif), ERR_BUFFER);
    pbuf_free(p);

    // Header included: sent unchanged to the destination it names; too
    // short a packet is refused.
    Datagram d;
    d.src = kAddrB;
    d.dest = kPeerB;
    d.proto = 200;
    d.payload = Bytes(4, 9);
    const Bytes whole = build(d);
    p = to_pbuf(whole, PBUF_LAYER_LINK, PBUF_HEAP);
    ck_assert_int_eq(ip4_output_if(p, nullptr, ORYN_IP_HDRINCL, 0, 0, 0, &if_b.nif), ERR_OK);
    pbuf_free(p);
    ck_assert_uint_eq(if_b.sent.size(), sent_before + 1);
    ck_assert(if_b.sent.back() == whole);
    ck_assert_uint_eq(if_b.next_hops.back().addr, kPeerB.addr);
    p = to_pbuf(Bytes(19, 0x45), PBUF_LAYER_LINK, PBUF_HEAP);
    ck_assert_int_eq(ip4_output_if(p, nullptr, ORYN_IP_HDRINCL, 0, 0, 0, &if_b.nif), ERR_BUFFER);
    pbuf_free(p);

    // No route.
    const ip4_addr_t far = ip4(10, 0, 0, 1);
    p = payload();
    ck_assert_int_eq(ip4_output(p, nullptr, &far, 5, 0, 200), ERR_ROUTE);
    pbuf_free(p);
    ck_assert_uint_eq(if_b.sent.size(), sent_before + 1);
}
END_TEST

START_TEST(route_choice) {
    add_both();
    ck_assert_ptr_eq(ip4_route(&kPeerA), &if_a.nif);
    ck_assert_ptr_eq(ip4_route(&kPeerB), &if_b.nif);
    const ip4_addr_t far = ip4(10, 0, 0, 1);
    ck_assert_ptr_null(ip4_route(&far));
    netif_set_default(&if_a.nif);
    ck_assert_ptr_eq(ip4_route(&far), &if_a.nif);
    // The default is not used while its link is down.
    netif_set_link_down(&if_a.nif);
    ck_assert_ptr_null(ip4_route(&far));
    ck_assert_ptr_null(ip4_route(&kPeerA));
    netif_set_link_up(&if_a.nif);

    // A point-to-point interface (no broadcast flag) reaches its peer, the
    // gateway address, outside its own subnet.
    const ip4_addr_t peer = ip4(10, 0, 0, 1);
    netif_set_gw(&if_b.nif, &peer);
    ck_assert_ptr_eq(ip4_route(&peer), &if_a.nif); // B can broadcast: default
    netif_clear_flags(&if_b.nif, NETIF_FLAG_BROADCAST);
    ck_assert_ptr_eq(ip4_route(&peer), &if_b.nif);

    // Multicast goes to the default multicast interface when there is one.
    const ip4_addr_t group = ip4(239, 1, 1, 1);
    ck_assert_ptr_eq(ip4_route(&group), &if_a.nif);
    ip4_set_default_multicast_netif(&if_b.nif);
    ck_assert_ptr_eq(ip4_route(&group), &if_b.nif);
    // Removing that interface leaves no default multicast interface behind.
    netif_remove(&if_b.nif);
    ck_assert_ptr_eq(ip4_route(&group), &if_a.nif);
    netif_set_default(nullptr);
}
END_TEST

START_TEST(ip_input_dispatch) {
    ck_assert_int_eq(ip_input(nullptr, nullptr), ERR_VAL);
    add_both();
    // First nibble 6 is not IPv4 input's business.
    const uint32_t ip_recv = oryn_stats.ip.recv;
    Chains holder;
    const InUse before_bufs = in_use();
    ip_input(holder.make({0x60, 0, 0, 0, 0, 0, 59, 64}), &if_a.nif);
    ck_assert_uint_eq(oryn_stats.ip.recv, ip_recv);
    ip_input(holder.make(valid_echo()), &if_a.nif);
    ck_assert_uint_eq(oryn_stats.ip.recv - ip_recv, 1);
    check_released("ip_input", before_bufs);
}
END_TEST

START_TEST(error_quote_of_runt) {
    // icmp_dest_unreach on something shorter than an IPv4 header sends
    // nothing and reads nothing past it.
    add_both();
    Chains holder;
    struct pbuf *p = holder.make(Bytes(12, 0x45));
    const uint32_t errors = oryn_stats.mib2.icmpouterrors;
    icmp_dest_unreach(p, ICMP_DUR_PORT);
    pbuf_free(p);
    ck_assert_uint_eq(oryn_stats.mib2.icmpouterrors - errors, 1);
    ck_assert(if_a.sent.empty() && if_b.sent.empty());
}
END_TEST

Suite *make_suite() {
    Suite *s = suite_create("ip4_input");
    TCase *tc = tcase_create("ip4_input");
    tcase_add_loop_test(tc, hostile_input, 0, static_cast<int>(rows().size()));
    tcase_add_test(tc, icmp_input_direct);
    tcase_add_test(tc, forward_lowers_ttl_keeps_checksum);
    tcase_add_test(tc, forward_ttl_1_time_exceeded);
    tcase_add_test(tc, forward_refusals);
    tcase_add_test(tc, forward_df_too_big_for_mtu);
    tcase_add_test(tc, accept_rules);
    tcase_add_test(tc, echo_replies);
    tcase_add_test(tc, echo_copy_fails_without_memory);
    tcase_add_test(tc, output_family);
    tcase_add_test(tc, route_choice);
    tcase_add_test(tc, ip_input_dispatch);
    tcase_add_test(tc, error_quote_of_runt);
    tcase_set_timeout(tc, 60);
    suite_add_tcase(s, tc);
    return s;
}

SuiteRegistrar reg(make_suite);

} // namespace
