/** @file
 * The system layer: semaphores, mutexes, mailboxes, threads, the
 * millisecond clock, the protection region, the core lock and random bits.
 * The library configuration implements it on the host's threads; the
 * self-check configuration on plain counters and a simulated clock. */
#ifndef ORYN_SYS_H
#define ORYN_SYS_H

#include "oryn/arch.h"
#include "oryn/err.h"

ORYN_EXTERN_C_BEGIN

/** What a timed wait returns when its time ran out. */
#define SYS_TIMED_OUT 0xFFFFFFFFUL
/** Same as SYS_TIMED_OUT. */
#define SYS_ARCH_TIMEOUT SYS_TIMED_OUT
/** A null mailbox pointer. */
#define SYS_MBOX_NULL NULL
/** What sys_arch_mbox_tryfetch returns for an empty mailbox. */
#define SYS_MBOX_EMPTY SYS_TIMED_OUT

#if !ORYN_SELFCHECK
/** Most ring slots of a mailbox; one is kept free, so 99 messages fit. */
#define SYS_MBOX_SIZE 100

/** A counting semaphore (library: a host object). */
typedef struct sys_sem {
    void *sem; /**< host semaphore object; NULL when absent */
} sys_sem_t;

/** A mutex (library: a host object; the core lock nests for its holder). */
typedef struct sys_mutex {
    void *mut; /**< host mutex object; NULL when absent */
} sys_mutex_t;

/** A mailbox: a ring of message pointers with a host object counting
 * messages and free slots. */
typedef struct sys_mbox {
    void *sem; /**< host object counting queued messages and free slots; NULL when absent */
    /** The ring, from the stack's heap: none until the first post, then
     * grown in steps up to SYS_MBOX_SIZE slots as messages queue up, so an
     * idle mailbox costs no ring. Changed only under the protection region. */
    void **q_mem;
    uint32_t write_index; /**< slot of the next post */
    uint32_t read_index;  /**< slot of the next fetch; equal to write_index when empty */
    uint32_t slots;       /**< slots of q_mem now; 0 without a ring */
} sys_mbox_t;

/** A thread's identifier (the host's thread id). */
typedef uint32_t sys_thread_t;
#else
/** Self-check semaphore: 0 absent; n counts stored as n + 1. */
typedef int32_t sys_sem_t;
/** Self-check mutex: 0 absent, 1 free, 2 held. */
typedef int32_t sys_mutex_t;

/** Self-check mailbox: a ring on the simulated layer. */
typedef struct sys_mbox {
    struct sys_mbox *sem; /**< its own address while it exists */
    void **q_mem;         /**< the ring */
    uint32_t write_index; /**< slot of the next post */
    uint32_t read_index;  /**< slot of the next fetch */
    int32_t size;         /**< slots */
    int32_t used;         /**< messages queued */
} sys_mbox_t;

/** Self-check thread identifier. */
typedef uint32_t sys_thread_t;
#endif

/** The identifier sys_thread_new returns, under its descriptive name. */
typedef sys_thread_t sys_thread_id;

/** The value of a protection region (unused by the host layer; pass it back). */
typedef int sys_prot_t;
/** A thread's body, given its argument. */
typedef void (*oryn_thread_fn)(void *arg);

/** Starts the clock and the protection region and applies the debug
 * switches. Called by tcpip_init and oryn_init. Any thread. */
ORYN_API void sys_init(void);
/** Milliseconds since sys_init on a monotonic clock (wraps after 49 days;
 * compare with differences). Any thread. */
ORYN_API uint32_t sys_now(void);
/** Same as sys_now. Any thread. */
ORYN_API uint32_t sys_jiffies(void);
/** 32 random bits from the host's cryptographic source (failure stops the
 * process). Any thread. */
ORYN_API uint32_t oryn_port_rand(void);
/** Sleeps `ms` milliseconds (0: returns at once). Any thread; a core lock
 * held stays held meanwhile, so the core waits too.
 * @param ms the time. */
ORYN_API void sys_msleep(uint32_t ms);

/** Creates a semaphore with `count` tokens.
 * @param sem the record; @param count the tokens.
 * @return ERR_OK (a host failure stops the process). Any thread. */
ORYN_API err_t sys_sem_new(sys_sem_t *sem, uint8_t count);
/** Frees a semaphore nobody waits on.
 * @param sem the record. Any thread. */
ORYN_API void sys_sem_free(sys_sem_t *sem);
/** Adds a token, waking one waiter.
 * @param sem the semaphore. Any thread. */
