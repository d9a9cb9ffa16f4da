// TCP_OOS suite: the out-of-order queue of an established connection:
// merging and trimming of overlapping segments, FINs in and out of order,
// the receive window's right edge and the queue's limits. Sequence numbers
// in the comments are relative to rcv_nxt at the start.
#include <utility>
#include <vector>

#include "suites.h"
#include "tcp_helpers.hpp"

namespace {

using namespace tcptest;

// A connection whose stream starts near the wrap point, so every case also
// crosses 2^32.
constexpr std::uint32_t kBase = 0xFFFFFFF0U;

netif oos_netif;

void tcp_oos_setup() {
    set_netifs_aside();
    remove_all_tcp_pcbs();
    recorder().clear();
    ck_assert_ptr_nonnull(add_recorder(&oos_netif));
    verify_all_released(default_leak_skip_mask());
}

void tcp_oos_teardown() {
    remove_all_tcp_pcbs();
    netif_remove(&oos_netif);
    restore_netifs();
    recorder().clear();
    verify_all_released(default_leak_skip_mask());
}

struct Fixture {
    Events ev;
    tcp_pcb *pcb = nullptr;
    explicit Fixture(tcpwnd_size_t wnd = TCP_WND, std::uint16_t lport = kLocalPort) {
        pcb = pcb_in_state(ESTABLISHED, 1000, kBase);
        pcb->lport = lport;
        pcb->rcv_wnd = wnd;
        pcb->rcv_ann_wnd = wnd;
        pcb->rcv_ann_edge = kBase + wnd;
        watch(pcb, &ev);
    }
    // `len` stream bytes at relative offset `off` (the byte at offset i of
    // the stream is i mod 256), with `flags` beside ACK.
    void send(std::uint32_t off, std::size_t len, std::uint8_t flags = 0) {
        feed(&oos_netif, seg_to(pcb, kBase + off, static_cast<std::uint8_t>(TCP_ACK | flags),
                                pattern(len, static_cast<std::uint8_t>(off))));
    }
    // The queue as (relative start, sequence length) pairs.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> queue() const {
        std::vector<std::pair<std::uint32_t, std::uint32_t>> q;
        for (const tcp_seg *s = pcb->ooseq; s != nullptr; s = s->next)
            q.emplace_back(oryn::tcp::seg_seqno(s) - kBase, oryn::tcp::seg_seqlen(s));
        return q;
    }
    bool last_has_fin() const {
        const tcp_seg *s = pcb->ooseq;
        while (s != nullptr && s->next != nullptr)
            s = s->next;
        return s != nullptr && (oryn::tcp::seg_flags(s) & TCP_FIN) != 0;
    }
};

using Queue = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

void check_queue(const Fixture &f, const Queue &want) {
    const Queue got = f.queue();
    ck_assert_uint_eq(got.size(), want.size());
    for (std::size_t i = 0; i < want.size(); i++) {
        ck_assert_uint_eq(got[i].first, want[i].first);
        ck_assert_uint_eq(got[i].second, want[i].second);
    }
}

START_TEST(test_tcp_recv_ooseq_FIN_OOSEQ) {
    Fixture f;
    f.send(8, 8, TCP_FIN);
    check_queue(f, {{8, 9}});
    f.send(4, 8); // cut where the queued segment starts
    check_queue(f, {{4, 4}, {8, 9}});
    f.send(4, 10); // longer, replaces (4, 4), but is cut at 8 again
    check_queue(f, {{4, 4}, {8, 9}});
    f.send(2, 14); // covers both; the FIN moves onto it
    check_queue(f, {{2, 15}});
    ck_assert(f.last_has_fin());
    f.send(16, 0, TCP_FIN); // nothing is kept after a FIN
    check_queue(f, {{2, 15}});
    ck_assert_int_eq(f.ev.recv_calls, 0);

    f.send(0, 4); // cut to 2, then the queue drains
    check_queue(f, {});
    ck_assert_int_eq(f.ev.recv_calls, 1); // one delivery of all 16 bytes
    ck_assert(f.ev.received == pattern(16));
    ck_assert_int_eq(f.ev.fin_calls, 1);
    ck_assert_int_eq(f.pcb->state, CLOSE_WAIT);
    ck_assert_uint_eq(f.pcb->rcv_nxt, kBase + 17);
}
END_TEST

