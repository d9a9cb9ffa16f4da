// IGMP on an IP-level test interface: a table of queries and reports as
// they arrive (version 1, 2 and 3 queries, short messages, bad checksums,
// sources off the link), each run whole and with the message cut after
// every byte of it, and the membership rules around joins and leaves: what
// is sent, when, and how it is addressed.
#include <cstdint>
#include <cstring>
#include <vector>

#include "packet_kit.hpp"
#include "oryn/igmp.h"
#include "oryn/ip4.h"
#include "oryn/memp.h"
#include "oryn/netif.h"
#include "oryn/pbuf.h"
#include "oryn/stats.h"
#include "test_registry.h"

namespace {

using namespace kit;

// Feeds hand-built IGMP datagrams into the stack through ip4_input, advances time with igmp_tmr
// and checks what the host sends back, which counters move and whether buffers come home. Table
// rows flow from build_rows through run_row, which compares counter differences and the ticks at
// which reports left; the remaining tests script joins and leaves step by step. They share one
// capturing interface, test_if, and the stack's global statistics and pools, so a test adds the
// interface first, empties the captured frames before counting new ones and removes the interface
// at the end.
const ip4_addr_t kOwn = ip4(198, 18, 0, 1);
const ip4_addr_t kRouter = ip4(198, 18, 0, 254);
const ip4_addr_t kOtherHost = ip4(198, 18, 0, 7);
const ip4_addr_t kGroup = ip4(239, 1, 2, 3);
const ip4_addr_t kAllSystems = ip4(224, 0, 0, 1);
const ip4_addr_t kAllRouters = ip4(224, 0, 0, 2);

TestNetif test_if;

void add_igmp_if() {
    test_if = TestNetif::ip_level();
    // The flag is set before add, so the interface already has IGMP enabled when the stack first
    // sees it.
    test_if.flags |= NETIF_FLAG_IGMP;
    ck_assert_ptr_nonnull(test_if.add(kOwn, ip4(255, 255, 255, 0), kRouter));
}

// An IGMP message: type, max response, group, then `extra` bytes (a
// version 3 query's rest); the checksum over all of it unless `bad_sum`.
Bytes igmp_msg(uint8_t type, uint8_t maxresp, ip4_addr_t group, Bytes extra = {},
               bool bad_sum = false) {
    // The message starts zero-filled, so the checksum field at bytes 2 and 3 is zero while
    // ref_chksum runs over it.
    Bytes m(8 + extra.size(), 0);
    m[0] = type;
    m[1] = maxresp;
    std::memcpy(&m[4], &group.addr, 4);
    for (size_t i = 0; i < extra.size(); i++)
        m[8 + i] = extra[i];
    put16(&m[2], ref_chksum(m.data(), m.size()));
    // The bit is flipped after the sum is stored, so only the checksum is wrong and the rest of
    // the message stays valid.
    if (bad_sum) m[2] ^= 0x01;
    return m;
}

Bytes igmp_datagram(const Bytes &msg, ip4_addr_t src, ip4_addr_t dest) {
    Datagram d;
    d.src = src;
    d.dest = dest;
    d.proto = IP_PROTO_IGMP;
    d.ttl = 1;
    // The router alert option: type 0x94, length 4, value 0. It lengthens the IP header from 20 to
    // 24 bytes, the length run_row relies on when it places a cut.
    d.options = {0x94, 0x04, 0x00, 0x00};
    d.payload = msg;
    return build(d);
}

// The reports this host sent for kGroup, with the tick each left at.
struct Sent {
    std::vector<int> report_ticks;
    size_t leaves = 0;
};

void collect(Sent &s, int tick) {
    for (const Frame &f : test_if.sent) {
        // The low four bits of the first byte give the header length in 32-bit words: 0x46 means 6
        // * 4 = 24 bytes, so the IGMP type is at f[24].
        const size_t hlen = static_cast<size_t>(f[0] & 0x0f) * 4;
        if (f[9] != IP_PROTO_IGMP || f.size() < hlen + 8) continue;
        // Bytes 16 to 19 are the IP destination. A report for another group is passed over, while
        // a leave is counted whatever its destination.
        if (f[hlen] == IGMP_V2_MEMB_REPORT && raw32(&f[16]) == kGroup.addr) {
            s.report_ticks.push_back(tick);
        }
        if (f[hlen] == IGMP_LEAVE_GROUP) s.leaves++;
    }
    // Emptying the list after each tick ties a frame to the one tick it left at and keeps it from
    // being counted twice.
    test_if.sent.clear();
}

struct IgmpCounts {
    // The order matters: the rows, igmp_counts and minus all fill this struct by position. For
    // example {1, 1, 0, ...} expects one message received and one dropped.
    uint16_t recv, drop, chkerr, lenerr, proterr, rx_v1, rx_group, rx_general, rx_report;
    bool operator==(const IgmpCounts &) const = default;
};

IgmpCounts igmp_counts() {
    const stats_igmp &s = oryn_stats.igmp;
    return {s.recv,  s.drop,     s.chkerr,     s.lenerr,   s.proterr,
            s.rx_v1, s.rx_group, s.rx_general, s.rx_report};
}

IgmpCounts minus(const IgmpCounts &a, const IgmpCounts &b) {
    // The subtraction is done in int and cut back to 16 bits, so a counter that wraps in between
    // still gives the right difference: from 65535 to 0 is -65535, which becomes 1.
    return {static_cast<uint16_t>(a.recv - b.recv),
            static_cast<uint16_t>(a.drop - b.drop),
            static_cast<uint16_t>(a.chkerr - b.chkerr),
            static_cast<uint16_t>(a.lenerr - b.lenerr),
            static_cast<uint16_t>(a.proterr - b.proterr),
            static_cast<uint16_t>(a.rx_v1 - b.rx_v1),
            static_cast<uint16_t>(a.rx_group - b.rx_group),
            static_cast<uint16_t>(a.rx_general - b.rx_general),
            static_cast<uint16_t>(a.rx_report - b.rx_report)};
}

struct Input {
    Bytes msg;
    ip4_addr_t src;
    ip4_addr_t dest;
};

struct Row {
    const char *name;
    std::vector<Input> inputs;
    // The total change over all inputs of the row, not the change per input.
    IgmpCounts want;
    int reports;    // reports for kGroup after the inputs
    // Not consulted when no report is expected, so those rows leave it at 0.
    int within = 0; // ... all sent by this tick
};

std::vector<Row> build_rows() {
    const Bytes v3_rest = {0x02, 125, 0x00, 0x00}; // QRV 2, QQIC 125 s, no sources
    const ip4_addr_t zero = ip4(0, 0, 0, 0);
    std::vector<Row> r;
    // clang-format off
    r.push_back({"v2 general query", {{igmp_msg(0x11, 100, zero), kRouter, kAllSystems}},
                 {1, 0, 0, 0, 0, 0, 0, 1, 0}, 1, 100});
    r.push_back({"v2 general query from 0.0.0.0", {{igmp_msg(0x11, 20, zero), zero, kAllSystems}},
                 {1, 0, 0, 0, 0, 0, 0, 1, 0}, 1, 20});
    // A zero max response field marks version 1, which carries no deadline of its own. It counts
    // as rx_v1 and not as rx_general.
    r.push_back({"v1 query (max response 0): within 10 ticks",
                 {{igmp_msg(0x11, 0, zero), kRouter, kAllSystems}},
                 {1, 0, 0, 0, 0, 1, 0, 0, 0}, 1, 10});
    r.push_back({"v3 general query", {{igmp_msg(0x11, 20, zero, v3_rest), kRouter, kAllSystems}},
                 {1, 0, 0, 0, 0, 0, 0, 1, 0}, 1, 20});
    // With the top bit set the byte is a small float: 0x8f has exponent 0 and mantissa 15, so (15
    // + 16) << (0 + 3) = 248 ticks.
    r.push_back({"v3 query, floating-point max response (0x8f: 248)",
                 {{igmp_msg(0x11, 0x8f, zero, v3_rest), kRouter, kAllSystems}},
                 {1, 0, 0, 0, 0, 0, 0, 1, 0}, 1, 248});
    r.push_back({"group-specific query to the group", {{igmp_msg(0x11, 10, kGroup), kRouter, kGroup}},
                 {1, 0, 0, 0, 0, 0, 1, 0, 0}, 1, 10});
    r.push_back({"group-specific query to all-systems", {{igmp_msg(0x11, 10, kGroup), kRouter, kAllSystems}},
                 {1, 0, 0, 0, 0, 0, 1, 0, 0}, 1, 10});
    r.push_back({"group-specific query to all-systems, group not joined",
                 {{igmp_msg(0x11, 10, ip4(239, 9, 9, 9)), kRouter, kAllSystems}},
                 {1, 1, 0, 0, 0, 0, 0, 0, 0}, 0});
    // The group is joined, so the datagram gets as far as IGMP and is refused there as a protocol
    // error rather than dropped for its address.
    r.push_back({"general query not to all-systems",
                 {{igmp_msg(0x11, 10, zero), kRouter, kGroup}},
                 {1, 0, 0, 0, 1, 0, 0, 0, 0}, 0});
    Bytes seven = igmp_msg(0x11, 10, zero);
    // The byte cut off is zero, and an odd length is summed as if padded with zero, so the
    // checksum still holds and the length is the only thing wrong.
    seven.resize(7);
    r.push_back({"7-byte message", {{seven, kRouter, kAllSystems}},
                 {1, 0, 0, 1, 0, 0, 0, 0, 0}, 0});
    r.push_back({"bad checksum", {{igmp_msg(0x11, 10, zero, {}, true), kRouter, kAllSystems}},
                 {1, 0, 1, 0, 0, 0, 0, 0, 0}, 0});
    {
        // The checksum covers the whole message, not its first 8 bytes.
        Bytes m = igmp_msg(0x11, 10, zero, v3_rest);
        // Byte 9 is the query interval, turned from 125 to 61 after the checksum was stored.
        m[9] ^= 0x40;
        r.push_back({"v3 query, bytes past the eighth bent", {{m, kRouter, kAllSystems}},
                     {1, 0, 1, 0, 0, 0, 0, 0, 0}, 0});
    }
    r.push_back({"query from a source off the link",
                 {{igmp_msg(0x11, 10, zero), ip4(203, 0, 113, 9), kAllSystems}},
                 {1, 1, 0, 0, 0, 0, 0, 0, 0}, 0});
    // The query leaves our report pending; the other host's report arrives before any tick has
    // run, so ours must never be sent.
    r.push_back({"another host's report cancels ours",
                 {{igmp_msg(0x11, 100, zero), kRouter, kAllSystems},
                  {igmp_msg(0x16, 0, kGroup), kOtherHost, kGroup}},
                 {2, 0, 0, 0, 0, 0, 0, 1, 1}, 0});
    // The foreign report counts as a drop and not as rx_report, and our pending report still goes
    // out within the query's 100 ticks.
    r.push_back({"report from off the link cancels nothing",
                 {{igmp_msg(0x11, 100, zero), kRouter, kAllSystems},
                  {igmp_msg(0x16, 0, kGroup), ip4(203, 0, 113, 9), kGroup}},
                 {2, 1, 0, 0, 0, 0, 0, 1, 0}, 1, 100});
    r.push_back({"unexpected type (a v3 report)", {{igmp_msg(0x22, 0, zero), kOtherHost, kAllSystems}},
                 {1, 0, 0, 0, 1, 0, 0, 0, 0}, 0});
    // clang-format on
    return r;
}

const std::vector<Row> &rows() {
    // Built on first use and kept, so the loop bound taken in make_suite and the index used by the
    // test refer to the same table.
    static const std::vector<Row> r = build_rows();
    return r;
}

// Joins kGroup, lets the join's reports go, feeds the inputs (the message
// of input `cut_input` cut `cut` bytes into the IGMP part) and runs the
// timer for 30 s.
void run_row(const Row &row, size_t cut_input, size_t cut) {
    add_igmp_if();
    ck_assert_int_eq(igmp_joingroup_netif(&test_if.nif, &kGroup), ERR_OK);
    // Five ticks outlast the join's second report, which join_and_leave expects by tick 4. Without
    // this wait it would be counted as an answer to the inputs.
    for (int i = 0; i < 5; i++)
        igmp_tmr();
    test_if.sent.clear();
    // The statistics are global and keep growing from run to run, so only the difference from here
    // on is compared.
    const IgmpCounts before = igmp_counts();
    const uint16_t pbufs = memp_pools[MEMP_PBUF]->stats->used;
    for (size_t i = 0; i < row.inputs.size(); i++) {
        const Input &in = row.inputs[i];
        const Bytes b = igmp_datagram(in.msg, in.src, in.dest);
        Chains chains;
        const size_t hlen = 24;
        // A cut splits the datagram over two pbufs without losing a byte, so the row's expected
        // result stays the same. A cut of 0 or an unmatched input index sends it whole.
        struct pbuf *p = i == cut_input && cut != 0 && hlen + cut < b.size()
                             ? chains.split_at(b, {hlen + cut})
                             : chains.make(b);
        ip4_input(p, &test_if.nif);
    }
    const IgmpCounts got = minus(igmp_counts(), before);
    ck_assert_msg(got == row.want,
                  "%s (cut %zu): recv %u drop %u chkerr %u lenerr %u proterr %u v1 %u group %u "
                  "general %u report %u",
                  row.name, cut, got.recv, got.drop, got.chkerr, got.lenerr, got.proterr, got.rx_v1,
                  got.rx_group, got.rx_general, got.rx_report);
    // ip4_input takes over each chain, whether the message is accepted or refused, so the pool
    // must be back at its earlier level.
    ck_assert_msg(memp_pools[MEMP_PBUF]->stats->used == pbufs, "%s: a pbuf leaked", row.name);
    Sent sent;
    // At 100 ms a tick this is 30 s, longer than the latest deadline in the table (248 ticks), so
    // a late or extra report would still be seen.
    for (int tick = 1; tick <= 300; tick++) {
        igmp_tmr();
        collect(sent, tick);
    }
    ck_assert_msg(static_cast<int>(sent.report_ticks.size()) == row.reports,
                  "%s (cut %zu): %zu reports, expected %d", row.name, cut, sent.report_ticks.size(),
                  row.reports);
    for (int t : sent.report_ticks)
        ck_assert_msg(t <= row.within, "%s: report at tick %d, after %d", row.name, t, row.within);
    // The group is still joined here; removing the interface has to release its membership record,
    // which the next check confirms.
    netif_remove(&test_if.nif);
    ck_assert_uint_eq(memp_pools[MEMP_IGMP_GROUP]->stats->used, 0);
}

START_TEST(igmp_input_table) {
    const Row &row = rows()[static_cast<size_t>(_i)];
    // SIZE_MAX matches no input index, so this first run is uncut.
    run_row(row, SIZE_MAX, 0);
    // Cuts stop before the message's end, so the second piece is never empty: an 8-byte query gets
    // cuts 1 to 7, a 12-byte one cuts 1 to 8, the last right behind the fixed part.
    for (size_t i = 0; i < row.inputs.size(); i++)
        for (size_t cut = 1; cut < row.inputs[i].msg.size() && cut <= 8; cut++)
            run_row(row, i, cut);
}
END_TEST

// Every sent message: TTL 1, a 24-byte header with router alert, a good
// checksum, the interface's address as source.
void check_sent_form(const Frame &f) {
    // Version 4 with a header of six words, which is the room the router alert option needs.
    ck_assert_uint_eq(f[0], 0x46);
    ck_assert_uint_eq(f[8], 1);
    ck_assert_uint_eq(f[9], IP_PROTO_IGMP);
    ck_assert_uint_eq(raw32(&f[12]), kOwn.addr);
    const uint8_t ra[4] = {0x94, 0x04, 0x00, 0x00};
    ck_assert_int_eq(std::memcmp(&f[20], ra, 4), 0);
    // A sum that includes its own stored checksum comes out as 0 when the checksum is right; the
    // same holds for the IGMP part below.
    ck_assert_uint_eq(ref_chksum(f.data(), 24), 0);
    ck_assert_uint_eq(f.size(), 32);
    ck_assert_uint_eq(ref_chksum(&f[24], 8), 0);
}

START_TEST(join_and_leave) {
    add_igmp_if();
    // Joining sends one report at once, a second 100 to 400 ms later.
    ck_assert_int_eq(igmp_joingroup_netif(&test_if.nif, &kGroup), ERR_OK);
    ck_assert_uint_eq(test_if.sent.size(), 1);
    check_sent_form(test_if.sent[0]);
    ck_assert_uint_eq(test_if.sent[0][24], IGMP_V2_MEMB_REPORT);
    // A report is addressed to the group itself and names it again in the message, at offset 24 +
    // 4 = 28.
    ck_assert_uint_eq(raw32(&test_if.sent[0][16]), kGroup.addr);
    ck_assert_uint_eq(raw32(&test_if.sent[0][28]), kGroup.addr);
    test_if.sent.clear();
    int repeat_tick = 0;
    for (int tick = 1; tick <= 10; tick++) {
        igmp_tmr();
        // Only the first tick with a frame is kept; the loop runs on to tick 10 so that a third
        // report would show up in the size check.
        if (!test_if.sent.empty() && repeat_tick == 0) repeat_tick = tick;
    }
    ck_assert_int_ge(repeat_tick, 1);
    ck_assert_int_le(repeat_tick, 4);
    ck_assert_uint_eq(test_if.sent.size(), 1);
    check_sent_form(test_if.sent[0]);
    test_if.sent.clear();

    // A second join sends nothing; one leave keeps the membership.
    ck_assert_int_eq(igmp_joingroup_netif(&test_if.nif, &kGroup), ERR_OK);
    ck_assert_uint_eq(test_if.sent.size(), 0);
    ck_assert_int_eq(igmp_leavegroup_netif(&test_if.nif, &kGroup), ERR_OK);
    ck_assert_uint_eq(test_if.sent.size(), 0);
    ck_assert_ptr_nonnull(igmp_lookfor_group(&test_if.nif, &kGroup));
    // The last leave goes to all-routers.
    ck_assert_int_eq(igmp_leavegroup_netif(&test_if.nif, &kGroup), ERR_OK);
    ck_assert_uint_eq(test_if.sent.size(), 1);
    check_sent_form(test_if.sent[0]);
    ck_assert_uint_eq(test_if.sent[0][24], IGMP_LEAVE_GROUP);
    ck_assert_uint_eq(raw32(&test_if.sent[0][16]), kAllRouters.addr);
    ck_assert_ptr_null(igmp_lookfor_group(&test_if.nif, &kGroup));
    // The membership is gone, so one leave too many is an error rather than a count going below
    // zero.
    ck_assert_int_eq(igmp_leavegroup_netif(&test_if.nif, &kGroup), ERR_VAL);

    // Joining by interface address: ours works, another is refused.
    ck_assert_int_eq(igmp_joingroup(&kOwn, &kGroup), ERR_OK);
    const ip4_addr_t elsewhere = ip4(198, 18, 9, 9);
    ck_assert_int_eq(igmp_joingroup(&elsewhere, &kGroup), ERR_VAL);
    // The wildcard address finds the membership without naming the interface. It was joined once,
    // so this single leave ends it.
    ck_assert_int_eq(igmp_leavegroup(IP4_ADDR_ANY4, &kGroup), ERR_OK);
    // Not a group, or all-systems: refused.
    ck_assert_int_eq(igmp_joingroup_netif(&test_if.nif, &kOwn), ERR_VAL);
    ck_assert_int_eq(igmp_joingroup_netif(&test_if.nif, &kAllSystems), ERR_VAL);
    netif_remove(&test_if.nif);
    ck_assert_uint_eq(memp_pools[MEMP_IGMP_GROUP]->stats->used, 0);
}
END_TEST

START_TEST(leave_after_another_report_is_silent) {
    add_igmp_if();
    ck_assert_int_eq(igmp_joingroup_netif(&test_if.nif, &kGroup), ERR_OK);
    // Another host's report while ours is pending: we were not last.
    ip4_input(to_pbuf(igmp_datagram(igmp_msg(0x16, 0, kGroup), kOtherHost, kGroup)), &test_if.nif);
    // Discards the join's immediate report; what would follow within 4 ticks is the repeat that
    // the other host's report must have cancelled.
    test_if.sent.clear();
    for (int tick = 0; tick < 10; tick++)
        igmp_tmr();
    ck_assert_uint_eq(test_if.sent.size(), 0);
    ck_assert_int_eq(igmp_leavegroup_netif(&test_if.nif, &kGroup), ERR_OK);
    ck_assert_uint_eq(test_if.sent.size(), 0);
    netif_remove(&test_if.nif);
}
END_TEST

START_TEST(use_count_does_not_wrap) {
    add_igmp_if();
    for (int i = 0; i < 255; i++)
        ck_assert_int_eq(igmp_joingroup_netif(&test_if.nif, &kGroup), ERR_OK);
    // The 256th join would wrap the count to 0.
    ck_assert_int_eq(igmp_joingroup_netif(&test_if.nif, &kGroup), ERR_VAL);
    // 254 leaves take the count from 255 to 1, so the group must still be found. This also shows
    // that the refused join left the count unchanged.
    for (int i = 0; i < 254; i++)
        ck_assert_int_eq(igmp_leavegroup_netif(&test_if.nif, &kGroup), ERR_OK);
    ck_assert_ptr_nonnull(igmp_lookfor_group(&test_if.nif, &kGroup));
    ck_assert_int_eq(igmp_leavegroup_netif(&test_if.nif, &kGroup), ERR_OK);
    ck_assert_ptr_null(igmp_lookfor_group(&test_if.nif, &kGroup));
    netif_remove(&test_if.nif);
}
END_TEST

// Group traffic is accepted only while joined.
START_TEST(group_traffic_only_while_joined) {
    add_igmp_if();
    Datagram d;
    d.src = kOtherHost;
    d.dest = kGroup;
    // No handler takes protocol 253 here, so a datagram accepted for this host raises
    // ipinunknownprotos and one refused by address does not. That counter serves as the sign of
    // acceptance.
    d.proto = 253;
    d.payload = Bytes(8, 1);
    const uint32_t unknown = oryn_stats.mib2.ipinunknownprotos;
    ip4_input(to_pbuf(build(d)), &test_if.nif);
    ck_assert_uint_eq(oryn_stats.mib2.ipinunknownprotos - unknown, 0);
    ck_assert_int_eq(igmp_joingroup_netif(&test_if.nif, &kGroup), ERR_OK);
    // A fresh pbuf is built for each call, because the previous one was handed over to ip4_input.
    ip4_input(to_pbuf(build(d)), &test_if.nif);
    ck_assert_uint_eq(oryn_stats.mib2.ipinunknownprotos - unknown, 1);
    ck_assert_int_eq(igmp_leavegroup_netif(&test_if.nif, &kGroup), ERR_OK);
    // The count stays at 1: after the leave the same datagram is refused again.
    ip4_input(to_pbuf(build(d)), &test_if.nif);
    ck_assert_uint_eq(oryn_stats.mib2.ipinunknownprotos - unknown, 1);
    netif_remove(&test_if.nif);
}
END_TEST

Suite *make_suite() {
    Suite *s = suite_create("igmp");
    TCase *tc = tcase_create("igmp");
    // The upper bound is exclusive, so _i runs from 0 to the last row.
    tcase_add_loop_test(tc, igmp_input_table, 0, static_cast<int>(rows().size()));
    tcase_add_test(tc, join_and_leave);
    tcase_add_test(tc, leave_after_another_report_is_silent);
    tcase_add_test(tc, use_count_does_not_wrap);
    tcase_add_test(tc, group_traffic_only_while_joined);
    suite_add_tcase(s, tc);
    return s;
}

SuiteRegistrar reg(make_suite);

} // namespace
