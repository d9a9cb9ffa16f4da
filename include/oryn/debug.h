/** @file
 * Assertions, argument checks and debug messages.
 * A failed assertion prints one line, flushes all output and aborts. An
 * argument check does the same in the library configuration; in the
 * self-check configuration it prints the line and the caller returns its
 * documented error value. */
#ifndef ORYN_DEBUG_H
#define ORYN_DEBUG_H

#include "oryn/arch.h"

ORYN_EXTERN_C_BEGIN

/** Prints "Assertion \"msg\" failed at line N in path", flushes all output and
 * aborts.
 * @param msg the message; @param line, file where. Any thread. */
ORYN_API ORYN_NORETURN void oryn_assert_fail(const char *msg, int line, const char *file);
/** Prints the same line for a failed argument check; aborts only when
 * argument checks are fatal (ORYN_ERROR_CHECK_FATAL, the library).
 * @param msg the message; @param line, file where. Any thread. */
ORYN_API void oryn_error_check_fail(const char *msg, int line, const char *file);

/* Source path relative to the source tree, without extension; the build
 * defines it per file. */
#ifndef ORYN_FILE
/** Source path relative to the source tree, without extension; the build
 * defines it per file. */
#define ORYN_FILE __FILE__
#endif

/** Asserts `assertion`; a failure is oryn_assert_fail. */
#define ORYN_ASSERT(message, assertion)                                                            \
    do {                                                                                           \
        if (!(assertion)) oryn_assert_fail((message), __LINE__, ORYN_FILE);                        \
    } while (0)

/** Prints the argument-check line and never stops the program: for checks
 * an application reaches through ordinary use.
 * @param msg the message; @param line, file where. Any thread. */
ORYN_API void oryn_error_check_note(const char *msg, int line, const char *file);

/** Argument check at an interface: when `expression` is false,
 * oryn_error_check_fail, then `handler` (e.g. `return ERR_ARG`) runs where
 * the check is not fatal. */
#define ORYN_ERROR(message, expression, handler)                                                   \
    do {                                                                                           \
        if (!(expression)) {                                                                       \
            oryn_error_check_fail((message), __LINE__, ORYN_FILE);                                 \
            handler;                                                                               \
        }                                                                                          \
    } while (0)

/** ORYN_ERROR that only prints (oryn_error_check_note), then runs `handler`. */
#define ORYN_ERROR_NOTE(message, expression, handler)                                              \
    do {                                                                                           \
        if (!(expression)) {                                                                       \
            oryn_error_check_note((message), __LINE__, ORYN_FILE);                                 \
            handler;                                                                               \
        }                                                                                          \
    } while (0)

/** Debug flag word: the module's messages are on (its *_DEBUG value). */
#define ORYN_DBG_ON 0x80U
/** Kind bit: a trace of ordinary processing (debug.trace). */
#define ORYN_DBG_TRACE 0x40U
/** Kind bit: a state change (debug.state). */
#define ORYN_DBG_STATE 0x20U
/** Kind bit FRESH (printed with "(FRESH)" while debug.fresh is on). */
#define ORYN_DBG_FRESH 0x10U
/** Kind bit: a message marked HALT (printed with "(HALT)" while debug.halt
 * is on; it does not stop anything). */
#define ORYN_DBG_HALT 0x08U
/** Severity: any. */
#define ORYN_DBG_LEVEL_ALL 0x00U
/** Severity: warning. */
#define ORYN_DBG_LEVEL_WARNING 0x01U
/** Severity: serious. */
#define ORYN_DBG_LEVEL_SERIOUS 0x02U
/** Severity: severe. */
#define ORYN_DBG_LEVEL_SEVERE 0x03U

/** Every module's switch word; the run-time switch is chosen by file name. */
#define ORYN_MODULE_DEBUG ORYN_DBG_ON
/** Switch word of the heap. */
#define MEM_DEBUG ORYN_MODULE_DEBUG
/** Switch word of the pools. */
#define MEMP_DEBUG ORYN_MODULE_DEBUG
/** Switch word of packet buffers. */
#define PBUF_DEBUG ORYN_MODULE_DEBUG
/** Switch word of the timeouts. */
#define TIMERS_DEBUG ORYN_MODULE_DEBUG
/** Switch word of the core thread. */
#define TCPIP_DEBUG ORYN_MODULE_DEBUG
/** Switch word of the interfaces. */
#define NETIF_DEBUG ORYN_MODULE_DEBUG
/** Switch word of ARP. */
#define ETHARP_DEBUG ORYN_MODULE_DEBUG
/** Switch word of IP. */
#define IP_DEBUG ORYN_MODULE_DEBUG
/** Switch word of ICMP. */
#define ICMP_DEBUG ORYN_MODULE_DEBUG
/** Switch word of the checksum and address helpers. */
#define INET_DEBUG ORYN_MODULE_DEBUG
/** Switch word of UDP. */
#define UDP_DEBUG ORYN_MODULE_DEBUG
/** Switch word of IGMP. */
#define IGMP_DEBUG ORYN_MODULE_DEBUG
/** Switch word of raw IP. */
#define RAW_DEBUG ORYN_MODULE_DEBUG
/** Switch word of the system layer. */
#define SYS_DEBUG ORYN_MODULE_DEBUG
/** Switch word of the connection API's application side. */
#define API_LIB_DEBUG ORYN_MODULE_DEBUG
/** Switch word of the connection API's core side. */
#define API_MSG_DEBUG ORYN_MODULE_DEBUG
/** Switch word of the sockets. */
#define SOCKETS_DEBUG ORYN_MODULE_DEBUG
/** Switch word of the DHCP client. */
#define DHCP_DEBUG ORYN_MODULE_DEBUG
/** Switch word of conflict detection. */
#define ACD_DEBUG ORYN_MODULE_DEBUG

