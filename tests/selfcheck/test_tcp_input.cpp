// TCP input in the self-check configuration: a table of hostile segments
// against an established connection, a listener and a closed port, each
// run contiguous and split at every byte of the TCP header and options (in
// buffers of exactly their size, so the sanitized build sees any read past
// one); then the behaviour that guards against blind and flooding peers:
// RFC 5961 acknowledgement checks, the window-update rule, the MSS floor
// and the recycling of half-open connections (RFC 4987 3.6).
#include <functional>
#include <string>
#include <vector>

#include "oryn/ip.h"
#include "oryn/memp.h"
#include "oryn/netif.h"
#include "oryn/stats.h"
#include "oryn/tcp.h"
#include "tcp/tcp_helpers.hpp"
#include "tcp_fixture.hpp"
#include "test_registry.h"

namespace {

using namespace tcptest;
using namespace tcptest::fixture;

constexpr std::uint16_t kClosedPort = 9999;

void setup() {
    oryn::tcp::globals.iss_counter = 6510;
    tcp_ticks = 0;
    oryn_stats.tcp = {};
    add_interface();
    nif.flags |= NETIF_FLAG_BROADCAST; // IPv4 takes subnet broadcasts to TCP
}

enum class Target { established, listener, closed_port };
enum class Answer { none, ack, rst, synack };

struct Row {
    const char *name;
    Target target;
    std::uint8_t flags;
    std::int64_t seq; // relative to rcv_nxt (established) or absolute
    std::int64_t ack; // relative to snd_nxt (established) or absolute
    Bytes options;
    std::size_t data;
    Answer answer;
    int lenerr = 0; // counter increments
    int chkerr = 0;
    int proterr = 0;
    std::size_t delivered = 0;                      // bytes the application receives
    bool survives = true;                           // the block (a listener's new one) exists after
    int hdrlen_words = -1;                          // the header-length field, -1: from the options
    std::function<void(Bytes &)> bend = nullptr;    // changes the datagram
    std::function<void(tcp_pcb *)> check = nullptr; // on the block afterwards

