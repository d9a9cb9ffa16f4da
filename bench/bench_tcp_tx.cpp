// Send path of TCP in the library configuration: 64 KiB handed to
// tcp_write (copied, or by reference) and sent by tcp_output as 1460-byte
// segments into an interface whose output only counts what it gets. The
// peer's acknowledgement is played by releasing the sent segments, as
// input would, whenever the send buffer is full.
//
// Reference in the same run: memcpy of the same 64 KiB, so the ratio says
// what segmentation, headers and checksums cost per byte beyond copying.
// The memory an idle connection holds (sizeof(tcp_pcb) and the pool
// element) is printed as counters.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "oryn/init.h"
#include "oryn/ip_addr.h"
#include "oryn/memp.h"
#include "oryn/netif.h"
#include "oryn/pbuf.h"
#include "oryn/stats.h"
#include "oryn/tcp.h"
#include "ip_link.hpp"

namespace {

constexpr std::size_t kBytes = 64 * 1024;

netif bench_netif;
std::uint64_t bytes_out;
std::vector<std::uint8_t> data(kBytes, 0x5A);
std::size_t heap_per_pcb; // heap taken by one control block (element, header, guards)

err_t counting_output(netif *, pbuf *p, const ip4_addr_t *) {
    bytes_out += p->tot_len;
    return ERR_OK;
}

err_t bench_if_init(netif *n) {
    return kit::ip_link_init(n, 'b', 't', counting_output);
}

tcp_pcb *connection() {
    static tcp_pcb *pcb = [] {
        oryn_init();
        ip4_addr_t addr, mask, gw;
        IP4_ADDR(&addr, 198, 18, 0, 1);
        IP4_ADDR(&mask, 255, 255, 255, 0);
        IP4_ADDR(&gw, 0, 0, 0, 0);
        netif_add(&bench_netif, &addr, &mask, &gw, nullptr, bench_if_init, nullptr);
        netif_set_up(&bench_netif);
        const auto heap_before = oryn_stats.mem.used;
        tcp_pcb *p = tcp_new();
        heap_per_pcb = oryn_stats.mem.used - heap_before;
        ip_addr_set_ip4_u32(&p->local_ip, addr.addr);
        IP4_ADDR(&addr, 198, 18, 0, 2);
        ip_addr_set_ip4_u32(&p->remote_ip, addr.addr);
        p->lport = 40000;
        p->rport = 5001;
        p->state = ESTABLISHED;
        p->mss = 1460;
        p->snd_wnd = p->snd_wnd_peak = 1U << 20;
        p->cwnd = 1U << 20;
        tcp_nagle_disable(p);
        return p;
    }();
    return pcb;
}

// What the peer's ACK does to our side: everything sent is released.
void acknowledge_all(tcp_pcb *pcb) {
    tcp_segs_free(pcb->unacked);
    pcb->unacked = nullptr;
    pcb->lastack = pcb->snd_nxt;
    pcb->snd_buf = TCP_SND_BUF;
    pcb->snd_queuelen = 0;
    pcb->rtime = -1;
    pcb->rttest = 0;
}

void send_64k(tcp_pcb *pcb, std::uint8_t apiflags) {
    std::size_t pos = 0;
    while (pos < kBytes) {
        std::size_t n = kBytes - pos;
        if (n > tcp_sndbuf(pcb)) n = tcp_sndbuf(pcb);
        if (tcp_write(pcb, data.data() + pos, static_cast<std::uint16_t>(n), apiflags) != ERR_OK)
            std::abort();
        pos += n;
        tcp_output(pcb);
        if (pcb->unsent != nullptr) std::abort();
        acknowledge_all(pcb);
    }
}

void BM_Memcpy64K(benchmark::State &state) {
    std::vector<std::uint8_t> dst(kBytes);
    for (auto _ : state) {
        std::memcpy(dst.data(), data.data(), kBytes);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBytes));
}
BENCHMARK(BM_Memcpy64K);

void BM_TcpWriteOutput64K(benchmark::State &state) {
    tcp_pcb *pcb = connection();
    const auto apiflags = static_cast<std::uint8_t>(state.range(0));
    bytes_out = 0;
    for (auto _ : state)
        send_64k(pcb, apiflags);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBytes));
    state.counters["segments_per_64k"] =
        static_cast<double>(bytes_out) / static_cast<double>(state.iterations()) / (1460 + 40);
    state.counters["sizeof_tcp_pcb"] = sizeof(tcp_pcb);
    state.counters["sizeof_tcp_listen_pcb"] = sizeof(tcp_listen_pcb);
    state.counters["sizeof_tcp_seg"] = sizeof(tcp_seg);
    state.counters["pool_element_bytes"] = memp_pools[MEMP_TCP_PCB]->size;
    state.counters["heap_bytes_per_pcb"] = static_cast<double>(heap_per_pcb);
    state.SetLabel(apiflags & TCP_WRITE_COPY ? "copied" : "by reference");
}
BENCHMARK(BM_TcpWriteOutput64K)->Arg(TCP_WRITE_COPY)->Arg(0);

} // namespace

BENCHMARK_MAIN();
