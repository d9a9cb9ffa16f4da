// The host system layer of the library configuration: semaphores, mutexes,
// mailboxes, threads, the millisecond clock, the protection region and the
// core lock, on the C++ standard library. Host services that the standard
// library lacks (thread start and names, thread ids, random bits) come from
// the per-OS file behind sys_arch.hpp. Read oryn/sys.h first.
#include "oryn/sys.h"

#include <atomic>
#include <chrono>
#include <cinttypes>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>

#include "core/guards.hpp"
#include "oryn/debug.h"
#include "oryn/mem.h"
#include "oryn/stats.h"
#include "sys_arch.hpp"
#include "netif/txqueue.hpp"

extern "C" {
// The core lock; tcpip_init creates it.
sys_mutex_t lock_tcpip_core;
}

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kSemMaxCount = 100000;
constexpr uint32_t kMboxSlots = SYS_MBOX_SIZE;
constexpr uint32_t kMboxCapacity = kMboxSlots - 1; // equal indices mean empty
constexpr uint32_t kLongestWait = SYS_TIMED_OUT - 1;

// A handle value that no host object has; rejected like NULL.
void *invalid_handle() {
    return reinterpret_cast<void *>(~uintptr_t{0});
}

enum class Wait { acquired, timed_out, failed };

// Tags tell a live host object from a stale or foreign pointer, the way a
// host rejects a closed handle. A destroyed object's tag is cleared.
enum class Tag : uint32_t { dead = 0, semaphore = 0x53454d41, mutex = 0x4d555458 };

// A counting semaphore with a maximum count; a release past it fails.
class HostSemaphore {
  public:
    HostSemaphore(uint32_t initial, uint32_t max) : count_(initial), max_(max) {}
    ~HostSemaphore() { tag_ = Tag::dead; }
    HostSemaphore(const HostSemaphore &) = delete;
    HostSemaphore &operator=(const HostSemaphore &) = delete;

    // Notifies under the lock: a woken waiter may free the semaphore as soon
    // as it returns, which it cannot do before the lock is released here.
    bool release() {
        if (tag_ != Tag::semaphore) return false;
        std::lock_guard<std::mutex> lock(m_);
        if (count_ >= max_) return false;
        ++count_;
        cv_.notify_one();
        return true;
    }

    bool try_acquire() {
        if (tag_ != Tag::semaphore) return false;
        std::lock_guard<std::mutex> lock(m_);
        if (count_ == 0) return false;
        --count_;
        return true;
    }

    // timeout_ms 0 waits for ever.
    Wait acquire(uint32_t timeout_ms) {
        if (tag_ != Tag::semaphore) return Wait::failed;
        std::unique_lock<std::mutex> lock(m_);
        auto available = [this] { return count_ > 0; };
        if (timeout_ms == 0) {
            cv_.wait(lock, available);
        } else if (!cv_.wait_until(lock, Clock::now() + std::chrono::milliseconds(timeout_ms),
                                   available)) {
            return Wait::timed_out;
        }
        --count_;
        return Wait::acquired;
    }

  private:
    Tag tag_ = Tag::semaphore;
    std::mutex m_;
    std::condition_variable cv_;
    uint32_t count_;
    const uint32_t max_;
};

// A mutex that its holder may take again; only the holder may release it.
// A plain host mutex underneath: taking it when free is one atomic
// operation, and so is releasing it when nobody waits (no condition
// variable, no second lock). Only the holder writes `owner_` while it holds
// the mutex, so a thread that reads its own id there is the holder.
class HostMutex {
  public:
    HostMutex() = default;
    ~HostMutex() { tag_ = Tag::dead; }
    HostMutex(const HostMutex &) = delete;
    HostMutex &operator=(const HostMutex &) = delete;

    bool lock() {
        if (tag_ != Tag::mutex) return false;
        const auto self = std::this_thread::get_id();
        if (owner_.load(std::memory_order_relaxed) == self) {
            ++depth_;
            return true;
        }
        m_.lock();
        owner_.store(self, std::memory_order_relaxed);
        depth_ = 1;
        return true;
    }

