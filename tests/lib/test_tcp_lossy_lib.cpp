// Two ends of the stack in one process over a lossy loop: a client writes a
// stream in pieces of 1 to 700 bytes with Nagle off, an echo like the demo's
// sends it back from its receive, sent and poll callbacks, and the loop
// between them drops, reorders and duplicates segments from a seeded
// generator while the timers run in between. Each scenario adds what a
// Linux peer on a loaded host brings: retransmissions cut differently from
// the first copies, a small receive buffer read late, timers catching up
// while acknowledgements wait on the wire. The stream must come back byte
// for byte, then the echo's FIN.
#include <cstring>
#include <deque>
#include <iterator>
#include <string>
#include <vector>

#include "oryn/inet_chksum.h"
#include "oryn/init.h"
#include "oryn/ip4.h"
#include "oryn/netif.h"
#include "oryn/pbuf.h"
#include "oryn/stats.h"
#include "oryn/tcp.h"
#include "ip_link.hpp"
#include "packet_kit.hpp"
#include "tcp/tcp_helpers.hpp"
#include "test_registry.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// splitmix64: successive draws are independent enough that a loss
// pattern never locks onto the rhythm of the draws per packet.
struct Rng {
    std::uint64_t s;
    std::uint32_t next(std::uint32_t n) {
        std::uint64_t z = (s += 0x9E3779B97F4A7C15ULL);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        return static_cast<std::uint32_t>((z ^ (z >> 31)) % n);
    }
};

// The loop: every datagram sent is copied and waits here for the pump.
std::deque<Bytes> wire;
netif loop_nif;

err_t loop_output(netif *, pbuf *p, const ip4_addr_t *) {
    Bytes b(p->tot_len);
    pbuf_copy_partial(p, b.data(), p->tot_len, 0);
    wire.push_back(std::move(b));
    return ERR_OK;
}

err_t loop_init(netif *n) {
    return kit::ip_link_init(n, 'l', 'y', loop_output);
}

// ---- the echo, as the demo's: received data waits in `pending` until the
// send buffer takes it; the window opens by what went out.
struct Echo {
    tcp_pcb *pcb = nullptr;
    pbuf *pending = nullptr;
    bool peer_done = false;
    bool closed = false;
};

void echo_flush(Echo *e) {
    bool wrote = false;
    while (e->pending != nullptr) {
        const std::uint16_t room = tcp_sndbuf(e->pcb);
        const std::uint16_t n = e->pending->len < room ? e->pending->len : room;
        if (n == 0) break;
        const bool more = n < e->pending->tot_len;
        if (tcp_write(e->pcb, e->pending->payload, n,
                      TCP_WRITE_COPY | (more ? TCP_WRITE_MORE : 0)) != ERR_OK)
            break;
        wrote = true;
        tcp_recved(e->pcb, n);
        e->pending = pbuf_free_header(e->pending, n);
    }
    if (wrote) tcp_output(e->pcb);
}

void echo_finish(Echo *e) {
    if (e->closed || e->pending != nullptr || !e->peer_done) return;
    if (tcp_close(e->pcb) == ERR_OK) {
        e->closed = true;
        tcp_arg(e->pcb, nullptr);
        tcp_recv(e->pcb, nullptr);
        tcp_sent(e->pcb, nullptr);
        tcp_poll(e->pcb, nullptr, 0);
    }
}

err_t echo_recv(void *arg, tcp_pcb *, pbuf *p, err_t) {
    auto *e = static_cast<Echo *>(arg);
    if (p == nullptr) {
        e->peer_done = true;
        echo_finish(e);
        return ERR_OK;
    }
    if (e->pending == nullptr) {
        e->pending = p;
    } else {
        pbuf_cat(e->pending, p);
    }
    echo_flush(e);
    return ERR_OK;
}

err_t echo_sent(void *arg, tcp_pcb *, std::uint16_t) {
    auto *e = static_cast<Echo *>(arg);
    echo_flush(e);
    echo_finish(e);
    return ERR_OK;
}

err_t echo_poll(void *arg, tcp_pcb *) {
    auto *e = static_cast<Echo *>(arg);
    echo_flush(e);
    echo_finish(e);
    return ERR_OK;
}

Echo echo;

err_t echo_accept(void *, tcp_pcb *pcb, err_t err) {
    if (pcb == nullptr || err != ERR_OK) return ERR_VAL;
    echo.pcb = pcb;
    tcp_arg(pcb, &echo);
    tcp_recv(pcb, echo_recv);
    tcp_sent(pcb, echo_sent);
    tcp_poll(pcb, echo_poll, 4);
    return ERR_OK;
}