START_TEST(test_tcp_recv_ooseq_FIN_INSEQ) {
    Fixture f;
    f.send(8, 8);
    f.send(20, 4);
    check_queue(f, {{8, 8}, {20, 4}});
    f.send(0, 6, TCP_FIN); // an in-order FIN ends the stream: the queue goes
    check_queue(f, {});
    ck_assert(f.ev.received == pattern(6));
    ck_assert_int_eq(f.ev.fin_calls, 1);
    ck_assert_int_eq(f.pcb->state, CLOSE_WAIT);
    ck_assert_uint_eq(f.pcb->rcv_nxt, kBase + 7);
    ck_assert_int_eq(pool_used(MEMP_TCP_SEG), 0);
}
END_TEST

START_TEST(test_tcp_recv_ooseq_overrun_rxwin) {
    Fixture f(1000);
    f.send(100, 100);
    // Appended at the end and reaching past the right edge: cut at the
    // edge, its FIN dropped with the bytes beyond.
    f.send(900, 200, TCP_FIN);
    check_queue(f, {{100, 100}, {900, 100}});
    ck_assert(!f.last_has_fin());

    // In order and longer than the window: cut to it, FIN dropped, the
    // connection stays established.
    Fixture g(300, kLocalPort + 1); // a second connection beside the first
    g.send(0, 400, TCP_FIN);
    ck_assert(g.ev.received == pattern(300));
    ck_assert_int_eq(g.ev.fin_calls, 0);
    ck_assert_int_eq(g.pcb->state, ESTABLISHED);
    ck_assert_uint_eq(g.pcb->rcv_nxt, kBase + 300);
}
END_TEST

START_TEST(test_tcp_recv_ooseq_overrun_rxwin_edge) {
    Fixture f(1000);
    f.send(100, 100);
    f.send(500, 500); // ends exactly at the right edge: kept whole
    check_queue(f, {{100, 100}, {500, 500}});
    f.send(200, 300);
    check_queue(f, {{100, 100}, {200, 300}, {500, 500}});
    f.send(0, 100);
    check_queue(f, {});
    ck_assert(f.ev.received == pattern(1000));
    ck_assert_uint_eq(f.pcb->rcv_nxt, kBase + 1000);
}
END_TEST

START_TEST(test_tcp_recv_ooseq_max_bytes) {
    Fixture f;
    // Segments of 500 bytes with one-byte holes: the queue takes them until
    // its byte limit, then drops the highest ones.
    std::size_t queued = 0;
    for (std::uint32_t i = 0; i < 10; i++) {
        f.send(1 + i * 501, 500);
        queued = f.queue().size();
    }
    std::uint32_t bytes = 0;
    for (const tcp_seg *s = f.pcb->ooseq; s != nullptr; s = s->next)
        bytes += s->len;
    ck_assert_uint_eq(queued, 9);
    ck_assert_uint_le(bytes, TCP_WND - TCP_MSS);
    ck_assert_uint_eq(f.queue().back().first, 1 + 8 * 501);
    // The hole at 0 filled: what was kept is delivered.
    f.send(0, 1);
    ck_assert_uint_eq(f.ev.received.size(), 1 + 500);
}
END_TEST

START_TEST(test_tcp_recv_ooseq_max_pbufs) {
    Fixture f;
    // One-byte segments with holes, one pbuf each: the pbuf limit holds.
    for (std::uint32_t i = 0; i < 20; i++)
        f.send(1 + 2 * i, 1);
    std::uint32_t pbufs = 0;
    for (const tcp_seg *s = f.pcb->ooseq; s != nullptr; s = s->next)
        pbufs += pbuf_clen(s->p);
    ck_assert_uint_eq(pbufs, 10);
    ck_assert_uint_eq(f.queue().back().first, 1 + 2 * 9);
    ck_assert_int_eq(pool_used(MEMP_TCP_SEG), 10);
}
END_TEST

