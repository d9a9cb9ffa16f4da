// TCP_STATE suite: control blocks through their states. The block pool's
// limit and eviction, and the active open up to the SYN on the wire. The
// cases that need segments from the peer come with TCP input.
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

} // namespace

suite_entry tcp_state_suite() {
    static const testcase_t tests[] = {
        TESTFUNC(test_tcp_new_max_num),
        TESTFUNC(test_tcp_new_max_num_remove_TIME_WAIT),
        TESTFUNC(test_tcp_connect_active_open),
    };
    return {"TCP_STATE",     "tcp/test_tcp_state", tests, sizeof tests / sizeof tests[0],
            tcp_state_setup, tcp_state_teardown};
}
