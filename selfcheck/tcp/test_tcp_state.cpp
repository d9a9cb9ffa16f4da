// TCP_STATE suite: control blocks through their states: the block pool's
// limit and eviction, the active open, both ways of closing, and the RST
// rules of every state (RFC 9293 3.10.7, RFC 5961).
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

netif test_netif;

void tcp_state_setup() {
    oryn::tcp::globals.iss_counter = 6510;
    tcp_ticks = 0;
    oryn_stats.tcp = {};
    recorder().clear();
    ck_assert_ptr_nonnull(add_recorder(&test_netif));
    ck_assert_ptr_eq(netif_list, &test_netif);
    remove_all_tcp_pcbs();
    verify_all_released(default_leak_skip_mask());
}

void tcp_state_teardown() {
    remove_all_tcp_pcbs();
    // The interface goes again, so that later suites find the list as it was.
    netif_remove(&test_netif);
    recorder().clear();
    verify_all_released(default_leak_skip_mask());
}

START_TEST(test_tcp_new_max_num) {
    std::vector<tcp_pcb *> pcbs;
    for (int i = 0; i < MEMP_NUM_TCP_PCB; i++) {
        tcp_pcb *pcb = tcp_new();
        ck_assert_ptr_nonnull(pcb);
        pcbs.push_back(pcb);
    }
    ck_assert_int_eq(oryn_stats.memp[MEMP_TCP_PCB]->used, MEMP_NUM_TCP_PCB);
    // CLOSED blocks are on no list: nothing can be evicted.
    const auto errors = oryn_stats.memp[MEMP_TCP_PCB]->err;
    ck_assert_ptr_null(tcp_new());
    ck_assert_int_gt(oryn_stats.memp[MEMP_TCP_PCB]->err, errors);
    for (tcp_pcb *pcb : pcbs)
        ck_assert_int_eq(tcp_close(pcb), ERR_OK);
    ck_assert_int_eq(oryn_stats.memp[MEMP_TCP_PCB]->used, 0);
}
END_TEST

START_TEST(test_tcp_new_max_num_remove_TIME_WAIT) {
    tcp_pcb *tw = pcb_in_state(TIME_WAIT);
    std::vector<tcp_pcb *> pcbs;
    for (int i = 1; i < MEMP_NUM_TCP_PCB; i++) {
        tcp_pcb *pcb = tcp_new();
        ck_assert_ptr_nonnull(pcb);
        pcbs.push_back(pcb);
    }
    const auto errors = oryn_stats.memp[MEMP_TCP_PCB]->err;
    // The pool is full: the TIME_WAIT block is freed for the new one, and
    // the retry that succeeded takes back the failed attempt's error count.
    tcp_pcb *extra = tcp_new();
    ck_assert_ptr_nonnull(extra);
    ck_assert_ptr_null(tcp_tw_pcbs);
    ck_assert_int_eq(oryn_stats.memp[MEMP_TCP_PCB]->err, errors);
    ck_assert_int_eq(oryn_stats.memp[MEMP_TCP_PCB]->used, MEMP_NUM_TCP_PCB);
    ck_assert(recorder().sent.empty()); // a TIME_WAIT block goes silently
    (void)tw;
    pcbs.push_back(extra);
    for (tcp_pcb *pcb : pcbs)
        tcp_close(pcb);
}
END_TEST

