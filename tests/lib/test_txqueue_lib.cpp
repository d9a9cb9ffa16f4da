// Link transmit queues in the library configuration: frames made under the
// core lock leave after it is let go, by the thread letting go, each flow in
// order, several threads at once; a full ring drops and counts; an interface
// that goes away takes its queued frames with it.
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "core/guards.hpp"
#include "netif/txqueue.hpp"
#include "oryn/ethernet.h"
#include "oryn/netif.h"
#include "oryn/pbuf.h"
#include "oryn/sys.h"
#include "oryn/tcpip.h"
#include "sys_arch.hpp"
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

constexpr std::size_t kIp = 14, kUdp = kIp + 20, kSeq = kUdp + 8;

struct Sent {
    unsigned flow;
    unsigned seq;
    bool under_lock;
};
std::mutex sent_mutex;
std::vector<Sent> sent;

err_t record(struct netif *, struct pbuf *p) {
    std::uint8_t f[kSeq + 4];
    ck_assert_uint_eq(pbuf_copy_partial(p, f, sizeof f, 0), sizeof f);
    const bool held = oryn::port::core_lock_held();
    std::lock_guard<std::mutex> g(sent_mutex);
    sent.push_back({f[kIp + 19], static_cast<unsigned>(f[kSeq] << 8 | f[kSeq + 1]), held});
    return ERR_OK;
}

err_t eth_init(struct netif *n) {
    n->hwaddr_len = 6;
    n->mtu = 1500;
    n->flags = NETIF_FLAG_ETHERNET | NETIF_FLAG_BROADCAST;
    n->linkoutput = record;
    return ERR_OK;
}

struct netif eth_if;

void add_interface() {
    oryn::CoreLockGuard lock;
    ck_assert_ptr_nonnull(netif_add_noaddr(&eth_if, nullptr, eth_init, tcpip_input));
}

// A UDP datagram of `flow` (198.18.0.1:1000+flow to 198.18.1.flow:7)
// carrying `seq`.
void send_frame(unsigned flow, unsigned seq) {
    pbuf *p = pbuf_alloc(PBUF_LAYER_LINK, 20 + 8 + 4, PBUF_HEAP);
    ck_assert_ptr_nonnull(p);
    auto *b = static_cast<std::uint8_t *>(p->payload);
    std::memset(b, 0, p->len);
    b[0] = 0x45;
    b[9] = 17;
    const std::uint8_t addrs[8] = {198, 18, 0, 1, 198, 18, 1, static_cast<std::uint8_t>(flow)};
    std::memcpy(b + 12, addrs, sizeof addrs);
    b[20] = static_cast<std::uint8_t>((1000 + flow) >> 8);
    b[21] = static_cast<std::uint8_t>(1000 + flow);
    b[23] = 7;
    b[28] = static_cast<std::uint8_t>(seq >> 8);
    b[29] = static_cast<std::uint8_t>(seq);
    const eth_addr src{{2, 0, 0, 0, 0, 1}}, dst{{2, 0, 0, 0, 0, 2}};
    ck_assert_int_eq(ethernet_output(&eth_if, p, &src, &dst, 0x0800), ERR_OK);
    pbuf_free(p);
}

// Several threads each send their own flows, a few frames per hold of the
// lock: every frame leaves outside the lock, each flow's in order; what a
// full ring refused is counted, and nothing else is missing.
START_TEST(flows_keep_order_and_leave_outside_the_lock) {
    start_stack();
    add_interface();
    constexpr unsigned kThreads = 4, kFlowsEach = 3, kRounds = 300;
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < kThreads; t++) {
        threads.emplace_back([t] {
            for (unsigned i = 0; i < kRounds; i++) {
                oryn::CoreLockGuard lock;
                for (unsigned f = 0; f < kFlowsEach; f++)
                    send_frame(t * kFlowsEach + f, i);
            }
        });
    }
    for (auto &th : threads)
        th.join();
    std::map<unsigned, int> last;
    for (const Sent &s : sent) {
        ck_assert_msg(!s.under_lock, "flow %u frame %u sent under the core lock", s.flow, s.seq);
        auto it = last.find(s.flow);
        ck_assert_msg(it == last.end() || static_cast<int>(s.seq) > it->second,
                      "flow %u: frame %u after %d", s.flow, s.seq,
                      it == last.end() ? -1 : it->second);
        last[s.flow] = static_cast<int>(s.seq);
    }
    const oryn::txq::Counts c = oryn::txq::counts(&eth_if);
    const std::uint64_t total = kThreads * kFlowsEach * kRounds;
    ck_assert_uint_eq(sent.size() + c.dropped, total);
    ck_assert_uint_eq(c.sent, sent.size());
    ck_assert_uint_eq(c.queued, sent.size());
}
END_TEST

// One flow past its ring's room in one hold of the lock: nothing leaves
// before the unlock, the ring's worth leaves after it in order, the rest is
// counted as dropped.
START_TEST(full_ring_drops_and_counts) {
    start_stack();
    add_interface();
    constexpr unsigned kExtra = 5;
    {
        oryn::CoreLockGuard lock;
        for (unsigned i = 0; i < oryn::txq::kRingSlots + kExtra; i++)
            send_frame(9, i);
        ck_assert_uint_eq(sent.size(), 0);
    }
    ck_assert_uint_eq(sent.size(), oryn::txq::kRingSlots);
    for (unsigned i = 0; i < sent.size(); i++)
        ck_assert_uint_eq(sent[i].seq, i);
    ck_assert_uint_eq(oryn::txq::counts(&eth_if).dropped, kExtra);
}
END_TEST

// Without the lock a frame leaves at once; an interface removed with frames
// queued sends none of them.
START_TEST(unlocked_sends_at_once_and_removal_discards) {
    start_stack();
    add_interface();
    send_frame(1, 0);
    ck_assert_uint_eq(sent.size(), 1);
    {
        oryn::CoreLockGuard lock;
        send_frame(1, 1);
        send_frame(2, 0);
        netif_remove(&eth_if);
    }
    ck_assert_uint_eq(sent.size(), 1);
    ck_assert(!oryn::txq::pending());
}
END_TEST

Suite *make_suite() {
    Suite *s = suite_create("txqueue_lib");
    TCase *tc = tcase_create("txqueue_lib");
    tcase_set_timeout(tc, 30);
    tcase_add_test(tc, flows_keep_order_and_leave_outside_the_lock);
    tcase_add_test(tc, full_ring_drops_and_counts);
    tcase_add_test(tc, unlocked_sends_at_once_and_removal_discards);
    suite_add_tcase(s, tc);
    return s;
}

SuiteRegistrar reg(make_suite);

} // namespace
