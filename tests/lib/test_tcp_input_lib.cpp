// TCP input in the library configuration, where SACK and window scaling
// are built: SACK ranges kept for out-of-order data and reported newest
// first (RFC 2018 4), merged when a hole fills and cleared when the queue
// drains; the options of a passive open (window scale capped at 14,
// SACK-permitted) and windows scaled after the SYN (RFC 7323 2.2); the
// TIME_WAIT blocks found through their index as they come and go, freed in
// age order, recycled at their cap, and seen by the port choice.
#include <algorithm>
#include <utility>
#include <vector>

#include "core/tcp_priv.hpp"
#include "core/tcp_tw_index.hpp"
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

// A window of full segments with two holes: everything the peer was told
// is held (SACKed) stays held; when the holes fill, the whole window is
// delivered in order (RFC 2018 8 allows reneging, nothing here needs it).
START_TEST(sacked_data_within_the_window_is_kept) {
    Events ev;
    tcp_pcb *pcb = pcb_in_state(ESTABLISHED, 1000, kIrs);
    tcp_set_flags(pcb, TF_SACK_OK | TF_WSCALE);
    pcb->rcv_wscale = TCP_RCV_SCALE;
    pcb->rcv_ann_wnd = pcb->rcv_wnd;
    pcb->rcv_ann_edge = kIrs + pcb->rcv_wnd;
    watch(pcb, &ev);
    const std::uint32_t mss = TCP_MSS;
    const std::uint32_t segs = pcb->rcv_wnd / mss;
    const std::uint32_t holes[] = {0, segs / 2};
    const Bytes stream = pattern(segs * mss);
    auto send = [&](std::uint32_t i) {
        feed(&nif, seg_to(pcb, kIrs + i * mss, TCP_ACK,
                          Bytes(stream.begin() + i * mss, stream.begin() + (i + 1) * mss)));
    };
    for (std::uint32_t i = 0; i < segs; i++)
        if (i != holes[0] && i != holes[1]) send(i);
    std::uint32_t held = 0;
    for (const tcp_seg *seg = pcb->ooseq; seg != nullptr; seg = seg->next)
        held += seg->len;
    ck_assert_uint_eq(held, (segs - 2) * mss);
    const Ranges reported = rel(recorder().sent.back().sack);
    ck_assert(reported == (Ranges{{(holes[1] + 1) * mss, segs * mss}, {mss, holes[1] * mss}}));
    send(holes[1]);
    send(holes[0]);
    ck_assert_uint_eq(ev.received.size(), stream.size());
    ck_assert(ev.received == stream);
}
END_TEST

// Without window scaling agreed the header announces at most 65535 bytes,
// so data beyond that is dropped (and answered) even though the buffer
// has room for more; within it, it is queued.
START_TEST(unscaled_window_ends_at_65535) {
    Events ev;
    tcp_pcb *pcb = pcb_in_state(ESTABLISHED, 1000, kIrs);
    ck_assert_uint_gt(pcb->rcv_wnd, 0xFFFF);
    pcb->rcv_ann_wnd = 0xFFFF;
    pcb->rcv_ann_edge = kIrs + 0xFFFF;
    watch(pcb, &ev);
    const struct {
        std::uint32_t at;
        bool kept;
    } rows[] = {{0xFFFF - 100, true}, {0xFFFF + 100, false}};
    for (const auto &r : rows) {
        recorder().sent.clear();
        feed(&nif, seg_to(pcb, kIrs + r.at, TCP_ACK, pattern(50)));
        bool held = false;
        for (const tcp_seg *seg = pcb->ooseq; seg != nullptr; seg = seg->next)
            held = held || oryn::tcp::seg_seqno(seg) == kIrs + r.at;
        ck_assert_msg(held == r.kept, "at %u", r.at);
        ck_assert_uint_eq(recorder().sent.size(), 1);
        ck_assert_uint_eq(recorder().sent[0].ackno, kIrs);
    }
}
END_TEST

