// TCP input in the library configuration, where SACK and window scaling
// are built: SACK ranges kept for out-of-order data and reported newest
// first (RFC 2018 4), merged when a hole fills and cleared when the queue
// drains; the options of a passive open (window scale capped at 14,
// SACK-permitted) and windows scaled after the SYN (RFC 7323 2.2); the
// TIME_WAIT blocks found through their index as they come and go.
#include <algorithm>
#include <utility>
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

constexpr std::uint32_t kIrs = 0xFFFFFFF8U; // the ranges cross 2^32

void setup() {
    oryn_init();
    add_interface();
}

using Ranges = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

Ranges rel(const Ranges &r) {
    Ranges out;
    for (const auto &[l, rr] : r)
        out.emplace_back(l - kIrs, rr - kIrs);
    return out;
}

START_TEST(sack_ranges_follow_the_out_of_order_queue) {
    Events ev;
    tcp_pcb *pcb = pcb_in_state(ESTABLISHED, 1000, kIrs);
    pcb->rcv_ann_wnd = pcb->rcv_wnd;
    pcb->rcv_ann_edge = kIrs + pcb->rcv_wnd;
    tcp_set_flags(pcb, TF_SACK_OK);
    watch(pcb, &ev);
    auto send = [&](std::uint32_t off, std::size_t len) {
        recorder().sent.clear();
        feed(&nif, seg_to(pcb, kIrs + off, TCP_ACK, pattern(len, static_cast<std::uint8_t>(off))));
    };
    send(10, 10);
    ck_assert_uint_eq(recorder().sent.size(), 1);
    ck_assert(rel(recorder().sent[0].sack) == (Ranges{{10, 20}}));
    send(30, 10);
    ck_assert(rel(recorder().sent[0].sack) == (Ranges{{30, 40}, {10, 20}}));
    ck_assert_uint_eq(recorder().sent[0].options.size(), 20); // 1, 1, 5, 18, two pairs
    send(20, 10);                                             // fills the hole between them
    ck_assert(rel(recorder().sent[0].sack) == (Ranges{{10, 40}}));
    ck_assert_uint_eq(recorder().sent[0].ackno, kIrs);
    send(0, 10); // in order: the queue drains, nothing is left to report
    ck_assert(ev.received == pattern(40));
    ck_assert_ptr_null(pcb->ooseq);
    ck_assert_uint_eq(pcb->sack_blocks[0].left, pcb->sack_blocks[0].right);
    tcp_fasttmr(); // the delayed ACK
    ck_assert_uint_eq(recorder().sent.back().ackno, kIrs + 40);
    ck_assert(recorder().sent.back().options.empty());
}
END_TEST

START_TEST(passive_open_takes_scaling_and_sack_from_the_syn) {
    Events ev;
    make_listener(TCP_DEFAULT_LISTEN_BACKLOG, &ev);
    Seg syn;
    syn.seq = 7000;
    syn.flags = TCP_SYN;
    syn.wnd = 1000;                                            // never scaled in a SYN
    syn.options = {2, 4, 0x05, 0xb4, 1, 3, 3, 20, 1, 1, 4, 2}; // MSS 1460, shift 20, SACK-permitted
    feed(&nif, syn);
    tcp_pcb *pcb = tcp_active_pcbs;
    ck_assert_ptr_nonnull(pcb);
    ck_assert(tcp_is_flag_set(pcb, TF_WSCALE));
    ck_assert(tcp_is_flag_set(pcb, TF_SACK_OK));
    ck_assert_uint_eq(pcb->snd_wscale, 14); // RFC 7323 2.3: at most 14
    ck_assert_uint_eq(pcb->rcv_wscale, TCP_RCV_SCALE);
    ck_assert_uint_eq(pcb->snd_wnd, 1000);
    const Sent &synack = recorder().sent.back();
    ck_assert(synack.opts.wscale.has_value());
    ck_assert(synack.opts.sack_perm);
    // The handshake's ACK announces its window scaled.
    Seg ack = seg_to(pcb, 7001, TCP_ACK);
    ack.ack = synack.seqno + 1;
    ack.wnd = 3;
    feed(&nif, ack);
    ck_assert_int_eq(ev.accepted, 1);
    ck_assert_uint_eq(pcb->snd_wnd, 3U << 14);
}
END_TEST

