// The simulated system layer of the self-check program: one thread, no host
// objects. Semaphores and mutexes are counters, mailboxes are rings from the
// C heap, the clock is a variable the suites set, and a wait that cannot be
// met at once goes to an optional waiting callback. Read oryn/sys.h first.
#include "oryn/sys.h"

#include <cstdlib>

#include "oryn/debug.h"

extern "C" {
uint32_t sim_now_ms;
// The core lock: a plain mutex of this layer; its only effect is to catch
// nesting.
sys_mutex_t lock_tcpip_core;
}

namespace {

constexpr int32_t kDefaultMboxSize = 1024;
// Waiting-callback calls are counted up to here, so that a count never reads
// as SYS_TIMED_OUT.
constexpr uint32_t kMaxWaitCalls = SYS_TIMED_OUT - 1;

sys_arch_waiter_fn waiter = nullptr;
sys_sem_t thread_sem = 0;
uint32_t rand_state = 0x2545F491U;

sys_mbox_t *all_ones_mbox() {
    return reinterpret_cast<sys_mbox_t *>(~uintptr_t{0});
}

uint32_t count_call(uint32_t calls) {
    return calls < kMaxWaitCalls ? calls + 1 : calls;
}

void check_mbox(sys_mbox_t *q) {
    ORYN_ASSERT("q != SYS_MBOX_NULL", q != SYS_MBOX_NULL);
    ORYN_ASSERT("q->sem == q", q->sem == q);
    ORYN_ASSERT("q->q_mem != NULL", q->q_mem != nullptr);
    ORYN_ASSERT("q->used >= 0", q->used >= 0);
    ORYN_ASSERT("q->size > 0", q->size > 0);
}

uint32_t next_index(const sys_mbox_t *q, uint32_t index) {
    ++index;
    return index == static_cast<uint32_t>(q->size) ? 0 : index;
}

// Takes the message that the caller has seen queued.
void take_queued(sys_mbox_t *q, void **msg) {
    ORYN_ASSERT("got no message", sys_arch_mbox_tryfetch(q, msg) != SYS_TIMED_OUT);
}

} // namespace

// ---- start-up, clock, threads ----------------------------------------------------

extern "C" void sys_init(void) {}

extern "C" uint32_t sys_now(void) {
    return sim_now_ms;
}

extern "C" uint32_t sys_jiffies(void) {
    return sim_now_ms;
}

// Reproducible runs: a fixed-seed xorshift instead of host randomness.
extern "C" uint32_t oryn_port_rand(void) {
    rand_state ^= rand_state << 13;
    rand_state ^= rand_state >> 17;
    rand_state ^= rand_state << 5;
    return rand_state;
}

extern "C" sys_thread_t sys_thread_new(const char *name, oryn_thread_fn function, void *arg,
                                       int stacksize, int prio) {
    ORYN_UNUSED_ARG(name);
    ORYN_UNUSED_ARG(function);
    ORYN_UNUSED_ARG(arg);
    ORYN_UNUSED_ARG(stacksize);
    ORYN_UNUSED_ARG(prio);
    return 0;
}

extern "C" void sys_arch_set_waiter(sys_arch_waiter_fn callback) {
    waiter = callback;
}

extern "C" sys_prot_t sys_arch_protect(void) {
    return 0;
}

extern "C" void sys_arch_unprotect(sys_prot_t pval) {
    ORYN_UNUSED_ARG(pval);
}

// ---- semaphores ------------------------------------------------------------------

extern "C" err_t sys_sem_new(sys_sem_t *sem, uint8_t count) {
    ORYN_ASSERT("sem != NULL", sem != nullptr);
    *sem = static_cast<sys_sem_t>(count) + 1;
    return ERR_OK;
}

extern "C" void sys_sem_free(sys_sem_t *sem) {
    ORYN_ASSERT("sem != NULL", sem != nullptr);
    *sem = 0;
}

extern "C" void sys_sem_invalidate(sys_sem_t *sem) {
    ORYN_ASSERT("sem != NULL", sem != nullptr);
    *sem = 0;
}

