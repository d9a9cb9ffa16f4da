// The connection API against the callback API it is built on, in one run
// (library configuration, core thread running): a client and a server of
// one stack over the looped wire interface of the threaded checks
// (tests/lib/wire_netif.hpp: every packet copied and delivered by the wire's
// own thread through tcpip_input, MTU 1500).
//
//   Bulk:      16 MiB from client to server per iteration. Callback API:
//              tcp_write refilled from the sent callback, the server's recv
//              callback counts and opens the window. netconn: one blocking
//              netconn_write per MiB, a server thread in netconn_recv_tcp_pbuf.
//   RoundTrip: 64 bytes to an echo and back. Callback API: the server's recv
//              callback echoes, the client's recv callback wakes the
//              benchmark thread. netconn: netconn_write + netconn_recv_tcp_pbuf
//              on both sides, the echo on a thread of its own.
//
// The callback-API figures are the reference: the ratio of the two says what
// the mailboxes, the semaphore hand-over and the extra threads cost.
//
// Before the benchmarks: the stack's heap per idle connection on each API
// (kIdle connections opened and accepted on one stack, both ends counted,
// the listener made before the first reading), and their ratio.
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <mutex>
#include <thread>
#include <vector>

#include "oryn/api.h"
#include "oryn/pbuf.h"
#include "oryn/stats.h"
#include "oryn/tcp.h"
#include "oryn/tcpip.h"
#include "wire_netif.hpp"

namespace {

constexpr std::size_t kBulk = 16u << 20;
constexpr std::size_t kChunk = 1u << 20;
constexpr std::size_t kPing = 64;
std::vector<std::uint8_t> data(kChunk, 0x5a);

// Something one thread waits for and another reports.
class Progress {
  public:
    void add(std::size_t n) {
        std::lock_guard<std::mutex> g(m_);
        done_ += n;
        cv_.notify_all();
    }
    void wait_for_total(std::size_t total) {
        std::unique_lock<std::mutex> g(m_);
        cv_.wait(g, [&] { return done_ >= total; });
    }
    std::size_t done() {
        std::lock_guard<std::mutex> g(m_);
        return done_;
    }