START_TEST(test_tcp_connect_active_open) {
    tcp_pcb *pcb = tcp_new();
    ck_assert_ptr_nonnull(pcb);
    const ip_addr_t remote = ipaddr(kRemote);
    ck_assert_int_eq(tcp_connect(pcb, &remote, kRemotePort, nullptr), ERR_OK);
    ck_assert_int_eq(pcb->state, SYN_SENT);
    ck_assert_ptr_eq(tcp_active_pcbs, pcb);
    ck_assert_uint_eq(oryn_stats.mib2.tcpactiveopens > 0, 1);
    ck_assert_uint_ge(pcb->lport, 49152);

    // The SYN: sequence number iss - 1 (iss = 6510 + 0 ticks), no ACK, our
    // window unscaled, MSS and window-scale options.
    ck_assert_uint_eq(recorder().sent.size(), 1);
    const Sent &syn = recorder().sent[0];
    ck_assert(syn.chksum_ok);
    ck_assert_uint_eq(syn.ip_src, kLocal.addr);
    ck_assert_uint_eq(syn.ip_dst, kRemote.addr);
    ck_assert_uint_eq(syn.sport, pcb->lport);
    ck_assert_uint_eq(syn.dport, kRemotePort);
    ck_assert_uint_eq(syn.flags, TCP_SYN);
    ck_assert_uint_eq(syn.seqno, 6509);
    ck_assert_uint_eq(syn.ackno, 0);
    ck_assert_uint_eq(syn.wnd, TCP_WND);
    ck_assert_uint_eq(syn.hdrlen, 28);
    ck_assert(syn.opts.mss.has_value());
    ck_assert_uint_eq(*syn.opts.mss, TCP_MSS);
    ck_assert(syn.opts.wscale.has_value());
    ck_assert_uint_eq(*syn.opts.wscale, TCP_RCV_SCALE);
    ck_assert(!syn.opts.bad_length);
    ck_assert(syn.payload.empty());

    // In flight: the SYN waits on unacked with the timers running.
    ck_assert_uint_eq(pcb->snd_nxt, 6510);
    ck_assert_uint_eq(pcb->lastack, 6509);
    ck_assert_ptr_null(pcb->unsent);
    ck_assert_ptr_nonnull(pcb->unacked);
    ck_assert_int_eq(pcb->rtime, 0);
    ck_assert_uint_eq(pcb->rtseq, 6509);
    tcp_abort(pcb);
}
END_TEST

// ---- connections through their states -------------------------------------------

constexpr std::uint32_t kPeerIss = 5000;

// The last segment the stack sent.
const Sent &last_sent() {
    ck_assert(!recorder().sent.empty());
    return recorder().sent.back();
}

// An active open up to SYN_SENT; the SYN is the only segment recorded.
tcp_pcb *syn_sent(Events *ev) {
    tcp_pcb *pcb = tcp_new();
    ck_assert_ptr_nonnull(pcb);
    watch(pcb, ev);
    const ip_addr_t remote = ipaddr(kRemote);
    ck_assert_int_eq(tcp_connect(pcb, &remote, kRemotePort, events_connected), ERR_OK);
    ck_assert_uint_eq(recorder().sent.size(), 1);
    return pcb;
}

// A peer's segment to `pcb`.
void from_peer(const tcp_pcb *pcb, std::uint32_t seq, std::uint32_t ack, std::uint8_t flags,
               Bytes data = {}) {
    feed(&test_netif, peer_seg(pcb, seq, ack, flags, std::move(data)));
}

// An active open completed by the peer's SYN+ACK.
tcp_pcb *established(Events *ev) {
    tcp_pcb *pcb = syn_sent(ev);
    from_peer(pcb, kPeerIss, pcb->snd_nxt, TCP_SYN | TCP_ACK);
    ck_assert_int_eq(pcb->state, ESTABLISHED);
    ck_assert_int_eq(ev->connected, 1);
    ck_assert(last_sent().flags == TCP_ACK);
    ck_assert_uint_eq(last_sent().ackno, kPeerIss + 1);
    recorder().sent.clear();
    return pcb;
}

bool on_list(const tcp_pcb *list, const tcp_pcb *pcb) {
    for (; list != nullptr; list = list->next)
        if (list == pcb) return true;
    return false;
}

START_TEST(test_tcp_active_close) {
    // Our FIN acknowledged first, then the peer's FIN; or both in one segment.
    for (const bool fin_with_ack : {false, true}) {
        Events ev;
        tcp_pcb *pcb = established(&ev);
        const std::uint32_t our_fin = pcb->snd_nxt;
        ck_assert_int_eq(tcp_close(pcb), ERR_OK);
        ck_assert_int_eq(pcb->state, FIN_WAIT_1);
        ck_assert(last_sent().has(TCP_FIN | TCP_ACK));
        ck_assert_uint_eq(last_sent().seqno, our_fin);
        recorder().sent.clear();
        if (!fin_with_ack) {
            from_peer(pcb, kPeerIss + 1, our_fin + 1, TCP_ACK);
            ck_assert_int_eq(pcb->state, FIN_WAIT_2);
            ck_assert(recorder().sent.empty());
        }
        from_peer(pcb, kPeerIss + 1, our_fin + 1, TCP_FIN | TCP_ACK);
        ck_assert_int_eq(pcb->state, TIME_WAIT);
        ck_assert(on_list(tcp_tw_pcbs, pcb));
        ck_assert(!on_list(tcp_active_pcbs, pcb));
        ck_assert_uint_eq(recorder().sent.size(), 1);
        ck_assert(last_sent().flags == TCP_ACK);
        ck_assert_uint_eq(last_sent().ackno, kPeerIss + 2);
        ck_assert_int_eq(ev.err_calls, 0);
        tcp_abandon(pcb, 0);
        recorder().sent.clear();
    }
}
END_TEST