// TIME_WAIT blocks found through their index: enough of them to grow the
// table several times, some freed from the middle of the list and half of
// them by the timer; every block still on the list answers its own
// segment, every block gone answers as a closed port, and a new SYN for one
// of them reopens it.
START_TEST(time_wait_blocks_are_found_by_their_4_tuple) {
    constexpr std::uint16_t kBlocks = 500; // a table near half load
    Events ev;
    make_listener(TCP_DEFAULT_LISTEN_BACKLOG, &ev); // before the blocks that hold its port
    std::vector<tcp_pcb *> tw(kBlocks);
    for (std::uint16_t i = 0; i < kBlocks; i++) {
        tcp_ticks = (i % 2 == 0) ? 0 : 100; // the even ones expire first
        tw[i] = pcb_in_state(ESTABLISHED, 1000 + 100000U * i, 5000 + 100000U * i);
        oryn::tcp::tcp_rmv_active(tw[i]);
        tw[i]->rport = static_cast<std::uint16_t>(20000 + i);
        tw[i]->state = TIME_WAIT;
        oryn::tcp::tcp_reg_tw(tw[i]);
    }
    std::vector<bool> alive(kBlocks, true);
    std::size_t expected = 0;
    auto check = [&] {
        std::size_t listed = 0;
        for (const tcp_pcb *p = tcp_tw_pcbs; p != nullptr; p = p->next)
            listed++;
        expected = 0;
        for (std::uint16_t i = 0; i < kBlocks; i++) {
            expected += alive[i] ? 1 : 0;
            const std::uint32_t irs = 5000 + 100000U * i;
            Seg s;
            s.sport = static_cast<std::uint16_t>(20000 + i);
            s.seq = irs;
            s.ack = 1000 + 100000U * i;
            s.data = pattern(10);
            recorder().sent.clear();
            feed(&nif, s);
            ck_assert_uint_eq(recorder().sent.size(), 1);
            const Sent &a = recorder().sent[0];
            if (alive[i]) {
                ck_assert_msg(a.flags == TCP_ACK && a.ackno == irs && a.seqno == s.ack,
                              "block %u: its own ACK", i);
            } else {
                ck_assert_msg(a.has(TCP_RST), "block %u gone: RST", i);
            }
        }
        ck_assert_uint_eq(listed, expected);
    };
    check();
    for (std::uint16_t i = 1; i < kBlocks; i += 3) {
        tcp_abandon(tw[i], 0);
        alive[i] = false;
    }
    check();
    tcp_ticks = 300;
    tcp_slowtmr();
    for (std::uint16_t i = 0; i < kBlocks; i += 2)
        alive[i] = false;
    check();

    // A SYN beyond a block's numbers reopens it through the listener.
    Seg syn;
    syn.sport = 20000 + 3;
    syn.seq = 5000 + 100000U * 3 + 1000;
    syn.flags = TCP_SYN;
    recorder().sent.clear();
    feed(&nif, syn);
    ck_assert_uint_eq(recorder().sent.size(), 1);
    ck_assert_uint_eq(recorder().sent[0].flags, TCP_SYN | TCP_ACK);
    // Past the old snd_nxt by its send window (pcb_in_state: TCP_WND).
    ck_assert_uint_eq(recorder().sent[0].seqno, 1000 + 100000U * 3 + std::max(TCP_WND, 0xFFFF) + 2);
    std::size_t listed = 0;
    for (const tcp_pcb *p = tcp_tw_pcbs; p != nullptr; p = p->next)
        listed++;
    ck_assert_uint_eq(listed, expected - 1);
}
END_TEST

Suite *make_suite() {
    Suite *s = suite_create("tcp_input_lib");
    TCase *tc = tcase_create("input");
    tcase_add_checked_fixture(tc, setup, remove_interface);
    tcase_add_test(tc, sack_ranges_follow_the_out_of_order_queue);
    tcase_add_test(tc, passive_open_takes_scaling_and_sack_from_the_syn);
    tcase_add_test(tc, time_wait_blocks_are_found_by_their_4_tuple);
    suite_add_tcase(s, tc);
    return s;
}

SuiteRegistrar reg(make_suite);

} // namespace
