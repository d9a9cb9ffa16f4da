// Cost of the library configuration's heap and guarded pools against the
// platform allocator alone (the reference, measured in the same run): the
// length word, the protection region around the counters and, for pools,
// the guard fill on allocation and the guard check on release.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "oryn/mem.h"
#include "oryn/memp.h"
#include "oryn/stats.h"

namespace {

void init_once() {
    static const bool done = [] {
        stats_init();
        mem_init();
        memp_init();
        return true;
    }();
    (void)done;
}

void BM_reference_malloc_free(benchmark::State &state) {
    const auto size = static_cast<size_t>(state.range(0));
    for (auto _ : state) {
        void *p = std::malloc(size);
        benchmark::DoNotOptimize(p);
        std::free(p);
    }
}
BENCHMARK(BM_reference_malloc_free)->Arg(48)->Arg(272)->Arg(8032);

void BM_mem_malloc_free(benchmark::State &state) {
    init_once();
    const auto size = static_cast<mem_size_t>(state.range(0));
    for (auto _ : state) {
        void *p = mem_malloc(size);
        benchmark::DoNotOptimize(p);
        mem_free(p);
    }
}
BENCHMARK(BM_mem_malloc_free)->Arg(48)->Arg(272)->Arg(8032);

// The pools whose placeholder sizes match the reference sizes above.
void BM_memp_malloc_free(benchmark::State &state) {
    init_once();
    const auto type = static_cast<memp_t>(state.range(0));
    state.SetLabel(memp_pools[type]->desc);
    for (auto _ : state) {
        void *p = memp_malloc(type);
        benchmark::DoNotOptimize(p);
        memp_free(type, p);
    }
}
BENCHMARK(BM_memp_malloc_free)->Arg(MEMP_TCP_SEG)->Arg(MEMP_TCP_PCB)->Arg(MEMP_PBUF_POOL);

} // namespace

BENCHMARK_MAIN();
