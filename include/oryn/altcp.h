/* Layered TCP: one connection type whose operations go through a table of
 * functions, so that a layer (encrypting, proxying) can sit on top of
 * another connection without the application changing. Plain TCP
 * (oryn/altcp_tcp.h) is the one implementation shipped; a layer of its own
 * fills its table with the altcp_default_* operations for what it leaves
 * alone. Built into the library only. Like TCP, every call runs under the
 * core lock and the callbacks run in the core thread.
 *
 * Sources: src/core/altcp.cpp (dispatch, defaults), src/core/altcp_tcp.cpp
 * (plain TCP). */
#ifndef ORYN_ALTCP_H
#define ORYN_ALTCP_H

#include "oryn/arch.h"
#include "oryn/err.h"
#include "oryn/ip_addr.h"
#include "oryn/tcp.h"

ORYN_EXTERN_C_BEGIN

struct pbuf;
struct altcp_pcb;
struct altcp_ops;

typedef err_t (*altcp_accept_fn)(void *arg, struct altcp_pcb *new_conn, err_t err);
typedef err_t (*altcp_connected_fn)(void *arg, struct altcp_pcb *conn, err_t err);
typedef err_t (*altcp_recv_fn)(void *arg, struct altcp_pcb *conn, struct pbuf *p, err_t err);
typedef err_t (*altcp_sent_fn)(void *arg, struct altcp_pcb *conn, uint16_t len);
typedef err_t (*altcp_poll_fn)(void *arg, struct altcp_pcb *conn);
typedef void (*altcp_err_fn)(void *arg, err_t err);

typedef struct altcp_pcb *(*altcp_new_fn)(void *arg, uint8_t ip_type);

struct altcp_pcb {
    const struct altcp_ops *ops;
    struct altcp_pcb *inner_conn; /* the connection below; NULL for plain TCP */
    void *cb_arg;
    void *impl_state; /* plain TCP: its tcp_pcb, NULL once that is gone */
    altcp_accept_fn accept_fn;
    altcp_connected_fn connected_fn;
    altcp_recv_fn recv_fn;
    altcp_sent_fn sent_fn;
    altcp_poll_fn poll_fn;
    altcp_err_fn err_fn;
    uint8_t poll_period; /* TCP slow ticks */
};

/* Chooses the implementation for the altcp_new* calls. */
typedef struct altcp_allocator_s {
    altcp_new_fn alloc;
    void *arg;
} altcp_allocator_t;

/* The operation table of one implementation; any slot may be NULL. */
struct altcp_ops {
    void (*set_poll)(struct altcp_pcb *conn, uint8_t interval);
    void (*recved)(struct altcp_pcb *conn, uint16_t len);
    err_t (*bind)(struct altcp_pcb *conn, const ip_addr_t *ipaddr, uint16_t port);
    err_t (*connect)(struct altcp_pcb *conn, const ip_addr_t *ipaddr, uint16_t port,
                     altcp_connected_fn connected);
    struct altcp_pcb *(*listen)(struct altcp_pcb *conn, uint8_t backlog, err_t *err);
    void (*abort)(struct altcp_pcb *conn);
    err_t (*close)(struct altcp_pcb *conn);
    err_t (*shutdown)(struct altcp_pcb *conn, int shut_rx, int shut_tx);
    err_t (*write)(struct altcp_pcb *conn, const void *dataptr, uint16_t len, uint8_t apiflags);
    err_t (*output)(struct altcp_pcb *conn);
    uint16_t (*mss)(struct altcp_pcb *conn);
    uint16_t (*sndbuf)(struct altcp_pcb *conn);
    uint16_t (*sndqueuelen)(struct altcp_pcb *conn);
    void (*nagle_disable)(struct altcp_pcb *conn);
    void (*nagle_enable)(struct altcp_pcb *conn);
    int (*nagle_disabled)(struct altcp_pcb *conn);
    void (*setprio)(struct altcp_pcb *conn, uint8_t prio);
    void (*dealloc)(struct altcp_pcb *conn);
    err_t (*get_tcp_addrinfo)(struct altcp_pcb *conn, int local, ip_addr_t *addr, uint16_t *port);
    ip_addr_t *(*get_ip)(struct altcp_pcb *conn, int local);
    uint16_t (*get_port)(struct altcp_pcb *conn, int local);
    enum tcp_state (*dbg_get_tcp_state)(struct altcp_pcb *conn);
};

ORYN_API struct altcp_pcb *altcp_alloc(void);
ORYN_API void altcp_free(struct altcp_pcb *conn);

ORYN_API struct altcp_pcb *altcp_new_ip_type(altcp_allocator_t *allocator, uint8_t ip_type);
ORYN_API struct altcp_pcb *altcp_new(altcp_allocator_t *allocator);
ORYN_API struct altcp_pcb *altcp_new_ip6(altcp_allocator_t *allocator);

