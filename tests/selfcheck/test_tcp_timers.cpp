// TCP timers and delivery in the self-check configuration: the limits of
// the closing states, keepalive probing (RFC 1122 4.2.3.6), out-of-order
// data that grows old, polling, the round-trip estimate (RFC 6298), and
// delivery to the application: refused data, a receive side that was shut,
// a listener closed under its half-open connections.
#include <vector>

#include "oryn/ip.h"
#include "oryn/netif.h"
#include "oryn/stats.h"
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

tcp_pcb *conn(tcp_state state) {
    tcp_pcb *pcb = pcb_in_state(state, kIss, kIrs);
    pcb->rcv_ann_wnd = pcb->rcv_wnd;
    pcb->rcv_ann_edge = kIrs + pcb->rcv_wnd;
    watch(pcb, &ev);
    return pcb;
}

bool alive(const tcp_pcb *pcb) {
    for (const tcp_pcb *list : {tcp_active_pcbs, tcp_tw_pcbs})
        for (const tcp_pcb *p = list; p != nullptr; p = p->next)
            if (p == pcb) return true;
    return false;
}

void slow_ticks(std::uint32_t n) {
    for (std::uint32_t i = 0; i < n; i++)
        tcp_slowtmr();
}

// Idle limits: a block goes once it has been idle for more than its limit
// (in slow ticks), with ERR_ABRT and no RST; TIME_WAIT without a word.
START_TEST(closing_state_limits) {
    struct Case {
        tcp_state state;
        bool rx_closed;
        std::uint32_t limit; // 0: kept
    };
    const Case cases[] = {
        {SYN_RCVD, false, 40},  {FIN_WAIT_2, true, 40},  {FIN_WAIT_2, false, 0},
        {LAST_ACK, false, 240}, {TIME_WAIT, false, 240},
    };
    for (const Case &c : cases) {
        ev = Events{};
        tcp_ticks = 0;
        tcp_pcb *pcb = conn(c.state);
        if (c.rx_closed) tcp_set_flags(pcb, TF_RXCLOSED);
        const std::uint32_t keep = c.limit == 0 ? 1000 : c.limit;
        slow_ticks(keep);
        ck_assert_msg(alive(pcb), "state %d gone too early", c.state);
        recorder().sent.clear();
        tcp_slowtmr();
        ck_assert_msg(alive(pcb) == (c.limit == 0), "state %d", c.state);
        if (c.limit != 0) {
            ck_assert_int_eq(ev.err_calls, c.state == TIME_WAIT ? 0 : 1);
            ck_assert(recorder().sent.empty());
        }
        remove_all_tcp_pcbs();
    }
}
END_TEST

// With the default idle time of 2 hours: the first probe when idle for
// more than 14400 slow ticks, then one every 150, the RST after 15750.
START_TEST(keepalive_probes_then_reset) {
    tcp_pcb *pcb = conn(ESTABLISHED);
    ip_set_option(pcb, PCB_OPT_KEEPALIVE);
    std::vector<std::uint32_t> probes;
    for (std::uint32_t t = 1; t <= 15751 && alive(pcb); t++) {
        const std::size_t before = recorder().sent.size();
        tcp_slowtmr();
        if (recorder().sent.size() != before && alive(pcb)) {
            const Sent &s = recorder().sent.back();
            ck_assert_uint_eq(s.seqno, kIss - 1); // RFC 1122: a byte already acknowledged
            ck_assert(s.payload.empty());
            probes.push_back(t);
        }
    }
    ck_assert_uint_eq(probes.size(), 9);
    for (std::size_t i = 0; i < probes.size(); i++)
        ck_assert_uint_eq(probes[i], 14401 + 150 * i);
    ck_assert(!alive(pcb));
    ck_assert_int_eq(ev.last_err, ERR_ABRT);
    ck_assert_uint_eq(recorder().sent.back().flags, TCP_RST | TCP_ACK);
}
END_TEST