START_TEST(test_tcp_imultaneous_close) {
    Events ev;
    tcp_pcb *pcb = established(&ev);
    const std::uint32_t our_fin = pcb->snd_nxt;
    ck_assert_int_eq(tcp_close(pcb), ERR_OK);
    recorder().sent.clear();
    // The peer's FIN crosses ours: it does not acknowledge our FIN yet.
    from_peer(pcb, kPeerIss + 1, our_fin, TCP_FIN | TCP_ACK);
    ck_assert_int_eq(pcb->state, CLOSING);
    ck_assert_uint_eq(last_sent().ackno, kPeerIss + 2);
    recorder().sent.clear();
    from_peer(pcb, kPeerIss + 2, our_fin + 1, TCP_ACK);
    ck_assert_int_eq(pcb->state, TIME_WAIT);
    ck_assert(on_list(tcp_tw_pcbs, pcb));
    ck_assert(recorder().sent.empty());
}
END_TEST

// A segment to a port nobody listens on is answered with RST+ACK (RFC 9293
// 3.10.7.1): with ACK its sequence number is the segment's acknowledgement,
// without, 0; it acknowledges SEG.SEQ + SEG.LEN. A RST gets no answer.
START_TEST(test_tcp_gen_rst_in_CLOSED) {
    struct Case {
        std::uint8_t flags;
        std::size_t data;
        bool answered;
        std::uint32_t want_seq;
        std::uint32_t want_ack;
    };
    const Case cases[] = {
        {TCP_SYN, 0, true, 0, 1001},
        {TCP_ACK, 0, true, 777, 1000},
        {TCP_ACK | TCP_PSH, 10, true, 777, 1010},
        {TCP_FIN | TCP_ACK, 0, true, 777, 1001},
        {TCP_RST, 0, false, 0, 0},
        {TCP_RST | TCP_ACK, 0, false, 0, 0},
    };
    for (const Case &c : cases) {
        recorder().sent.clear();
        const auto proterr = oryn_stats.tcp.proterr;
        Seg s;
        s.seq = 1000;
        s.ack = 777;
        s.flags = c.flags;
        s.data = pattern(c.data);
        feed(&test_netif, s);
        if (!c.answered) {
            ck_assert(recorder().sent.empty());
            continue;
        }
        ck_assert_uint_eq(recorder().sent.size(), 1);
        const Sent &rst = last_sent();
        ck_assert(rst.chksum_ok);
        ck_assert_uint_eq(rst.flags, TCP_RST | TCP_ACK);
        ck_assert_uint_eq(rst.seqno, c.want_seq);
        ck_assert_uint_eq(rst.ackno, c.want_ack);
        ck_assert_uint_eq(rst.sport, kLocalPort);
        ck_assert_uint_eq(rst.dport, kRemotePort);
        ck_assert_uint_eq(rst.ip_dst, kRemote.addr);
        ck_assert_uint_eq(oryn_stats.tcp.proterr, proterr + 1);
    }
}
END_TEST

START_TEST(test_tcp_gen_rst_in_LISTEN) {
    Events ev;
    tcp_pcb *l = make_listener(1, &ev);
    // A pure ACK, or a SYN+ACK, to a listener: RST whose sequence number is
    // the acknowledgement; a RST is ignored.
    for (const std::uint8_t flags : {TCP_ACK, TCP_SYN | TCP_ACK}) {
        recorder().sent.clear();
        feed(&test_netif, to_listener(1000, 4242, flags));
        ck_assert_uint_eq(recorder().sent.size(), 1);
        ck_assert_uint_eq(last_sent().flags, TCP_RST | TCP_ACK);
        ck_assert_uint_eq(last_sent().seqno, 4242);
        ck_assert_uint_eq(last_sent().ackno, 1000 + ((flags & TCP_SYN) ? 1 : 0));
    }
    recorder().sent.clear();
    feed(&test_netif, to_listener(1000, 4242, TCP_RST));
    ck_assert(recorder().sent.empty());
    ck_assert_ptr_eq(tcp_listen_pcbs.pcbs, l);
    ck_assert_ptr_null(tcp_active_pcbs);
    ck_assert_int_eq(ev.accepted, 0);
}
END_TEST

