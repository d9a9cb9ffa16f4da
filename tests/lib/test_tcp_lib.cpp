// TCP in the library configuration: initial sequence numbers from a keyed
// hash of the connection (RFC 6528), the options of SYNs with SACK and
// timestamps built (24 bytes: MSS, window scale 1, SACK-permitted,
// timestamps), SACK blocks on empty
// ACKs, and the RST's window at the offered scale.
#include <algorithm>
#include <set>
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

START_TEST(initial_sequence_numbers_are_keyed_per_connection) {
    // RFC 6528: ISN = M + F(4-tuple, secret). Different 4-tuples at the same
    // moment give unrelated numbers; the same 4-tuple moves with the clock
    // only (4 microsecond ticks), never with other connections.
    tcp_pcb *pcb = pcb_in_state(CLOSED);
    std::set<std::uint32_t> seen;
    for (std::uint16_t port = 1000; port < 1064; port++) {
        pcb->lport = port;
        seen.insert(tcp_next_iss(pcb));
    }
    ck_assert_uint_gt(seen.size(), 60);
    pcb->lport = 1000;
    const std::uint32_t t0 = sys_now();
    const std::uint32_t a = tcp_next_iss(pcb);
    for (std::uint16_t port = 2000; port < 2100; port++) {
        pcb->lport = port;
        (void)tcp_next_iss(pcb);
    }
    pcb->lport = 1000;
    const std::uint32_t b = tcp_next_iss(pcb);
    const std::uint32_t elapsed_ms = sys_now() - t0;
    ck_assert_uint_le(b - a, (elapsed_ms + 1) * 250U);
    // Neither the counter of the self-check configuration nor its ticks.
    ck_assert_uint_ne(a, oryn::tcp::kIssStart + tcp_ticks);
}
END_TEST

START_TEST(active_syn_offers_scaling_and_sack) {
    tcp_pcb *pcb = tcp_new();
    const ip_addr_t remote = ipaddr(kRemote);
    ck_assert_int_eq(tcp_connect(pcb, &remote, kRemotePort, nullptr), ERR_OK);
    ck_assert_uint_eq(sent().size(), 1);
    const Sent &syn = sent()[0];
    ck_assert(syn.chksum_ok);
    ck_assert_uint_eq(syn.hdrlen, 44); // 24 option bytes
    ck_assert_uint_eq(*syn.opts.mss, 1460);
    ck_assert_uint_eq(*syn.opts.wscale, 1);
    ck_assert(syn.opts.sack_perm);
    ck_assert(syn.opts.ts.has_value()); // RFC 7323 3.2: nothing to echo yet
    ck_assert_uint_eq(syn.opts.ts->ecr, 0);
    ck_assert_uint_eq(syn.wnd, std::min<unsigned>(TCP_WND, 0xFFFF)); // unscaled in a SYN
    ck_assert_uint_eq(syn.seqno + 1, pcb->snd_nxt);
}
END_TEST

START_TEST(empty_ack_carries_sack_blocks) {
    struct Row {
        int blocks;
        std::size_t hdrlen;
    };
    const Row rows[] = {{0, 20}, {1, 32}, {2, 40}, {4, 56}};
    for (const Row &r : rows) {
        tcp_pcb *pcb = pcb_in_state(ESTABLISHED);
        tcp_set_flags(pcb, TF_SACK_OK);
        for (int i = 0; i < r.blocks; i++)
            pcb->sack_blocks[i] = {6000U + 200U * i, 6100U + 200U * i};
        ck_assert_int_eq(tcp_send_empty_ack(pcb), ERR_OK);
        ck_assert_uint_eq(sent().size(), 1);
        const Sent &s = sent()[0];
        ck_assert(s.chksum_ok);
        ck_assert_uint_eq(s.hdrlen, r.hdrlen);
        ck_assert_uint_eq(s.sack.size(), r.blocks);
        for (int i = 0; i < r.blocks; i++) {
            ck_assert_uint_eq(s.sack[i].first, 6000U + 200U * i);
            ck_assert_uint_eq(s.sack[i].second, 6100U + 200U * i);
        }
        if (r.blocks == 2) // 1, 1, 5, 18 and two pairs
            ck_assert(std::vector<std::uint8_t>(s.options.begin(), s.options.begin() + 4) ==
                      (std::vector<std::uint8_t>{1, 1, 5, 18}));
        sent().clear();
        tcp_abandon(pcb, 0);
    }
}
END_TEST

START_TEST(rst_announces_the_window_at_our_scale) {
    const ip_addr_t local = ipaddr(kLocal), remote = ipaddr(kRemote);
    tcp_rst(nullptr, 1, 2, &local, &remote, kLocalPort, kRemotePort);
    ck_assert_uint_eq(sent().size(), 1);
    ck_assert_uint_eq(sent()[0].wnd, std::min<unsigned>(TCP_WND >> TCP_RCV_SCALE, 0xFFFF));
    ck_assert_uint_eq(sent()[0].flags, TCP_RST | TCP_ACK);
}
END_TEST

Suite *make_suite() {
    Suite *s = suite_create("tcp_lib");
    TCase *tc = tcase_create("tcp_lib");
    tcase_add_checked_fixture(tc, setup, remove_interface);
    tcase_add_test(tc, initial_sequence_numbers_are_keyed_per_connection);
    tcase_add_test(tc, active_syn_offers_scaling_and_sack);
    tcase_add_test(tc, empty_ack_carries_sack_blocks);
    tcase_add_test(tc, rst_announces_the_window_at_our_scale);
    suite_add_tcase(s, tc);
    return s;
}

SuiteRegistrar reg(make_suite);

} // namespace
