// The core side of the connection API: the oryn_netconn_do_* handlers that
// the application-side calls (api_lib.cpp) run under the core lock, and the
// callbacks they install on control blocks. The callbacks move received
// data, new connections and errors into the netconn's mailboxes and finish
// a pending write, close or connect: they store its result in the pending
// message and signal the semaphore its caller waits on. A handler that has
// to wait releases the core lock while it does (wait_unlocked).
// Read oryn_netconn_do_write with do_writemore, and close_step, first.
#include "api/api_msg.hpp"

#include <algorithm>
#include <cstdint>

#include "core/guards.hpp"
#include "core/module_hooks.hpp"
#include "oryn/debug.h"
#include "oryn/dns.h"
#include "oryn/ip.h"
#include "oryn/memp.h"
#include "oryn/netbuf.h"
#include "oryn/netif.h"
#include "oryn/pbuf.h"
#include "oryn/sys.h"
#include "oryn/udp.h"
#if ORYN_TCP
#include "oryn/tcp.h"
#endif
#if ORYN_RAW
#include "oryn/raw.h"
#endif

using namespace oryn::netconn_detail;

namespace {

netconn_type group_of(const netconn *conn) {
    return static_cast<netconn_type>(NETCONN_GROUP(conn->type));
}

int32_t rx_queued_now(const netconn *conn) {
    oryn::ProtectGuard guard;
    return conn->rx_queued;
}

// Would `len` more bytes pass the datagram receive limit?
bool over_rx_limit(const netconn *conn, uint16_t len) {
    return static_cast<int64_t>(rx_queued_now(conn)) + len > conn->rx_buf_limit;
}

// Waits, without the core lock, for the callback that finishes `msg`, at
// most `timeout_ms` (0: no limit). On a time-out `timed_out` runs with the
// core lock held again, while the operation may still be pending: it has
// to end it before the wake-up goes.
template <typename OnTimeout>
void wait_unlocked(api_msg *msg, uint32_t timeout_ms, OnTimeout timed_out) {
#if !ORYN_SELFCHECK
    // Finished before its caller came to wait: nothing will wake it.
    if (msg->conn->current_msg != msg) return;
    const err_t made = sys_sem_new(&msg->wait_sem, 0);
    ORYN_ASSERT("cannot make the wake-up of a pending operation", made == ERR_OK);
    (void)made;
#endif
    sys_sem_t *sem = op_sem(msg);
    bool expired = false;
    {
        oryn::CoreUnlockGuard unlocked;
        expired = sys_arch_sem_wait(sem, timeout_ms) == SYS_ARCH_TIMEOUT;
    }
    if (expired) timed_out();
#if !ORYN_SELFCHECK
    sys_sem_free(&msg->wait_sem);
#endif
}

// Wakes the caller waiting for `msg` (finished by the core meanwhile). A
// caller that has not come to wait yet has no wake-up to take, and sees
// the operation finished when it comes.
void signal_op(api_msg *msg) {
    sys_sem_t *sem = op_sem(msg);
    if (sys_sem_valid(sem)) sys_sem_signal(sem);
}

[[maybe_unused]] void wait_unlocked(api_msg *msg) {
    wait_unlocked(msg, 0, [] {});
}

// The address of a control block as the application sees it: IPv6 whole,
// IPv4 as the first word with the rest zero; the family tag unchanged.
void copy_addr(ip_addr_t *out, const ip_addr_t &in) {
    if (in.type == IPADDR_KIND_V4) {
        ip_addr_set_ip4_u32(out, in.u_addr.ip4.addr);
    } else {
        *out = in;
    }
}

bool addr_is_any(const ip_addr_t &a) {
    return a.type == IPADDR_KIND_ANY || (a.u_addr.ip6.addr[0] | a.u_addr.ip6.addr[1] |
                                         a.u_addr.ip6.addr[2] | a.u_addr.ip6.addr[3]) == 0;
}

#if ORYN_TCP
bool is_ipv6_any(const ip_addr_t &a) {
    return a.type == IPADDR_KIND_V6 && addr_is_any(a) && a.u_addr.ip6.zone == 0;
}
#endif

// ---- UDP ----------------------------------------------------------------------

void recv_udp(void *arg, udp_pcb *pcb, pbuf *p, const ip_addr_t *addr, uint16_t port) {
    ORYN_ASSERT("recv_udp must have a pcb argument", pcb != nullptr);
    ORYN_ASSERT("recv_udp must have an argument", arg != nullptr);
    auto *conn = static_cast<netconn *>(arg);
    ORYN_ASSERT("recv_udp: recv for wrong pcb!", conn->pcb.udp == pcb);
    if (!sys_mbox_valid(&conn->recvmbox) || over_rx_limit(conn, p->tot_len)) {
        pbuf_free(p);
        return;
    }
    auto *buf = static_cast<netbuf *>(memp_malloc(MEMP_NETBUF));
    if (buf == nullptr) {
        pbuf_free(p);
        return;
    }
    *buf = netbuf{};
    buf->p = p;
    buf->ptr = p;
    copy_addr(&buf->addr, *addr);
    buf->port = port;
#if ORYN_SELFCHECK
    if (conn_flag_set(conn, NCF_PKTINFO)) copy_addr(&buf->toaddr, *ip_current_dest_addr());
#endif
    const uint16_t len = p->tot_len;
    const err_t err = sys_mbox_trypost(&conn->recvmbox, buf);
    if (err != ERR_OK) {
        netbuf_delete(buf);
        ORYN_DEBUGF(API_MSG_DEBUG, ("recv_udp: sys_mbox_trypost failed, err=%d\n", err));
        return;
    }
    add_rx_queued(conn, len);
    api_event(conn, EV_RECV_PLUS, len);
}

#if ORYN_RAW
// Raw datagrams are copied, never consumed: other raw blocks and the
// protocol still see them. The netbuf's port is the protocol number; the
// copy keeps the IP header in front, as raw sockets deliver it.
uint8_t on_raw_recv(void *arg, raw_pcb *pcb, pbuf *p, const ip_addr_t *) {
    auto *conn = static_cast<netconn *>(arg);
    if (conn == nullptr || !sys_mbox_valid(&conn->recvmbox) || over_rx_limit(conn, p->tot_len)) {
        return 0;
    }
    pbuf *q = pbuf_clone(PBUF_LAYER_RAW, PBUF_HEAP, p);
    if (q == nullptr) return 0;
    auto *buf = static_cast<netbuf *>(memp_malloc(MEMP_NETBUF));
    if (buf == nullptr) {
        pbuf_free(q);
        return 0;
    }
    *buf = netbuf{};
    buf->p = q;
    buf->ptr = q;
    copy_addr(&buf->addr, *ip_current_src_addr());
    buf->port = pcb->protocol;
    const uint16_t len = q->tot_len;
    if (sys_mbox_trypost(&conn->recvmbox, buf) != ERR_OK) {
        netbuf_delete(buf);
        return 0;
    }
    add_rx_queued(conn, len);
    api_event(conn, EV_RECV_PLUS, len);
    return 0;
}

// The raw halves of the operations below.
err_t raw_op_send(netconn *conn, netbuf *buf) {
    return addr_is_any(buf->addr) ? raw_send(conn->pcb.raw, buf->p)
                                  : raw_sendto(conn->pcb.raw, buf->p, &buf->addr);
}

void raw_op_getaddr(netconn *conn, api_msg *msg) {
    const raw_pcb *pcb = conn->pcb.raw;
    if (msg->msg.ad.local == 0) {
        msg->err = ERR_NOTCONN;
        return;
    }
    copy_addr(msg->msg.ad.ipaddr, pcb->local_ip);
    *msg->msg.ad.port = pcb->protocol;
}
#endif

#if ORYN_TCP
// ---- TCP callbacks -------------------------------------------------------------

// A connection counts as writable again with more than half its send buffer
// free and less than half its queue used (library: 23360 bytes, 64
// segments). Fixed at the library's values, the self-check configuration's
// 6432-byte buffer would never count as writable again.
constexpr uint32_t kSendLowWater = TCP_SND_BUF / 2;
constexpr uint16_t kQueueLowWater = TCP_SND_QUEUELEN / 2;
static_assert(ORYN_SELFCHECK || (kSendLowWater == 23360 && kQueueLowWater == 64),
              "low-water marks of the library configuration");

err_t recv_tcp(void *arg, tcp_pcb *pcb, pbuf *p, err_t err);
err_t on_tcp_sent(void *arg, tcp_pcb *pcb, uint16_t len);
err_t on_tcp_poll(void *arg, tcp_pcb *pcb);
void on_tcp_error(void *arg, err_t err);
err_t do_writemore(netconn *conn, bool delayed);
err_t close_step(netconn *conn, bool delayed, bool *aborted = nullptr);

void attach_tcp_callbacks(netconn *conn) {
    tcp_pcb *pcb = conn->pcb.tcp;
    tcp_arg(pcb, conn);
    tcp_recv(pcb, recv_tcp);
    tcp_sent(pcb, on_tcp_sent);
    tcp_poll(pcb, on_tcp_poll, kPollInterval);
    tcp_err(pcb, on_tcp_error);
}

void detach_tcp_callbacks(tcp_pcb *pcb) {
    tcp_arg(pcb, nullptr);
    tcp_recv(pcb, nullptr);
    tcp_sent(pcb, nullptr);
    tcp_poll(pcb, nullptr, 0);
    tcp_err(pcb, nullptr);
}

// Writable: enough free send buffer and a short enough queue.
bool send_space_ok(const tcp_pcb *pcb) {
    return pcb->snd_buf > kSendLowWater && pcb->snd_queuelen < kQueueLowWater;
}

err_t recv_tcp(void *arg, tcp_pcb *pcb, pbuf *p, err_t err) {
    ORYN_ASSERT("recv_tcp must have a pcb argument", pcb != nullptr);
    ORYN_ASSERT("recv_tcp must have an argument", arg != nullptr);
    ORYN_ASSERT("err != ERR_OK unhandled", err == ERR_OK);
    auto *conn = static_cast<netconn *>(arg);
    ORYN_ASSERT("recv_tcp: recv for wrong pcb!", conn->pcb.tcp == pcb);
    if (!sys_mbox_valid(&conn->recvmbox)) {
        // Nobody reads any more: take the data and give the window back.
        if (p != nullptr) {
            tcp_recved(pcb, p->tot_len);
            pbuf_free(p);
        }
        return ERR_OK;
    }
    void *entry = p != nullptr ? static_cast<void *>(p) : &mark_closed;
    const uint16_t len = p != nullptr ? p->tot_len : 0;
    // A full mailbox leaves the data with TCP, which offers it again.
    if (sys_mbox_trypost(&conn->recvmbox, entry) != ERR_OK) return ERR_NOMEM;
    add_rx_queued(conn, len);
    api_event(conn, EV_RECV_PLUS, len);
    return ERR_OK;
}

// Puts `marker` into `mbox` if there is one and room; markers that do not
// fit are lost.
bool post_marker(sys_mbox_t *mbox, void *marker) {
    return sys_mbox_valid(mbox) && sys_mbox_trypost(mbox, marker) == ERR_OK;
}

err_t accept_function(void *arg, tcp_pcb *newpcb, err_t err) {
    auto *conn = static_cast<netconn *>(arg);
    if (conn == nullptr) return ERR_VAL;
    if (!sys_mbox_valid(&conn->acceptmbox)) {
        ORYN_DEBUGF(API_MSG_DEBUG, ("accept_function: acceptmbox already deleted\n"));
        return ERR_VAL;
    }
    if (newpcb == nullptr) {
        // Out of control blocks: tell the application.
        if (post_marker(&conn->acceptmbox, &mark_aborted)) api_event(conn, EV_RECV_PLUS, 0);
        return ERR_VAL;
    }
    ORYN_ASSERT("expect newpcb == NULL or err == ERR_OK", err == ERR_OK);
    ORYN_DEBUGF(API_MSG_DEBUG,
                ("accept_function: newpcb->state: %s\n", tcp_debug_state_str(newpcb->state)));
    netconn *newconn = netconn_alloc(conn->type, conn->event_cb);
    if (newconn == nullptr) {
        if (post_marker(&conn->acceptmbox, &mark_aborted)) api_event(conn, EV_RECV_PLUS, 0);
        return ERR_NOMEM;
    }
    newconn->pcb.tcp = newpcb;
    attach_tcp_callbacks(newconn);
    tcp_backlog_delayed(newpcb); // counts against the backlog until accepted
    if (sys_mbox_trypost(&conn->acceptmbox, newconn) != ERR_OK) {
        // TCP aborts newpcb on our error: it must find no callbacks.
        detach_tcp_callbacks(newpcb);
        newconn->pcb.tcp = nullptr;
        sys_mbox_free(&newconn->recvmbox);
        sys_mbox_set_invalid(&newconn->recvmbox);
        netconn_free(newconn);
        return ERR_NOMEM;
    }
    api_event(conn, EV_RECV_PLUS, 0);
    return ERR_OK;
}

err_t on_tcp_connected(void *arg, tcp_pcb *pcb, err_t err) {
    (void)pcb;
    auto *conn = static_cast<netconn *>(arg);
    if (conn == nullptr) return ERR_VAL;
    ORYN_ASSERT("conn->state == NETCONN_CONNECT", conn->state == NETCONN_CONNECT);
    api_msg *msg = conn->current_msg;
    const bool non_blocking = conn_flag_set(conn, NCF_NB_CONNECT);
    ORYN_ASSERT("(conn->current_msg != NULL) || conn->in_non_blocking_connect",
                msg != nullptr || non_blocking);
    if (msg != nullptr) msg->err = err;
    if (err == ERR_OK) attach_tcp_callbacks(conn);
    set_conn_flag(conn, NCF_NB_CONNECT, false);
    ORYN_ASSERT("blocking connect state error", non_blocking == (msg == nullptr));
    conn->current_msg = nullptr;
    conn->state = NETCONN_IDLE;
    api_event(conn, EV_SEND_PLUS, 0);
    if (msg != nullptr) signal_op(msg);
    return ERR_OK;
}

void *marker_for(err_t err) {
    switch (err) {
    case ERR_ABRT:
        return &mark_aborted;
    case ERR_RESET:
        return &mark_reset;
    case ERR_CLOSED:
        return &mark_closed;
    case ERR_OK:
        return nullptr;
    default:
        // Any other end (an ICMP error the connection died of, say) ends it
        // as an abort does; async_err keeps the error itself.
        return &mark_aborted;
    }
}

// The control block is gone already: the netconn keeps only the error.
void on_tcp_error(void *arg, err_t err) {
    auto *conn = static_cast<netconn *>(arg);
    ORYN_ASSERT("conn != NULL", conn != nullptr);
    netconn_state old_state;
    {
        oryn::ProtectGuard guard;
        conn->pcb.tcp = nullptr;
        conn->async_err = err;
        conn->conn_flags |= NCF_MBOX_DEAD;
        old_state = conn->state;
        conn->state = NETCONN_IDLE;
    }
    api_event(conn, EV_ERROR, 0);
    api_event(conn, EV_RECV_PLUS, 0);
    api_event(conn, EV_SEND_PLUS, 0);
    void *marker = marker_for(err);
    post_marker(&conn->recvmbox, marker);
    post_marker(&conn->acceptmbox, marker);

    if (old_state == NETCONN_WRITE || old_state == NETCONN_CLOSE || old_state == NETCONN_CONNECT) {
        const bool was_nb_connect = conn_flag_set(conn, NCF_NB_CONNECT);
        set_conn_flag(conn, NCF_NB_CONNECT, false);
        if (was_nb_connect) return;
        api_msg *msg = conn->current_msg;
        ORYN_ASSERT("conn->current_msg != NULL", msg != nullptr);
        // A close that meets an error has done its job.
        msg->err = old_state == NETCONN_CLOSE ? err_t{ERR_OK} : err;
        conn->current_msg = nullptr;
        signal_op(msg);
    } else {
        ORYN_ASSERT("conn->current_msg == NULL", conn->current_msg == nullptr);
    }
}

// Carries on the write or close that waits in the core; a poll also counts
// down the close's retries. True when the close aborted the block.
bool continue_pending_op(netconn *conn, bool poll) {
    bool aborted = false;
    if (conn->state == NETCONN_WRITE) {
        do_writemore(conn, true);
    } else if (conn->state == NETCONN_CLOSE) {
        if (poll && conn->current_msg != nullptr && conn->current_msg->msg.sd.retries_left > 0) {
            conn->current_msg->msg.sd.retries_left--;
        }
        close_step(conn, true, &aborted);
    }
    return aborted;
}

err_t on_tcp_sent(void *arg, tcp_pcb *pcb, uint16_t len) {
    (void)pcb;
    auto *conn = static_cast<netconn *>(arg);
    ORYN_ASSERT("conn != NULL", conn != nullptr);
    const bool aborted = continue_pending_op(conn, false);
    // The block may be gone after a close.
    if (conn->pcb.tcp != nullptr && send_space_ok(conn->pcb.tcp)) {
        set_conn_flag(conn, NCF_WAIT_SNDSPACE, false);
        api_event(conn, EV_SEND_PLUS, len);
    }
    // TCP must not touch a block its callback aborted.
    return aborted ? err_t{ERR_ABRT} : err_t{ERR_OK};
}

err_t on_tcp_poll(void *arg, tcp_pcb *pcb) {
    (void)pcb;
    auto *conn = static_cast<netconn *>(arg);
    ORYN_ASSERT("conn != NULL", conn != nullptr);
    const bool aborted = continue_pending_op(conn, true);
    if (conn_flag_set(conn, NCF_WAIT_SNDSPACE) && conn->pcb.tcp != nullptr &&
        send_space_ok(conn->pcb.tcp)) {
        set_conn_flag(conn, NCF_WAIT_SNDSPACE, false);
        api_event(conn, EV_SEND_PLUS, 0);
    }
    return aborted ? err_t{ERR_ABRT} : err_t{ERR_OK};
}

// ---- TCP operations -----------------------------------------------------------

// Ends the pending write or close with `err`; wakes its caller if it waits.
void finish_op(netconn *conn, err_t err, bool delayed) {
    api_msg *msg = conn->current_msg;
    msg->err = err;
    conn->current_msg = nullptr;
    conn->state = NETCONN_IDLE;
    if (delayed) signal_op(msg);
}

// A write, a close or a blocking connect is pending on `conn`.
bool busy(const netconn *conn) {
    return conn->state == NETCONN_WRITE || conn->state == NETCONN_CLOSE ||
           (conn->state == NETCONN_CONNECT && !conn_flag_set(conn, NCF_NB_CONNECT));
}

// Why a close or shutdown of `shut` cannot go on now, or ERR_OK: another
// close is pending; without `overtake`, also a connect (ERR_NOTCONN) or a
// write that the shutdown would end (ERR_PROGRESS).
err_t close_refusal(const netconn *conn, uint8_t shut, bool overtake) {
    switch (conn->state) {
    case NETCONN_CLOSE:
        return ERR_PROGRESS;
    case NETCONN_CONNECT:
        return overtake ? err_t{ERR_OK} : err_t{ERR_NOTCONN};
    case NETCONN_WRITE:
        return overtake || (shut & NETCONN_SHUT_TX) == 0 ? err_t{ERR_OK} : err_t{ERR_PROGRESS};
    default:
        return ERR_OK;
    }
}

// A close or shutdown overtakes the write or connect pending on `conn`
// (another thread waits in it): that one ends with `err`, a close pending
// meanwhile with ERR_OK (the new one does its work), and its caller wakes.
void end_pending_op(netconn *conn, err_t err) {
    switch (conn->state) {
    case NETCONN_WRITE:
        finish_op(conn, err, true);
        return;
    case NETCONN_CLOSE:
        finish_op(conn, ERR_OK, true);
        return;
    case NETCONN_CONNECT:
        set_conn_flag(conn, NCF_NB_CONNECT, false);
        if (conn->current_msg != nullptr) {
            finish_op(conn, err, true);
        } else {
            conn->state = NETCONN_IDLE;
        }
        return;
    default:
        return;
    }
}

// Queues as much of the pending write as the send buffer takes, in pieces
// of at most 64 KiB - 1. ERR_OK when the write is finished (its result is
// in the message), ERR_NOMEM while it waits for send space.
err_t do_writemore(netconn *conn, bool delayed) {
    ORYN_ASSERT("conn != NULL", conn != nullptr);
    ORYN_ASSERT("conn->state == NETCONN_WRITE", conn->state == NETCONN_WRITE);
    ORYN_ASSERT("conn->current_msg != NULL", conn->current_msg != nullptr);
    ORYN_ASSERT("conn->pcb.tcp != NULL", conn->pcb.tcp != nullptr);
    auto &w = conn->current_msg->msg.w;
    ORYN_ASSERT("conn->current_msg->msg.w.offset < conn->current_msg->msg.w.len", w.offset < w.len);
    ORYN_ASSERT("conn->current_msg->msg.w.vector_cnt > 0", w.vector_cnt > 0);
    tcp_pcb *pcb = conn->pcb.tcp;
    const bool dontblock =
        conn_flag_set(conn, NCF_NONBLOCKING) || (w.apiflags & NC_APIF_NOWAIT) != 0;
    uint8_t apiflags = w.apiflags;
    err_t err = ERR_OK;
    bool stopped_short = false; // non-blocking and no room at all
    bool more = false;
    do {
        // Empty vectors ({NULL, 0} among them) carry nothing to queue.
        while (w.vector_off == w.vector->len && w.vector_cnt > 1) {
            w.vector++;
            w.vector_cnt--;
            w.vector_off = 0;
        }
        if (w.offset == w.len) break;
        const auto *data = static_cast<const uint8_t *>(w.vector->ptr) + w.vector_off;
        const size_t diff = w.vector->len - w.vector_off;
        uint16_t len = 0;
        if (diff > kPieceMax) {
            len = static_cast<uint16_t>(kPieceMax);
            apiflags |= NC_APIF_MORE;
        } else {
            len = static_cast<uint16_t>(diff);
        }
        const uint16_t available = tcp_sndbuf(pcb);
        if (available < len) {
            len = available;
            if (dontblock) {
                if (len == 0) {
                    err = w.offset == 0 ? ERR_BLOCK : ERR_OK;
                    stopped_short = true;
                    break;
                }
            } else {
                apiflags |= NC_APIF_MORE;
            }
        }
        ORYN_ASSERT("oryn_netconn_do_writemore: invalid length!",
                    w.vector_off + len <= w.vector->len);
        more = (len == kPieceMax && diff > kPieceMax) || (len == diff && w.offset + len < w.len);
        if (more) apiflags |= NC_APIF_MORE;
        err = tcp_write(pcb, data, len, apiflags);
        if (err == ERR_OK) {
            w.offset += len;
            w.vector_off += len;
            if (w.vector_off == w.vector->len) {
                w.vector_cnt--;
                if (w.vector_cnt > 0) {
                    w.vector++;
                    w.vector_off = 0;
                }
            }
        }
    } while (more && err == ERR_OK);

    if (err == ERR_OK || err == ERR_NOMEM || stopped_short) {
        if (dontblock && w.offset < w.len) {
            api_event(conn, EV_SEND_MINUS, 0);
            set_conn_flag(conn, NCF_WAIT_SNDSPACE, true);
        } else if (!send_space_ok(pcb)) {
            api_event(conn, EV_SEND_MINUS, 0);
        }
    }

    bool finished = false;
    if (err == ERR_OK) {
        finished = w.offset == w.len || dontblock;
        if (tcp_output(pcb) == ERR_ROUTE) {
            err = ERR_ROUTE;
            finished = true;
        }
    } else if (err == ERR_NOMEM) {
        // No room in the queue: the next sent or poll callback goes on.
        if (tcp_output(pcb) == ERR_ROUTE) {
            err = ERR_ROUTE;
            finished = true;
        } else if (dontblock) {
            err = w.offset == 0 ? ERR_BLOCK : ERR_OK;
            finished = true;
        }
    } else {
        finished = true;
    }
    if (!finished) return ERR_NOMEM;
    finish_op(conn, err, delayed);
    return ERR_OK;
}

// One attempt at the pending close or shutdown. ERR_OK when it is finished
// (its result is in the message), ERR_NOMEM when TCP could not queue the
// FIN and the sent or poll callback tries again.
err_t close_step(netconn *conn, bool delayed, bool *aborted) {
    ORYN_ASSERT("invalid conn", conn != nullptr);
    ORYN_ASSERT("this is for tcp netconns only", group_of(conn) == NETCONN_KIND_TCP);
    ORYN_ASSERT("conn must be in state NETCONN_CLOSE", conn->state == NETCONN_CLOSE);
    ORYN_ASSERT("pcb already closed", conn->pcb.tcp != nullptr);
    ORYN_ASSERT("conn->current_msg != NULL", conn->current_msg != nullptr);
    tcp_pcb *pcb = conn->pcb.tcp;
    const uint8_t shut = conn->current_msg->msg.sd.shut;
    const bool rx = (shut & NETCONN_SHUT_RD) != 0;
    const bool tx = (shut & NETCONN_SHUT_TX) != 0;
    // A half close that leaves nothing open is a full close.
    const bool full =
        shut == NETCONN_SHUT_BOTH ||
        (rx && (pcb->state == FIN_WAIT_1 || pcb->state == FIN_WAIT_2 || pcb->state == CLOSING)) ||
        (tx && tcp_is_flag_set(pcb, TF_RXCLOSED));
    const bool listening = pcb->state == LISTEN;

    if (full) tcp_arg(pcb, nullptr);
    if (listening) {
        tcp_accept(pcb, nullptr);
    } else {
        if (rx) {
            tcp_recv(pcb, nullptr);
            tcp_accept(pcb, nullptr);
        }
        if (tx) tcp_sent(pcb, nullptr);
        if (full) {
            tcp_poll(pcb, nullptr, 0);
            tcp_err(pcb, nullptr);
        }
    }

    err_t err = full ? tcp_close(pcb) : tcp_shutdown(pcb, rx, tx);
    bool finished = true;
    if (err == ERR_NOMEM) {
        if (conn->current_msg->msg.sd.retries_left == 0) {
            // Out of retries: a full close gives up on the FIN and resets.
            if (full) {
                tcp_abort(pcb);
                if (aborted != nullptr) *aborted = true;
                err = ERR_OK;
            }
        } else {
            finished = false;
        }
    }

    if (finished) {
        if (err == ERR_OK) {
            if (full) conn->pcb.tcp = nullptr;
        }
        api_msg *msg = conn->current_msg;
        msg->err = err;
        conn->current_msg = nullptr;
        conn->state = NETCONN_IDLE;
        if (err == ERR_OK) {
            if (full) api_event(conn, EV_ERROR, 0);
            if (rx) api_event(conn, EV_RECV_PLUS, 0);
            if (tx) api_event(conn, EV_SEND_PLUS, 0);
        }
        if (delayed) signal_op(msg);
        return ERR_OK;
    }

    ORYN_ASSERT("Closing a listen pcb may not fail!", !listening);
    if (tx) tcp_sent(pcb, on_tcp_sent);
    tcp_poll(pcb, on_tcp_poll, kPollIntervalClosing);
    tcp_err(pcb, on_tcp_error);
    tcp_arg(pcb, conn);
    return ERR_NOMEM;
}

// Starts the pending close of `msg` and waits for it unless it finished at
// once.
void run_close(netconn *conn, api_msg *msg) {
    ORYN_ASSERT("already writing or closing", conn->current_msg == nullptr);
    conn->state = NETCONN_CLOSE;
    conn->current_msg = msg;
    if (close_step(conn, false) != ERR_OK) {
        ORYN_ASSERT("state!", conn->state == NETCONN_CLOSE);
        wait_unlocked(msg);
        // Finished by a callback, or overtaken by a later close.
        ORYN_ASSERT("state!", conn->current_msg != msg);
    }
}
#endif // ORYN_TCP

// Before the mailboxes go: every thread inside receive or accept gets a
// MARK_CLOSED to wake it (it returns ERR_CLOSED), and the library
// configuration waits until the last has left, without the core lock
// unless `keep_core_lock`; threads that come later see kMboxClosing and
// keep off the mailboxes.
// False, with nothing done, while another close waits for them: one
// closer at a time waits on op_completed.
bool send_mbox_users_away(netconn *conn, bool keep_core_lock = false) {
    uint8_t users = 0;
    {
        oryn::ProtectGuard guard;
        if ((conn->mbox_users & kMboxCloserWaits) != 0) return false;
        users = conn->mbox_users & kMboxUserCount;
        conn->mbox_users |= kMboxClosing;
        if (users > 0 && !ORYN_SELFCHECK) conn->mbox_users |= kMboxCloserWaits;
    }
    if (users == 0) return true;
    for (uint8_t i = 0; i < users; i++) {
        post_marker(&conn->recvmbox, &mark_closed);
        post_marker(&conn->acceptmbox, &mark_closed);
    }
    if constexpr (!ORYN_SELFCHECK) {
        if (keep_core_lock) {
            sys_arch_sem_wait(&conn->op_completed, 0);
        } else {
            oryn::CoreUnlockGuard unlocked;
            sys_arch_sem_wait(&conn->op_completed, 0);
        }
    }
    return true;
}

// Empties and frees the receive mailbox, if there is one.
void drain_recvmbox(netconn *conn) {
    if (!sys_mbox_valid(&conn->recvmbox)) return;
    void *entry = nullptr;
    while (sys_arch_mbox_tryfetch(&conn->recvmbox, &entry) != SYS_MBOX_EMPTY) {
        err_t err = ERR_OK;
        if (group_of(conn) == NETCONN_KIND_TCP) {
            if (entry != nullptr && !oryn_netconn_is_err_msg(entry, &err)) {
                pbuf_free(static_cast<pbuf *>(entry));
            }
        } else if (!oryn_netconn_is_err_msg(entry, &err)) {
            netbuf_delete(static_cast<netbuf *>(entry));
        }
    }
    sys_mbox_free(&conn->recvmbox);
    sys_mbox_set_invalid(&conn->recvmbox);
}

// A new listener's receive mailbox goes; a thread blocked receiving on the
// unconnected netconn is woken first. Those threads hold nothing that
// needs the core and leave at once, so the core lock stays taken while
// they do: the control block was just replaced, and the accept mailbox
// (which would get wake-ups nobody takes) is not made yet. The mark that
// kept receive and accept off is taken away again, so accept is let in;
// no close came before (that would have freed the mailbox).
void retire_recvmbox(netconn *conn) {
    if (!sys_mbox_valid(&conn->recvmbox)) return;
    // The core lock stays held here, so no other close is waiting.
    send_mbox_users_away(conn, true);
    drain_recvmbox(conn);
    oryn::ProtectGuard guard;
    conn->mbox_users &= static_cast<uint8_t>(~kMboxClosing);
}

// Empties and frees both mailboxes; connections still waiting to be
// accepted are aborted and freed. False, with nothing done, while another
// close of `conn` waits for the threads inside its mailboxes. The core lock
// may have been let go meanwhile: the caller looks at the netconn afresh.
bool drain_mailboxes(netconn *conn) {
    if (!send_mbox_users_away(conn)) return false;
    drain_recvmbox(conn);
    void *entry = nullptr;
    if (sys_mbox_valid(&conn->acceptmbox)) {
        while (sys_arch_mbox_tryfetch(&conn->acceptmbox, &entry) != SYS_MBOX_EMPTY) {
            err_t err = ERR_OK;
            if (entry == nullptr || oryn_netconn_is_err_msg(entry, &err)) continue;
            auto *newconn = static_cast<netconn *>(entry);
            drain_mailboxes(newconn);
#if ORYN_TCP
            if (newconn->pcb.tcp != nullptr) {
                tcp_abort(newconn->pcb.tcp);
                newconn->pcb.tcp = nullptr;
            }
#endif
            netconn_free(newconn);
        }
        sys_mbox_free(&conn->acceptmbox);
        sys_mbox_set_invalid(&conn->acceptmbox);
    }
    return true;
}

// Joins or leaves the group of `msg` on the interface with the message's
// address (`nif` NULL) or on `nif`.
err_t join_or_leave(const api_msg &msg, netif *nif) {
    const netconn *conn = msg.conn;
    if (conn->pcb.ip == nullptr) return ERR_NOTCONN;
    if (group_of(conn) != NETCONN_KIND_UDP) return ERR_VAL;
    const bool join = msg.msg.jl.join_leave == GROUP_JOIN;
    const ip_addr_t *group = msg.msg.jl.group_addr;
    const ip_addr_t *iface = msg.msg.jl.iface_addr;
    if (NETCONN_ISIPV6(conn->type)) {
        const ip6_addr_t *g = ip_2_ip6(group);
        if (nif != nullptr)
            return join ? mld6_joingroup_netif(nif, g) : mld6_leavegroup_netif(nif, g);
        return join ? mld6_joingroup(ip_2_ip6(iface), g) : mld6_leavegroup(ip_2_ip6(iface), g);
    }
    const ip4_addr_t *g = ip_2_ip4(group);
    if (nif != nullptr) return join ? igmp_joingroup_netif(nif, g) : igmp_leavegroup_netif(nif, g);
    return join ? igmp_joingroup(ip_2_ip4(iface), g) : igmp_leavegroup(ip_2_ip4(iface), g);
}

#if ORYN_TCP
// The netconn's TCP control block; NULL for another kind or when it has none.
tcp_pcb *live_tcp_pcb(const netconn *conn) {
    return group_of(conn) == NETCONN_KIND_TCP ? conn->pcb.tcp : nullptr;
}
#endif

// Moves an error a callback left on the netconn into msg; true when there
// was one (the operation then stops with it).
bool report_async_err(api_msg *msg) {
    const err_t pending = take_async_err(msg->conn);
    if (pending == ERR_OK) return false;
    msg->err = pending;
    return true;
}

// True when the netconn has a control block, else ERR_NOTCONN in msg.
bool has_pcb(api_msg *msg) {
    if (msg->conn->pcb.ip != nullptr) return true;
    msg->err = ERR_NOTCONN;
    return false;
}

// Runs `on_tcp` or `on_udp` on the netconn's control block and yields its
// result; ERR_VAL when there is none or it is of another kind.
template <typename OnTcp, typename OnUdp>
err_t on_pcb(netconn *conn, [[maybe_unused]] OnTcp on_tcp, OnUdp on_udp) {
    if (conn->pcb.ip == nullptr) return ERR_VAL;
    switch (group_of(conn)) {
#if ORYN_TCP
    case NETCONN_KIND_TCP:
        return on_tcp(conn->pcb.tcp);
#endif
    case NETCONN_KIND_UDP:
        return on_udp(conn->pcb.udp);
    default:
        return ERR_VAL;
    }
}

} // namespace

