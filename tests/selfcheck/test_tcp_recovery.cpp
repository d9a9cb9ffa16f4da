// TCP loss recovery driven by the peer's acknowledgements, as Linux sends
// them: duplicate ACKs that announce a growing window while it holds
// out-of-order data, and partial ACKs when more than one segment of a
// window was lost (RFC 5681 3.2, RFC 6582).
#include <vector>

#include "oryn/netif.h"
#include "oryn/tcp.h"
#include "tcp/tcp_helpers.hpp"
#include "tcp_fixture.hpp"
#include "test_registry.h"

namespace {

using namespace tcptest;
using namespace tcptest::fixture;

constexpr std::uint32_t kIss = 1000;
constexpr std::uint32_t kIrs = 5000;
constexpr std::uint16_t kWnd = 0x8000;
constexpr int kSegs = 10;

void setup() {
    tcp_ticks = 0;
    add_interface();
}

// An established connection with kSegs full segments in flight.
tcp_pcb *sending_pcb(bool sack) {
    tcp_pcb *pcb = pcb_in_state(ESTABLISHED, kIss, kIrs, kWnd);
    if (sack) tcp_set_flags(pcb, TF_SACK_OK);
    tcp_nagle_disable(pcb);
    const Bytes data = pattern(static_cast<std::size_t>(kSegs) * pcb->mss);
    ck_assert_int_eq(
        tcp_write(pcb, data.data(), static_cast<std::uint16_t>(data.size()), TCP_WRITE_COPY),
        ERR_OK);
    ck_assert_int_eq(tcp_output(pcb), ERR_OK);
    ck_assert_uint_eq(recorder().sent.size(), kSegs);
    recorder().sent.clear();
    return pcb;
}

void ack(tcp_pcb *pcb, std::uint32_t ackno, std::uint16_t wnd) {
    Seg s = seg_to(pcb, kIrs);
    s.ack = ackno;
    s.wnd = wnd;
    feed(&nif, s);
}

bool resent(std::uint32_t seqno) {
    for (const Sent &s : recorder().sent)
        if (s.seqno == seqno && !s.payload.empty()) return true;
    return false;
}

// Three duplicate ACKs whose window grows by a little each time: with SACK
// agreed they are duplicates all the same (the receiver's window moves as
// it queues out-of-order data); without SACK the window rule of RFC 5681 2
// holds and they are window updates.
START_TEST(duplicate_acks_with_a_growing_window) {
    const struct {
        bool sack;
        bool fast_retransmit;
    } rows[] = {{true, true}, {false, false}};
    for (const auto &row : rows) {
        tcp_pcb *pcb = sending_pcb(row.sack);
        for (std::uint16_t i = 1; i <= 3; i++)
            ack(pcb, kIss, static_cast<std::uint16_t>(kWnd + 100 * i));
        ck_assert_int_eq(resent(kIss), row.fast_retransmit);
        ck_assert_int_eq(tcp_is_flag_set(pcb, TF_FAST_RECOVERY), row.fast_retransmit);
        remove_all_tcp_pcbs();
        recorder().clear();
    }
}
END_TEST

// Segments 1 and 3 of the window lost: the ACK after the fast retransmit
// covers only segment 1 and 2 (partial), so segment 3 goes at once and
// recovery goes on; the ACK of everything sent ends it with cwnd = ssthresh.
START_TEST(partial_ack_resends_the_next_hole) {
    tcp_pcb *pcb = sending_pcb(true);
    const std::uint32_t mss = pcb->mss;
    for (int i = 0; i < 3; i++)
        ack(pcb, kIss, kWnd);
    ck_assert(resent(kIss));
    ck_assert(tcp_is_flag_set(pcb, TF_FAST_RECOVERY));
    recorder().sent.clear();

    ack(pcb, kIss + 2 * mss, kWnd);
    ck_assert(resent(kIss + 2 * mss));
    ck_assert(tcp_is_flag_set(pcb, TF_FAST_RECOVERY));

    ack(pcb, kIss + kSegs * mss, kWnd);
    ck_assert(!tcp_is_flag_set(pcb, TF_FAST_RECOVERY));
    ck_assert_uint_eq(pcb->cwnd, pcb->ssthresh);
}
END_TEST

Suite *make_suite() {
    Suite *s = suite_create("tcp_recovery");
    TCase *tc = tcase_create("recovery");
    tcase_add_checked_fixture(tc, setup, remove_interface);
    tcase_add_test(tc, duplicate_acks_with_a_growing_window);
    tcase_add_test(tc, partial_ack_resends_the_next_hole);
    suite_add_tcase(s, tc);
    return s;
}

SuiteRegistrar reg(make_suite);

} // namespace
