// TCP suite: one connection at a time through the main paths: passive
// open, in-order receive with delayed ACKs and trimming, closing and
// aborting, malformed headers, fast retransmit and recovery (RFC 5681),
// timeout retransmission with back-off (RFC 6298), zero-window probing
// and the persist split, also across the sequence-number wrap and with the
// link down.
#include <vector>

#include "oryn/ip.h"
#include "oryn/memp.h"
#include "oryn/netif.h"
#include "oryn/stats.h"
#include "oryn/tcp.h"
#include "suites.h"
#include "tcp/tcp_helpers.hpp"

namespace {

using namespace tcptest;

netif tcp_netif;

void tcp_setup() {
    set_netifs_aside();
    oryn::tcp::globals.iss_counter = 6510;
    tcp_ticks = 0;
    oryn_stats.tcp = {};
    remove_all_tcp_pcbs();
    recorder().clear();
    ck_assert_ptr_nonnull(add_recorder(&tcp_netif));
    verify_all_released(default_leak_skip_mask());
}

void tcp_teardown() {
    remove_all_tcp_pcbs();
    netif_remove(&tcp_netif);
    restore_netifs();
    recorder().clear();
    verify_all_released(default_leak_skip_mask());
}

constexpr std::uint32_t kPeerIss = 5000;
constexpr std::uint16_t kMss = TCP_MSS;

const Sent &last_sent() {
    ck_assert(!recorder().sent.empty());
    return recorder().sent.back();
}

std::size_t sent_count() {
    return recorder().sent.size();
}

// A segment from the peer of `pcb`.
void from_peer(const tcp_pcb *pcb, std::uint32_t seq, std::uint32_t ack, std::uint8_t flags,
               Bytes data = {}, std::uint16_t wnd = TCP_WND) {
    feed(&tcp_netif, peer_seg(pcb, seq, ack, flags, std::move(data), wnd));
}

// An established connection whose peer's next sequence number is kPeerIss
// and whose own is `iss`, reporting into `ev`.
tcp_pcb *established(Events *ev, std::uint32_t iss = 1000, tcpwnd_size_t peer_wnd = TCP_WND) {
    tcp_pcb *pcb = pcb_in_state(ESTABLISHED, iss, kPeerIss, peer_wnd);
    pcb->rcv_ann_wnd = pcb->rcv_wnd; // the whole window already announced
    pcb->rcv_ann_edge = kPeerIss + pcb->rcv_wnd;
    watch(pcb, ev);
    return pcb;
}

// `segments` full segments written and sent.
void send_segments(tcp_pcb *pcb, int segments) {
    const Bytes data = pattern(static_cast<std::size_t>(segments) * kMss);
    ck_assert_int_eq(
        tcp_write(pcb, data.data(), static_cast<std::uint16_t>(data.size()), TCP_WRITE_COPY),
        ERR_OK);
    ck_assert_int_eq(tcp_output(pcb), ERR_OK);
}

// Slow ticks until the stack sends something (at most `limit`); how many.
int ticks_until_sent(int limit) {
    const std::size_t before = sent_count();
    for (int t = 1; t <= limit; t++) {
        tcp_slowtmr();
        if (sent_count() != before) return t;
    }
    return -1;
}

std::vector<std::uint32_t> unacked_seqnos(const tcp_pcb *pcb) {
    std::vector<std::uint32_t> v;
    for (const tcp_seg *s = pcb->unacked; s != nullptr; s = s->next)
        v.push_back(oryn::tcp::seg_seqno(s));
    return v;
}

// The next slow tick frees the block: ERR_ABRT to the application, no RST.
void check_next_tick_gives_up(const Events &ev) {
    ck_assert_int_eq(ev.err_calls, 0);
    recorder().sent.clear();
    tcp_slowtmr();
    ck_assert_int_eq(ev.err_calls, 1);
    ck_assert_int_eq(ev.last_err, ERR_ABRT);
    ck_assert_ptr_null(tcp_active_pcbs);
    ck_assert_uint_eq(sent_count(), 0);
}

START_TEST(test_tcp_new_abort) {
    tcp_pcb *pcb = tcp_new();
    ck_assert_ptr_nonnull(pcb);
    ck_assert_int_eq(pool_used(MEMP_TCP_PCB), 1);
    tcp_abort(pcb);
    ck_assert_int_eq(pool_used(MEMP_TCP_PCB), 0);
    ck_assert_uint_eq(sent_count(), 0); // a closed block sends no RST
}
END_TEST

START_TEST(test_tcp_listen_passive_open) {
    Events ev;
    tcp_pcb *l = make_listener(TCP_DEFAULT_LISTEN_BACKLOG, &ev);

    Seg syn;
    syn.seq = kPeerIss;
    syn.flags = TCP_SYN;
    syn.wnd = 4000;
    syn.options = opt_mss(500);
    feed(&tcp_netif, syn);
    ck_assert_uint_eq(oryn_stats.mib2.tcppassiveopens, 1);
    ck_assert_uint_eq(sent_count(), 1);
    const Sent synack = last_sent();
    ck_assert(synack.chksum_ok);
    ck_assert_uint_eq(synack.flags, TCP_SYN | TCP_ACK);
    ck_assert_uint_eq(synack.ackno, kPeerIss + 1);
    ck_assert(synack.opts.mss.has_value());
    ck_assert_uint_eq(*synack.opts.mss, TCP_MSS);
    ck_assert(!synack.opts.wscale.has_value()); // the peer did not offer it
    ck_assert_int_eq(ev.accepted, 0);
    tcp_pcb *npcb = tcp_active_pcbs;
    ck_assert_int_eq(npcb->state, SYN_RCVD);
    ck_assert_uint_eq(npcb->mss, 500);
    ck_assert_uint_eq(npcb->snd_wnd, 4000);

    from_peer(npcb, kPeerIss + 1, synack.seqno + 1, TCP_ACK, {}, 4000);
    ck_assert_int_eq(ev.accepted, 1);
    ck_assert_ptr_eq(ev.accepted_pcb, npcb);
    ck_assert_int_eq(npcb->state, ESTABLISHED);
    ck_assert_uint_eq(npcb->lastack, synack.seqno + 1);
    ck_assert_uint_eq(reinterpret_cast<tcp_listen_pcb *>(l)->accepts_pending, 0);
    ck_assert_uint_eq(npcb->cwnd, 4U * 500); // min(4 MSS, max(2 MSS, 4380))
}
END_TEST

START_TEST(test_tcp_recv_inseq) {
    Events ev;
    tcp_pcb *pcb = established(&ev);
    from_peer(pcb, kPeerIss, 1000, TCP_ACK | TCP_PSH, pattern(100));
    ck_assert(ev.received == pattern(100));
    ck_assert_uint_eq(pcb->rcv_nxt, kPeerIss + 100);
    // The first segment's ACK is delayed; the second one is acknowledged at once.
    ck_assert(tcp_is_flag_set(pcb, TF_ACK_PENDING));
    ck_assert_uint_eq(sent_count(), 0);
    from_peer(pcb, kPeerIss + 100, 1000, TCP_ACK, pattern(50, 100));
    ck_assert_uint_eq(sent_count(), 1);
    ck_assert_uint_eq(last_sent().ackno, kPeerIss + 150);
    ck_assert(ev.received == pattern(150));
    // A third waits for the fast timer, which sends it within 250 ms.
    from_peer(pcb, kPeerIss + 150, 1000, TCP_ACK, pattern(10, 150));
    ck_assert_uint_eq(sent_count(), 1);
    tcp_fasttmr();
    ck_assert_uint_eq(sent_count(), 2);
    ck_assert_uint_eq(last_sent().ackno, kPeerIss + 160);
    ck_assert(!tcp_is_flag_set(pcb, TF_ACK_PENDING));
}
END_TEST

START_TEST(test_tcp_recv_inseq_trim) {
    Events ev;
    tcp_pcb *pcb = established(&ev);
    from_peer(pcb, kPeerIss, 1000, TCP_ACK, pattern(100));
    // Old data followed by new: delivered from rcv_nxt on.
    from_peer(pcb, kPeerIss + 60, 1000, TCP_ACK, pattern(80, 60));
    ck_assert(ev.received == pattern(140));
    ck_assert_uint_eq(pcb->rcv_nxt, kPeerIss + 140);
    // Entirely old: an immediate ACK and nothing else.
    recorder().sent.clear();
    from_peer(pcb, kPeerIss + 10, 1000, TCP_ACK, pattern(20, 10));
    ck_assert(ev.received == pattern(140));
    ck_assert_uint_eq(sent_count(), 1);
    ck_assert_uint_eq(last_sent().ackno, kPeerIss + 140);
    // Longer than the window: cut to it, its FIN dropped.
    pcb->rcv_wnd = 30;
    from_peer(pcb, kPeerIss + 140, 1000, TCP_ACK | TCP_FIN, pattern(50, 140));
    ck_assert(ev.received == pattern(170));
    ck_assert_int_eq(ev.fin_calls, 0);
    ck_assert_int_eq(pcb->state, ESTABLISHED);
}
END_TEST

START_TEST(test_tcp_passive_close) {
    Events ev;
    tcp_pcb *pcb = established(&ev);
    from_peer(pcb, kPeerIss, 1000, TCP_ACK | TCP_FIN);
    ck_assert_int_eq(pcb->state, CLOSE_WAIT);
    ck_assert_int_eq(ev.fin_calls, 1);
    ck_assert_uint_eq(last_sent().ackno, kPeerIss + 1);
    ck_assert_int_eq(tcp_close(pcb), ERR_OK);
    ck_assert_int_eq(pcb->state, LAST_ACK);
    ck_assert(last_sent().has(TCP_FIN | TCP_ACK));
    ck_assert_uint_eq(last_sent().seqno, 1000);
    from_peer(pcb, kPeerIss + 1, 1001, TCP_ACK);
    ck_assert_ptr_null(tcp_active_pcbs);
    ck_assert_int_eq(pool_used(MEMP_TCP_PCB), 0);
    ck_assert_int_eq(ev.err_calls, 0); // the application closed first
}
END_TEST

START_TEST(test_tcp_active_abort) {
    Events ev;
    tcp_pcb *pcb = established(&ev);
    from_peer(pcb, kPeerIss, 1000, TCP_ACK, pattern(10));
    recorder().sent.clear();
    tcp_abort(pcb);
    // The owed delayed ACK leaves first, then the RST.
    ck_assert_uint_eq(sent_count(), 2);
    ck_assert_uint_eq(recorder().sent[0].flags, TCP_ACK);
    ck_assert_uint_eq(last_sent().flags, TCP_RST | TCP_ACK);
    ck_assert_uint_eq(last_sent().seqno, 1000);
    ck_assert_uint_eq(last_sent().ackno, kPeerIss + 10);
    ck_assert_int_eq(ev.err_calls, 1);
    ck_assert_int_eq(ev.last_err, ERR_ABRT);
    ck_assert_ptr_null(tcp_active_pcbs);
}
END_TEST

START_TEST(test_tcp_malformed_header) {
    Events ev;
    tcp_pcb *pcb = established(&ev);
    // Header lengths below 5 words or beyond the segment: dropped, counted,
    // never answered.
    for (const int words : {0, 1, 4, 6, 15}) {
        const auto lenerr = oryn_stats.tcp.lenerr;
        Seg s;
        s.seq = kPeerIss;
        s.ack = 1000;
        s.hdrlen_words = words;
        feed(&tcp_netif, s);
        ck_assert_uint_eq(oryn_stats.tcp.lenerr, lenerr + 1);
    }
    ck_assert_uint_eq(sent_count(), 0);
    ck_assert_uint_eq(pcb->rcv_nxt, kPeerIss);
    ck_assert_int_eq(pcb->state, ESTABLISHED);
    ck_assert_int_eq(ev.recv_calls, 0);
}
END_TEST

// Three duplicate ACKs start exactly one fast retransmit (RFC 5681 3.2):
// ssthresh = max(FlightSize / 2, 2 SMSS), cwnd = ssthresh + 3 SMSS; each
// further duplicate adds one SMSS; new data acknowledged deflates cwnd.
void fast_retransmit_recovery(std::uint32_t iss) {
    Events ev;
    tcp_pcb *pcb = established(&ev, iss);
    pcb->cwnd = 4U * kMss;
    send_segments(pcb, 4);
    ck_assert_uint_eq(sent_count(), 4);
    for (int i = 0; i < 2; i++)
        from_peer(pcb, kPeerIss, iss, TCP_ACK);
    ck_assert_uint_eq(sent_count(), 4);
    from_peer(pcb, kPeerIss, iss, TCP_ACK);
    ck_assert_uint_eq(sent_count(), 5);
    ck_assert_uint_eq(last_sent().seqno, iss);
    ck_assert_uint_eq(last_sent().payload.size(), kMss);
    ck_assert(tcp_is_flag_set(pcb, TF_FAST_RECOVERY));
    const tcpwnd_size_t ssthresh = std::max<tcpwnd_size_t>(4U * kMss / 2, 2U * kMss);
    ck_assert_uint_eq(pcb->ssthresh, ssthresh);
    ck_assert_uint_eq(pcb->cwnd, ssthresh + 3U * kMss);
    from_peer(pcb, kPeerIss, iss, TCP_ACK);
    ck_assert_uint_eq(pcb->cwnd, ssthresh + 4U * kMss);
    ck_assert_uint_eq(sent_count(), 5); // no second retransmission
    // Everything acknowledged: recovery ends with cwnd back at ssthresh
    // (plus this ACK's congestion-avoidance step at most).
    from_peer(pcb, kPeerIss, iss + 4U * kMss, TCP_ACK);
    ck_assert(!tcp_is_flag_set(pcb, TF_FAST_RECOVERY));
    ck_assert_uint_ge(pcb->cwnd, ssthresh);
    ck_assert_uint_le(pcb->cwnd, ssthresh + kMss);
    ck_assert_uint_eq(ev.acked, 4U * kMss);
    ck_assert_ptr_null(pcb->unacked);
    ck_assert_int_eq(pcb->dupacks, 0);
}

START_TEST(test_tcp_fast_retx_recover) {
    fast_retransmit_recovery(1000);
}
END_TEST

START_TEST(test_tcp_fast_rexmit_wraparound) {
    fast_retransmit_recovery(0xFFFFFFFFU - kMss - 10); // the second segment crosses 2^32
}
END_TEST

START_TEST(test_tcp_rto_rexmit_wraparound) {
    Events ev;
    const std::uint32_t iss = 0xFFFFFFFFU - 100;
    tcp_pcb *pcb = established(&ev, iss);
    send_segments(pcb, 2);
    ck_assert_uint_eq(sent_count(), 2);
    // Initial RTO of 6 slow ticks: the head is sent again.
    ck_assert_int_eq(ticks_until_sent(20), 6);
    ck_assert_uint_eq(last_sent().seqno, iss);
    ck_assert(tcp_is_flag_set(pcb, TF_RTO_RECOVERY));
    ck_assert_uint_eq(pcb->rto_end, iss + 2U * kMss);
    from_peer(pcb, kPeerIss, iss + 2U * kMss, TCP_ACK);
    ck_assert_ptr_null(pcb->unacked);
    ck_assert_ptr_null(pcb->unsent);
    ck_assert(!tcp_is_flag_set(pcb, TF_RTO_RECOVERY));
    ck_assert_uint_eq(ev.acked, 2U * kMss);
}
END_TEST

// A full window in flight plus more waiting; after the timeout everything
// is sent again in order, one congestion window at a time, and the data
// that waited follows.
START_TEST(test_tcp_tx_full_window_lost_from_unacked) {
    Events ev;
    tcp_pcb *pcb = established(&ev, 1000, 4U * kMss);
    send_segments(pcb, 6);
    ck_assert_uint_eq(sent_count(), 4); // the window is full
    ck_assert_uint_eq(unacked_seqnos(pcb).size(), 4);
    recorder().sent.clear();
    ck_assert_int_eq(ticks_until_sent(20), 6);
    ck_assert_uint_eq(sent_count(), 1); // cwnd is one segment now
    ck_assert_uint_eq(last_sent().seqno, 1000);
    std::uint32_t acked = 1000;
    std::uint32_t expect = 1000 + kMss;
    // Each ACK of one segment lets the next ones go, in order.
    while (acked != 1000 + 6U * kMss) {
        const std::uint32_t next = acked + kMss;
        recorder().sent.clear();
        from_peer(pcb, kPeerIss, next, TCP_ACK, {}, 4U * kMss);
        acked = next;
        for (const Sent &s : recorder().sent) {
            ck_assert_uint_eq(s.seqno, expect);
            expect += static_cast<std::uint32_t>(s.payload.size());
        }
    }
    ck_assert_uint_eq(expect, 1000 + 6U * kMss);
    ck_assert_uint_eq(ev.acked, 6U * kMss);
    ck_assert_ptr_null(pcb->unsent);
    ck_assert_ptr_null(pcb->unacked);
}
END_TEST

// The same with the link down at the timeout: nothing leaves and the
// segments wait on unsent; the timer still backs off, and once the link is
// back the output of the next slow tick sends the head again, one
// congestion window of it.
START_TEST(test_tcp_tx_full_window_lost_from_unsent) {
    Events ev;
    tcp_pcb *pcb = established(&ev, 1000, 4U * kMss);
    send_segments(pcb, 6);
    recorder().result = ERR_NETIF;
    for (int t = 0; t < 6; t++)
        tcp_slowtmr();
    ck_assert_ptr_null(pcb->unacked);
    ck_assert_ptr_nonnull(pcb->unsent);
    ck_assert_uint_eq(pcb->nrtx, 1);
    ck_assert_int_eq(pcb->rto, 12);
    recorder().result = ERR_OK;
    recorder().sent.clear();
    ck_assert_int_eq(ticks_until_sent(20), 1);
    ck_assert_uint_eq(sent_count(), 1);
    ck_assert_uint_eq(last_sent().seqno, 1000);
    // Only what was sent can be acknowledged: an ACK above snd_nxt is
    // answered and otherwise ignored (RFC 5961 5.2).
    recorder().sent.clear();
    from_peer(pcb, kPeerIss, 1000 + 6U * kMss, TCP_ACK, {}, 4U * kMss);
    ck_assert_uint_eq(pcb->lastack, 1000);
    ck_assert_uint_eq(sent_count(), 1);
    ck_assert_uint_eq(last_sent().flags, TCP_ACK);
    from_peer(pcb, kPeerIss, 1000 + kMss, TCP_ACK, {}, 4U * kMss);
    ck_assert_uint_eq(pcb->lastack, 1000 + kMss);
    ck_assert_uint_eq(pcb->nrtx, 0);
}
END_TEST

// A retransmitted segment older than the tail of unacked goes back into
// unacked in sequence order.
START_TEST(test_tcp_retx_add_to_sent) {
    Events ev;
    tcp_pcb *pcb = established(&ev);
    pcb->cwnd = 3U * kMss;
    send_segments(pcb, 3);
    for (int i = 0; i < 3; i++)
        from_peer(pcb, kPeerIss, 1000, TCP_ACK);
    ck_assert_uint_eq(last_sent().seqno, 1000);
    const std::vector<std::uint32_t> want = {1000, 1000 + kMss, 1000 + 2U * kMss};
    ck_assert(unacked_seqnos(pcb) == want);
    ck_assert_ptr_null(pcb->unsent);
}
END_TEST

// During a timeout recovery slow start grows cwnd by one SMSS per ACK
// (not two), and recovery ends once rto_end is acknowledged; data written
// after the timeout is not part of it.
START_TEST(test_tcp_rto_tracking) {
    Events ev;
    tcp_pcb *pcb = established(&ev);
    send_segments(pcb, 3);
    ck_assert_int_eq(ticks_until_sent(20), 6);
    const std::uint32_t rto_end = 1000 + 3U * kMss;
    ck_assert_uint_eq(pcb->rto_end, rto_end);
    ck_assert_uint_eq(pcb->cwnd, kMss);
    send_segments(pcb, 1); // new data, queued behind
    from_peer(pcb, kPeerIss, 1000 + kMss, TCP_ACK);
    ck_assert(tcp_is_flag_set(pcb, TF_RTO_RECOVERY));
    ck_assert_uint_eq(pcb->cwnd, 2U * kMss);
    from_peer(pcb, kPeerIss, rto_end, TCP_ACK);
    ck_assert(!tcp_is_flag_set(pcb, TF_RTO_RECOVERY));
    ck_assert_uint_eq(pcb->cwnd, 2U * kMss + kMss); // still slow start, 1 SMSS
}
END_TEST

// RFC 6298 5.5: from the initial estimate (srtt 0, rttvar 6) the
// retransmissions come 6, 12, 24, 48, 96, 192, 384, then 768 slow ticks
// apart; the tick after the twelfth frees the block with ERR_ABRT, no RST.
void rto_timeout(bool link_down) {
    Events ev;
    tcp_pcb *pcb = established(&ev);
    send_segments(pcb, 1);
    if (link_down) recorder().result = ERR_NETIF;
    const int gaps[] = {6, 12, 24, 48, 96, 192, 384, 768, 768, 768, 768, 768};
    for (const int gap : gaps) {
        const auto nrtx = pcb->nrtx;
        for (int t = 0; t < gap; t++) {
            ck_assert_uint_eq(pcb->nrtx, nrtx);
            tcp_slowtmr();
        }
        ck_assert_uint_eq(pcb->nrtx, nrtx + 1);
        if (!link_down) ck_assert_uint_eq(last_sent().seqno, 1000);
    }
    check_next_tick_gives_up(ev);
}

START_TEST(test_tcp_rto_timeout) {
    rto_timeout(false);
}
END_TEST

START_TEST(test_tcp_rto_timeout_link_down) {
    rto_timeout(true);
}
END_TEST

// An unanswered SYN goes again every 6 slow ticks (no back-off in
// SYN_SENT); the tick after the last allowed retry frees the block.
void rto_timeout_syn_sent(bool link_down) {
    Events ev;
    tcp_pcb *pcb = tcp_new();
    watch(pcb, &ev);
    const ip_addr_t remote = ipaddr(kRemote);
    if (link_down) recorder().result = ERR_NETIF;
    ck_assert_int_eq(tcp_connect(pcb, &remote, kRemotePort, events_connected), ERR_OK);
    for (int retry = 0; retry < TCP_SYNMAXRTX; retry++) {
        const std::size_t before = sent_count();
        for (int t = 0; t < 6; t++)
            tcp_slowtmr();
        ck_assert_uint_eq(pcb->nrtx, retry + 1);
        if (!link_down) {
            ck_assert_uint_eq(sent_count(), before + 1);
            ck_assert_uint_eq(last_sent().flags, TCP_SYN);
        }
    }
    check_next_tick_gives_up(ev);
}

START_TEST(test_tcp_rto_timeout_syn_sent) {
    rto_timeout_syn_sent(false);
}
END_TEST

START_TEST(test_tcp_rto_timeout_syn_sent_link_down) {
    rto_timeout_syn_sent(true);
}
END_TEST

// Zero-window probes 3, 6, 12, 24, 48, 96, then every 120 slow ticks; a
// segment from the peer clears the count; twelve unanswered probes free
// the block. With the link down a probe that cannot leave still counts
// and is tried again on the next tick.
void zwp_timeout(bool link_down) {
    Events ev;
    tcp_pcb *pcb = established(&ev, 1000, 0);
    const Bytes data = pattern(100);
    ck_assert_int_eq(tcp_write(pcb, data.data(), 100, TCP_WRITE_COPY), ERR_OK);
    ck_assert_int_eq(tcp_output(pcb), ERR_OK);
    ck_assert_uint_eq(sent_count(), 0);
    ck_assert_uint_eq(pcb->persist_backoff, 1);
    if (link_down) {
        recorder().result = ERR_NETIF;
        for (int i = 0; i < 3 + 11; i++) {
            ck_assert_ptr_nonnull(tcp_active_pcbs);
            tcp_slowtmr();
        }
        ck_assert_uint_eq(pcb->persist_probe, 12);
    } else {
        const int gaps[] = {3, 6, 12, 24, 48};
        for (const int gap : gaps) {
            ck_assert_int_eq(ticks_until_sent(200), gap);
            ck_assert_uint_eq(last_sent().seqno, 1000);
            ck_assert_uint_eq(last_sent().payload.size(), 1);
        }
        // The peer answers (window still closed): the count starts again.
        from_peer(pcb, kPeerIss, 1000, TCP_ACK, {}, 0);
        ck_assert_uint_eq(pcb->persist_probe, 0);
        const int more[] = {96, 120, 120, 120, 120, 120, 120, 120, 120, 120, 120, 120};
        for (const int gap : more)
            ck_assert_int_eq(ticks_until_sent(200), gap);
        ck_assert_uint_eq(pcb->persist_probe, 12);
    }
    check_next_tick_gives_up(ev);
}

START_TEST(test_tcp_zwp_timeout) {
    zwp_timeout(false);
}
END_TEST

START_TEST(test_tcp_zwp_timeout_link_down) {
    zwp_timeout(true);
}
END_TEST

// A window that opened less than one segment: after the first persist
// slot the segment is split to the window and the first part goes.
START_TEST(test_tcp_persist_split) {
    Events ev;
    tcp_pcb *pcb = established(&ev);
    pcb->snd_wnd = 100; // the peer shrank its window after offering more
    send_segments(pcb, 1);
    ck_assert_uint_eq(sent_count(), 0);
    ck_assert_uint_eq(pcb->persist_backoff, 1);
    ck_assert_int_eq(ticks_until_sent(10), 3);
    ck_assert_uint_eq(last_sent().seqno, 1000);
    ck_assert_uint_eq(last_sent().payload.size(), 100);
    ck_assert_uint_eq(pcb->persist_backoff, 0);
    ck_assert_ptr_nonnull(pcb->unsent);
    ck_assert_uint_eq(pcb->unsent->len, kMss - 100);
}
END_TEST

} // namespace

