// The core thread: start-up of the stack, the loop that sleeps until the
// next timeout or message, and every way another thread reaches the core
// (posted callbacks, synchronous calls under the core lock, packet input).
// Read tcpip_thread and handle_message first.
#include "oryn/tcpip.h"

#include <atomic>
#include <cstdint>

#include "core/guards.hpp"
#include "core/memp_pool.hpp"
#include "api/tcpip_priv.hpp"
#include "core/timeouts.hpp"
#include "netif/txqueue.hpp"
#include "oryn/debug.h"
#include "oryn/ethernet.h"
#include "oryn/init.h"
#include "oryn/ip.h"
#include "oryn/mem.h"
#include "oryn/memp.h"
#include "oryn/netif.h"
#include "oryn/pbuf.h"
#include "oryn/sys.h"
#include "oryn/timeouts.h"

#if ORYN_TCPIP_MSG_INPKT
static_assert(TCPIP_MSG_PACKET == 0 && TCPIP_MSG_CALLBACK == 1 && TCPIP_MSG_CALLBACK_STATIC == 2,
              "message kinds of the self-check configuration");
#else
static_assert(TCPIP_MSG_CALLBACK == 0 && TCPIP_MSG_CALLBACK_STATIC == 1,
              "message kinds of the library configuration");
#endif

extern "C" {
sys_mbox_t tcpip_mbox;
}