START_TEST(test_tcp_gen_rst_in_TIME_WAIT) {
    tcp_pcb *tw = pcb_in_state(TIME_WAIT, 1000, kPeerIss);
    tcp_ticks = 100;
    // A SYN inside the window (at rcv_nxt: one beyond it would reopen the
    // connection) is refused; it carries no ACK, so the RST's sequence
    // number is 0.
    from_peer(tw, kPeerIss, 0, TCP_SYN);
    ck_assert_uint_eq(recorder().sent.size(), 1);
    ck_assert_uint_eq(last_sent().flags, TCP_RST | TCP_ACK);
    ck_assert_uint_eq(last_sent().seqno, 0);
    ck_assert_uint_eq(last_sent().ackno, kPeerIss + 1);
    ck_assert_uint_eq(tw->tmr, 0);
    // A FIN (retransmitted) restarts the wait and is acknowledged.
    recorder().sent.clear();
    from_peer(tw, kPeerIss - 1, 1000, TCP_FIN | TCP_ACK);
    ck_assert_uint_eq(tw->tmr, 100);
    ck_assert_uint_eq(recorder().sent.size(), 1);
    ck_assert_uint_eq(last_sent().flags, TCP_ACK);
    ck_assert_uint_eq(last_sent().ackno, kPeerIss);
    ck_assert_ptr_eq(tcp_tw_pcbs, tw);
}
END_TEST

START_TEST(test_tcp_process_rst_seqno) {
    Events ev;
    tcp_pcb *pcb = pcb_in_state(ESTABLISHED, 1000, kPeerIss);
    watch(pcb, &ev);
    // RFC 5961 3.2: in the window but not at rcv_nxt: one challenge ACK.
    from_peer(pcb, kPeerIss + 100, 1000, TCP_RST);
    ck_assert_int_eq(pcb->state, ESTABLISHED);
    ck_assert_uint_eq(recorder().sent.size(), 1);
    ck_assert_uint_eq(last_sent().flags, TCP_ACK);
    ck_assert_uint_eq(last_sent().ackno, kPeerIss);
    ck_assert_uint_eq(last_sent().seqno, 1000);
    // Outside the window: nothing at all.
    recorder().sent.clear();
    from_peer(pcb, kPeerIss + TCP_WND + 100, 1000, TCP_RST);
    ck_assert(recorder().sent.empty());
    ck_assert_int_eq(ev.err_calls, 0);
    // At rcv_nxt: reset.
    from_peer(pcb, kPeerIss, 1000, TCP_RST);
    ck_assert_int_eq(ev.err_calls, 1);
    ck_assert_int_eq(ev.last_err, ERR_RESET);
    ck_assert_ptr_null(tcp_active_pcbs);
    ck_assert(recorder().sent.empty());
}
END_TEST

// An answer in SYN_SENT that does not acknowledge our SYN: RST, then the
// SYN again at once.
void check_rst_then_syn(const tcp_pcb *pcb, std::uint32_t rst_seq) {
    ck_assert_int_eq(pcb->state, SYN_SENT);
    ck_assert_uint_eq(recorder().sent.size(), 2);
    const Sent &rst = recorder().sent[0];
    ck_assert_uint_eq(rst.flags, TCP_RST | TCP_ACK);
    ck_assert_uint_eq(rst.seqno, rst_seq);
    const Sent &syn = recorder().sent[1];
    ck_assert_uint_eq(syn.flags, TCP_SYN);
    ck_assert_uint_eq(syn.seqno, pcb->snd_nxt - 1);
}

START_TEST(test_tcp_gen_rst_in_SYN_SENT_ackseq) {
    Events ev;
    tcp_pcb *pcb = syn_sent(&ev);
    recorder().sent.clear();
    from_peer(pcb, kPeerIss, pcb->snd_nxt + 7, TCP_SYN | TCP_ACK);
    check_rst_then_syn(pcb, pcb->snd_nxt + 7);
    ck_assert_uint_eq(recorder().sent[0].ackno, kPeerIss + 1);
    ck_assert_int_eq(ev.connected, 0);
}
END_TEST

START_TEST(test_tcp_gen_rst_in_SYN_SENT_non_syn_ack) {
    Events ev;
    tcp_pcb *pcb = syn_sent(&ev);
    recorder().sent.clear();
    from_peer(pcb, kPeerIss, pcb->snd_nxt, TCP_ACK);
    check_rst_then_syn(pcb, pcb->snd_nxt);
    ck_assert_uint_eq(recorder().sent[0].ackno, kPeerIss);
    ck_assert_int_eq(ev.connected, 0);
}
END_TEST

