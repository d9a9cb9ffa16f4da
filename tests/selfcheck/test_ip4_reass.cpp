// IPv4 reassembly against hostile fragment sequences: a table of rows
// (teardrop, every kind of overlap, oversized totals, a second last
// fragment, another protocol under the same identification, reordering,
// duplicates, timer expiry, a flood past the buffer limit), each run
// through IPv4 input whole and then with each fragment in turn cut after
// every byte of its headers. Afterwards the timer has let everything go:
// no reassembly record, no held buffer, no leaked pbuf or heap block.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/ipv4/ip4_frag.hpp"
#include "packet_kit.hpp"
#include "oryn/icmp.h"
#include "oryn/igmp.h"
#include "oryn/ip4.h"
#include "oryn/ip4_frag.h"
#include "oryn/mem.h"
#include "oryn/memp.h"
#include "oryn/pbuf.h"
#include "oryn/stats.h"
#include "oryn/udp.h"
#include "test_registry.h"
#include "two_links_fixture.hpp"

namespace {

using namespace kit;
using namespace kit::two_links;

constexpr uint16_t kPort = 7777;

Bytes pattern(size_t n, uint8_t seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; i++)
        b[i] = static_cast<uint8_t>(i * 31 + seed);
    return b;
}

// A UDP datagram to A's port 7777 whose UDP part is `udp_len` bytes (a
// multiple of 8 keeps the fragment arithmetic plain).
Datagram udp_to_a(uint16_t id, size_t udp_len, uint8_t seed = 1, ip4_addr_t dest = kAddrA) {
    Datagram d;
    d.src = kPeerA;
    d.dest = dest;
    d.proto = IP_PROTO_UDP;
    d.id = id;
    d.payload = udp_segment(kPeerA, dest, 4000, kPort, pattern(udp_len - 8, seed));
    return d;
}

// One step of a row: a fragment of `d`'s payload [start, start + len),
// or (ticks above 0) that many reassembly timer ticks.
struct Step {
    Datagram d;
    size_t start = 0;
    size_t len = 0;
    bool more = false;
    int ticks = 0;
    int bend = -1; // >= 0: that payload byte of the fragment is flipped
};

Step frag(const Datagram &d, size_t start, size_t len, bool more) {
    Step s;
    s.d = d;
    s.start = start;
    s.len = len;
    s.more = more;
    return s;
}
Step bent(Step s, int at) {
    s.bend = at;
    return s;
}
Step ticks(int n) {
    Step s;
    s.ticks = n;
    return s;
}

Bytes fragment_bytes(const Step &s) {
    Datagram f = s.d;
    const size_t end = std::min(s.start + s.len, s.d.payload.size());
    f.payload.assign(s.d.payload.begin() + static_cast<long>(std::min(s.start, end)),
                     s.d.payload.begin() + static_cast<long>(end));
    f.payload.resize(s.len, 0xee);
    if (s.bend >= 0) f.payload[static_cast<size_t>(s.bend)] ^= 0xff;
    f.offset_field = static_cast<uint16_t>((s.start / 8) | (s.more ? IP_MF : 0));
    return build(f);
}

// What a run did, counted after the timer let everything go.
struct Outcome {
    std::vector<Bytes> delivered; // UDP payloads, in order
    uint32_t drop = 0, lenerr = 0, proterr = 0, memerr = 0, err = 0;
    uint32_t reasm_oks = 0, reasm_fails = 0;
    uint32_t time_exceeded = 0, unreachable = 0, ip_lenerr = 0, udp_lenerr = 0;

    bool operator==(const Outcome &) const = default;
};

std::vector<Bytes> *delivered_to = nullptr;

void on_udp(void *, struct udp_pcb *, struct pbuf *p, const ip_addr_t *, uint16_t) {
    Bytes b(p->tot_len);
    pbuf_copy_partial(p, b.data(), p->tot_len, 0);
    delivered_to->push_back(std::move(b));
    pbuf_free(p);
}

std::string describe(const Outcome &o) {
    char buf[256];
    std::snprintf(buf, sizeof buf,
                  "delivered %zu drop %u lenerr %u proterr %u memerr %u err %u oks %u fails %u "
                  "te %u unreach %u ip_lenerr %u udp_lenerr %u",
                  o.delivered.size(), o.drop, o.lenerr, o.proterr, o.memerr, o.err, o.reasm_oks,
                  o.reasm_fails, o.time_exceeded, o.unreachable, o.ip_lenerr, o.udp_lenerr);
    return buf;
}

