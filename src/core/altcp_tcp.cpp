// Layered TCP over plain TCP: a connection record keeps its tcp_pcb in
// impl_state and translates the block's callbacks into its own. Read
// setup_wrapper and tcp_close_conn first: a block handed back to TCP must
// carry none of our callbacks, since the record may be freed at once.
#include "oryn/altcp_tcp.h"

#include <algorithm>

#include "oryn/altcp.h"
#include "oryn/debug.h"
#include "oryn/pbuf.h"
#include "oryn/tcp.h"

#if ORYN_ALTCP

namespace {

// Fallback of a missing connection or operation (an err_t, for the
// conditional expressions below).
constexpr err_t kErrVal = ERR_VAL;

tcp_pcb *block_of(altcp_pcb *conn) {
    return conn != nullptr ? static_cast<tcp_pcb *>(conn->impl_state) : nullptr;
}

void check_plain(const altcp_pcb *conn) {
    ORYN_ASSERT("conn->inner_conn == NULL", conn->inner_conn == nullptr);
}

void check_block(const altcp_pcb *conn, const tcp_pcb *tpcb) {
    ORYN_ASSERT("pcb mismatch", conn->impl_state == tpcb);
}

err_t tcp_recv_cb(void *arg, tcp_pcb *tpcb, pbuf *p, err_t err);
err_t tcp_sent_cb(void *arg, tcp_pcb *tpcb, uint16_t len);
err_t tcp_poll_cb(void *arg, tcp_pcb *tpcb);
void tcp_err_cb(void *arg, err_t err);

void setup_wrapper(altcp_pcb *conn, tcp_pcb *tpcb) {
    tcp_arg(tpcb, conn);
    if (tpcb->state != LISTEN) {
        tcp_recv(tpcb, tcp_recv_cb);
        tcp_sent(tpcb, tcp_sent_cb);
        tcp_err(tpcb, tcp_err_cb);
    }
    conn->impl_state = tpcb;
    conn->ops = &altcp_tcp_functions;
}

// Takes our callbacks off the block; returns the poll callback it had.
// A listener is the smaller tcp_listen_pcb: only the shared head is read.
tcp_poll_fn detach(tcp_pcb *tpcb) {
    tcp_arg(tpcb, nullptr);
    if (tpcb->state == LISTEN) return nullptr;
    const tcp_poll_fn poll = tpcb->poll_fn;
    tcp_recv(tpcb, nullptr);
    tcp_sent(tpcb, nullptr);
    tcp_err(tpcb, nullptr);
    tcp_poll(tpcb, nullptr, tpcb->poll_period);
    return poll;
}

// Closes the block with our callbacks removed. On failure the wrapper is
// put back and the error returned; on success the block is TCP's alone.
err_t close_block(altcp_pcb *conn, tcp_pcb *tpcb) {
    const tcp_poll_fn poll = detach(tpcb);
    const err_t err = tcp_close(tpcb);
    if (err != ERR_OK) {
        setup_wrapper(conn, tpcb);
        if (tpcb->state != LISTEN) tcp_poll(tpcb, poll, tpcb->poll_period);
        return err;
    }
    conn->impl_state = nullptr;
    return ERR_OK;
}

// ---- callbacks from TCP ------------------------------------------------------

err_t tcp_accept_cb(void *arg, tcp_pcb *new_tpcb, err_t err) {
    auto *listen_conn = static_cast<altcp_pcb *>(arg);
    if (listen_conn == nullptr || new_tpcb == nullptr || listen_conn->accept_fn == nullptr)
        return ERR_ARG;
    altcp_pcb *conn = altcp_alloc();
    if (conn == nullptr) return ERR_NOMEM; // TCP aborts the new block
    setup_wrapper(conn, new_tpcb);
    return listen_conn->accept_fn(listen_conn->cb_arg, conn, err);
}

err_t tcp_connected_cb(void *arg, tcp_pcb *tpcb, err_t err) {
    auto *conn = static_cast<altcp_pcb *>(arg);
    if (conn == nullptr) return ERR_OK;
    check_block(conn, tpcb);
    if (conn->connected_fn == nullptr) return ERR_OK;
    return conn->connected_fn(conn->cb_arg, conn, err);
}

err_t tcp_recv_cb(void *arg, tcp_pcb *tpcb, pbuf *p, err_t err) {
    auto *conn = static_cast<altcp_pcb *>(arg);
    if (conn != nullptr) {
        check_block(conn, tpcb);
        if (conn->recv_fn != nullptr) return conn->recv_fn(conn->cb_arg, conn, p, err);
    }
    // Nobody reads: take the data as tcp_recv_null does, so the window
    // stays open. At the peer's FIN the block is closed and detached; the
    // record stays the application's until it closes it (a close without a
    // block only frees the record).
    if (p != nullptr) {
        tcp_recved(tpcb, p->tot_len);
        pbuf_free(p);
        return ERR_OK;
    }
    if (err == ERR_OK) {
        if (conn != nullptr) {
            // A close TCP cannot complete now leaves the wrapper in place; the
            // FIN is taken either way.
            (void)close_block(conn, tpcb);
            return ERR_OK;
        }
        return tcp_close(tpcb);
    }
    return ERR_OK;
}

err_t tcp_sent_cb(void *arg, tcp_pcb *tpcb, uint16_t len) {
    auto *conn = static_cast<altcp_pcb *>(arg);
    if (conn == nullptr) return ERR_OK;
    check_block(conn, tpcb);
    if (conn->sent_fn == nullptr) return ERR_OK;
    return conn->sent_fn(conn->cb_arg, conn, len);
}

err_t tcp_poll_cb(void *arg, tcp_pcb *tpcb) {
    auto *conn = static_cast<altcp_pcb *>(arg);
    if (conn == nullptr) return ERR_OK;
    check_block(conn, tpcb);
    if (conn->poll_fn == nullptr) return ERR_OK;
    return conn->poll_fn(conn->cb_arg, conn);
}

void tcp_err_cb(void *arg, err_t err) {
    auto *conn = static_cast<altcp_pcb *>(arg);
    if (conn == nullptr) return;
    conn->impl_state = nullptr; // TCP has freed the block
    if (conn->err_fn != nullptr) conn->err_fn(conn->cb_arg, err);
    altcp_free(conn);
}

// ---- the operation table -----------------------------------------------------

void op_set_poll(altcp_pcb *conn, uint8_t interval) {
    check_plain(conn);
    if (tcp_pcb *t = block_of(conn)) tcp_poll(t, tcp_poll_cb, interval);
}

void op_recved(altcp_pcb *conn, uint16_t len) {
    check_plain(conn);
    if (tcp_pcb *t = block_of(conn)) tcp_recved(t, len);
}

err_t op_bind(altcp_pcb *conn, const ip_addr_t *ipaddr, uint16_t port) {
    check_plain(conn);
    tcp_pcb *t = block_of(conn);
    return t != nullptr ? tcp_bind(t, ipaddr, port) : kErrVal;
}

err_t op_connect(altcp_pcb *conn, const ip_addr_t *ipaddr, uint16_t port,
                 altcp_connected_fn connected) {
    check_plain(conn);
    tcp_pcb *t = block_of(conn);
    if (t == nullptr) return ERR_VAL;
    conn->connected_fn = connected;
    return tcp_connect(t, ipaddr, port, tcp_connected_cb);
}

altcp_pcb *op_listen(altcp_pcb *conn, uint8_t backlog, err_t *err) {
    check_plain(conn);
    tcp_pcb *t = block_of(conn);
    if (t == nullptr) {
        if (err != nullptr) *err = ERR_VAL;
        return nullptr;
    }
    tcp_pcb *listener = tcp_listen_with_backlog_and_err(t, backlog, err);
    if (listener == nullptr) return nullptr; // the block is kept
    conn->impl_state = listener;
    tcp_accept(listener, tcp_accept_cb);
    return conn;
}

void op_abort(altcp_pcb *conn) {
    check_plain(conn);
    // The error callback frees the record.
    if (tcp_pcb *t = block_of(conn)) tcp_abort(t);
}

err_t op_close(altcp_pcb *conn) {
    check_plain(conn);
    tcp_pcb *t = block_of(conn);
    if (t != nullptr) {
        const err_t err = close_block(conn, t);
        if (err != ERR_OK) return err;
    }
    altcp_free(conn);
    return ERR_OK;
}

err_t op_shutdown(altcp_pcb *conn, int shut_rx, int shut_tx) {
    check_plain(conn);
    tcp_pcb *t = block_of(conn);
    if (t == nullptr) return ERR_VAL;
    // Both halves shut is a full close, after which TCP may free the block
    // without telling us: close the record with it instead of leaving
    // impl_state pointing at a freed block.
    if (shut_rx && shut_tx) return op_close(conn);
    return tcp_shutdown(t, shut_rx, shut_tx);
}

err_t op_write(altcp_pcb *conn, const void *dataptr, uint16_t len, uint8_t apiflags) {
    check_plain(conn);
    tcp_pcb *t = block_of(conn);
    return t != nullptr ? tcp_write(t, dataptr, len, apiflags) : kErrVal;
}

err_t op_output(altcp_pcb *conn) {
    check_plain(conn);
    tcp_pcb *t = block_of(conn);
    return t != nullptr ? tcp_output(t) : kErrVal;
}

uint16_t op_mss(altcp_pcb *conn) {
    check_plain(conn);
    tcp_pcb *t = block_of(conn);
    return t != nullptr ? t->mss : 0;
}

uint16_t op_sndbuf(altcp_pcb *conn) {
    check_plain(conn);
    tcp_pcb *t = block_of(conn);
    return t != nullptr ? static_cast<uint16_t>(std::min<uint32_t>(t->snd_buf, 0xFFFFU)) : 0;
}

uint16_t op_sndqueuelen(altcp_pcb *conn) {
    check_plain(conn);
    tcp_pcb *t = block_of(conn);
    return t != nullptr ? t->snd_queuelen : 0;
}

void op_nagle_disable(altcp_pcb *conn) {
    check_plain(conn);
    if (tcp_pcb *t = block_of(conn)) tcp_nagle_disable(t);
}

void op_nagle_enable(altcp_pcb *conn) {
    check_plain(conn);
    if (tcp_pcb *t = block_of(conn)) tcp_nagle_enable(t);
}

int op_nagle_disabled(altcp_pcb *conn) {
    check_plain(conn);
    tcp_pcb *t = block_of(conn);
    return t != nullptr && tcp_nagle_disabled(t) ? 1 : 0;
}

void op_setprio(altcp_pcb *conn, uint8_t prio) {
    check_plain(conn);
    if (tcp_pcb *t = block_of(conn)) tcp_setprio(t, prio);
}

void op_dealloc(altcp_pcb *) {}

err_t op_get_tcp_addrinfo(altcp_pcb *conn, int local, ip_addr_t *addr, uint16_t *port) {
    check_plain(conn);
    tcp_pcb *t = block_of(conn);
    return t != nullptr ? tcp_tcp_get_tcp_addrinfo(t, local, addr, port) : kErrVal;
}

ip_addr_t *op_get_ip(altcp_pcb *conn, int local) {
    check_plain(conn);
    tcp_pcb *t = block_of(conn);
    if (t == nullptr) return nullptr;
    return local ? &t->local_ip : &t->remote_ip;
}

uint16_t op_get_port(altcp_pcb *conn, int local) {
    check_plain(conn);
    tcp_pcb *t = block_of(conn);
    if (t == nullptr) return 0;
    return local ? t->lport : t->rport;
}

enum tcp_state op_dbg_get_tcp_state(altcp_pcb *conn) {
    check_plain(conn);
    tcp_pcb *t = block_of(conn);
    return t != nullptr ? t->state : CLOSED;
}

} // namespace