    bool unlock() {
        if (tag_ != Tag::mutex) return false;
        if (owner_.load(std::memory_order_relaxed) != std::this_thread::get_id()) return false;
        if (--depth_ > 0) return true;
        owner_.store(std::thread::id(), std::memory_order_relaxed);
        m_.unlock();
        return true;
    }

    // The holder's nesting depth (0 when the caller does not hold it).
    uint32_t depth_held() const {
        return owner_.load(std::memory_order_relaxed) == std::this_thread::get_id() ? depth_ : 0;
    }

  private:
    Tag tag_ = Tag::mutex;
    std::mutex m_;
    std::atomic<std::thread::id> owner_{};
    uint32_t depth_ = 0;
};

// The host object behind a mailbox: queued messages, and free slots so that
// a blocking post can wait for room.
struct MailboxSync {
    HostSemaphore messages{0, kMboxSlots};
    HostSemaphore room{kMboxCapacity, kMboxCapacity};
};

// ---- protection region ----------------------------------------------------
// One lock for the whole process; the depth is the calling thread's number of
// open regions (only the holder of the lock can have any), so a nested region
// touches no shared word. Regions are a few instructions long and never wait
// (see check_not_protected), and every packet passes through several: a
// flag taken by one exchange and released by a store costs less than a host
// mutex. A thread that finds it taken spins briefly, then yields its
// processor to the holder.
std::atomic<bool> &crit_sec() {
    static std::atomic<bool> held{false};
    return held;
}
ORYN_TLS_INITIAL_EXEC thread_local int32_t protect_depth = 0;

void wait_for_region(std::atomic<bool> &held) {
    constexpr int kSpinsBeforeYield = 64;
    do {
        for (int spins = 0; held.load(std::memory_order_relaxed); spins++) {
            if (spins >= kSpinsBeforeYield) {
                std::this_thread::yield();
                spins = 0;
            }
        }
    } while (held.exchange(true, std::memory_order_acquire));
}

// Operations that wake other threads must not run inside a region: the woken
// thread may need the region, and regions must stay a few instructions long.
void check_not_protected() {
    ORYN_ASSERT("SYS_ARCH_PROTECT before scheduling", protect_depth == 0);
}

// ---- statistics ---------------------------------------------------------------
void count_created(stats_syselem &elem, const char *overflow_message) {
    bool wrapped;
    {
        oryn::ProtectGuard guard;
        ++elem.used;
        wrapped = elem.used == 0;
        if (elem.used > elem.max) elem.max = elem.used;
    }
    ORYN_ASSERT(overflow_message, !wrapped);
}

void count_freed(stats_syselem &elem, const char *underflow_message) {
    bool underflow;
    {
        oryn::ProtectGuard guard;
        underflow = elem.used == 0;
        if (!underflow) --elem.used;
    }
    ORYN_ASSERT(underflow_message, !underflow);
}

// ---- clock ------------------------------------------------------------------------
// Taken by sys_init, or by the first clock read if that comes first.
Clock::time_point clock_start() {
    static const Clock::time_point start = Clock::now();
    return start;
}

uint32_t elapsed_since(uint32_t start_ms) {
    const uint32_t spent = sys_now() - start_ms;
    return spent > kLongestWait ? kLongestWait : spent;
}

// ---- threads --------------------------------------------------------------------
// Every started thread keeps its record until the process ends; the list keeps
// them reachable (and findable from a debugger).
// The creator waits on `started` for the identifier (a host semaphore rather
// than an atomic wait, whose shared waiter table would be a C++ symbol
// exported from the library).
struct ThreadRecord {
    oryn_thread_fn function;
    void *arg;
    uint32_t id = 0;
    HostSemaphore started{0, 1};
    ThreadRecord *next;
};
ThreadRecord *thread_records = nullptr;

// Constant-initialised, so reading it needs neither a guard nor a call;
// 0 until the first read on the thread.
ORYN_TLS_INITIAL_EXEC thread_local uint32_t self_id_cache = 0;

uint32_t self_id() {
    if (self_id_cache == 0) self_id_cache = oryn::port::current_thread_id();
    return self_id_cache;
}