// Runs the steps through IPv4 input on A, fragment `cut_frag` cut after
// `cut` bytes (0: none), then ages reassembly past its limit and checks
// that nothing is held or leaked.
Outcome run(const std::vector<Step> &steps, size_t cut_frag, size_t cut, const char *row) {
    const stats_ before = oryn_stats;
    const uint16_t pbuf_used = memp_pools[MEMP_PBUF]->stats->used;
    const uint16_t pool_used = memp_pools[MEMP_PBUF_POOL]->stats->used;
    const auto heap_used = oryn_stats.mem.used;
    Outcome o;
    delivered_to = &o.delivered;
    if_a.sent.clear();
    Chains chains;
    size_t n = 0;
    for (const Step &s : steps) {
        if (s.ticks > 0) {
            for (int i = 0; i < s.ticks; i++)
                ip_reass_tmr();
            continue;
        }
        const Bytes b = fragment_bytes(s);
        struct pbuf *p = n == cut_frag && cut != 0 && cut < b.size() ? chains.split_at(b, {cut})
                                                                     : chains.make(b);
        ck_assert_msg(p != nullptr, "%s: no pbuf for fragment %zu", row, n);
        ip4_input(p, &if_a.nif);
        n++;
    }
    for (int i = 0; i <= IP_REASS_MAXAGE + 1; i++)
        ip_reass_tmr();
    ck_assert_msg(oryn::ip4_reass_datagrams_held() == 0, "%s: a datagram is still held", row);
    ck_assert_msg(oryn::ip4_reass_pbufs_held() == 0, "%s: buffers still held", row);
    ck_assert_msg(memp_pools[MEMP_REASSDATA]->stats->used == 0, "%s: a record leaked", row);
    ck_assert_msg(memp_pools[MEMP_PBUF]->stats->used == pbuf_used, "%s: a pbuf leaked", row);
    ck_assert_msg(memp_pools[MEMP_PBUF_POOL]->stats->used == pool_used, "%s: a pool pbuf leaked",
                  row);
    ck_assert_msg(oryn_stats.mem.used == heap_used, "%s: heap memory leaked", row);

    const stats_ &a = oryn_stats;
    o.drop = a.ip_frag.drop - before.ip_frag.drop;
    o.lenerr = a.ip_frag.lenerr - before.ip_frag.lenerr;
    o.proterr = a.ip_frag.proterr - before.ip_frag.proterr;
    o.memerr = a.ip_frag.memerr - before.ip_frag.memerr;
    o.err = a.ip_frag.err - before.ip_frag.err;
    o.reasm_oks = a.mib2.ipreasmoks - before.mib2.ipreasmoks;
    o.reasm_fails = a.mib2.ipreasmfails - before.mib2.ipreasmfails;
    o.ip_lenerr = a.ip.lenerr - before.ip.lenerr;
    o.udp_lenerr = a.udp.lenerr - before.udp.lenerr;
    for (const Frame &f : if_a.sent) {
        if (f.size() < IP_HLEN + 8 || f[9] != IP_PROTO_ICMP) continue;
        if (f[IP_HLEN] == ICMP_TE && f[IP_HLEN + 1] == ICMP_TE_FRAG) o.time_exceeded++;
        if (f[IP_HLEN] == ICMP_DUR && f[IP_HLEN + 1] == ICMP_DUR_PROTO) o.unreachable++;
    }
    return o;
}

struct Row {
    const char *name;
    std::vector<Step> steps;
    std::vector<Bytes> delivered; // expected UDP payloads
    uint32_t drop, lenerr, proterr, memerr, err;
    uint32_t reasm_oks, reasm_fails, time_exceeded, unreachable;
    // The buffer limit counts pbufs, and a cut fragment takes two: rows
    // about the limit run whole only.
    bool split = true;
};

// What UDP delivers of `d`: its payload behind the 8-byte header.
Bytes udp_of(const Datagram &d) {
    return Bytes(d.payload.begin() + 8, d.payload.end());
}

