// The application side of the connection API: each call packs its
// arguments into an api_msg on its own stack and runs the handler in the
// core under the core lock (api_msg.cpp); receive and accept take entries
// out of the netconn's mailboxes here, without the lock. Read run_in_core
// and netconn_recv_data first.
#include <climits>
#include <cstdint>

#include "api/api_msg.hpp"
#include "api/tcpip_priv.hpp"
#include "core/guards.hpp"
#include "core/memp_pool.hpp"
#include "oryn/api.h"
#include "oryn/debug.h"
#include "oryn/memp.h"
#include "oryn/netbuf.h"
#include "oryn/pbuf.h"
#include "oryn/sys.h"
#include "oryn/tcpip.h"

using namespace oryn::netconn_detail;

namespace oryn::netconn_detail {

// Reading and clearing happen under one guard, so an error set from another context is not wiped
// unread between the two steps. Each error is therefore reported once: a second call gives ERR_OK
// until a new one is stored.
err_t take_async_err(netconn *conn) {
    ProtectGuard guard;
    const err_t err = conn->async_err;
    conn->async_err = ERR_OK;
    return err;
}

// The delta is signed: a receive that takes 100 bytes passes -100. The guard keeps the
// read-modify-write whole, since receiving threads come here without the core lock.
void add_rx_queued(netconn *conn, int32_t delta) {
    ProtectGuard guard;
    conn->rx_queued += delta;
}

} // namespace oryn::netconn_detail

namespace {

constexpr int32_t kRxBufLimitDefault = INT32_MAX;
// A larger total is cut to this in netconn_write_vectors_partly, or refused when the caller has no
// way to learn the shortened count.
constexpr size_t kWriteMax = INT32_MAX;

bool is_tcp(const netconn *conn) {
    return NETCONN_GROUP(conn->type) == NETCONN_KIND_TCP;
}

// The message is zeroed first, so fields a caller does not set reach the handler as 0 or NULL. The
// result starts as ERR_VAL, so a handler that stores none is not mistaken for a success.
api_msg new_msg(netconn *conn) {
    api_msg msg{};
    msg.conn = conn;
    msg.err = ERR_VAL;
#if ORYN_SELFCHECK
    msg.op_completed_sem = sys_thread_sem_get();
    // A thread without a valid semaphore gets one here, before the message goes to the core and
    // the wait depends on it.
    if (!sys_sem_valid(msg.op_completed_sem)) sys_thread_sem_alloc();
#endif
    return msg;
}

// Runs `handler` on `msg` under the core lock; the handler's result.
err_t run_in_core(tcpip_callback_fn handler, api_msg &msg) {
    // There are two results: a failure to run the handler at all wins, otherwise what the handler
    // left in msg.err counts. The message lives in the caller's frame, so that frame must last
    // until this call returns.
    const err_t err = tcpip_send_msg_wait_sem(handler, &msg, op_sem(&msg));
    return err == ERR_OK ? msg.err : err;
}

// Only looks and does not clear, unlike take_async_err: netconn_recv_data uses it to decide
// against waiting and collects the error later, once the mailbox is empty.
bool has_async_err(const netconn *conn) {
    oryn::ProtectGuard guard;
    return conn->async_err != ERR_OK;
}

// A freshly allocated netconn whose control block could not be made.
void free_unused(netconn *conn) {
    // Undoes netconn_alloc and nothing more. netconn_free does not fit here, because it demands
    // that the receive mailbox is already gone.
    ORYN_ASSERT("freeing conn without freeing pcb", conn->pcb.ip == nullptr);
    ORYN_ASSERT("conn has no recvmbox", sys_mbox_valid(&conn->recvmbox));
    ORYN_ASSERT("conn->acceptmbox shouldn't exist", !sys_mbox_valid(&conn->acceptmbox));
    // Matches netconn_alloc, which creates the netconn's own semaphore only when ORYN_SELFCHECK is
    // off.
    if constexpr (!ORYN_SELFCHECK) {
        ORYN_ASSERT("conn has no op_completed", sys_sem_valid(&conn->op_completed));
        sys_sem_free(&conn->op_completed);
    }
    sys_mbox_free(&conn->recvmbox);
    memp_free(MEMP_NETCONN, conn);
}

// A thread that takes entries out of a netconn's mailboxes without the core
// lock counts itself in mbox_users for that time, so a close that frees the
// mailboxes (drain_mailboxes) can wake it and wait until it has left.
class MboxUse {
  public:
    explicit MboxUse(netconn *conn) : conn_(conn) {
        oryn::ProtectGuard guard;
        // With all count bits set, one more user would carry into the flag bits beside them and
        // wrap the count to 0, so a closer would no longer see the threads still inside.
        ORYN_ASSERT("too many threads in one netconn",
                    (conn->mbox_users & kMboxUserCount) != kMboxUserCount);
        // The flag is read and the user counted under the same guard. Either the close came first
        // and closed_ is true, or this thread is in the count by the time the closer looks at it.
        closed_ = (conn->mbox_users & kMboxClosing) != 0;
        conn->mbox_users++;
    }
    // The last user to leave wakes a waiting closer. Count and flag are tested together under the
    // guard, so of several threads leaving at once just one finds the count at 0.
    ~MboxUse() {
        bool last_for_closer = false;
        {
            oryn::ProtectGuard guard;
            conn_->mbox_users--;
            if ((conn_->mbox_users & kMboxCloserWaits) != 0 &&
                (conn_->mbox_users & kMboxUserCount) == 0) {
                // Taking the flag away here makes the wake-up happen once for each wait.
                conn_->mbox_users &= static_cast<uint8_t>(~kMboxCloserWaits);
                last_for_closer = true;
            }
        }
        // Signalled after the guard has ended. The netconn is not touched after this line, as the
        // woken closer may go on to take it apart.
        if (last_for_closer) sys_sem_signal(&conn_->op_completed);
    }
    // A copy would lower the count a second time for a single entry.
    MboxUse(const MboxUse &) = delete;
    MboxUse &operator=(const MboxUse &) = delete;

