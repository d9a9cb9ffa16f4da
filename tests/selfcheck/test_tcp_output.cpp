// TCP output beyond the catalogue: sequence numbers at the wrap point, the
// header view and option reader, queueing by tcp_write (states, limits,
// spare room, segment size), the options and windows of what tcp_output
// sends, Nagle, persist start, splitting, control segments, and the three
// kinds of retransmission. Every segment sent is decoded by the recording
// interface and its checksum verified.
#include <cstring>
#include <vector>

#include "core/mem_fault.hpp"
#include "core/tcp_priv.hpp"
#include "core/tcp_seq.hpp"
#include "core/tcp_wire.hpp"
#include "oryn/memp.h"
#include "oryn/netif.h"
#include "oryn/pbuf.h"
#include "oryn/stats.h"
#include "oryn/tcp.h"
#include "tcp/tcp_helpers.hpp"
#include "tcp_fixture.hpp"
#include "test_registry.h"

namespace {

using namespace tcptest;
using namespace tcptest::fixture;
using oryn::tcp::seg_flags;
using oryn::tcp::seg_seqno;

// Runs before each test through the checked fixture. Segments can only leave through an interface,
// so it has to be there before a test builds its first block.
void setup() {
    add_interface();
}

// Several tests return while their block still holds queued or unacknowledged data, so the zero
// heap check holds only once that data has been released. The check therefore comes last, after
// the interface is gone and any armed allocation fault is cleared.
void teardown() {
    remove_interface();
    oryn::mem_fault_clear();
    ck_assert_uint_eq(oryn_stats.mem.used, 0);
}

// A null queue gives 0, so an empty pcb->unsent or pcb->unacked can be passed directly.
std::size_t count_segs(const tcp_seg *s) {
    std::size_t n = 0;
    for (; s != nullptr; s = s->next)
        n++;
    return n;
}

// Recounts from scratch what pcb->snd_queuelen keeps as a running total. Sent but unacknowledged
// segments still count, and a segment built from chained buffers counts once per buffer, so tests
// can compare the two after merging, splitting or chaining.
std::uint16_t pbufs_on_queues(const tcp_pcb *pcb) {
    std::uint16_t n = 0;
    for (const tcp_seg *q : {pcb->unsent, pcb->unacked})
        for (const tcp_seg *s = q; s != nullptr; s = s->next)
            n = static_cast<std::uint16_t>(n + pbuf_clen(s->p));
    return n;
}

// The unsent queue must not be empty, because its head is dereferenced before the walk. The result
// is what pcb->unsent_oversize has to match, since spare room is usable only in the last segment.
std::uint16_t last_oversize(const tcp_pcb *pcb) {
    const tcp_seg *s = pcb->unsent;
    while (s->next != nullptr)
        s = s->next;
    return s->oversize_left;
}

// An established block with `inflight` bytes sent and not yet acknowledged.
tcp_pcb *established(std::uint16_t inflight = 0, tcpwnd_size_t wnd = TCP_WND,
                     std::uint32_t iss = 1000) {
    // The first data byte carries sequence number iss itself and rcv_nxt is 5000. With the
    // defaults, 10 bytes in flight cover 1000 to 1009 and the next write starts at 1010.
    tcp_pcb *pcb = pcb_in_state(ESTABLISHED, iss, 5000, wnd);
    // Many expected numbers rest on this size: 1200 bytes, for example, need three segments of
    // 536, 536 and 128.
    pcb->mss = 536;
    // With nothing in flight Nagle does not hold the write, so tcp_output() moves it to unacked at
    // once. Clearing the record afterwards lets callers count only the segments they cause
    // themselves.
    if (inflight > 0) {
        const auto data = pattern(inflight, 0xA0);
        ck_assert_int_eq(tcp_write(pcb, data.data(), inflight, TCP_WRITE_COPY), ERR_OK);
        ck_assert_int_eq(tcp_output(pcb), ERR_OK);
        ck_assert_ptr_nonnull(pcb->unacked);
        sent().clear();
    }
    return pcb;
}

// ---- sequence numbers ----------------------------------------------------------------
START_TEST(sequence_comparisons_at_the_wrap_point) {
    struct Row {
        std::uint32_t a, b;
        bool lt, leq, gt, geq;
    };
    // The rows agree with reading a - b as a signed 32-bit number. 0xFFFFFFF0 - 0x10 is
    // 0xFFFFFFE0, or -32, so a comes before b although it is the larger unsigned value. 0x7FFFFFFF
    // - 0 is still positive and counts as after, while 0x80000001 - 0 is negative and counts as
    // before. A distance of exactly 0x80000000 is not covered.
    const Row rows[] = {
        {0xFFFFFFFFU, 0U, true, true, false, false},    {0U, 0xFFFFFFFFU, false, false, true, true},
        {0xFFFFFFF0U, 0x10U, true, true, false, false}, {5U, 5U, false, true, false, true},
        {0x7FFFFFFFU, 0U, false, false, true, true}, // half the space ahead
        {0x80000001U, 0U, true, true, false, false}, // more than half: behind
        {1000U, 999U, false, false, true, true},
    };
    for (const Row &r : rows) {
        ck_assert_msg(oryn::seq_lt(r.a, r.b) == r.lt, "lt %x %x", r.a, r.b);
        ck_assert_msg(oryn::seq_leq(r.a, r.b) == r.leq, "leq %x %x", r.a, r.b);
        ck_assert_msg(oryn::seq_gt(r.a, r.b) == r.gt, "gt %x %x", r.a, r.b);
        ck_assert_msg(oryn::seq_geq(r.a, r.b) == r.geq, "geq %x %x", r.a, r.b);
        // The Seq wrapper has to order values exactly as the plain functions do.
        ck_assert((oryn::Seq(r.a) < oryn::Seq(r.b)) == r.lt);
    }
    struct Between {
        std::uint32_t x, lo, hi;
        bool in;
    };
    // The interval includes both ends and here spans the wrap: it runs from 0xFFFFFFF0 through 0
    // to 0x10. The two false rows lie one step outside either end.
    const Between between[] = {
        {0U, 0xFFFFFFF0U, 0x10U, true},           {0xFFFFFFF0U, 0xFFFFFFF0U, 0x10U, true},
        {0x10U, 0xFFFFFFF0U, 0x10U, true},        {0x11U, 0xFFFFFFF0U, 0x10U, false},
        {0xFFFFFFEFU, 0xFFFFFFF0U, 0x10U, false},
    };
    for (const Between &b : between)
        ck_assert_msg(oryn::seq_between(b.x, b.lo, b.hi) == b.in, "between %x [%x, %x]", b.x, b.lo,
                      b.hi);
    // The sum wraps to 2, and 2 - 0xFFFFFFFE gives back 4 in 32-bit arithmetic. In the same way
    // seq_max() picks the later number and not the larger one: 2 lies three steps after
    // 0xFFFFFFFF.
    ck_assert_uint_eq(oryn::Seq(0xFFFFFFFEU) + 4U - oryn::Seq(0xFFFFFFFEU), 4U);
    ck_assert_uint_eq(oryn::seq_max(0xFFFFFFFFU, 2U), 2U);
}
END_TEST

// ---- header view and options ---------------------------------------------------------
START_TEST(header_view_checks_the_length_field) {
    struct Row {
        std::uint8_t hdrlen_byte;
        std::size_t avail;
        bool ok;
    };
    // The high four bits of byte 12 give the header length in 32-bit words: 0x50 is 20 bytes, 0x60
    // is 24 and 0xF0 is 60. A view is refused when that length is below the fixed 20 bytes (0x40
    // gives 16) or above the bytes available (60 against 59).
    const Row rows[] = {
        {0x50, 20, true}, {0x40, 20, false}, {0x00, 20, false}, {0x60, 20, false},
        {0x60, 24, true}, {0xF0, 60, true},  {0xF0, 59, false}, {0x50, 19, false},
    };
    for (const Row &r : rows) {
        // The buffer has 60 bytes in every row, and only the length passed to from() varies, so
        // the outcome depends on that argument and not on the size of the allocation.
        std::vector<std::uint8_t> b(60, 0);
        b[12] = r.hdrlen_byte;
        auto v = oryn::tcpw::TcpView::from(b.data(), r.avail);
        ck_assert_msg(v.has_value() == r.ok, "hdrlen byte 0x%02x, %zu bytes", r.hdrlen_byte,
                      r.avail);
        // The options are what the header length leaves after the fixed 20 bytes: 0x60 gives 6 * 4
        // - 20 = 4.
        if (v) ck_assert_uint_eq(v->options().size(), (r.hdrlen_byte >> 4) * 4U - 20U);
    }
}
END_TEST

START_TEST(option_reader_table) {
    struct Row {
        std::vector<std::uint8_t> area;
        int mss;    // -1: absent
        int wscale; // -1: absent
        bool sack_perm, bad;
    };
    // Kind 0 ends the list, 1 is a one-byte filler, 2 is MSS, 3 window scale and 4 SACK permitted.
    // Other kinds are skipped by their length byte, which counts the kind and length bytes too, so
    // 0 and 1 cannot be valid and a length of 0 would never advance the walk. A bad length stops
    // the reader but keeps earlier results: in the row with two kind 3 options the scale 7 stays,
    // while the MSS behind the faulty second one is not read.
    const Row rows[] = {
        {{2, 4, 0x05, 0xB4}, 1460, -1, false, false},
        {{1, 3, 3, 7}, -1, 7, false, false},
        {{1, 1, 4, 2}, -1, -1, true, false},
        {{2, 4, 0x02, 0x18, 1, 3, 3, 15, 1, 1, 4, 2}, 536, 15, true, false}, // value kept raw
        {{0, 2, 4, 0x05, 0xB4}, -1, -1, false, false},                       // end of list
        {{99, 4, 0, 0, 2, 4, 0, 100}, 100, -1, false, false},                // unknown skipped
        {{2, 4, 0x05}, -1, -1, false, true},                                 // runs past the area
        {{2}, -1, -1, false, true},                                          // no length byte
        {{2, 0, 0, 0}, -1, -1, false, true},
        {{99, 1, 2, 4, 0, 1}, -1, -1, false, true},           // length 1
        {{2, 3, 0, 0}, -1, -1, false, true},                  // MSS of the wrong length
        {{1, 3, 3, 7, 3, 2, 2, 4, 0, 9}, -1, 7, false, true}, // what came before stays
        {{4, 3, 0}, -1, -1, false, true},
        {{99, 9, 0, 0}, -1, -1, false, true},
    };
    for (std::size_t i = 0; i < std::size(rows); i++) {
        const Row &r = rows[i];
        const auto o = oryn::tcpw::read_options(r.area);
        ck_assert_msg(o.mss.has_value() == (r.mss >= 0), "row %zu: mss presence", i);
        // The optional is dereferenced only in rows that expect a value, after the check above has
        // confirmed that it is present.
        if (r.mss >= 0) ck_assert_int_eq(*o.mss, r.mss);
        ck_assert_msg(o.wscale.has_value() == (r.wscale >= 0), "row %zu: wscale presence", i);
        if (r.wscale >= 0) ck_assert_int_eq(*o.wscale, r.wscale);
        ck_assert_msg(o.sack_perm == r.sack_perm, "row %zu: sack_perm", i);
        ck_assert_msg(o.bad_length == r.bad, "row %zu: bad length", i);
    }
}
END_TEST

// SACK options as the peer sends them: up to four blocks read, a length
// that is not 2 + 8n (n >= 1) ignored without ending the walk, one that runs
// past the area ending it; only the first SACK option counts.
START_TEST(sack_option_reader_table) {
    using Bytes = std::vector<std::uint8_t>;
    // Appends a 32-bit value most significant byte first, the order in which block edges travel.
    auto be = [](Bytes &b, std::uint32_t v) {
        for (int sh = 24; sh >= 0; sh -= 8)
            b.push_back(static_cast<std::uint8_t>(v >> sh));
    };
    // Builds a kind 5 option whose block i runs from 100 * (i + 1) to 50 beyond it, so the check
    // loop can compute the expected edges. With len left at 0 the length byte follows from n: two
    // blocks give 2 + 16 = 18.
    auto sack = [&](std::size_t n, std::uint8_t len = 0) {
        Bytes b{5, len != 0 ? len : static_cast<std::uint8_t>(2 + 8 * n)};
        for (std::size_t i = 0; i < n; i++) {
            be(b, 100U * (i + 1));
            be(b, 100U * (i + 1) + 50);
        }
        return b;
    };
    // The first operand is taken by value, so the caller's vector stays intact and calls can be
    // nested.
    auto cat = [](Bytes a, const Bytes &b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    struct Row {
        const char *name;
        Bytes area;
        std::size_t blocks;
        bool bad;
        int mss; // -1: absent
    };
    // Kept in a variable because the truncated row needs begin() and end() of the same vector.
    // Cutting one byte leaves 17 of the 18 that the option announces.
    const Bytes two = sack(2);
    // A SACK option of odd size does not set bad_length, unlike an MSS, window scale or SACK
    // permitted option of the wrong size. The MSS placed behind the 9-byte and 3-byte options must
    // therefore still be found. In the truncated row the MSS stands in front, so it survives the
    // end of the walk.
    const Row rows[] = {
        {"one block", cat({1, 1}, sack(1)), 1, false, -1},
        {"four blocks", cat({1, 1}, sack(4)), 4, false, -1},
        {"no block", sack(0), 0, false, -1},
        {"odd length", cat(cat({5, 9}, Bytes(7, 0)), {2, 4, 0x05, 0xB4}), 0, false, 1460},
        {"length 3", cat({5, 3, 0}, {2, 4, 0x02, 0x18}), 0, false, 536},
        {"runs past the area", cat({2, 4, 0x05, 0xB4}, Bytes(two.begin(), two.end() - 1)), 0, true,
         1460},
        {"a second option ignored", cat(sack(1), sack(3)), 1, false, -1},
    };
    for (const Row &r : rows) {
        const auto o = oryn::tcpw::read_options(r.area);
        ck_assert_msg(o.sack_count == r.blocks, "%s: %u blocks", r.name, o.sack_count);
        ck_assert_msg(o.bad_length == r.bad, "%s: bad length", r.name);
        ck_assert_msg(o.mss.has_value() == (r.mss >= 0), "%s: mss", r.name);
        if (r.mss >= 0) ck_assert_int_eq(*o.mss, r.mss);
        // The count has been compared with the row above, so the loop looks only at blocks that
        // sack() built.
        for (std::size_t i = 0; i < o.sack_count; i++) {
            ck_assert_uint_eq(o.sack[i].left, 100U * (i + 1));
            ck_assert_uint_eq(o.sack[i].right, 100U * (i + 1) + 50);
        }
    }
}
END_TEST

// ---- tcp_write -------------------------------------------------------------------------
START_TEST(write_is_refused_outside_the_sending_states) {
    struct Row {
        tcp_state state;
        err_t expect;
    };
    // Data is accepted before the handshake completes and in CLOSE_WAIT, where the peer has closed
    // its direction but ours is still open. Once our own FIN is part of the state, from FIN_WAIT_1
    // on, nothing may follow it.
    const Row rows[] = {
        {CLOSED, ERR_NOTCONN},    {SYN_SENT, ERR_OK},        {SYN_RCVD, ERR_OK},
        {ESTABLISHED, ERR_OK},    {FIN_WAIT_1, ERR_NOTCONN}, {FIN_WAIT_2, ERR_NOTCONN},
        {CLOSE_WAIT, ERR_OK},     {CLOSING, ERR_NOTCONN},    {LAST_ACK, ERR_NOTCONN},
        {TIME_WAIT, ERR_NOTCONN},
    };
    const auto data = pattern(10);
    for (const Row &r : rows) {
        tcp_pcb *pcb = pcb_in_state(r.state);
        ck_assert_msg(tcp_write(pcb, data.data(), 10, TCP_WRITE_COPY) == r.expect, "state %s",
                      tcp_debug_state_str(r.state));
        // A refused write must queue nothing, and an accepted one stays on unsent because
        // tcp_output() is not called here.
        ck_assert_uint_eq(pcb->unsent != nullptr, r.expect == ERR_OK);
        // Drops the block with its queues and, with 0 as second argument, sends no RST. Loops that
        // expect an exact number of sent segments in their next row depend on that.
        tcp_abandon(pcb, 0);
    }
}
END_TEST

START_TEST(write_in_syn_sent_waits_behind_the_syn) {
    tcp_pcb *pcb = tcp_new();
    const ip_addr_t remote = ipaddr(kRemote);
    // This call already sends the SYN. The write and the output that follow succeed without adding
    // a segment to the record.
    ck_assert_int_eq(tcp_connect(pcb, &remote, kRemotePort, nullptr), ERR_OK);
    const auto data = pattern(20);
    ck_assert_int_eq(tcp_write(pcb, data.data(), 20, TCP_WRITE_COPY), ERR_OK);
    ck_assert_int_eq(tcp_output(pcb), ERR_OK);
    // Only the SYN has left; the data starts at iss, the SYN's successor.
    ck_assert_uint_eq(sent().size(), 1);
    // tcp_output() returns ERR_OK even though the data stays queued. Its first byte takes snd_nxt,
    // which the SYN has already moved on by one.
    ck_assert_ptr_nonnull(pcb->unsent);
    ck_assert_uint_eq(seg_seqno(pcb->unsent), pcb->snd_nxt);
}
END_TEST

START_TEST(write_limits_leave_the_block_unchanged) {
    tcp_pcb *pcb = established();
    // One byte more than the send buffer holds, capped because the length is passed to tcp_write()
    // as 16 bits and a larger size would be cut by the cast.
    const auto big = pattern(TCP_SND_BUF + 1 > 0xFFFF ? 0xFFFF : TCP_SND_BUF + 1);
    ck_assert_int_eq(
        tcp_write(pcb, big.data(), static_cast<std::uint16_t>(big.size()), TCP_WRITE_COPY),
        ERR_NOMEM);
    // The write is refused as a whole: no part of it is queued and snd_buf keeps its full value.
    // The flag is the only trace on the block.
    ck_assert(tcp_is_flag_set(pcb, TF_MEM_ERROR));
    ck_assert_ptr_null(pcb->unsent);
    ck_assert_uint_eq(pcb->snd_buf, TCP_SND_BUF);

    // Nagle off: every 1-byte copied write chains one more exact buffer onto
    // the segment until the queue holds its limit of pbufs.
    tcp_nagle_disable(pcb);
    std::uint8_t byte = 7;
    for (int i = 0; i < TCP_SND_QUEUELEN; i++)
        ck_assert_int_eq(tcp_write(pcb, &byte, 1, TCP_WRITE_COPY), ERR_OK);
    // The limit counts buffers, not segments or bytes, so one-byte writes reach it long before the
    // data would fill a segment of ordinary size. The counter and the recount must agree at the
    // limit.
    ck_assert_uint_eq(pcb->snd_queuelen, TCP_SND_QUEUELEN);
    ck_assert_uint_eq(pbufs_on_queues(pcb), TCP_SND_QUEUELEN);
    // Taken before the write that fails, so the checks below can show that it moved neither the
    // end of the queue nor the buffer count, and raised the error counter by exactly one.
    const std::uint32_t end = pcb->snd_queue_end;
    const auto memerr = oryn_stats.tcp.memerr;
    ck_assert_int_eq(tcp_write(pcb, &byte, 1, TCP_WRITE_COPY), ERR_NOMEM);
    ck_assert_uint_eq(oryn_stats.tcp.memerr, memerr + 1U);
    ck_assert_uint_eq(pcb->snd_queue_end, end);
    ck_assert_uint_eq(pcb->snd_queuelen, TCP_SND_QUEUELEN);
}
END_TEST

START_TEST(write_out_of_memory_leaves_the_block_unchanged) {
    // Each row fails one allocation of a write that needs three segments.
    for (std::uint32_t nth = 1; nth <= 3; nth++) {
        // At an MSS of 536 the 1200 bytes become 536 + 536 + 128. Failing allocation 1, 2 or 3
        // therefore stops the write with no, one or two segments already built, and those must be
        // given back.
        tcp_pcb *pcb = established();
        const auto data = pattern(1200);
        oryn::memp_fault_arm(MEMP_TCP_SEG, nth);
        ck_assert_int_eq(tcp_write(pcb, data.data(), 1200, TCP_WRITE_COPY), ERR_NOMEM);
        oryn::mem_fault_clear();
        ck_assert(tcp_is_flag_set(pcb, TF_MEM_ERROR));
        ck_assert_ptr_null(pcb->unsent);
        ck_assert_uint_eq(pcb->snd_queuelen, 0);
        // 1000 is the initial sequence number, so the end of the queue has not moved. The pool
        // check after it shows that the segments built before the failure were freed, not just
        // left off the queue.
        ck_assert_uint_eq(pcb->snd_queue_end, 1000);
        ck_assert_int_eq(oryn_stats.memp[MEMP_TCP_SEG]->used, 0);
        tcp_abandon(pcb, 0);
    }
    ck_assert_uint_eq(oryn_stats.mem.used, 0);
}
END_TEST

START_TEST(nagle_holds_small_segments_while_data_is_in_flight) {
    // The 10 bytes in flight are what makes Nagle hold the next small write. They occupy 1000 to
    // 1009.
    tcp_pcb *pcb = established(10);
    const std::uint8_t a = 'a', b = 'b';
    ck_assert_int_eq(tcp_write(pcb, &a, 1, TCP_WRITE_COPY), ERR_OK);
    ck_assert_int_eq(tcp_output(pcb), ERR_OK);
    // Measured after the first byte has its buffer, so any further allocation for the second byte
    // would show up as a difference.
    const auto heap_used = oryn_stats.mem.used;
    ck_assert_int_eq(tcp_write(pcb, &b, 1, TCP_WRITE_COPY), ERR_OK);
    ck_assert_int_eq(tcp_output(pcb), ERR_OK);
    ck_assert(sent().empty());
    // The second byte went into the spare room of the first buffer.
    ck_assert_uint_eq(count_segs(pcb->unsent), 1);
    ck_assert_uint_eq(pcb->unsent->len, 2);
    ck_assert_uint_eq(oryn_stats.mem.used, heap_used);
    // The block keeps a copy of the last segment's spare room, and the two must stay equal after
    // part of that room is used.
    ck_assert_uint_eq(pcb->unsent_oversize, pcb->unsent->oversize_left);

    // Nothing has been acknowledged in between, so it is this flag alone that lets the held
    // segment go. The two bytes leave together as 1010 and 1011, which puts snd_nxt at 1012.
    tcp_nagle_disable(pcb);
    ck_assert_int_eq(tcp_output(pcb), ERR_OK);
    ck_assert_uint_eq(sent().size(), 1);
    ck_assert(sent()[0].chksum_ok);
    ck_assert(sent()[0].payload == (std::vector<std::uint8_t>{'a', 'b'}));
    ck_assert_uint_eq(sent()[0].seqno, 1010);
    ck_assert(sent()[0].has(TCP_ACK | TCP_PSH));
    ck_assert_uint_eq(sent()[0].ackno, 5000);
    ck_assert_uint_eq(pcb->snd_nxt, 1012);
}
END_TEST

START_TEST(spare_room_takes_the_next_write_without_allocating) {
    tcp_pcb *pcb = established(10);
    const auto first = pattern(100);
    ck_assert_int_eq(tcp_write(pcb, first.data(), 100, TCP_WRITE_COPY), ERR_OK);
    const std::uint16_t spare = pcb->unsent->oversize_left;
    // The buffer is made TCP_OVERSIZE bytes longer than the data but no longer than one segment.
    // If TCP_OVERSIZE were 500, then 100 + 500 would exceed 536 and the spare room would be 436.
    ck_assert_uint_eq(spare, (100 + TCP_OVERSIZE < 536 ? 100 + TCP_OVERSIZE : 536) - 100);
    ck_assert_uint_eq(pcb->unsent_oversize, spare);
    const auto heap_used = oryn_stats.mem.used;
    // Exactly as long as the spare room, so the write must fit without a byte left over: the heap
    // stays as it was, the segment still has a single buffer and the recorded spare room drops to
    // 0.
    const auto rest = pattern(spare, 100);
    ck_assert_int_eq(tcp_write(pcb, rest.data(), spare, TCP_WRITE_COPY), ERR_OK);
    ck_assert_uint_eq(oryn_stats.mem.used, heap_used);
    ck_assert_uint_eq(pcb->unsent->len, 100 + spare);
    ck_assert_uint_eq(pcb->unsent_oversize, 0);
    ck_assert_uint_eq(pbuf_clen(pcb->unsent->p), 1);
}
END_TEST

// Copied and referenced pieces of odd sizes land in one segment, in spare
// room, chained buffers and lengthened references; what leaves must carry
// the bytes in order and a correct checksum (the self-check configuration
// sums data while copying it).
START_TEST(pieces_of_a_segment_keep_data_and_checksum) {
    struct Piece {
        std::uint16_t len;
        std::uint8_t flags;
    };
    // Flags of 0 in the rows below mean the bytes are referenced and not copied.
    constexpr std::uint8_t kCopy = TCP_WRITE_COPY;
    constexpr std::uint8_t kMore = TCP_WRITE_COPY | TCP_WRITE_MORE;
    struct Row {
        bool in_flight; // Nagle gathers the pieces (spare room); else exact buffers
        std::vector<Piece> pieces;
    };
    // The Internet checksum adds 16-bit words, so a piece that starts at an odd offset contributes
    // its sum with the bytes swapped. In the first row the pieces start at offsets 0, 1 and 4. In
    // the third, 535 bytes leave room for one more in a 536-byte segment, so the 3-byte piece is
    // divided between two segments.
    const std::vector<Row> rows = {
        {true, {{1, kMore}, {3, kMore}, {5, kCopy}}},     // spare room at odd offsets
        {true, {{7, kMore}, {600, kCopy}}},               // spare room, then a new segment
        {true, {{535, kCopy}, {3, kCopy}}},               // last spare byte at offset 535
        {false, {{7, kCopy}, {5, kCopy}, {3, kCopy}}},    // chained copies at odd offsets
        {false, {{9, 0}, {4, 0}, {5, kCopy}}},            // lengthened reference, then a copy
        {false, {{11, 0}, {13, kMore}, {2, kCopy}}},      // reference, copy with spare room
        {true, {{3, kCopy}, {9, 0}, {4, 0}, {5, kCopy}}}, // references into spare room
    };
    // Referenced pieces point into this array until their segments are released, so it must
    // outlive the queues and must not change while a block still uses it. The refill for the next
    // row comes only after tcp_abandon() has dropped the previous block.
    static std::uint8_t source[4096];
    for (std::size_t i = 0; i < rows.size(); i++) {
        tcp_pcb *pcb = established(rows[i].in_flight ? 10 : 0);
        if (!rows[i].in_flight) tcp_nagle_disable(pcb);
        for (std::size_t k = 0; k < sizeof source; k++)
            source[k] = static_cast<std::uint8_t>(k * 7 + i);
        std::vector<std::uint8_t> expect;
        std::size_t at = 0;
        for (const Piece &p : rows[i].pieces) {
            // Pieces are taken from adjacent places in source, which is what allows a second
            // reference to be merged by lengthening the first.
            ck_assert_int_eq(tcp_write(pcb, source + at, p.len, p.flags), ERR_OK);
            expect.insert(expect.end(), source + at, source + at + p.len);
            at += p.len;
        }
        // Joining pieces must not count a buffer twice, and chaining must not miss one, so the
        // counter is compared with a recount for each mix.
        ck_assert_uint_eq(pcb->snd_queuelen, pbufs_on_queues(pcb));
        // Rows with data in flight still have their last segment held by Nagle and need this
        // before the output. Some rows leave as more than one segment, so the payloads are joined
        // before they are compared.
        tcp_nagle_disable(pcb);
        ck_assert_int_eq(tcp_output(pcb), ERR_OK);
        std::vector<std::uint8_t> got;
        for (const Sent &s : sent()) {
            ck_assert_msg(s.chksum_ok, "row %zu: checksum", i);
            got.insert(got.end(), s.payload.begin(), s.payload.end());
        }
        ck_assert_msg(got == expect, "row %zu: data", i);
        sent().clear();
        tcp_abandon(pcb, 0);
    }
}
END_TEST

START_TEST(segments_are_at_most_half_the_largest_peer_window) {
    // The current window of 5000 lets all three segments go at once. The size is limited by the
    // peak alone: half of 1000 is 500, which is below the MSS of 536, so 1200 bytes become 500 +
    // 500 + 200.
    tcp_pcb *pcb = established(0, 5000);
    pcb->snd_wnd_peak = 1000;
    tcp_nagle_disable(pcb);
    const auto data = pattern(1200);
    ck_assert_int_eq(tcp_write(pcb, data.data(), 1200, TCP_WRITE_COPY), ERR_OK);
    ck_assert_int_eq(tcp_output(pcb), ERR_OK);
    ck_assert_uint_eq(sent().size(), 3);
    ck_assert_uint_eq(sent()[0].payload.size(), 500);
    ck_assert_uint_eq(sent()[1].payload.size(), 500);
    ck_assert_uint_eq(sent()[2].payload.size(), 200);
    ck_assert(!sent()[0].has(TCP_PSH));
    ck_assert(sent()[2].has(TCP_PSH)); // PSH on the last segment of the write
}
END_TEST

START_TEST(write_finishes_with_a_send_mss_of_zero) {
    // A 40-byte MTU leaves nothing for data after the headers.
    tcp_pcb *pcb = established();
    // With the MSS and the largest window both zero, neither limit gives a usable size and
    // kMinSendMss decides. A segment size of zero would take no data per step, and the write could
    // not make progress.
    pcb->mss = 0;
    pcb->snd_wnd_peak = 0;
    const auto data = pattern(100);
    ck_assert_int_eq(tcp_write(pcb, data.data(), 100, TCP_WRITE_COPY), ERR_OK);
    ck_assert_uint_eq(count_segs(pcb->unsent), 3); // 48, 48, 4
    ck_assert_uint_eq(pcb->unsent->len, oryn::tcp::kMinSendMss);
}
END_TEST

START_TEST(write_after_the_segment_size_shrank) {
    // Data queued in SYN_SENT with the initial MSS; the peer's SYN+ACK then
    // announces a smaller one.
    tcp_pcb *pcb = pcb_in_state(SYN_SENT);
    // At this size the 300 bytes leave room in their segment, so without the later change the next
    // write could have been added to it.
    pcb->mss = 536;
    const auto data = pattern(700);
    ck_assert_int_eq(tcp_write(pcb, data.data(), 300, TCP_WRITE_COPY | TCP_WRITE_MORE), ERR_OK);
    // The queued segment is now longer than a full one. The room left in it, 100 - 300, has to
    // count as none; taken as an unsigned number it would look enormous.
    pcb->mss = 100;
    pcb->state = ESTABLISHED;
    ck_assert_int_eq(tcp_write(pcb, data.data() + 300, 400, TCP_WRITE_COPY), ERR_OK);
    ck_assert_uint_eq(pcb->unsent->len, 300); // not extended
    // The spare room recorded on the block must now describe the new last segment, not the
    // 300-byte one that had it before.
    ck_assert_uint_eq(pcb->unsent_oversize, last_oversize(pcb));
    tcp_nagle_disable(pcb);
    ck_assert_int_eq(tcp_output(pcb), ERR_OK);
    std::vector<std::uint8_t> got;
    for (const Sent &s : sent())
        got.insert(got.end(), s.payload.begin(), s.payload.end());
    ck_assert(got == data);
}
END_TEST

// ---- flag segments and options -----------------------------------------------------------
START_TEST(syn_options_follow_the_peer) {
    struct Row {
        tcp_state state;
        tcpflags_t pcb_flags;
        bool mss, wscale, sack_perm;
    };
    // An active open offers everything it supports, while a SYN+ACK may carry window scaling and
    // SACK permitted only if the peer's SYN did, which the block's flags record. The MSS goes out
    // in each row.
    const Row rows[] = {
        {SYN_SENT, 0, true, true, ORYN_TCP_SACK_OUT != 0}, // active open
        {SYN_RCVD, 0, true, false, false},                 // peer offered nothing
        {SYN_RCVD, TF_WSCALE, true, true, false},          // peer offered scaling
        {SYN_RCVD, TF_WSCALE | TF_SACK_OK, true, true, ORYN_TCP_SACK_OUT != 0},
    };
    for (const Row &r : rows) {
        tcp_pcb *pcb = pcb_in_state(r.state);
        pcb->flags = r.pcb_flags;
        pcb->rcv_wscale = 2; // a scale in force must not apply to a SYN
        const std::uint8_t flags = r.state == SYN_SENT ? TCP_SYN : TCP_SYN | TCP_ACK;
        ck_assert_int_eq(tcp_enqueue_flags(pcb, flags), ERR_OK);
        ck_assert_int_eq(tcp_output(pcb), ERR_OK);
        ck_assert_uint_eq(sent().size(), 1);
        const Sent &s = sent()[0];
        ck_assert(s.chksum_ok);
        ck_assert(s.has(flags));
        ck_assert_uint_eq(s.opts.mss.has_value(), r.mss);
        ck_assert_uint_eq(*s.opts.mss, TCP_MSS < 1460 ? TCP_MSS : 1460);
        ck_assert_uint_eq(s.opts.wscale.has_value(), r.wscale);
        ck_assert_uint_eq(s.opts.sack_perm, r.sack_perm);
        // Each option fills one 32-bit word including its filler bytes, and the bools add up as 0
        // or 1. A SYN with all three has a header of 20 + 12 = 32 bytes.
        ck_assert_uint_eq(s.hdrlen, 20U + 4U * (r.mss + r.wscale + r.sack_perm));
        ck_assert_uint_eq(s.wnd, TCP_WND); // RFC 7323 2.2: a SYN's window is unscaled
        sent().clear();
        tcp_abandon(pcb, 0);
    }
}
END_TEST

START_TEST(data_window_is_scaled) {
    tcp_pcb *pcb = established();
    // The window field carries the window shifted right by this amount, so a window of 8000 bytes
    // would be sent as 2000.
    pcb->rcv_wscale = 2;
    tcp_nagle_disable(pcb);
    const auto data = pattern(5);
    tcp_write(pcb, data.data(), 5, TCP_WRITE_COPY);
    tcp_output(pcb);
    ck_assert_uint_eq(sent().size(), 1);
    ck_assert_uint_eq(sent()[0].wnd, TCP_WND >> 2);
    // The announced right edge is kept in plain bytes, without the scale applied to the header
    // field.
    ck_assert_uint_eq(pcb->rcv_ann_edge, pcb->rcv_nxt + pcb->rcv_ann_wnd);
}
END_TEST

START_TEST(fin_rides_on_unsent_data_or_gets_its_own_segment) {
    // The data in flight sends its segment first, so the 20 bytes written next are still on unsent
    // when the FIN arrives and can carry it.
    tcp_pcb *pcb = established(10);
    const auto data = pattern(20);
    ck_assert_int_eq(tcp_write(pcb, data.data(), 20, TCP_WRITE_COPY), ERR_OK);
    const std::uint32_t end = pcb->snd_queue_end;
    ck_assert_int_eq(tcp_send_fin(pcb), ERR_OK);
    ck_assert_uint_eq(count_segs(pcb->unsent), 1);
    ck_assert(seg_flags(pcb->unsent) & TCP_FIN);
    // A FIN that shares a segment does not advance snd_queue_end here, while one queued as its own
    // segment does, as the second half shows. snd_nxt counts the FIN in either case once it is
    // sent.
    ck_assert_uint_eq(pcb->snd_queue_end, end); // the FIN shares the segment
    ck_assert(tcp_is_flag_set(pcb, TF_FIN_QUEUED));
    tcp_abandon(pcb, 0);

    // Behind a lone FIN (or a SYN) the next FIN is a segment of its own.
    pcb = established();
    // The SYN takes 1000, so the FIN behind it gets 1001 and the queue ends at 1002.
    ck_assert_int_eq(tcp_enqueue_flags(pcb, TCP_SYN), ERR_OK);
    ck_assert_int_eq(tcp_send_fin(pcb), ERR_OK);
    ck_assert_uint_eq(count_segs(pcb->unsent), 2);
    ck_assert_uint_eq(seg_flags(pcb->unsent->next), TCP_FIN);
    ck_assert_uint_eq(seg_seqno(pcb->unsent->next), 1001);
    ck_assert_uint_eq(pcb->snd_queue_end, 1002);
}
END_TEST

// ---- windows and the persist timer -----------------------------------------------------
START_TEST(persist_starts_only_for_the_send_window_with_nothing_in_flight) {
    struct Row {
        std::uint16_t inflight;
        tcpwnd_size_t snd_wnd, cwnd;
        std::uint8_t backoff; // after tcp_output
    };
    // Each row tries to send 100 bytes, which is too much for a window of 50. A backoff of 1 means
    // the persist timer was started. It is needed only when no acknowledgement is due that could
    // report a larger window; with 10 bytes in flight one is still expected.
    const Row rows[] = {
        {0, 50, 0xFFFF, 1},  // send window too small, nothing in flight
        {10, 50, 0xFFFF, 0}, // data in flight: its ACK reopens the window
        {0, 5000, 50, 0},    // the congestion window limits, not the peer
        {0, 0, 0xFFFF, 1},   // zero window
    };
    for (const Row &r : rows) {
        tcp_pcb *pcb = established(r.inflight);
        // The windows are narrowed only after established() has sent its data with the full
        // window; set earlier, they could keep that data from leaving.
        pcb->snd_wnd = r.snd_wnd;
        pcb->cwnd = r.cwnd;
        tcp_nagle_disable(pcb);
        const auto data = pattern(100);
        tcp_write(pcb, data.data(), 100, TCP_WRITE_COPY);
        // Being held back by a window is not an error, so the call reports ERR_OK while the
        // segment stays on unsent.
        ck_assert_int_eq(tcp_output(pcb), ERR_OK);
        ck_assert(sent().empty());
        ck_assert_uint_eq(pcb->persist_backoff, r.backoff);
        ck_assert_ptr_nonnull(pcb->unsent);
        tcp_abandon(pcb, 0);
    }
}
END_TEST

START_TEST(split_keeps_fin_and_psh_on_the_second_part) {
    tcp_pcb *pcb = established();
    const auto data = pattern(100);
    ck_assert_int_eq(tcp_write(pcb, data.data(), 100, TCP_WRITE_COPY), ERR_OK);
    // The FIN joins the 100 data bytes, which run from 1000 to 1099, so the segment to be cut
    // carries both FIN and PSH.
    ck_assert_int_eq(tcp_send_fin(pcb), ERR_OK);
    ck_assert_int_eq(tcp_split_unsent_seg(pcb, 40), ERR_OK);
    ck_assert_uint_eq(count_segs(pcb->unsent), 2);
    ck_assert_uint_eq(pcb->unsent->len, 40);
    // The first part must lose both flags: a FIN on it would tell the peer that the stream ends at
    // 1040, before the remaining 60 bytes.
    ck_assert_uint_eq(seg_flags(pcb->unsent) & (TCP_FIN | TCP_PSH), 0);
    ck_assert_uint_eq(pcb->unsent->next->len, 60);
    ck_assert_uint_eq(seg_flags(pcb->unsent->next) & (TCP_FIN | TCP_PSH), TCP_FIN | TCP_PSH);
    ck_assert_uint_eq(seg_seqno(pcb->unsent->next), 1040);
    // Cutting gives the second part buffers of its own, so the counter must follow the number of
    // buffers now on the queue.
    ck_assert_uint_eq(pcb->snd_queuelen, pbufs_on_queues(pcb));
    ck_assert_uint_eq(pcb->unsent_oversize, 0);
    ck_assert_int_eq(tcp_split_unsent_seg(pcb, 40), ERR_OK); // already that short
    tcp_abandon(pcb, 0);

    // A window larger than a segment after the MSS shrank: cut at the MSS.
    pcb = established();
    tcp_write(pcb, data.data(), 100, TCP_WRITE_COPY);
    // The cut is made at the smaller of the given length and the MSS, here 30 instead of 80. Only
    // one cut is made per call, so the 70 bytes left over are still longer than the MSS.
    pcb->mss = 30;
    ck_assert_int_eq(tcp_split_unsent_seg(pcb, 80), ERR_OK);
    ck_assert_uint_eq(pcb->unsent->len, 30);
    ck_assert_uint_eq(pcb->unsent->next->len, 70);
    tcp_abandon(pcb, 0);
    pcb = established();
    tcp_write(pcb, data.data(), 100, TCP_WRITE_COPY);
    ck_assert_int_eq(tcp_send_fin(pcb), ERR_OK);
    tcp_split_unsent_seg(pcb, 40);

    // Wide enough for both parts, and with Nagle off the second does not have to wait for the
    // first to be acknowledged.
    pcb->snd_wnd = 1000;
    tcp_nagle_disable(pcb);
    ck_assert_int_eq(tcp_output(pcb), ERR_OK);
    ck_assert_uint_eq(sent().size(), 2);
    std::vector<std::uint8_t> got = sent()[0].payload;
    got.insert(got.end(), sent()[1].payload.begin(), sent()[1].payload.end());
    ck_assert(got == data);
    ck_assert(sent()[0].chksum_ok && sent()[1].chksum_ok);
    ck_assert(sent()[1].has(TCP_FIN));
    // 1000 + 100 data bytes + 1 for the FIN.
    ck_assert_uint_eq(pcb->snd_nxt, 1101); // FIN counted
}
END_TEST

// ---- control segments -------------------------------------------------------------------
START_TEST(control_segments_table) {
    // A RST answering a segment to a closed port.
    const ip_addr_t local = ipaddr(kLocal), remote = ipaddr(kRemote);
    // No block exists for a closed port, so the numbers, addresses and ports all come from the
    // caller and must appear unchanged in the segment.
    tcp_rst(nullptr, 0x11111111U, 0x22222222U, &local, &remote, kLocalPort, kRemotePort);
    ck_assert_uint_eq(sent().size(), 1);
    {
        const Sent &s = sent()[0];
        ck_assert(s.chksum_ok);
        ck_assert_uint_eq(s.flags, TCP_RST | TCP_ACK);
        ck_assert_uint_eq(s.seqno, 0x11111111U);
        ck_assert_uint_eq(s.ackno, 0x22222222U);
        ck_assert_uint_eq(s.wnd, TCP_WND >> TCP_RCV_SCALE);
        ck_assert_uint_eq(s.hdrlen, 20);
        ck_assert_uint_eq(s.ttl, 255);
        ck_assert_uint_eq(s.sport, kLocalPort);
    }
    tcp_rst_netif(nullptr, 1, 2, &local, &remote, 1, 2); // no interface: nothing
    // The count of 2 below covers both calls: the one without an interface must not have added a
    // segment to the record.
    tcp_rst_netif(&nif, 3, 4, &local, &remote, 5, 6);
    ck_assert_uint_eq(sent().size(), 2);
    ck_assert_uint_eq(sent()[1].seqno, 3);
    sent().clear();

    tcp_pcb *pcb = established(10);
    ck_assert_int_eq(tcp_keepalive(pcb), ERR_OK);
    ck_assert_uint_eq(sent().size(), 1);
    // One below snd_nxt, 1009 here, is a number the peer has already received. A segment outside
    // what it expects makes a live peer answer with an ACK, and no new data is needed for that.
    ck_assert_uint_eq(sent()[0].seqno, pcb->snd_nxt - 1);
    ck_assert_uint_eq(sent()[0].ackno, pcb->rcv_nxt);
    ck_assert_uint_eq(sent()[0].flags, TCP_ACK);
    ck_assert(sent()[0].payload.empty());
    sent().clear();

    tcp_set_flags(pcb, TF_ACK_PENDING | TF_ACK_FORCE);
    ck_assert_int_eq(tcp_send_empty_ack(pcb), ERR_OK);
    ck_assert_uint_eq(sent().size(), 1);
    ck_assert_uint_eq(sent()[0].seqno, pcb->snd_nxt);
    ck_assert_uint_eq(sent()[0].hdrlen, 20); // no SACK blocks to report
    // A successful ACK settles both requests, so neither may survive it.
    ck_assert(!tcp_is_flag_set(pcb, TF_ACK_PENDING) && !tcp_is_flag_set(pcb, TF_ACK_FORCE));

    // A failing send leaves both flags for the fast timer to retry.
    recorder().result = ERR_NOMEM;
    // Both flags were cleared by the ACK above, so finding them set afterwards shows that the
    // failure path raises them itself.
    ck_assert_int_eq(tcp_send_empty_ack(pcb), ERR_NOMEM);
    ck_assert(tcp_is_flag_set(pcb, TF_ACK_PENDING) && tcp_is_flag_set(pcb, TF_ACK_FORCE));
    recorder().result = ERR_OK;
    // Now the first allocation fails, before the interface is reached. The error differs so the
    // two cases can be told apart: ERR_BUFFER when no buffer was to be had, and the interface's
    // own result when sending failed.
    oryn::mem_fault_arm(1);
    ck_assert_int_eq(tcp_send_empty_ack(pcb), ERR_BUFFER);
    oryn::mem_fault_clear();
    ck_assert(tcp_is_flag_set(pcb, TF_ACK_PENDING) && tcp_is_flag_set(pcb, TF_ACK_FORCE));
}
END_TEST

START_TEST(zero_window_probes) {
    // The peer's window is zero from the start, so the written data cannot leave by the normal
    // path and stays at the head of unsent.
    tcp_pcb *pcb = established(0, 0);
    const auto data = pattern(30, 0x40);
    tcp_write(pcb, data.data(), 30, TCP_WRITE_COPY);
    ck_assert_int_eq(tcp_zero_window_probe(pcb), ERR_OK);
    ck_assert_uint_eq(sent().size(), 1);
    ck_assert(sent()[0].chksum_ok);
    ck_assert_uint_eq(sent()[0].seqno, 1000);
    // The probe carries just the first queued byte, 0x40, under its real sequence number 1000.
    // That byte counts as sent, so snd_nxt becomes 1001.
    ck_assert(sent()[0].payload == std::vector<std::uint8_t>{0x40});
    ck_assert_uint_eq(pcb->snd_nxt, 1001);
    ck_assert_uint_eq(pcb->persist_probe, 1);
    // A probe that cannot be built still counts.
    oryn::mem_fault_arm(1);
    ck_assert_int_eq(tcp_zero_window_probe(pcb), ERR_NOMEM);
    oryn::mem_fault_clear();
    ck_assert_uint_eq(pcb->persist_probe, 2);
    tcp_abandon(pcb, 0);
    sent().clear();

    // Only a FIN queued: the probe is FIN+ACK without data.
    pcb = established(0, 0);
    ck_assert_int_eq(tcp_send_fin(pcb), ERR_OK);
    ck_assert_int_eq(tcp_zero_window_probe(pcb), ERR_OK);
    ck_assert_uint_eq(sent().size(), 1);
    ck_assert_uint_eq(sent()[0].flags, TCP_FIN | TCP_ACK);
    ck_assert(sent()[0].payload.empty());
    // The FIN takes up one sequence number although the probe has no data.
    ck_assert_uint_eq(pcb->snd_nxt, 1001);
}
END_TEST

// ---- retransmission ---------------------------------------------------------------------
// Three segments of 100 bytes in flight.
tcp_pcb *three_in_flight(std::uint32_t iss = 1000) {
    tcp_pcb *pcb = established(0, TCP_WND, iss);
    // Without this the second write would wait behind the first. The output after each write keeps
    // the pieces apart, so the segments start at iss, iss + 100 and iss + 200 and do not merge.
    tcp_nagle_disable(pcb);
    const auto data = pattern(100);
    for (int i = 0; i < 3; i++) {
        tcp_write(pcb, data.data(), 100, TCP_WRITE_COPY);
        tcp_output(pcb);
    }
    ck_assert_uint_eq(count_segs(pcb->unacked), 3);
    sent().clear();
    return pcb;
}

// Sequence numbers of the retransmission checks: away from and across the
// wrap point (the second segment starts at 0).
constexpr std::uint32_t kIssRows[] = {1000, 0xFFFFFF9CU};

START_TEST(timeout_retransmission_resends_from_the_oldest) {
    // From 0xFFFFFF9C the segments start at 0xFFFFFF9C, 0 and 100, and iss + 300 is 200. Queue
    // order and the window test must hold although the oldest segment has the largest unsigned
    // number.
    for (const std::uint32_t iss : kIssRows) {
        tcp_pcb *pcb = three_in_flight(iss);
        const auto outsegs = oryn_stats.mib2.tcpoutsegs;
        const auto data = pattern(50);
        tcp_write(pcb, data.data(), 50, TCP_WRITE_COPY); // queued, not yet sent
        // The three segments in flight use up all 300 bytes, so the fourth, at iss + 300, has to
        // wait.
        pcb->snd_wnd = 300;                              // it does not fit
        ck_assert_int_eq(tcp_output(pcb), ERR_OK);
        ck_assert(sent().empty());

        // Only moves segments and sends nothing: everything in flight goes in front of what was
        // still waiting, which makes 3 + 1 on unsent with the oldest first.
        ck_assert_int_eq(tcp_rexmit_rto_prepare(pcb), ERR_OK);
        ck_assert_ptr_null(pcb->unacked);
        ck_assert_uint_eq(count_segs(pcb->unsent), 4);
        ck_assert_uint_eq(seg_seqno(pcb->unsent), iss);
        // Marks the end of what had been sent before the timeout, so the 50 bytes that were only
        // queued lie beyond it.
        ck_assert_uint_eq(pcb->rto_end, iss + 300);
        ck_assert(tcp_is_flag_set(pcb, TF_RTO_RECOVERY));
        // Round-trip timing is stopped, because an ACK for a resent segment does not tell which
        // copy it answers.
        ck_assert_uint_eq(pcb->rttest, 0);
        pcb->cwnd = 100; // one segment, as after a timeout
        // Counts the attempt and runs the output. The congestion window of 100 lets just the
        // oldest segment go, and the other three stay queued.
        tcp_rexmit_rto_commit(pcb);
        ck_assert_uint_eq(pcb->nrtx, 1);
        ck_assert_uint_eq(sent().size(), 1);
        ck_assert_uint_eq(sent()[0].seqno, iss);
        ck_assert(sent()[0].chksum_ok);
        ck_assert_uint_eq(oryn_stats.mib2.tcpoutsegs, outsegs); // not a first transmission
        ck_assert_uint_eq(pcb->snd_nxt, iss + 300);             // unchanged by resending
        sent().clear();
        tcp_abandon(pcb, 0);
    }
    tcp_pcb *idle = tcp_new();
    ck_assert_int_eq(tcp_rexmit_rto_prepare(idle), ERR_VAL); // nothing in flight
    tcp_close(idle);
}
END_TEST

START_TEST(segments_held_by_the_driver_are_not_resent) {
    // Set before the segments are sent, so that the recording interface still holds their buffers
    // when a retransmission is tried. Both kinds must then refuse and leave the queues as they
    // are.
    recorder().hold = true;
    tcp_pcb *pcb = three_in_flight();
    ck_assert_int_eq(tcp_rexmit_rto_prepare(pcb), ERR_VAL);
    ck_assert_int_eq(tcp_rexmit(pcb), ERR_VAL);
    ck_assert_uint_eq(count_segs(pcb->unacked), 3);
    ck_assert_ptr_null(pcb->unsent);
    recorder().release();
    // Turned off so the segments sent below are not held as well.
    recorder().hold = false;

    ck_assert_int_eq(tcp_rexmit_rto_prepare(pcb), ERR_OK);
    // The head is taken by the driver again before output gets to it: it
    // moves to unacked without being sent a second time.
    pbuf_ref(pcb->unsent->p);
    // Remembered because the head is no longer on unsent after the output. The extra reference has
    // to be dropped at the end, or the buffer would stay allocated and fail the heap check in
    // teardown().
    pbuf *held = pcb->unsent->p;
    tcp_output(pcb);
    // Only the segments at 1100 and 1200 are sent. The one at 1000 is skipped but returns to the
    // front of unacked, so the queue is complete and in order.
    ck_assert_uint_eq(sent().size(), 2);
    ck_assert_uint_eq(sent()[0].seqno, 1100);
    ck_assert_uint_eq(count_segs(pcb->unacked), 3);
    ck_assert_uint_eq(seg_seqno(pcb->unacked), 1000);
    pbuf_free(held);
}
END_TEST

START_TEST(single_retransmission_keeps_both_queues_in_order) {
    for (const std::uint32_t iss : kIssRows) {
        tcp_pcb *pcb = three_in_flight(iss);
        const auto data = pattern(100);
        pcb->snd_wnd = 300;
        tcp_write(pcb, data.data(), 100, TCP_WRITE_COPY); // iss + 300 waits for the window
        const auto retrans = oryn_stats.mib2.tcpretranssegs;
        // Takes just the oldest segment from unacked and puts it in front of the waiting one. The
        // two younger segments stay in flight.
        ck_assert_int_eq(tcp_rexmit(pcb), ERR_OK);
        ck_assert_uint_eq(oryn_stats.mib2.tcpretranssegs, retrans + 1);
        ck_assert_uint_eq(seg_seqno(pcb->unsent), iss);
        ck_assert_uint_eq(seg_seqno(pcb->unsent->next), iss + 300);
        ck_assert_uint_eq(seg_seqno(pcb->unacked), iss + 100);
        ck_assert(sent().empty()); // input's final output sends it
        // The window of 300 covers iss to iss + 299, so the resent segment goes out and the one at
        // iss + 300 still waits.
        ck_assert_int_eq(tcp_output(pcb), ERR_OK);
        ck_assert_uint_eq(sent().size(), 1);
        // Back in unacked before the younger segments.
        ck_assert_uint_eq(seg_seqno(pcb->unacked), iss);
        // Going back into unacked needs a wrap-aware comparison: in the second row 0xFFFFFF9C must
        // be placed before 0 and 100.
        ck_assert_uint_eq(seg_seqno(pcb->unacked->next), iss + 100);
        ck_assert_uint_eq(seg_seqno(pcb->unacked->next->next), iss + 200);
        ck_assert_uint_eq(seg_seqno(pcb->unsent), iss + 300);
        sent().clear();
        tcp_abandon(pcb, 0);
    }
}
END_TEST

// RFC 5681 3.2 (equation 4): ssthresh = max(FlightSize / 2, 2 * SMSS),
// cwnd = ssthresh + 3 * SMSS. FlightSize is what is in flight, not cwnd: a
// sender that keeps less in flight than cwnd allows (the first row)
// halves what it sent, and the peer's window plays no part (the last).
START_TEST(fast_retransmit_sets_the_windows) {
    struct Row {
        std::uint16_t flight;
        tcpwnd_size_t cwnd, snd_wnd;
        std::uint16_t mss;
        tcpwnd_size_t ssthresh_after, cwnd_after;
    };
    // In the first row half of 300 is 150, below 2 * 1460, so ssthresh is 2920 and cwnd is 2920 +
    // 4380 = 7300. With 6432 in flight and an MSS of 536, half is 3216, above 1072, and cwnd
    // becomes 3216 + 1608 = 4824. The last three rows vary cwnd and the peer's window.
    const Row rows[] = {
        {300, 10000, 40000, 1460, 2920, 7300}, {4288, 10000, 40000, 1460, 2920, 7300},
        {6432, 10000, 40000, 536, 3216, 4824}, {1072, 2000, 40000, 536, 1072, 2680},
        {6432, 2000, 40000, 536, 3216, 4824},  {6432, 40000, 1000, 536, 3216, 4824},
    };
    for (const Row &r : rows) {
        tcp_pcb *pcb = established(r.flight, 40000);
        // Makes sure that all of the data really left, since the expected values are derived from
        // it.
        ck_assert_uint_eq(pcb->snd_nxt - pcb->lastack, r.flight);
        pcb->cwnd = r.cwnd;
        pcb->snd_wnd = r.snd_wnd;
        // The data was already cut into segments of 536 by established(), so this value enters
        // only the window calculation.
        pcb->mss = r.mss;
        // Any value other than 0 will do, so that the restart of the retransmission timer can be
        // seen.
        pcb->rtime = 4;
        tcp_rexmit_fast(pcb);
        ck_assert_uint_eq(pcb->ssthresh, r.ssthresh_after);
        ck_assert_uint_eq(pcb->cwnd, r.cwnd_after);
        ck_assert(tcp_is_flag_set(pcb, TF_FAST_RECOVERY));
        ck_assert_int_eq(pcb->rtime, 0);
        ck_assert_uint_eq(seg_seqno(pcb->unsent), 1000);
        // In recovery a further call changes nothing.
        tcp_rexmit_fast(pcb);
        // Each further duplicate ACK could lead here again. If the windows were computed anew,
        // cwnd would be reset, and nrtx would count one loss several times.
        ck_assert_uint_eq(pcb->cwnd, r.cwnd_after);
        ck_assert_uint_eq(pcb->nrtx, 1);
        tcp_abandon(pcb, 0);
    }
}
END_TEST

// The options we send are one value: what length() says is what write()
// lays down, the words are those of RFC 9293 3.2, RFC 7323 and RFC 2018,
// and SACK blocks are cut to the room the other options leave in 40 bytes.
START_TEST(sent_options_fit_their_budget) {
    using oryn::tcpw::SentOptions;
    const oryn::tcpw::SackEdges blocks[4] = {{10, 20}, {30, 40}, {50, 60}, {70, 80}};
    struct Row {
        SentOptions opts;
        std::size_t sack_offered, sack_taken, length;
    };
    // MSS, window scale and SACK permitted take 4 bytes each, timestamps 12, and SACK 4 plus 8 per
    // block. After timestamps alone 28 bytes remain, enough for 4 + 3 * 8, which fills the 40
    // exactly. With all the others 24 are used; of the 16 left, one block takes 12, for a total of
    // 36.
    const Row rows[] = {
        {{}, 0, 0, 0},
        {{1460, {}, false, {}, {}, 0}, 0, 0, 4},
        {{1460, 7, true, {}, {}, 0}, 0, 0, 12},
        {{}, 4, 4, 36},
        {{{}, {}, false, {{1, 2}}, {}, 0}, 4, 3, 40},
        {{1460, 7, true, {{1, 2}}, {}, 0}, 4, 1, 36},
        {{}, 2, 2, 20},
    };
    for (const Row &r : rows) {
        // A copy, because add_sack() changes the object while the row is still needed for the
        // comparisons below.
        SentOptions o = r.opts;
        ck_assert_uint_eq(o.add_sack(blocks, r.sack_offered), r.sack_taken);
        ck_assert_uint_eq(o.length(), r.length);
        // Larger than the 40 bytes options may take, so the marker byte at area[r.length] lies
        // inside the array even for the fullest row.
        std::uint8_t area[48];
        std::memset(area, 0xEE, sizeof area);
        ck_assert_ptr_eq(o.write(area), area + r.length);
        ck_assert_uint_eq(area[r.length], 0xEE); // nothing beyond
        // Read back by the receiver's option reader.
        const auto in = oryn::tcpw::read_options({area, r.length});
        ck_assert(!in.bad_length);
        ck_assert(in.mss == r.opts.mss);
        ck_assert(in.wscale == r.opts.wscale);
        ck_assert(in.sack_perm == r.opts.sack_perm);
        ck_assert_uint_eq(in.sack_count, r.sack_taken);
        for (std::size_t i = 0; i < r.sack_taken; i++) {
            ck_assert_uint_eq(in.sack[i].left, blocks[i].left);
            ck_assert_uint_eq(in.sack[i].right, blocks[i].right);
        }
        // The timestamp is compared byte by byte: two fillers, kind 8, length 10, then the values
        // 1 and 2. It comes last before the SACK blocks, so it starts 12 bytes before the length
        // without SACK: at 0 when alone and at 12 behind the three others.
        if (r.opts.ts) {
            const std::uint8_t ts_word[12] = {1, 1, 8, 10, 0, 0, 0, 1, 0, 0, 0, 2};
            const std::size_t at = r.opts.length_without_sack() - 12;
            ck_assert_mem_eq(area + at, ts_word, sizeof ts_word);
        }
    }
    // An empty block ends the list.
    const oryn::tcpw::SackEdges gap[2] = {{10, 20}, {5, 5}};
    SentOptions o;
    // Two blocks are offered and one is taken: 5 to 5 covers no data.
    ck_assert_uint_eq(o.add_sack(gap, 2), 1);
}
END_TEST

Suite *make_suite() {
    Suite *s = suite_create("tcp_output");
    TCase *tc = tcase_create("tcp_output");
    // A checked fixture runs around every single test, so each one starts with a fresh interface
    // and has its own heap check. A new test must be added to the list below, or it will not run.
    tcase_add_checked_fixture(tc, setup, teardown);
    tcase_add_test(tc, sequence_comparisons_at_the_wrap_point);
    tcase_add_test(tc, header_view_checks_the_length_field);
    tcase_add_test(tc, option_reader_table);
    tcase_add_test(tc, sack_option_reader_table);
    tcase_add_test(tc, write_is_refused_outside_the_sending_states);
    tcase_add_test(tc, write_in_syn_sent_waits_behind_the_syn);
    tcase_add_test(tc, write_limits_leave_the_block_unchanged);
    tcase_add_test(tc, write_out_of_memory_leaves_the_block_unchanged);
    tcase_add_test(tc, nagle_holds_small_segments_while_data_is_in_flight);
    tcase_add_test(tc, spare_room_takes_the_next_write_without_allocating);
    tcase_add_test(tc, pieces_of_a_segment_keep_data_and_checksum);
    tcase_add_test(tc, segments_are_at_most_half_the_largest_peer_window);
    tcase_add_test(tc, write_finishes_with_a_send_mss_of_zero);
    tcase_add_test(tc, write_after_the_segment_size_shrank);
    tcase_add_test(tc, syn_options_follow_the_peer);
    tcase_add_test(tc, data_window_is_scaled);
    tcase_add_test(tc, fin_rides_on_unsent_data_or_gets_its_own_segment);
    tcase_add_test(tc, persist_starts_only_for_the_send_window_with_nothing_in_flight);
    tcase_add_test(tc, split_keeps_fin_and_psh_on_the_second_part);
    tcase_add_test(tc, control_segments_table);
    tcase_add_test(tc, zero_window_probes);
    tcase_add_test(tc, timeout_retransmission_resends_from_the_oldest);
    tcase_add_test(tc, segments_held_by_the_driver_are_not_resent);
    tcase_add_test(tc, single_retransmission_keeps_both_queues_in_order);
    tcase_add_test(tc, fast_retransmit_sets_the_windows);
    tcase_add_test(tc, sent_options_fit_their_budget);
    suite_add_tcase(s, tc);
    return s;
}

// Its constructor receives make_suite during static initialisation, so the suite is handed over
// without being named anywhere else.
SuiteRegistrar reg(make_suite);

} // namespace
