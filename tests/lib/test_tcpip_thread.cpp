// The core thread with real threads (library configuration). check runs
// every case in a forked child, and each case starts the stack itself, so
// every case has a fresh core thread.
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "oryn/memp.h"
#include "oryn/netif.h"
#include "oryn/pbuf.h"
#include "oryn/stats.h"
#include "oryn/sys.h"
#include "oryn/tcpip.h"
#include "oryn/timeouts.h"
#include "test_registry.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A one-shot event that a test thread can wait for with a limit.
class Event {
  public:
    void set() {
        std::lock_guard<std::mutex> g(m_);
        set_ = true;
        cv_.notify_all();
    }
    bool wait_for(std::chrono::milliseconds limit) {
        std::unique_lock<std::mutex> g(m_);
        return cv_.wait_for(g, limit, [this] { return set_; });
    }

  private:
    std::mutex m_;
    std::condition_variable cv_;
    bool set_ = false;
};

// Waits until `pred` holds, polling; false when `limit` passed first.
template <typename Pred> bool eventually(Pred pred, std::chrono::milliseconds limit = 5000ms) {
    const auto end = Clock::now() + limit;
    while (!pred()) {
        if (Clock::now() > end) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

std::thread::id core_thread_id;
std::mutex order_mutex;
std::vector<std::string> order; // what ran on the core thread, in order

void note(const char *what) {
    std::lock_guard<std::mutex> g(order_mutex);
    order.emplace_back(what);
}

Event stack_ready;
void on_init_done(void *arg) {
    core_thread_id = std::this_thread::get_id();
    sys_check_core_locking(); // runs with the core lock held
    note("init_done");
    static_cast<Event *>(arg)->set();
}

void start_stack() {
    tcpip_init(on_init_done, &stack_ready);
    ck_assert_msg(stack_ready.wait_for(5000ms), "init_done did not run");
}

// Runs `fn` on the core thread and waits for it.
template <typename Fn> void run_on_core(Fn fn) {
    struct Job {
        Fn fn;
        Event done;
    } job{fn, {}};
    ck_assert_int_eq(tcpip_callback(
                         [](void *ctx) {
                             auto *j = static_cast<Job *>(ctx);
                             j->fn();
                             j->done.set();
                         },
                         &job),
                     ERR_OK);
    ck_assert(job.done.wait_for(5000ms));
}

// ---- callbacks from another thread --------------------------------------------

std::atomic<int> callback_runs;
std::thread::id callback_thread;
Event callback_done;
void posted_callback(void *) {
    sys_check_core_locking();
    callback_thread = std::this_thread::get_id();
    callback_runs++;
    note("callback");
    callback_done.set();
}

START_TEST(callback_runs_on_core_thread) {
    // Posted right after tcpip_init: still runs after init_done.
    tcpip_init(on_init_done, &stack_ready);
    std::atomic<err_t> posted{ERR_VAL};
    std::thread poster([&posted] { posted = tcpip_callback(posted_callback, nullptr); });
    const std::thread::id poster_id = poster.get_id();
    poster.join();
    ck_assert_int_eq(posted.load(), ERR_OK);
    ck_assert(stack_ready.wait_for(5000ms));
    ck_assert(callback_done.wait_for(5000ms));
    ck_assert_int_eq(callback_runs.load(), 1);
    ck_assert(callback_thread == core_thread_id);
    ck_assert(callback_thread != poster_id);
    ck_assert(callback_thread != std::this_thread::get_id());
    std::lock_guard<std::mutex> g(order_mutex);
    ck_assert(order == (std::vector<std::string>{"init_done", "callback"}));
}
END_TEST

// ---- a timeout 50 ms ahead ----------------------------------------------------------

struct TimedFire {
    Clock::time_point entered;
    std::uint32_t entered_ms = 0;
    std::atomic<int> fires{0};
    Clock::time_point fired_at;
    std::uint32_t fired_ms = 0;
    Event fired;
};

void fire(void *arg) {
    auto *t = static_cast<TimedFire *>(arg);
    t->fired_at = Clock::now();
    t->fired_ms = sys_now();
    t->fires++;
    t->fired.set();
}

START_TEST(timeout_fires_once_not_before_its_time) {
    start_stack();
    TimedFire t;
    run_on_core([&t] {
        t.entered = Clock::now();
        t.entered_ms = sys_now();
        sys_timeout(50, fire, &t);
    });
    ck_assert(t.fired.wait_for(5000ms));
    std::this_thread::sleep_for(200ms);
    ck_assert_int_eq(t.fires.load(), 1);
    ck_assert_uint_ge(t.fired_ms - t.entered_ms, 50);
    const auto waited =
        std::chrono::duration_cast<std::chrono::microseconds>(t.fired_at - t.entered);
    // sys_now() truncates to whole milliseconds: allow that one below 50.
    ck_assert_int_ge(waited.count(), 49000);
}
END_TEST

// ---- another thread under the core lock -----------------------------------------

std::atomic<int> ticks;
void tick(void *) {
    ticks++;
    sys_timeout(10, tick, nullptr);
}

struct HeldCall {
    std::thread::id ran_on;
    int ticks_at_start = 0;
    int ticks_at_end = 0;
};

void hold_lock_for_a_while(void *ctx) {
    auto *h = static_cast<HeldCall *>(ctx);
    sys_check_core_locking();
    h->ran_on = std::this_thread::get_id();
    h->ticks_at_start = ticks.load();
    // The core thread cannot run a timer while this thread holds the lock.
    std::this_thread::sleep_for(80ms);
    h->ticks_at_end = ticks.load();
}

START_TEST(locking_thread_and_core_timers) {
    start_stack();
    run_on_core([] { sys_timeout(10, tick, nullptr); });
    ck_assert(eventually([] { return ticks.load() >= 2; }));

    HeldCall held;
    std::atomic<err_t> result{ERR_VAL};
    std::thread app(
        [&held, &result] { result = tcpip_callback_wait(hold_lock_for_a_while, &held); });
    const std::thread::id app_id = app.get_id();
    app.join();
    ck_assert_int_eq(result.load(), ERR_OK);
    ck_assert(held.ran_on == app_id);
    ck_assert_int_eq(held.ticks_at_start, held.ticks_at_end);
    // Lock released: the core thread goes on with its timers.
    const int after = ticks.load();
    ck_assert(eventually([after] { return ticks.load() >= after + 3; }));

    // tcpip_api_call returns the handler's result, run on the caller.
    struct Call {
        tcpip_api_call_data base;
        std::thread::id ran_on;
    } call{};
    ck_assert_int_eq(tcpip_api_call(
                         [](tcpip_api_call_data *c) -> err_t {
                             sys_check_core_locking();
                             reinterpret_cast<Call *>(c)->ran_on = std::this_thread::get_id();
                             return ERR_BUFFER;
                         },
                         &call.base),
                     ERR_BUFFER);
    ck_assert(call.ran_on == std::this_thread::get_id());
}
END_TEST

// A timeout entered from another thread while the core thread waits with no
// deadline at all must still wake it.
START_TEST(timeout_entered_under_lock_wakes_sleeping_core) {
    start_stack();
    LOCK_TCPIP_CORE();
    sys_timeout_entry **list = sys_timeouts_get_next_timeout();
    while (sys_timeout_entry *t = *list) {
        *list = t->next;
        memp_free(MEMP_SYS_TIMEOUT, t);
    }
    UNLOCK_TCPIP_CORE();
    // Let the core thread run out its current wait and settle into an
    // unlimited one (every pending deadline was at most 100 ms away).
    std::this_thread::sleep_for(300ms);
    TimedFire t;
    LOCK_TCPIP_CORE();
    t.entered = Clock::now();
    t.entered_ms = sys_now();
    sys_timeout(30, fire, &t);
    UNLOCK_TCPIP_CORE();
    ck_assert_msg(t.fired.wait_for(5000ms), "the core thread slept through a due timeout");
    ck_assert_uint_ge(t.fired_ms - t.entered_ms, 30);
    ck_assert_int_eq(t.fires.load(), 1);
}
END_TEST

// ---- many callbacks from many threads -----------------------------------------------

constexpr int kThreads = 4;
constexpr int kPerThread = 2500;
constexpr int kTotal = kThreads * kPerThread;
constexpr int kMailboxCapacity = 99;

std::array<std::atomic<std::uint8_t>, kTotal> hits;
std::atomic<int> posts_returned;
std::atomic<int> poster_runs;
std::atomic<int> worst_backlog;
Event gate_entered;
Event gate_open;

void gate(void *) {
    gate_entered.set();
    gate_open.wait_for(10000ms);
}

void counted(void *ctx) {
    hits[reinterpret_cast<std::uintptr_t>(ctx)]++;
    const int fetched = ++poster_runs;
    // Every post that has returned and is not yet fetched is in the
    // mailbox, so this is a lower bound of the mailbox's content now.
    const int backlog = posts_returned.load() - fetched;
    int worst = worst_backlog.load();
    while (backlog > worst && !worst_backlog.compare_exchange_weak(worst, backlog)) {
    }
}

// Messages in the core mailbox now; the ring indices change under protection.
int mailbox_content() {
    const sys_prot_t level = sys_arch_protect();
    const std::uint32_t slots = tcpip_mbox.slots;
    const std::uint32_t n =
        slots == 0 ? 0 : (tcpip_mbox.write_index + slots - tcpip_mbox.read_index) % slots;
    sys_arch_unprotect(level);
    return static_cast<int>(n);
}

// Elements of a pool in use now; the count changes under protection.
unsigned pool_in_use(memp_t type) {
    const sys_prot_t level = sys_arch_protect();
    const unsigned n = oryn_stats.memp[type]->used;
    sys_arch_unprotect(level);
    return n;
}

START_TEST(many_callbacks_from_many_threads) {
    start_stack();
    // Hold the core thread in a callback, so that the posters fill the
    // mailbox and must wait for room.
    ck_assert_int_eq(tcpip_callback(gate, nullptr), ERR_OK);
    ck_assert(gate_entered.wait_for(5000ms));

    std::vector<std::thread> posters;
    std::atomic<int> failures{0};
    for (int t = 0; t < kThreads; t++) {
        posters.emplace_back([t, &failures] {
            for (int i = 0; i < kPerThread; i++) {
                const std::uintptr_t id = static_cast<std::uintptr_t>(t * kPerThread + i);
                if (tcpip_callback(counted, reinterpret_cast<void *>(id)) != ERR_OK) failures++;
                posts_returned++;
            }
        });
    }
    ck_assert(eventually([] { return posts_returned.load() >= kMailboxCapacity; }));
    std::this_thread::sleep_for(100ms);
    // Full: exactly 99 posts got in and sit in the ring; the posters wait
    // for room.
    ck_assert_int_eq(posts_returned.load(), kMailboxCapacity);
    ck_assert_int_eq(mailbox_content(), kMailboxCapacity);
    const auto used = pool_in_use(MEMP_TCPIP_MSG_API);
    ck_assert_int_eq(tcpip_try_callback(counted, nullptr), ERR_NOMEM);
    ck_assert_uint_eq(pool_in_use(MEMP_TCPIP_MSG_API), used);

    gate_open.set();
    for (std::thread &p : posters)
        p.join();
    ck_assert_int_eq(failures.load(), 0);
    ck_assert(eventually([] { return poster_runs.load() == kTotal; }));
    std::this_thread::sleep_for(50ms);
    ck_assert_int_eq(poster_runs.load(), kTotal);
    for (int i = 0; i < kTotal; i++) {
        ck_assert_msg(hits[i].load() == 1, "callback %d ran %d times", i, hits[i].load());
    }
    ck_assert_int_le(worst_backlog.load(), kMailboxCapacity);
    // Every message went back to the pool.
    ck_assert(eventually([] { return pool_in_use(MEMP_TCPIP_MSG_API) == 0; }));
}
END_TEST

// ---- packet input on the driver's thread ----------------------------------------------

std::thread::id input_ran_on;
err_t recording_input(pbuf *p, netif *) {
    sys_check_core_locking();
    input_ran_on = std::this_thread::get_id();
    pbuf_free(p);
    return ERR_OK;
}

START_TEST(packet_input_runs_on_the_callers_thread) {
    start_stack();
    const auto msgs_before = pool_in_use(MEMP_TCPIP_MSG_API);
    const auto pbufs_before = pool_in_use(MEMP_PBUF_POOL);
    std::atomic<err_t> direct{ERR_VAL}, framed{ERR_VAL}, plain{ERR_VAL};
    std::thread driver([&] {
        netif nif{};
        direct = tcpip_inpkt(pbuf_alloc(PBUF_LAYER_RAW, 60, PBUF_POOL), &nif, recording_input);
        // Junk that Ethernet input and IP input each drop and free.
        nif.flags = NETIF_FLAG_ETHARP | NETIF_FLAG_ETHERNET;
        pbuf *p = pbuf_alloc(PBUF_LAYER_RAW, 60, PBUF_POOL);
        std::memset(p->payload, 0, p->len);
        framed = tcpip_input(p, &nif);
        nif.flags = 0;
        p = pbuf_alloc(PBUF_LAYER_RAW, 60, PBUF_POOL);
        std::memset(p->payload, 0, p->len);
        plain = tcpip_input(p, &nif);
    });
    const std::thread::id driver_id = driver.get_id();
    driver.join();
    ck_assert_int_eq(direct.load(), ERR_OK);
    ck_assert_int_eq(framed.load(), ERR_OK);
    ck_assert_int_eq(plain.load(), ERR_OK);
    ck_assert(input_ran_on == driver_id);
    // No message per packet, and every packet was released.
    ck_assert_uint_eq(pool_in_use(MEMP_TCPIP_MSG_API), msgs_before);
    ck_assert_uint_eq(pool_in_use(MEMP_PBUF_POOL), pbufs_before);
}
END_TEST

// ---- misuse ------------------------------------------------------------------------

void noop(void *) {}
void callback_before_init(void *) {
    tcpip_callback(noop, nullptr);
}
void timeout_without_lock(void *) {
    start_stack();
    sys_timeout(10, noop, nullptr);
}

START_TEST(misuse_is_fatal) {
    struct Case {
        void (*fn)(void *);
        const char *line;
    };
    const Case cases[] = {
        {callback_before_init, "Assertion \"Invalid mbox\" failed at line "},
        {timeout_without_lock, "Assertion \"Function called without core lock\" failed at line "},
    };
    for (const Case &c : cases) {
        bool aborted = false;
        const std::string out = run_in_child(c.fn, nullptr, &aborted);
        ck_assert_msg(aborted, "did not abort: %s", out.c_str());
        ck_assert_msg(out.find(c.line) != std::string::npos, "output was: %s", out.c_str());
    }
}
END_TEST

Suite *make_suite() {
    Suite *s = suite_create("tcpip_thread");
    TCase *tc = tcase_create("tcpip_thread");
    tcase_set_timeout(tc, 60);
    tcase_add_test(tc, callback_runs_on_core_thread);
    tcase_add_test(tc, timeout_fires_once_not_before_its_time);
    tcase_add_test(tc, locking_thread_and_core_timers);
    tcase_add_test(tc, timeout_entered_under_lock_wakes_sleeping_core);
    tcase_add_test(tc, many_callbacks_from_many_threads);
    tcase_add_test(tc, packet_input_runs_on_the_callers_thread);
    tcase_add_test(tc, misuse_is_fatal);
    suite_add_tcase(s, tc);
    return s;
}

SuiteRegistrar reg(make_suite);

} // namespace