// Overlapping out-of-order copies keep the bytes received first, also when
// a longer one starts where a queued one does.
START_TEST(longer_copy_at_the_same_start_keeps_the_first_bytes) {
    Events ev;
    tcp_pcb *pcb = pcb_in_state(ESTABLISHED, 1000, kIrs);
    pcb->rcv_ann_wnd = pcb->rcv_wnd;
    pcb->rcv_ann_edge = kIrs + pcb->rcv_wnd;
    watch(pcb, &ev);
    feed(&nif, seg_to(pcb, kIrs + 10, TCP_ACK, Bytes(10, 0xAA)));
    feed(&nif, seg_to(pcb, kIrs + 10, TCP_ACK, Bytes(20, 0xBB)));
    feed(&nif, seg_to(pcb, kIrs, TCP_ACK, Bytes(10, 0x11)));
    Bytes want(10, 0x11);
    want.insert(want.end(), 10, 0xAA);
    want.insert(want.end(), 10, 0xBB);
    ck_assert(ev.received == want);
}
END_TEST

// A stream sent in random pieces, each piece resent at random (cut
// differently, as a sender repacketizes), all in a shuffled order: the
// application receives the stream exactly once, whatever overlaps the
// out-of-order queue met.
START_TEST(shuffled_overlapping_pieces_deliver_the_stream) {
    for (unsigned seed = 1; seed <= 60; seed++) {
        Events ev;
        tcp_pcb *pcb = pcb_in_state(ESTABLISHED, 1000, kIrs);
        tcp_set_flags(pcb, TF_SACK_OK | TF_WSCALE);
        pcb->rcv_wscale = TCP_RCV_SCALE;
        pcb->rcv_ann_wnd = pcb->rcv_wnd;
        pcb->rcv_ann_edge = kIrs + pcb->rcv_wnd;
        watch(pcb, &ev);
        std::uint32_t rng = seed * 2654435761U;
        auto next = [&rng](std::uint32_t n) {
            rng = rng * 1664525U + 1013904223U;
            return (rng >> 8) % n;
        };
        const std::uint32_t total = 20000;
        Bytes stream(total);
        for (auto &b : stream)
            b = static_cast<std::uint8_t>(next(256));
        struct Piece {
            std::uint32_t at, len;
            bool fin;
        };
        std::vector<Piece> pieces;
        for (int copy = 0; copy < 3; copy++) {
            for (std::uint32_t at = 0; at < total;) {
                const std::uint32_t len = std::min(total - at, 1 + next(1400));
                if (copy == 0 || next(3) == 0) pieces.push_back({at, len, at + len == total});
                at += len;
            }
        }
        for (std::size_t i = pieces.size(); i > 1; i--)
            std::swap(pieces[i - 1], pieces[next(static_cast<std::uint32_t>(i))]);
        // Every other seed with a window of a few segments, which the
        // application opens as it reads: pieces beyond it are cut or
        // dropped and come round again.
        if (seed % 2 == 0) {
            pcb->rcv_wnd = pcb->rcv_ann_wnd = 3000 + next(3000);
            pcb->rcv_ann_edge = kIrs + pcb->rcv_ann_wnd;
        }
        for (int round = 0; round < 40 && ev.fin_calls == 0; round++) {
            for (const Piece &pc : pieces) {
                feed(&nif, seg_to(pcb, kIrs + pc.at, TCP_ACK | (pc.fin ? TCP_FIN : 0),
                                  Bytes(stream.begin() + pc.at, stream.begin() + pc.at + pc.len)));
                if (ev.fin_calls > 0) break;
            }
        }
        ck_assert_msg(ev.received == stream, "seed %u: %zu of %u bytes", seed, ev.received.size(),
                      total);
        ck_assert_msg(ev.fin_calls == 1, "seed %u: end of stream", seed);
        remove_all_tcp_pcbs();
        recorder().clear();
    }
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

// A TIME_WAIT block kLocal:lport to kRemote:rport, its last sign of life
// at `tmr`, entered now.
tcp_pcb *time_wait_block(std::uint16_t rport, std::uint32_t tmr, std::uint16_t lport = kLocalPort) {
    tcp_pcb *pcb = pcb_in_state(ESTABLISHED);
    oryn::tcp::tcp_rmv_active(pcb);
    pcb->rport = rport;
    pcb->lport = lport;
    pcb->tmr = tmr;
    pcb->state = TIME_WAIT;
    oryn::tcp::tcp_reg_tw(pcb);
    return pcb;
}

std::vector<tcp_pcb *> time_wait_list() {
    std::vector<tcp_pcb *> v;
    for (tcp_pcb *p = tcp_tw_pcbs; p != nullptr; p = p->next)
        v.push_back(p);
    return v;
}

// What a TIME_WAIT block's own segment (data at rcv_nxt) draws: its ACK,
// or a RST when the block is gone.
bool answers_as_time_wait(std::uint16_t rport, std::uint32_t irs = 5000, std::uint32_t iss = 1000) {
    Seg s;
    s.sport = rport;
    s.seq = irs;
    s.ack = iss;
    s.data = pattern(10);
    recorder().sent.clear();
    feed(&nif, s);
    ck_assert_uint_eq(recorder().sent.size(), 1);
    const Sent &a = recorder().sent[0];
    if (a.has(TCP_RST)) return false;
    ck_assert_msg(a.flags == TCP_ACK && a.ackno == irs && a.seqno == iss, "port %u: its own ACK",
                  rport);
    return true;
}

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
        tcp_ticks = i < kBlocks / 2 ? 0 : 100; // the first half expires first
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
    for (std::uint16_t i = 0; i < kBlocks / 2; i++)
        alive[i] = false;
    check();

    // A SYN beyond a block's numbers reopens it through the listener.
    constexpr std::uint16_t kReopened = kBlocks / 2 + 2;
    ck_assert(alive[kReopened]);
    Seg syn;
    syn.sport = 20000 + kReopened;
    syn.seq = 5000 + 100000U * kReopened + 1000;
    syn.flags = TCP_SYN;
    recorder().sent.clear();
    feed(&nif, syn);
    ck_assert_uint_eq(recorder().sent.size(), 1);
    ck_assert_uint_eq(recorder().sent[0].flags, TCP_SYN | TCP_ACK);
    // Past the old snd_nxt by its send window (pcb_in_state: TCP_WND).
    ck_assert_uint_eq(recorder().sent[0].seqno,
                      1000 + 100000U * kReopened + std::max(TCP_WND, 0xFFFF) + 2);
    std::size_t listed = 0;
    for (const tcp_pcb *p = tcp_tw_pcbs; p != nullptr; p = p->next)
        listed++;
    ck_assert_uint_eq(listed, expected - 1);
}
END_TEST

