// The 4-tuple index of the active connections in the library
// configuration: across its growth and removals from the middle of probe
// runs, every segment reaches its own connection, and one for a connection
// that has gone is refused with a reset.
#include <vector>

#include "core/tcp_active_index.hpp"
#include "core/tcp_priv.hpp"
#include "oryn/init.h"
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

// An established connection from the peer's port `rport`.
tcp_pcb *established(std::uint16_t rport) {
    tcp_pcb *pcb = tcp_new();
    ck_assert_ptr_nonnull(pcb);
    pcb->local_ip = ipaddr(kLocal);
    pcb->remote_ip = ipaddr(kRemote);
    pcb->lport = kLocalPort;
    pcb->rport = rport;
    pcb->state = ESTABLISHED;
    pcb->snd_nxt = pcb->lastack = pcb->snd_queue_end = pcb->wl2 = kIss;
    pcb->rcv_nxt = pcb->rcv_ann_edge = kIrs;
    pcb->wl1 = kIrs - 1;
    pcb->snd_wnd = pcb->snd_wnd_peak = TCP_WND;
    pcb->cwnd = 0xFFFF;
    pcb->mss = TCP_MSS;
    oryn::tcp::tcp_reg_active(pcb);
    return pcb;
}

START_TEST(segments_reach_their_connection_through_growth_and_removal) {
    constexpr std::uint16_t kConns = 150, kFirstPort = 20000;
    std::vector<tcp_pcb *> pcbs;
    for (std::uint16_t i = 0; i < kConns; i++)
        pcbs.push_back(established(static_cast<std::uint16_t>(kFirstPort + i)));
    ck_assert(oryn::tcp::active_index_built());
    ck_assert_uint_eq(oryn::tcp::active_index.count, kConns);
    // Every third goes away (from wherever it sits in its probe run).
    for (std::uint16_t i = 0; i < kConns; i += 3) {
        tcp_pcb_remove(&tcp_active_pcbs, pcbs[i]);
        tcp_free(pcbs[i]);
        pcbs[i] = nullptr;
    }
    for (std::uint16_t i = 0; i < kConns; i++) {
        const auto port = static_cast<std::uint16_t>(kFirstPort + i);
        sent().clear();
        Seg s;
        s.sport = port;
        s.seq = kIrs;
        s.ack = kIss;
        s.flags = TCP_ACK | TCP_PSH;
        s.data = {static_cast<std::uint8_t>(i)};
        feed(&nif, s);
        if (pcbs[i] == nullptr) {
            ck_assert_msg(sent().size() == 1 && (sent()[0].flags & TCP_RST) != 0,
                          "port %u: the connection is gone, a reset is due", port);
        } else {
            ck_assert_msg(pcbs[i]->rcv_nxt == kIrs + 1, "port %u: the byte did not reach it", port);
        }
    }
}
END_TEST

Suite *make_suite() {
    Suite *s = suite_create("tcp_active_index_lib");
    TCase *tc = tcase_create("tcp_active_index_lib");
    tcase_add_checked_fixture(tc, setup, remove_interface);
    tcase_add_test(tc, segments_reach_their_connection_through_growth_and_removal);
    suite_add_tcase(s, tc);
    return s;
}

SuiteRegistrar reg(make_suite);

} // namespace