ORYN_API void altcp_arg(struct altcp_pcb *conn, void *arg);
ORYN_API void altcp_accept(struct altcp_pcb *conn, altcp_accept_fn accept);
ORYN_API void altcp_recv(struct altcp_pcb *conn, altcp_recv_fn recv);
ORYN_API void altcp_sent(struct altcp_pcb *conn, altcp_sent_fn sent);
ORYN_API void altcp_poll(struct altcp_pcb *conn, altcp_poll_fn poll, uint8_t interval);
ORYN_API void altcp_err(struct altcp_pcb *conn, altcp_err_fn err);

ORYN_API void altcp_recved(struct altcp_pcb *conn, uint16_t len);
ORYN_API err_t altcp_bind(struct altcp_pcb *conn, const ip_addr_t *ipaddr, uint16_t port);
ORYN_API err_t altcp_connect(struct altcp_pcb *conn, const ip_addr_t *ipaddr, uint16_t port,
                             altcp_connected_fn connected);
ORYN_API struct altcp_pcb *altcp_listen_with_backlog_and_err(struct altcp_pcb *conn,
                                                             uint8_t backlog, err_t *err);
#define altcp_listen_with_backlog(conn, backlog)                                                   \
    altcp_listen_with_backlog_and_err((conn), (backlog), NULL)
#define altcp_listen(conn)                                                                         \
    altcp_listen_with_backlog_and_err((conn), TCP_DEFAULT_LISTEN_BACKLOG, NULL)

ORYN_API void altcp_abort(struct altcp_pcb *conn);
ORYN_API err_t altcp_close(struct altcp_pcb *conn);
ORYN_API err_t altcp_shutdown(struct altcp_pcb *conn, int shut_rx, int shut_tx);

ORYN_API err_t altcp_write(struct altcp_pcb *conn, const void *dataptr, uint16_t len,
                           uint8_t apiflags);
ORYN_API err_t altcp_output(struct altcp_pcb *conn);

ORYN_API uint16_t altcp_mss(struct altcp_pcb *conn);
ORYN_API uint16_t altcp_sndbuf(struct altcp_pcb *conn);
ORYN_API uint16_t altcp_sndqueuelen(struct altcp_pcb *conn);
ORYN_API void altcp_nagle_disable(struct altcp_pcb *conn);
ORYN_API void altcp_nagle_enable(struct altcp_pcb *conn);
ORYN_API int altcp_nagle_disabled(struct altcp_pcb *conn);
ORYN_API void altcp_setprio(struct altcp_pcb *conn, uint8_t prio);

ORYN_API err_t altcp_get_tcp_addrinfo(struct altcp_pcb *conn, int local, ip_addr_t *addr,
                                      uint16_t *port);
ORYN_API ip_addr_t *altcp_get_ip(struct altcp_pcb *conn, int local);
ORYN_API uint16_t altcp_get_port(struct altcp_pcb *conn, int local);
ORYN_API enum tcp_state altcp_dbg_get_tcp_state(struct altcp_pcb *conn);

/* Operations for layers over an inner connection: each forwards to
 * inner_conn (with the fallbacks of the altcp_* calls when there is none). */
ORYN_API void altcp_default_set_poll(struct altcp_pcb *conn, uint8_t interval);
ORYN_API void altcp_default_recved(struct altcp_pcb *conn, uint16_t len);
ORYN_API err_t altcp_default_bind(struct altcp_pcb *conn, const ip_addr_t *ipaddr, uint16_t port);
ORYN_API err_t altcp_default_shutdown(struct altcp_pcb *conn, int shut_rx, int shut_tx);
ORYN_API err_t altcp_default_write(struct altcp_pcb *conn, const void *dataptr, uint16_t len,
                                   uint8_t apiflags);
ORYN_API err_t altcp_default_output(struct altcp_pcb *conn);
ORYN_API uint16_t altcp_default_mss(struct altcp_pcb *conn);
ORYN_API uint16_t altcp_default_sndbuf(struct altcp_pcb *conn);
ORYN_API uint16_t altcp_default_sndqueuelen(struct altcp_pcb *conn);
ORYN_API void altcp_default_nagle_disable(struct altcp_pcb *conn);
ORYN_API void altcp_default_nagle_enable(struct altcp_pcb *conn);
ORYN_API int altcp_default_nagle_disabled(struct altcp_pcb *conn);
ORYN_API void altcp_default_setprio(struct altcp_pcb *conn, uint8_t prio);
ORYN_API void altcp_default_dealloc(struct altcp_pcb *conn);
ORYN_API err_t altcp_default_get_tcp_addrinfo(struct altcp_pcb *conn, int local, ip_addr_t *addr,
                                              uint16_t *port);
ORYN_API ip_addr_t *altcp_default_get_ip(struct altcp_pcb *conn, int local);
ORYN_API uint16_t altcp_default_get_port(struct altcp_pcb *conn, int local);
ORYN_API enum tcp_state altcp_default_dbg_get_tcp_state(struct altcp_pcb *conn);

ORYN_EXTERN_C_END

#endif