extern "C" int sys_sem_valid(sys_sem_t *sem) {
    return sem != nullptr && *sem != 0;
}

extern "C" void sys_sem_signal(sys_sem_t *sem) {
    ORYN_ASSERT("sem != NULL", sem != nullptr);
    ORYN_ASSERT("*sem > 0", *sem > 0);
    ++*sem;
}

extern "C" uint32_t sys_arch_sem_wait(sys_sem_t *sem, uint32_t timeout) {
    ORYN_ASSERT("sem != NULL", sem != nullptr);
    ORYN_ASSERT("*sem > 0", *sem > 0);
    if (*sem > 1) {
        --*sem;
        return 0;
    }
    if (timeout != 0) {
        // A bounded wait gets one chance: a single call of the callback.
        if (waiter == nullptr) return SYS_TIMED_OUT;
        if (waiter(sem, nullptr) != 0) {
            ORYN_ASSERT("expecting a semaphore count but it's 0", *sem > 1);
        } else {
            ORYN_ASSERT("*sem > 0", *sem > 0);
            if (*sem == 1) return SYS_TIMED_OUT;
        }
        --*sem;
        return 1;
    }
    ORYN_ASSERT("cannot wait without waiting callback", waiter != nullptr);
    uint32_t calls = 0;
    do {
        const int answered = waiter(sem, nullptr);
        ORYN_ASSERT("*sem > 0", *sem > 0);
        ORYN_ASSERT("expecting a semaphore count but it's 0", answered == 0 || *sem > 1);
        calls = count_call(calls);
    } while (*sem == 1);
    --*sem;
    return calls;
}

// ---- mutexes ---------------------------------------------------------------------
// 0 not created, 1 free, 2 held: no owner and no nesting.

extern "C" err_t sys_mutex_new(sys_mutex_t *mutex) {
    ORYN_ASSERT("mutex != NULL", mutex != nullptr);
    *mutex = 1;
    return ERR_OK;
}

extern "C" void sys_mutex_free(sys_mutex_t *mutex) {
    ORYN_ASSERT("mutex != NULL", mutex != nullptr);
    ORYN_ASSERT("*mutex >= 1", *mutex >= 1);
    *mutex = 0;
}

extern "C" void sys_mutex_invalidate(sys_mutex_t *mutex) {
    ORYN_ASSERT("mutex != NULL", mutex != nullptr);
    *mutex = 0;
}

extern "C" int sys_mutex_valid(sys_mutex_t *mutex) {
    return mutex != nullptr && *mutex != 0;
}

extern "C" void sys_mutex_lock(sys_mutex_t *mutex) {
    ORYN_ASSERT("mutex != NULL", mutex != nullptr);
    ORYN_ASSERT("*mutex >= 1", *mutex == 1);
    *mutex = 2;
}

extern "C" void sys_mutex_unlock(sys_mutex_t *mutex) {
    ORYN_ASSERT("mutex != NULL", mutex != nullptr);
    ORYN_ASSERT("*mutex >= 1", *mutex >= 1);
    --*mutex;
    // It was not held.
    ORYN_ASSERT("*mutex >= 1", *mutex >= 1);
}

// ---- mailboxes -------------------------------------------------------------------
// A ring of `size` slots holds at most size - 1 messages: equal indices mean
// empty, so a post that would make them equal is refused by the try-post and
// fatal for the plain post.

extern "C" err_t sys_mbox_new(sys_mbox_t *mbox, int size) {
    ORYN_ASSERT("mbox != NULL", mbox != nullptr);
    ORYN_ASSERT("size >= 0", size >= 0);
    if (size == 0) size = kDefaultMboxSize;
    mbox->sem = mbox;
    // A failed allocation is caught by the first use ("q->q_mem != NULL").
    mbox->q_mem = static_cast<void **>(std::calloc(static_cast<size_t>(size), sizeof(void *)));
    mbox->write_index = 0;
    mbox->read_index = 0;
    mbox->size = size;
    mbox->used = 0;
    return ERR_OK;
}