std::vector<Row> build_rows() {
    std::vector<Row> rows;
    const Datagram d = udp_to_a(0x100, 48);     // fragments at 0, 16, 32
    const Datagram big = udp_to_a(0x101, 3000); // three of 1000 and more
    // clang-format off
    rows.push_back({"in order", {frag(d, 0, 16, true), frag(d, 16, 16, true), frag(d, 32, 16, false)},
                    {udp_of(d)}, 0, 0, 0, 0, 0, 1, 0, 0, 0});
    rows.push_back({"reversed", {frag(d, 32, 16, false), frag(d, 16, 16, true), frag(d, 0, 16, true)},
                    {udp_of(d)}, 0, 0, 0, 0, 0, 1, 0, 0, 0});
    rows.push_back({"large, out of order",
                    {frag(big, 1000, 1000, true), frag(big, 2000, 1000, false), frag(big, 0, 1000, true)},
                    {udp_of(big)}, 0, 0, 0, 0, 0, 1, 0, 0, 0});
    rows.push_back({"exact duplicate dropped alone",
                    {frag(d, 0, 16, true), frag(d, 16, 16, true), frag(d, 16, 16, true), frag(d, 32, 16, false)},
                    {udp_of(d)}, 1, 0, 0, 0, 0, 1, 0, 0, 0});
    rows.push_back({"duplicate last fragment dropped alone",
                    {frag(d, 32, 16, false), frag(d, 32, 16, false), frag(d, 0, 16, true), frag(d, 16, 16, true)},
                    {udp_of(d)}, 1, 0, 0, 0, 0, 1, 0, 0, 0});
    // Same span, other bytes: whichever came first, the datagram goes (the
    // last fragment then starts a datagram of its own, which times out).
    rows.push_back({"same span, other bytes",
                    {frag(d, 0, 16, true), bent(frag(d, 16, 16, true), 3), frag(d, 16, 16, true), frag(d, 32, 16, false)},
                    {}, 1, 0, 1, 0, 0, 0, 2, 0, 0});
    rows.push_back({"same span, other bytes, the other order",
                    {frag(d, 0, 16, true), frag(d, 16, 16, true), bent(frag(d, 16, 16, true), 3), frag(d, 32, 16, false)},
                    {}, 1, 0, 1, 0, 0, 0, 2, 0, 0});
    rows.push_back({"teardrop: second overlaps the first",
                    {frag(d, 0, 24, true), frag(d, 16, 32, false)},
                    {}, 1, 0, 1, 0, 0, 0, 1, 0, 0});
    rows.push_back({"tiny overlapping fragments",
                    {frag(d, 0, 8, true), frag(d, 0, 16, true), frag(d, 8, 40, false)},
                    {}, 1, 0, 1, 0, 0, 0, 2, 0, 0});
    rows.push_back({"new covers a held one",
                    {frag(d, 16, 8, true), frag(d, 8, 24, true)},
                    {}, 1, 0, 1, 0, 0, 0, 1, 0, 0});
    rows.push_back({"new inside a held one",
                    {frag(d, 8, 24, true), frag(d, 16, 8, true)},
                    {}, 1, 0, 1, 0, 0, 0, 1, 0, 0});
    rows.push_back({"overlaps the left edge",
                    {frag(d, 16, 16, true), frag(d, 8, 16, true)},
                    {}, 1, 0, 1, 0, 0, 0, 1, 0, 0});
    rows.push_back({"overlaps the right edge",
                    {frag(d, 16, 16, true), frag(d, 24, 24, false)},
                    {}, 1, 0, 1, 0, 0, 0, 1, 0, 0});
    rows.push_back({"same start, longer",
                    {frag(d, 0, 16, true), frag(d, 0, 24, true)},
                    {}, 1, 0, 1, 0, 0, 0, 1, 0, 0});
    rows.push_back({"second last fragment with another end",
                    {frag(d, 0, 16, true), frag(d, 32, 16, false), frag(d, 24, 16, false)},
                    {}, 1, 0, 1, 0, 0, 0, 1, 0, 0});
    rows.push_back({"data past the known end",
                    {frag(d, 16, 16, false), frag(d, 32, 16, true)},
                    {}, 1, 0, 1, 0, 0, 0, 1, 0, 0});
    rows.push_back({"last fragment before data held past it",
                    {frag(d, 32, 16, true), frag(d, 8, 16, false)},
                    {}, 1, 0, 1, 0, 0, 0, 1, 0, 0});
    rows.push_back({"last fragment ending past 65535",
                    {frag(d, 0, 16, true), frag(d, 65496, 24, false)},
                    {}, 1, 1, 0, 0, 0, 0, 1, 1, 0});
    rows.push_back({"middle fragment ending past 65535",
                    {frag(d, 65504, 24, true)},
                    {}, 1, 1, 0, 0, 0, 0, 0, 0, 0});
    rows.push_back({"last fragment ending at 65515",
                    {frag(d, 65512, 3, false)},
                    {}, 0, 0, 0, 0, 0, 0, 1, 0, 0});
    rows.push_back({"middle fragment not a multiple of 8",
                    {frag(d, 0, 16, true), frag(d, 16, 12, true), frag(d, 32, 16, false)},
                    {}, 1, 1, 0, 0, 0, 0, 1, 1, 0});
    {
        // Another transport under the same identification is another
        // datagram: both complete, neither disturbs the other.
        Datagram other = d;
        other.proto = 254;
        other.payload = pattern(48, 9);
        rows.push_back({"same id, another protocol",
                        {frag(d, 0, 16, true), frag(other, 0, 16, true), frag(other, 16, 32, false),
                         frag(d, 16, 32, false)},
                        {udp_of(d)}, 0, 0, 0, 0, 0, 2, 0, 0, 1});
    }
    rows.push_back({"held past the timer: one time exceeded",
                    {frag(d, 0, 16, true), frag(d, 32, 16, false)},
                    {}, 0, 0, 0, 0, 0, 0, 1, 1, 0});
    rows.push_back({"first fragment missing: no time exceeded",
                    {frag(d, 16, 16, true), frag(d, 32, 16, false)},
                    {}, 0, 0, 0, 0, 0, 0, 1, 0, 0});
    rows.push_back({"completed within the time",
                    {frag(d, 0, 16, true), ticks(IP_REASS_MAXAGE), frag(d, 16, 16, true), frag(d, 32, 16, false)},
                    {udp_of(d)}, 0, 0, 0, 0, 0, 1, 0, 0, 0});
    rows.push_back({"rest arrives after the time",
                    {frag(d, 0, 16, true), ticks(IP_REASS_MAXAGE + 1), frag(d, 16, 16, true), frag(d, 32, 16, false)},
                    {}, 0, 0, 0, 0, 0, 0, 2, 1, 0});
    {
        const Datagram bcast = udp_to_a(0x102, 48, 1, ip4(198, 18, 0, 255));
        rows.push_back({"broadcast datagram held past the timer: silent",
                        {frag(bcast, 0, 16, true), frag(bcast, 32, 16, false)},
                        {}, 0, 0, 0, 0, 0, 0, 1, 0, 0});
    }
    {
        // Eleven datagrams' first fragments: past the record pool each new
        // one frees the oldest, silently; those held time out, each with
        // its time exceeded.
        std::vector<Step> flood;
        for (uint16_t id = 1; id <= IP_REASS_MAX_PBUFS + 1; id++)
            flood.push_back(frag(udp_to_a(id, 48), 0, 16, true));
        rows.push_back({"flood of first fragments past the record pool", flood,
                        {}, 0, 0, 0, 0, 0, 0, IP_REASS_MAX_PBUFS + 1, MEMP_NUM_REASSDATA, 0, false});
        // Four datagrams of three buffers each: the fourth's second
        // fragment passes the buffer limit and frees the oldest datagram.
        std::vector<Step> by_buffers;
        for (uint16_t id = 1; id <= 4; id++)
            for (size_t i = 0; i < 3; i++)
                by_buffers.push_back(frag(udp_to_a(id, 48), i * 8, 8, true));
        rows.push_back({"buffer limit frees the oldest datagram", by_buffers,
                        {}, 0, 0, 0, 0, 0, 0, 4, 3, 0, false});
        // One datagram larger than the limit: what does not fit is dropped.
        std::vector<Step> huge;
        const Datagram h = udp_to_a(0x103, 8 * (IP_REASS_MAX_PBUFS + 2));
        for (size_t i = 0; i < IP_REASS_MAX_PBUFS + 2; i++)
            huge.push_back(frag(h, i * 8, 8, i + 1 < IP_REASS_MAX_PBUFS + 2));
        rows.push_back({"one datagram past the buffer limit", huge,
                        {}, 2, 0, 0, 2, 0, 0, 1, 1, 0, false});
    }
    rows.push_back({"empty fragment", {frag(d, 16, 0, true)}, {}, 1, 1, 0, 0, 0, 0, 0, 0, 0});
    // clang-format on
    return rows;
}

