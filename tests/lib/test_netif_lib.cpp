// The interface registry in the library configuration: the plain status
// and link callbacks (this configuration has them instead of the extended
// listeners), fatal argument checks, and the core-lock check on entry.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstring>
#include <string>
#include <vector>

#include "core/guards.hpp"
#include "oryn/etharp.h"
#include "oryn/ip4.h"
#include "oryn/pbuf.h"
#include "oryn/netif.h"
#include "oryn/stats.h"
#include "oryn/sys.h"
#include "oryn/tcpip.h"
#include "packet_kit.hpp"
#include "test_registry.h"

namespace {

std::mutex ready_mutex;
std::condition_variable ready_cv;
bool ready = false;

void on_init_done(void *) {
    std::lock_guard<std::mutex> g(ready_mutex);
    ready = true;
    ready_cv.notify_all();
}

void start_stack() {
    tcpip_init(on_init_done, nullptr);
    std::unique_lock<std::mutex> g(ready_mutex);
    ck_assert(ready_cv.wait_for(g, std::chrono::seconds(5), [] { return ready; }));
}

err_t test_init(struct netif *netif) {
    netif->name[0] = 't';
    netif->name[1] = 'l';
    netif->mtu = 1500;
    netif->flags = NETIF_FLAG_BROADCAST;
    return ERR_OK;
}

struct netif test_if;
int status_calls = 0;
int link_calls = 0;
void on_status(struct netif *) {
    status_calls++;
}
void on_link(struct netif *) {
    link_calls++;
}

ip4_addr_t addr(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
    ip4_addr_t x;
    IP4_ADDR(&x, a, b, c, d);
    return x;
}

START_TEST(status_and_link_callbacks) {
    start_stack();
    oryn::CoreLockGuard lock;
    ck_assert_ptr_nonnull(netif_add_noaddr(&test_if, nullptr, test_init, tcpip_input));
    ck_assert(test_if.status_callback == nullptr); // cleared by netif_add
    netif_set_status_callback(&test_if, on_status);
    netif_set_link_callback(&test_if, on_link);
    netif_set_status_callback(nullptr, on_status); // ignored

    const ip4_addr_t a = addr(198, 18, 0, 1);
    netif_set_ipaddr(&test_if, &a);
    netif_set_ipaddr(&test_if, &a); // the same address: nothing happens
    ck_assert_int_eq(status_calls, 1);
    const ip4_addr_t m = addr(255, 255, 255, 0);
    netif_set_netmask(&test_if, &m); // netmask and gateway tell nobody
    netif_set_gw(&test_if, &a);
    ck_assert_int_eq(status_calls, 1);

    netif_set_up(&test_if);
    netif_set_up(&test_if);
    ck_assert_int_eq(status_calls, 2);
    netif_set_link_up(&test_if);
    netif_set_link_up(&test_if);
    ck_assert_int_eq(link_calls, 1);
    ck_assert_int_eq(status_calls, 2);
    ck_assert_ptr_eq(ip4_route(&a), &test_if);

    netif_set_link_down(&test_if);
    netif_set_link_down(&test_if);
    ck_assert_int_eq(link_calls, 2);
    ck_assert_ptr_null(ip4_route(&a)); // no route over a link that is down
    netif_set_down(&test_if);
    ck_assert_int_eq(status_calls, 3);
    // Removing an interface that is down calls nothing more.
    netif_remove(&test_if);
    ck_assert_int_eq(status_calls, 3);
    ck_assert_ptr_null(netif_find("tl0"));
}
END_TEST

// An Ethernet interface whose link starts down; it records its frames.
kit::TestNetif eth;

START_TEST(gratuitous_arp_once_up_with_link) {
    start_stack();
    oryn::CoreLockGuard lock;
    const ip4_addr_t a = addr(198, 18, 0, 1);
    const ip4_addr_t m = addr(255, 255, 255, 0);
    eth.name[0] = 'e';
    eth.name[1] = 't';
    eth.flags = NETIF_FLAG_BROADCAST;
    ck_assert_ptr_nonnull(eth.add(a, m, a, tcpip_input)); // up, link still down: nothing sent
    std::vector<kit::Frame> &frames = eth.sent;
    // Frames made under the core lock leave when it is let go.
    const auto settle = [] {
        UNLOCK_TCPIP_CORE();
        LOCK_TCPIP_CORE();
    };
    netif &eth_if = eth.nif;
    settle();
    ck_assert_uint_eq(frames.size(), 0);
    netif_set_link_up(&eth_if);
    settle();
    ck_assert_uint_eq(frames.size(), 1);
    ck_assert_uint_eq(frames[0].type(), 0x0806);
    ck_assert_uint_eq(frames[0].arp_target_ip(), a.addr);
    // A new address while up and linked is announced too; the same one not.
    const ip4_addr_t b = addr(198, 18, 0, 2);
    netif_set_ipaddr(&eth_if, &b);
    netif_set_ipaddr(&eth_if, &b);
    settle();
    ck_assert_uint_eq(frames.size(), 2);
    ck_assert_uint_eq(frames[1].arp_target_ip(), b.addr);
    // Link down and up again: announced again; without an address, not.
    netif_set_link_down(&eth_if);
    netif_set_link_up(&eth_if);
    settle();
    ck_assert_uint_eq(frames.size(), 3);
    netif_set_link_down(&eth_if);
    netif_set_ipaddr(&eth_if, nullptr);
    netif_set_link_up(&eth_if);
    settle();
    ck_assert_uint_eq(frames.size(), 3);
    netif_remove(&eth_if);
}
END_TEST

// Freed pool buffers are kept for reuse: the statistics count them apart
// from the heap in use, and they go back to the heap when an interface
// goes away, so the figures after a stop show only what is still held.
START_TEST(kept_buffers_counted_apart_and_returned) {
    start_stack();
    oryn::CoreLockGuard lock;
    const mem_size_t in_use = oryn_stats.mem.used;
    std::vector<struct pbuf *> held;
    for (int i = 0; i < 40; i++) {
        held.push_back(pbuf_alloc(PBUF_LAYER_RAW, 1500, PBUF_POOL));
        held.push_back(pbuf_alloc_reference(&held, 4, PBUF_REF));
        ck_assert(held[held.size() - 2] != nullptr && held.back() != nullptr);
    }
    ck_assert_uint_gt(oryn_stats.mem.used, in_use);
    for (struct pbuf *p : held)
        pbuf_free(p);
    ck_assert_uint_eq(oryn_stats.mem.used, in_use);
    ck_assert_uint_gt(oryn_stats.mem_cached.used, 0);
    const mem_size_t cached = oryn_stats.mem_cached.used;
    // Taken again from the cache: in use again, and the cache shrinks.
    struct pbuf *again = pbuf_alloc(PBUF_LAYER_RAW, 1500, PBUF_POOL);
    ck_assert_ptr_nonnull(again);
    ck_assert_uint_gt(oryn_stats.mem.used, in_use);
    ck_assert_uint_lt(oryn_stats.mem_cached.used, cached);
    pbuf_free(again);
    ck_assert_uint_eq(oryn_stats.mem_cached.used, cached);

    ck_assert_ptr_nonnull(netif_add_noaddr(&test_if, nullptr, test_init, tcpip_input));
    netif_remove(&test_if);
    ck_assert_uint_eq(oryn_stats.mem_cached.used, 0);
    ck_assert_uint_eq(oryn_stats.mem.used, in_use);
    ck_assert_uint_ge(oryn_stats.mem_cached.max, cached);
}
END_TEST

void show_stats(void *) {
    stats_display();
}

START_TEST(statistics_show_the_cache_apart) {
    bool aborted = true;
    const std::string out = run_in_child(show_stats, nullptr, &aborted);
    ck_assert(!aborted);
    const std::size_t heap = out.find("\nMEM HEAP\n");
    const std::size_t cached = out.find("\nMEM HEAP CACHED\n\tavail: ");
    ck_assert_msg(heap != std::string::npos && cached != std::string::npos && heap < cached, "%s",
                  out.c_str());
}
END_TEST

void set_up_null(void *) {
    start_stack();
    oryn::CoreLockGuard lock;
    netif_set_up(nullptr);
}
void find_without_lock(void *) {
    start_stack();
    netif_find("tl0");
}

START_TEST(fatal_checks) {
    struct Case {
        void (*fn)(void *);
        const char *line;
    };
    const Case cases[] = {
        {set_up_null, "Assertion \"netif_set_up: invalid netif\" failed"},
        {find_without_lock, "Assertion \"Function called without core lock\" failed"},
    };
    for (const Case &c : cases) {
        bool aborted = false;
        const std::string out = run_in_child(c.fn, nullptr, &aborted);
        ck_assert_msg(aborted, "%s", c.line);
        ck_assert_msg(out.find(c.line) != std::string::npos, "output: %s", out.c_str());
    }
}
END_TEST

Suite *make_suite() {
    Suite *s = suite_create("netif_lib");
    TCase *tc = tcase_create("netif_lib");
    tcase_add_test(tc, status_and_link_callbacks);
    tcase_add_test(tc, fatal_checks);
    tcase_add_test(tc, gratuitous_arp_once_up_with_link);
    tcase_add_test(tc, kept_buffers_counted_apart_and_returned);
    tcase_add_test(tc, statistics_show_the_cache_apart);
    suite_add_tcase(s, tc);
    return s;
}

SuiteRegistrar reg(make_suite);

} // namespace