extern "C" {

const struct altcp_ops altcp_tcp_functions = {
    op_set_poll,
    op_recved,
    op_bind,
    op_connect,
    op_listen,
    op_abort,
    op_close,
    op_shutdown,
    op_write,
    op_output,
    op_mss,
    op_sndbuf,
    op_sndqueuelen,
    op_nagle_disable,
    op_nagle_enable,
    op_nagle_disabled,
    op_setprio,
    op_dealloc,
    op_get_tcp_addrinfo,
    op_get_ip,
    op_get_port,
    op_dbg_get_tcp_state,
};

altcp_pcb *altcp_tcp_new_ip_type(uint8_t ip_type) {
    tcp_pcb *tpcb = tcp_new_ip_type(ip_type);
    if (tpcb == nullptr) return nullptr;
    altcp_pcb *conn = altcp_alloc();
    if (conn == nullptr) {
        tcp_close(tpcb);
        return nullptr;
    }
    setup_wrapper(conn, tpcb);
    return conn;
}

altcp_pcb *altcp_tcp_alloc(void *, uint8_t ip_type) {
    return altcp_tcp_new_ip_type(ip_type);
}

altcp_pcb *altcp_tcp_wrap(tcp_pcb *tpcb) {
    if (tpcb == nullptr) return nullptr;
    altcp_pcb *conn = altcp_alloc();
    if (conn == nullptr) return nullptr;
    setup_wrapper(conn, tpcb);
    return conn;
}

} // extern "C"

#endif // ORYN_ALTCP
