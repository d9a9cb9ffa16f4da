/* The system layer: semaphores, mutexes, mailboxes, threads, the
 * millisecond clock, the protection region, the core lock and random bits.
 * The library configuration implements it on the host's threads; the
 * self-check configuration on plain counters and a simulated clock. */
#ifndef ORYN_SYS_H
#define ORYN_SYS_H

#include "oryn/arch.h"
#include "oryn/err.h"

ORYN_EXTERN_C_BEGIN

#define SYS_TIMED_OUT 0xFFFFFFFFUL
#define SYS_ARCH_TIMEOUT SYS_TIMED_OUT
#define SYS_MBOX_NULL NULL
#define SYS_MBOX_EMPTY SYS_TIMED_OUT

#if !ORYN_SELFCHECK
/* Most ring slots of a mailbox; one is kept free, so 99 messages fit. */
#define SYS_MBOX_SIZE 100

typedef struct sys_sem {
    void *sem; /* host semaphore object; NULL when absent */
} sys_sem_t;

typedef struct sys_mutex {
    void *mut; /* host mutex object; NULL when absent */
} sys_mutex_t;

typedef struct sys_mbox {
    void *sem; /* host object counting queued messages and free slots; NULL when absent */
    /* The ring, from the stack's heap: none until the first post, then grown
     * in steps up to SYS_MBOX_SIZE slots as messages queue up, so an idle
     * mailbox costs no ring. Changed only under the protection region. */
    void **q_mem;
    uint32_t write_index; /* slot of the next post */
    uint32_t read_index;  /* slot of the next fetch; equal to write_index when empty */
    uint32_t slots;       /* slots of q_mem now; 0 without a ring */
} sys_mbox_t;

typedef uint32_t sys_thread_t;
#else
typedef int32_t sys_sem_t;   /* 0 absent; n counts stored as n + 1 */
typedef int32_t sys_mutex_t; /* 0 absent, 1 free, 2 held */

typedef struct sys_mbox {
    struct sys_mbox *sem; /* its own address while it exists */
    void **q_mem;
    uint32_t write_index;
    uint32_t read_index;
    int32_t size;
    int32_t used;
} sys_mbox_t;

typedef uint32_t sys_thread_t;
#endif

/* The identifier sys_thread_new returns, under its descriptive name. */
typedef sys_thread_t sys_thread_id;

typedef int sys_prot_t;
typedef void (*oryn_thread_fn)(void *arg);

/* Start-up and time */
ORYN_API void sys_init(void);
ORYN_API uint32_t sys_now(void);
ORYN_API uint32_t sys_jiffies(void);
ORYN_API uint32_t oryn_port_rand(void);
ORYN_API void sys_msleep(uint32_t ms);

/* Semaphores */
ORYN_API err_t sys_sem_new(sys_sem_t *sem, uint8_t count);
ORYN_API void sys_sem_free(sys_sem_t *sem);
ORYN_API void sys_sem_signal(sys_sem_t *sem);
ORYN_API uint32_t sys_arch_sem_wait(sys_sem_t *sem, uint32_t timeout);
ORYN_API int sys_sem_valid(sys_sem_t *sem);
ORYN_API void sys_sem_invalidate(sys_sem_t *sem);
#define sys_sem_wait(sem) sys_arch_sem_wait((sem), 0)
#define sys_sem_set_invalid(sem) sys_sem_invalidate(sem)

/* Mutexes */
ORYN_API err_t sys_mutex_new(sys_mutex_t *mutex);
ORYN_API void sys_mutex_free(sys_mutex_t *mutex);
ORYN_API void sys_mutex_lock(sys_mutex_t *mutex);
ORYN_API void sys_mutex_unlock(sys_mutex_t *mutex);
ORYN_API int sys_mutex_valid(sys_mutex_t *mutex);
ORYN_API void sys_mutex_invalidate(sys_mutex_t *mutex);

/* Mailboxes */
ORYN_API err_t sys_mbox_new(sys_mbox_t *mbox, int size);
ORYN_API void sys_mbox_free(sys_mbox_t *mbox);
ORYN_API void sys_mbox_post(sys_mbox_t *mbox, void *msg);
ORYN_API err_t sys_mbox_trypost(sys_mbox_t *mbox, void *msg);
ORYN_API err_t sys_mbox_trypost_fromisr(sys_mbox_t *mbox, void *msg);
ORYN_API uint32_t sys_arch_mbox_fetch(sys_mbox_t *mbox, void **msg, uint32_t timeout);
ORYN_API uint32_t sys_arch_mbox_tryfetch(sys_mbox_t *mbox, void **msg);
ORYN_API int sys_mbox_valid(sys_mbox_t *mbox);
ORYN_API void sys_mbox_invalidate(sys_mbox_t *mbox);
#define sys_mbox_fetch(mbox, msg) sys_arch_mbox_fetch((mbox), (msg), 0)
#define sys_mbox_set_invalid(mbox) sys_mbox_invalidate(mbox)

/* Threads */
ORYN_API sys_thread_t sys_thread_new(const char *name, oryn_thread_fn function, void *arg,
                                     int stacksize, int prio);

/* Protection region: brief, process-wide, nests on one thread. */
ORYN_API sys_prot_t sys_arch_protect(void);
ORYN_API void sys_arch_unprotect(sys_prot_t pval);
#if ORYN_SELFCHECK
#define SYS_ARCH_DECL_PROTECT(lev)
#define SYS_ARCH_PROTECT(lev)
#define SYS_ARCH_UNPROTECT(lev)
#else
#define SYS_ARCH_DECL_PROTECT(lev) sys_prot_t lev
#define SYS_ARCH_PROTECT(lev) lev = sys_arch_protect()
#define SYS_ARCH_UNPROTECT(lev) sys_arch_unprotect(lev)
#endif

/* The core lock (created by tcpip_init). */
ORYN_API extern sys_mutex_t lock_tcpip_core;
#if ORYN_SELFCHECK
#define LOCK_TCPIP_CORE() sys_mutex_lock(&lock_tcpip_core)
#define UNLOCK_TCPIP_CORE() sys_mutex_unlock(&lock_tcpip_core)
#define ORYN_ASSERT_CORE_LOCKED()
#define ORYN_MARK_TCPIP_THREAD()
#else
ORYN_API void sys_lock_tcpip_core(void);
ORYN_API void sys_unlock_tcpip_core(void);
ORYN_API void sys_mark_tcpip_thread(void);
ORYN_API void sys_check_core_locking(void);
#define LOCK_TCPIP_CORE() sys_lock_tcpip_core()
#define UNLOCK_TCPIP_CORE() sys_unlock_tcpip_core()
#define ORYN_ASSERT_CORE_LOCKED() sys_check_core_locking()
#define ORYN_MARK_TCPIP_THREAD() sys_mark_tcpip_thread()
#endif

#if ORYN_SELFCHECK
/* Simulated layer only. */
typedef int (*sys_arch_waiter_fn)(sys_sem_t *sem, sys_mbox_t *mbox);
ORYN_API extern uint32_t sim_now_ms;
ORYN_API void sys_arch_set_waiter(sys_arch_waiter_fn waiter);
ORYN_API sys_sem_t *sys_thread_sem_get(void);
ORYN_API void sys_thread_sem_alloc(void);
ORYN_API void sys_thread_sem_free(void);
#endif

ORYN_EXTERN_C_END

#endif