// Sixteen arrival orders of a stream of 12 bytes ending in a FIN: A = 0..4,
// B = 4..8, C = 8..12 with FIN; bit 0 sends C before B, bit 1 sends C twice,
// bit 2 adds D = 4..10 with FIN (a second FIN, earlier in the stream, on a
// longer copy of B), bit 3 repeats the winning FIN after the stream ended.
// A comes last. Whatever the order, the application sees one stream and
// one end of it.
void double_fin(unsigned n) {
    Fixture f;
    if (n & 1) {
        f.send(8, 4, TCP_FIN);
        f.send(4, 4);
    } else {
        f.send(4, 4);
        f.send(8, 4, TCP_FIN);
    }
    if (n & 2) f.send(8, 4, TCP_FIN);
    if (n & 4) f.send(4, 6, TCP_FIN); // replaces B and everything after it
    f.send(0, 4);
    const std::size_t end = (n & 4) ? 10 : 12;
    if (n & 8) f.send(end - 4, 4, TCP_FIN); // a retransmission in CLOSE_WAIT

    check_queue(f, {});
    ck_assert_int_eq(f.ev.recv_calls, 1);
    ck_assert(f.ev.received == pattern(end));
    ck_assert_int_eq(f.ev.fin_calls, 1);
    ck_assert_int_eq(f.pcb->state, CLOSE_WAIT);
    ck_assert_uint_eq(f.pcb->rcv_nxt, kBase + end + 1);
}

#define DOUBLE_FIN_CASE(n)                                                                         \
    START_TEST(test_tcp_recv_ooseq_double_FIN_##n) {                                               \
        double_fin(n);                                                                             \
    }                                                                                              \
    END_TEST

DOUBLE_FIN_CASE(0)
DOUBLE_FIN_CASE(1)
DOUBLE_FIN_CASE(2)
DOUBLE_FIN_CASE(3)
DOUBLE_FIN_CASE(4)
DOUBLE_FIN_CASE(5)
DOUBLE_FIN_CASE(6)
DOUBLE_FIN_CASE(7)
DOUBLE_FIN_CASE(8)
DOUBLE_FIN_CASE(9)
DOUBLE_FIN_CASE(10)
DOUBLE_FIN_CASE(11)
DOUBLE_FIN_CASE(12)
DOUBLE_FIN_CASE(13)
DOUBLE_FIN_CASE(14)
DOUBLE_FIN_CASE(15)

} // namespace

suite_entry tcp_oos_suite() {
    static const testcase_t cases[] = {
        TESTFUNC(test_tcp_recv_ooseq_FIN_OOSEQ),
        TESTFUNC(test_tcp_recv_ooseq_FIN_INSEQ),
        TESTFUNC(test_tcp_recv_ooseq_overrun_rxwin),
        TESTFUNC(test_tcp_recv_ooseq_overrun_rxwin_edge),
        TESTFUNC(test_tcp_recv_ooseq_max_bytes),
        TESTFUNC(test_tcp_recv_ooseq_max_pbufs),
        TESTFUNC(test_tcp_recv_ooseq_double_FIN_0),
        TESTFUNC(test_tcp_recv_ooseq_double_FIN_1),
        TESTFUNC(test_tcp_recv_ooseq_double_FIN_2),
        TESTFUNC(test_tcp_recv_ooseq_double_FIN_3),
        TESTFUNC(test_tcp_recv_ooseq_double_FIN_4),
        TESTFUNC(test_tcp_recv_ooseq_double_FIN_5),
        TESTFUNC(test_tcp_recv_ooseq_double_FIN_6),
        TESTFUNC(test_tcp_recv_ooseq_double_FIN_7),
        TESTFUNC(test_tcp_recv_ooseq_double_FIN_8),
        TESTFUNC(test_tcp_recv_ooseq_double_FIN_9),
        TESTFUNC(test_tcp_recv_ooseq_double_FIN_10),
        TESTFUNC(test_tcp_recv_ooseq_double_FIN_11),
        TESTFUNC(test_tcp_recv_ooseq_double_FIN_12),
        TESTFUNC(test_tcp_recv_ooseq_double_FIN_13),
        TESTFUNC(test_tcp_recv_ooseq_double_FIN_14),
        TESTFUNC(test_tcp_recv_ooseq_double_FIN_15),
    };
    return {"TCP_OOS",     "tcp/test_tcp_oos", cases, sizeof cases / sizeof cases[0],
            tcp_oos_setup, tcp_oos_teardown};
}