// A listener's half-open connection after the peer's SYN; its SYN+ACK is
// the last segment sent.
tcp_pcb *half_open(std::uint32_t peer_iss) {
    recorder().sent.clear();
    feed(&test_netif, to_listener(peer_iss, 0, TCP_SYN));
    ck_assert_uint_eq(recorder().sent.size(), 1);
    ck_assert_uint_eq(last_sent().flags, TCP_SYN | TCP_ACK);
    ck_assert_uint_eq(last_sent().ackno, peer_iss + 1);
    tcp_pcb *pcb = tcp_active_pcbs;
    ck_assert_ptr_nonnull(pcb);
    ck_assert_int_eq(pcb->state, SYN_RCVD);
    return pcb;
}

START_TEST(test_tcp_gen_rst_in_SYN_RCVD) {
    Events ev;
    make_listener(1, &ev);
    tcp_pcb *pcb = half_open(kPeerIss);
    const std::uint32_t iss = last_sent().seqno;
    // Acknowledging nothing new, or more than was sent: RST, the block stays.
    for (const std::uint32_t ack : {iss, iss + 2}) {
        recorder().sent.clear();
        from_peer(pcb, kPeerIss + 1, ack, TCP_ACK);
        ck_assert_uint_eq(recorder().sent.size(), 1);
        ck_assert_uint_eq(last_sent().flags, TCP_RST | TCP_ACK);
        ck_assert_uint_eq(last_sent().seqno, ack);
        ck_assert_int_eq(pcb->state, SYN_RCVD);
        ck_assert_ptr_eq(tcp_active_pcbs, pcb);
    }
    ck_assert_int_eq(ev.accepted, 0);
    // The right ACK completes the handshake.
    from_peer(pcb, kPeerIss + 1, iss + 1, TCP_ACK);
    ck_assert_int_eq(ev.accepted, 1);
    ck_assert_int_eq(pcb->state, ESTABLISHED);
}
END_TEST

START_TEST(test_tcp_receive_rst_SYN_RCVD_to_LISTEN) {
    Events ev;
    tcp_pcb *l = make_listener(1, &ev);
    auto *lpcb = reinterpret_cast<tcp_listen_pcb *>(l);
    tcp_pcb *pcb = half_open(kPeerIss);
    ck_assert_uint_eq(lpcb->accepts_pending, 1);
    recorder().sent.clear();
    from_peer(pcb, kPeerIss + 1, 0, TCP_RST);
    // Freed without a callback (none is installed before accept); the slot
    // is back and the listener keeps listening.
    ck_assert_ptr_null(tcp_active_pcbs);
    ck_assert_uint_eq(lpcb->accepts_pending, 0);
    ck_assert_int_eq(ev.accepted, 0);
    ck_assert(recorder().sent.empty());
    ck_assert_ptr_eq(tcp_listen_pcbs.pcbs, l);
    half_open(kPeerIss + 1000);
}
END_TEST

} // namespace

suite_entry tcp_state_suite() {
    static const testcase_t tests[] = {
        TESTFUNC(test_tcp_new_max_num),
        TESTFUNC(test_tcp_new_max_num_remove_TIME_WAIT),
        TESTFUNC(test_tcp_connect_active_open),
        TESTFUNC(test_tcp_active_close),
        TESTFUNC(test_tcp_imultaneous_close),
        TESTFUNC(test_tcp_gen_rst_in_CLOSED),
        TESTFUNC(test_tcp_gen_rst_in_LISTEN),
        TESTFUNC(test_tcp_gen_rst_in_TIME_WAIT),
        TESTFUNC(test_tcp_process_rst_seqno),
        TESTFUNC(test_tcp_gen_rst_in_SYN_SENT_ackseq),
        TESTFUNC(test_tcp_gen_rst_in_SYN_SENT_non_syn_ack),
        TESTFUNC(test_tcp_gen_rst_in_SYN_RCVD),
        TESTFUNC(test_tcp_receive_rst_SYN_RCVD_to_LISTEN),
    };
    return {"TCP_STATE",     "tcp/test_tcp_state", tests, sizeof tests / sizeof tests[0],
            tcp_state_setup, tcp_state_teardown};
}
