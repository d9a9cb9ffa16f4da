// TCP bulk transfer in the library configuration: a client and a server
// control block of one stack, joined through the loop path of a test
// interface (198.18.2.1/24, MTU 1500, so MSS 1460). Every datagram the
// interface sends is copied into a pool packet, as a driver would, and fed
// back into IPv4 input. 100 MB go from the client to the server's receive
// callback per iteration; delayed ACKs are flushed with the fast timer
// when the link has nothing queued.
//
// Reference in the same run: memcpy of the same 100 MB in 64 KiB writes.
// Reported: bytes per second of both, and the CPU time per data segment.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <vector>

#include "oryn/init.h"
#include "oryn/ip4.h"
#include "oryn/netif.h"
#include "oryn/pbuf.h"
#include "oryn/tcp.h"
#include "ip_link.hpp"

namespace {

constexpr std::uint64_t kTotal = 100ULL * 1000 * 1000;
constexpr std::uint16_t kServerPort = 5001;
constexpr std::size_t kChunk = 64 * 1024;

netif loop_netif;
std::deque<pbuf *> link;
std::uint64_t data_segments;
std::uint64_t received;
std::vector<std::uint8_t> app_data(2 * kChunk);

// The wire: a copy of the datagram waits for delivery (the sender's
// segment keeps its own packet for retransmission).
err_t loop_output(netif *, pbuf *p, const ip4_addr_t *) {
    pbuf *copy = pbuf_clone(PBUF_LAYER_RAW, PBUF_POOL, p);
    if (copy == nullptr) return ERR_NOMEM;
    if (p->tot_len > 60) data_segments++;
    link.push_back(copy);
    return ERR_OK;
}

err_t loop_init(netif *n) {
    return kit::ip_link_init(n, 'l', 'b', loop_output);
}

void start_stack_once() {
    static bool started = false;
    if (started) return;
    started = true;
    oryn_init();
    ip4_addr_t addr, mask, gw;
    IP4_ADDR(&addr, 198, 18, 2, 1);
    IP4_ADDR(&mask, 255, 255, 255, 0);
    IP4_ADDR(&gw, 0, 0, 0, 0);
    netif_add(&loop_netif, &addr, &mask, &gw, nullptr, loop_init, netif_input);
    netif_set_up(&loop_netif);
    for (std::size_t i = 0; i < app_data.size(); i++)
        app_data[i] = static_cast<std::uint8_t>(i * 7);
}

err_t server_recv(void *, tcp_pcb *pcb, pbuf *p, err_t) {
    if (p == nullptr) return ERR_OK;
    received += p->tot_len;
    tcp_recved(pcb, p->tot_len);
    pbuf_free(p);
    return ERR_OK;
}

tcp_pcb *accepted;

err_t server_accept(void *, tcp_pcb *pcb, err_t) {
    accepted = pcb;
    tcp_recv(pcb, server_recv);
    return ERR_OK;
}

// Delivers everything queued on the link; false when it was empty.
bool drain() {
    if (link.empty()) return false;
    while (!link.empty()) {
        pbuf *p = link.front();
        link.pop_front();
        ip4_input(p, &loop_netif);
    }
    return true;
}

void BM_TcpBulk(benchmark::State &state) {
    start_stack_once();
    std::uint64_t segments = 0;
    for (auto _ : state) {
        tcp_pcb *l = tcp_new();
        tcp_bind(l, IP4_ADDR_ANY, kServerPort);
        l = tcp_listen(l);
        tcp_accept(l, server_accept);
        tcp_pcb *client = tcp_new();
        ip_addr_t server;
        ip_addr_copy_from_ip4(server, *netif_ip4_addr(&loop_netif));
        tcp_connect(client, &server, kServerPort, nullptr);
        tcp_nagle_disable(client);
        drain();
        received = 0;
        data_segments = 0;
        std::uint64_t written = 0;
        while (received < kTotal) {
            while (written < kTotal && tcp_sndbuf(client) > 0) {
                const auto n = static_cast<std::uint16_t>(
                    std::min<std::uint64_t>({kTotal - written, tcp_sndbuf(client), 0xFFFF}));
                if (tcp_write(client, app_data.data() + (written % 4096), n, TCP_WRITE_COPY) !=
                    ERR_OK) {
                    break;
                }
                written += n;
            }
            tcp_output(client);
            if (!drain()) {
                tcp_fasttmr(); // a delayed ACK the timer would send
                if (!drain()) {
                    state.SkipWithError("transfer stalled");
                    return;
                }
            }
        }
        segments += data_segments;
        tcp_abort(client);
        if (accepted != nullptr) tcp_abort(accepted);
        accepted = nullptr;
        tcp_close(l);
        drain();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTotal));
    state.counters["segments"] =
        benchmark::Counter(static_cast<double>(segments), benchmark::Counter::kAvgIterations);
    state.counters["s_per_segment"] = benchmark::Counter(
        static_cast<double>(segments), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_TcpBulk)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MemcpyReference(benchmark::State &state) {
    std::vector<std::uint8_t> dst(kChunk);
    start_stack_once();
    for (auto _ : state) {
        for (std::uint64_t done = 0; done < kTotal; done += kChunk) {
            const std::size_t n =
                static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, kTotal - done));
            std::memcpy(dst.data(), app_data.data(), n);
            benchmark::ClobberMemory();
        }
        benchmark::DoNotOptimize(dst.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTotal));
}
BENCHMARK(BM_MemcpyReference)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
