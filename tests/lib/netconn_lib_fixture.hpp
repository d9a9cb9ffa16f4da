// The fixture of the threaded connection-API checks: a started stack with
// its core thread and one looped wire interface.
#pragma once

#include <check.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

#include "oryn/api.h"
#include "oryn/memp.h"
#include "oryn/netbuf.h"
#include "oryn/stats.h"
#include "oryn/sys.h"
#include "oryn/tcpip.h"
#include "wire_netif.hpp"

namespace netconntest {

using Clock = std::chrono::steady_clock;

// Waits until `pred` holds, polling; false when `limit` passed first.
template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
    const auto end = Clock::now() + limit;
    while (!pred()) {
        if (Clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Records of a pool in use, read inside the protection region, where the
// pools count: records are taken and given back by the core thread, the
// wire's thread and the test's own threads, with or without the core lock.
inline unsigned pool_in_use(memp_t type) {
    const sys_prot_t level = sys_arch_protect();
    const unsigned n = oryn_stats.memp[type]->used;
    sys_arch_unprotect(level);
    return n;
}

inline unsigned netconns_in_use() {
    return pool_in_use(MEMP_NETCONN);
}

struct Ready {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
};

inline void started(void *arg) {
    auto *r = static_cast<Ready *>(arg);
    std::lock_guard<std::mutex> g(r->m);
    r->done = true;
    r->cv.notify_all();
}

// tcpip_init once per process (each check case runs in a child of its own).
inline bool start_core() {
    Ready ready;
    tcpip_init(started, &ready);
    std::unique_lock<std::mutex> g(ready.m);
    return ready.cv.wait_for(g, std::chrono::seconds(5), [&] { return ready.done; });
}

struct Stack {
    bool core_started = start_core();
    wiretest::WireNetif wire;

    void expect_no_connection_records() {
        ck_assert_uint_eq(netconns_in_use(), 0);
        ck_assert_uint_eq(pool_in_use(MEMP_NETBUF), 0);
    }
};

// A UDP netconn bound to `port` on any address.
inline netconn *udp_bound(uint16_t port) {
    netconn *c = netconn_new(NETCONN_KIND_UDP);
    ck_assert_ptr_nonnull(c);
    ck_assert_int_eq(netconn_bind(c, nullptr, port), ERR_OK);
    return c;
}

// A thread inside one blocking call: started, it is checked to be still
// waiting 50 ms later; join() gives what the call returned.
class BlockedCall {
  public:
    template <typename Call>
    explicit BlockedCall(Call call) : thread_([this, call = std::move(call)] { got_ = call(); }) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ck_assert_int_eq(got_.load(), ERR_VAL); // still waiting
    }
    BlockedCall(const BlockedCall &) = delete;
    BlockedCall &operator=(const BlockedCall &) = delete;
    ~BlockedCall() {
        if (thread_.joinable()) thread_.join();
    }
    err_t join() {
        thread_.join();
        return got_.load();
    }

  private:
    std::atomic<err_t> got_{ERR_VAL};
    std::thread thread_;
};

} // namespace netconntest