namespace {

struct CoreThreadState {
    tcpip_init_done_fn init_done = nullptr;
    void *init_done_arg = nullptr;
    // Both guarded by the core lock. `sleeping` is set by the core thread
    // just before it releases the lock to wait and cleared once it holds it
    // again, so a thread holding the lock sees it set only while the core
    // waits on a deadline that may be later than a timeout just entered.
    // Atomic only so that a misuse before the core thread has marked itself
    // (no lock check yet) cannot become a data race.
    std::atomic<bool> sleeping{false};
    std::atomic<bool> wake_pending{false};
    // Set once the core lock and mailbox exist; a stop of the stack clears
    // it before it takes them away.
    std::atomic<bool> running{false};
    // Core thread only: set by the stop message, ends the loop.
    bool stop_requested = false;
    // Signalled by the core thread as its last act.
    sys_sem_t ended;
};
CoreThreadState core;

void wake_done(void *) {
    core.wake_pending = false;
}

// A caller-owned message whose only job is to end the core thread's wait.
tcpip_msg wake_msg = [] {
    tcpip_msg m{};
    m.type = TCPIP_MSG_CALLBACK_STATIC;
    m.msg.cb.function = wake_done;
    m.msg.cb.ctx = nullptr;
    return m;
}();

bool mbox_is_valid() {
    return sys_mbox_valid(&tcpip_mbox) != 0;
}

// Runs one message with the core lock held. Returns false for a NULL
// message (the caller decides how fatal that is).
bool handle_message(tcpip_msg *msg) {
    if (msg == nullptr) return false;
    switch (msg->type) {
#if ORYN_TCPIP_MSG_INPKT
    case TCPIP_MSG_PACKET:
        ORYN_DEBUGF(TCPIP_DEBUG | ORYN_DBG_TRACE,
                    ("tcpip_thread: PACKET %p\n", static_cast<void *>(msg)));
        if (msg->msg.inp.input_fn(msg->msg.inp.p, msg->msg.inp.netif) != ERR_OK) {
            pbuf_free(msg->msg.inp.p);
        }
        memp_free(MEMP_TCPIP_MSG_INPKT, msg);
        break;
#endif
    case TCPIP_MSG_CALLBACK:
        ORYN_DEBUGF(TCPIP_DEBUG | ORYN_DBG_TRACE,
                    ("tcpip_thread: CALLBACK %p\n", static_cast<void *>(msg)));
        msg->msg.cb.function(msg->msg.cb.ctx);
        memp_free(MEMP_TCPIP_MSG_API, msg);
        break;
    case TCPIP_MSG_CALLBACK_STATIC:
        ORYN_DEBUGF(TCPIP_DEBUG | ORYN_DBG_TRACE,
                    ("tcpip_thread: CALLBACK_STATIC %p\n", static_cast<void *>(msg)));
        msg->msg.cb.function(msg->msg.cb.ctx);
        break;
    default:
        ORYN_DEBUGF(TCPIP_DEBUG | ORYN_DBG_LEVEL_SERIOUS,
                    ("tcpip_thread: invalid message: %d\n", msg->type));
        ORYN_ASSERT("tcpip_thread: invalid message", 0);
        break;
    }
    return true;
}

// Waits for the next message, but no longer than the next timeout is due;
// runs the timeouts that came due instead. Returns with the core lock held
// and either a message or NULL after timeouts ran.
tcpip_msg *wait_for_message() {
    ORYN_ASSERT_CORE_LOCKED();
    const std::uint32_t sleeptime = sys_timeouts_sleeptime();
    if (sleeptime == 0) {
        sys_check_timeouts();
        return nullptr;
    }
    void *msg = nullptr;
    core.sleeping = true;
    UNLOCK_TCPIP_CORE();
    // A wait of 0 means no limit: used only when no timeout is pending.
    const std::uint32_t limit = sleeptime == SYS_TIMEOUTS_SLEEPTIME_INFINITE ? 0 : sleeptime;
    const std::uint32_t waited = sys_arch_mbox_fetch(&tcpip_mbox, &msg, limit);
    LOCK_TCPIP_CORE();
    core.sleeping = false;
    if (waited == SYS_TIMED_OUT) {
        sys_check_timeouts();
        return nullptr;
    }
    if (msg == nullptr) {
        ORYN_DEBUGF(TCPIP_DEBUG | ORYN_DBG_LEVEL_SERIOUS,
                    ("tcpip_thread: invalid message: NULL\n"));
        ORYN_ASSERT("tcpip_thread: invalid message", 0);
    }
    return static_cast<tcpip_msg *>(msg);
}

void tcpip_thread(void *arg) {
    (void)arg;
    ORYN_MARK_TCPIP_THREAD();
    LOCK_TCPIP_CORE();
    if (core.init_done != nullptr) core.init_done(core.init_done_arg);
    while (!core.stop_requested) {
        if (tcpip_msg *msg = wait_for_message()) handle_message(msg);
        // A busy mailbox would keep the lock, and the frames its messages
        // made, for ever: let go between messages while frames wait.
        if constexpr (!ORYN_SELFCHECK) {
            if (oryn::txq::pending()) {
                UNLOCK_TCPIP_CORE();
                LOCK_TCPIP_CORE();
            }
        }
    }
    UNLOCK_TCPIP_CORE();
    // Nothing of the core is touched after this: the stopping thread frees
    // the semaphore, the mailbox and the lock.
    sys_sem_signal(&core.ended);
}

void request_stop(void *) {
    core.stop_requested = true;
}

tcpip_msg *new_callback_msg(tcpip_msg_type type, tcpip_callback_fn function, void *ctx) {
    auto *msg = static_cast<tcpip_msg *>(memp_malloc(MEMP_TCPIP_MSG_API));
    if (msg == nullptr) return nullptr;
    msg->type = type;
    msg->msg.cb.function = function;
    msg->msg.cb.ctx = ctx;
    return msg;
}

void pbuf_free_from_callback(void *p) {
    pbuf_free(static_cast<pbuf *>(p));
}

// Ethernet-framed interfaces (the Ethernet or ARP flag) get ethernet_input,
// the others IP input directly.
tcpip_input_fn input_for(const netif *inp) {
    if (netif_is_flag_set(inp, NETIF_FLAG_ETHARP | NETIF_FLAG_ETHERNET)) return ethernet_input;
    return ip_input;
}

} // namespace

