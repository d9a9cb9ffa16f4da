// TIME_WAIT at its cap in the library configuration: what one more block
// entering costs (the oldest recycled, the new one linked in age order and
// indexed), and what a slow tick costs with the list full and nothing due.
//
// References in the same run: a control block allocated and freed (the
// entry's own allocation), and a slow tick without TIME_WAIT blocks. The
// heap the full list holds (blocks with their guards, and the index) is
// printed as counters, in all and per block.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>

#include "core/tcp_priv.hpp"
#include "core/tcp_tw_index.hpp"
#include "oryn/def.h"
#include "oryn/init.h"
#include "oryn/ip_addr.h"
#include "oryn/stats.h"
#include "oryn/tcp.h"

namespace {

using oryn::tcp::kTwMax;
using oryn::tcp::tw_index;

std::uint16_t next_rport = 1; // unique 4-tuples among the newest 65535 blocks

void stack_up() {
    static const bool done = [] {
        oryn_init();
        return true;
    }();
    (void)done;
}

void enter_time_wait() {
    tcp_pcb *pcb = tcp_new();
    if (pcb == nullptr) std::abort();
    ip_addr_set_ip4_u32(&pcb->local_ip, PP_HTONL(0xC6120001U));  // 198.18.0.1
    ip_addr_set_ip4_u32(&pcb->remote_ip, PP_HTONL(0xC6120002U)); // 198.18.0.2
    pcb->lport = 80;
    pcb->rport = next_rport;
    next_rport = static_cast<std::uint16_t>(next_rport == 0xFFFF ? 1 : next_rport + 1);
    pcb->state = TIME_WAIT;
    oryn::tcp::tcp_reg_tw(pcb);
}

// The list filled to the cap, once; the heap it took.
mem_size_t full_list() {
    static const mem_size_t heap = [] {
        stack_up();
        const mem_size_t before = oryn_stats.mem.used;
        while (tw_index.blocks < kTwMax)
            enter_time_wait();
        return static_cast<mem_size_t>(oryn_stats.mem.used - before);
    }();
    return heap;
}

void BM_PcbNewFree(benchmark::State &state) {
    stack_up();
    for (auto _ : state) {
        tcp_pcb *pcb = tcp_new();
        benchmark::DoNotOptimize(pcb);
        (void)tcp_close(pcb);
    }
}
BENCHMARK(BM_PcbNewFree);

void BM_SlowTickEmpty(benchmark::State &state) {
    stack_up();
    if (tcp_tw_pcbs != nullptr) std::abort(); // runs before the list is filled
    for (auto _ : state) {
        tcp_slowtmr();
        tcp_ticks--; // time stands still: nothing ages
    }
}
BENCHMARK(BM_SlowTickEmpty);

void BM_TimeWaitEntryAtCap(benchmark::State &state) {
    const mem_size_t heap = full_list();
    const std::uint32_t recycled = tw_index.recycled;
    for (auto _ : state)
        enter_time_wait();
    if (tw_index.blocks != kTwMax || tw_index.recycled - recycled != state.iterations())
        std::abort();
    state.counters["blocks"] = kTwMax;
    state.counters["heap_bytes"] = static_cast<double>(heap);
    state.counters["heap_bytes_per_block"] = static_cast<double>(heap) / kTwMax;
    state.counters["sizeof_tcp_pcb"] = sizeof(tcp_pcb);
}
BENCHMARK(BM_TimeWaitEntryAtCap);

void BM_SlowTickAtCap(benchmark::State &state) {
    (void)full_list();
    for (auto _ : state) {
        tcp_slowtmr();
        tcp_ticks--;
    }
    if (tw_index.blocks != kTwMax) std::abort();
    state.counters["blocks"] = kTwMax;
}
BENCHMARK(BM_SlowTickAtCap);

} // namespace

BENCHMARK_MAIN();
