// Timestamps in the library configuration (RFC 7323): agreed when both
// SYNs carry them, then on every segment but a RST with room taken from the
// segment size, TSecr echoing by the rules of 4.3, PAWS (5.3), and round
// trips measured from the echo (4.1).
#include <vector>

#include "core/tcp_priv.hpp"
#include "oryn/init.h"
#include "oryn/netif.h"
#include "oryn/sys.h"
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
}

Bytes opt_ts(std::uint32_t val, std::uint32_t ecr) {
    Bytes b = {1, 1, 8, 10, 0, 0, 0, 0, 0, 0, 0, 0};
    oryn::store_be<std::uint32_t>(b.data(), 4, val);
    oryn::store_be<std::uint32_t>(b.data(), 8, ecr);
    return b;
}

// A synchronized connection that agreed timestamps; TS.Recent is `recent`.
tcp_pcb *with_timestamps(std::uint32_t recent = 1000) {
    tcp_pcb *pcb = pcb_in_state(ESTABLISHED, kIss, kIrs);
    tcp_set_flags(pcb, TF_TIMESTAMP);
    pcb->ts_recent = recent;
    pcb->ts_recent_at = oryn::tcp::tcp_ts_now();
    pcb->ts_last_ack_sent = kIrs;
    return pcb;
}

Seg data_from_peer(const tcp_pcb *pcb, std::uint32_t seq, std::uint32_t tsval,
                   std::size_t len = 100) {
    Seg s = seg_to(pcb, seq, TCP_ACK | TCP_PSH, pattern(len));
    s.options = opt_ts(tsval, 0);
    return s;
}

// RFC 7323 3.2: a SYN+ACK carries timestamps only when the SYN did, and
// echoes its TSval.
START_TEST(syn_ack_answers_timestamps_only_when_offered) {
    for (const bool offered : {true, false}) {
        Events ev;
        tcp_pcb *l = make_listener(4, &ev);
        Seg syn = to_listener(kIrs, 0, TCP_SYN);
        syn.options = offered ? opt_ts(777, 0) : Bytes{};
        feed(&nif, syn);
        ck_assert_uint_eq(sent().size(), 1);
        const Sent &sa = sent()[0];
        ck_assert_uint_eq(sa.flags, TCP_SYN | TCP_ACK);
        ck_assert(sa.opts.ts.has_value() == offered);
        if (offered) ck_assert_uint_eq(sa.opts.ts->ecr, 777);
        ck_assert_uint_eq(sa.hdrlen, offered ? 36U : 24U); // MSS (+ timestamps)
        sent().clear();
        remove_all_tcp_pcbs();
        (void)l;
    }
}
END_TEST

// RFC 7323 3.2 and RFC 6691: data segments, empty ACKs and probes carry
// timestamps, whose 12 bytes come out of the segment size; an empty ACK's
// SACK blocks get the room left (3 blocks).
START_TEST(every_segment_carries_timestamps) {
    tcp_pcb *pcb = with_timestamps(4242);
    tcp_nagle_disable(pcb);
    const Bytes data = pattern(2 * TCP_MSS);
    ck_assert_int_eq(tcp_write(pcb, data.data(), 2 * TCP_MSS, TCP_WRITE_COPY), ERR_OK);
    ck_assert_int_eq(tcp_output(pcb), ERR_OK);
    ck_assert_uint_ge(sent().size(), 2);
    std::size_t total = 0;
    for (const Sent &s : sent()) {
        ck_assert(s.chksum_ok);
        ck_assert(s.opts.ts.has_value());
        ck_assert_uint_eq(s.opts.ts->ecr, 4242);
        ck_assert_uint_le(s.payload.size(), TCP_MSS - 12U);
        total += s.payload.size();
    }
    ck_assert_uint_eq(sent()[0].payload.size(), TCP_MSS - 12U);
    ck_assert_uint_eq(total, 2 * TCP_MSS);
    sent().clear();

    tcp_set_flags(pcb, TF_SACK_OK);
    for (std::uint32_t i = 0; i < 4; i++)
        pcb->sack_blocks[i] = {kIrs + 1000 * (i + 1), kIrs + 1000 * (i + 1) + 100};
    ck_assert_int_eq(tcp_send_empty_ack(pcb), ERR_OK);
    ck_assert(sent().back().opts.ts.has_value());
    ck_assert_uint_eq(sent().back().sack.size(), 3);
    ck_assert_uint_eq(sent().back().hdrlen, 20U + 12U + 28U);
    ck_assert_int_eq(tcp_keepalive(pcb), ERR_OK);
    ck_assert(sent().back().opts.ts.has_value());
}
END_TEST