namespace oryn {

void tcpip_stop() {
    // Calls of the APIs fail from here on instead of waiting for a lock
    // that is about to go.
    if (!core.running.exchange(false)) return;
    if constexpr (!ORYN_SELFCHECK) {
        // The self-check configuration has no core thread to end.
        if (sys_sem_new(&core.ended, 0) != ERR_OK) {
            ORYN_ASSERT("failed to create the core thread's end semaphore", 0);
        }
        // Behind every message posted before: those run first, in order.
        tcpip_msg stop_msg{};
        stop_msg.type = TCPIP_MSG_CALLBACK_STATIC;
        stop_msg.msg.cb.function = request_stop;
        sys_mbox_post(&tcpip_mbox, &stop_msg);
        sys_sem_wait(&core.ended);
        sys_sem_free(&core.ended);
    }
    {
        // No core thread any more: what is left runs here, under the lock
        // that core code checks for. Messages posted after the stop message
        // run now; then every timeout goes, whoever entered it.
        CoreLockGuard lock;
        void *msg = nullptr;
        while (sys_arch_mbox_tryfetch(&tcpip_mbox, &msg) != SYS_TIMED_OUT)
            handle_message(static_cast<tcpip_msg *>(msg));
        sys_timeouts_clear();
        core.stop_requested = false;
        core.sleeping = false;
        core.wake_pending = false;
    }
    sys_mbox_free(&tcpip_mbox);
    sys_mutex_free(&lock_tcpip_core);
}

bool tcpip_core_running() {
    return ORYN_SELFCHECK || core.running.load();
}

void tcpip_timeouts_head_changed() {
    // Only a core thread waiting with the lock released can be behind; the
    // mailbox may be full, in which case it wakes for those messages anyway.
    if (!core.sleeping || core.wake_pending) return;
    if (sys_mbox_trypost(&tcpip_mbox, &wake_msg) == ERR_OK) core.wake_pending = true;
}
} // namespace oryn

