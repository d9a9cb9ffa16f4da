// TCP loss recovery driven by the peer's acknowledgements, as Linux sends
// them: duplicate ACKs that announce a growing window while it holds
// out-of-order data, and partial ACKs when more than one segment of a
// window was lost (RFC 5681 3.2, RFC 6582); with SACK agreed, the blocks
// the peer reports (RFC 2018, RFC 6675), Limited Transmit (RFC 3042), lost
// retransmissions and the loss probe.
#include <utility>
#include <vector>

#include "oryn/netif.h"
#include "oryn/sys.h"
#include "oryn/tcp.h"
#include "oryn/timeouts.h"
#include "tcp/tcp_helpers.hpp"
#include "tcp_fixture.hpp"
#include "test_registry.h"

namespace {

using namespace tcptest;
using namespace tcptest::fixture;

constexpr std::uint16_t kWnd = 0x8000;
constexpr int kSegs = 10;
constexpr std::uint32_t kProbeMs = 5; // the loss probe's interval

void setup() {
    tcp_ticks = 0;
    add_interface();
}

void write_segs(tcp_pcb *pcb, int n) {
    const Bytes data = pattern(static_cast<std::size_t>(n) * pcb->mss);
    ck_assert_int_eq(
        tcp_write(pcb, data.data(), static_cast<std::uint16_t>(data.size()), TCP_WRITE_COPY),
        ERR_OK);
    ck_assert_int_eq(tcp_output(pcb), ERR_OK);
}

// An established connection with `n` full segments in flight.
tcp_pcb *sending_pcb(bool sack, int n = kSegs) {
    tcp_pcb *pcb = pcb_in_state(ESTABLISHED, kIss, kIrs, kWnd);
    if (sack) tcp_set_flags(pcb, TF_SACK_OK);
    tcp_nagle_disable(pcb);
    write_segs(pcb, n);
    ck_assert_uint_eq(recorder().sent.size(), n);
    recorder().sent.clear();
    return pcb;
}

using Blocks = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

// The SACK option: 1, 1, 5, 2 + 8n and the pairs.
Bytes sack_option(const Blocks &blocks) {
    Bytes o{1, 1, 5, static_cast<std::uint8_t>(2 + 8 * blocks.size())};
    for (const auto &[l, r] : blocks)
        for (std::uint32_t v : {l, r})
            for (int sh = 24; sh >= 0; sh -= 8)
                o.push_back(static_cast<std::uint8_t>(v >> sh));
    return o;
}

void ack(tcp_pcb *pcb, std::uint32_t ackno, std::uint16_t wnd, const Blocks &blocks = {}) {
    Seg s = seg_to(pcb, kIrs);
    s.ack = ackno;
    s.wnd = wnd;
    if (!blocks.empty()) s.options = sack_option(blocks);
    feed(&nif, s);
}

// Sequence number of segment i of the stream.
std::uint32_t at(const tcp_pcb *pcb, int i) {
    return kIss + static_cast<std::uint32_t>(i) * pcb->mss;
}

int times_sent(std::uint32_t seqno) {
    int n = 0;
    for (const Sent &s : recorder().sent)
        if (s.seqno == seqno && !s.payload.empty()) n++;
    return n;
}

bool resent(std::uint32_t seqno) {
    return times_sent(seqno) > 0;
}

std::vector<int> sacked_segments(const tcp_pcb *pcb) {
    std::vector<int> out;
    for (const tcp_seg *seg = pcb->unacked; seg != nullptr; seg = seg->next) {
        if (seg->flags & TF_SEG_SACKED) {
            const std::uint32_t seq = oryn::load_be<std::uint32_t>(
                reinterpret_cast<const std::uint8_t *>(seg->tcphdr), 4);
            out.push_back(static_cast<int>((seq - kIss) / pcb->mss));
        }
    }
    return out;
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

// Which blocks mark segments: only whole segments inside a block that lies
// in (lastack, snd_nxt] and is not empty (RFC 2018 4, RFC 6675 5); a
// D-SACK below lastack, reversed or empty blocks and blocks past snd_nxt
// change nothing.
START_TEST(sack_blocks_mark_only_what_they_cover) {
    struct Row {
        const char *name;
        std::int64_t left, right; // in segments from kIss (fractions allowed)
        std::vector<int> marked;
    };
    const Row rows[] = {
        {"two segments", 2, 4, {2, 3}},
        {"empty", 2, 2, {}},
        {"reversed", 4, 2, {}},
        {"starting at lastack", 0, 2, {}},
        {"below lastack (D-SACK)", -1, 0, {}},
        {"past snd_nxt", 8, kSegs + 1, {}},
        {"ending at snd_nxt", 8, kSegs, {8, 9}},
    };
    for (const Row &r : rows) {
        tcp_pcb *pcb = sending_pcb(true);
        const auto edge = [&](std::int64_t i) {
            return static_cast<std::uint32_t>(kIss + i * static_cast<std::int64_t>(pcb->mss));
        };
        ack(pcb, kIss, kWnd, {{edge(r.left), edge(r.right)}});
        ck_assert_msg(sacked_segments(pcb) == r.marked, "%s", r.name);
        remove_all_tcp_pcbs();
        recorder().clear();
    }
    // A block that covers a segment only in part marks only what it covers whole.
    tcp_pcb *pcb = sending_pcb(true);
    ack(pcb, kIss, kWnd, {{at(pcb, 2) + 1, at(pcb, 4)}});
    ck_assert(sacked_segments(pcb) == std::vector<int>{3});
}
END_TEST

// The SACK option is read wherever the ACK's headers are cut: a cut after
// the fixed TCP header (inside the options) marks what the whole ACK
// marks; a cut inside the IPv4 header or the fixed TCP header is a drop
// that marks nothing.
START_TEST(sack_blocks_read_at_every_cut) {
    tcp_pcb *probe = sending_pcb(true);
    const Blocks blocks{{at(probe, 2), at(probe, 4)},
                        {at(probe, 6), at(probe, 7)},
                        {at(probe, 8), at(probe, 9)},
                        {at(probe, 9), at(probe, 10)}};
    Seg s = seg_to(probe, kIrs);
    s.ack = kIss;
    s.wnd = kWnd;
    s.options = sack_option(blocks);
    remove_all_tcp_pcbs();
    recorder().clear();
    const std::vector<int> all{2, 3, 6, 8, 9};
    for (const auto &cuts : kit::header_splits(build(s), kit::Layer::ip)) {
        tcp_pcb *pcb = sending_pcb(true);
        feed(&nif, s, cuts);
        const bool dropped = !cuts.empty() && cuts[0] < 40;
        ck_assert_msg(sacked_segments(pcb) == (dropped ? std::vector<int>{} : all), "cut at %zu",
                      cuts.empty() ? std::size_t{0} : cuts[0]);
        remove_all_tcp_pcbs();
        recorder().clear();
    }
}
END_TEST

// RFC 3042: with SACK agreed, the first and the second duplicate ACK each
// send one new segment beyond cwnd; without SACK the duplicates send
// nothing (RFC 5681 unchanged).
START_TEST(limited_transmit_on_the_first_two_duplicates) {
    for (const bool sack : {true, false}) {
        tcp_pcb *pcb = pcb_in_state(ESTABLISHED, kIss, kIrs, kWnd);
        if (sack) tcp_set_flags(pcb, TF_SACK_OK);
        tcp_nagle_disable(pcb);
        pcb->cwnd = 4U * pcb->mss;
        write_segs(pcb, 8);
        ck_assert_uint_eq(recorder().sent.size(), 4);
        recorder().sent.clear();
        for (int dup = 1; dup <= 2; dup++) {
            ack(pcb, kIss, kWnd, sack ? Blocks{{at(pcb, 1), at(pcb, 1 + dup)}} : Blocks{});
            ck_assert_int_eq(times_sent(at(pcb, 3 + dup)), sack ? 1 : 0);
            ck_assert_uint_eq(recorder().sent.size(), sack ? static_cast<std::size_t>(dup) : 0);
        }
        ck_assert_uint_eq(pcb->cwnd, 4U * pcb->mss); // the window itself is unchanged
        remove_all_tcp_pcbs();
        recorder().clear();
    }
}
END_TEST

// Segments 1 and 4 of ten lost: the SACK blocks of the ACKs that follow
// start recovery and resend both holes, each once, with no timeout; the
// ACK of everything ends recovery with cwnd = ssthresh.
START_TEST(two_holes_resent_before_the_timeout) {
    tcp_pcb *pcb = sending_pcb(true);
    ack(pcb, at(pcb, 1), kWnd);
    for (int got = 2; got < kSegs; got++) {
        if (got == 4) continue;
        Blocks b;
        if (got > 4) b.emplace_back(at(pcb, 5), at(pcb, got + 1));
        b.emplace_back(at(pcb, 2), at(pcb, std::min(got, 3) + 1));
        ack(pcb, at(pcb, 1), kWnd, b);
    }
    ck_assert(tcp_is_flag_set(pcb, TF_FAST_RECOVERY));
    ck_assert_int_eq(times_sent(at(pcb, 1)), 1);
    ck_assert_int_eq(times_sent(at(pcb, 4)), 1);
    ck_assert_uint_eq(pcb->nrtx, 0); // no timeout, no counted retransmission
    ack(pcb, at(pcb, 4), kWnd, {{at(pcb, 5), at(pcb, kSegs)}});
    ck_assert(tcp_is_flag_set(pcb, TF_FAST_RECOVERY)); // partial: segment 4 is out again
    ck_assert_int_eq(times_sent(at(pcb, 4)), 1);
    ack(pcb, at(pcb, kSegs), kWnd);
    ck_assert(!tcp_is_flag_set(pcb, TF_FAST_RECOVERY));
    ck_assert_uint_eq(pcb->cwnd, pcb->ssthresh);
}
END_TEST

// The retransmission of segment 0 is lost as well: once three segments
// sent after it are SACKed, it goes a third time, still without a timeout.
START_TEST(lost_retransmission_is_sent_again) {
    constexpr int n = 6;
    tcp_pcb *pcb = sending_pcb(true, n);
    for (int got = 1; got <= 3; got++)
        ack(pcb, kIss, kWnd, {{at(pcb, 1), at(pcb, got + 1)}});
    ck_assert_int_eq(times_sent(kIss), 1);
    ack(pcb, kIss, kWnd, {{at(pcb, 1), at(pcb, n)}});
    write_segs(pcb, 5); // new data goes as the pipe allows
    ck_assert_int_eq(times_sent(at(pcb, n)), 1);
    ck_assert_int_eq(times_sent(at(pcb, n + 1)), 1);
    ack(pcb, kIss, kWnd, {{at(pcb, 1), at(pcb, n + 2)}}); // two sent after it: not yet
    ck_assert_int_eq(times_sent(kIss), 1);
    ack(pcb, kIss, kWnd, {{at(pcb, 1), at(pcb, n + 3)}});
    ck_assert_int_eq(times_sent(kIss), 2);
    ck_assert_uint_eq(pcb->nrtx, 0);
    ack(pcb, at(pcb, n + 5), kWnd);
    ck_assert_ptr_null(pcb->unacked);
    ck_assert_ptr_null(pcb->unsent);
    ck_assert(!tcp_is_flag_set(pcb, TF_FAST_RECOVERY));
}
END_TEST

// No ACK at all after a flight (its last ACK lost): after two probe
// intervals the last segment goes again, then after 4, 8 ...; a segment
// from the peer restarts the count. Without SACK nothing is sent.
START_TEST(loss_probe_resends_the_last_segment) {
    for (const bool sack : {true, false}) {
        sim_now_ms = 1000;
        tcp_pcb *pcb = sending_pcb(sack, 4);
        const std::uint32_t last = at(pcb, 3);
        const std::pair<int, int> passes[] = {{1, 0}, {2, 1}, {3, 1}, {4, 2}, {7, 2}, {8, 3}};
        int done = 0;
        for (const auto &[pass, expected] : passes) {
            for (; done < pass; done++) {
                sim_now_ms += kProbeMs;
                sys_check_timeouts();
            }
            ck_assert_int_eq(times_sent(last), sack ? expected : 0);
        }
        if (sack) {
            ack(pcb, at(pcb, 1), kWnd); // heard: two more passes before the next probe
            recorder().sent.clear();
            for (int i = 0; i < 2; i++) {
                ck_assert_int_eq(times_sent(last), 0);
                sim_now_ms += kProbeMs;
                sys_check_timeouts();
            }
            ck_assert_int_eq(times_sent(last), 1);
        }
        remove_all_tcp_pcbs();
        recorder().clear();
    }
}
END_TEST

// On a path with a 50 ms round trip the first probe waits for twice that
// (21 passes of 5 ms), the next for twice as long again.
START_TEST(loss_probe_waits_for_twice_the_round_trip) {
    sim_now_ms = 1000;
    tcp_pcb *pcb = sending_pcb(true, 4);
    pcb->srtt_ms_x8 = 8 * 50;
    const std::uint32_t last = at(pcb, 3);
    for (int pass = 1; pass <= 42; pass++) {
        sim_now_ms += kProbeMs;
        sys_check_timeouts();
        const int expected = pass < 21 ? 0 : pass < 42 ? 1 : 2;
        ck_assert_msg(times_sent(last) == expected, "pass %d", pass);
    }
}
END_TEST

// Every byte on the wire, by sequence number, must be the byte the
// application wrote there, and a FIN must come after the last one.
void check_stream(const Bytes &written, std::uint32_t first) {
    for (const Sent &s : recorder().sent) {
        const std::uint32_t off = s.seqno - first;
        ck_assert_msg(off + s.payload.size() <= written.size(), "segment %u+%zu beyond the stream",
                      static_cast<unsigned>(off), s.payload.size());
        for (std::size_t i = 0; i < s.payload.size(); i++)
            ck_assert_msg(s.payload[i] == written[off + i], "stream byte %zu corrupt", off + i);
        if (s.has(TCP_FIN))
            ck_assert_msg(off + s.payload.size() == written.size(), "FIN at stream byte %zu of %zu",
                          off + s.payload.size(), written.size());
    }
}

// A lost segment found by the scoreboard waits on unsent for the
// interface; meanwhile the application writes more and closes. The new
// bytes and the FIN follow the data already sent (RFC 9293 3.4, 3.10.4);
// the retransmission goes unchanged.
START_TEST(retransmission_is_never_extended) {
    for (const bool close : {false, true}) {
        tcp_pcb *pcb = pcb_in_state(ESTABLISHED, kIss, kIrs, kWnd);
        tcp_set_flags(pcb, TF_SACK_OK);
        tcp_nagle_disable(pcb);
        const std::uint32_t mss = pcb->mss;
        // A short first segment (room left in it), then three full ones.
        Bytes written = pattern(100 + 3 * mss);
        for (const auto &[from, n] :
             {std::pair<std::size_t, std::size_t>{0, 100}, {100, 3 * mss}}) {
            ck_assert_int_eq(tcp_write(pcb, written.data() + from, static_cast<std::uint16_t>(n),
                                       TCP_WRITE_COPY),
                             ERR_OK);
            ck_assert_int_eq(tcp_output(pcb), ERR_OK);
        }
        ck_assert_uint_eq(recorder().sent.size(), 4);
        recorder().sent.clear();
        recorder().result = ERR_NETIF; // the lost segment stays queued
        for (std::uint32_t i = 1; i <= 3; i++)
            ack(pcb, kIss, kWnd, {{kIss + 100, kIss + 100 + i * mss}});
        ck_assert_ptr_nonnull(pcb->unsent);
        ck_assert_uint_eq(oryn::load_be<std::uint32_t>(
                              reinterpret_cast<const std::uint8_t *>(pcb->unsent->tcphdr), 4),
                          kIss);
        recorder().result = ERR_OK;
        const Bytes more = pattern(200, static_cast<std::uint8_t>(written.size()));
        ck_assert_int_eq(tcp_write(pcb, more.data(), 200, TCP_WRITE_COPY), ERR_OK);
        written.insert(written.end(), more.begin(), more.end());
        if (close) ck_assert_int_eq(tcp_close(pcb), ERR_OK);
        ck_assert_int_eq(tcp_output(pcb), ERR_OK);
        ck_assert_int_eq(times_sent(kIss), 1);
        check_stream(written, kIss);
        const std::uint32_t end =
            kIss + static_cast<std::uint32_t>(written.size()) + (close ? 1 : 0);
        ck_assert_uint_eq(pcb->snd_nxt, end);
        ack(pcb, end, kWnd);
        ck_assert_ptr_null(pcb->unsent);
        ck_assert_ptr_null(pcb->unacked);
        remove_all_tcp_pcbs();
        recorder().clear();
    }
}
END_TEST

Suite *make_suite() {
    Suite *s = suite_create("tcp_recovery");
    TCase *tc = tcase_create("recovery");
    tcase_add_checked_fixture(tc, setup, remove_interface);
    tcase_add_test(tc, duplicate_acks_with_a_growing_window);
    tcase_add_test(tc, partial_ack_resends_the_next_hole);
    tcase_add_test(tc, sack_blocks_mark_only_what_they_cover);
    tcase_add_test(tc, sack_blocks_read_at_every_cut);
    tcase_add_test(tc, limited_transmit_on_the_first_two_duplicates);
    tcase_add_test(tc, two_holes_resent_before_the_timeout);
    tcase_add_test(tc, lost_retransmission_is_sent_again);
    tcase_add_test(tc, loss_probe_resends_the_last_segment);
    tcase_add_test(tc, loss_probe_waits_for_twice_the_round_trip);
    tcase_add_test(tc, retransmission_is_never_extended);
    suite_add_tcase(s, tc);
    return s;
}

SuiteRegistrar reg(make_suite);

} // namespace