extern "C" void sys_mbox_free(sys_mbox_t *mbox) {
    ORYN_ASSERT("mbox != NULL", mbox != nullptr);
    ORYN_ASSERT("mbox->sem != NULL", mbox->sem != nullptr);
    ORYN_ASSERT("mbox->sem == mbox", mbox->sem == mbox);
    ORYN_ASSERT("mbox->q_mem != NULL", mbox->q_mem != nullptr);
    mbox->sem = nullptr;
    std::free(mbox->q_mem);
    mbox->q_mem = nullptr;
}

extern "C" void sys_mbox_invalidate(sys_mbox_t *mbox) {
    ORYN_ASSERT("mbox != NULL", mbox != nullptr);
    ORYN_ASSERT("mbox->q_mem == NULL", mbox->q_mem == nullptr);
    mbox->sem = nullptr;
    mbox->q_mem = nullptr;
}

extern "C" int sys_mbox_valid(sys_mbox_t *mbox) {
    return mbox != nullptr && mbox->sem != nullptr && mbox->sem != all_ones_mbox();
}

extern "C" void sys_mbox_post(sys_mbox_t *q, void *msg) {
    check_mbox(q);
    ORYN_ASSERT("mbox already full", q->used < q->size);
    q->q_mem[q->write_index] = msg;
    q->write_index = next_index(q, q->write_index);
    ORYN_ASSERT("mbox is full!", q->write_index != q->read_index);
    ++q->used;
}

extern "C" err_t sys_mbox_trypost(sys_mbox_t *q, void *msg) {
    check_mbox(q);
    ORYN_ASSERT("q->used <= q->size", q->used <= q->size);
    // Refuse the post that would make the indices meet (see above), so that
    // a full mailbox is reported, never fatal.
    if (q->used >= q->size - 1) return ERR_NOMEM;
    sys_mbox_post(q, msg);
    return ERR_OK;
}

extern "C" err_t sys_mbox_trypost_fromisr(sys_mbox_t *q, void *msg) {
    return sys_mbox_trypost(q, msg);
}

extern "C" uint32_t sys_arch_mbox_tryfetch(sys_mbox_t *q, void **msg) {
    check_mbox(q);
    if (q->used == 0) return SYS_TIMED_OUT;
    if (msg != nullptr) *msg = q->q_mem[q->read_index];
    q->read_index = next_index(q, q->read_index);
    --q->used;
    return 0;
}

extern "C" uint32_t sys_arch_mbox_fetch(sys_mbox_t *q, void **msg, uint32_t timeout) {
    check_mbox(q);
    if (q->used > 0) {
        take_queued(q, msg);
        return 0;
    }
    if (timeout != 0) {
        if (waiter != nullptr) {
            if (waiter(nullptr, q) != 0) {
                ORYN_ASSERT("expecting item available count but it's 0", q->used > 0);
            } else {
                ORYN_ASSERT("q->used >= 0", q->used >= 0);
            }
            if (q->used > 0) {
                take_queued(q, msg);
                return 1;
            }
        }
        if (msg != nullptr) *msg = nullptr;
        return SYS_TIMED_OUT;
    }
    ORYN_ASSERT("cannot wait without waiting callback", waiter != nullptr);
    uint32_t calls = 0;
    do {
        const int answered = waiter(nullptr, q);
        ORYN_ASSERT("q->used >= 0", q->used >= 0);
        ORYN_ASSERT("expecting item available but it's 0", answered == 0 || q->used > 0);
        calls = count_call(calls);
    } while (q->used == 0);
    take_queued(q, msg);
    return calls;
}

// ---- per-thread semaphore of the connection API -------------------------------------
// One thread, so one semaphore shared by every caller.

extern "C" sys_sem_t *sys_thread_sem_get(void) {
    return &thread_sem;
}

extern "C" void sys_thread_sem_alloc(void) {
    sys_sem_new(&thread_sem, 0);
}

extern "C" void sys_thread_sem_free(void) {
    sys_sem_free(&thread_sem);
}