const std::vector<Row> &rows() {
    static const std::vector<Row> r = build_rows();
    return r;
}

START_TEST(reass_table) {
    const Row &row = rows()[static_cast<size_t>(_i)];
    add_both();
    struct udp_pcb *pcb = udp_new();
    ck_assert_ptr_nonnull(pcb);
    ck_assert_int_eq(udp_bind(pcb, IP4_ADDR_ANY, kPort), ERR_OK);
    udp_recv(pcb, on_udp, nullptr);

    Outcome want;
    want.delivered = row.delivered;
    want.drop = row.drop;
    want.lenerr = row.lenerr;
    want.proterr = row.proterr;
    want.memerr = row.memerr;
    want.err = row.err;
    want.reasm_oks = row.reasm_oks;
    want.reasm_fails = row.reasm_fails;
    want.time_exceeded = row.time_exceeded;
    want.unreachable = row.unreachable;

    const Outcome whole = run(row.steps, SIZE_MAX, 0, row.name);
    ck_assert_msg(whole == want, "%s: got %s, expected %s", row.name, describe(whole).c_str(),
                  describe(want).c_str());

    // Each fragment cut after every byte of its headers. Cut inside the IP
    // header, the fragment is IPv4's length drop, as if it never came; any
    // other cut (the UDP header of a first fragment included: UDP reads it
    // across pbufs) changes nothing.
    size_t n = 0;
    for (const Step &s : row.steps) {
        if (s.ticks > 0 || !row.split) continue;
        const Bytes b = fragment_bytes(s);
        std::vector<Step> without;
        size_t k = 0;
        for (const Step &t : row.steps) {
            if (t.ticks == 0 && k++ == n) continue;
            without.push_back(t);
        }
        Outcome absent = run(without, SIZE_MAX, 0, row.name);
        absent.ip_lenerr++;
        for (const auto &cuts : header_splits(b, Layer::ip)) {
            if (cuts.empty()) continue;
            const Outcome got = run(row.steps, n, cuts[0], row.name);
            const Outcome &expect = cuts[0] < IP_HLEN ? absent : whole;
            ck_assert_msg(got == expect,
                          "%s: fragment %zu cut after %zu bytes: got %s, expected %s", row.name, n,
                          cuts[0], describe(got).c_str(), describe(expect).c_str());
        }
        n++;
    }
    udp_remove(pcb);
    remove_both();
}
END_TEST

