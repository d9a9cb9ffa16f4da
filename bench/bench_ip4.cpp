// IPv4 input cost against the packet-buffer round trip it starts from,
// measured in the same run: each iteration fills a pool pbuf with a
// datagram and hands it to ip4_input, which forwards it between two
// interfaces (TTL, incremental checksum, route) or answers it as an echo
// request (in place); the reference fills and frees the same pbuf without
// IP. At the end the ratio (time per datagram) / (reference time) is printed.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "oryn/inet_chksum.h"
#include "oryn/init.h"
#include "oryn/ip4.h"
#include "oryn/netif.h"
#include "oryn/pbuf.h"
#include "packet_kit.hpp"

namespace {

using Bytes = std::vector<uint8_t>;

ip4_addr_t addr(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
    return kit::ip4(a, b, c, d);
}

// Two IP-level test interfaces that discard what they are given,
// 198.18.0.1/24 and 198.18.1.1/24.
struct Setup {
    kit::TestNetif a = kit::TestNetif::ip_level();
    kit::TestNetif b = kit::TestNetif::ip_level();
    Setup() {
        oryn_init();
        const ip4_addr_t m = addr(255, 255, 255, 0);
        for (kit::TestNetif *t : {&a, &b}) {
            t->record = false;
            t->name[0] = 'b';
            t->name[1] = 'n';
        }
        a.add(addr(198, 18, 0, 1), m, addr(198, 18, 0, 1));
        b.add(addr(198, 18, 1, 1), m, addr(198, 18, 1, 1));
    }
};
Setup &setup() {
    static Setup s;
    return s;
}

// A datagram of `total` bytes from 198.18.0.2 to `dest`.
Bytes datagram(size_t total, ip4_addr_t dest, uint8_t proto) {
    Bytes b(total, 0x5a);
    b[0] = 0x45;
    b[2] = static_cast<uint8_t>(total >> 8);
    b[3] = static_cast<uint8_t>(total);
    b[8] = 64;
    b[9] = proto;
    b[10] = b[11] = 0;
    const ip4_addr_t src = addr(198, 18, 0, 2);
    std::memcpy(&b[12], &src.addr, 4);
    std::memcpy(&b[16], &dest.addr, 4);
    const uint16_t ck = inet_chksum(b.data(), IP_HLEN);
    std::memcpy(&b[10], &ck, 2);
    if (proto == IP_PROTO_ICMP) {
        b[20] = 8; // echo request
        b[21] = 0;
        b[22] = b[23] = 0;
        const uint16_t ick = inet_chksum(&b[20], static_cast<uint16_t>(total - IP_HLEN));
        std::memcpy(&b[22], &ick, 2);
    }
    return b;
}

struct pbuf *fill(const Bytes &b) {
    struct pbuf *p = pbuf_alloc(PBUF_LAYER_IP, static_cast<uint16_t>(b.size()), PBUF_POOL);
    if (p == nullptr) std::abort();
    pbuf_take(p, b.data(), static_cast<uint16_t>(b.size()));
    return p;
}

void BM_pbuf_fill_free(benchmark::State &state) {
    setup();
    const Bytes b = datagram(static_cast<size_t>(state.range(0)), addr(198, 18, 1, 2), 17);
    for (auto _ : state) {
        struct pbuf *p = fill(b);
        benchmark::DoNotOptimize(p->payload);
        pbuf_free(p);
    }
}

void BM_ip4_forward(benchmark::State &state) {
    Setup &s = setup();
    const Bytes b = datagram(static_cast<size_t>(state.range(0)), addr(198, 18, 1, 2), 17);
    for (auto _ : state)
        ip4_input(fill(b), &s.a.nif);
}

void BM_icmp_echo(benchmark::State &state) {
    Setup &s = setup();
    const Bytes b = datagram(static_cast<size_t>(state.range(0)), addr(198, 18, 0, 1), 1);
    for (auto _ : state)
        ip4_input(fill(b), &s.a.nif);
}

BENCHMARK(BM_pbuf_fill_free)->Arg(60)->Arg(1400);
BENCHMARK(BM_ip4_forward)->Arg(60)->Arg(1400);
BENCHMARK(BM_icmp_echo)->Arg(60)->Arg(1400);

class TimeReporter : public benchmark::ConsoleReporter {
  public:
    std::map<std::string, double> ns;
    void ReportRuns(const std::vector<Run> &runs) override {
        for (const Run &r : runs) {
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
    std::printf("\ntime per datagram / time of the pbuf fill-and-free reference (same run)\n");
    for (const char *len : {"60", "1400"}) {
        const auto ref = rep.ns.find(std::string("BM_pbuf_fill_free/") + len);
        if (ref == rep.ns.end()) continue;
        for (const char *name : {"BM_ip4_forward/", "BM_icmp_echo/"}) {
            const auto it = rep.ns.find(std::string(name) + len);
            if (it == rep.ns.end()) continue;
            std::printf("%-24s %8.1f ns  reference %8.1f ns  ratio %5.2fx\n",
                        (std::string(name) + len).c_str(), it->second, ref->second,
                        it->second / ref->second);
        }
    }
    benchmark::Shutdown();
    return 0;
}
