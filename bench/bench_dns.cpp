// The cost of a name the resolver has cached, in the library configuration:
//   BM_DnsCacheHit        dns_gethostbyname under a held core lock
//   BM_NetconnCacheHit    netconn_gethostbyname from an application thread
//                         (core lock, semaphore, message), what
//                         oryn_getaddrinfo and oryn_gethostbyname pay
// References in the same run: BM_DnsLiteral (the same call for an address
// text: argument checks and parsing, no table) and BM_GlibcNumeric (glibc's
// getaddrinfo of an address text with AI_NUMERICHOST, no lookup at all).
// The cached name is put in the table by answering the resolver's own
// query on its control block.
#include <benchmark/benchmark.h>
#include <netdb.h>
#include <sys/socket.h>

#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "core/dns_priv.hpp"
#include "oryn/api.h"
#include "oryn/dns.h"
#include "oryn/pbuf.h"
#include "oryn/sys.h"
#include "oryn/tcpip.h"
#include "oryn/udp.h"

namespace {

constexpr const char *kName = "www.example.com";

struct Ready {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
};

void core_ready(void *arg) {
    auto *r = static_cast<Ready *>(arg);
    std::lock_guard<std::mutex> g(r->m);
    r->done = true;
    r->cv.notify_all();
}

void on_found(const char *, const ip_addr_t *addr, void *arg) {
    *static_cast<bool *>(arg) = addr != nullptr;
}

std::vector<std::uint8_t> response(std::uint16_t id) {
    std::vector<std::uint8_t> r = {static_cast<std::uint8_t>(id >> 8),
                                   static_cast<std::uint8_t>(id),
                                   0x81,
                                   0x80,
                                   0,
                                   1,
                                   0,
                                   1,
                                   0,
                                   0,
                                   0,
                                   0};
    for (const char *label : {"www", "example", "com"}) {
        r.push_back(static_cast<std::uint8_t>(std::strlen(label)));
        r.insert(r.end(), label, label + std::strlen(label));
    }
    r.insert(r.end(),
             {0, 0, 1, 0, 1, 0xc0, 0x0c, 0, 1, 0, 1, 0, 9, 0x3a, 0x80, 0, 4, 198, 18, 5, 5});
    return r;
}

// Starts the stack once and caches kName for a week.
void start_once() {
    static const bool started = [] {
        Ready ready;
        tcpip_init(core_ready, &ready);
        {
            std::unique_lock<std::mutex> g(ready.m);
            ready.cv.wait(g, [&] { return ready.done; });
        }
        LOCK_TCPIP_CORE();
        ip_addr_t server{};
        IP4_ADDR(ip_2_ip4(&server), 198, 18, 0, 2);
        dns_setserver(0, &server);
        bool ok = false;
        ip_addr_t addr;
        if (dns_gethostbyname(kName, &addr, on_found, &ok) != ERR_PROGRESS) std::abort();
        const oryn::dns_detail::EntryView e = oryn::dns_detail::entry(0);
        udp_pcb *pcb = oryn::dns_detail::source_pcb(e.pcb);
        const std::vector<std::uint8_t> msg = response(e.txid);
        pbuf *p =
            pbuf_alloc(PBUF_LAYER_TRANSPORT, static_cast<std::uint16_t>(msg.size()), PBUF_HEAP);
        pbuf_take(p, msg.data(), static_cast<std::uint16_t>(msg.size()));
        pcb->recv(pcb->recv_arg, pcb, p, &server, DNS_SERVER_PORT);
        UNLOCK_TCPIP_CORE();
        if (!ok) std::abort();
        return true;
    }();
    (void)started;
}

void BM_DnsCacheHit(benchmark::State &state) {
    start_once();
    ip_addr_t addr;
    LOCK_TCPIP_CORE();
    for (auto _ : state) {
        if (dns_gethostbyname(kName, &addr, on_found, nullptr) != ERR_OK) std::abort();
        benchmark::DoNotOptimize(addr);
    }
    UNLOCK_TCPIP_CORE();
}
BENCHMARK(BM_DnsCacheHit);

void BM_DnsLiteral(benchmark::State &state) {
    start_once();
    ip_addr_t addr;
    LOCK_TCPIP_CORE();
    for (auto _ : state) {
        if (dns_gethostbyname("198.18.5.5", &addr, on_found, nullptr) != ERR_OK) std::abort();
        benchmark::DoNotOptimize(addr);
    }
    UNLOCK_TCPIP_CORE();
}
BENCHMARK(BM_DnsLiteral);

void BM_NetconnCacheHit(benchmark::State &state) {
    start_once();
    ip_addr_t addr;
    for (auto _ : state) {
        if (netconn_gethostbyname(kName, &addr) != ERR_OK) std::abort();
        benchmark::DoNotOptimize(addr);
    }
}
BENCHMARK(BM_NetconnCacheHit);

void BM_GlibcNumeric(benchmark::State &state) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_flags = AI_NUMERICHOST;
    for (auto _ : state) {
        addrinfo *res = nullptr;
        if (getaddrinfo("198.18.5.5", nullptr, &hints, &res) != 0) std::abort();
        benchmark::DoNotOptimize(res);
        freeaddrinfo(res);
    }
}
BENCHMARK(BM_GlibcNumeric);

} // namespace

BENCHMARK_MAIN();