    Row(const char *n, Target t, std::uint8_t f, std::int64_t sq, std::int64_t ak, Bytes o,
        std::size_t d, Answer a)
        : name(n), target(t), flags(f), seq(sq), ack(ak), options(std::move(o)), data(d),
          answer(a) {}
    Row errs(int len, int chk = 0, int prot = 0) const {
        Row r = *this;
        r.lenerr = len;
        r.chkerr = chk;
        r.proterr = prot;
        return r;
    }
    Row delivers(std::size_t n) const {
        Row r = *this;
        r.delivered = n;
        return r;
    }
    Row gone() const {
        Row r = *this;
        r.survives = false;
        return r;
    }
    Row offset(int words) const {
        Row r = *this;
        r.hdrlen_words = words;
        return r;
    }
    Row bent(std::function<void(Bytes &)> fn) const {
        Row r = *this;
        r.bend = std::move(fn);
        return r;
    }
    Row checks(std::function<void(tcp_pcb *)> fn) const {
        Row r = *this;
        r.check = std::move(fn);
        return r;
    }
};

Bytes mss(std::uint16_t v) {
    return opt_mss(v);
}

const std::vector<Row> &rows() {
    using T = Target;
    using A = Answer;
    const auto wnd = static_cast<std::int64_t>(TCP_WND);
    static const std::vector<Row> r = {
        // the header itself
        Row("offset 0", T::established, TCP_ACK, 0, 0, {}, 0, A::none).errs(1).offset(0),
        Row("offset 4", T::established, TCP_ACK, 0, 0, {}, 0, A::none).errs(1).offset(4),
        Row("offset past the segment", T::established, TCP_ACK, 0, 0, {}, 0, A::none)
            .errs(1)
            .offset(15),
        Row("offset into the data", T::established, TCP_ACK, 0, 0, {}, 8, A::none)
            .errs(1)
            .offset(8),
        Row("bad checksum", T::established, TCP_ACK, 0, 0, {}, 10, A::none)
            .errs(0, 1)
            .bent([](Bytes &b) { b[20 + 16] ^= 0x40; }),
        Row("to a broadcast address", T::established, TCP_ACK, 0, 0, {}, 0, A::none)
            .errs(0, 0, 1)
            .bent([](Bytes &b) { b[19] = 255; }), // 198.18.0.255
        // options
        // (the MSS option counts only in a SYN: RFC 9293 3.7.1)
        Row("option length 0 stops parsing", T::listener, TCP_SYN, kIrs, 0, {2, 4, 1, 0, 8, 0}, 0,
            A::synack)
            .checks([](tcp_pcb *p) { ck_assert_uint_eq(p->mss, 256); }),
        Row("option length 1 stops parsing", T::listener, TCP_SYN, kIrs, 0, {8, 1, 2, 4, 1, 0}, 0,
            A::synack)
            .checks([](tcp_pcb *p) { ck_assert_uint_eq(p->mss, TCP_MSS); }),
        Row("option past the header", T::listener, TCP_SYN, kIrs, 0, {2, 4, 1, 0, 8, 10, 0, 0}, 0,
            A::synack)
            .checks([](tcp_pcb *p) { ck_assert_uint_eq(p->mss, 256); }),
        Row("MSS 0", T::established, TCP_ACK, 0, 0, mss(0), 0, A::none).checks([](tcp_pcb *p) {
            ck_assert_uint_eq(p->mss, TCP_MSS);
        }),
        Row("MSS 1 without SYN is not taken", T::established, TCP_ACK, 0, 0, mss(1), 0, A::none)
            .checks([](tcp_pcb *p) { ck_assert_uint_eq(p->mss, TCP_MSS); }),
        Row("MSS 47 is raised to the floor", T::listener, TCP_SYN, kIrs, 0, mss(47), 0, A::synack)
            .checks([](tcp_pcb *p) { ck_assert_uint_eq(p->mss, 48); }),
        Row("SACK-permitted without SYN", T::established, TCP_ACK, 0, 0, {1, 1, 4, 2}, 0, A::none)
            .checks([](tcp_pcb *p) { ck_assert(!tcp_is_flag_set(p, TF_SACK_OK)); }),
        Row("window scale without SYN", T::established, TCP_ACK, 0, 0, {1, 3, 3, 7}, 0, A::none)
            .checks([](tcp_pcb *p) {
                ck_assert(!tcp_is_flag_set(p, TF_WSCALE));
                ck_assert_uint_eq(p->snd_wscale, 0);
            }),
        // flags and numbers
        Row("in order data", T::established, TCP_ACK, 0, 0, {}, 10, A::none).delivers(10),
        Row("no flags: data not taken", T::established, 0, 0, 0, {}, 10, A::none),
        Row("RST outside the window", T::established, TCP_RST, wnd + 1, 0, {}, 0, A::none),
        Row("RST inside the window", T::established, TCP_RST, 10, 0, {}, 0, A::ack),
        Row("RST at the window's right edge", T::established, TCP_RST, wnd, 0, {}, 0, A::ack),
        Row("RST at rcv_nxt", T::established, TCP_RST, 0, 0, {}, 0, A::none).gone(),
        Row("SYN in ESTABLISHED", T::established, TCP_SYN, 0, 0, {}, 0, A::ack),
        Row("SYN+ACK in ESTABLISHED", T::established, TCP_SYN | TCP_ACK, 0, 0, {}, 10, A::ack),
        Row("SYN+FIN in ESTABLISHED", T::established, TCP_SYN | TCP_FIN, 0, 0, {}, 0, A::ack),
        Row("ACK beyond snd_nxt: data not taken", T::established, TCP_ACK, 0, 1, {}, 10, A::ack),
        Row("ACK below snd_una - max window: data not taken", T::established, TCP_ACK, 0, -wnd - 1,
            {}, 10, A::ack),
        Row("ACK at snd_una - max window", T::established, TCP_ACK, 0, -wnd, {}, 10, A::none)
            .delivers(10),
        Row("FIN beyond the window", T::established, TCP_FIN | TCP_ACK, wnd + 5, 0, {}, 0, A::ack)
            .checks([](tcp_pcb *p) { ck_assert_int_eq(p->state, ESTABLISHED); }),
        Row("data beyond the window", T::established, TCP_ACK, wnd, 0, {}, 10, A::ack),
        // to a listener
        Row("SYN", T::listener, TCP_SYN, kIrs, 0, {}, 0, A::synack),
        Row("SYN+FIN", T::listener, TCP_SYN | TCP_FIN, kIrs, 0, {}, 0, A::synack),
        Row("SYN with window scale 15", T::listener, TCP_SYN, kIrs, 0, {1, 3, 3, 15}, 0, A::synack)
            .checks([](tcp_pcb *p) { ck_assert_uint_eq(p->snd_wscale, 14); }),
        Row("SYN with window scale 255", T::listener, TCP_SYN, kIrs, 0, {1, 3, 3, 255}, 0,
            A::synack)
            .checks([](tcp_pcb *p) { ck_assert_uint_eq(p->snd_wscale, 14); }),
        Row("SYN with MSS 0", T::listener, TCP_SYN, kIrs, 0, mss(0), 0, A::synack)
            .checks([](tcp_pcb *p) { ck_assert_uint_eq(p->mss, TCP_MSS); }),
        Row("SYN with MSS 1", T::listener, TCP_SYN, kIrs, 0, mss(1), 0, A::synack)
            .checks([](tcp_pcb *p) { ck_assert_uint_eq(p->mss, 48); }),
        Row("SYN with a bad option after MSS", T::listener, TCP_SYN, kIrs, 0,
            {2, 4, 1, 0, 3, 0, 0, 0}, 0, A::synack)
            .checks([](tcp_pcb *p) { ck_assert_uint_eq(p->mss, 256); }),
        Row("SYN with offset 4", T::listener, TCP_SYN, kIrs, 0, {}, 0, A::none)
            .errs(1)
            .offset(4)
            .gone(),
        Row("ACK to a listener", T::listener, TCP_ACK, kIrs, 4242, {}, 0, A::rst).gone(),
        Row("RST to a listener", T::listener, TCP_RST, kIrs, 0, {}, 0, A::none).gone(),
        Row("no flags to a listener", T::listener, 0, kIrs, 0, {}, 0, A::none).gone(),
        // no block at all
        Row("SYN to a closed port", T::closed_port, TCP_SYN, kIrs, 0, {}, 0, A::rst).errs(0, 0, 1),
        Row("RST to a closed port", T::closed_port, TCP_RST, kIrs, 0, {}, 0, A::none),
    };
    return r;
}

void fix_checksums(Bytes &b) {
    oryn::store_be<std::uint16_t>(b.data(), 10, 0);
    oryn::store_be<std::uint16_t>(b.data(), 10, ref_fold(ref_sum(b.data(), 20)));
    const std::size_t tcp_len = b.size() - 20;
    std::uint8_t ph[12] = {};
    std::memcpy(ph, &b[12], 8);
    ph[9] = 6;
    oryn::store_be<std::uint16_t>(ph, 10, static_cast<std::uint16_t>(tcp_len));
    oryn::store_be<std::uint16_t>(b.data(), 36, 0);
    oryn::store_be<std::uint16_t>(b.data(), 36,
                                  ref_fold(ref_sum(b.data() + 20, tcp_len, ref_sum(ph, 12))));
}

Events ev;

// Builds the row's target; the block whose state the row checks (for a
// listener: none yet).
tcp_pcb *make_target(const Row &row) {
    ev = Events{};
    if (row.target == Target::established) {
        tcp_pcb *pcb = pcb_in_state(ESTABLISHED, kIss, kIrs);
        pcb->rcv_ann_wnd = pcb->rcv_wnd;
        pcb->rcv_ann_edge = kIrs + pcb->rcv_wnd;
        watch(pcb, &ev);
        return pcb;
    }
    if (row.target == Target::listener) make_listener(TCP_DEFAULT_LISTEN_BACKLOG, &ev);
    return nullptr;
}

Bytes datagram_of(const Row &row) {
    Seg s;
    s.flags = row.flags;
    s.options = row.options;
    s.data = pattern(row.data);
    s.hdrlen_words = row.hdrlen_words;
    if (row.target == Target::established) {
        s.seq = static_cast<std::uint32_t>(kIrs + row.seq);
        s.ack = static_cast<std::uint32_t>(kIss + row.ack);
    } else {
        s.seq = static_cast<std::uint32_t>(row.seq);
        s.ack = static_cast<std::uint32_t>(row.ack);
        if (row.target == Target::closed_port) s.dport = kClosedPort;
    }
    Bytes b = build(s);
    if (row.bend) {
        const bool chksum_test = row.chkerr != 0;
        row.bend(b);
        if (!chksum_test) fix_checksums(b);
    }
    return b;
}

Answer answer_of(const Sent &s) {
    if (s.flags == (TCP_SYN | TCP_ACK)) return Answer::synack;
    if (s.has(TCP_RST)) return Answer::rst;
    if (s.flags == TCP_ACK) return Answer::ack;
    return Answer::none;
}

// Where a cut falls: after the headers the input needs in its first
// buffer (the row's own result), inside the IPv4 header (IPv4's drop: TCP
// sees nothing), or inside the 20 fixed bytes of the TCP header (TCP's
// counted length error).
enum class Cut { harmless, in_ip_header, in_fixed_tcp_header };

// One run of `row` with the datagram cut after `cuts`.
void run_row(const Row &row, const std::vector<std::size_t> &cuts, Cut cut) {
    tcp_pcb *pcb = make_target(row);
    recorder().sent.clear();
    const stats_proto before = oryn_stats.tcp;
    Chains chains;
    ip4_input(chains.split_at(datagram_of(row), cuts), &nif);

    std::string where = row.name;
    for (std::size_t i = 0; i < cuts.size(); i++)
        where += (i == 0 ? " cut at " : " and ") + std::to_string(cuts[i]);
    if (cut != Cut::harmless) {
        const int lenerr = cut == Cut::in_fixed_tcp_header ? 1 : 0;
        ck_assert_msg(oryn_stats.tcp.lenerr == before.lenerr + lenerr, "%s: lenerr", where.c_str());
        if (cut == Cut::in_ip_header) {
            ck_assert_msg(oryn_stats.tcp.recv == before.recv, "%s: reached TCP", where.c_str());
        }
        ck_assert_msg(recorder().sent.empty(), "%s: answered", where.c_str());
        ck_assert_msg(ev.received.empty(), "%s: delivered", where.c_str());
        remove_all_tcp_pcbs();
        return;
    }
    ck_assert_msg(oryn_stats.tcp.lenerr == before.lenerr + row.lenerr, "%s: lenerr %d",
                  where.c_str(), oryn_stats.tcp.lenerr - before.lenerr);
    ck_assert_msg(oryn_stats.tcp.chkerr == before.chkerr + row.chkerr, "%s: chkerr", where.c_str());
    ck_assert_msg(oryn_stats.tcp.proterr == before.proterr + row.proterr, "%s: proterr",
                  where.c_str());
    if (row.lenerr + row.chkerr + row.proterr > 0) {
        ck_assert_msg(oryn_stats.tcp.drop > before.drop, "%s: drop", where.c_str());
    }
    if (row.answer == Answer::none) {
        ck_assert_msg(recorder().sent.empty(), "%s: answered", where.c_str());
    } else {
        ck_assert_msg(recorder().sent.size() == 1, "%s: %zu answers", where.c_str(),
                      recorder().sent.size());
        ck_assert_msg(answer_of(recorder().sent[0]) == row.answer, "%s: answer flags 0x%x",
                      where.c_str(), recorder().sent[0].flags);
        ck_assert(recorder().sent[0].chksum_ok);
    }
    ck_assert_msg(ev.received.size() == row.delivered, "%s: delivered %zu", where.c_str(),
                  ev.received.size());
    if (row.target == Target::listener) pcb = tcp_active_pcbs;
    if (row.target != Target::closed_port) {
        ck_assert_msg((pcb != nullptr && tcp_active_pcbs == pcb) == row.survives,
                      "%s: block survives", where.c_str());
    }
    if (row.check && pcb != nullptr && row.survives) row.check(pcb);
    remove_all_tcp_pcbs();
}

// Every row whole, then cut after every byte of the IPv4 and TCP headers
// and the TCP options, once and twice (options in three buffers).
START_TEST(hostile_segment_table) {
    const Row &row = rows()[static_cast<std::size_t>(_i)];
    const Bytes whole = datagram_of(row);
    for (const auto &cuts : kit::header_splits_twice(whole, kit::Layer::ip)) {
        Cut cut = Cut::harmless;
        if (!cuts.empty() && cuts[0] < 20) cut = Cut::in_ip_header;
        if (!cuts.empty() && cuts[0] >= 20 && cuts[0] < 40) cut = Cut::in_fixed_tcp_header;
        run_row(row, cuts, cut);
    }
}
END_TEST

// ---- behaviour -------------------------------------------------------------------

// RFC 9293 3.10.7.4: SND.WL2 =< SEG.ACK. A pure ACK that repeats the last
// acknowledgement and closes the window is taken.
START_TEST(zero_window_from_a_repeated_ack_is_taken) {
    tcp_pcb *pcb = pcb_in_state(ESTABLISHED, kIss, kIrs, 1000);
    feed(&nif, peer_seg(pcb, kIrs, kIss, TCP_ACK, {}, 1000));
    ck_assert_uint_eq(pcb->snd_wnd, 1000);
    ck_assert_uint_eq(pcb->wl1, kIrs);
    ck_assert_uint_eq(pcb->wl2, kIss);
    feed(&nif, peer_seg(pcb, kIrs, kIss, TCP_ACK, {}, 0));
    ck_assert_uint_eq(pcb->snd_wnd, 0);
    // An older segment (SEG.SEQ before SND.WL1) does not reopen it.
    feed(&nif, peer_seg(pcb, kIrs - 1, kIss, TCP_ACK, {}, 0));
    ck_assert_uint_eq(pcb->snd_wnd, 0);
}
END_TEST

// With a tiny MSS from the peer's SYN the segments we send are still at
// least 48 bytes long.
START_TEST(tiny_mss_does_not_make_tiny_segments) {
    ev = Events{};
    make_listener(TCP_DEFAULT_LISTEN_BACKLOG, &ev);
    Seg syn = to_listener(kIrs, 0, TCP_SYN);
    syn.options = opt_mss(1);
    feed(&nif, syn);
    tcp_pcb *pcb = tcp_active_pcbs;
    ck_assert_ptr_nonnull(pcb);
    feed(&nif, peer_seg(pcb, kIrs + 1, pcb->snd_nxt, TCP_ACK, {}, TCP_WND));
    ck_assert_int_eq(pcb->state, ESTABLISHED);
    ck_assert_uint_eq(pcb->mss, 48);
    pcb->cwnd = 10 * 1000;
    recorder().sent.clear(); // the SYN+ACK
    const Bytes data = pattern(480);
    ck_assert_int_eq(tcp_write(pcb, data.data(), 480, TCP_WRITE_COPY), ERR_OK);
    tcp_nagle_disable(pcb);
    ck_assert_int_eq(tcp_output(pcb), ERR_OK);
    ck_assert_uint_eq(recorder().sent.size(), 10);
    for (const Sent &seg : recorder().sent)
        ck_assert_uint_eq(seg.payload.size(), 48);
}
END_TEST

// RFC 4987 3.6: a SYN flood does not lock the listener out. With the
// backlog held by half-open connections, a new SYN recycles the oldest;
// connections waiting for accept are never recycled.
START_TEST(syn_flood_recycles_the_oldest_half_open_connection) {
    ev = Events{};
    auto *lpcb = reinterpret_cast<tcp_listen_pcb *>(make_listener(2, &ev));
    auto syn_from = [](std::uint16_t port) {
        Seg s;
        s.sport = port;
        s.seq = kIrs;
        s.flags = TCP_SYN;
        feed(&nif, s);
    };
    auto half_open_ports = [] {
        std::vector<std::uint16_t> ports;
        for (tcp_pcb *p = tcp_active_pcbs; p != nullptr; p = p->next)
            if (p->state == SYN_RCVD) ports.push_back(p->rport);
        return ports;
    };
    syn_from(1001);
    tcp_ticks = 5;
    syn_from(1002);
    tcp_ticks = 10;
    ck_assert_uint_eq(lpcb->accepts_pending, 2);
    recorder().sent.clear();
    syn_from(1003);
    ck_assert_uint_eq(lpcb->accepts_pending, 2);
    ck_assert(half_open_ports() == (std::vector<std::uint16_t>{1003, 1002}));
    ck_assert_uint_eq(recorder().sent.size(), 1); // the new SYN+ACK, no RST to the old one
    ck_assert_uint_eq(recorder().sent[0].flags, TCP_SYN | TCP_ACK);
    ck_assert_uint_eq(recorder().sent[0].dport, 1003);

    // Both slots held by a connection the application delays accepting:
    // the next SYN is dropped.
    for (tcp_pcb *p = tcp_active_pcbs; p != nullptr; p = p->next)
        p->state = ESTABLISHED;
    recorder().sent.clear();
    syn_from(1004);
    ck_assert(recorder().sent.empty());
    ck_assert_uint_eq(lpcb->accepts_pending, 2);
}
END_TEST

// A blind sender that guesses a sequence number inside the window but not
// an acceptable acknowledgement cannot inject data, nor can one that
// sends data without ACK (RFC 5961 5.2, RFC 9293 3.10.7.4).
START_TEST(blind_data_injection_is_refused) {
    ev = Events{};
    tcp_pcb *pcb = pcb_in_state(ESTABLISHED, kIss, kIrs);
    watch(pcb, &ev);
    const struct {
        std::uint32_t ack;
        std::uint8_t flags;
    } tries[] = {
        {kIss + 100, TCP_ACK},
        {kIss - TCP_WND - 1, TCP_ACK},
        {kIss, 0},
        {kIss, TCP_PSH},
    };
    for (const auto &t : tries) {
        feed(&nif, peer_seg(pcb, kIrs, t.ack, t.flags, pattern(20), TCP_WND));
        ck_assert(ev.received.empty());
        ck_assert_uint_eq(pcb->rcv_nxt, kIrs);
    }
    feed(&nif, peer_seg(pcb, kIrs, kIss, TCP_ACK, pattern(20), TCP_WND));
    ck_assert_uint_eq(ev.received.size(), 20);
}
END_TEST

// The same when half-open connections take the whole control-block pool
// first (a listener with the default backlog).
START_TEST(syn_flood_does_not_keep_the_pool) {
    ev = Events{};
    make_listener(TCP_DEFAULT_LISTEN_BACKLOG, &ev);
    for (std::uint16_t i = 0; i < MEMP_NUM_TCP_PCB + 3; i++) {
        tcp_ticks = i;
        recorder().sent.clear();
        Seg s;
        s.sport = static_cast<std::uint16_t>(1001 + i);
        s.seq = kIrs;
        s.flags = TCP_SYN;
        feed(&nif, s);
        ck_assert_uint_eq(recorder().sent.size(), 1);
        ck_assert_uint_eq(recorder().sent[0].flags, TCP_SYN | TCP_ACK);
    }
    // The newest ones hold the pool; the oldest were recycled.
    std::uint16_t lowest = 0xFFFF;
    int n = 0;
    for (tcp_pcb *p = tcp_active_pcbs; p != nullptr; p = p->next, n++)
        lowest = std::min(lowest, p->rport);
    ck_assert_int_eq(n, MEMP_NUM_TCP_PCB);
    ck_assert_uint_eq(lowest, 1001 + 3);
}
END_TEST

// RFC 1122 4.2.2.13: a SYN beyond the sequence numbers of a connection
// held in TIME_WAIT reopens its 4-tuple at once (the peer's port came round
// again), with our new sequence numbers past everything the old connection
// sent and a send window more. An old duplicate SYN, or one with ACK, gets
// the TIME_WAIT answer; without a listener the answer is a closed port's.
START_TEST(syn_after_time_wait_reopens_the_connection) {
    constexpr std::uint32_t kNear = 0xFFFFFF00U; // rcv_nxt and snd_nxt next to the wrap
    const struct Case {
        const char *name;
        bool listener;
        std::uint32_t snd_nxt, rcv_nxt, snd_wnd_peak;
        std::int64_t seq; // relative to rcv_nxt
        std::uint8_t flags;
        Answer answer;
        std::uint32_t iss; // the SYN+ACK's sequence number
    } cases[] = {
        {"new SYN", true, kIss, kIrs, TCP_WND, 1000, TCP_SYN, Answer::synack, kIss + 0xFFFF + 2},
        {"new SYN, wide old window", true, kIss, kIrs, 1U << 20, 1, TCP_SYN, Answer::synack,
         kIss + (1U << 20) + 2},
        {"new SYN across the wrap", true, kNear, kNear, TCP_WND, 0x200, TCP_SYN, Answer::synack,
         kNear + 0xFFFF + 2},
        {"old duplicate at rcv_nxt", true, kIss, kIrs, TCP_WND, 0, TCP_SYN, Answer::rst, 0},
        {"old duplicate below rcv_nxt", true, kIss, kIrs, TCP_WND, -1000, TCP_SYN, Answer::ack, 0},
        {"SYN with ACK", true, kIss, kIrs, TCP_WND, 10, TCP_SYN | TCP_ACK, Answer::rst, 0},
        {"new SYN, no listener", false, kIss, kIrs, TCP_WND, 1000, TCP_SYN, Answer::rst, 0},
    };
    for (const Case &c : cases) {
        ev = Events{};
        if (c.listener) make_listener(TCP_DEFAULT_LISTEN_BACKLOG, &ev);
        tcp_pcb *tw = pcb_in_state(TIME_WAIT, c.snd_nxt, c.rcv_nxt);
        tw->snd_wnd_peak = c.snd_wnd_peak;
        recorder().sent.clear();
        const std::uint32_t seq = c.rcv_nxt + static_cast<std::uint32_t>(c.seq);
        feed(&nif, peer_seg(tw, seq, c.flags & TCP_ACK ? c.snd_nxt : 0, c.flags));
        ck_assert_msg(recorder().sent.size() == 1, "%s: one answer", c.name);
        const Sent &a = recorder().sent[0];
        const bool reopened = c.answer == Answer::synack || !c.listener;
        ck_assert_msg((tcp_tw_pcbs == nullptr) == reopened, "%s: TIME_WAIT block", c.name);
        switch (c.answer) {
        case Answer::synack: {
            ck_assert_msg(a.flags == (TCP_SYN | TCP_ACK) && a.seqno == c.iss && a.ackno == seq + 1,
                          "%s: SYN+ACK %u/%u", c.name, a.seqno, a.ackno);
            // The handshake completes on the new numbers.
            feed(&nif, peer_seg(tcp_active_pcbs, seq + 1, c.iss + 1, TCP_ACK));
            ck_assert_msg(ev.accepted == 1 && tcp_active_pcbs->state == ESTABLISHED, "%s: accepted",
                          c.name);
            break;
        }
        case Answer::rst:
            ck_assert_msg(a.flags == (TCP_RST | TCP_ACK) && a.ackno == seq + 1, "%s: RST", c.name);
            ck_assert_msg(tcp_active_pcbs == nullptr, "%s: no new connection", c.name);
            break;
        case Answer::ack:
            ck_assert_msg(a.flags == TCP_ACK && a.seqno == c.snd_nxt && a.ackno == c.rcv_nxt,
                          "%s: ACK", c.name);
            ck_assert_msg(tcp_active_pcbs == nullptr, "%s: no new connection", c.name);
            break;
        case Answer::none:
            break;
        }
        remove_all_tcp_pcbs();
    }
}
END_TEST

Suite *make_suite() {
    Suite *s = suite_create("tcp_input");
    TCase *hostile = tcase_create("hostile");
    tcase_add_checked_fixture(hostile, setup, remove_interface);
    tcase_add_loop_test(hostile, hostile_segment_table, 0, static_cast<int>(rows().size()));
    suite_add_tcase(s, hostile);

    TCase *tc = tcase_create("behaviour");
    tcase_add_checked_fixture(tc, setup, remove_interface);
    tcase_add_test(tc, zero_window_from_a_repeated_ack_is_taken);
    tcase_add_test(tc, tiny_mss_does_not_make_tiny_segments);
    tcase_add_test(tc, syn_flood_recycles_the_oldest_half_open_connection);
    tcase_add_test(tc, syn_flood_does_not_keep_the_pool);
    tcase_add_test(tc, blind_data_injection_is_refused);
    tcase_add_test(tc, syn_after_time_wait_reopens_the_connection);
    suite_add_tcase(s, tc);
    return s;
}

SuiteRegistrar reg(make_suite);

} // namespace
