// The timeout list and the cyclic timers. Read the table of cyclic timers
// first (one per configuration), then sys_timeout_abs, which keeps the list
// sorted, and sys_check_timeouts, which runs what is due.
#include "oryn/timeouts.h"

#include <cstddef>
#include <iterator>

#include "core/memp_pool.hpp"
#include "core/module_hooks.hpp"
#include "core/timeouts.hpp"
#include "oryn/debug.h"
#include "oryn/memp.h"
#include "oryn/sys.h"

ORYN_MEMPOOL_DEFINE(SYS_TIMEOUT, sizeof(sys_timeout_entry))

// The handlers are the modules' entry points, declared by the module seam
// (core/module_hooks.hpp); an absent module's handler is a no-op stand-in.
#if ORYN_TIMER_NAMES
#define ORYN_CYCLIC(interval, fn)                                                                  \
    { (interval), (fn), #fn }
#else
#define ORYN_CYCLIC(interval, fn)                                                                  \
    { (interval), (fn) }
#endif

// Index 0, the TCP timer, is started on demand by tcp_timer_needed; only its
// interval is used from the table.
extern "C" constexpr cyclic_timer_entry oryn_cyclic_timers[] = {
#if ORYN_SELFCHECK
    ORYN_CYCLIC(250, tcp_tmr),       ORYN_CYCLIC(1000, ip_reass_tmr),
    ORYN_CYCLIC(1000, etharp_tmr),   ORYN_CYCLIC(60000, dhcp_coarse_tmr),
    ORYN_CYCLIC(500, dhcp_fine_tmr), ORYN_CYCLIC(100, acd_tmr),
    ORYN_CYCLIC(100, igmp_tmr),      ORYN_CYCLIC(1000, dns_tmr),
    ORYN_CYCLIC(1000, nd6_tmr),      ORYN_CYCLIC(1000, ip6_reass_tmr),
    ORYN_CYCLIC(100, mld6_tmr),
#else
    ORYN_CYCLIC(250, tcp_tmr),
    ORYN_CYCLIC(1000, ip_reass_tmr),
    // Conflict detection runs here too, where the self-check table has it.
    ORYN_CYCLIC(1000, etharp_tmr),
    ORYN_CYCLIC(60000, dhcp_coarse_tmr),
    ORYN_CYCLIC(500, dhcp_fine_tmr),
    ORYN_CYCLIC(100, acd_tmr),
    ORYN_CYCLIC(100, igmp_tmr),
    ORYN_CYCLIC(1000, dns_tmr),
    ORYN_CYCLIC(1000, nd6_tmr),
    ORYN_CYCLIC(1000, ip6_reass_tmr),
    ORYN_CYCLIC(100, mld6_tmr),
    ORYN_CYCLIC(500, dhcp6_tmr),
#endif
};
#undef ORYN_CYCLIC
extern "C" const int oryn_num_cyclic_timers = static_cast<int>(std::size(oryn_cyclic_timers));

static_assert(std::size(oryn_cyclic_timers) == (ORYN_SELFCHECK ? 11 : 12),
              "cyclic timer table: 11 rows, 12 with the library's conflict detection timer");
static_assert(oryn_cyclic_timers[0].handler == &tcp_tmr, "row 0 is the on-demand TCP timer");
static_assert(oryn_cyclic_timers[0].interval_ms == 250);

namespace {

using oryn::time_diff;
using oryn::time_lt;
using oryn::time_reached;

#if ORYN_TIMER_NAMES
#define ORYN_CYCLIC(interval, fn)                                                                  \
    cyclic_timer_entry {                                                                           \
        (interval), (fn), #fn                                                                      \
    }
#else
#define ORYN_CYCLIC(interval, fn)                                                                  \
    cyclic_timer_entry {                                                                           \
        (interval), (fn)                                                                           \
    }
#endif

constexpr std::uint32_t kTcpTimerIntervalMs = oryn_cyclic_timers[0].interval_ms;

struct TimeoutState {
    sys_timeout_entry *next_timeout = nullptr; // head of the list, earliest first
    std::uint32_t current_due_time = 0;        // due time of the handler now running
    std::uint8_t tcpip_tcp_timer_active = 0;
};
TimeoutState timeouts;

const char *name_of(const sys_timeout_entry *t) {
#if ORYN_TIMER_NAMES
    return t->handler_name != nullptr ? t->handler_name : "?";
#else
    (void)t;
    return "";
#endif
}

const char *name_of(const cyclic_timer_entry *c) {
#if ORYN_TIMER_NAMES
    return c->handler_name;
#else
    (void)c;
    return "";
#endif
}

void sys_timeout_abs(std::uint32_t abs_time, sys_timeout_handler handler, void *arg,
                     const char *handler_name) {
    auto *timeout = static_cast<sys_timeout_entry *>(memp_malloc(MEMP_SYS_TIMEOUT));
    ORYN_ASSERT("sys_timeout: timeout != NULL, pool MEMP_SYS_TIMEOUT is empty", timeout != nullptr);
    timeout->next = nullptr;
    timeout->handler = handler;
    timeout->arg = arg;
    timeout->time = abs_time;
#if ORYN_TIMER_NAMES
    timeout->handler_name = handler_name;
#else
    (void)handler_name;
#endif
    ORYN_DEBUGF(TIMERS_DEBUG | ORYN_DBG_TRACE,
                ("sys_timeout: %p abs_time=%u handler=%s arg=%p\n", static_cast<void *>(timeout),
                 static_cast<unsigned>(abs_time), name_of(timeout), arg));

    // Behind every timeout due at the same time or earlier, so that equal
    // due times keep the order in which they were entered.
    sys_timeout_entry **link = &timeouts.next_timeout;
    while (*link != nullptr && !time_lt(abs_time, (*link)->time))
        link = &(*link)->next;
    timeout->next = *link;
    *link = timeout;
    if (link == &timeouts.next_timeout) oryn::tcpip_timeouts_head_changed();
}

void enter_timeout(std::uint32_t msecs, sys_timeout_handler handler, void *arg,
                   const char *handler_name) {
    ORYN_ASSERT_CORE_LOCKED();
    ORYN_ASSERT("Timeout time too long, max is ORYN_UINT32_MAX/4 msecs",
                msecs <= SYS_TIMEOUT_MAX_MS);
    sys_timeout_abs(sys_now() + msecs, handler, arg, handler_name);
}

} // namespace

extern "C" {

void oryn_cyclic_timer(void *arg) {
    const auto *cyclic = static_cast<const cyclic_timer_entry *>(arg);
    // Read before the handler runs: the cadence follows the previous due time.
    const std::uint32_t due = timeouts.current_due_time;
    ORYN_DEBUGF(TIMERS_DEBUG | ORYN_DBG_TRACE, ("tcpip: %s()\n", name_of(cyclic)));
    cyclic->handler();

    const std::uint32_t now = sys_now();
    std::uint32_t next = due + cyclic->interval_ms;
    // Fallen a whole interval behind: restart the cadence from now rather
    // than running a burst of catch-up calls.
    if (time_diff(next, now) < 0) next = now + cyclic->interval_ms;
    sys_timeout_abs(next, oryn_cyclic_timer, arg, name_of(cyclic));
}

void sys_timeouts_init(void) {
    for (std::size_t i = 1; i < std::size(oryn_cyclic_timers); i++) {
        enter_timeout(oryn_cyclic_timers[i].interval_ms, oryn_cyclic_timer,
                      const_cast<cyclic_timer_entry *>(&oryn_cyclic_timers[i]),
                      name_of(&oryn_cyclic_timers[i]));
    }
}

#if ORYN_TIMER_NAMES
void sys_timeout_debug(std::uint32_t msecs, sys_timeout_handler handler, void *arg,
                       const char *handler_name) {
    enter_timeout(msecs, handler, arg, handler_name);
}
void(sys_timeout)(std::uint32_t msecs, sys_timeout_handler handler, void *arg) {
    enter_timeout(msecs, handler, arg, nullptr);
}
#else
void sys_timeout(std::uint32_t msecs, sys_timeout_handler handler, void *arg) {
    enter_timeout(msecs, handler, arg, nullptr);
}
#endif

void sys_untimeout(sys_timeout_handler handler, void *arg) {
    ORYN_ASSERT_CORE_LOCKED();
    for (sys_timeout_entry **link = &timeouts.next_timeout; *link != nullptr;
         link = &(*link)->next) {
        sys_timeout_entry *t = *link;
        if (t->handler == handler && t->arg == arg) {
            *link = t->next;
            memp_free(MEMP_SYS_TIMEOUT, t);
            return;
        }
    }
}

void sys_check_timeouts(void) {
    ORYN_ASSERT_CORE_LOCKED();
    // Read once: a handler that enters a timeout for a time after `now`
    // leaves it for the next call, so one call cannot loop for ever.
    const std::uint32_t now = sys_now();
    for (;;) {
        sys_timeout_entry *t = timeouts.next_timeout;
        if (t == nullptr || !time_reached(t->time, now)) return;
        timeouts.next_timeout = t->next;
        const sys_timeout_handler handler = t->handler;
        void *const arg = t->arg;
        timeouts.current_due_time = t->time;
        if (handler != nullptr) {
            ORYN_DEBUGF(TIMERS_DEBUG | ORYN_DBG_TRACE,
                        ("sct calling h=%s t=%u arg=%p\n", name_of(t),
                         static_cast<unsigned>(sys_now() - t->time), arg));
        }
        // Back to the pool before the handler runs, so that it can re-enter
        // itself even when the pool is down to this one record.
        memp_free(MEMP_SYS_TIMEOUT, t);
        if (handler != nullptr) handler(arg);
    }
}

std::uint32_t sys_timeouts_sleeptime(void) {
    ORYN_ASSERT_CORE_LOCKED();
    if (timeouts.next_timeout == nullptr) return SYS_TIMEOUTS_SLEEPTIME_INFINITE;
    const std::int32_t left = time_diff(timeouts.next_timeout->time, sys_now());
    return left <= 0 ? 0 : static_cast<std::uint32_t>(left);
}

void sys_restart_timeouts(void) {
    if (timeouts.next_timeout == nullptr) return;
    const std::uint32_t shift = sys_now() - timeouts.next_timeout->time;
    for (sys_timeout_entry *t = timeouts.next_timeout; t != nullptr; t = t->next)
        t->time += shift;
    oryn::tcpip_timeouts_head_changed();
}

void tcp_timer_needed(void) {
    ORYN_ASSERT_CORE_LOCKED();
    if (!timeouts.tcpip_tcp_timer_active && oryn::tcp_lists_busy()) {
        timeouts.tcpip_tcp_timer_active = 1;
        enter_timeout(kTcpTimerIntervalMs, tcpip_tcp_timer, nullptr, "tcpip_tcp_timer");
    }
}

void tcpip_tcp_timer(void *arg) {
    (void)arg;
    tcp_tmr();
    if (oryn::tcp_lists_busy()) {
        enter_timeout(kTcpTimerIntervalMs, tcpip_tcp_timer, nullptr, "tcpip_tcp_timer");
    } else {
        timeouts.tcpip_tcp_timer_active = 0;
    }
}

sys_timeout_entry **sys_timeouts_get_next_timeout(void) {
    return &timeouts.next_timeout;
}

} // extern "C"

namespace oryn {

void sys_timeouts_clear() {
    ORYN_ASSERT_CORE_LOCKED();
    while (sys_timeout_entry *t = timeouts.next_timeout) {
        timeouts.next_timeout = t->next;
        memp_free(MEMP_SYS_TIMEOUT, t);
    }
    timeouts.tcpip_tcp_timer_active = 0;
}

} // namespace oryn