// ---- the client: writes the stream in pieces of 1 to 700 bytes as the
// send buffer takes them, reads the echo.
struct Client {
    tcp_pcb *pcb = nullptr;
    Bytes stream;
    std::size_t written = 0;
    Bytes back;
    bool connected = false;
    bool shut = false;
    bool fin = false;
    int errors = 0;
    std::uint16_t piece = 0;
    std::uint32_t window = 0; // 0: reads at once
    std::uint32_t unread = 0;
};

Client client;

err_t client_recv(void *, tcp_pcb *pcb, pbuf *p, err_t) {
    if (p == nullptr) {
        client.fin = true;
        return ERR_OK;
    }
    const std::size_t at = client.back.size();
    client.back.resize(at + p->tot_len);
    pbuf_copy_partial(p, client.back.data() + at, p->tot_len, 0);
    if (client.window == 0) {
        tcp_recved(pcb, p->tot_len);
    } else {
        client.unread += p->tot_len; // a slow reader: tcp_recved comes later
    }
    pbuf_free(p);
    return ERR_OK;
}

err_t client_connected(void *, tcp_pcb *pcb, err_t) {
    client.connected = true;
    if (client.window != 0) {
        // A small receive buffer: the echo meets a full window.
        pcb->rcv_wnd = pcb->rcv_ann_wnd = client.window;
        pcb->rcv_ann_edge = pcb->rcv_nxt + client.window;
    }
    return ERR_OK;
}

void client_err(void *, err_t) {
    client.errors++;
    client.pcb = nullptr;
}

// What a run adds to plain loss.
struct Scenario {
    const char *name;
    std::uint32_t loss_pct;    // each segment, either way
    std::uint32_t recut_pct;   // client data that comes again cut elsewhere
    std::uint32_t window;      // > 0: the client's receive window is 1500 + up to this
    std::uint32_t stall_every; // > 0: now and then the timers run several times at once
};
Scenario scenario{};
constexpr std::uint32_t kReaderEvery = 20; // a slow reader reads on every 20th turn

void client_fill(Rng &rng) {
    if (client.pcb == nullptr || !client.connected) return;
    if (client.unread > 0 && (wire.empty() || rng.next(kReaderEvery) == 0)) {
        tcp_recved(client.pcb, static_cast<std::uint16_t>(client.unread));
        client.unread = 0;
    }
    bool wrote = false;
    while (client.written < client.stream.size()) {
        if (client.piece == 0) client.piece = static_cast<std::uint16_t>(1 + rng.next(700));
        const std::size_t left = client.stream.size() - client.written;
        const auto n = static_cast<std::uint16_t>(left < client.piece ? left : client.piece);
        if (n > tcp_sndbuf(client.pcb)) break;
        if (tcp_write(client.pcb, client.stream.data() + client.written, n, TCP_WRITE_COPY) !=
            ERR_OK)
            break;
        client.written += n;
        client.piece = 0;
        wrote = true;
        // Each piece leaves at once, as with Nagle off on Linux; a few
        // pieces per turn of the loop.
        tcp_output(client.pcb);
        if (rng.next(3) == 0) break;
    }
    if (client.written == client.stream.size() && !client.shut) {
        if (tcp_shutdown(client.pcb, 0, 1) == ERR_OK) client.shut = true;
        wrote = true;
    }
    if (wrote) tcp_output(client.pcb);
}

void feed_loop(const Bytes &b) {
    pbuf *p = kit::to_pbuf(b, PBUF_LAYER_RAW);
    if (p != nullptr) ip4_input(p, &loop_nif);
}