void thread_entry(void *p) {
    auto *record = static_cast<ThreadRecord *>(p);
    record->id = self_id();
    ORYN_ASSERT("Error releasing semaphore", record->started.release());
    record->function(record->arg); // the record lives until the process ends
}

// ---- core lock ----------------------------------------------------------------------
std::atomic<uint32_t> core_lock_holder{0};
std::atomic<uint32_t> core_thread_id{0};
// Nesting of the core lock by its holder; touched only while holding it.
uint32_t core_lock_depth = 0;

// ---- argument checks ------------------------------------------------------------------
bool handle_ok(const void *h) {
    return h != nullptr && h != invalid_handle();
}

HostSemaphore *checked_sem(sys_sem_t *sem) {
    ORYN_ASSERT("sem != NULL", sem != nullptr);
    ORYN_ASSERT("sem->sem != NULL", sem->sem != nullptr);
    ORYN_ASSERT("sem->sem != INVALID_HANDLE_VALUE", sem->sem != invalid_handle());
    return static_cast<HostSemaphore *>(sem->sem);
}

HostMutex *checked_mutex(sys_mutex_t *mutex) {
    ORYN_ASSERT("mutex != NULL", mutex != nullptr);
    ORYN_ASSERT("mutex->mut != NULL", mutex->mut != nullptr);
    ORYN_ASSERT("mutex->mut != INVALID_HANDLE_VALUE", mutex->mut != invalid_handle());
    return static_cast<HostMutex *>(mutex->mut);
}

MailboxSync *checked_mbox(sys_mbox_t *q) {
    ORYN_ASSERT("q != SYS_MBOX_NULL", q != SYS_MBOX_NULL);
    ORYN_ASSERT("q->sem != NULL", q->sem != nullptr);
    ORYN_ASSERT("q->sem != INVALID_HANDLE_VALUE", q->sem != invalid_handle());
    return static_cast<MailboxSync *>(q->sem);
}

// Ring sizes: a mailbox usually holds a message or two, so the first ring is
// small; a backlog grows it in steps to the full kMboxSlots.
constexpr uint32_t grown_slots(uint32_t slots) {
    return slots < 8 ? 8 : slots < 32 ? 32 : kMboxSlots;
}

// Messages in the ring; called under protection.
uint32_t queued(const sys_mbox_t *q) {
    return q->slots == 0 ? 0 : (q->write_index + q->slots - q->read_index) % q->slots;
}

// Moves the queued messages, oldest first, into `ring` of `slots` slots and
// hands back the ring it replaces (or `ring` itself if another poster has
// grown the mailbox meanwhile); called under protection.
void **adopt_ring(sys_mbox_t *q, void **ring, uint32_t slots) {
    if (q->slots >= slots) return ring;
    const uint32_t n = queued(q);
    for (uint32_t i = 0; i < n; i++)
        ring[i] = q->q_mem[(q->read_index + i) % q->slots];
    void **old = q->q_mem;
    q->q_mem = ring;
    q->slots = slots;
    q->read_index = 0;
    q->write_index = n;
    return old;
}

// Stores one message; the caller has taken a slot from `room`, so the
// mailbox holds at most kMboxCapacity messages and a kMboxSlots ring always
// has a free slot. A smaller full ring is grown first from the stack's heap,
// outside the protection region (the heap takes its own lock). False when
// the heap has no room for the larger ring; nothing is stored then.
bool mbox_store(sys_mbox_t *q, MailboxSync *sync, void *msg) {
    for (;;) {
        uint32_t want;
        {
            oryn::ProtectGuard guard;
            if (q->slots != 0 && queued(q) + 1 < q->slots) {
                q->q_mem[q->write_index] = msg;
                q->write_index = (q->write_index + 1) % q->slots;
                break;
            }
            want = grown_slots(q->slots);
        }
        auto *ring =
            static_cast<void **>(mem_malloc(static_cast<mem_size_t>(want * sizeof(void *))));
        if (ring == nullptr) return false;
        void **old;
        {
            oryn::ProtectGuard guard;
            old = adopt_ring(q, ring, want);
        }
        if (old != nullptr) mem_free(old);
    }
    ORYN_ASSERT("Error releasing sem", sync->messages.release());
    return true;
}