// The reassembled datagram's header: the first fragment's, with the whole
// length, no fragment fields and a fresh checksum.
START_TEST(reassembled_header) {
    Datagram d = udp_to_a(0x200, 48);
    d.ttl = 9;
    d.tos = 0x28;
    struct pbuf *whole = nullptr;
    for (const size_t start : {size_t{16}, size_t{0}, size_t{32}}) {
        Step s = frag(d, start, 16, start != 32);
        if (start != 0) s.d.ttl = 77; // only the first fragment's header counts
        ck_assert_ptr_null(whole);
        whole = ip4_reass(to_pbuf(fragment_bytes(s)));
    }
    ck_assert_ptr_nonnull(whole);
    Bytes got(whole->tot_len);
    pbuf_copy_partial(whole, got.data(), whole->tot_len, 0);
    ck_assert_msg(got == build(d), "reassembled datagram differs");
    pbuf_free(whole);
}
END_TEST

// A datagram to a joined group that never completes goes silently, as one
// to a broadcast does (RFC 1122 3.2.2).
START_TEST(group_datagram_times_out_silently) {
    TestNetif g = TestNetif::ip_level();
    g.flags |= NETIF_FLAG_IGMP;
    ck_assert_ptr_nonnull(g.add(kAddrA, kMask24, ip4(198, 18, 0, 254)));
    const ip4_addr_t group = ip4(239, 1, 2, 3);
    ck_assert_int_eq(igmp_joingroup_netif(&g.nif, &group), ERR_OK);
    g.sent.clear();
    const Datagram d = udp_to_a(0x300, 48, 1, group);
    const uint32_t fails = oryn_stats.mib2.ipreasmfails;
    ip4_input(to_pbuf(fragment_bytes(frag(d, 0, 16, true))), &g.nif);
    ck_assert_uint_eq(oryn::ip4_reass_datagrams_held(), 1);
    for (int i = 0; i <= IP_REASS_MAXAGE + 1; i++)
        ip_reass_tmr();
    ck_assert_uint_eq(oryn_stats.mib2.ipreasmfails - fails, 1);
    for (const Frame &f : g.sent)
        ck_assert_msg(f[9] != IP_PROTO_ICMP, "an ICMP message about a group datagram");
    netif_remove(&g.nif);
}
END_TEST

Suite *make_suite() {
    Suite *s = suite_create("ip4_reass");
    TCase *tc = tcase_create("ip4_reass");
    tcase_add_loop_test(tc, reass_table, 0, static_cast<int>(rows().size()));
    tcase_add_test(tc, reassembled_header);
    tcase_add_test(tc, group_datagram_times_out_silently);
    tcase_set_timeout(tc, 120);
    suite_add_tcase(s, tc);
    return s;
}

SuiteRegistrar reg(make_suite);

} // namespace