// A peer's segment restarts the idle time and the probe count.
START_TEST(keepalive_count_restarts_with_the_peer) {
    tcp_pcb *pcb = conn(ESTABLISHED);
    ip_set_option(pcb, PCB_OPT_KEEPALIVE);
    slow_ticks(14401 + 150);
    ck_assert_uint_eq(pcb->keep_cnt_sent, 2);
    feed(&nif, seg_to(pcb, kIrs, TCP_ACK));
    ck_assert_uint_eq(pcb->keep_cnt_sent, 0);
    ck_assert_uint_eq(pcb->tmr, tcp_ticks);
}
END_TEST

// Every segment from the peer is a sign of life (RFC 1122 4.2.3.6), also
// once the application has shut its receive side after end of stream: a
// peer that acknowledges data each tick keeps the connection, and a close
// after that sends the tail and the FIN instead of losing them. A close
// after a long silence starts the LAST_ACK limit afresh.
START_TEST(acks_after_end_of_stream_keep_the_connection) {
    const struct {
        const char *what;
        tcp_state state;
        bool keepalive;
        bool peer_acks;   // the peer acknowledges a write every tick
        bool peer_probes; // the peer sends its keepalive probe every tick
        std::uint32_t ticks;
    } rows[] = {
        {"half-closed peer acknowledging, then close", CLOSE_WAIT, false, true, false, 300},
        {"keepalive, peer acknowledging", ESTABLISHED, true, true, false, 1400},
        {"keepalive, peer probing", ESTABLISHED, true, false, true, 1400},
        {"close after silence", CLOSE_WAIT, false, false, false, 300},
    };
    for (const auto &r : rows) {
        ev = Events{};
        tcp_ticks = 0;
        tcp_pcb *pcb = conn(r.state);
        if (r.keepalive) {
            ip_set_option(pcb, PCB_OPT_KEEPALIVE);
            pcb->keep_idle_ms = 1000;
        }
        ck_assert_int_eq(tcp_shutdown(pcb, 1, 0), ERR_OK);
        const Bytes data = pattern(10);
        for (std::uint32_t t = 0; t < r.ticks; t++) {
            if (r.peer_acks) {
                ck_assert_int_eq(tcp_write(pcb, data.data(), 10, TCP_WRITE_COPY), ERR_OK);
                ck_assert_int_eq(tcp_output(pcb), ERR_OK);
                feed(&nif, seg_to(pcb, kIrs + (r.state == CLOSE_WAIT ? 1 : 0)));
            }
            if (r.peer_probes) feed(&nif, seg_to(pcb, kIrs - 1)); // RFC 1122 4.2.3.6
            tcp_slowtmr();
            ck_assert_msg(alive(pcb), "%s: gone at tick %u", r.what, t);
        }
        ck_assert_msg(ev.err_calls == 0, "%s", r.what);
        if (r.state == CLOSE_WAIT) {
            ck_assert_int_eq(tcp_write(pcb, data.data(), 10, TCP_WRITE_COPY), ERR_OK);
            recorder().sent.clear();
            ck_assert_int_eq(tcp_close(pcb), ERR_OK);
            ck_assert_int_eq(pcb->state, LAST_ACK);
            tcp_slowtmr();
            ck_assert_msg(alive(pcb), "%s: LAST_ACK freed at the next tick", r.what);
            ck_assert_msg(!recorder().sent.empty() && recorder().sent.back().has(TCP_FIN), "%s",
                          r.what);
            feed(&nif, seg_to(pcb, kIrs + 1));
            ck_assert_msg(!alive(pcb), "%s: FIN acknowledged", r.what);
            ck_assert_int_eq(ev.err_calls, 0);
        }
        remove_all_tcp_pcbs();
    }
}
END_TEST