extern "C" {

void oryn_netconn_do_newconn(void *m) {
    auto *msg = static_cast<api_msg *>(m);
    netconn *conn = msg->conn;
    msg->err = ERR_OK;
    if (conn->pcb.ip != nullptr) return;
    // IPv6 kinds make dual-stack control blocks.
    const uint8_t addrtype = NETCONN_ISIPV6(conn->type) ? IPADDR_KIND_ANY : IPADDR_KIND_V4;
    switch (group_of(conn)) {
#if ORYN_TCP
    case NETCONN_KIND_TCP:
        conn->pcb.tcp = tcp_new_ip_type(addrtype);
        if (conn->pcb.tcp != nullptr) attach_tcp_callbacks(conn);
        break;
#endif
    case NETCONN_KIND_UDP: {
        if (NETCONN_ISUDPLITE(conn->type) && !ORYN_UDPLITE) {
            msg->err = ERR_VAL;
            return;
        }
        udp_pcb *pcb = udp_new_ip_type(addrtype);
        conn->pcb.udp = pcb;
        if (pcb == nullptr) break;
        if (NETCONN_ISUDPLITE(conn->type)) udp_set_flags(pcb, UDP_FL_LITE);
        if (NETCONN_ISUDPNOCHKSUM(conn->type)) udp_set_flags(pcb, UDP_FL_NOCHKSUM);
        udp_recv(pcb, recv_udp, conn);
        break;
    }
#if ORYN_RAW
    case NETCONN_KIND_RAW:
        conn->pcb.raw = raw_new_ip_type(addrtype, msg->msg.n.proto);
        if (conn->pcb.raw != nullptr) raw_recv(conn->pcb.raw, on_raw_recv, conn);
        break;
#endif
    default:
        msg->err = ERR_VAL;
        return;
    }
    if (conn->pcb.ip == nullptr) msg->err = ERR_NOMEM;
}

void oryn_netconn_do_delconn(void *m) {
    auto *msg = static_cast<api_msg *>(m);
    netconn *conn = msg->conn;
    const bool overtake = msg->msg.sd.overtake != 0;
    if (!overtake && busy(conn)) {
        // A write, close or blocking connect is pending.
        ORYN_ASSERT("netconn state error", group_of(conn) == NETCONN_KIND_TCP);
        msg->err = ERR_PROGRESS;
        return;
    }
    // Threads inside receive or accept are sent away first; that may let
    // the core lock go, so the state is looked at again after it.
    if (!drain_mailboxes(conn)) {
        msg->err = ERR_PROGRESS; // another close of this netconn is under way
        return;
    }
    msg->err = ERR_OK;
    if (conn->pcb.ip != nullptr) {
        switch (group_of(conn)) {
#if ORYN_TCP
        case NETCONN_KIND_TCP:
            if (!overtake && busy(conn)) {
                msg->err = ERR_PROGRESS; // an operation began while the readers left
                return;
            }
            // A write, connect or close another thread waits in ends here;
            // so does a non-blocking connect.
            end_pending_op(conn, ERR_CLOSED);
            msg->msg.sd.shut = NETCONN_SHUT_BOTH;
            run_close(conn, msg);
            return;
#endif
        case NETCONN_KIND_UDP:
            conn->pcb.udp->recv_arg = nullptr;
            udp_remove(conn->pcb.udp);
            break;
#if ORYN_RAW
        case NETCONN_KIND_RAW:
            raw_remove(conn->pcb.raw);
            break;
#endif
        default:
            break;
        }
        conn->pcb.ip = nullptr;
    }
    // Wake a select or poll that waits on this netconn.
    api_event(conn, EV_RECV_PLUS, 0);
    api_event(conn, EV_SEND_PLUS, 0);
}

void oryn_netconn_do_bind(void *m) {
    auto *msg = static_cast<api_msg *>(m);
    const auto &bc = msg->msg.bc;
#if ORYN_RAW
    if (group_of(msg->conn) == NETCONN_KIND_RAW && msg->conn->pcb.raw != nullptr) {
        msg->err = raw_bind(msg->conn->pcb.raw, bc.ipaddr);
        return;
    }
#endif
    msg->err = on_pcb(
        msg->conn, [&](auto *pcb) { return tcp_bind(pcb, bc.ipaddr, bc.port); },
        [&](auto *pcb) { return udp_bind(pcb, bc.ipaddr, bc.port); });
}

void oryn_netconn_do_bind_if(void *m) {
    auto *msg = static_cast<api_msg *>(m);
    netif *nif = netif_get_by_index(msg->msg.bc.ifindex);
    if (nif == nullptr) {
        msg->err = ERR_VAL;
        return;
    }
#if ORYN_RAW
    if (group_of(msg->conn) == NETCONN_KIND_RAW && msg->conn->pcb.raw != nullptr) {
        raw_bind_netif(msg->conn->pcb.raw, nif);
        msg->err = ERR_OK;
        return;
    }
#endif
    msg->err = on_pcb(
        msg->conn,
        [nif](auto *pcb) {
            tcp_bind_netif(pcb, nif);
            return err_t{ERR_OK};
        },
        [nif](auto *pcb) {
            udp_bind_netif(pcb, nif);
            return err_t{ERR_OK};
        });
}

void oryn_netconn_do_connect(void *m) {
    auto *msg = static_cast<api_msg *>(m);
    netconn *conn = msg->conn;
    if (conn->pcb.ip == nullptr) {
        msg->err = ERR_CLOSED;
        return;
    }
    switch (group_of(conn)) {
    case NETCONN_KIND_UDP:
        msg->err = udp_connect(conn->pcb.udp, msg->msg.bc.ipaddr, msg->msg.bc.port);
        return;
#if ORYN_RAW
    case NETCONN_KIND_RAW:
        msg->err = raw_connect(conn->pcb.raw, msg->msg.bc.ipaddr);
        return;
#endif
#if ORYN_TCP
    case NETCONN_KIND_TCP: {
        if (conn->state == NETCONN_CONNECT) {
            msg->err = ERR_CONNECTING;
            return;
        }
        // Connected, listening or closing already (EISCONN, as on Linux).
        if (conn->state != NETCONN_IDLE || conn->pcb.tcp->state != CLOSED) {
            msg->err = ERR_CONNECTED;
            return;
        }
        attach_tcp_callbacks(conn);
        const err_t err =
            tcp_connect(conn->pcb.tcp, msg->msg.bc.ipaddr, msg->msg.bc.port, on_tcp_connected);
        if (err != ERR_OK) {
            msg->err = err;
            return;
        }
        conn->state = NETCONN_CONNECT;
        if (conn_flag_set(conn, NCF_NONBLOCKING)) {
            set_conn_flag(conn, NCF_NB_CONNECT, true);
            msg->err = ERR_PROGRESS;
            return;
        }
        set_conn_flag(conn, NCF_NB_CONNECT, false);
        conn->current_msg = msg;
        // on_tcp_connected, on_tcp_error or a close leaves the result in msg.
        wait_unlocked(msg);
        ORYN_ASSERT("state!", conn->current_msg != msg);
        return;
    }
#endif
    default:
        ORYN_ASSERT("Invalid netconn type", 0);
        msg->err = ERR_VAL;
        return;
    }
}

void oryn_netconn_do_disconnect(void *m) {
    auto *msg = static_cast<api_msg *>(m);
    netconn *conn = msg->conn;
    if (group_of(conn) == NETCONN_KIND_UDP && conn->pcb.udp != nullptr) {
        udp_disconnect(conn->pcb.udp);
        msg->err = ERR_OK;
#if ORYN_RAW
    } else if (group_of(conn) == NETCONN_KIND_RAW && conn->pcb.raw != nullptr) {
        raw_disconnect(conn->pcb.raw);
        msg->err = ERR_OK;
#endif
    } else {
        msg->err = ERR_VAL;
    }
}

void oryn_netconn_do_listen(void *m) {
    auto *msg = static_cast<api_msg *>(m);
    netconn *conn = msg->conn;
    if (!has_pcb(msg)) return;
    if (group_of(conn) != NETCONN_KIND_TCP) {
        msg->err = ERR_ARG;
        return;
    }
#if ORYN_TCP
    tcp_pcb *pcb = conn->pcb.tcp;
    const uint8_t backlog = msg->msg.lb.backlog;
    if (conn->state == NETCONN_LISTENING) {
        ORYN_ASSERT("pcb->state == LISTEN (called for wrong pcb?)", pcb->state == LISTEN);
        reinterpret_cast<tcp_listen_pcb *>(pcb)->backlog = backlog != 0 ? backlog : 1;
        msg->err = ERR_OK;
        return;
    }
    if (conn->state != NETCONN_IDLE) {
        msg->err = ERR_NOTCONN;
        return;
    }
    if (pcb->state != CLOSED) {
        msg->err = ERR_VAL;
        return;
    }
    // Bound to the IPv6 any address and not IPv6-only: accept both families.
    if (is_ipv6_any(pcb->local_ip) && !conn_flag_set(conn, NCF_V6ONLY)) {
        pcb->local_ip.type = IPADDR_KIND_ANY;
        pcb->remote_ip.type = IPADDR_KIND_ANY;
    }
    err_t err = ERR_OK;
    tcp_pcb *lpcb = tcp_listen_with_backlog_and_err(pcb, backlog, &err);
    if (lpcb == nullptr) {
        msg->err = err;
        return;
    }
    retire_recvmbox(conn);
    err = ERR_OK;
    if (!sys_mbox_valid(&conn->acceptmbox)) err = sys_mbox_new(&conn->acceptmbox, 0);
    if (err != ERR_OK) {
        tcp_close(lpcb);
        conn->pcb.tcp = nullptr;
        msg->err = err;
        return;
    }
    conn->state = NETCONN_LISTENING;
    conn->pcb.tcp = lpcb;
    tcp_arg(lpcb, conn);
    tcp_accept(lpcb, accept_function);
    msg->err = ERR_OK;
#endif
}

void oryn_netconn_do_accepted(void *m) {
    auto *msg = static_cast<api_msg *>(m);
    msg->err = ERR_OK;
#if ORYN_TCP
    if (tcp_pcb *pcb = live_tcp_pcb(msg->conn)) tcp_backlog_accepted(pcb);
#endif
}

void oryn_netconn_do_recv(void *m) {
    auto *msg = static_cast<api_msg *>(m);
    msg->err = ERR_OK;
#if ORYN_TCP
    tcp_pcb *pcb = live_tcp_pcb(msg->conn);
    if (pcb == nullptr) return;
    size_t remaining = msg->msg.r.len;
    while (remaining > 0) {
        const auto piece = static_cast<uint16_t>(std::min(remaining, kPieceMax));
        tcp_recved(pcb, piece);
        remaining -= piece;
    }
#endif
}

void oryn_netconn_do_send(void *m) {
    auto *msg = static_cast<api_msg *>(m);
    netconn *conn = msg->conn;
    if (report_async_err(msg) || !has_pcb(msg)) return;
    netbuf *buf = msg->msg.b;
    switch (group_of(conn)) {
    case NETCONN_KIND_UDP:
        msg->err = addr_is_any(buf->addr)
                       ? udp_send(conn->pcb.udp, buf->p)
                       : udp_sendto(conn->pcb.udp, buf->p, &buf->addr, buf->port);
        break;
#if ORYN_RAW
    case NETCONN_KIND_RAW:
        msg->err = raw_op_send(conn, buf);
        break;
#endif
    default:
        msg->err = ERR_NOTCONN; // TCP sends with netconn_write
        break;
    }
}

void oryn_netconn_do_write(void *m) {
    auto *msg = static_cast<api_msg *>(m);
    netconn *conn = msg->conn;
    if (group_of(conn) != NETCONN_KIND_TCP) {
        msg->err = ERR_VAL;
        return;
    }
    const bool dontblock =
        conn_flag_set(conn, NCF_NONBLOCKING) || (msg->msg.w.apiflags & NC_APIF_NOWAIT) != 0;
    for (;;) {
        if (report_async_err(msg)) return;
        if (conn->state == NETCONN_IDLE) break;
        if (conn->state != NETCONN_WRITE || dontblock || ORYN_SELFCHECK) {
            msg->err = ERR_PROGRESS;
            return;
        }
        // Another thread's blocking write is pending: this one waits its
        // turn, so that the two streams do not interleave.
        oryn::CoreUnlockGuard unlocked;
        sys_msleep(1);
    }
    if (!has_pcb(msg)) return;
#if ORYN_TCP
    conn->state = NETCONN_WRITE;
    ORYN_ASSERT("already writing or closing", conn->current_msg == nullptr);
    ORYN_ASSERT("msg->msg.w.len != 0", msg->msg.w.len != 0);
    conn->current_msg = msg;
    if (do_writemore(conn, false) != ERR_OK) {
        ORYN_ASSERT("state!", conn->state == NETCONN_WRITE);
        // Past the send time-out the write ends with what it queued.
        wait_unlocked(msg, conn->tx_timeout_ms, [conn, msg] {
            if (conn->current_msg == msg) finish_op(conn, ERR_TIMEDOUT, false);
        });
        // Finished by a callback, a close or the time-out; another write
        // may be pending already.
        ORYN_ASSERT("state!", conn->current_msg != msg);
    }
#endif
}

void oryn_netconn_do_getaddr(void *m) {
    auto *msg = static_cast<api_msg *>(m);
    netconn *conn = msg->conn;
    if (!has_pcb(msg)) return;
    const bool local = msg->msg.ad.local != 0;
    msg->err = ERR_OK;
    switch (group_of(conn)) {
#if ORYN_TCP
    case NETCONN_KIND_TCP: {
        const tcp_pcb *pcb = conn->pcb.tcp;
        copy_addr(msg->msg.ad.ipaddr, local ? pcb->local_ip : pcb->remote_ip);
        if (local) {
            *msg->msg.ad.port = pcb->lport;
        } else if (pcb->state == CLOSED || pcb->state == LISTEN) {
            msg->err = ERR_NOTCONN; // no peer yet
        } else {
            *msg->msg.ad.port = pcb->rport;
        }
        break;
    }
#endif
    case NETCONN_KIND_UDP: {
        const udp_pcb *pcb = conn->pcb.udp;
        copy_addr(msg->msg.ad.ipaddr, local ? pcb->local_ip : pcb->remote_ip);
        if (local) {
            *msg->msg.ad.port = pcb->local_port;
        } else if (!udp_is_flag_set(pcb, UDP_FL_CONNECTED)) {
            msg->err = ERR_NOTCONN;
        } else {
            *msg->msg.ad.port = pcb->remote_port;
        }
        break;
    }
#if ORYN_RAW
    case NETCONN_KIND_RAW:
        raw_op_getaddr(conn, msg);
        break;
#endif
    default:
        ORYN_ASSERT("invalid netconn_type", 0);
        break;
    }
}

void oryn_netconn_do_close(void *m) {
    auto *msg = static_cast<api_msg *>(m);
    netconn *conn = msg->conn;
    if (group_of(conn) != NETCONN_KIND_TCP || conn->pcb.ip == nullptr ||
        (conn->state == NETCONN_LISTENING && msg->msg.sd.shut != NETCONN_SHUT_BOTH)) {
        msg->err = ERR_NOTCONN;
        return;
    }
#if ORYN_TCP
    const bool overtake = msg->msg.sd.overtake != 0;
    if (const err_t refused = close_refusal(conn, msg->msg.sd.shut, overtake)) {
        msg->err = refused;
        return;
    }
    if ((msg->msg.sd.shut & NETCONN_SHUT_RD) != 0) {
        if (!drain_mailboxes(conn)) {
            msg->err = ERR_PROGRESS; // another close waits for the readers
            return;
        }
        // The core lock may have gone meanwhile, the control block with it,
        // and another operation may have begun.
        if (conn->pcb.ip == nullptr) {
            msg->err = ERR_OK;
            return;
        }
        if (const err_t refused = close_refusal(conn, msg->msg.sd.shut, overtake)) {
            msg->err = refused;
            return;
        }
    }
    switch (conn->state) {
    case NETCONN_CONNECT:
        // A connection not yet made has no half to keep: it goes whole,
        // and the connect waiting for it ends.
        end_pending_op(conn, ERR_CLOSED);
        msg->msg.sd.shut = NETCONN_SHUT_BOTH;
        break;
    case NETCONN_WRITE:
        if ((msg->msg.sd.shut & NETCONN_SHUT_TX) != 0) {
            end_pending_op(conn, ERR_CLOSED);
            break;
        }
        {
            // Only the receive side: TCP does that at once, beside the
            // write that goes on.
            tcp_pcb *pcb = conn->pcb.tcp;
            tcp_recv(pcb, nullptr);
            msg->err = tcp_shutdown(pcb, 1, 0);
            if (msg->err == ERR_OK) api_event(conn, EV_RECV_PLUS, 0);
        }
        return;
    default:
        break;
    }
    run_close(conn, msg);
#endif
}

void oryn_netconn_do_join_leave_group(void *m) {
    auto *msg = static_cast<api_msg *>(m);
    msg->err = join_or_leave(*msg, nullptr);
}

void oryn_netconn_do_join_leave_group_netif(void *m) {
    auto *msg = static_cast<api_msg *>(m);
    netif *nif = netif_get_by_index(msg->msg.jl.ifindex);
    msg->err = nif != nullptr ? join_or_leave(*msg, nif) : err_t{ERR_NETIF};
}

// The resolver's answer, in the core: the result and a wake-up for the
// caller waiting in oryn_netconn_do_gethostbyname.
static void gethostbyname_found(const char *, const ip_addr_t *ipaddr, void *arg) {
    auto *msg = static_cast<dns_api_msg *>(arg);
    if (ipaddr != nullptr) {
        *msg->addr = *ipaddr;
        *msg->err = ERR_OK;
    } else {
        *msg->err = ERR_VAL;
    }
    sys_sem_signal(msg->sem);
}

void oryn_netconn_do_gethostbyname(void *m) {
    auto *msg = static_cast<dns_api_msg *>(m);
    *msg->err = dns_gethostbyname_addrtype(msg->name, msg->addr, gethostbyname_found, msg,
                                           msg->family_pref);
    if (*msg->err != ERR_PROGRESS) return;
    {
        oryn::CoreUnlockGuard unlocked;
        sys_arch_sem_wait(msg->sem, 0);
    }
    ORYN_ASSERT("do_gethostbyname still in progress!!", *msg->err != ERR_PROGRESS);
}

} // extern "C"
