// Layered TCP, the dispatch half: every altcp_* call looks up its slot in
// the connection's operation table and falls back to a fixed answer when
// the connection, the table or the slot is missing; then the default
// operations that layers over an inner connection forward with. Plain TCP,
// the one implementation, is altcp_tcp.cpp.
#include "oryn/altcp.h"

#include <cstring>

#include "core/memp_pool.hpp"
#include "oryn/altcp_tcp.h"
#include "oryn/debug.h"
#include "oryn/memp.h"

#if ORYN_ALTCP

ORYN_MEMPOOL_DEFINE(ALTCP_PCB, sizeof(struct altcp_pcb))

namespace {

// Fallback of a missing connection or operation (an err_t, for the
// conditional expressions below).
constexpr err_t kErrVal = ERR_VAL;

// The slot `member` of conn's table, or nullptr when any link is missing.
template <typename Slot> Slot slot_of(const altcp_pcb *conn, Slot altcp_ops::*member) {
    if (conn == nullptr || conn->ops == nullptr) return nullptr;
    return conn->ops->*member;
}

} // namespace

extern "C" {

altcp_pcb *altcp_alloc(void) {
    auto *conn = static_cast<altcp_pcb *>(memp_malloc(MEMP_ALTCP_PCB));
    if (conn != nullptr) std::memset(conn, 0, sizeof *conn);
    return conn;
}

void altcp_free(altcp_pcb *conn) {
    if (conn == nullptr) return;
    if (auto dealloc = slot_of(conn, &altcp_ops::dealloc)) dealloc(conn);
    memp_free(MEMP_ALTCP_PCB, conn);
}

altcp_pcb *altcp_new_ip_type(altcp_allocator_t *allocator, uint8_t ip_type) {
    if (allocator == nullptr) return altcp_tcp_new_ip_type(ip_type);
    if (allocator->alloc == nullptr) return nullptr;
    return allocator->alloc(allocator->arg, ip_type);
}

altcp_pcb *altcp_new(altcp_allocator_t *allocator) {
    return altcp_new_ip_type(allocator, IPADDR_KIND_V4);
}

altcp_pcb *altcp_new_ip6(altcp_allocator_t *allocator) {
    return altcp_new_ip_type(allocator, IPADDR_KIND_V6);
}

void altcp_arg(altcp_pcb *conn, void *arg) {
    if (conn != nullptr) conn->cb_arg = arg;
}
void altcp_accept(altcp_pcb *conn, altcp_accept_fn accept) {
    if (conn != nullptr) conn->accept_fn = accept;
}
void altcp_recv(altcp_pcb *conn, altcp_recv_fn recv) {
    if (conn != nullptr) conn->recv_fn = recv;
}
void altcp_sent(altcp_pcb *conn, altcp_sent_fn sent) {
    if (conn != nullptr) conn->sent_fn = sent;
}
void altcp_err(altcp_pcb *conn, altcp_err_fn err) {
    if (conn != nullptr) conn->err_fn = err;
}

void altcp_poll(altcp_pcb *conn, altcp_poll_fn poll, uint8_t interval) {
    if (conn == nullptr) return;
    conn->poll_fn = poll;
    conn->poll_period = interval;
    if (auto set_poll = slot_of(conn, &altcp_ops::set_poll)) set_poll(conn, interval);
}

void altcp_recved(altcp_pcb *conn, uint16_t len) {
    if (auto f = slot_of(conn, &altcp_ops::recved)) f(conn, len);
}

err_t altcp_bind(altcp_pcb *conn, const ip_addr_t *ipaddr, uint16_t port) {
    auto f = slot_of(conn, &altcp_ops::bind);
    return f != nullptr ? f(conn, ipaddr, port) : kErrVal;
}

err_t altcp_connect(altcp_pcb *conn, const ip_addr_t *ipaddr, uint16_t port,
                    altcp_connected_fn connected) {
    auto f = slot_of(conn, &altcp_ops::connect);
    return f != nullptr ? f(conn, ipaddr, port, connected) : kErrVal;
}

altcp_pcb *altcp_listen_with_backlog_and_err(altcp_pcb *conn, uint8_t backlog, err_t *err) {
    auto f = slot_of(conn, &altcp_ops::listen);
    return f != nullptr ? f(conn, backlog, err) : nullptr;
}

void altcp_abort(altcp_pcb *conn) {
    if (auto f = slot_of(conn, &altcp_ops::abort)) f(conn);
}

err_t altcp_close(altcp_pcb *conn) {
    auto f = slot_of(conn, &altcp_ops::close);
    return f != nullptr ? f(conn) : kErrVal;
}

err_t altcp_shutdown(altcp_pcb *conn, int shut_rx, int shut_tx) {
    auto f = slot_of(conn, &altcp_ops::shutdown);
    return f != nullptr ? f(conn, shut_rx, shut_tx) : kErrVal;
}

err_t altcp_write(altcp_pcb *conn, const void *dataptr, uint16_t len, uint8_t apiflags) {
    auto f = slot_of(conn, &altcp_ops::write);
    return f != nullptr ? f(conn, dataptr, len, apiflags) : kErrVal;
}

err_t altcp_output(altcp_pcb *conn) {
    auto f = slot_of(conn, &altcp_ops::output);
    return f != nullptr ? f(conn) : kErrVal;
}

uint16_t altcp_mss(altcp_pcb *conn) {
    auto f = slot_of(conn, &altcp_ops::mss);
    return f != nullptr ? f(conn) : 0;
}

uint16_t altcp_sndbuf(altcp_pcb *conn) {
    auto f = slot_of(conn, &altcp_ops::sndbuf);
    return f != nullptr ? f(conn) : 0;
}

uint16_t altcp_sndqueuelen(altcp_pcb *conn) {
    auto f = slot_of(conn, &altcp_ops::sndqueuelen);
    return f != nullptr ? f(conn) : 0;
}

void altcp_nagle_disable(altcp_pcb *conn) {
    if (auto f = slot_of(conn, &altcp_ops::nagle_disable)) f(conn);
}

void altcp_nagle_enable(altcp_pcb *conn) {
    if (auto f = slot_of(conn, &altcp_ops::nagle_enable)) f(conn);
}

int altcp_nagle_disabled(altcp_pcb *conn) {
    auto f = slot_of(conn, &altcp_ops::nagle_disabled);
    return f != nullptr ? f(conn) : 0;
}

void altcp_setprio(altcp_pcb *conn, uint8_t prio) {
    if (auto f = slot_of(conn, &altcp_ops::setprio)) f(conn, prio);
}

err_t altcp_get_tcp_addrinfo(altcp_pcb *conn, int local, ip_addr_t *addr, uint16_t *port) {
    auto f = slot_of(conn, &altcp_ops::get_tcp_addrinfo);
    return f != nullptr ? f(conn, local, addr, port) : kErrVal;
}

ip_addr_t *altcp_get_ip(altcp_pcb *conn, int local) {
    auto f = slot_of(conn, &altcp_ops::get_ip);
    return f != nullptr ? f(conn, local) : nullptr;
}

uint16_t altcp_get_port(altcp_pcb *conn, int local) {
    auto f = slot_of(conn, &altcp_ops::get_port);
    return f != nullptr ? f(conn, local) : 0;
}

enum tcp_state altcp_dbg_get_tcp_state(altcp_pcb *conn) {
    auto f = slot_of(conn, &altcp_ops::dbg_get_tcp_state);
    return f != nullptr ? f(conn) : CLOSED;
}

// ---- defaults for layers over an inner connection ----------------------------

void altcp_default_set_poll(altcp_pcb *conn, uint8_t interval) {
    if (conn == nullptr || conn->inner_conn == nullptr) return;
    altcp_pcb *inner = conn->inner_conn;
    inner->poll_fn = conn->poll_fn;
    inner->poll_period = interval;
    if (auto f = slot_of(inner, &altcp_ops::set_poll)) f(inner, interval);
}

void altcp_default_recved(altcp_pcb *conn, uint16_t len) {
    if (conn != nullptr) altcp_recved(conn->inner_conn, len);
}

err_t altcp_default_bind(altcp_pcb *conn, const ip_addr_t *ipaddr, uint16_t port) {
    return conn != nullptr ? altcp_bind(conn->inner_conn, ipaddr, port) : kErrVal;
}

err_t altcp_default_shutdown(altcp_pcb *conn, int shut_rx, int shut_tx) {
    if (conn == nullptr) return ERR_VAL;
    if (shut_rx && shut_tx) {
        if (auto close = slot_of(conn, &altcp_ops::close)) return close(conn);
    }
    if (conn->inner_conn != nullptr) return altcp_shutdown(conn->inner_conn, shut_rx, shut_tx);
    return ERR_VAL;
}

err_t altcp_default_write(altcp_pcb *conn, const void *dataptr, uint16_t len, uint8_t apiflags) {
    return conn != nullptr ? altcp_write(conn->inner_conn, dataptr, len, apiflags) : kErrVal;
}

err_t altcp_default_output(altcp_pcb *conn) {
    return conn != nullptr ? altcp_output(conn->inner_conn) : kErrVal;
}

uint16_t altcp_default_mss(altcp_pcb *conn) {
    return conn != nullptr ? altcp_mss(conn->inner_conn) : 0;
}

uint16_t altcp_default_sndbuf(altcp_pcb *conn) {
    return conn != nullptr ? altcp_sndbuf(conn->inner_conn) : 0;
}

uint16_t altcp_default_sndqueuelen(altcp_pcb *conn) {
    return conn != nullptr ? altcp_sndqueuelen(conn->inner_conn) : 0;
}

void altcp_default_nagle_disable(altcp_pcb *conn) {
    if (conn != nullptr) altcp_nagle_disable(conn->inner_conn);
}

void altcp_default_nagle_enable(altcp_pcb *conn) {
    if (conn != nullptr) altcp_nagle_enable(conn->inner_conn);
}

int altcp_default_nagle_disabled(altcp_pcb *conn) {
    return conn != nullptr ? altcp_nagle_disabled(conn->inner_conn) : 0;
}

void altcp_default_setprio(altcp_pcb *conn, uint8_t prio) {
    if (conn != nullptr) altcp_setprio(conn->inner_conn, prio);
}

void altcp_default_dealloc(altcp_pcb *) {}

err_t altcp_default_get_tcp_addrinfo(altcp_pcb *conn, int local, ip_addr_t *addr, uint16_t *port) {
    return conn != nullptr ? altcp_get_tcp_addrinfo(conn->inner_conn, local, addr, port) : kErrVal;
}

ip_addr_t *altcp_default_get_ip(altcp_pcb *conn, int local) {
    return conn != nullptr ? altcp_get_ip(conn->inner_conn, local) : nullptr;
}

uint16_t altcp_default_get_port(altcp_pcb *conn, int local) {
    return conn != nullptr ? altcp_get_port(conn->inner_conn, local) : 0;
}

enum tcp_state altcp_default_dbg_get_tcp_state(altcp_pcb *conn) {
    return conn != nullptr ? altcp_dbg_get_tcp_state(conn->inner_conn) : CLOSED;
}

} // extern "C"

#endif // ORYN_ALTCP