// Out-of-order data goes once the block has been idle for 6 x rto.
START_TEST(old_out_of_order_data_is_dropped) {
    tcp_pcb *pcb = conn(ESTABLISHED);
    feed(&nif, seg_to(pcb, kIrs + 100, TCP_ACK, pattern(10)));
    ck_assert_ptr_nonnull(pcb->ooseq);
    const auto limit = static_cast<std::uint32_t>(6 * pcb->rto);
    slow_ticks(limit - 1);
    ck_assert_ptr_nonnull(pcb->ooseq);
    tcp_slowtmr();
    ck_assert_ptr_null(pcb->ooseq);
    ck_assert_uint_eq(pcb->sack_blocks[0].left, pcb->sack_blocks[0].right);
    ck_assert(alive(pcb));
}
END_TEST

int polls;
err_t count_poll(void *, tcp_pcb *) {
    polls++;
    return ERR_OK;
}

START_TEST(poll_every_period) {
    tcp_pcb *pcb = conn(ESTABLISHED);
    polls = 0;
    tcp_poll(pcb, count_poll, 4);
    slow_ticks(12);
    ck_assert_int_eq(polls, 3);
    tcp_poll(pcb, count_poll, 0);
    slow_ticks(5);
    ck_assert_int_eq(polls, 8); // period 0: every slow tick
}
END_TEST

// RFC 6298 2.3 in slow ticks with srtt scaled by 8 and rttvar by 4: from
// srtt 0 and rttvar 6, a sample of 4 ticks gives srtt_x8 4, rttvar_x4 9
// and an RTO of 9.
START_TEST(round_trip_estimate) {
    tcp_pcb *pcb = conn(ESTABLISHED);
    tcp_ticks = 10;
    const Bytes data = pattern(100);
    ck_assert_int_eq(tcp_write(pcb, data.data(), 100, TCP_WRITE_COPY), ERR_OK);
    ck_assert_int_eq(tcp_output(pcb), ERR_OK);
    ck_assert_uint_eq(pcb->rttest, 10);
    tcp_ticks = 14;
    feed(&nif, seg_to(pcb, kIrs, TCP_ACK));
    ck_assert_uint_eq(pcb->lastack, kIss + 100);
    ck_assert_int_eq(pcb->srtt_x8, 4);
    ck_assert_int_eq(pcb->rttvar_x4, 9);
    ck_assert_int_eq(pcb->rto, 9);
    ck_assert_uint_eq(pcb->rttest, 0);
}
END_TEST

// Refused data stays with the block and is offered again by the fast
// timer; meanwhile new data is dropped, and with the announced window at
// 0 a probe is answered with the current rcv_nxt.
START_TEST(refused_data_is_kept_and_offered_again) {
    tcp_pcb *pcb = conn(ESTABLISHED);
    ev.recv_result = ERR_BUFFER;
    feed(&nif, seg_to(pcb, kIrs, TCP_ACK, pattern(10)));
    ck_assert_ptr_nonnull(pcb->refused_data);
    ck_assert_uint_eq(pcb->rcv_nxt, kIrs + 10);
    const auto drops = oryn_stats.tcp.drop;
    recorder().sent.clear();
    feed(&nif, seg_to(pcb, kIrs + 10, TCP_ACK, pattern(5, 10)));
    ck_assert_uint_eq(oryn_stats.tcp.drop, drops + 1);
    ck_assert_uint_eq(pcb->rcv_nxt, kIrs + 10);
    ck_assert(recorder().sent.empty()); // the window is still open
    pcb->rcv_ann_wnd = 0;
    feed(&nif, seg_to(pcb, kIrs + 10, TCP_ACK, pattern(1, 10)));
    ck_assert_uint_eq(recorder().sent.size(), 1);
    ck_assert_uint_eq(recorder().sent[0].ackno, kIrs + 10);
    // A FIN waits as well (the peer sends it again); the fast timer then
    // finds the application ready.
    feed(&nif, seg_to(pcb, kIrs + 10, TCP_ACK | TCP_FIN));
    ck_assert_int_eq(pcb->state, ESTABLISHED);
    ev.recv_result = ERR_OK;
    tcp_fasttmr();
    ck_assert(ev.received == pattern(10));
    ck_assert_ptr_null(pcb->refused_data);
    ck_assert_int_eq(ev.fin_calls, 0);
    feed(&nif, seg_to(pcb, kIrs + 10, TCP_ACK | TCP_FIN));
    ck_assert_int_eq(ev.fin_calls, 1);
    ck_assert_int_eq(pcb->state, CLOSE_WAIT);
}
END_TEST