/** Behind ORYN_DEBUGF: decides from the run-time switches whether the
 * message prints and, if so, takes the debug output lock and writes the
 * message's prefix.
 * @param flags the flag word; @param path, line the source.
 * @return 1 to print (then _oryn_printf and _oryn_debug_end), 0 to skip.
 * Any thread. */
ORYN_API int _oryn_debug_start(unsigned flags, const char *path, unsigned line);
/** Writes the message's text (printf format) after _oryn_debug_start.
 * @param format the format, followed by its arguments. */
ORYN_API void _oryn_printf(const char *format, ...) ORYN_PRINTF_LIKE(1, 2);
/** Ends the message and releases the debug output lock. */
ORYN_API void _oryn_debug_end(void);
/** The three above in one call: prints the message when the switches let
 * it through. ORYN_DEBUGF calls only this, which keeps each message site to
 * one call (the sites are most of the code the messages cost).
 * @param flags the flag word; @param path, line the source; @param format
 * the format, followed by its arguments. Any thread. */
ORYN_API void _oryn_debug_message(unsigned flags, const char *path, unsigned line,
                                  const char *format, ...) ORYN_PRINTF_LIKE(4, 5);

/** The kind bits of a flag word. */
#define ORYN_DBG_KINDS (ORYN_DBG_TRACE | ORYN_DBG_STATE | ORYN_DBG_FRESH | ORYN_DBG_HALT)

/** What the switches let through at all: ORYN_DBG_ON unless every message is
 * silenced, plus the kind bits whose switch is on; 0 when nothing can pass.
 * Kept by the configuration reader. */
ORYN_API extern unsigned oryn_debug_gate;
/** Recomputes oryn_debug_gate; whoever changes the switches in oryn_cfg
 * directly calls it. Any thread. */
ORYN_API void oryn_debug_switches_changed(void);

/** Whether the gate lets a message with `flags` through to the module's own
 * switch: one test of one word, before any argument is evaluated. */
#define ORYN_DEBUG_GATE_OPEN(flags)                                                                \
    ((flags) != 0 && (~oryn_debug_gate & (((flags)&ORYN_DBG_KINDS) | ORYN_DBG_ON)) == 0)

/** Whether a message with `flags` from this source would print now: for code
 * that prints several messages in a row (header dumps), to ask once.
 * @param flags the flag word; @param path the source (NULL: none).
 * @return 1 or 0. Any thread. */
ORYN_API int oryn_debug_enabled(unsigned flags, const char *path);

#if ORYN_DEBUG_MESSAGES
/** oryn_debug_enabled for the current source file (0 when messages are not
 * built in). */
#define ORYN_DEBUG_ENABLED(flags)                                                                  \
    (ORYN_DEBUG_GATE_OPEN(flags) && oryn_debug_enabled((flags), ORYN_FILE))
/** The message's arguments without their parentheses. */
#define ORYN_DEBUG_ARGS_(...) __VA_ARGS__
/** Prints `message` (a parenthesised printf argument list) when the
 * switches let `flags` from this file through, in one call of
 * _oryn_debug_message; with messages not built in the arguments are
 * type-checked and discarded. */
#define ORYN_DEBUGF(flags, message)                                                                \
    do {                                                                                           \
        if (ORYN_DEBUG_GATE_OPEN(flags))                                                           \
            _oryn_debug_message((flags), ORYN_FILE, __LINE__, ORYN_DEBUG_ARGS_ message);           \
    } while (0)
#else
/** Messages are not built in: 0. */
#define ORYN_DEBUG_ENABLED(flags) 0
/** Messages are not built in: the arguments are type-checked, then discarded. */
#define ORYN_DEBUGF(flags, message)                                                                \
    do {                                                                                           \
        if (0) _oryn_printf message;                                                               \
    } while (0)
#endif

ORYN_EXTERN_C_END

#endif