    // The mailboxes were going or gone when this thread came.
    bool closed_before() const { return closed_; }
    // They are going now: what was fetched may be the close's wake-up.
    bool closing() const {
        // Reads the flag afresh, whereas closed_ keeps the state from when the thread entered. A
        // close that began during a blocking fetch shows up only here.
        oryn::ProtectGuard guard;
        return (conn_->mbox_users & kMboxClosing) != 0;
    }

  private:
    netconn *conn_;
    bool closed_;
};

// Common to every receive call: the next entry of the receive mailbox
// (TCP: a pbuf chain, NULL at the end of the stream; UDP: a netbuf).
err_t netconn_recv_data(netconn *conn, void **out, uint8_t apiflags) {
    *out = nullptr;
    // Counts this thread for the whole call, and must come before the first look at recvmbox:
    // outside the count a close may free the mailbox at any moment.
    const MboxUse use(conn);
    if (use.closed_before() || !sys_mbox_valid(&conn->recvmbox)) {
        // A stored error says why the connection went, so it is preferred to the general
        // ERR_NOTCONN.
        const err_t err = take_async_err(conn);
        return err != ERR_OK ? err : err_t{ERR_NOTCONN};
    }
    void *buf = nullptr;
    // Three cases must not block: the caller asked not to, the mailbox is marked dead, or an error
    // is waiting to be reported. Blocking in the last two could wait for an entry that does not
    // come.
    const bool no_wait = (apiflags & NC_APIF_NOWAIT) != 0 ||
                         conn_flag_set(conn, NCF_NONBLOCKING | NCF_MBOX_DEAD) ||
                         has_async_err(conn);
    if (no_wait) {
        // Entries still queued are delivered before a stored error: with two buffers queued and a
        // reset noted, two calls return data and the third returns the error.
        if (sys_arch_mbox_tryfetch(&conn->recvmbox, &buf) == SYS_MBOX_EMPTY) {
            const err_t err = take_async_err(conn);
            if (err != ERR_OK) return err;
            // Reached with an empty mailbox and no error. A dead mailbox means there is no use in
            // trying again, while ERR_BLOCK invites another try.
            return conn_flag_set(conn, NCF_MBOX_DEAD) ? ERR_NOTCONN : ERR_BLOCK;
        }
    } else if (sys_arch_mbox_fetch(&conn->recvmbox, &buf, conn->rx_timeout_ms) == SYS_TIMED_OUT) {
        return ERR_TIMEDOUT;
    }
    // Woken by a close of this netconn from another thread.
    if (buf == &mark_closed && use.closing()) return ERR_CLOSED;

    uint16_t len = 0;
    if (is_tcp(conn)) {
        // An error callback with ERR_OK posts NULL: an end of stream too.
        err_t err = ERR_OK;
        // ERR_OK with *out still NULL is how the end of the stream reaches netconn_recv_stream. A
        // mark_closed entry gets this far only if the close of the mailboxes has not begun.
        if (buf == nullptr || buf == &mark_closed) return ERR_OK;
        // The markers must be sorted out before the cast below, since they are not pbufs and have
        // no length to read.
        if (oryn_netconn_is_err_msg(buf, &err)) return err;
        len = static_cast<pbuf *>(buf)->tot_len;
    } else {
        ORYN_ASSERT("buf != NULL", buf != nullptr);
        len = static_cast<netbuf *>(buf)->p->tot_len;
    }
    // Only real buffers are taken off the count. The end of the stream and the error markers
    // returned above and leave it alone.
    add_rx_queued(conn, -static_cast<int32_t>(len));
    api_event(conn, EV_RECV_MINUS, len);
    ORYN_DEBUGF(API_LIB_DEBUG, ("netconn_recv_data: received %p, len=%hu\n", buf,
                                static_cast<unsigned short>(len)));
    *out = buf;
    // The entry has left the mailbox, so the buffer is now in the caller's hands.
    return ERR_OK;
}

// The receive mailbox is there: looked at inside the count of its users,
// since a close may free it at any moment outside.
bool recvmbox_open(netconn *conn) {
    // The answer can be out of date as soon as this returns, because the count ends here.
    // netconn_recv_data therefore checks again inside its own count.
    const MboxUse use(conn);
    return !use.closed_before() && sys_mbox_valid(&conn->recvmbox);
}

// The shared way into the core for close, shutdown and the end of a received stream. ERR_PROGRESS
// from here means the close was refused because another operation is pending, which
// netconn_recv_stream relies on.
err_t run_close(netconn *conn, uint8_t shut, bool overtake = false) {
    api_msg msg = new_msg(conn);
    msg.msg.sd.shut = shut;
    msg.msg.sd.retries_left = kCloseRetries;
    msg.msg.sd.overtake = overtake ? 1 : 0;
    return run_in_core(oryn_netconn_do_close, msg);
}

// Any non-zero argument counts as set: (1, 0) gives NETCONN_SHUT_RD, (5, 1) gives both bits and
// (0, 0) gives 0.
uint8_t shut_bits(uint8_t shut_rx, uint8_t shut_tx) {
    return static_cast<uint8_t>((shut_rx ? NETCONN_SHUT_RD : 0) | (shut_tx ? NETCONN_SHUT_TX : 0));
}

// Does the core's part of a delete only. The netconn structure itself stays allocated until
// netconn_free.
err_t run_delete(netconn *conn, bool overtake) {
    api_msg msg = new_msg(conn);
    msg.msg.sd.shut = NETCONN_SHUT_BOTH;
    msg.msg.sd.retries_left = kCloseRetries;
    msg.msg.sd.overtake = overtake ? 1 : 0;
    return run_in_core(oryn_netconn_do_delconn, msg);
}

// Tells the core that len bytes have been consumed. Both the automatic path in netconn_recv_stream
// and the manual one in netconn_tcp_recvd come through here.
err_t open_window(netconn *conn, size_t len) {
    api_msg msg = new_msg(conn);
    msg.msg.r.len = len;
    return run_in_core(oryn_netconn_do_recv, msg);
}

// TCP receive: data, or the end of the stream, after which the receive
// side is closed and both mailboxes are gone.
err_t netconn_recv_stream(netconn *conn, pbuf **out, uint8_t apiflags) {
    if (conn_flag_set(conn, NCF_RX_EOS)) {
        // The end of the stream came already; its close was refused then
        // (another operation was pending) and is tried again.
        if (run_close(conn, NETCONN_SHUT_RD) != ERR_PROGRESS)
            set_conn_flag(conn, NCF_RX_EOS, false);
        return ERR_CLOSED;
    }
    // Tested before NCF_FIN_PENDING, so a netconn whose mailbox is gone gives ERR_NOTCONN even
    // with that flag set.
    if (!recvmbox_open(conn)) return ERR_NOTCONN;
    // With the flag set, the end-of-stream entry was already taken by an earlier call. Reading the
    // mailbox again could block with nothing left to come.
    if (!conn_flag_set(conn, NCF_FIN_PENDING)) {
        void *buf = nullptr;
        const err_t err = netconn_recv_data(conn, &buf, apiflags);
        // Errors, ERR_BLOCK and ERR_TIMEDOUT among them, leave before the window is touched, as
        // nothing was consumed.
        if (err != ERR_OK) return err;
        auto *p = static_cast<pbuf *>(buf);
        // The end of the stream takes one byte of window, like the FIN.
        if ((apiflags & NC_APIF_MANUAL_RCVD) == 0) open_window(conn, p != nullptr ? p->tot_len : 1);
        if (p != nullptr) {
            *out = p;
            return ERR_OK;
        }
        // With NC_APIF_NOFIN the end of the stream is put off: this call returns ERR_BLOCK, and
        // the next one finds the flag, clears it, closes the receive side and returns ERR_CLOSED.
        if ((apiflags & NC_APIF_NOFIN) != 0) {
            set_conn_flag(conn, NCF_FIN_PENDING, true);
            return ERR_BLOCK;
        }
    } else {
        set_conn_flag(conn, NCF_FIN_PENDING, false);
    }

    // The end of the stream was an entry too, so it gets its own event, with length 0.
    // netconn_recv_data returned before sending one for it.
    api_event(conn, EV_RECV_MINUS, 0);
    bool reset = false;
    {
        // The core may clear the control block pointer at any time, so it is read under the guard.
        // Without a control block there is nothing left to close, and the stream ended by an
        // error.
        oryn::ProtectGuard guard;
        reset = conn->pcb.ip == nullptr;
    }
    if (reset) {
        const err_t err = take_async_err(conn);
        return err != ERR_OK ? err : err_t{ERR_RESET};
    }
    // Refused while another close is under way: the next receive reports
    // the end of the stream again instead of waiting on the mailbox.
    if (run_close(conn, NETCONN_SHUT_RD) == ERR_PROGRESS) set_conn_flag(conn, NCF_RX_EOS, true);
    return ERR_CLOSED;
}

// Only the address pointer goes into the message, so what it points to must stay valid until the
// call returns.
err_t run_bind_connect(tcpip_callback_fn handler, netconn *conn, const ip_addr_t *addr,
                       uint16_t port) {
    api_msg msg = new_msg(conn);
    msg.msg.bc.ipaddr = addr;
    msg.msg.bc.port = port;
    return run_in_core(handler, msg);
}

} // namespace

