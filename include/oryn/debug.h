/* Assertions, argument checks and debug messages.
 * A failed assertion prints one line, flushes all output and aborts. An
 * argument check does the same in the library configuration; in the
 * self-check configuration it prints the line and the caller returns its
 * documented error value. */
#ifndef ORYN_DEBUG_H
#define ORYN_DEBUG_H

#include "oryn/arch.h"

ORYN_EXTERN_C_BEGIN

/* Prints "Assertion \"msg\" failed at line N in path", flushes, aborts. */
ORYN_API ORYN_NORETURN void oryn_assert_fail(const char *msg, int line, const char *file);
/* Prints the same line; aborts only when argument checks are fatal. */
ORYN_API void oryn_error_check_fail(const char *msg, int line, const char *file);

/* Source path relative to the source tree, without extension; the build
 * defines it per file. */
#ifndef ORYN_FILE
#define ORYN_FILE __FILE__
#endif

#define ORYN_ASSERT(message, assertion)                                                            \
    do {                                                                                           \
        if (!(assertion)) oryn_assert_fail((message), __LINE__, ORYN_FILE);                        \
    } while (0)

/* Prints the argument-check line and never stops the program: for checks
 * an application reaches through ordinary use. */
ORYN_API void oryn_error_check_note(const char *msg, int line, const char *file);

/* Argument check at an interface: `handler` (e.g. `return ERR_ARG`) runs when
 * the check fails and is not fatal. */
#define ORYN_ERROR(message, expression, handler)                                                   \
    do {                                                                                           \
        if (!(expression)) {                                                                       \
            oryn_error_check_fail((message), __LINE__, ORYN_FILE);                                 \
            handler;                                                                               \
        }                                                                                          \
    } while (0)

#define ORYN_ERROR_NOTE(message, expression, handler)                                              \
    do {                                                                                           \
        if (!(expression)) {                                                                       \
            oryn_error_check_note((message), __LINE__, ORYN_FILE);                                 \
            handler;                                                                               \
        }                                                                                          \
    } while (0)

/* Debug message flag word: kind bits, a module-on bit and a severity. */
#define ORYN_DBG_ON 0x80U
#define ORYN_DBG_TRACE 0x40U
#define ORYN_DBG_STATE 0x20U
#define ORYN_DBG_FRESH 0x10U
#define ORYN_DBG_HALT 0x08U
#define ORYN_DBG_LEVEL_ALL 0x00U
#define ORYN_DBG_LEVEL_WARNING 0x01U
#define ORYN_DBG_LEVEL_SERIOUS 0x02U
#define ORYN_DBG_LEVEL_SEVERE 0x03U

/* Every module's switch word; the run-time switch is chosen by file name. */
#define ORYN_MODULE_DEBUG ORYN_DBG_ON
#define MEM_DEBUG ORYN_MODULE_DEBUG
#define MEMP_DEBUG ORYN_MODULE_DEBUG
#define PBUF_DEBUG ORYN_MODULE_DEBUG
#define TIMERS_DEBUG ORYN_MODULE_DEBUG
#define TCPIP_DEBUG ORYN_MODULE_DEBUG
#define NETIF_DEBUG ORYN_MODULE_DEBUG
#define ETHARP_DEBUG ORYN_MODULE_DEBUG
#define IP_DEBUG ORYN_MODULE_DEBUG
#define ICMP_DEBUG ORYN_MODULE_DEBUG
#define INET_DEBUG ORYN_MODULE_DEBUG
#define UDP_DEBUG ORYN_MODULE_DEBUG
#define IGMP_DEBUG ORYN_MODULE_DEBUG
#define RAW_DEBUG ORYN_MODULE_DEBUG
#define SYS_DEBUG ORYN_MODULE_DEBUG
#define API_LIB_DEBUG ORYN_MODULE_DEBUG
#define API_MSG_DEBUG ORYN_MODULE_DEBUG
#define SOCKETS_DEBUG ORYN_MODULE_DEBUG
#define DHCP_DEBUG ORYN_MODULE_DEBUG
#define ACD_DEBUG ORYN_MODULE_DEBUG

ORYN_API int _oryn_debug_start(unsigned flags, const char *path, unsigned line);
ORYN_API void _oryn_printf(const char *format, ...) ORYN_PRINTF_LIKE(1, 2);
ORYN_API void _oryn_debug_end(void);

/* The kind bits of a flag word. */
#define ORYN_DBG_KINDS (ORYN_DBG_TRACE | ORYN_DBG_STATE | ORYN_DBG_FRESH | ORYN_DBG_HALT)

/* What the switches let through at all: ORYN_DBG_ON unless every message is
 * silenced, plus the kind bits whose switch is on; 0 when nothing can pass.
 * Kept by the configuration reader; whoever changes the switches in oryn_cfg
 * directly calls oryn_debug_switches_changed. */
ORYN_API extern unsigned oryn_debug_gate;
ORYN_API void oryn_debug_switches_changed(void);

/* Whether the gate lets a message with `flags` through to the module's own
 * switch: one test of one word, before any argument is evaluated. */
#define ORYN_DEBUG_GATE_OPEN(flags)                                                                \
    ((flags) != 0 && (~oryn_debug_gate & (((flags)&ORYN_DBG_KINDS) | ORYN_DBG_ON)) == 0)

/* Whether a message with `flags` from this source would print now: for code
 * that prints several messages in a row (header dumps), to ask once. */
ORYN_API int oryn_debug_enabled(unsigned flags, const char *path);

#if ORYN_DEBUG_MESSAGES
#define ORYN_DEBUG_ENABLED(flags)                                                                  \
    (ORYN_DEBUG_GATE_OPEN(flags) && oryn_debug_enabled((flags), ORYN_FILE))
#define ORYN_DEBUGF(flags, message)                                                                \
    do {                                                                                           \
        if (ORYN_DEBUG_GATE_OPEN(flags) && _oryn_debug_start((flags), ORYN_FILE, __LINE__)) {      \
            _oryn_printf message;                                                                  \
            _oryn_debug_end();                                                                     \
        }                                                                                          \
    } while (0)
#else
#define ORYN_DEBUG_ENABLED(flags) 0
/* Not built in; the arguments are still type-checked, then discarded. */
#define ORYN_DEBUGF(flags, message)                                                                \
    do {                                                                                           \
        if (0) _oryn_printf message;                                                               \
    } while (0)
#endif

ORYN_EXTERN_C_END

#endif