// A copy of the TCP segment in `pkt` carrying stream bytes [at, at + len)
// (sequence numbers follow from `base`, the sequence number of stream byte
// 0), its header, options and addresses kept, both checksums made anew: a
// sender that cuts its retransmissions differently, as Linux does.
Bytes recut(const Bytes &pkt, std::uint32_t base, const Bytes &stream, std::size_t at,
            std::size_t len) {
    const std::size_t ihl = (pkt[0] & 0x0FU) * 4U;
    const std::size_t thl = (pkt[ihl + 12] >> 4) * 4U;
    Bytes b(pkt.begin(), pkt.begin() + static_cast<std::ptrdiff_t>(ihl + thl));
    b.insert(b.end(), stream.begin() + static_cast<std::ptrdiff_t>(at),
             stream.begin() + static_cast<std::ptrdiff_t>(at + len));
    auto put16 = [&b](std::size_t o, std::uint32_t v) {
        b[o] = static_cast<std::uint8_t>(v >> 8);
        b[o + 1] = static_cast<std::uint8_t>(v);
    };
    put16(2, static_cast<std::uint32_t>(b.size()));
    put16(10, 0);
    const std::uint16_t ipsum = inet_chksum(b.data(), static_cast<std::uint16_t>(ihl));
    std::memcpy(&b[10], &ipsum, 2);
    // The FIN stays only on a piece that ends where the stream does.
    if (at + len != stream.size()) b[ihl + 13] &= static_cast<std::uint8_t>(~TCP_FIN);
    const std::uint32_t seq = base + static_cast<std::uint32_t>(at);
    put16(ihl + 4, seq >> 16);
    put16(ihl + 6, seq & 0xFFFFU);
    put16(ihl + 16, 0);
    const std::size_t tcplen = b.size() - ihl;
    Bytes ps(12 + tcplen);
    std::copy(b.begin() + 12, b.begin() + 20, ps.begin());
    ps[9] = IP_PROTO_TCP;
    ps[10] = static_cast<std::uint8_t>(tcplen >> 8);
    ps[11] = static_cast<std::uint8_t>(tcplen);
    std::copy(b.begin() + static_cast<std::ptrdiff_t>(ihl), b.end(), ps.begin() + 12);
    const std::uint16_t tcpsum = inet_chksum(ps.data(), static_cast<std::uint16_t>(ps.size()));
    std::memcpy(&b[ihl + 16], &tcpsum, 2);
    return b;
}

struct Run {
    std::size_t back;
    bool fin;
    bool exact;
    std::string report; // what went wrong, for the failure message
};

