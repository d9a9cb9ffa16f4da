// Fragmenting an 8000-byte datagram for an MTU of 1500 (six fragments, each
// a header buffer and references into the datagram: no payload copied),
// against a memcpy of the same 8000 bytes in the same run; and reassembling
// those six fragments, against the same reference. The ratios are printed
// at the end.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "oryn/init.h"
#include "oryn/ip4.h"
#include "oryn/ip4_frag.h"
#include "oryn/netif.h"
#include "oryn/pbuf.h"
#include "packet_kit.hpp"

namespace {

// Times a plain copy, fragmentation and reassembly of one payload size, then divides the last two
// by the first. Both IP benchmarks call setup() before touching a pbuf, because the first call
// initialises the stack and adds the interface. The reassembly input is built by hand, so its
// timing doesn't depend on ip4_frag. Results reach main through TimeReporter, keyed by benchmark
// name, so the names looked up there must match the registered functions.
constexpr size_t kPayload = 8000;

// An IP-level interface, MTU 1500, that keeps the fragments it is given
// when asked to, else discards them.
struct Setup {
    kit::TestNetif link = kit::TestNetif::ip_level();
    Setup() {
        oryn_init();
        link.record = false;
        link.add(kit::ip4(198, 18, 0, 1), kit::ip4(255, 255, 255, 0), kit::ip4(198, 18, 0, 254));
    }
};
// The library may enter a benchmark function several times while choosing an iteration count; the
// function-local static keeps oryn_init and the interface registration to a single run.
Setup &setup() {
    static Setup s;
    return s;
}

kit::Datagram datagram() {
    kit::Datagram d;
    d.src = kit::ip4(198, 18, 0, 1);
    d.dest = kit::ip4(198, 18, 0, 2);
    d.proto = IP_PROTO_UDP;
    d.payload.assign(kPayload, 0x5a);
    return d;
}

void BM_memcpy_8000(benchmark::State &state) {
    std::vector<uint8_t> from(kPayload, 1), to(kPayload);
    for (auto _ : state) {
        std::memcpy(to.data(), from.data(), kPayload);
        // Exposing the buffer and clobbering memory keeps the compiler from dropping a copy whose
        // result is never read.
        benchmark::DoNotOptimize(to.data());
        benchmark::ClobberMemory();
    }
}

void BM_ip4_frag_8000(benchmark::State &state) {
    Setup &s = setup();
    const kit::Bytes b = kit::build(datagram());
    struct pbuf *p = pbuf_alloc(PBUF_LAYER_LINK, static_cast<uint16_t>(b.size()), PBUF_HEAP);
    pbuf_take(p, b.data(), static_cast<uint16_t>(b.size()));
    const ip4_addr_t dest = kit::ip4(198, 18, 0, 2);
    for (auto _ : state) {
        if (ip4_frag(p, &s.link.nif, &dest) != ERR_OK) state.SkipWithError("ip4_frag failed");
    }
    // One datagram serves every iteration, so ip4_frag must leave it intact and this function
    // keeps ownership until here.
    pbuf_free(p);
}

void BM_ip4_reass_8000(benchmark::State &state) {
    setup();
    // The six fragments as ip4_frag makes them.
    const kit::Datagram d = datagram();
    std::vector<kit::Bytes> frags;
    for (size_t at = 0; at < kPayload; at += 1480) {
        kit::Datagram f = d;
        const size_t n = std::min<size_t>(1480, kPayload - at);
        f.payload.assign(d.payload.begin() + static_cast<long>(at),
                         d.payload.begin() + static_cast<long>(at + n));
        // Offsets count 8-byte units, which 1480 divides evenly: the second fragment carries 185,
        // and the sixth starts at 7400, carries 925 and 600 bytes, and has no IP_MF.
        f.offset_field = static_cast<uint16_t>(at / 8 | (at + n < kPayload ? IP_MF : 0));
        frags.push_back(kit::build(f));
    }
    for (auto _ : state) {
        struct pbuf *whole = nullptr;
        // Each pass needs new pbufs, so building them is part of the measured time. Only the
        // result for the last fragment survives the loop, and it must be the whole datagram.
        for (const kit::Bytes &f : frags)
            whole = ip4_reass(kit::to_pbuf(f, PBUF_LAYER_LINK, PBUF_HEAP));
        if (whole == nullptr) {
            state.SkipWithError("not reassembled");
            break;
        }
        pbuf_free(whole);
    }
}

BENCHMARK(BM_memcpy_8000);
BENCHMARK(BM_ip4_frag_8000);
BENCHMARK(BM_ip4_reass_8000);

class TimeReporter : public benchmark::ConsoleReporter {
  public:
    std::map<std::string, double> ns;
    void ReportRuns(const std::vector<Run> &runs) override {
        for (const Run &r : runs) {
            // Repetitions and their median share a run name, so the median, reported later,
            // overwrites the single-run times.
            if (r.run_type == Run::RT_Aggregate && r.aggregate_name != "median") continue;
            ns[r.run_name.str()] = r.GetAdjustedRealTime();
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

} // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    TimeReporter rep;
    benchmark::RunSpecifiedBenchmarks(&rep);
    const auto ref = rep.ns.find("BM_memcpy_8000");
    // A benchmark filter can leave out the reference or either case; ratios are printed only for
    // pairs that ran.
    if (ref != rep.ns.end()) {
        std::printf("\ntime / time of a memcpy of 8000 bytes (same run)\n");
        for (const char *name : {"BM_ip4_frag_8000", "BM_ip4_reass_8000"}) {
            const auto it = rep.ns.find(name);
            if (it == rep.ns.end()) continue;
            std::printf("%-20s %8.1f ns  reference %8.1f ns  ratio %5.2fx\n", name, it->second,
                        ref->second, it->second / ref->second);
        }
    }
    benchmark::Shutdown();
    return 0;
}
