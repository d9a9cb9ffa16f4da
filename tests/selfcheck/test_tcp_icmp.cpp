// ICMP destination-unreachable messages about our TCP segments: a
// fragmentation-needed lowers the send MSS and resends in flight data at
// the new size (RFC 1191), other codes are soft errors the application
// hears only if the connection then fails (RFC 1122 4.2.3.9), and nothing
// is believed unless it quotes data in flight on a connection (RFC 5927).
#include <vector>

#include "core/tcp_priv.hpp"
#include "oryn/icmp.h"
#include "oryn/ip4.h"
#include "oryn/netif.h"
#include "oryn/tcp.h"
#include "packet_kit.hpp"
#include "tcp/tcp_helpers.hpp"
#include "tcp_fixture.hpp"
#include "test_registry.h"

namespace {

using namespace tcptest;
using namespace tcptest::fixture;

const ip4_addr_t kRouter = ip4(198, 18, 0, 254);
constexpr std::uint16_t kSegLen = 536;

Events ev;

void setup() {
    ev = Events{};
    add_interface();
}

// A connection with two full segments in flight from kIss.
tcp_pcb *two_in_flight() {
    tcp_pcb *pcb = pcb_in_state(ESTABLISHED, kIss, kIrs);
    pcb->mss = kSegLen;
    watch(pcb, &ev);
    const Bytes data = pattern(2U * kSegLen);
    ck_assert_int_eq(tcp_write(pcb, data.data(), 2U * kSegLen, TCP_WRITE_COPY), ERR_OK);
    ck_assert_int_eq(tcp_output(pcb), ERR_OK);
    ck_assert_uint_eq(sent().size(), 2);
    sent().clear();
    return pcb;
}

// A router's unreachable about the segment `seq` of `pcb` (quoted as
// routers do: its IPv4 header and 8 bytes of TCP).
void unreachable(const tcp_pcb *pcb, std::uint8_t code, std::uint32_t seq,
                 std::uint16_t next_hop_mtu = 0, std::uint16_t sport = 0) {
    Seg ours;
    ours.src = kLocal;
    ours.dst = kRemote;
    ours.sport = sport != 0 ? sport : pcb->lport;
    ours.dport = pcb->rport;
    ours.seq = seq;
    ours.ack = pcb->rcv_nxt;
    ours.data = pattern(kSegLen);
    const Bytes original = build(ours);
    const Bytes quote(original.begin(), original.begin() + 28);
    kit::Datagram d;
    d.src = kRouter;
    d.dest = kLocal;
    d.proto = IP_PROTO_ICMP;
    d.payload = kit::icmp_message(ICMP_DUR, code, next_hop_mtu, quote);
    const Bytes b = kit::build(d);
    ip4_input(to_pbuf(b, PBUF_LAYER_RAW), &nif);
}

// RFC 1191 with RFC 5927: a fragmentation-needed quoting a sequence number
// in SND.UNA..SND.NXT lowers the MSS to the path MTU less 40 (never below
// 552 less 40; the plateau below the quoted length when the router gives
// no MTU) and resends what is in flight in segments of that size; one
// quoting anything else, or claiming no smaller MTU, changes nothing.
START_TEST(fragmentation_needed_lowers_the_segment_size) {
    struct Row {
        std::uint16_t next_hop_mtu;
        std::int32_t seq_offset; // from kIss
        std::uint16_t sport;     // 0: the connection's
        std::uint16_t mss_after; // kSegLen: ignored
    };
    const Row rows[] = {
        {552, 0, 0, 512},               // the first segment in flight
        {560, kSegLen, 0, 520},         // the second
        {100, 0, 0, 512},               // below the floor
        {0, 0, 0, 512},                 // no MTU: the plateau below 576 (508), floored
        {576, 0, 0, kSegLen},           // no smaller than what was sent
        {552, 2 * kSegLen, 0, kSegLen}, // at SND.NXT: not in flight
        {552, -1, 0, kSegLen},          // below SND.UNA
        {552, 1 << 20, 0, kSegLen},     // far outside
        {552, 0, 999, kSegLen},         // another connection's port
    };
    for (const Row &r : rows) {
        tcp_pcb *pcb = two_in_flight();
        unreachable(pcb, ICMP_DUR_FRAG, kIss + static_cast<std::uint32_t>(r.seq_offset),
                    r.next_hop_mtu, r.sport);
        ck_assert_uint_eq(pcb->mss, r.mss_after);
        if (r.mss_after == kSegLen) {
            ck_assert_uint_eq(sent().size(), 0);
        } else {
            // Everything in flight again, in order, none longer than the MSS.
            std::uint32_t next = kIss;
            for (const Sent &s : sent()) {
                ck_assert_uint_eq(s.seqno, next);
                ck_assert_uint_le(s.payload.size(), r.mss_after);
                next += static_cast<std::uint32_t>(s.payload.size());
            }
            ck_assert_uint_eq(sent().front().payload.size(), r.mss_after);
            ck_assert_uint_eq(next, kIss + 2U * kSegLen);
        }
        ck_assert_int_eq(pcb->soft_err, ERR_OK);
        sent().clear();
        tcp_abandon(pcb, 0);
    }
}
END_TEST

// RFC 1122 4.2.3.9: other unreachables leave the connection as it is; if it
// then times out, the application hears the last one (EHOSTUNREACH or
// ECONNREFUSED in socket terms) instead of a bare abort. A segment from
// the peer in between shows the path works and forgets it.
START_TEST(unreachables_are_soft_errors) {
    struct Row {
        std::uint8_t code;
        bool peer_heard_after;
        err_t reported;
    };
    const Row rows[] = {
        {ICMP_DUR_NET, false, ERR_ROUTE},   {ICMP_DUR_HOST, false, ERR_ROUTE},
        {ICMP_DUR_PROTO, false, ERR_RESET}, {ICMP_DUR_PORT, false, ERR_RESET},
        {ICMP_DUR_HOST, true, ERR_ABRT},
    };
    for (const Row &r : rows) {
        ev = Events{};
        tcp_pcb *pcb = two_in_flight();
        unreachable(pcb, r.code, kIss);
        ck_assert_uint_eq(pcb->mss, kSegLen);
        ck_assert_uint_eq(sent().size(), 0);
        ck_assert_int_eq(pcb->state, ESTABLISHED);
        ck_assert_int_eq(ev.err_calls, 0);
        if (r.peer_heard_after) feed(&nif, seg_to(pcb, kIrs));
        pcb->nrtx = oryn::tcp::kMaxRtx; // the retransmissions ran out
        tcp_slowtmr();
        ck_assert_int_eq(ev.err_calls, 1);
        ck_assert_int_eq(ev.last_err, r.reported);
        sent().clear();
    }
}
END_TEST

// An unreachable quoting a datagram too short to hold the TCP ports and
// sequence number, or about no connection at all, is dropped quietly.
START_TEST(unusable_quotes_are_ignored) {
    tcp_pcb *pcb = two_in_flight();
    Seg ours;
    ours.src = kLocal;
    ours.dst = kRemote;
    ours.sport = pcb->lport;
    ours.dport = pcb->rport;
    ours.seq = kIss;
    const Bytes original = build(ours);
    for (std::size_t quoted : {20, 24, 27}) {
        kit::Datagram d;
        d.src = kRouter;
        d.dest = kLocal;
        d.payload = kit::icmp_message(ICMP_DUR, ICMP_DUR_FRAG, 552,
                                      Bytes(original.begin(), original.begin() + quoted));
        ip4_input(to_pbuf(kit::build(d), PBUF_LAYER_RAW), &nif);
    }
    ck_assert_uint_eq(pcb->mss, kSegLen);
    const tcp_pcb gone = *pcb;
    tcp_abandon(pcb, 0);
    unreachable(&gone, ICMP_DUR_FRAG, kIss, 552); // the block is gone
    ck_assert_uint_eq(sent().size(), 0);
}
END_TEST

Suite *make_suite() {
    Suite *s = suite_create("tcp_icmp");
    TCase *tc = tcase_create("tcp_icmp");
    tcase_add_checked_fixture(tc, setup, remove_interface);
    tcase_add_test(tc, fragmentation_needed_lowers_the_segment_size);
    tcase_add_test(tc, unreachables_are_soft_errors);
    tcase_add_test(tc, unusable_quotes_are_ignored);
    suite_add_tcase(s, tc);
    return s;
}

SuiteRegistrar reg(make_suite);

} // namespace