suite_entry tcp_suite() {
    static const testcase_t cases[] = {
        TESTFUNC(test_tcp_new_abort),
        TESTFUNC(test_tcp_listen_passive_open),
        TESTFUNC(test_tcp_recv_inseq),
        TESTFUNC(test_tcp_recv_inseq_trim),
        TESTFUNC(test_tcp_passive_close),
        TESTFUNC(test_tcp_active_abort),
        TESTFUNC(test_tcp_malformed_header),
        TESTFUNC(test_tcp_fast_retx_recover),
        TESTFUNC(test_tcp_fast_rexmit_wraparound),
        TESTFUNC(test_tcp_rto_rexmit_wraparound),
        TESTFUNC(test_tcp_tx_full_window_lost_from_unacked),
        TESTFUNC(test_tcp_tx_full_window_lost_from_unsent),
        TESTFUNC(test_tcp_retx_add_to_sent),
        TESTFUNC(test_tcp_rto_tracking),
        TESTFUNC(test_tcp_rto_timeout),
        TESTFUNC(test_tcp_rto_timeout_link_down),
        TESTFUNC(test_tcp_rto_timeout_syn_sent),
        TESTFUNC(test_tcp_rto_timeout_syn_sent_link_down),
        TESTFUNC(test_tcp_zwp_timeout),
        TESTFUNC(test_tcp_zwp_timeout_link_down),
        TESTFUNC(test_tcp_persist_split),
    };
    return {"TCP", "tcp/test_tcp", cases, sizeof cases / sizeof cases[0], tcp_setup, tcp_teardown};
}
