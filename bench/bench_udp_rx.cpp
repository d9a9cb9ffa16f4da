// Receive path of UDP in the library configuration: a prepared Ethernet
// frame with a 64-byte datagram is copied into a pool packet (as the
// capture driver does) and passed through ethernet_input up to a receive
// callback, with 1, 100 and 10,000 bound control blocks. The block that
// receives is bound first, so it sits at the tail of udp_pcbs.
//
// References in the same run: the pool packet alone (allocate, copy the
// frame, free), i.e. the part of the cost that is not the stack's input
// path, and the 1-block figure for the growth with the number of blocks.
// BM_UdpRx_SameBucket binds every other block on a port of the receiving
// block's hash bucket: the worst case for the demultiplexer.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "oryn/etharp.h"
#include "oryn/ethernet.h"
#include "oryn/inet_chksum.h"
#include "oryn/init.h"
#include "oryn/ip_addr.h"
#include "oryn/netif.h"
#include "oryn/pbuf.h"
#include "oryn/udp.h"
#include "packet_kit.hpp"

namespace {

constexpr std::uint16_t kRxPort = 40000;
constexpr std::uint8_t kOurMacLast = 0x01;
constexpr std::uint8_t kPeerMacLast = 0x42;

kit::TestNetif bench_if;
netif &bench_netif = bench_if.nif;
std::vector<std::uint8_t> frame;
std::uint64_t received;

void on_recv(void *, udp_pcb *, pbuf *p, const ip_addr_t *, std::uint16_t) {
    received++;
    pbuf_free(p);
}

std::vector<std::uint8_t> build_frame(ip4_addr_t src, ip4_addr_t dst) {
    kit::Bytes payload(64);
    for (std::size_t i = 0; i < payload.size(); i++)
        payload[i] = static_cast<std::uint8_t>(i);
    return kit::eth_wrap(kit::mac_of(kOurMacLast), kit::mac_of(kPeerMacLast),
                         kit::ip4_udp({src, dst, 5000, kRxPort, payload}));
}

void start_stack_once() {
    static bool started = false;
    if (started) return;
    started = true;
    oryn_init();
    ip4_addr_t addr, mask, gw, peer;
    IP4_ADDR(&addr, 198, 18, 0, 1);
    IP4_ADDR(&mask, 255, 255, 255, 0);
    IP4_ADDR(&gw, 198, 18, 0, 254);
    IP4_ADDR(&peer, 198, 18, 0, 2);
    bench_if.name[0] = 'b';
    bench_if.name[1] = 'n';
    bench_if.mac_last = kOurMacLast;
    bench_if.record = false;
    bench_if.add(addr, mask, gw);
    frame = build_frame(peer, addr);
}

// Binds `count` blocks: the receiving one first, then the others on ports
// chosen by `port_of(i)`.
template <typename PortOf> void bind_blocks(int count, PortOf port_of) {
    while (udp_pcbs != nullptr)
        udp_remove(udp_pcbs);
    udp_pcb *rx = udp_new();
    udp_bind(rx, IP4_ADDR_ANY, kRxPort);
    udp_recv(rx, on_recv, nullptr);
    for (int i = 1; i < count; i++) {
        udp_pcb *pcb = udp_new();
        ip_set_option(pcb, PCB_OPT_REUSEADDR); // same-port blocks in the worst case
        if (pcb == nullptr || udp_bind(pcb, IP4_ADDR_ANY, port_of(i)) != ERR_OK) std::abort();
        udp_recv(pcb, on_recv, nullptr);
    }
}

void run_rx(benchmark::State &state) {
    received = 0;
    for (auto _ : state) {
        pbuf *p = pbuf_alloc(PBUF_LAYER_RAW, static_cast<std::uint16_t>(frame.size()), PBUF_POOL);
        pbuf_take(p, frame.data(), static_cast<std::uint16_t>(frame.size()));
        ethernet_input(p, &bench_netif);
    }
    if (received != static_cast<std::uint64_t>(state.iterations())) {
        state.SkipWithError("datagrams were not all delivered");
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_PoolPacketOnly(benchmark::State &state) {
    start_stack_once();
    for (auto _ : state) {
        pbuf *p = pbuf_alloc(PBUF_LAYER_RAW, static_cast<std::uint16_t>(frame.size()), PBUF_POOL);
        pbuf_take(p, frame.data(), static_cast<std::uint16_t>(frame.size()));
        benchmark::DoNotOptimize(p->payload);
        pbuf_free(p);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PoolPacketOnly);

void BM_UdpRx(benchmark::State &state) {
    start_stack_once();
    // Other blocks on distinct ports from 1024 upwards, skipping ours.
    bind_blocks(static_cast<int>(state.range(0)), [](int i) {
        const int port = 1024 + i;
        return static_cast<std::uint16_t>(port >= kRxPort ? port + 1 : port);
    });
    run_rx(state);
    state.counters["blocks"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_UdpRx)->Arg(1)->Arg(100)->Arg(10000);

void BM_UdpRx_SameBucket(benchmark::State &state) {
    start_stack_once();
    // Every other block on one of 9 ports of the receiving block's bucket
    // (ports that differ from it by a multiple of the library
    // configuration's bucket count); with the reuse option several blocks
    // share a port. At most 16 ports share a bucket, so this needs many
    // blocks on few ports.
    bind_blocks(static_cast<int>(state.range(0)), [](int i) {
        return static_cast<std::uint16_t>(kRxPort - ORYN_UDP_HASH_BUCKETS * (1 + i % 9));
    });
    run_rx(state);
    state.counters["blocks"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_UdpRx_SameBucket)->Arg(100)->Arg(10000);

} // namespace

BENCHMARK_MAIN();