  private:
    std::mutex m_;
    std::condition_variable cv_;
    std::size_t done_ = 0;
};

void core_ready(void *arg) {
    static_cast<Progress *>(arg)->add(1);
}

wiretest::WireNetif &stack() {
    static wiretest::WireNetif *wire = [] {
        Progress ready;
        tcpip_init(core_ready, &ready);
        ready.wait_for_total(1);
        return new wiretest::WireNetif(1);
    }();
    return *wire;
}

// ---- callback API ----------------------------------------------------------------

struct CallbackPair {
    tcp_pcb *client = nullptr;
    tcp_pcb *server = nullptr;
    Progress connected;
    Progress received; // bytes at the server (bulk) or back at the client (round trip)
    std::size_t to_send = 0;
    std::size_t offset = 0; // in `data`
    bool echo = false;
};

// Queues as much as the send buffer takes; runs under the core lock.
void pump(CallbackPair *cp) {
    while (cp->to_send > 0) {
        const std::size_t room = tcp_sndbuf(cp->client);
        std::size_t n = std::min({cp->to_send, room, kChunk - cp->offset, std::size_t{0xffff}});
        if (n == 0) break;
        if (tcp_write(cp->client, data.data() + cp->offset, static_cast<std::uint16_t>(n),
                      TCP_WRITE_MORE) != ERR_OK) {
            break;
        }
        cp->to_send -= n;
        cp->offset = (cp->offset + n) % kChunk;
    }
    tcp_output(cp->client);
}

err_t client_sent(void *arg, tcp_pcb *, std::uint16_t) {
    pump(static_cast<CallbackPair *>(arg));
    return ERR_OK;
}

err_t client_recv(void *arg, tcp_pcb *pcb, pbuf *p, err_t) {
    if (p == nullptr) return ERR_OK;
    tcp_recved(pcb, p->tot_len);
    static_cast<CallbackPair *>(arg)->received.add(p->tot_len);
    pbuf_free(p);
    return ERR_OK;
}

err_t server_recv(void *arg, tcp_pcb *pcb, pbuf *p, err_t) {
    auto *cp = static_cast<CallbackPair *>(arg);
    if (p == nullptr) return ERR_OK;
    tcp_recved(pcb, p->tot_len);
    if (cp->echo) {
        for (pbuf *q = p; q != nullptr; q = q->next)
            tcp_write(pcb, q->payload, q->len, TCP_WRITE_COPY);
        tcp_output(pcb);
    } else {
        cp->received.add(p->tot_len);
    }
    pbuf_free(p);
    return ERR_OK;
}

err_t server_accept(void *arg, tcp_pcb *newpcb, err_t) {
    auto *cp = static_cast<CallbackPair *>(arg);
    cp->server = newpcb;
    tcp_arg(newpcb, cp);
    tcp_recv(newpcb, server_recv);
    tcp_nagle_disable(newpcb);
    cp->connected.add(1);
    return ERR_OK;
}

err_t client_connected(void *, tcp_pcb *, err_t) {
    return ERR_OK;
}

CallbackPair *callback_pair(std::uint16_t port, bool echo) {
    auto *cp = new CallbackPair;
    cp->echo = echo;
    struct Setup {
        CallbackPair *cp;
        std::uint16_t port;
        ip_addr_t to;
    } setup{cp, port, stack().addr()};
    tcpip_callback_wait(
        [](void *ctx) {
            auto *s = static_cast<Setup *>(ctx);
            tcp_pcb *l = tcp_new();
            tcp_bind(l, IP_ADDR_ANY, s->port);
            l = tcp_listen(l);
            tcp_arg(l, s->cp);
            tcp_accept(l, server_accept);
            tcp_pcb *c = tcp_new();
            s->cp->client = c;
            tcp_arg(c, s->cp);
            tcp_sent(c, client_sent);
            tcp_recv(c, client_recv);
            tcp_nagle_disable(c);
            tcp_connect(c, &s->to, s->port, client_connected);
        },
        &setup);
    cp->connected.wait_for_total(1);
    return cp;
}

void BM_CallbackBulk(benchmark::State &state) {
    static CallbackPair *cp = callback_pair(5001, false);
    for (auto _ : state) {
        const std::size_t target = cp->received.done() + kBulk;
        tcpip_callback_wait(
            [](void *arg) {
                auto *c = static_cast<CallbackPair *>(arg);
                c->to_send += kBulk;
                pump(c);
            },
            cp);
        cp->received.wait_for_total(target);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBulk));
}
BENCHMARK(BM_CallbackBulk)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CallbackRoundTrip(benchmark::State &state) {
    static CallbackPair *cp = callback_pair(5002, true);
    for (auto _ : state) {
        const std::size_t target = cp->received.done() + kPing;
        tcpip_callback_wait(
            [](void *arg) {
                auto *c = static_cast<CallbackPair *>(arg);
                tcp_write(c->client, data.data(), kPing, TCP_WRITE_COPY);
                tcp_output(c->client);
            },
            cp);
        cp->received.wait_for_total(target);
    }
}
BENCHMARK(BM_CallbackRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();

// ---- connection API ----------------------------------------------------------------

struct NetconnPair {
    netconn *client = nullptr;
    netconn *server = nullptr;
};

NetconnPair netconn_pair(std::uint16_t port) {
    const ip_addr_t to = stack().addr(); // starts the stack on first use
    NetconnPair p;
    netconn *l = netconn_new(NETCONN_KIND_TCP);
    netconn_bind(l, nullptr, port);
    netconn_listen(l);
    p.client = netconn_new(NETCONN_KIND_TCP);
    netconn_connect(p.client, &to, port);
    netconn_accept(l, &p.server);
    netconn_delete(l);
    tcpip_callback_wait(
        [](void *arg) {
            auto *np = static_cast<NetconnPair *>(arg);
            tcp_nagle_disable(np->client->pcb.tcp);
            tcp_nagle_disable(np->server->pcb.tcp);
        },
        &p);
    return p;
}

void BM_NetconnBulk(benchmark::State &state) {
    static NetconnPair np = netconn_pair(5003);
    static Progress received;
    static const bool reader_started = [] {
        std::thread([] {
            for (;;) {
                pbuf *p = nullptr;
                if (netconn_recv_tcp_pbuf(np.server, &p) != ERR_OK) return;
                received.add(p->tot_len);
                pbuf_free(p);
            }
        }).detach();
        return true;
    }();
    (void)reader_started;
    for (auto _ : state) {
        const std::size_t target = received.done() + kBulk;
        for (std::size_t sent = 0; sent < kBulk; sent += kChunk)
            netconn_write(np.client, data.data(), kChunk, 0);
        received.wait_for_total(target);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBulk));
}
BENCHMARK(BM_NetconnBulk)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_NetconnRoundTrip(benchmark::State &state) {
    static NetconnPair np = netconn_pair(5004);
    static const bool echo_started = [] {
        std::thread([] {
            for (;;) {
                pbuf *p = nullptr;
                if (netconn_recv_tcp_pbuf(np.server, &p) != ERR_OK) return;
                for (pbuf *q = p; q != nullptr; q = q->next)
                    netconn_write(np.server, q->payload, q->len, NC_APIF_COPY);
                pbuf_free(p);
            }
        }).detach();
        return true;
    }();
    (void)echo_started;
    for (auto _ : state) {
        netconn_write(np.client, data.data(), kPing, NC_APIF_COPY);
        std::size_t back = 0;
        while (back < kPing) {
            pbuf *p = nullptr;
            if (netconn_recv_tcp_pbuf(np.client, &p) != ERR_OK) {
                state.SkipWithError("receive failed");
                return;
            }
            back += p->tot_len;
            pbuf_free(p);
        }
    }
}
BENCHMARK(BM_NetconnRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();

// ---- memory per idle connection --------------------------------------------------

constexpr int kIdle = 64;

std::size_t heap_used() {
    std::size_t used = 0;
    tcpip_callback_wait([](void *u) { *static_cast<std::size_t *>(u) = oryn_stats.mem.used; },
                        &used);
    return used;
}

double callback_idle_bytes() {
    static Progress accepted;
    const ip_addr_t to = stack().addr();
    tcpip_callback_wait(
        [](void *) {
            tcp_pcb *l = tcp_new();
            tcp_bind(l, IP_ADDR_ANY, 5100);
            l = tcp_listen(l);
            tcp_accept(l, [](void *, tcp_pcb *, err_t) -> err_t {
                accepted.add(1);
                return ERR_OK;
            });
        },
        nullptr);
    const std::size_t before = heap_used();
    for (int i = 0; i < kIdle; i++) {
        tcpip_callback_wait(
            [](void *dest) {
                tcp_connect(tcp_new(), static_cast<ip_addr_t *>(dest), 5100, client_connected);
            },
            const_cast<ip_addr_t *>(&to));
    }
    accepted.wait_for_total(kIdle);
    return static_cast<double>(heap_used() - before) / (2 * kIdle);
}

double netconn_idle_bytes() {
    const ip_addr_t to = stack().addr();
    netconn *l = netconn_new(NETCONN_KIND_TCP);
    netconn_bind(l, nullptr, 5101);
    netconn_listen(l);
    const std::size_t before = heap_used();
    for (int i = 0; i < kIdle; i++) {
        netconn *c = netconn_new(NETCONN_KIND_TCP);
        netconn *s = nullptr;
        netconn_connect(c, &to, 5101);
        netconn_accept(l, &s);
    }
    return static_cast<double>(heap_used() - before) / (2 * kIdle);
}

void print_idle_memory() {
    const double cb = callback_idle_bytes();
    const double nc = netconn_idle_bytes();
    std::printf("heap per idle connection (%d connections, both ends): callback API %.0f bytes, "
                "connection API %.0f bytes, ratio %.2fx\n",
                kIdle, cb, nc, nc / cb);
}

// Console output as usual, plus the real time per iteration of every case
// (the median with --benchmark_repetitions) for the ratio table.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    std::map<std::string, double> time;
    void ReportRuns(const std::vector<Run> &runs) override {
        for (const Run &r : runs) {
            const std::string name = r.run_name.function_name;
            if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median") {
                time[name] = r.GetAdjustedRealTime();
                medians_.insert(name);
            } else if (r.run_type == Run::RT_Iteration && !medians_.count(name)) {
                time[name] = r.GetAdjustedRealTime();
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }

  private:
    std::set<std::string> medians_;
};

void print_ratios(const RatioReporter &rep) {
    std::printf("\nnetconn time / callback-API time of the same work (same run)\n");
    std::printf("%-28s %13s %13s %9s\n", "case", "callback API", "netconn", "ratio");
    auto line = [&](const char *what, const char *mine, const char *ref, const char *unit) {
        auto a = rep.time.find(mine), b = rep.time.find(ref);
        if (a == rep.time.end() || b == rep.time.end()) return;
        std::printf("%-28s %10.2f %s %10.2f %s %8.2fx\n", what, b->second, unit, a->second, unit,
                    a->second / b->second);
    };
    line("16 MiB bulk", "BM_NetconnBulk", "BM_CallbackBulk", "ms");
    line("64-byte round trip", "BM_NetconnRoundTrip", "BM_CallbackRoundTrip", "us");
}

} // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    print_idle_memory();
    RatioReporter rep;
    benchmark::RunSpecifiedBenchmarks(&rep);
    print_ratios(rep);
    benchmark::Shutdown();
    return 0;
}
