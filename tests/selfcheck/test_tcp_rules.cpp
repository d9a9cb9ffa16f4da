// TCP input rules checked side by side with Linux: the MSS option only
// from a SYN (RFC 9293 3.7.1), the send window only from an acceptable ACK
// (3.10.7.4), segments outside the receive window answered and dropped,
// out-of-order overlaps that keep what is queued, a SYN with a new
// initial sequence number in SYN_RCVD (RFC 5961 4), the rate of challenge
// ACKs (RFC 5961 7), the immediate ACK of a segment that fills a gap
// (RFC 5681 4.2) and the simultaneous open (RFC 1122 4.2.2.10).
#include <vector>

#include "oryn/netif.h"
#include "oryn/sys.h"
#include "oryn/tcp.h"
#include "tcp/tcp_helpers.hpp"
#include "tcp_fixture.hpp"
#include "test_registry.h"

namespace {

using namespace tcptest;
using namespace tcptest::fixture;

Events ev;

void setup() {
    oryn::tcp::globals.iss_counter = 6510;
    tcp_ticks = 0;
    ev = Events{};
    add_interface();
}

tcp_pcb *conn(std::uint32_t wnd = TCP_WND) {
    tcp_pcb *pcb = pcb_in_state(ESTABLISHED, kIss, kIrs, wnd);
    pcb->rcv_ann_wnd = pcb->rcv_wnd;
    pcb->rcv_ann_edge = kIrs + pcb->rcv_wnd;
    watch(pcb, &ev);
    return pcb;
}

// Writes and sends `n` bytes.
void send_data(tcp_pcb *pcb, std::uint16_t n) {
    const Bytes data = pattern(n);
    ck_assert_int_eq(tcp_write(pcb, data.data(), n, TCP_WRITE_COPY), ERR_OK);
    ck_assert_int_eq(tcp_output(pcb), ERR_OK);
}

std::size_t acks_sent() {
    std::size_t n = 0;
    for (const Sent &s : sent())
        if (s.flags == TCP_ACK && s.payload.empty()) n++;
    return n;
}

// A data segment carrying an MSS option leaves the segment size alone;
// only a SYN sets it.
START_TEST(mss_option_only_from_a_syn) {
    tcp_pcb *pcb = conn();
    const std::uint16_t mss = pcb->mss;
    Seg s = seg_to(pcb, kIrs, TCP_ACK, pattern(10));
    s.options = opt_mss(100);
    feed(&nif, s);
    ck_assert_uint_eq(ev.received.size(), 10);
    ck_assert_uint_eq(pcb->mss, mss);
}
END_TEST

// RFC 9293 3.10.7.4: the window is taken only from an ACK with
// SND.UNA =< SEG.ACK =< SND.NXT; an older ACK in a later segment does not
// reopen a window the peer has closed.
START_TEST(old_ack_does_not_reopen_the_window) {
    tcp_pcb *pcb = conn();
    send_data(pcb, 100);
    feed(&nif, peer_seg(pcb, kIrs, kIss + 100, TCP_ACK, {}, 0));
    ck_assert_uint_eq(pcb->snd_wnd, 0);
    feed(&nif, peer_seg(pcb, kIrs, kIss + 100, TCP_ACK, pattern(10), 0));
    ck_assert_uint_eq(ev.received.size(), 10);
    // Sent by the peer before its window closed, delivered late.
    feed(&nif, peer_seg(pcb, kIrs + 10, kIss + 50, TCP_ACK, {}, 4000));
    ck_assert_uint_eq(pcb->snd_wnd, 0);
    ck_assert_uint_eq(pcb->lastack, kIss + 100);
}
END_TEST

// A segment wholly outside the receive window is answered with an ACK and
// dropped: its acknowledgement and window are not taken.
START_TEST(segment_outside_the_window_is_not_processed) {
    const struct {
        const char *what;
        std::int64_t seq; // relative to rcv_nxt; beyond the window: + rcv_wnd
        bool beyond;
        std::size_t len;
    } rows[] = {
        {"data beyond the window", 100, true, 10},
        {"empty segment beyond the window", 100, true, 0},
        {"old data before rcv_nxt", -20, false, 10},
    };
    for (const auto &r : rows) {
        ev = Events{};
        tcp_pcb *pcb = conn();
        send_data(pcb, 100);
        sent().clear();
        const std::uint32_t seq =
            kIrs + static_cast<std::uint32_t>(r.seq) + (r.beyond ? pcb->rcv_wnd : 0);
        feed(&nif, peer_seg(pcb, seq, kIss + 100, TCP_ACK, pattern(r.len), 7));
        ck_assert_msg(pcb->lastack == kIss, "%s: ACK taken", r.what);
        ck_assert_msg(pcb->snd_wnd == TCP_WND, "%s: window taken", r.what);
        ck_assert_msg(pcb->unacked != nullptr, "%s: data freed", r.what);
        ck_assert_msg(acks_sent() == 1 && sent().back().ackno == kIrs, "%s: answered", r.what);
        ck_assert_msg(ev.received.empty(), "%s: delivered", r.what);
        remove_all_tcp_pcbs();
        recorder().clear();
    }
}
END_TEST

// Queued bytes, relative to rcv_nxt, as ranges.
std::vector<std::pair<std::uint32_t, std::uint32_t>> queued(const tcp_pcb *pcb) {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> out;
    for (const tcp_seg *s = pcb->ooseq; s != nullptr; s = s->next) {
        const std::uint32_t seq =
            oryn::load_be<std::uint32_t>(reinterpret_cast<const std::uint8_t *>(s->tcphdr), 4);
        out.emplace_back(seq - kIrs, seq - kIrs + s->len);
    }
    return out;
}

// Out-of-order segments that overlap what is queued: nothing queued is
// thrown away unless the new segment brings those bytes, and where they
// overlap the bytes first received stay. The first segment's bytes are
// marked 0x10.., every later one 0x80.., so the delivery shows whose bytes
// were kept.
START_TEST(out_of_order_overlaps_keep_what_is_queued) {
    using Ranges = std::vector<std::pair<std::uint32_t, std::uint32_t>>;
    const struct {
        const char *what;
        std::uint32_t first_at, first_len, then_at, then_len;
        Ranges expect;
    } rows[] = {
        {"shorter one inside", 10, 20, 15, 5, {{10, 30}}},
        {"starts inside, ends beyond", 10, 20, 15, 25, {{10, 30}, {30, 40}}},
        // The self-check configuration keeps its catalogue's rule here: the
        // longer segment replaces the queued one.
        {"same start, longer", 10, 10, 10, 20,
         ORYN_SELFCHECK ? Ranges{{10, 30}} : Ranges{{10, 20}, {20, 30}}},
        {"same start, shorter", 10, 20, 10, 5, {{10, 30}}},
        {"ends inside", 20, 20, 10, 20, {{10, 20}, {20, 40}}},
    };
    for (const auto &r : rows) {
        ev = Events{};
        tcp_pcb *pcb = conn();
        feed(&nif, seg_to(pcb, kIrs + r.first_at, TCP_ACK,
                          pattern(r.first_len, static_cast<std::uint8_t>(0x10 + r.first_at))));
        feed(&nif, seg_to(pcb, kIrs + r.then_at, TCP_ACK,
                          pattern(r.then_len, static_cast<std::uint8_t>(0x80 + r.then_at))));
        ck_assert_msg(queued(pcb) == r.expect, "%s: queue", r.what);
        // Fill the front: the application sees every byte once, the first
        // segment's wherever it was received.
        const std::uint32_t front = std::min(r.first_at, r.then_at);
        feed(&nif, seg_to(pcb, kIrs, TCP_ACK, pattern(front)));
        const std::uint32_t end = r.expect.back().second;
        ck_assert_msg(ev.received.size() == end, "%s: delivered %zu", r.what, ev.received.size());
        const bool replaced =
            r.expect.size() == 1 && r.expect[0].first == r.then_at && r.then_len > r.first_len;
        for (std::uint32_t i = front; i < end; i++) {
            const bool first = !replaced && i >= r.first_at && i < r.first_at + r.first_len;
            const auto want = static_cast<std::uint8_t>(first ? 0x10 + i : 0x80 + i);
            ck_assert_msg(ev.received[i] == want, "%s: byte %u", r.what, i);
        }
        remove_all_tcp_pcbs();
    }
}
END_TEST

// RFC 5961 4 for SYN_RCVD: a SYN with another initial sequence number is
// not ignored; it draws an ACK (the challenge: a peer that really started
// again answers with a RST that ends the half-open connection).
START_TEST(syn_with_new_isn_in_syn_rcvd_draws_a_challenge) {
    make_listener(TCP_DEFAULT_LISTEN_BACKLOG, &ev);
    Seg syn = to_listener(kIrs, 0, TCP_SYN);
    feed(&nif, syn);
    tcp_pcb *pcb = tcp_active_pcbs;
    ck_assert_ptr_nonnull(pcb);
    ck_assert_int_eq(pcb->state, SYN_RCVD);
    sent().clear();
    feed(&nif, to_listener(kIrs + 100000, 0, TCP_SYN));
    ck_assert_uint_eq(sent().size(), 1);
    ck_assert_uint_eq(sent()[0].flags, TCP_ACK);
    ck_assert_uint_eq(sent()[0].ackno, kIrs + 1);
    // The peer's RST at the acknowledged number ends the half-open block.
    feed(&nif, to_listener(kIrs + 1, 0, TCP_RST));
    ck_assert_ptr_null(tcp_active_pcbs);
}
END_TEST

// RFC 5961 7: challenge ACKs are rate-limited; a flood of in-window RSTs
// (or SYNs) draws one, and another once the interval has passed.
START_TEST(challenge_acks_are_rate_limited) {
    for (const std::uint8_t flags : {std::uint8_t{TCP_RST}, std::uint8_t{TCP_SYN}}) {
        sim_now_ms = 5000;
        tcp_pcb *pcb = conn();
        sent().clear();
        for (int i = 0; i < 100; i++)
            feed(&nif, peer_seg(pcb, kIrs + 10 + static_cast<std::uint32_t>(i), kIss, flags));
        ck_assert_uint_eq(acks_sent(), 1);
        sim_now_ms += 1000;
        feed(&nif, peer_seg(pcb, kIrs + 10, kIss, flags));
        ck_assert_uint_eq(acks_sent(), 2);
        ck_assert_int_eq(pcb->state, ESTABLISHED);
        remove_all_tcp_pcbs();
        recorder().clear();
    }
}
END_TEST

// RFC 5681 4.2: a segment that fills all or part of a gap is acknowledged
// at once, not after the delayed-ACK timer.
START_TEST(segment_filling_a_gap_is_acked_at_once) {
    const struct {
        std::uint32_t queued_at; // out-of-order data there, 10 bytes
        std::uint32_t fill_len;  // then in-order data from rcv_nxt
        std::uint32_t ackno;     // relative, acknowledged at once
    } rows[] = {
        {10, 10, 20}, // fills the gap
        {20, 10, 10}, // fills part of it
    };
    for (const bool sack : {false, true}) {
        for (const auto &r : rows) {
            ev = Events{};
            tcp_pcb *pcb = conn();
            if (sack) tcp_set_flags(pcb, TF_SACK_OK);
            feed(&nif, seg_to(pcb, kIrs + r.queued_at, TCP_ACK, pattern(10)));
            sent().clear();
            feed(&nif, seg_to(pcb, kIrs, TCP_ACK, pattern(r.fill_len)));
            ck_assert_msg(!sent().empty() && sent().back().ackno == kIrs + r.ackno,
                          "sack %d, gap at %u: no immediate ACK", sack, r.queued_at);
            remove_all_tcp_pcbs();
            recorder().clear();
        }
    }
}
END_TEST

// RFC 1122 4.2.2.10, RFC 9293 3.10.7.3: both ends send a SYN at once. The
// peer's SYN moves SYN_SENT to SYN_RCVD with a SYN+ACK of our own initial
// sequence number; the peer's SYN+ACK then establishes the connection and
// the application hears of it as of any active open.
START_TEST(simultaneous_open) {
    tcp_pcb *pcb = tcp_new();
    watch(pcb, &ev);
    const ip_addr_t remote = ipaddr(kRemote);
    ck_assert_int_eq(tcp_bind(pcb, nullptr, kLocalPort), ERR_OK);
    ck_assert_int_eq(tcp_connect(pcb, &remote, kRemotePort, events_connected), ERR_OK);
    ck_assert_uint_eq(sent().size(), 1);
    const std::uint32_t iss = sent()[0].seqno;
    sent().clear();
    Seg syn = peer_seg(pcb, kIrs, 0, TCP_SYN, {}, 8000);
    syn.options = opt_mss(500);
    feed(&nif, syn);
    ck_assert_int_eq(pcb->state, SYN_RCVD);
    ck_assert_uint_eq(sent().size(), 1);
    ck_assert_uint_eq(sent()[0].flags, TCP_SYN | TCP_ACK);
    ck_assert_uint_eq(sent()[0].seqno, iss);
    ck_assert_uint_eq(sent()[0].ackno, kIrs + 1);
    sent().clear();
    feed(&nif, peer_seg(pcb, kIrs, iss + 1, TCP_SYN | TCP_ACK, {}, 8000));
    ck_assert_int_eq(pcb->state, ESTABLISHED);
    ck_assert_int_eq(ev.connected, 1);
    ck_assert_int_eq(ev.err_calls, 0);
    ck_assert_uint_eq(pcb->mss, 500);
    ck_assert_ptr_null(pcb->unacked);
    // Data flows both ways.
    feed(&nif, peer_seg(pcb, kIrs + 1, iss + 1, TCP_ACK, pattern(20), 8000));
    ck_assert_uint_eq(ev.received.size(), 20);
    send_data(pcb, 30);
    ck_assert_uint_eq(sent().back().seqno, iss + 1);
    ck_assert_uint_eq(sent().back().payload.size(), 30);
}
END_TEST

Suite *make_suite() {
    Suite *s = suite_create("tcp_rules");
    TCase *tc = tcase_create("rules");
    tcase_add_checked_fixture(tc, setup, remove_interface);
    tcase_add_test(tc, mss_option_only_from_a_syn);
    tcase_add_test(tc, old_ack_does_not_reopen_the_window);
    tcase_add_test(tc, segment_outside_the_window_is_not_processed);
    tcase_add_test(tc, out_of_order_overlaps_keep_what_is_queued);
    tcase_add_test(tc, syn_with_new_isn_in_syn_rcvd_draws_a_challenge);
    tcase_add_test(tc, challenge_acks_are_rate_limited);
    tcase_add_test(tc, segment_filling_a_gap_is_acked_at_once);
    tcase_add_test(tc, simultaneous_open);
    suite_add_tcase(s, tc);
    return s;
}

SuiteRegistrar reg(make_suite);

} // namespace