// Takes the oldest message; the caller has taken a count from `messages`.
void *mbox_take(sys_mbox_t *q, MailboxSync *sync) {
    void *msg;
    {
        oryn::ProtectGuard guard;
        msg = q->q_mem[q->read_index];
        q->q_mem[q->read_index] = nullptr;
        q->read_index = (q->read_index + 1) % q->slots;
    }
    ORYN_ASSERT("Error releasing sem", sync->room.release());
    return msg;
}

} // namespace

// ---- start-up and time ------------------------------------------------------------

extern "C" void sys_init(void) {
    (void)clock_start();
    (void)crit_sec();
    // The debug gate follows the switches from the start: without a
    // configuration file they are all off, and a switched-off message on the
    // packet path must stay one load and a branch rather than a call.
    oryn_debug_switches_changed();
}

extern "C" uint32_t sys_now(void) {
    const auto since = Clock::now() - clock_start();
    return static_cast<uint32_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

extern "C" uint32_t sys_jiffies(void) {
    return sys_now();
}

// ---- protection ---------------------------------------------------------------------

extern "C" sys_prot_t sys_arch_protect(void) {
    if (protect_depth++ > 0) return 0; // the holder nests
    std::atomic<bool> &held = crit_sec();
    if (held.exchange(true, std::memory_order_acquire)) wait_for_region(held);
    return 0;
}

extern "C" void sys_arch_unprotect(sys_prot_t pval) {
    ORYN_UNUSED_ARG(pval);
    ORYN_ASSERT("missing SYS_ARCH_PROTECT", protect_depth > 0);
    if (--protect_depth > 0) return;
    crit_sec().store(false, std::memory_order_release);
}

// ---- semaphores --------------------------------------------------------------------

extern "C" err_t sys_sem_new(sys_sem_t *sem, uint8_t count) {
    ORYN_ASSERT("sem != NULL", sem != nullptr);
    auto *host = new (std::nothrow) HostSemaphore(count, kSemMaxCount);
    ORYN_ASSERT("Error creating semaphore", host != nullptr);
    count_created(oryn_stats.sys.sem, "sys_sem_new() counter overflow");
    sem->sem = host;
    return ERR_OK;
}

extern "C" void sys_sem_free(sys_sem_t *sem) {
    delete checked_sem(sem);
    count_freed(oryn_stats.sys.sem, "sys_sem_free() closed more than created");
    sem->sem = nullptr;
}

extern "C" void sys_sem_signal(sys_sem_t *sem) {
    HostSemaphore *host = checked_sem(sem);
    check_not_protected();
    ORYN_ASSERT("Error releasing semaphore", host->release());
}

extern "C" uint32_t sys_arch_sem_wait(sys_sem_t *sem, uint32_t timeout) {
    HostSemaphore *host = checked_sem(sem);
    if (host->try_acquire()) return 0; // no wait, no clock reads
    const uint32_t start = sys_now();
    const Wait result = host->acquire(timeout);
    if (result == Wait::timed_out) return SYS_TIMED_OUT;
    ORYN_ASSERT("Error waiting for semaphore", result == Wait::acquired);
    return elapsed_since(start);
}

extern "C" int sys_sem_valid(sys_sem_t *sem) {
    return sem != nullptr && handle_ok(sem->sem);
}

extern "C" void sys_sem_invalidate(sys_sem_t *sem) {
    if (sem != nullptr) sem->sem = nullptr;
}

// ---- mutexes -----------------------------------------------------------------------

extern "C" err_t sys_mutex_new(sys_mutex_t *mutex) {
    ORYN_ASSERT("mutex != NULL", mutex != nullptr);
    auto *host = new (std::nothrow) HostMutex();
    ORYN_ASSERT("Error creating mutex", host != nullptr);
    count_created(oryn_stats.sys.mutex, "sys_mutex_new() counter overflow");
    mutex->mut = host;
    return ERR_OK;
}

extern "C" void sys_mutex_free(sys_mutex_t *mutex) {
    delete checked_mutex(mutex);
    count_freed(oryn_stats.sys.mutex, "sys_mutex_free() closed more than created");
    mutex->mut = nullptr;
}

extern "C" void sys_mutex_lock(sys_mutex_t *mutex) {
    ORYN_ASSERT("Error waiting for mutex", checked_mutex(mutex)->lock());
}

extern "C" void sys_mutex_unlock(sys_mutex_t *mutex) {
    HostMutex *host = checked_mutex(mutex);
    check_not_protected();
    ORYN_ASSERT("Error releasing mutex", host->unlock());
}

extern "C" int sys_mutex_valid(sys_mutex_t *mutex) {
    return mutex != nullptr && handle_ok(mutex->mut);
}

extern "C" void sys_mutex_invalidate(sys_mutex_t *mutex) {
    if (mutex != nullptr) mutex->mut = nullptr;
}

// ---- mailboxes ------------------------------------------------------------------------

extern "C" err_t sys_mbox_new(sys_mbox_t *mbox, int size) {
    ORYN_UNUSED_ARG(size); // the capacity is always kMboxCapacity
    ORYN_ASSERT("mbox != NULL", mbox != nullptr);
    auto *sync = new (std::nothrow) MailboxSync();
    ORYN_ASSERT("Error creating semaphore", sync != nullptr);
    count_created(oryn_stats.sys.mbox, "sys_mbox_new() counter overflow");
    mbox->q_mem = nullptr; // the first post brings a ring
    mbox->slots = 0;
    mbox->write_index = 0;
    mbox->read_index = 0;
    mbox->sem = sync;
    return ERR_OK;
}

extern "C" void sys_mbox_free(sys_mbox_t *mbox) {
    ORYN_ASSERT("mbox != NULL", mbox != nullptr);
    ORYN_ASSERT("mbox->sem != NULL", mbox->sem != nullptr);
    ORYN_ASSERT("mbox->sem != INVALID_HANDLE_VALUE", mbox->sem != invalid_handle());
    delete static_cast<MailboxSync *>(mbox->sem);
    count_freed(oryn_stats.sys.mbox, "sys_mbox_free() ");
    mbox->sem = nullptr;
    if (mbox->q_mem != nullptr) mem_free(mbox->q_mem);
    mbox->q_mem = nullptr;
    mbox->slots = 0;
}

// Waits for room when the mailbox is full: its callers rely on delivery, and
// the mailbox never holds more than kMboxCapacity messages. A heap too full
// to grow the ring is waited out the same way.
extern "C" void sys_mbox_post(sys_mbox_t *q, void *msg) {
    MailboxSync *sync = checked_mbox(q);
    check_not_protected();
    ORYN_ASSERT("Error waiting for sem", sync->room.acquire(0) == Wait::acquired);
    while (!mbox_store(q, sync, msg))
        sys_msleep(1);
}

// A full mailbox, or a heap too full to grow its ring: ERR_NOMEM, and the
// mailbox is as it was.
extern "C" err_t sys_mbox_trypost(sys_mbox_t *q, void *msg) {
    MailboxSync *sync = checked_mbox(q);
    check_not_protected();
    if (!sync->room.try_acquire()) return ERR_NOMEM;
    if (!mbox_store(q, sync, msg)) {
        ORYN_ASSERT("Error releasing sem", sync->room.release());
        return ERR_NOMEM;
    }
    return ERR_OK;
}

extern "C" err_t sys_mbox_trypost_fromisr(sys_mbox_t *q, void *msg) {
    return sys_mbox_trypost(q, msg);
}

// Fetching frees a slot and so may wake a waiting post: like the posts, it
// must not run inside a protection region.
extern "C" uint32_t sys_arch_mbox_fetch(sys_mbox_t *q, void **msg, uint32_t timeout) {
    MailboxSync *sync = checked_mbox(q);
    check_not_protected();
    uint32_t spent = 0;
    if (!sync->messages.try_acquire()) { // no wait, no clock reads
        const uint32_t start = sys_now();
        const Wait result = sync->messages.acquire(timeout);
        if (result == Wait::timed_out) {
            if (msg != nullptr) *msg = nullptr;
            return SYS_TIMED_OUT;
        }
        ORYN_ASSERT("Error waiting for sem", result == Wait::acquired);
        spent = elapsed_since(start);
    }
    void *taken = mbox_take(q, sync);
    if (msg != nullptr) *msg = taken;
    return spent;
}

extern "C" uint32_t sys_arch_mbox_tryfetch(sys_mbox_t *q, void **msg) {
    MailboxSync *sync = checked_mbox(q);
    check_not_protected();
    if (!sync->messages.try_acquire()) {
        if (msg != nullptr) *msg = nullptr;
        return SYS_TIMED_OUT;
    }
    void *taken = mbox_take(q, sync);
    if (msg != nullptr) *msg = taken;
    return 0;
}

extern "C" int sys_mbox_valid(sys_mbox_t *mbox) {
    return mbox != nullptr && handle_ok(mbox->sem);
}

extern "C" void sys_mbox_invalidate(sys_mbox_t *mbox) {
    if (mbox != nullptr) mbox->sem = nullptr;
}

// ---- threads --------------------------------------------------------------------------

extern "C" sys_thread_t sys_thread_new(const char *name, oryn_thread_fn function, void *arg,
                                       int stacksize, int prio) {
    ORYN_UNUSED_ARG(stacksize); // the host's default stack
    ORYN_UNUSED_ARG(prio);
    auto *new_thread = new (std::nothrow) ThreadRecord();
    ORYN_ASSERT("new_thread != NULL", new_thread != nullptr);
    new_thread->function = function;
    new_thread->arg = arg;
    {
        oryn::ProtectGuard guard;
        new_thread->next = thread_records;
        thread_records = new_thread;
    }
    const bool h = oryn::port::start_thread(thread_entry, new_thread, name);
    ORYN_ASSERT("h != 0", h);
    // The identifier is the host's, known once the thread runs.
    ORYN_ASSERT("Error waiting for semaphore", new_thread->started.acquire(0) == Wait::acquired);
    const uint32_t id = new_thread->id;
    ORYN_DEBUGF(SYS_DEBUG | ORYN_DBG_TRACE,
                ("sys_thread_new: \"%s\" started, id %" PRIu32 "\n", name ? name : "", id));
    return id;
}

// ---- core lock ------------------------------------------------------------------------

extern "C" void sys_lock_tcpip_core(void) {
    sys_mutex_lock(&lock_tcpip_core);
    // The mutex nests for its holder; the holder is recorded by the outermost
    // lock and cleared by the matching unlock only.
    if (core_lock_depth++ == 0) core_lock_holder.store(self_id(), std::memory_order_relaxed);
}

extern "C" void sys_unlock_tcpip_core(void) {
    // A thread that does not hold the lock fails in sys_mutex_unlock below
    // without touching the holder record.
    bool outermost = false;
    if (core_lock_holder.load(std::memory_order_relaxed) == self_id() && --core_lock_depth == 0) {
        core_lock_holder.store(0, std::memory_order_relaxed);
        outermost = true;
    }
    sys_mutex_unlock(&lock_tcpip_core);
    // Frames made under the lock leave now, from the thread letting go.
    if (outermost) oryn::txq::drain();
}

extern "C" void sys_mark_tcpip_thread(void) {
    core_thread_id.store(self_id());
}

extern "C" void sys_check_core_locking(void) {
    if constexpr (ORYN_CORE_LOCK_CHECK) {
        if (core_thread_id.load() != 0) {
            ORYN_ASSERT("Function called without core lock", core_lock_holder.load() == self_id());
        }
    }
}

namespace oryn::port {

bool core_lock_held() {
    return core_lock_holder.load(std::memory_order_relaxed) == self_id();
}

void forget_tcpip_thread() {
    core_thread_id.store(0);
}

uint32_t core_unlock_all() {
    if (!sys_mutex_valid(&lock_tcpip_core)) return 0;
    const uint32_t depth = checked_mutex(&lock_tcpip_core)->depth_held();
    for (uint32_t i = 0; i < depth; i++)
        sys_unlock_tcpip_core();
    return depth;
}

void core_relock(uint32_t depth) {
    for (uint32_t i = 0; i < depth; i++)
        sys_lock_tcpip_core();
}

} // namespace oryn::port