// The timer frees TIME_WAIT blocks idle more than 240 slow ticks, each at
// its own tick, while blocks enter with the newest tick or older ones (a
// receive side closed early keeps an older last sign of life), some
// already expired, FINs restart periods and blocks are aborted; the ticks
// cross 2^32. After each tick the list holds exactly the blocks a walk of
// every block would keep, in age order.
START_TEST(time_wait_blocks_leave_in_age_order) {
    constexpr std::uint32_t kAges[] = {0, 0, 0, 0, 1, 2, 39, 40, 239, 240, 241, 500};
    struct Block {
        tcp_pcb *pcb;
        std::uint32_t tmr;
        bool alive;
    };
    std::vector<Block> blocks; // index: rport - kFirstPort
    constexpr std::uint16_t kFirstPort = 1024;
    std::uint32_t rng = 7;
    auto rnd = [&rng](std::uint32_t n) {
        rng = rng * 1103515245U + 12345U;
        return (rng >> 8) % n;
    };
    auto some_alive = [&]() -> Block * {
        Block &b = blocks[rnd(static_cast<std::uint32_t>(blocks.size()))];
        return b.alive ? &b : nullptr;
    };
    tcp_ticks = 0xFFFFFF00U;
    for (int tick = 0; tick < 700; tick++) {
        for (std::uint32_t n = rnd(6); n > 0; n--) {
            const std::uint32_t tmr = tcp_ticks - kAges[rnd(std::size(kAges))];
            const auto port = static_cast<std::uint16_t>(kFirstPort + blocks.size());
            blocks.push_back({time_wait_block(port, tmr), tmr, true});
        }
        if (Block *b = blocks.empty() ? nullptr : some_alive(); b != nullptr && rnd(3) == 0) {
            Seg fin; // RFC 9293 3.10.7.4: a FIN in TIME-WAIT restarts the 2 MSL timeout
            fin.sport = b->pcb->rport;
            fin.seq = 5000;
            fin.ack = 1000;
            fin.flags = TCP_FIN | TCP_ACK;
            feed(&nif, fin);
            b->tmr = tcp_ticks;
        }
        if (Block *b = blocks.empty() ? nullptr : some_alive(); b != nullptr && rnd(4) == 0) {
            tcp_abandon(b->pcb, 0);
            b->alive = false;
        }
        tcp_slowtmr();
        std::size_t alive = 0;
        for (Block &b : blocks) {
            if (b.alive && tcp_ticks - b.tmr > 240) b.alive = false;
            alive += b.alive ? 1 : 0;
        }
        const std::vector<tcp_pcb *> list = time_wait_list();
        ck_assert_uint_eq(list.size(), alive);
        ck_assert_uint_eq(oryn::tcp::tw_index.blocks, alive);
        for (std::size_t i = 0; i < list.size(); i++) {
            const Block &b = blocks[list[i]->rport - kFirstPort];
            ck_assert_msg(b.alive && b.pcb == list[i] && b.tmr == list[i]->tmr,
                          "tick %d: block %u listed", tick, list[i]->rport);
            if (i > 0) ck_assert_uint_le(tcp_ticks - list[i - 1]->tmr, tcp_ticks - b.tmr);
        }
        ck_assert_ptr_eq(oryn::tcp::tw_oldest(), list.empty() ? nullptr : list.back());
    }
    for (std::size_t i = 0; i < blocks.size(); i++)
        ck_assert_msg(answers_as_time_wait(static_cast<std::uint16_t>(kFirstPort + i)) ==
                          blocks[i].alive,
                      "block %zu", i);
}
END_TEST