ORYN_API void sys_sem_signal(sys_sem_t *sem);
/** Takes a token, waiting up to `timeout` ms (0: for ever).
 * @param sem the semaphore; @param timeout the limit.
 * @return the ms waited (0 when one was there), or SYS_TIMED_OUT. Any thread
 *         outside the protection region. */
ORYN_API uint32_t sys_arch_sem_wait(sys_sem_t *sem, uint32_t timeout);
/** 1 when the record holds a semaphore. @param sem the record. */
ORYN_API int sys_sem_valid(sys_sem_t *sem);
/** Marks the record as holding none (after sys_sem_free).
 * @param sem the record. */
ORYN_API void sys_sem_invalidate(sys_sem_t *sem);
/** Waits for a token for ever. */
#define sys_sem_wait(sem) sys_arch_sem_wait((sem), 0)
/** Same as sys_sem_invalidate. */
#define sys_sem_set_invalid(sem) sys_sem_invalidate(sem)

/** Creates a mutex.
 * @param mutex the record. @return ERR_OK (a host failure stops the
 *        process). Any thread. */
ORYN_API err_t sys_mutex_new(sys_mutex_t *mutex);
/** Frees an unlocked mutex. @param mutex the record. */
ORYN_API void sys_mutex_free(sys_mutex_t *mutex);
/** Locks, waiting as long as it takes. @param mutex the mutex. Any thread. */
ORYN_API void sys_mutex_lock(sys_mutex_t *mutex);
/** Unlocks (only its holder; anything else fails an assertion).
 * @param mutex the mutex. */
ORYN_API void sys_mutex_unlock(sys_mutex_t *mutex);
/** 1 when the record holds a mutex. @param mutex the record. */
ORYN_API int sys_mutex_valid(sys_mutex_t *mutex);
/** Marks the record as holding none. @param mutex the record. */
ORYN_API void sys_mutex_invalidate(sys_mutex_t *mutex);

/** Creates a mailbox (library: room for SYS_MBOX_SIZE - 1 messages; its
 * ring comes from the stack's heap as messages queue up).
 * @param mbox the record; @param size ignored by the library.
 * @return ERR_OK (a host failure stops the process). Any thread. */
ORYN_API err_t sys_mbox_new(sys_mbox_t *mbox, int size);
/** Frees a mailbox; messages still in it are the caller's to drain first.
 * @param mbox the record. */
ORYN_API void sys_mbox_free(sys_mbox_t *mbox);
/** Posts a message, waiting for a free slot (and, in the library, for the
 * heap if the ring must grow and the heap is exhausted).
 * @param mbox the mailbox; @param msg the message (not NULL for the core's
 *        mailbox). Any thread outside the protection region. */
ORYN_API void sys_mbox_post(sys_mbox_t *mbox, void *msg);
/** Posts without waiting.
 * @param mbox the mailbox; @param msg the message.
 * @return ERR_OK, ERR_NOMEM when full (or when the heap cannot grow the
 *         ring; the mailbox is then unchanged). Any thread. */
ORYN_API err_t sys_mbox_trypost(sys_mbox_t *mbox, void *msg);
/** sys_mbox_trypost (there are no interrupts on a host).
 * @param mbox the mailbox; @param msg the message. @return as
 *        sys_mbox_trypost. */
ORYN_API err_t sys_mbox_trypost_fromisr(sys_mbox_t *mbox, void *msg);
/** Takes the next message, waiting up to `timeout` ms (0: for ever).
 * @param mbox the mailbox; @param msg receives it (NULL on time-out), may be
 *        NULL. @param timeout the limit.
 * @return the ms waited, or SYS_TIMED_OUT. Any thread outside the
 *         protection region. */
ORYN_API uint32_t sys_arch_mbox_fetch(sys_mbox_t *mbox, void **msg, uint32_t timeout);
/** Takes the next message without waiting.
 * @param mbox the mailbox; @param msg receives it.
 * @return 0, or SYS_MBOX_EMPTY. Any thread. */
ORYN_API uint32_t sys_arch_mbox_tryfetch(sys_mbox_t *mbox, void **msg);
/** 1 when the record holds a mailbox. @param mbox the record. */
ORYN_API int sys_mbox_valid(sys_mbox_t *mbox);
/** Marks the record as holding none. @param mbox the record. */
ORYN_API void sys_mbox_invalidate(sys_mbox_t *mbox);
/** Takes the next message, waiting for ever. */
#define sys_mbox_fetch(mbox, msg) sys_arch_mbox_fetch((mbox), (msg), 0)
/** Same as sys_mbox_invalidate. */
#define sys_mbox_set_invalid(mbox) sys_mbox_invalidate(mbox)

