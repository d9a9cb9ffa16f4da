/** @file
 * One-shot timeouts and the cyclic timer table. Every timeout lives in one
 * list sorted by its absolute due time on the wrapping millisecond clock
 * sys_now(); the core thread (or whoever holds the core lock and calls
 * sys_check_timeouts) runs them. Periodic protocol work re-enters itself
 * through oryn_cyclic_timer. */
#ifndef ORYN_TIMEOUTS_H
#define ORYN_TIMEOUTS_H

#include "oryn/arch.h"

ORYN_EXTERN_C_BEGIN

/** The largest 32-bit value (as in oryn/def.h). */
#define ORYN_UINT32_MAX 0xFFFFFFFFUL
/** Longest delay sys_timeout accepts: a quarter of the clock's range, so
 * that the signed difference of any two pending due times stays valid. */
#define SYS_TIMEOUT_MAX_MS (ORYN_UINT32_MAX / 4)

/** sys_timeouts_sleeptime() when nothing is pending. */
#define SYS_TIMEOUTS_SLEEPTIME_INFINITE 0xFFFFFFFFUL

/** A timeout's handler; runs once, on the core thread with the core lock
 * held. */
typedef void (*sys_timeout_handler)(void *arg);
/** A cyclic timer's handler; core thread, core lock held. */
typedef void (*oryn_cyclic_timer_handler)(void);

/** One pending timeout: an element of the MEMP_SYS_TIMEOUT pool. */
struct sys_timeout_entry {
    struct sys_timeout_entry *next; /**< next due */
    uint32_t time;                  /**< absolute due time in sys_now() milliseconds */
    sys_timeout_handler handler;    /**< what runs */
    void *arg;                      /**< its argument */
#if ORYN_TIMER_NAMES
    const char *handler_name; /**< the handler's name, for traces */
#endif
};

/** One row of the cyclic timer table. */
struct cyclic_timer_entry {
    uint32_t interval_ms;              /**< period */
    oryn_cyclic_timer_handler handler; /**< what runs */
#if ORYN_TIMER_NAMES
    const char *handler_name; /**< the handler's name, for traces */
#endif
};

/** The cyclic timers of the built modules (ARP, reassembly, DHCP, ACD, ...). */
ORYN_API extern const struct cyclic_timer_entry oryn_cyclic_timers[];
/** The rows of oryn_cyclic_timers. */
ORYN_API extern const int oryn_num_cyclic_timers;

/** Called last by oryn_init: starts every cyclic timer but the TCP timer.
 * Core lock. */
ORYN_API void sys_timeouts_init(void);

#if ORYN_TIMER_NAMES
/** sys_timeout recording the handler's name for traces.
 * @param msecs the delay; @param handler, arg what runs; @param handler_name
 *        its name. Core lock. */
ORYN_API void sys_timeout_debug(uint32_t msecs, sys_timeout_handler handler, void *arg,
                                const char *handler_name);
/** Runs `handler(arg)` once, `msecs` ms from now (timeouts due at the same
 * time run in the order they were set).
 * @param msecs the delay, at most SYS_TIMEOUT_MAX_MS (else an assertion);
 * @param handler, arg what runs. An empty MEMP_SYS_TIMEOUT pool fails an
 *        assertion. Core lock. */
ORYN_API void sys_timeout(uint32_t msecs, sys_timeout_handler handler, void *arg);
/** sys_timeout with the handler's name recorded. */
#define sys_timeout(msecs, handler, arg) sys_timeout_debug((msecs), (handler), (arg), #handler)
#else
/** Runs `handler(arg)` once, `msecs` ms from now (without handler names).
 * @param msecs the delay, at most SYS_TIMEOUT_MAX_MS; @param handler, arg what
 *        runs. Core lock. */
ORYN_API void sys_timeout(uint32_t msecs, sys_timeout_handler handler, void *arg);
#endif

/** Cancels the first pending timeout with this handler and argument (none:
 * nothing).
 * @param handler, arg the timeout. Core lock. */
ORYN_API void sys_untimeout(sys_timeout_handler handler, void *arg);
/** Runs every timeout that is due (the core thread calls it; a host loop
 * without the core thread may too). Core lock. */
ORYN_API void sys_check_timeouts(void);
/** Milliseconds until the next timeout is due (0 when overdue).
 * @return the time, or SYS_TIMEOUTS_SLEEPTIME_INFINITE when none is
 *         pending. Core lock. */
ORYN_API uint32_t sys_timeouts_sleeptime(void);
/** Shifts every pending timeout so the first is due now, keeping their
 * spacing (after the clock stood still). Core lock. */
ORYN_API void sys_restart_timeouts(void);

/** Handler of one cyclic table row (arg: the row); entered by
 * sys_timeouts_init, never called directly. Runs the row's handler and sets
 * itself again.
 * @param arg the row. */
ORYN_API void oryn_cyclic_timer(void *arg);

/** Starts the TCP timer (every 250 ms) while TCP has active or TIME_WAIT
 * control blocks; does nothing when it runs already. Core lock. */
ORYN_API void tcp_timer_needed(void);
/** The TCP timer's handler: tcp_tmr, then sets itself again while TCP has
 * blocks to serve.
 * @param arg unused. */
ORYN_API void tcpip_tcp_timer(void *arg);

/** The head of the pending list, for test fixtures that set the list aside
 * and for tools that inspect it.
 * @return the head's address. Core lock. */
ORYN_API struct sys_timeout_entry **sys_timeouts_get_next_timeout(void);

ORYN_EXTERN_C_END

#endif