// At the cap a block entering TIME_WAIT recycles the oldest one, counted;
// the others stay found through the index, and once every block is gone
// the heap is back where it was (the table freed with the last block).
START_TEST(time_wait_cap_recycles_the_oldest) {
    using oryn::tcp::kTwMax;
    using oryn::tcp::tw_index;
    constexpr std::uint32_t kOver = 100;
    constexpr std::uint16_t kFirstPort = 1024;
    // Idle: the TCP timer armed, a received frame's buffer kept for the next.
    tcp_abandon(time_wait_block(kFirstPort, tcp_ticks), 0);
    ck_assert(!answers_as_time_wait(kFirstPort));
    const mem_size_t heap_idle = oryn_stats.mem.used;
    std::vector<tcp_pcb *> tw;
    for (std::uint32_t i = 0; i < kTwMax + kOver; i++) {
        tcp_ticks = i / 1024; // older blocks first, as they come
        tw.push_back(time_wait_block(static_cast<std::uint16_t>(kFirstPort + i), tcp_ticks));
        ck_assert_uint_eq(tw_index.blocks, std::min(i + 1, kTwMax));
    }
    ck_assert_uint_eq(tw_index.recycled, kOver);
    ck_assert_ptr_eq(oryn::tcp::tw_oldest(), tw[kOver]);
    ck_assert_uint_eq(time_wait_list().size(), kTwMax);
    for (std::uint32_t i : {0U, kOver / 2, kOver - 1, kOver, kOver + 1, kTwMax, kTwMax + kOver - 1})
        ck_assert_msg(answers_as_time_wait(static_cast<std::uint16_t>(kFirstPort + i)) ==
                          (i >= kOver),
                      "block %u", i);
    // One more with an older last sign of life than any: the oldest goes,
    // and the newcomer, now the oldest, is the next to go.
    tcp_pcb *old = time_wait_block(kFirstPort - 1, tcp_ticks - 100);
    ck_assert_ptr_eq(oryn::tcp::tw_oldest(), old);
    ck_assert(!answers_as_time_wait(static_cast<std::uint16_t>(kFirstPort + kOver)));
    (void)time_wait_block(kFirstPort - 2, tcp_ticks);
    ck_assert(!answers_as_time_wait(kFirstPort - 1));
    ck_assert_uint_eq(tw_index.recycled, kOver + 2);

    while (tcp_tw_pcbs != nullptr)
        tcp_abandon(tcp_tw_pcbs, 0);
    ck_assert_uint_eq(tw_index.blocks, 0);
    ck_assert_ptr_null(tw_index.slots);
    ck_assert_uint_eq(oryn_stats.mem.used, heap_idle);
}
END_TEST