/** Starts a host thread running `function(arg)` and waits until it runs.
 * @param name its name (shown by the host where it can); @param function,
 *        arg what it runs; @param stacksize, prio ignored (the host's
 *        defaults).
 * @return its identifier (a host failure stops the process). Any thread. */
ORYN_API sys_thread_t sys_thread_new(const char *name, oryn_thread_fn function, void *arg,
                                     int stacksize, int prio);

/** Enters the protection region: brief, process-wide, nests on one thread.
 * Never wait, sleep or call the core inside.
 * @return a value for sys_arch_unprotect. Any thread. */
ORYN_API sys_prot_t sys_arch_protect(void);
/** Leaves the protection region (the outermost leave releases it).
 * @param pval the value sys_arch_protect returned. */
ORYN_API void sys_arch_unprotect(sys_prot_t pval);
#if ORYN_SELFCHECK
/** Self-check: nothing (one thread). */
#define SYS_ARCH_DECL_PROTECT(lev)
/** Self-check: nothing. */
#define SYS_ARCH_PROTECT(lev)
/** Self-check: nothing. */
#define SYS_ARCH_UNPROTECT(lev)
#else
/** Declares the variable a protection region needs. */
#define SYS_ARCH_DECL_PROTECT(lev) sys_prot_t lev
/** Enters the protection region (sys_arch_protect). */
#define SYS_ARCH_PROTECT(lev) lev = sys_arch_protect()
/** Leaves it (sys_arch_unprotect). */
#define SYS_ARCH_UNPROTECT(lev) sys_arch_unprotect(lev)
#endif

/** The core lock (created by tcpip_init). Take it with LOCK_TCPIP_CORE to
 * call the core from an application thread. */
ORYN_API extern sys_mutex_t lock_tcpip_core;
#if ORYN_SELFCHECK
/** Self-check: takes the core lock. */
#define LOCK_TCPIP_CORE() sys_mutex_lock(&lock_tcpip_core)
/** Self-check: releases the core lock. */
#define UNLOCK_TCPIP_CORE() sys_mutex_unlock(&lock_tcpip_core)
/** Self-check: no check. */
#define ORYN_ASSERT_CORE_LOCKED()
/** Self-check: nothing. */
#define ORYN_MARK_TCPIP_THREAD()
#else
/** Takes the core lock and records the holder; nests. Any thread. */
ORYN_API void sys_lock_tcpip_core(void);
/** Releases one level of the core lock (only its holder). */
ORYN_API void sys_unlock_tcpip_core(void);
/** Records the calling thread as the core thread (tcpip_init's thread does). */
ORYN_API void sys_mark_tcpip_thread(void);
/** The check behind ORYN_ASSERT_CORE_LOCKED. */
ORYN_API void sys_check_core_locking(void);
/** Takes the core lock (nests for its holder). */
#define LOCK_TCPIP_CORE() sys_lock_tcpip_core()
/** Releases one level of the core lock. */
#define UNLOCK_TCPIP_CORE() sys_unlock_tcpip_core()
/** Fails an assertion when the caller does not hold the core lock (with
 * ORYN_CORE_LOCK_CHECK, once the core thread runs). */
#define ORYN_ASSERT_CORE_LOCKED() sys_check_core_locking()
/** Records the calling thread as the core thread. */
#define ORYN_MARK_TCPIP_THREAD() sys_mark_tcpip_thread()
#endif

#if ORYN_SELFCHECK
/** Self-check: called when a wait would block, to run the simulation until
 * the semaphore or mailbox has something; returns nonzero when it does. */
typedef int (*sys_arch_waiter_fn)(sys_sem_t *sem, sys_mbox_t *mbox);
/** Self-check: the simulated clock, ms. */
ORYN_API extern uint32_t sim_now_ms;
/** Self-check: installs the waiter. @param waiter the function. */
ORYN_API void sys_arch_set_waiter(sys_arch_waiter_fn waiter);
/** Self-check: the calling thread's own semaphore. */
ORYN_API sys_sem_t *sys_thread_sem_get(void);
/** Self-check: creates the calling thread's semaphore. */
ORYN_API void sys_thread_sem_alloc(void);
/** Self-check: frees it. */
ORYN_API void sys_thread_sem_free(void);
#endif

ORYN_EXTERN_C_END

#endif