// RFC 7323 5.3: a segment whose TSval is older than TS.Recent is dropped
// and answered with an ACK; one as new or newer is taken, and TS.Recent
// follows it (4.3 (2)) unless it lies beyond what we acknowledged (an
// out-of-order segment: the next ACK still echoes the in-order one).
START_TEST(paws_and_the_echo) {
    struct Row {
        std::uint32_t tsval;
        std::uint32_t seq_offset; // from kIrs
        bool taken;
        std::uint32_t recent_after;
        std::uint32_t echoed;
    };
    const Row rows[] = {
        {999, 0, false, 1000, 1000},                // older: PAWS
        {1000, 0, true, 1000, 1000},                // equal
        {5000, 0, true, 5000, 5000},                // newer
        {5000, 1000, true, 1000, 1000},             // newer but out of order
        {1000 + 0x80000001U, 0, false, 1000, 1000}, // older across the wrap
    };
    for (const Row &r : rows) {
        Events ev;
        tcp_pcb *pcb = with_timestamps(1000);
        watch(pcb, &ev);
        feed(&nif, data_from_peer(pcb, kIrs + r.seq_offset, r.tsval));
        ck_assert_uint_eq(pcb->ts_recent, r.recent_after);
        if (r.seq_offset == 0) ck_assert_uint_eq(ev.recv_calls, r.taken ? 1 : 0);
        ck_assert_uint_eq(pcb->rcv_nxt, kIrs + (r.taken && r.seq_offset == 0 ? 100U : 0U));
        ck_assert(!r.taken || r.seq_offset == 0 || pcb->ooseq != nullptr);
        ck_assert_int_eq(tcp_send_empty_ack(pcb), ERR_OK);
        ck_assert_uint_ge(sent().size(), 1);
        ck_assert(sent().back().opts.ts.has_value());
        ck_assert_uint_eq(sent().back().opts.ts->ecr, r.echoed);
        sent().clear();
        tcp_abandon(pcb, 0);
    }
}
END_TEST

// RFC 7323 4.1: the echo measures the round trip of any acknowledged
// segment, a retransmitted one too (no ambiguity, so Karn's rule is not
// needed). TSval counts slow ticks, the timer's unit: an echo 2 ticks old
// is a sample of 2 ticks (SRTT 2, RTTVAR 1, RTO 2 + 4 x 1).
START_TEST(round_trip_from_the_echo) {
    tcp_ticks = 500;
    tcp_pcb *pcb = with_timestamps();
    const Bytes data = pattern(100);
    ck_assert_int_eq(tcp_write(pcb, data.data(), 100, TCP_WRITE_COPY), ERR_OK);
    ck_assert_int_eq(tcp_output(pcb), ERR_OK);
    ck_assert_uint_eq(sent().back().opts.ts->val, 500);
    ck_assert_int_eq(tcp_rexmit(pcb), ERR_OK); // resent: rttest is cleared
    ck_assert_int_eq(tcp_output(pcb), ERR_OK);
    ck_assert_uint_eq(pcb->rttest, 0);
    tcp_ticks = 502;
    Seg ack = seg_to(pcb, kIrs);
    ack.options = opt_ts(2000, 500);
    feed(&nif, ack);
    ck_assert_uint_eq(pcb->lastack, kIss + 100);
    ck_assert_int_eq(pcb->srtt_x8, 2 << 3);
    ck_assert_int_eq(pcb->rttvar_x4, 4);
    ck_assert_int_eq(pcb->rto, 6);
    // A duplicate ACK (nothing new acknowledged) is no sample, and an echo
    // from the future is none either (the segment's own timing, 0 ticks,
    // is taken instead).
    ack.options = opt_ts(2001, 400);
    feed(&nif, ack);
    ck_assert_int_eq(pcb->srtt_x8, 2 << 3);
    ck_assert_int_eq(tcp_write(pcb, data.data(), 100, TCP_WRITE_COPY), ERR_OK);
    ck_assert_int_eq(tcp_output(pcb), ERR_OK);
    Seg ack2 = seg_to(pcb, kIrs);
    ack2.options = opt_ts(2002, 9999);
    feed(&nif, ack2);
    ck_assert_uint_eq(pcb->lastack, kIss + 200);
    ck_assert_int_eq(pcb->srtt_x8, 14); // 16 + (0 - 2)
}
END_TEST

Suite *make_suite() {
    Suite *s = suite_create("tcp_ts_lib");
    TCase *tc = tcase_create("tcp_ts_lib");
    tcase_add_checked_fixture(tc, setup, remove_interface);
    tcase_add_test(tc, syn_ack_answers_timestamps_only_when_offered);
    tcase_add_test(tc, every_segment_carries_timestamps);
    tcase_add_test(tc, paws_and_the_echo);
    tcase_add_test(tc, round_trip_from_the_echo);
    suite_add_tcase(s, tc);
    return s;
}

SuiteRegistrar reg(make_suite);

} // namespace