extern "C" {

// Markers are known by their address alone and their contents are not read. For any other entry,
// NULL included, the result is 0 and *err is left as it was.
int oryn_netconn_is_err_msg(void *msg, err_t *err) {
    ORYN_ERROR("oryn_netconn_is_err_msg: invalid err", err != nullptr, return 0);
    if (msg == &mark_aborted) {
        *err = ERR_ABRT;
    } else if (msg == &mark_reset) {
        *err = ERR_RESET;
    } else if (msg == &mark_closed) {
        *err = ERR_CLOSED;
    } else {
        return 0;
    }
    return 1;
}

// Builds a netconn with a receive mailbox but no control block, which
// netconn_new_with_proto_and_callback adds. Each failure gives back what was made before it, so
// NULL leaves nothing behind.
struct netconn *netconn_alloc(enum netconn_type t, netconn_callback callback) {
    auto *conn = static_cast<netconn *>(memp_malloc(MEMP_NETCONN));
    if (conn == nullptr) return nullptr;
    *conn = netconn{}; // every mailbox and semaphore invalid
    conn->async_err = ERR_OK;
    conn->type = t;
    conn->pcb.ip = nullptr;
    const int group = NETCONN_GROUP(t);
    // The type is checked after the allocation, so the failure branch has to return the block to
    // the pool as well.
    ORYN_ERROR("netconn_alloc: undefined netconn_type",
               group == NETCONN_KIND_TCP || group == NETCONN_KIND_UDP || group == NETCONN_KIND_RAW,
               memp_free(MEMP_NETCONN, conn);
               return nullptr);
    if (sys_mbox_new(&conn->recvmbox, 0) != ERR_OK) {
        memp_free(MEMP_NETCONN, conn);
        return nullptr;
    }
    if constexpr (!ORYN_SELFCHECK) {
        if (sys_sem_new(&conn->op_completed, 0) != ERR_OK) {
            sys_mbox_free(&conn->recvmbox);
            memp_free(MEMP_NETCONN, conn);
            return nullptr;
        }
    }
    // The accept mailbox stays invalid at this stage: free_unused asserts it, and netconn_accept
    // answers ERR_CLOSED while it is so.
    sys_mbox_set_invalid(&conn->acceptmbox);
    conn->state = NETCONN_IDLE;
    conn->sock_index = -1;
    conn->event_cb = callback;
    conn->current_msg = nullptr;
    conn->rx_timeout_ms = 0;
    conn->tx_timeout_ms = 0;
    conn->rx_buf_limit = kRxBufLimitDefault;
    conn->rx_queued = 0;
    conn->conn_flags = 0;
    conn->mbox_users = 0;
    return conn;
}

// The last step of a delete. The core must already have removed the control block and both
// mailboxes, otherwise they would be lost with the structure.
void netconn_free(struct netconn *conn) {
    ORYN_ASSERT("PCB must be deallocated outside this function", conn->pcb.ip == nullptr);
    ORYN_ASSERT("recvmbox must be deallocated before calling this function",
                !sys_mbox_valid(&conn->recvmbox));
    ORYN_ASSERT("acceptmbox must be deallocated before calling this function",
                !sys_mbox_valid(&conn->acceptmbox));
    // The semaphore may be invalid, as netconn_alloc creates none when ORYN_SELFCHECK is on.
    if (sys_sem_valid(&conn->op_completed)) sys_sem_free(&conn->op_completed);
    sys_sem_set_invalid(&conn->op_completed);
    memp_free(MEMP_NETCONN, conn);
}

struct netconn *netconn_new_with_proto_and_callback(enum netconn_type t, uint8_t proto,
                                                    netconn_callback callback) {
    if (!oryn::tcpip_core_running()) return nullptr; // the stack is not started
    netconn *conn = netconn_alloc(t, callback);
    if (conn == nullptr) return nullptr;
    api_msg msg = new_msg(conn);
    msg.msg.n.proto = proto;
    // A failed handler must leave pcb.ip NULL, which free_unused asserts.
    if (run_in_core(oryn_netconn_do_newconn, msg) != ERR_OK) {
        free_unused(conn);
        return nullptr;
    }
    return conn;
}

// Lets a caller tear down the connection now and release the structure later with netconn_free.
// NULL is accepted and counts as done.
err_t netconn_prepare_delete(struct netconn *conn) {
    if (conn == nullptr) return ERR_OK;
    return run_delete(conn, false);
}

err_t netconn_delete(struct netconn *conn) {
    if (conn == nullptr) return ERR_OK;
    const err_t err = netconn_prepare_delete(conn);
    // After a failed delete the structure is kept, so the caller still owns a valid netconn and
    // can try again.
    if (err == ERR_OK) netconn_free(conn);
    return err;
}

err_t netconn_getaddr(struct netconn *conn, ip_addr_t *addr, uint16_t *port, uint8_t local) {
    ORYN_ERROR("netconn_getaddr: invalid conn", conn != nullptr, return ERR_ARG);
    ORYN_ERROR("netconn_getaddr: invalid addr", addr != nullptr, return ERR_ARG);
    ORYN_ERROR("netconn_getaddr: invalid port", port != nullptr, return ERR_ARG);
    api_msg msg = new_msg(conn);
    msg.msg.ad.ipaddr = addr;
    msg.msg.ad.port = port;
    msg.msg.ad.local = local;
    return run_in_core(oryn_netconn_do_getaddr, msg);
}

err_t netconn_bind(struct netconn *conn, const ip_addr_t *addr, uint16_t port) {
    ORYN_ERROR("netconn_bind: invalid conn", conn != nullptr, return ERR_ARG);
    // Must come before the test below, which reads through addr.
    if (addr == nullptr) addr = IP_ADDR_ANY;
    // Bound to the IPv6 any address, a netconn that is not IPv6-only takes
    // both families.
    if (IP_IS_V6(addr) && ip_addr_isany(addr) && addr->u_addr.ip6.zone == 0 &&
        !conn_flag_set(conn, NCF_V6ONLY)) {
        addr = IP_ANY_TYPE;
    }
    return run_bind_connect(oryn_netconn_do_bind, conn, addr, port);
}

err_t netconn_bind_if(struct netconn *conn, uint8_t if_idx) {
    ORYN_ERROR("netconn_bind_if: invalid conn", conn != nullptr, return ERR_ARG);
    api_msg msg = new_msg(conn);
    msg.msg.bc.ifindex = if_idx;
    return run_in_core(oryn_netconn_do_bind_if, msg);
}

err_t netconn_connect(struct netconn *conn, const ip_addr_t *addr, uint16_t port) {
    ORYN_ERROR("netconn_connect: invalid conn", conn != nullptr, return ERR_ARG);
    return run_bind_connect(oryn_netconn_do_connect, conn, addr != nullptr ? addr : IP_ADDR_ANY,
                            port);
}

err_t netconn_disconnect(struct netconn *conn) {
    ORYN_ERROR("netconn_disconnect: invalid conn", conn != nullptr, return ERR_ARG);
    api_msg msg = new_msg(conn);
    return run_in_core(oryn_netconn_do_disconnect, msg);
}

err_t netconn_listen_with_backlog(struct netconn *conn, uint8_t backlog) {
    ORYN_ERROR("netconn_listen: invalid conn", conn != nullptr, return ERR_ARG);
    api_msg msg = new_msg(conn);
    msg.msg.lb.backlog = backlog;
    return run_in_core(oryn_netconn_do_listen, msg);
}

err_t netconn_accept(struct netconn *conn, struct netconn **new_conn) {
    ORYN_ERROR("netconn_accept: invalid pointer", new_conn != nullptr, return ERR_ARG);
    *new_conn = nullptr;
    ORYN_ERROR("netconn_accept: invalid conn", conn != nullptr, return ERR_ARG);
    // A stored error goes ahead of connections already queued, the reverse of netconn_recv_data,
    // where queued entries come first.
    const err_t pending = take_async_err(conn);
    if (pending != ERR_OK) return pending;
    void *entry = nullptr;
    {
        // The inner block ends the count before the core call further down, so that a close
        // waiting for the mailbox users is not held up by it.
        const MboxUse use(conn);
        if (use.closed_before() || !sys_mbox_valid(&conn->acceptmbox) ||
            conn_flag_set(conn, NCF_MBOX_DEAD)) {
            return ERR_CLOSED;
        }
        if (conn_flag_set(conn, NCF_NONBLOCKING)) {
            if (sys_arch_mbox_tryfetch(&conn->acceptmbox, &entry) == SYS_MBOX_EMPTY) {
                return ERR_BLOCK;
            }
        } else if (sys_arch_mbox_fetch(&conn->acceptmbox, &entry, conn->rx_timeout_ms) ==
                   SYS_TIMED_OUT) {
            return ERR_TIMEDOUT;
        }
        // Woken by a close of the listener from another thread.
        if (entry == &mark_closed && use.closing()) return ERR_CLOSED;
        api_event(conn, EV_RECV_MINUS, 0);
    }
    err_t err = ERR_OK;
    // What is left is a marker, NULL or an accepted netconn, and the first two must be ruled out
    // before the cast.
    if (oryn_netconn_is_err_msg(entry, &err)) return err;
    if (entry == nullptr) return ERR_CLOSED;
    auto *accepted = static_cast<netconn *>(entry);
    // This message is about the new connection, not the listener.
    api_msg msg = new_msg(accepted);
    // The handler's result is not used: the caller receives the accepted netconn and ERR_OK either
    // way.
    run_in_core(oryn_netconn_do_accepted, msg);
    *new_conn = accepted;
    return ERR_OK;
}

// Reading the error also clears it, so it will not be reported again by a later receive or accept.
err_t netconn_err(struct netconn *conn) {
    if (conn == nullptr) return ERR_OK;
    return take_async_err(conn);
}

err_t netconn_recv_tcp_pbuf(struct netconn *conn, struct pbuf **new_buf) {
    return netconn_recv_tcp_pbuf_flags(conn, new_buf, 0);
}

err_t netconn_recv_tcp_pbuf_flags(struct netconn *conn, struct pbuf **new_buf, uint8_t apiflags) {
    ORYN_ERROR("netconn_recv_tcp_pbuf: invalid conn", conn != nullptr && is_tcp(conn),
               return ERR_ARG);
    ORYN_ERROR("netconn_recv_tcp_pbuf: invalid pointer", new_buf != nullptr, return ERR_ARG);
    *new_buf = nullptr;
    return netconn_recv_stream(conn, new_buf, apiflags);
}

err_t netconn_recv_udp_raw_netbuf(struct netconn *conn, struct netbuf **new_buf) {
    return netconn_recv_udp_raw_netbuf_flags(conn, new_buf, 0);
}

err_t netconn_recv_udp_raw_netbuf_flags(struct netconn *conn, struct netbuf **new_buf,
                                        uint8_t apiflags) {
    ORYN_ERROR("netconn_recv_udp_raw_netbuf: invalid conn", conn != nullptr && !is_tcp(conn),
               return ERR_ARG);
    ORYN_ERROR("netconn_recv_udp_raw_netbuf: invalid pointer", new_buf != nullptr, return ERR_ARG);
    // The mailbox entry is already a netbuf and is passed on as it is. netconn_recv_data sets
    // *new_buf to NULL before anything else.
    return netconn_recv_data(conn, reinterpret_cast<void **>(new_buf), apiflags);
}

err_t netconn_recv(struct netconn *conn, struct netbuf **new_buf) {
    ORYN_ERROR("netconn_recv: invalid pointer", new_buf != nullptr, return ERR_ARG);
    *new_buf = nullptr;
    ORYN_ERROR("netconn_recv: invalid conn", conn != nullptr, return ERR_ARG);
    if (!is_tcp(conn)) return netconn_recv_data(conn, reinterpret_cast<void **>(new_buf), 0);

    // The netbuf is allocated before receiving. The other way round, running out of netbufs would
    // leave data that has already left the mailbox with nowhere to go.
    netbuf *buf = netbuf_new();
    if (buf == nullptr) return ERR_NOMEM;
    pbuf *p = nullptr;
    const err_t err = netconn_recv_stream(conn, &p, 0);
    if (err != ERR_OK) {
        // No pbuf is attached yet, so giving the bare structure back to its pool is enough.
        memp_free(MEMP_NETBUF, buf);
        return err;
    }
    buf->p = p;
    buf->ptr = p;
    // Port and address are zeroed because a stream has no sender for each buffer, unlike a
    // datagram.
    buf->port = 0;
    ip_addr_set_zero_ip4(&buf->addr);
    *new_buf = buf;
    return ERR_OK;
}

// The counterpart of NC_APIF_MANUAL_RCVD: with that flag a receive leaves the window alone, and
// the caller reports here what it has consumed.
err_t netconn_tcp_recvd(struct netconn *conn, size_t len) {
    ORYN_ERROR("netconn_recv_tcp_pbuf: invalid conn", conn != nullptr && is_tcp(conn),
               return ERR_ARG);
    return open_window(conn, len);
}

err_t netconn_send(struct netconn *conn, struct netbuf *buf) {
    ORYN_ERROR("netconn_send: invalid conn", conn != nullptr, return ERR_ARG);
    ORYN_ERROR("netconn_send: invalid buf", buf != nullptr && buf->p != nullptr, return ERR_ARG);
    ORYN_DEBUGF(API_LIB_DEBUG, ("netconn_send: sending %hu bytes\n",
                                static_cast<unsigned short>(buf->p->tot_len)));
    api_msg msg = new_msg(conn);
    msg.msg.b = buf;
    return run_in_core(oryn_netconn_do_send, msg);
}

err_t netconn_sendto(struct netconn *conn, struct netbuf *buf, const ip_addr_t *addr,
                     uint16_t port) {
    if (buf == nullptr) return ERR_VAL;
    // The destination is written into the caller's netbuf and stays there after the call. This
    // happens even if netconn_send then rejects the netconn.
    buf->addr = addr != nullptr ? *addr : ip_addr_any;
    buf->port = port;
    return netconn_send(conn, buf);
}

err_t netconn_write_partly(struct netconn *conn, const void *dataptr, size_t size, uint8_t apiflags,
                           size_t *bytes_written) {
    netconn_vec vector{dataptr, size};
    return netconn_write_vectors_partly(conn, &vector, 1, apiflags, bytes_written);
}

err_t netconn_write_vectors_partly(struct netconn *conn, struct netconn_vec *vectors,
                                   uint16_t vectorcnt, uint8_t apiflags, size_t *bytes_written) {
    ORYN_ERROR("netconn_write: invalid conn", conn != nullptr, return ERR_ARG);
    ORYN_ERROR("netconn_write: invalid conn->type", is_tcp(conn), return ERR_VAL);
    // Non-blocking can come from the netconn or from this one call, and either is enough.
    const bool dontblock = conn_flag_set(conn, NCF_NONBLOCKING) || (apiflags & NC_APIF_NOWAIT) != 0;
    // A call that may write part of the data must be able to say how much.
    if (dontblock && bytes_written == nullptr) return ERR_VAL;
    // Here, and for a total of 0 below, *bytes_written is left untouched, so a caller should set
    // it beforehand.
    if (vectorcnt == 0) return ERR_OK;
    size_t size = 0;
    for (uint16_t i = 0; i < vectorcnt; i++) {
        // An unsigned sum that wraps ends up smaller than the part just added: with a 32-bit
        // size_t, 0xFFFFFFF0 + 0x20 gives 0x10, which is less than 0x20.
        size += vectors[i].len;
        if (size < vectors[i].len) return ERR_VAL; // overflow
    }
    if (size == 0) return ERR_OK;
    if (size > kWriteMax) {
        if (bytes_written == nullptr) return ERR_VAL;
        // A request of 3000000000 bytes becomes 2147483647, and the caller sees the shorter count
        // in *bytes_written. The vectors keep their own lengths, so msg.w.len is what carries the
        // limit.
        size = kWriteMax;
    }

    api_msg msg = new_msg(conn);
    msg.msg.w.vector = vectors;
    msg.msg.w.vector_cnt = vectorcnt;
    msg.msg.w.vector_off = 0;
    msg.msg.w.apiflags = apiflags;
    msg.msg.w.len = size;
    msg.msg.w.offset = 0;
    err_t err = run_in_core(oryn_netconn_do_write, msg);
    // A blocking write ended early (send time-out, or a close from another
    // thread) reports what it wrote when it can.
    const bool partial = (err == ERR_TIMEDOUT || err == ERR_CLOSED) && msg.msg.w.offset > 0 &&
                         bytes_written != nullptr;
    // If 4000 of 10000 bytes were written before the time-out, the caller gets ERR_OK and 4000.
    // Without bytes_written it gets ERR_TIMEDOUT, since the shortfall could not be told.
    if (partial) err = ERR_OK;
    if (err == ERR_OK) {
        if (bytes_written != nullptr) *bytes_written = msg.msg.w.offset;
        if (!dontblock && !partial) {
            // A blocking write that succeeds has written everything, measured against size after
            // any cut to kWriteMax. Partial results are kept out, as they became ERR_OK just
            // above.
            ORYN_ASSERT("do_write failed to write all bytes", msg.msg.w.offset == size);
        }
    }
    return err;
}

// Closes both directions but keeps the structure, which still has to go through netconn_delete.
err_t netconn_close(struct netconn *conn) {
    ORYN_ERROR("netconn_close: invalid conn", conn != nullptr, return ERR_ARG);
    return run_close(conn, NETCONN_SHUT_BOTH);
}

err_t netconn_shutdown(struct netconn *conn, uint8_t shut_rx, uint8_t shut_tx) {
    ORYN_ERROR("netconn_close: invalid conn", conn != nullptr, return ERR_ARG);
    return run_close(conn, shut_bits(shut_rx, shut_tx));
}

err_t netconn_join_leave_group(struct netconn *conn, const ip_addr_t *multiaddr,
                               const ip_addr_t *netif_addr, enum netconn_igmp join_or_leave) {
    ORYN_ERROR("netconn_join_leave_group: invalid conn", conn != nullptr, return ERR_ARG);
    api_msg msg = new_msg(conn);
    msg.msg.jl.group_addr = multiaddr != nullptr ? multiaddr : IP_ADDR_ANY;
    msg.msg.jl.iface_addr = netif_addr != nullptr ? netif_addr : IP_ADDR_ANY;
    msg.msg.jl.join_leave = join_or_leave;
    return run_in_core(oryn_netconn_do_join_leave_group, msg);
}

err_t netconn_join_leave_group_netif(struct netconn *conn, const ip_addr_t *multiaddr,
                                     uint8_t if_idx, enum netconn_igmp join_or_leave) {
    ORYN_ERROR("netconn_join_leave_group: invalid conn", conn != nullptr, return ERR_ARG);
    // Index 0 stands for no interface, so it is refused before the core is involved.
    if (if_idx == 0) return ERR_NETIF;
    api_msg msg = new_msg(conn);
    msg.msg.jl.group_addr = multiaddr != nullptr ? multiaddr : IP_ADDR_ANY;
    msg.msg.jl.ifindex = if_idx;
    msg.msg.jl.join_leave = join_or_leave;
    return run_in_core(oryn_netconn_do_join_leave_group_netif, msg);
}

} // extern "C"