extern "C" {

void tcpip_init(tcpip_init_done_fn init_done, void *arg) {
    oryn_init();
    core.init_done = init_done;
    core.init_done_arg = arg;
    if (sys_mbox_new(&tcpip_mbox, 0) != ERR_OK) {
        ORYN_ASSERT("failed to create tcpip_thread mbox", 0);
    }
    if (sys_mutex_new(&lock_tcpip_core) != ERR_OK) {
        ORYN_ASSERT("failed to create lock_tcpip_core", 0);
    }
    core.running = true;
    sys_thread_new("tcpip_thread", tcpip_thread, nullptr, 0, 1);
}

err_t tcpip_input(struct pbuf *p, struct netif *inp) {
#if ORYN_TCPIP_MSG_INPKT
    return tcpip_inpkt(p, inp, input_for(inp));
#else
    // The flags are core state: read them under the lock too.
    oryn::CoreLockGuard lock;
    return input_for(inp)(p, inp);
#endif
}

err_t tcpip_inpkt(struct pbuf *p, struct netif *inp, tcpip_input_fn input_fn) {
#if ORYN_TCPIP_MSG_INPKT
    ORYN_ASSERT("Invalid mbox", mbox_is_valid());
    auto *msg = static_cast<tcpip_msg *>(memp_malloc(MEMP_TCPIP_MSG_INPKT));
    if (msg == nullptr) return ERR_NOMEM;
    msg->type = TCPIP_MSG_PACKET;
    msg->msg.inp.p = p;
    msg->msg.inp.netif = inp;
    msg->msg.inp.input_fn = input_fn;
    if (sys_mbox_trypost(&tcpip_mbox, msg) != ERR_OK) {
        // The caller still owns p and frees it.
        memp_free(MEMP_TCPIP_MSG_INPKT, msg);
        return ERR_NOMEM;
    }
    return ERR_OK;
#else
    ORYN_DEBUGF(TCPIP_DEBUG | ORYN_DBG_TRACE,
                ("tcpip_inpkt: PACKET %p/%p\n", static_cast<void *>(p), static_cast<void *>(inp)));
    oryn::CoreLockGuard lock;
    return input_fn(p, inp);
#endif
}

err_t tcpip_callback(tcpip_callback_fn function, void *ctx) {
    ORYN_ASSERT("Invalid mbox", mbox_is_valid());
    tcpip_msg *msg = new_callback_msg(TCPIP_MSG_CALLBACK, function, ctx);
    if (msg == nullptr) return ERR_NOMEM;
    // Blocks while the mailbox is full: callers rely on delivery.
    sys_mbox_post(&tcpip_mbox, msg);
    return ERR_OK;
}

err_t tcpip_try_callback(tcpip_callback_fn function, void *ctx) {
    ORYN_ASSERT("Invalid mbox", mbox_is_valid());
    tcpip_msg *msg = new_callback_msg(TCPIP_MSG_CALLBACK, function, ctx);
    if (msg == nullptr) return ERR_NOMEM;
    if (sys_mbox_trypost(&tcpip_mbox, msg) != ERR_OK) {
        memp_free(MEMP_TCPIP_MSG_API, msg);
        return ERR_NOMEM;
    }
    return ERR_OK;
}

struct tcpip_callback_msg *tcpip_callbackmsg_new(tcpip_callback_fn function, void *ctx) {
    return reinterpret_cast<tcpip_callback_msg *>(
        new_callback_msg(TCPIP_MSG_CALLBACK_STATIC, function, ctx));
}

void tcpip_callbackmsg_delete(struct tcpip_callback_msg *msg) {
    memp_free(MEMP_TCPIP_MSG_API, msg);
}

err_t tcpip_callbackmsg_trycallback(struct tcpip_callback_msg *msg) {
    ORYN_ASSERT("Invalid mbox", mbox_is_valid());
    return sys_mbox_trypost(&tcpip_mbox, msg);
}

err_t tcpip_callbackmsg_trycallback_fromisr(struct tcpip_callback_msg *msg) {
    ORYN_ASSERT("Invalid mbox", mbox_is_valid());
    return sys_mbox_trypost_fromisr(&tcpip_mbox, msg);
}

err_t tcpip_send_msg_wait_sem(tcpip_callback_fn function, void *apimsg, sys_sem_t *sem) {
    // Synchronous under the core lock: nothing to wake, so `sem` is unused.
    (void)sem;
    if (!oryn::tcpip_core_running()) return ERR_CLOSED; // no core lock to take
    oryn::CoreLockGuard lock;
    function(apimsg);
    return ERR_OK;
}

err_t tcpip_api_call(tcpip_api_call_fn function, struct tcpip_api_call_data *call) {
    if (!oryn::tcpip_core_running()) return ERR_CLOSED;
    oryn::CoreLockGuard lock;
    return function(call);
}

err_t tcpip_callback_wait(tcpip_callback_fn function, void *ctx) {
    oryn::CoreLockGuard lock;
    function(ctx);
    return ERR_OK;
}

err_t pbuf_free_callback(struct pbuf *p) {
    return tcpip_try_callback(pbuf_free_from_callback, p);
}

err_t mem_free_callback(void *m) {
    return tcpip_try_callback(mem_free, m);
}

#if ORYN_SELFCHECK
int tcpip_poll_message(void) {
    void *msg = nullptr;
    if (sys_arch_mbox_tryfetch(&tcpip_mbox, &msg) == SYS_TIMED_OUT) return 0;
    oryn::CoreLockGuard lock;
    return handle_message(static_cast<tcpip_msg *>(msg)) ? 1 : 0;
}
#endif

} // extern "C"

ORYN_MEMPOOL_DEFINE(TCPIP_MSG_API, sizeof(tcpip_msg))
#if ORYN_TCPIP_MSG_INPKT
ORYN_MEMPOOL_DEFINE(TCPIP_MSG_INPKT, sizeof(tcpip_msg))
#endif
