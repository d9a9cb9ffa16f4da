// TIMERS suite: the timeout list on the simulated clock. The fixture sets
// the cyclic timers' pending timeouts aside, so each case starts from an
// empty list, and puts them back afterwards with the clock at 0.
#include <cstdint>
#include <vector>

#include "oryn/memp.h"
#include "oryn/sys.h"
#include "oryn/timeouts.h"
#include "suites.h"

namespace {

sys_timeout_entry *saved_timeouts;

void timers_setup() {
    sys_timeout_entry **list = sys_timeouts_get_next_timeout();
    saved_timeouts = *list;
    *list = nullptr;
}

void timers_teardown() {
    sys_timeout_entry **list = sys_timeouts_get_next_timeout();
    // Whatever a case left pending goes back to the pool, not into the
    // restored list.
    while (sys_timeout_entry *t = *list) {
        *list = t->next;
        memp_free(MEMP_SYS_TIMEOUT, t);
    }
    *list = saved_timeouts;
    saved_timeouts = nullptr;
    sim_now_ms = 0;
}

// Handlers record their argument, in the order they ran.
std::vector<std::uintptr_t> fired;

void record(void *arg) {
    fired.push_back(reinterpret_cast<std::uintptr_t>(arg));
}

void *tag(std::uintptr_t id) {
    return reinterpret_cast<void *>(id);
}

void check_at(std::uint32_t now, std::vector<std::uintptr_t> expected) {
    fired.clear();
    sim_now_ms = now;
    sys_check_timeouts();
    ck_assert_msg(fired == expected, "at t=%u: %zu handlers ran, expected %zu",
                  static_cast<unsigned>(now), fired.size(), expected.size());
}

std::vector<std::uint32_t> pending_due_times() {
    std::vector<std::uint32_t> times;
    for (sys_timeout_entry *t = *sys_timeouts_get_next_timeout(); t != nullptr; t = t->next) {
        times.push_back(t->time);
    }
    return times;
}

constexpr std::uint32_t kStarts[] = {0, 0xFFFFFFF0U};

// A timeout entered later but due earlier must not delay the one entered
// first, and one entered at t=60 for t=70 runs together with it.
START_TEST(test_bug52748) {
    enum : std::uintptr_t { A = 1, B = 2, C = 3 };
    sim_now_ms = 50;
    sys_timeout(20, record, tag(A));
    sys_timeout(5, record, tag(C));
    check_at(55, {C});
    sim_now_ms = 60;
    sys_timeout(10, record, tag(B));
    check_at(60, {});
    check_at(70, {A, B});
    ck_assert_ptr_null(*sys_timeouts_get_next_timeout());
}
END_TEST

// The test timer's handler takes 5 ms.
std::uint32_t cyclic_runs;
void slow_handler() {
    cyclic_runs++;
    sim_now_ms += 5;
}
constexpr std::uint32_t kInterval = 20;
const cyclic_timer_entry test_cyclic = [] {
    cyclic_timer_entry e{};
    e.interval_ms = kInterval;
    e.handler = slow_handler;
#if ORYN_TIMER_NAMES
    e.handler_name = "slow_handler";
#endif
    return e;
}();

START_TEST(test_cyclic_timers) {
    void *entry = const_cast<cyclic_timer_entry *>(&test_cyclic);
    for (std::uint32_t t0 : kStarts) {
        // On time: the next due time keeps the cadence of the previous one.
        cyclic_runs = 0;
        sim_now_ms = t0;
        sys_timeout(kInterval, oryn_cyclic_timer, entry);
        sys_check_timeouts();
        ck_assert_uint_eq(cyclic_runs, 0);
        sim_now_ms = t0 + kInterval;
        sys_check_timeouts();
        ck_assert_uint_eq(cyclic_runs, 1);
        ck_assert_uint_eq(sim_now_ms, t0 + kInterval + 5);
        ck_assert_ptr_nonnull(*sys_timeouts_get_next_timeout());
        ck_assert_uint_eq((*sys_timeouts_get_next_timeout())->time, t0 + 2 * kInterval);
        ck_assert_ptr_eq((*sys_timeouts_get_next_timeout())->arg, entry);
        sys_untimeout(oryn_cyclic_timer, entry);
        ck_assert_ptr_null(*sys_timeouts_get_next_timeout());

        // A whole interval late: it runs once and restarts from the
        // current time instead of catching up.
        cyclic_runs = 0;
        sim_now_ms = t0;
        sys_timeout(kInterval, oryn_cyclic_timer, entry);
        sim_now_ms = t0 + 2 * kInterval;
        sys_check_timeouts();
        ck_assert_uint_eq(cyclic_runs, 1);
        ck_assert_uint_eq((*sys_timeouts_get_next_timeout())->time,
                          t0 + 2 * kInterval + 5 + kInterval);
        sys_untimeout(oryn_cyclic_timer, entry);
        ck_assert_ptr_null(*sys_timeouts_get_next_timeout());
    }
}
END_TEST

START_TEST(test_timers) {
    for (std::uint32_t t0 : kStarts) {
        sim_now_ms = t0;
        sys_timeout(10, record, tag(10));
        ck_assert_uint_eq(sys_timeouts_sleeptime(), 10);
        sys_timeout(20, record, tag(20));
        ck_assert_uint_eq(sys_timeouts_sleeptime(), 10);
        sys_timeout(5, record, tag(5));
        ck_assert_uint_eq(sys_timeouts_sleeptime(), 5);
        // Sorted by due time, also when the due times wrap past 0.
        const std::vector<std::uint32_t> expected = {t0 + 5, t0 + 10, t0 + 20};
        ck_assert_msg(pending_due_times() == expected, "pending list out of order for t0=%u",
                      static_cast<unsigned>(t0));

        check_at(t0 + 4, {});
        ck_assert_uint_eq(sys_timeouts_sleeptime(), 1);
        check_at(t0 + 5, {5});
        check_at(t0 + 9, {});
        check_at(t0 + 10, {10});
        check_at(t0 + 19, {});
        ck_assert_uint_eq(sys_timeouts_sleeptime(), 1);
        check_at(t0 + 20, {20});
        ck_assert_ptr_null(*sys_timeouts_get_next_timeout());
        ck_assert_uint_eq(sys_timeouts_sleeptime(), SYS_TIMEOUTS_SLEEPTIME_INFINITE);
    }
}
END_TEST

START_TEST(test_long_timer) {
    sim_now_ms = 0;
    sys_timeout(0x3FFFFFFF, record, tag(1));
    ck_assert_uint_eq(sys_timeouts_sleeptime(), 0x3FFFFFFF);
    check_at(0, {});
    check_at(0x1FFFFFFF, {});
    ck_assert_uint_eq(sys_timeouts_sleeptime(), 0x20000000);
    check_at(0x3FFFFFFE, {});
    ck_assert_uint_eq(sys_timeouts_sleeptime(), 1);
    check_at(0x3FFFFFFF, {1});
    ck_assert_ptr_null(*sys_timeouts_get_next_timeout());
}
END_TEST

} // namespace

suite_entry timers_suite() {
    static const testcase_t cases[] = {TESTFUNC(test_bug52748), TESTFUNC(test_cyclic_timers),
                                       TESTFUNC(test_timers), TESTFUNC(test_long_timer)};
    return {"TIMERS",     "core/test_timers", cases, sizeof cases / sizeof cases[0],
            timers_setup, timers_teardown};
}
