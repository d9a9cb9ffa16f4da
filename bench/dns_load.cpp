// dns_load COUNT INFLIGHT FIRST: the stack on the interface oryn.cfg names
// resolves the COUNT distinct names nFIRST.bench ... n(FIRST+COUNT-1).bench
// with oryn_getaddrinfo (IPv4), INFLIGHT threads each asking its next name
// as soon as it has the last answer. Prints "RATE OK": names resolved per
// second over the whole batch and how many resolved. "warm.bench" is
// asked first, outside the timing. bench/dns_rate.sh runs
// it beside dns_load_kernel (the same loop on glibc's getaddrinfo).
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "app_stack.hpp"
#include "oryn/netdb.h"

int main(int argc, char **argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: dns_load COUNT INFLIGHT FIRST\n");
        return 2;
    }
    const long count = std::atol(argv[1]), inflight = std::atol(argv[2]),
               first = std::atol(argv[3]);
    if (!app_stack_start("dns_load")) return 2;
    // One lookup first, outside the timing: the server's link address is
    // then known, as it is on a host that has been running.
    oryn_addrinfo *warm = nullptr;
    if (oryn_getaddrinfo("warm.bench", nullptr, nullptr, &warm) == 0) oryn_freeaddrinfo(warm);
    std::atomic<long> next{0}, ok{0};
    const auto t0 = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (long t = 0; t < inflight; t++) {
        threads.emplace_back([&] {
            oryn_addrinfo hints{};
            hints.ai_family = AF_INET;
            for (long i = next++; i < count; i = next++) {
                const std::string name = "n" + std::to_string(first + i) + ".bench";
                oryn_addrinfo *res = nullptr;
                if (oryn_getaddrinfo(name.c_str(), nullptr, &hints, &res) == 0) {
                    ok++;
                    oryn_freeaddrinfo(res);
                }
            }
        });
    }
    for (auto &t : threads)
        t.join();
    const double secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf("%.0f %ld\n", static_cast<double>(count) / secs, ok.load());
    std::fflush(stdout);
    std::_Exit(0);
}