namespace oryn::netconn_detail {

// Differs from netconn_prepare_delete in setting the overtake mark, and in not accepting NULL.
err_t netconn_prepare_delete_overtaking(netconn *conn) {
    return run_delete(conn, true);
}

// The same request as netconn_shutdown with the overtake mark set, but without its check for a
// NULL conn.
err_t netconn_shutdown_overtaking(netconn *conn, uint8_t shut_rx, uint8_t shut_tx) {
    return run_close(conn, shut_bits(shut_rx, shut_tx), true);
}

} // namespace oryn::netconn_detail

extern "C" err_t netconn_gethostbyname_addrtype(const char *name, ip_addr_t *addr,
                                                uint8_t dns_addrtype) {
    ORYN_ERROR("netconn_gethostbyname: invalid name", name != nullptr, return ERR_ARG);
    ORYN_ERROR("netconn_gethostbyname: invalid addr", addr != nullptr, return ERR_ARG);
    // A lookup belongs to no netconn, so it brings its own semaphore for the length of this call.
    sys_sem_t sem;
    const err_t made = sys_sem_new(&sem, 0);
    if (made != ERR_OK) return made;
    err_t result = ERR_VAL;
    // The message holds pointers to sem and result in this frame, so the function must not return
    // before the wait is over.
    dns_api_msg msg{name, addr, dns_addrtype, &sem, &result};
    const err_t err = tcpip_send_msg_wait_sem(oryn_netconn_do_gethostbyname, &msg, &sem);
    sys_sem_free(&sem);
    // A failure to hand over the request comes first. Otherwise the lookup's own result is
    // returned, which stays ERR_VAL if nothing was stored.
    return err != ERR_OK ? err : result;
}

// The pool behind MEMP_NETCONN, with blocks of exactly one netconn. When it is used up,
// netconn_alloc returns NULL.
ORYN_MEMPOOL_DEFINE(NETCONN, sizeof(struct netconn))
