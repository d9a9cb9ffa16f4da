// The message an application-side netconn call hands to its handler in the
// core, and the handlers themselves (api_msg.cpp). A message lives on the
// caller's stack for the duration of the call. Read api.h first.
#pragma once

#include "core/guards.hpp"
#include "oryn/api.h"
#include "oryn/ip_addr.h"
#include "oryn/sys.h"

struct api_msg {
    struct netconn *conn;
    err_t err; // preset to ERR_VAL by every caller: a handler that forgets to set it shows
    union {
        struct {
            uint8_t proto;
        } n; // create
        struct {
            const ip_addr_t *ipaddr;
            uint16_t port;
            uint8_t ifindex;
        } bc; // bind, connect, bind to interface
        struct {
            ip_addr_t *ipaddr;
            uint16_t *port;
            uint8_t local;
        } ad; // get address
        struct {
            const struct netconn_vec *vector;
            uint16_t vector_cnt;
            size_t vector_off;
            size_t len;
            size_t offset;
            uint8_t apiflags;
        } w; // write
        struct {
            size_t len;
        } r; // window update
        struct {
            uint8_t shut;
            uint8_t retries_left;
            uint8_t overtake; // 1: end a pending write or connect instead of refusing
        } sd;                 // close, shutdown, delete
        struct {
            uint8_t backlog;
        } lb;             // listen
        struct netbuf *b; // send
        struct {
            const ip_addr_t *group_addr;
            const ip_addr_t *iface_addr;
            uint8_t ifindex;
            enum netconn_igmp join_leave;
        } jl; // group
    } msg;
#if ORYN_SELFCHECK
    // One thread: every call waits on the thread's semaphore.
    sys_sem_t *op_completed_sem;
#else
    // The caller's own wake-up while its operation is pending in the core:
    // made just before it waits (under the core lock, so before any
    // callback can signal it) and freed when it has woken. A semaphore per
    // waiting call keeps one call's wake-up from being taken by another
    // that waits on the same netconn meanwhile.
    sys_sem_t wait_sem;
#endif
};

// Name lookup; the handler waits on `sem`.
struct dns_api_msg {
    const char *name;
    ip_addr_t *addr;
    uint8_t family_pref;
    sys_sem_t *sem;
    err_t *err;
};

namespace oryn::netconn_detail {

inline constexpr uint8_t kCloseRetries = 41;
inline constexpr uint8_t kPollInterval = 2;        // slow ticks
inline constexpr uint8_t kPollIntervalClosing = 1; // a waiting close retries twice as often
inline constexpr size_t kPieceMax = 0xffff;        // the TCP layer's lengths are 16-bit

// netconn::mbox_users: the low bits count the threads that use the
// mailboxes without the core lock (receive, accept); a close that frees
// them sets kMboxClosing for good (listen, which frees only the receive
// mailbox, clears it again), and kMboxCloserWaits while it waits on
// op_completed for those threads to leave. op_completed serves that wait
// only (pending operations wait on their message's own semaphore), and
// one closer at a time: another close meanwhile is refused.
inline constexpr uint8_t kMboxClosing = 0x80;
inline constexpr uint8_t kMboxCloserWaits = 0x40;
inline constexpr uint8_t kMboxUserCount = 0x3f;

// The semaphore the caller of `msg` waits on.
inline sys_sem_t *op_sem(api_msg *msg) {
#if ORYN_SELFCHECK
    return msg->op_completed_sem;
#else
    return &msg->wait_sem;
#endif
}

} // namespace oryn::netconn_detail

extern "C" {
ORYN_API void oryn_netconn_do_newconn(void *m);
ORYN_API void oryn_netconn_do_delconn(void *m);
ORYN_API void oryn_netconn_do_bind(void *m);
ORYN_API void oryn_netconn_do_bind_if(void *m);
ORYN_API void oryn_netconn_do_connect(void *m);
ORYN_API void oryn_netconn_do_disconnect(void *m);
ORYN_API void oryn_netconn_do_listen(void *m);
ORYN_API void oryn_netconn_do_accepted(void *m);
ORYN_API void oryn_netconn_do_recv(void *m);
ORYN_API void oryn_netconn_do_send(void *m);
ORYN_API void oryn_netconn_do_write(void *m);
ORYN_API void oryn_netconn_do_getaddr(void *m);
ORYN_API void oryn_netconn_do_close(void *m);
ORYN_API void oryn_netconn_do_join_leave_group(void *m);
ORYN_API void oryn_netconn_do_join_leave_group_netif(void *m);
ORYN_API void oryn_netconn_do_gethostbyname(void *m);
}

namespace oryn::netconn_detail {

// Markers posted into mailboxes in place of data (three distinct objects).
inline uint8_t mark_aborted;
inline uint8_t mark_reset;
inline uint8_t mark_closed;

inline void api_event(netconn *conn, netconn_evt evt, uint16_t len) {
    if (conn->event_cb != nullptr) conn->event_cb(conn, evt, len);
}

// The core and application threads both change conn_flags: every change
// and read happens inside the protection region, so no update is lost.
inline void set_conn_flag(netconn *conn, uint8_t flag, bool on) {
    ProtectGuard guard;
    conn->conn_flags =
        static_cast<uint8_t>(on ? (conn->conn_flags | flag) : (conn->conn_flags & ~flag));
}
inline bool conn_flag_set(const netconn *conn, uint8_t flags) {
    ProtectGuard guard;
    return (conn->conn_flags & flags) != 0;
}

// Application threads read these without the core lock, so they change
// inside the protection region. take_async_err takes and clears the error.
err_t take_async_err(netconn *conn);
void add_rx_queued(netconn *conn, int32_t delta);

// netconn_prepare_delete and netconn_shutdown for the socket layer: a write
// or connect another thread waits in ends with ERR_CLOSED instead of the
// call being refused with ERR_PROGRESS. Only safe where something keeps
// the netconn alive until that thread has left (the socket's entry does).
err_t netconn_prepare_delete_overtaking(netconn *conn);
err_t netconn_shutdown_overtaking(netconn *conn, uint8_t shut_rx, uint8_t shut_tx);

} // namespace oryn::netconn_detail