// One stream of `size` bytes at `loss_pct` percent loss of data-carrying
// and empty segments alike.
Run run_stream(std::uint32_t seed, std::size_t size) {
    const std::uint32_t loss_pct = scenario.loss_pct;
    const std::uint32_t recut_pct = scenario.recut_pct;
    std::uint32_t syn_seq = 0;
    Rng rng{seed};
    wire.clear();
    echo = Echo{};
    client = Client{};
    client.stream.resize(size);
    if (scenario.window != 0) client.window = 1500 + rng.next(scenario.window);
    for (auto &b : client.stream)
        b = static_cast<std::uint8_t>(rng.next(256));

    tcp_pcb *l = tcp_new();
    ck_assert_ptr_nonnull(l);
    ck_assert_int_eq(tcp_bind(l, IP4_ADDR_ANY, 7), ERR_OK);
    tcp_pcb *listener = tcp_listen(l);
    ck_assert_ptr_nonnull(listener);
    tcp_accept(listener, echo_accept);

    client.pcb = tcp_new();
    ck_assert_ptr_nonnull(client.pcb);
    tcp_nagle_disable(client.pcb);
    tcp_recv(client.pcb, client_recv);
    tcp_err(client.pcb, client_err);
    const ip_addr_t to = tcptest::ipaddr(tcptest::kLocal);
    ck_assert_int_eq(tcp_connect(client.pcb, &to, 7, client_connected), ERR_OK);

    for (int step = 0; step < 400000 && !(client.fin && echo.closed); step++) {
        client_fill(rng);
        if (wire.empty() || rng.next(40) == 0) {
            tcp_tmr();
            if (wire.empty()) continue;
        }
        // A loaded host: the timers catch up while packets wait on the
        // wire, so timeouts fire with their acknowledgements in flight.
        if (scenario.stall_every != 0 && rng.next(scenario.stall_every) == 0)
            for (std::uint32_t k = 2 + rng.next(8); k > 0; k--)
                tcp_tmr();
        // Mostly in order; now and then one of the next few overtakes.
        std::size_t at = 0;
        if (wire.size() > 1 && rng.next(8) == 0)
            at = 1 + rng.next(static_cast<std::uint32_t>(wire.size() < 4 ? wire.size() - 1 : 3));
        Bytes pkt = std::move(wire[at]);
        wire.erase(wire.begin() + static_cast<std::ptrdiff_t>(at));
        const bool drop = rng.next(100) < loss_pct;
        if (!pkt.empty()) {
            auto d = tcptest::decode(pkt);
            if (d && d->dport == 7 && d->has(TCP_SYN)) syn_seq = d->seqno;
            // Now and then the client's data comes again cut elsewhere:
            // up to two segments back, up to a segment long.
            if (recut_pct > 0 && d && d->dport == 7 && !d->payload.empty() &&
                rng.next(100) < recut_pct) {
                const std::size_t end = d->seqno - (syn_seq + 1) + d->payload.size();
                const std::size_t from = end - std::min<std::size_t>(end, 1 + rng.next(3000));
                const std::size_t len = std::min<std::size_t>(end - from, 1 + rng.next(1448));
                wire.push_back(recut(pkt, syn_seq + 1, client.stream, from, len));
            }
        }
        if (drop) continue;
        if (rng.next(200) == 0) feed_loop(pkt); // a duplicate
        feed_loop(pkt);
    }
    Run r{client.back.size(), client.fin, client.back == client.stream, {}};
    if (!r.exact || !r.fin) {
        std::size_t k = 0;
        while (k < client.back.size() && k < size && client.back[k] == client.stream[k])
            k++;
        r.report = std::string(scenario.name) + ", seed " + std::to_string(seed) + ": " +
                   std::to_string(client.back.size()) + " of " + std::to_string(size) +
                   " bytes back, first difference at " + std::to_string(k) +
                   (client.fin ? ", then the FIN" : ", no FIN") +
                   (echo.closed ? " (the echo had closed)" : "");
    }
    tcp_close(listener);
    if (client.pcb != nullptr) {
        tcp_arg(client.pcb, nullptr);
        tcp_err(client.pcb, nullptr);
        tcp_recv(client.pcb, nullptr);
    }
    if (echo.pending != nullptr) pbuf_free(echo.pending);
    if (echo.pcb != nullptr && !echo.closed) {
        tcp_arg(echo.pcb, nullptr);
        tcp_recv(echo.pcb, nullptr);
        tcp_sent(echo.pcb, nullptr);
        tcp_poll(echo.pcb, nullptr, 0);
    }
    for (tcp_pcb **list : {&tcp_active_pcbs, &tcp_tw_pcbs})
        while (*list != nullptr)
            tcp_abandon(*list, 0);
    wire.clear();
    // Every buffer came back: none lost or freed twice on the way.
    ck_assert_int_eq(oryn_stats.memp[MEMP_TCP_SEG]->used, 0);
    ck_assert_int_eq(oryn_stats.memp[MEMP_PBUF]->used, 0);
    ck_assert_int_eq(oryn_stats.memp[MEMP_PBUF_POOL]->used, 0);
    return r;
}

void setup() {
    oryn_init();
    ip4_addr_t addr = tcptest::kLocal, mask = tcptest::kMask, gw = tcptest::ip4(0, 0, 0, 0);
    ck_assert_ptr_nonnull(netif_add(&loop_nif, &addr, &mask, &gw, nullptr, loop_init, nullptr));
    netif_set_default(&loop_nif);
    netif_set_up(&loop_nif);
}

void teardown() {
    netif_remove(&loop_nif);
}

// Every scenario at 8% loss; a timer burst now and then on a loaded host.
constexpr Scenario kScenarios[] = {
    {"loss alone", 8, 0, 0, 0},
    {"retransmissions cut elsewhere", 8, 20, 0, 0},
    {"small window read late", 8, 10, 6000, 0},
    {"timers catching up", 8, 10, 6000, 300},
};

constexpr std::uint32_t kSeeds = 200;

START_TEST(echo_of_small_writes_survives_loss) {
    scenario = kScenarios[_i];
    std::string failures;
    for (std::uint32_t seed = 1; seed <= kSeeds; seed++) {
        const Run r = run_stream(seed, 65536);
        if (!r.report.empty()) failures += "\n  " + r.report;
    }
    ck_assert_msg(failures.empty(), "streams not echoed byte-exact:%s", failures.c_str());
}
END_TEST

Suite *make_suite() {
    Suite *s = suite_create("tcp_lossy_lib");
    TCase *tc = tcase_create("lossy");
    tcase_add_checked_fixture(tc, setup, teardown);
    tcase_set_timeout(tc, 120);
    tcase_add_loop_test(tc, echo_of_small_writes_survives_loss, 0,
                        static_cast<int>(std::size(kScenarios)));
    suite_add_tcase(s, tc);
    return s;
}

SuiteRegistrar reg(make_suite);

} // namespace