// The port choice and the 4-tuple check of a shared local port see the
// TIME_WAIT blocks: with every ephemeral port but one held by one, binding
// to port 0 takes that one, then finds none; a shared port may not connect
// to a TIME_WAIT block's 4-tuple; the ports come free with their blocks.
START_TEST(ports_held_by_time_wait_blocks) {
    constexpr std::uint16_t kFree = 50000;
    for (std::uint32_t port = 49152; port <= 65534; port++)
        if (port != kFree)
            (void)time_wait_block(kRemotePort, tcp_ticks, static_cast<std::uint16_t>(port));
    tcp_pcb *a = tcp_new();
    ck_assert_int_eq(tcp_bind(a, nullptr, 0), ERR_OK);
    ck_assert_uint_eq(a->lport, kFree);
    tcp_pcb *b = tcp_new();
    ck_assert_int_eq(tcp_bind(b, nullptr, 0), ERR_BUFFER);

    const ip_addr_t local = ipaddr(kLocal);
    const ip_addr_t remote = ipaddr(kRemote);
    ip_set_option(b, PCB_OPT_REUSEADDR);
    ck_assert_int_eq(tcp_bind(b, &local, 50001), ERR_OK);
    ck_assert_int_eq(tcp_connect(b, &remote, kRemotePort, nullptr), ERR_USE);
    ck_assert_int_eq(tcp_connect(b, &remote, kRemotePort + 1, nullptr), ERR_OK);

    while (tcp_tw_pcbs != nullptr)
        tcp_abandon(tcp_tw_pcbs, 0);
    tcp_pcb *c = tcp_new();
    ck_assert_int_eq(tcp_bind(c, nullptr, 0), ERR_OK);
    ck_assert_uint_ne(c->lport, kFree);
}
END_TEST

Suite *make_suite() {
    Suite *s = suite_create("tcp_input_lib");
    TCase *tc = tcase_create("input");
    tcase_add_checked_fixture(tc, setup, remove_interface);
    tcase_add_test(tc, sack_ranges_follow_the_out_of_order_queue);
    tcase_add_test(tc, sacked_data_within_the_window_is_kept);
    tcase_add_test(tc, unscaled_window_ends_at_65535);
    tcase_add_test(tc, longer_copy_at_the_same_start_keeps_the_first_bytes);
    tcase_add_test(tc, shuffled_overlapping_pieces_deliver_the_stream);
    tcase_add_test(tc, passive_open_takes_scaling_and_sack_from_the_syn);
    tcase_add_test(tc, time_wait_blocks_are_found_by_their_4_tuple);
    tcase_add_test(tc, time_wait_blocks_leave_in_age_order);
    tcase_add_test(tc, time_wait_cap_recycles_the_oldest);
    tcase_add_test(tc, ports_held_by_time_wait_blocks);
    suite_add_tcase(s, tc);
    return s;
}

SuiteRegistrar reg(make_suite);

} // namespace
