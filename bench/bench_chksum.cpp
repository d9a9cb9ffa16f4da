// Checksum speed against memcpy of the same bytes, measured in the same run:
// inet_chksum over 40, 1500 and 65535 bytes (aligned and at offset 14, an IP
// header behind an Ethernet header), inet_chksum_pbuf over a chain of
// 1500-byte pbufs, each with the automatic choice (AVX2 where the processor
// has it) and with the portable routine pinned.
// At the end the ratio checksum / memcpy (bytes per second) is printed.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/inet_chksum.hpp"
#include "oryn/inet_chksum.h"
#include "oryn/init.h"
#include "oryn/pbuf.h"

namespace {

using oryn::chksum::SumPath;

constexpr std::size_t kArea = 65535 + 64 * 2;
constexpr int kChainPbufs = 43; // 64500 bytes, a large segment's worth

// 64-byte aligned areas so that "offset 0" means cache-line aligned.
struct Areas {
    alignas(64) unsigned char src[kArea];
    alignas(64) unsigned char dst[kArea];
    Areas() {
        for (std::size_t i = 0; i < kArea; i++)
            src[i] = static_cast<unsigned char>(i * 131 + 7);
    }
};
Areas &areas() {
    static Areas a;
    return a;
}

void BM_inet_chksum(benchmark::State &state, SumPath path) {
    const auto len = static_cast<uint16_t>(state.range(0));
    const unsigned char *p = areas().src + state.range(1);
    oryn::chksum::select_sum_path(path);
    for (auto _ : state) {
        benchmark::DoNotOptimize(p);
        uint16_t s = inet_chksum(p, len);
        benchmark::DoNotOptimize(s);
    }
    oryn::chksum::select_sum_path(SumPath::automatic);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * len);
}

void BM_memcpy(benchmark::State &state) {
    const auto len = static_cast<std::size_t>(state.range(0));
    const unsigned char *src = areas().src + state.range(1);
    unsigned char *dst = areas().dst + state.range(1);
    for (auto _ : state) {
        benchmark::DoNotOptimize(src);
        std::memcpy(dst, src, len);
        benchmark::DoNotOptimize(dst);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * len));
}

// A chain of pool-allocated 1500-byte pbufs holding the source bytes.
struct Chain {
    pbuf *head = nullptr;
    Chain() {
        oryn_init();
        for (int i = 0; i < kChainPbufs; i++) {
            pbuf *p = pbuf_alloc(PBUF_LAYER_RAW, 1500, PBUF_POOL);
            if (p == nullptr) std::abort();
            std::memcpy(p->payload, areas().src + (i * 1500) % 60000, 1500);
            if (head == nullptr) {
                head = p;
            } else {
                pbuf_cat(head, p);
            }
        }
    }
};
Chain &chain() {
    static Chain c;
    return c;
}

void BM_inet_chksum_pbuf(benchmark::State &state, SumPath path) {
    pbuf *head = chain().head;
    oryn::chksum::select_sum_path(path);
    for (auto _ : state) {
        benchmark::DoNotOptimize(head);
        uint16_t s = inet_chksum_pbuf(head);
        benchmark::DoNotOptimize(s);
    }
    oryn::chksum::select_sum_path(SumPath::automatic);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * head->tot_len);
}

// The same bytes copied pbuf by pbuf into flat memory.
void BM_memcpy_chain(benchmark::State &state) {
    pbuf *head = chain().head;
    unsigned char *dst = areas().dst;
    for (auto _ : state) {
        std::size_t at = 0;
        for (pbuf *q = head; q != nullptr; q = q->next) {
            std::memcpy(dst + at, q->payload, q->len);
            at += q->len;
        }
        benchmark::DoNotOptimize(dst);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * head->tot_len);
}

void flat_args(benchmark::internal::Benchmark *b) {
    for (int len : {40, 1500, 65535}) {
        for (int off : {0, 14})
            b->Args({len, off});
    }
}

BENCHMARK(BM_memcpy)->Apply(flat_args);
BENCHMARK_CAPTURE(BM_inet_chksum, auto, SumPath::automatic) -> Apply(flat_args);
BENCHMARK_CAPTURE(BM_inet_chksum, portable, SumPath::portable)->Apply(flat_args);
BENCHMARK(BM_memcpy_chain);
BENCHMARK_CAPTURE(BM_inet_chksum_pbuf, auto, SumPath::automatic);
BENCHMARK_CAPTURE(BM_inet_chksum_pbuf, portable, SumPath::portable);

// Console output as usual, plus the bytes-per-second figure of every run
// kept for the ratio table.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    std::map<std::string, double> rate;
    void ReportRuns(const std::vector<Run> &runs) override {
        for (const Run &r : runs) {
            auto it = r.counters.find("bytes_per_second");
            if (it == r.counters.end()) continue;
            // With --benchmark_repetitions the median stands for the case.
            if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median") {
                rate[r.run_name.str()] = it->second.value;
                medians_.insert(r.run_name.str());
            } else if (r.run_type == Run::RT_Iteration && !medians_.count(r.run_name.str())) {
                rate[r.run_name.str()] = it->second.value;
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }

  private:
    std::set<std::string> medians_;
};

void print_ratios(const RatioReporter &rep) {
    std::printf("\nchecksum speed / memcpy speed of the same bytes (same run)\n");
    std::printf("%-36s %10s %10s %10s %9s\n", "case", "memcpy", "chksum", "", "ratio");
    std::printf("%-36s %10s %10s %10s %9s\n", "", "1e9 B/s", "1e9 B/s", "", "");
    auto line = [&](const std::string &name, const std::string &ref) {
        auto a = rep.rate.find(name), b = rep.rate.find(ref);
        if (a == rep.rate.end() || b == rep.rate.end()) return;
        std::printf("%-36s %10.2f %10.2f %10s %8.2fx\n", name.c_str(), b->second / 1e9,
                    a->second / 1e9, "", a->second / b->second);
    };
    for (const char *path : {"auto", "portable"}) {
        for (int len : {40, 1500, 65535}) {
            for (int off : {0, 14}) {
                const std::string args = "/" + std::to_string(len) + "/" + std::to_string(off);
                line(std::string("BM_inet_chksum/") + path + args, "BM_memcpy" + args);
            }
        }
        line(std::string("BM_inet_chksum_pbuf/") + path, "BM_memcpy_chain");
    }
    std::printf("AVX2 routine in use for 'auto': %s\n",
                oryn::chksum::cpu_has_avx2() ? "yes" : "no (portable)");
}

} // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter rep;
    benchmark::RunSpecifiedBenchmarks(&rep);
    print_ratios(rep);
    benchmark::Shutdown();
    return 0;
}
