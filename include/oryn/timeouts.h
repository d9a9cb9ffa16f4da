/* One-shot timeouts and the cyclic timer table. Every timeout lives in one
 * list sorted by its absolute due time on the wrapping millisecond clock
 * sys_now(); the core thread (or whoever holds the core lock and calls
 * sys_check_timeouts) runs them. Periodic protocol work re-enters itself
 * through oryn_cyclic_timer. */
#ifndef ORYN_TIMEOUTS_H
#define ORYN_TIMEOUTS_H

#include "oryn/arch.h"

ORYN_EXTERN_C_BEGIN

/* Longest delay sys_timeout accepts: a quarter of the clock's range, so
 * that the signed difference of any two pending due times stays valid. */
#define ORYN_UINT32_MAX 0xFFFFFFFFUL
#define SYS_TIMEOUT_MAX_MS (ORYN_UINT32_MAX / 4)

/* sys_timeouts_sleeptime() when nothing is pending. */
#define SYS_TIMEOUTS_SLEEPTIME_INFINITE 0xFFFFFFFFUL

typedef void (*sys_timeout_handler)(void *arg);
typedef void (*oryn_cyclic_timer_handler)(void);

/* One pending timeout: an element of the MEMP_SYS_TIMEOUT pool. */
struct sys_timeout_entry {
    struct sys_timeout_entry *next;
    uint32_t time; /* absolute due time in sys_now() milliseconds */
    sys_timeout_handler handler;
    void *arg;
#if ORYN_TIMER_NAMES
    const char *handler_name;
#endif
};

/* One row of the cyclic timer table. */
struct cyclic_timer_entry {
    uint32_t interval_ms;
    oryn_cyclic_timer_handler handler;
#if ORYN_TIMER_NAMES
    const char *handler_name;
#endif
};

ORYN_API extern const struct cyclic_timer_entry oryn_cyclic_timers[];
ORYN_API extern const int oryn_num_cyclic_timers;

/* Called last by oryn_init: starts every cyclic timer but the TCP timer. */
ORYN_API void sys_timeouts_init(void);

#if ORYN_TIMER_NAMES
ORYN_API void sys_timeout_debug(uint32_t msecs, sys_timeout_handler handler, void *arg,
                                const char *handler_name);
/* The same without a name, for callers that cannot use the macro. */
ORYN_API void sys_timeout(uint32_t msecs, sys_timeout_handler handler, void *arg);
#define sys_timeout(msecs, handler, arg) sys_timeout_debug((msecs), (handler), (arg), #handler)
#else
ORYN_API void sys_timeout(uint32_t msecs, sys_timeout_handler handler, void *arg);
#endif

ORYN_API void sys_untimeout(sys_timeout_handler handler, void *arg);
ORYN_API void sys_check_timeouts(void);
ORYN_API uint32_t sys_timeouts_sleeptime(void);
ORYN_API void sys_restart_timeouts(void);

/* Handler of one cyclic table row (arg: the row); entered by
 * sys_timeouts_init, never called directly. */
ORYN_API void oryn_cyclic_timer(void *arg);

/* The on-demand TCP timer: tcp_timer_needed starts it while TCP has active
 * or TIME-WAIT control blocks; tcpip_tcp_timer is its handler. */
ORYN_API void tcp_timer_needed(void);
ORYN_API void tcpip_tcp_timer(void *arg);

/* The head of the pending list, for test fixtures that set the list aside
 * and for tools that inspect it. Touch it only with the core lock held. */
ORYN_API struct sys_timeout_entry **sys_timeouts_get_next_timeout(void);

ORYN_EXTERN_C_END

#endif