// The last data and FIN of a connection going to TIME_WAIT, refused by
// the application: nothing would offer them again, so they are not kept.
START_TEST(refused_data_is_not_kept_in_time_wait) {
    tcp_pcb *pcb = conn(FIN_WAIT_2);
    ev.recv_result = ERR_BUFFER;
    feed(&nif, seg_to(pcb, kIrs, TCP_ACK | TCP_FIN, pattern(10)));
    ck_assert_int_eq(pcb->state, TIME_WAIT);
    ck_assert_ptr_null(pcb->refused_data);
    ck_assert_uint_eq(pool_used(MEMP_PBUF_POOL), 0);
}
END_TEST

// Data after the application shut its receive side aborts the
// connection with a RST.
START_TEST(data_after_receive_shutdown_aborts) {
    tcp_pcb *pcb = conn(ESTABLISHED);
    ck_assert_int_eq(tcp_shutdown(pcb, 1, 0), ERR_OK);
    feed(&nif, seg_to(pcb, kIrs, TCP_ACK, pattern(10)));
    ck_assert(!alive(pcb));
    ck_assert_int_eq(ev.last_err, ERR_ABRT);
    ck_assert_uint_eq(recorder().sent.back().flags, TCP_RST | TCP_ACK);
    ck_assert(ev.received.empty());
}
END_TEST

// A listener closed under its half-open connection: the handshake's last
// ACK finds no listener, and the connection is aborted.
START_TEST(handshake_completing_after_the_listener_closed_is_aborted) {
    tcp_pcb *l = make_listener(2, &ev);
    Seg syn;
    syn.seq = kIrs;
    syn.flags = TCP_SYN;
    feed(&nif, syn);
    tcp_pcb *pcb = tcp_active_pcbs;
    ck_assert_ptr_nonnull(pcb);
    const std::uint32_t iss = recorder().sent.back().seqno;
    ck_assert_int_eq(tcp_close(l), ERR_OK);
    ck_assert_ptr_null(pcb->listener);
    recorder().sent.clear();
    feed(&nif, seg_to(pcb, kIrs + 1, TCP_ACK));
    (void)iss;
    ck_assert_ptr_null(tcp_active_pcbs);
    ck_assert_uint_eq(recorder().sent.size(), 1);
    ck_assert_uint_eq(recorder().sent[0].flags, TCP_RST | TCP_ACK);
    ck_assert_int_eq(ev.accepted, 0);
}
END_TEST

Suite *make_suite() {
    Suite *s = suite_create("tcp_timers");
    TCase *tc = tcase_create("timers");
    tcase_add_checked_fixture(tc, setup, remove_interface);
    tcase_add_test(tc, closing_state_limits);
    tcase_add_test(tc, keepalive_probes_then_reset);
    tcase_add_test(tc, keepalive_count_restarts_with_the_peer);
    tcase_add_test(tc, acks_after_end_of_stream_keep_the_connection);
    tcase_add_test(tc, old_out_of_order_data_is_dropped);
    tcase_add_test(tc, poll_every_period);
    tcase_add_test(tc, round_trip_estimate);
    suite_add_tcase(s, tc);
    TCase *dl = tcase_create("delivery");
    tcase_add_checked_fixture(dl, setup, remove_interface);
    tcase_add_test(dl, refused_data_is_kept_and_offered_again);
    tcase_add_test(dl, refused_data_is_not_kept_in_time_wait);
    tcase_add_test(dl, data_after_receive_shutdown_aborts);
    tcase_add_test(dl, handshake_completing_after_the_listener_closed_is_aborted);
    suite_add_tcase(s, dl);
    return s;
}

SuiteRegistrar reg(make_suite);

} // namespace
