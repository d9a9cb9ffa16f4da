// The retransmission timer of the library configuration (RFC 6298): an
// initial RTO of 1 s, the first sample setting SRTT and RTTVAR, an RTO of
// at least 1 s, doubled on every expiry, SYNs included; and the windows a
// timeout leaves (RFC 5681 3.1). Times are in slow ticks of 500 ms; a
// timeout never fires before its RTO has passed, so an RTO of n ticks
// fires at the (n + 1)th tick after the send.
#include <vector>

#include "core/tcp_priv.hpp"
#include "oryn/init.h"
#include "oryn/netif.h"
#include "oryn/tcp.h"
#include "tcp/tcp_helpers.hpp"
#include "tcp_fixture.hpp"
#include "test_registry.h"

namespace {

using namespace tcptest;
using namespace tcptest::fixture;

void setup() {
    oryn_init();
    add_interface();
    tcp_ticks = 100;
}

// Slow ticks from now until the next segment leaves; -1 when none within
// `limit`.
int ticks_until_sent(int limit) {
    const std::size_t before = sent().size();
    for (int t = 1; t <= limit; t++) {
        tcp_slowtmr();
        if (sent().size() != before) return t;
    }
    return -1;
}

// A synchronized connection whose only round-trip sample took `rtt` ticks.
tcp_pcb *sampled(std::uint32_t rtt) {
    tcp_pcb *pcb = pcb_in_state(ESTABLISHED, kIss, kIrs);
    const Bytes data = pattern(100);
    ck_assert_int_eq(tcp_write(pcb, data.data(), 100, TCP_WRITE_COPY), ERR_OK);
    ck_assert_int_eq(tcp_output(pcb), ERR_OK);
    tcp_ticks += rtt;
    feed(&nif, seg_to(pcb, kIrs, TCP_ACK));
    ck_assert_uint_eq(pcb->lastack, kIss + 100);
    ck_assert_uint_eq(pcb->rttest, 0);
    sent().clear();
    return pcb;
}

// RFC 6298 2.1 and 5.5: an unanswered SYN goes again after 1 s, then 2, 4
// and 8 s; the fifth time-out gives up (ERR_ABRT, no RST).
START_TEST(syn_retransmissions_back_off_from_one_second) {
    tcp_pcb *pcb = tcp_new();
    Events ev;
    watch(pcb, &ev);
    const ip_addr_t remote = ipaddr(kRemote);
    ck_assert_int_eq(tcp_connect(pcb, &remote, kRemotePort, nullptr), ERR_OK);
    ck_assert_uint_eq(sent().size(), 1);
    const std::uint32_t syn_seq = sent()[0].seqno;
    for (int gap : {3, 5, 9, 17}) {
        ck_assert_int_eq(ticks_until_sent(40), gap);
        ck_assert_uint_eq(sent().back().flags, TCP_SYN);
        ck_assert_uint_eq(sent().back().seqno, syn_seq);
    }
    const std::size_t before = sent().size();
    for (int t = 0; t < 40 && ev.err_calls == 0; t++)
        tcp_slowtmr();
    ck_assert_int_eq(ev.err_calls, 1);
    ck_assert_int_eq(ev.last_err, ERR_ABRT);
    ck_assert_uint_eq(sent().size(), before);
}
END_TEST

// RFC 6298 5.7: after a SYN that timed out, data starts with an RTO of
// 3 s (not the 1 s the SYN began with), until the first sample; with the
// SYN answered at once it stays 1 s.
START_TEST(timed_out_syn_leaves_three_seconds_for_data) {
    for (const bool syn_lost : {true, false}) {
        tcp_pcb *pcb = tcp_new();
        const ip_addr_t remote = ipaddr(kRemote);
        ck_assert_int_eq(tcp_connect(pcb, &remote, kRemotePort, nullptr), ERR_OK);
        if (syn_lost) ck_assert_int_eq(ticks_until_sent(10), 3);
        feed(&nif, seg_to(pcb, kIrs, TCP_SYN | TCP_ACK));
        ck_assert_int_eq(pcb->state, ESTABLISHED);
        const std::int16_t want = syn_lost ? 6 : 2;
        ck_assert_int_eq(pcb->rto, want);
        sent().clear();
        const Bytes data = pattern(100);
        ck_assert_int_eq(tcp_write(pcb, data.data(), 100, TCP_WRITE_COPY), ERR_OK);
        ck_assert_int_eq(tcp_output(pcb), ERR_OK);
        ck_assert_uint_eq(sent().size(), 1);
        ck_assert_int_eq(ticks_until_sent(20), want + 1);
        tcp_abandon(pcb, 0);
        sent().clear();
    }
}
END_TEST

// RFC 6298 2.2-2.4: the first sample R sets SRTT = R and RTTVAR = R / 2,
// RTO = SRTT + max(G, 4 RTTVAR) and at least 1 s; data then times out
// after that RTO and backs off by doubling it.
START_TEST(first_sample_sets_the_estimate_and_back_off_doubles_it) {
    struct Row {
        std::uint32_t rtt;
        std::int16_t srtt_x8, rttvar_x4, rto;
    };
    const Row rows[] = {{0, 0, 0, 2}, {1, 8, 2, 3}, {4, 32, 8, 12}};
    for (const Row &r : rows) {
        tcp_pcb *pcb = sampled(r.rtt);
        ck_assert_int_eq(pcb->srtt_x8, r.srtt_x8);
        ck_assert_int_eq(pcb->rttvar_x4, r.rttvar_x4);
        ck_assert_int_eq(pcb->rto, r.rto);
        const Bytes data = pattern(100);
        ck_assert_int_eq(tcp_write(pcb, data.data(), 100, TCP_WRITE_COPY), ERR_OK);
        ck_assert_int_eq(tcp_output(pcb), ERR_OK);
        ck_assert_uint_eq(sent().size(), 1);
        for (int n = 0; n < 3; n++) {
            ck_assert_int_eq(ticks_until_sent(200), (r.rto << n) + 1);
            ck_assert_uint_eq(sent().back().seqno, kIss + 100);
            ck_assert_int_eq(pcb->rto, r.rto << (n + 1));
        }
        sent().clear();
        tcp_abandon(pcb, 0);
    }
}
END_TEST

// Karn's rule (RFC 6298 3): the ACK of retransmitted data gives no sample,
// and the back-off ends with it.
START_TEST(retransmitted_data_gives_no_sample) {
    tcp_pcb *pcb = sampled(1);
    const Bytes data = pattern(100);
    ck_assert_int_eq(tcp_write(pcb, data.data(), 100, TCP_WRITE_COPY), ERR_OK);
    ck_assert_int_eq(tcp_output(pcb), ERR_OK);
    ck_assert_int_eq(ticks_until_sent(20), 4);
    ck_assert_int_eq(pcb->rto, 6);
    tcp_ticks += 7;
    feed(&nif, seg_to(pcb, kIrs, TCP_ACK));
    ck_assert_uint_eq(pcb->lastack, kIss + 200);
    ck_assert_int_eq(pcb->srtt_x8, 8);
    ck_assert_int_eq(pcb->rttvar_x4, 2);
    ck_assert_int_eq(pcb->rto, 3);
}
END_TEST

// RFC 5681 3.1: a time-out sets ssthresh from the data in flight (not
// from cwnd, not from the peer's window) and cwnd to one segment; a
// second time-out of the same data holds ssthresh.
START_TEST(timeout_sets_the_windows_from_the_flight) {
    tcp_pcb *pcb = sampled(0);
    pcb->cwnd = 40000;
    const Bytes data = pattern(4U * TCP_MSS);
    ck_assert_int_eq(tcp_write(pcb, data.data(), 4U * TCP_MSS, TCP_WRITE_COPY), ERR_OK);
    ck_assert_int_eq(tcp_output(pcb), ERR_OK);
    ck_assert_uint_eq(pcb->snd_nxt - pcb->lastack, 4U * TCP_MSS);
    ck_assert_int_gt(ticks_until_sent(20), 0);
    ck_assert_uint_eq(pcb->ssthresh, 2U * TCP_MSS);
    ck_assert_uint_eq(pcb->cwnd, TCP_MSS);
    ck_assert_uint_eq(pcb->nrtx, 1);
    pcb->cwnd = 3U * TCP_MSS; // say the first resent segments were acknowledged
    for (int t = 0; t < 20 && pcb->nrtx == 1; t++)
        tcp_slowtmr();
    ck_assert_uint_eq(pcb->nrtx, 2);
    ck_assert_uint_eq(pcb->ssthresh, 2U * TCP_MSS);
    ck_assert_uint_eq(pcb->cwnd, TCP_MSS);
}
END_TEST

Suite *make_suite() {
    Suite *s = suite_create("tcp_timer_lib");
    TCase *tc = tcase_create("tcp_timer_lib");
    tcase_add_checked_fixture(tc, setup, remove_interface);
    tcase_add_test(tc, syn_retransmissions_back_off_from_one_second);
    tcase_add_test(tc, timed_out_syn_leaves_three_seconds_for_data);
    tcase_add_test(tc, first_sample_sets_the_estimate_and_back_off_doubles_it);
    tcase_add_test(tc, retransmitted_data_gives_no_sample);
    tcase_add_test(tc, timeout_sets_the_windows_from_the_flight);
    suite_add_tcase(s, tc);
    return s;
}

SuiteRegistrar reg(make_suite);

} // namespace
