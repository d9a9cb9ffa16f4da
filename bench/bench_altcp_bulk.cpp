// Bulk TCP through layered TCP against the raw callback API, in the same
// run: a client and a server of one stack joined through the loop path of
// a test interface (198.18.3.1/24, MTU 1500), every datagram copied into a
// pool packet and fed back into IPv4 input. 20 MB go from the client to the
// server's receive callback per iteration, written, received and
// acknowledged through the API under test. Reported: bytes per second of
// both; the ratio is the cost of the dispatch layer.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <deque>
#include <vector>

#include "oryn/altcp.h"
#include "oryn/altcp_tcp.h"
#include "oryn/init.h"
#include "oryn/ip4.h"
#include "oryn/netif.h"
#include "oryn/pbuf.h"
#include "oryn/tcp.h"
#include "ip_link.hpp"

namespace {

constexpr std::uint64_t kTotal = 20ULL * 1000 * 1000;
constexpr std::uint16_t kServerPort = 5002;

netif loop_netif;
std::deque<pbuf *> wire;
std::uint64_t received;
// Twice the largest write: a write starts at an offset below 4096 and takes at most 4096 bytes, so
// it ends within the 8192.
std::vector<std::uint8_t> app_data(8192);

// Queues a copy and does not feed it to input at once, so the stack is not entered again from
// inside its own output. drain() delivers it later.
err_t loop_output(netif *, pbuf *p, const ip4_addr_t *) {
    pbuf *copy = pbuf_clone(PBUF_LAYER_RAW, PBUF_POOL, p);
    if (copy == nullptr) return ERR_NOMEM;
    wire.push_back(copy);
    return ERR_OK;
}

err_t loop_init(netif *n) {
    return kit::ip_link_init(n, 'l', 'a', loop_output);
}

// Both benchmarks, and each repeated run of them, share one stack and one interface, so the set-up
// must happen only the first time.
void start_stack_once() {
    static bool started = false;
    if (started) return;
    started = true;
    oryn_init();
    ip4_addr_t addr, mask, gw;
    IP4_ADDR(&addr, 198, 18, 3, 1);
    IP4_ADDR(&mask, 255, 255, 255, 0);
    IP4_ADDR(&gw, 0, 0, 0, 0);
    netif_add(&loop_netif, &addr, &mask, &gw, nullptr, loop_init, netif_input);
    netif_set_up(&loop_netif);
    for (std::size_t i = 0; i < app_data.size(); i++)
        app_data[i] = static_cast<std::uint8_t>(i * 7);
}

// Delivers packets until the queue is empty, including those that input itself causes, such as
// ACKs. False means that nothing was waiting, which BM_Bulk uses to notice a stall.
bool drain() {
    if (wire.empty()) return false;
    while (!wire.empty()) {
        pbuf *p = wire.front();
        wire.pop_front();
        ip4_input(p, &loop_netif);
    }
    return true;
}

// The two APIs behind one face.
struct Raw {
    using conn = tcp_pcb;
    // The server's end of the connection, kept so that end() can abort it.
    static inline tcp_pcb *accepted = nullptr;
    static err_t recv(void *, tcp_pcb *pcb, pbuf *p, err_t) {
        if (p == nullptr) return ERR_OK;
        received += p->tot_len;
        // Opens the receive window again by the bytes taken; without it the window would close and
        // the client would stop sending. The length is read before pbuf_free().
        tcp_recved(pcb, p->tot_len);
        pbuf_free(p);
        return ERR_OK;
    }
    static err_t accept(void *, tcp_pcb *pcb, err_t) {
        accepted = pcb;
        tcp_recv(pcb, recv);
        return ERR_OK;
    }
    static tcp_pcb *listen() {
        tcp_pcb *l = tcp_new();
        tcp_bind(l, IP4_ADDR_ANY, kServerPort);
        // Listening may hand back a different block, so only the returned pointer is used from
        // here on.
        l = tcp_listen(l);
        tcp_accept(l, accept);
        return l;
    }
    static tcp_pcb *connect(const ip_addr_t *server) {
        tcp_pcb *c = tcp_new();
        // Only starts the handshake; it completes when BM_Bulk drains the queue.
        tcp_connect(c, server, kServerPort, nullptr);
        tcp_nagle_disable(c);
        return c;
    }
    static std::uint16_t sndbuf(tcp_pcb *c) { return tcp_sndbuf(c); }
    static err_t write(tcp_pcb *c, const void *d, std::uint16_t n) {
        return tcp_write(c, d, n, TCP_WRITE_COPY);
    }
    static void output(tcp_pcb *c) { tcp_output(c); }
    // Both ends are aborted before the queue is drained again, because a reset delivered in
    // between could free the accepted block while the pointer still names it. Clearing the pointer
    // keeps the next iteration from aborting it twice.
    static void end(tcp_pcb *client, tcp_pcb *l) {
        tcp_abort(client);
        if (accepted != nullptr) tcp_abort(accepted);
        accepted = nullptr;
        tcp_close(l);
    }
};

// Mirrors Raw call for call, so that the difference between the two results comes from the layer
// and not from the work done. Keep the two in step when changing either.
struct Layered {
    using conn = altcp_pcb;
    static inline altcp_pcb *accepted = nullptr;
    static err_t recv(void *, altcp_pcb *conn, pbuf *p, err_t) {
        if (p == nullptr) return ERR_OK;
        received += p->tot_len;
        altcp_recved(conn, p->tot_len);
        pbuf_free(p);
        return ERR_OK;
    }
    static err_t accept(void *, altcp_pcb *conn, err_t) {
        accepted = conn;
        altcp_recv(conn, recv);
        return ERR_OK;
    }
    static altcp_pcb *listen() {
        // Without an allocator the connection is plain TCP under the layer, with nothing else in
        // between.
        altcp_pcb *l = altcp_new(nullptr);
        altcp_bind(l, IP4_ADDR_ANY, kServerPort);
        l = altcp_listen(l);
        altcp_accept(l, accept);
        return l;
    }
    static altcp_pcb *connect(const ip_addr_t *server) {
        altcp_pcb *c = altcp_new(nullptr);
        altcp_connect(c, server, kServerPort, nullptr);
        altcp_nagle_disable(c);
        return c;
    }
    static std::uint16_t sndbuf(altcp_pcb *c) { return altcp_sndbuf(c); }
    static err_t write(altcp_pcb *c, const void *d, std::uint16_t n) {
        return altcp_write(c, d, n, TCP_WRITE_COPY);
    }
    static void output(altcp_pcb *c) { altcp_output(c); }
    static void end(altcp_pcb *client, altcp_pcb *l) {
        altcp_abort(client);
        if (accepted != nullptr) altcp_abort(accepted);
        accepted = nullptr;
        altcp_close(l);
    }
};

// Each iteration opens a new connection, moves kTotal bytes and tears it down, all within the
// measured time. Writing fills the send buffer, and drain() then carries data and ACKs until that
// frees space again.
template <typename Api> void BM_Bulk(benchmark::State &state) {
    start_stack_once();
    for (auto _ : state) {
        auto *l = Api::listen();
        ip_addr_t server;
        ip_addr_copy_from_ip4(server, *netif_ip4_addr(&loop_netif));
        auto *client = Api::connect(&server);
        drain();
        // Reset after the handshake and before the first write, as the receive callback of either
        // API adds to the same counter.
        received = 0;
        std::uint64_t written = 0;
        while (received < kTotal) {
            while (written < kTotal && Api::sndbuf(client) > 0) {
                // The cap of 4096 keeps n within 16 bits and within app_data. With written at 6000
                // the data starts at offset 1904.
                const auto n = static_cast<std::uint16_t>(
                    std::min<std::uint64_t>({kTotal - written, Api::sndbuf(client), 4096}));
                // A refused write is not an error here: the loop goes on to output and drain, and
                // tries the same bytes again.
                if (Api::write(client, app_data.data() + (written % 4096), n) != ERR_OK) break;
                written += n;
            }
            Api::output(client);
            if (!drain()) {
                tcp_fasttmr(); // a delayed ACK the timer would send
                // If the timer sends nothing either, no packet is left to move the transfer on,
                // and the loop would spin for ever.
                if (!drain()) {
                    state.SkipWithError("transfer stalled");
                    return;
                }
            }
        }
        Api::end(client, l);
        drain();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTotal));
}
// Real time is used for the rate, and both instances run in one process so that their figures can
// be compared.
BENCHMARK_TEMPLATE(BM_Bulk, Raw)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_TEMPLATE(BM_Bulk, Layered)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
