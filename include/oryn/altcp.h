/** @file
 * Layered TCP: one connection type whose operations go through a table of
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

/** A listener got connection `new_conn`; as tcp_accept_fn. */
typedef err_t (*altcp_accept_fn)(void *arg, struct altcp_pcb *new_conn, err_t err);
/** The connect finished; as tcp_connected_fn. */
typedef err_t (*altcp_connected_fn)(void *arg, struct altcp_pcb *conn, err_t err);
/** Data `p` arrived or, with p NULL, the peer's FIN; as tcp_recv_fn. */
typedef err_t (*altcp_recv_fn)(void *arg, struct altcp_pcb *conn, struct pbuf *p, err_t err);
/** `len` bytes were acknowledged; as tcp_sent_fn. */
typedef err_t (*altcp_sent_fn)(void *arg, struct altcp_pcb *conn, uint16_t len);
/** The poll interval passed; as tcp_poll_fn. */
typedef err_t (*altcp_poll_fn)(void *arg, struct altcp_pcb *conn);
/** The connection ended in error and is gone; as tcp_err_fn. */
typedef void (*altcp_err_fn)(void *arg, err_t err);

/** An implementation's factory: a new connection of family `ip_type`, or
 * NULL. */
typedef struct altcp_pcb *(*altcp_new_fn)(void *arg, uint8_t ip_type);

/** A layered connection (pool MEMP_ALTCP_PCB). */
struct altcp_pcb {
    const struct altcp_ops *ops;     /**< the implementation's operations */
    struct altcp_pcb *inner_conn;    /**< the connection below; NULL for plain TCP */
    void *cb_arg;                    /**< first argument of every callback */
    void *impl_state;                /**< plain TCP: its tcp_pcb, NULL once that is gone */
    altcp_accept_fn accept_fn;       /**< accept callback */
    altcp_connected_fn connected_fn; /**< connect callback */
    altcp_recv_fn recv_fn;           /**< receive callback */
    altcp_sent_fn sent_fn;           /**< sent callback */
    altcp_poll_fn poll_fn;           /**< poll callback */
    altcp_err_fn err_fn;             /**< error callback */
    uint8_t poll_period;             /**< TCP slow ticks */
};

/** Chooses the implementation for the altcp_new* calls. */
typedef struct altcp_allocator_s {
    altcp_new_fn alloc; /**< the factory */
    void *arg;          /**< its first argument */
} altcp_allocator_t;

/** The operation table of one implementation; any slot may be NULL (the
 * altcp_* call then gives its failure value). */
struct altcp_ops {
    /** what altcp_poll runs */
    void (*set_poll)(struct altcp_pcb *conn, uint8_t interval);
    /** what altcp_recved runs */
    void (*recved)(struct altcp_pcb *conn, uint16_t len);
    /** what altcp_bind runs */
    err_t (*bind)(struct altcp_pcb *conn, const ip_addr_t *ipaddr, uint16_t port);
    /** what altcp_connect runs */
    err_t (*connect)(struct altcp_pcb *conn, const ip_addr_t *ipaddr, uint16_t port,
                     altcp_connected_fn connected);
    /** what altcp_listen_with_backlog_and_err runs */
    struct altcp_pcb *(*listen)(struct altcp_pcb *conn, uint8_t backlog, err_t *err);
    /** what altcp_abort runs */
    void (*abort)(struct altcp_pcb *conn);
    /** what altcp_close runs */
    err_t (*close)(struct altcp_pcb *conn);
    /** what altcp_shutdown runs */
    err_t (*shutdown)(struct altcp_pcb *conn, int shut_rx, int shut_tx);
    /** what altcp_write runs */
    err_t (*write)(struct altcp_pcb *conn, const void *dataptr, uint16_t len, uint8_t apiflags);
    /** what altcp_output runs */
    err_t (*output)(struct altcp_pcb *conn);
    /** what altcp_mss runs */
    uint16_t (*mss)(struct altcp_pcb *conn);
    /** what altcp_sndbuf runs */
    uint16_t (*sndbuf)(struct altcp_pcb *conn);
    /** what altcp_sndqueuelen runs */
    uint16_t (*sndqueuelen)(struct altcp_pcb *conn);
    /** what altcp_nagle_disable runs */
    void (*nagle_disable)(struct altcp_pcb *conn);
    /** what altcp_nagle_enable runs */
    void (*nagle_enable)(struct altcp_pcb *conn);
    /** what altcp_nagle_disabled runs */
    int (*nagle_disabled)(struct altcp_pcb *conn);
    /** what altcp_setprio runs */
    void (*setprio)(struct altcp_pcb *conn, uint8_t prio);
    /** frees the implementation state (altcp_free follows) */
    void (*dealloc)(struct altcp_pcb *conn);
    /** what altcp_get_tcp_addrinfo runs */
    err_t (*get_tcp_addrinfo)(struct altcp_pcb *conn, int local, ip_addr_t *addr, uint16_t *port);
    /** what altcp_get_ip runs */
    ip_addr_t *(*get_ip)(struct altcp_pcb *conn, int local);
    /** what altcp_get_port runs */
    uint16_t (*get_port)(struct altcp_pcb *conn, int local);
    /** what altcp_dbg_get_tcp_state runs */
    enum tcp_state (*dbg_get_tcp_state)(struct altcp_pcb *conn);
};

/** A zeroed connection record from MEMP_ALTCP_PCB, for implementations.
 * @return it, or NULL when the pool is empty. Core lock. */
ORYN_API struct altcp_pcb *altcp_alloc(void);
/** Returns a record to its pool. @param conn the record, or NULL. Core lock. */
ORYN_API void altcp_free(struct altcp_pcb *conn);

/** A new connection from `allocator` (NULL: plain TCP).
 * @param allocator the implementation; @param ip_type IPADDR_KIND_*.
 * @return the connection, or NULL (also for an allocator without factory).
 * Core lock. */
ORYN_API struct altcp_pcb *altcp_new_ip_type(altcp_allocator_t *allocator, uint8_t ip_type);
/** altcp_new_ip_type for IPv4. @param allocator the implementation.
 * @return the connection or NULL. Core lock. */
ORYN_API struct altcp_pcb *altcp_new(altcp_allocator_t *allocator);
/** altcp_new_ip_type for IPv6. @param allocator the implementation.
 * @return the connection or NULL. Core lock. */
ORYN_API struct altcp_pcb *altcp_new_ip6(altcp_allocator_t *allocator);

/** Sets the callbacks' first argument. @param conn the connection (NULL:
 * nothing); @param arg the argument. Core lock. */
ORYN_API void altcp_arg(struct altcp_pcb *conn, void *arg);
/** Sets the accept callback. @param conn a listener; @param accept the
 * callback. Core lock. */
ORYN_API void altcp_accept(struct altcp_pcb *conn, altcp_accept_fn accept);
/** Sets the receive callback. @param conn the connection; @param recv the
 * callback. Core lock. */
ORYN_API void altcp_recv(struct altcp_pcb *conn, altcp_recv_fn recv);
/** Sets the sent callback. @param conn the connection; @param sent the
 * callback. Core lock. */
ORYN_API void altcp_sent(struct altcp_pcb *conn, altcp_sent_fn sent);
/** Sets the poll callback and interval. @param conn the connection;
 * @param poll the callback; @param interval TCP slow ticks. Core lock. */
ORYN_API void altcp_poll(struct altcp_pcb *conn, altcp_poll_fn poll, uint8_t interval);
/** Sets the error callback. @param conn the connection; @param err the
 * callback. Core lock. */
ORYN_API void altcp_err(struct altcp_pcb *conn, altcp_err_fn err);

/** Through the implementation: tcp_recved: the application took `len` bytes.
 * @param conn the connection; @param len the bytes. Core lock. */
ORYN_API void altcp_recved(struct altcp_pcb *conn, uint16_t len);
/** Through the implementation: tcp_bind.
 * @param conn the connection; @param ipaddr, port the local end. @return the result; ERR_VAL for a
 * NULL connection or an empty slot. Core lock. */
ORYN_API err_t altcp_bind(struct altcp_pcb *conn, const ip_addr_t *ipaddr, uint16_t port);
/** Through the implementation: tcp_connect.
 * @param conn the connection; @param ipaddr, port the peer; @param connected
 *        the callback.
 * @return the result; ERR_VAL for a NULL connection or an empty slot.
 * Core lock. */
ORYN_API err_t altcp_connect(struct altcp_pcb *conn, const ip_addr_t *ipaddr, uint16_t port,
                             altcp_connected_fn connected);
/** Through the implementation: tcp_listen_with_backlog_and_err; the
 * connection passed in becomes the listener returned.
 * @param conn the bound connection; @param backlog the backlog; @param err
 *        receives the error, may be NULL.
 * @return the listener, or NULL. Core lock. */
ORYN_API struct altcp_pcb *altcp_listen_with_backlog_and_err(struct altcp_pcb *conn,
                                                             uint8_t backlog, err_t *err);
/** altcp_listen_with_backlog_and_err without the error. */
#define altcp_listen_with_backlog(conn, backlog)                                                   \
    altcp_listen_with_backlog_and_err((conn), (backlog), NULL)
/** altcp_listen_with_backlog_and_err with TCP_DEFAULT_LISTEN_BACKLOG. */
#define altcp_listen(conn)                                                                         \
    altcp_listen_with_backlog_and_err((conn), TCP_DEFAULT_LISTEN_BACKLOG, NULL)

/** Through the implementation: tcp_abort. @param conn the connection.
 * Core lock. */
ORYN_API void altcp_abort(struct altcp_pcb *conn);
/** Through the implementation: tcp_close.
 * @param conn the connection.
 * @return the result; ERR_VAL for a NULL connection or an empty slot.
 * Core lock. */
ORYN_API err_t altcp_close(struct altcp_pcb *conn);
/** Through the implementation: tcp_shutdown.
 * @param conn the connection; @param shut_rx, shut_tx the directions. @return the result; ERR_VAL
 * for a NULL connection or an empty slot. Core lock. */
ORYN_API err_t altcp_shutdown(struct altcp_pcb *conn, int shut_rx, int shut_tx);

/** Through the implementation: tcp_write.
 * @param conn the connection; @param dataptr, len the bytes; @param apiflags TCP_WRITE_*. @return
 * the result; ERR_VAL for a NULL connection or an empty slot. Core lock. */
ORYN_API err_t altcp_write(struct altcp_pcb *conn, const void *dataptr, uint16_t len,
                           uint8_t apiflags);
/** Through the implementation: tcp_output.
 * @param conn the connection. @return the result; ERR_VAL for a NULL connection or an empty slot.
 * Core lock. */
ORYN_API err_t altcp_output(struct altcp_pcb *conn);

/** Through the implementation: tcp_mss.
 * @param conn the connection. @return the result; 0 for a NULL connection or an empty slot. Core
 * lock. */
ORYN_API uint16_t altcp_mss(struct altcp_pcb *conn);
/** Through the implementation: tcp_sndbuf.
 * @param conn the connection. @return the result; 0 for a NULL connection or an empty slot. Core
 * lock. */
ORYN_API uint16_t altcp_sndbuf(struct altcp_pcb *conn);
/** Through the implementation: tcp_sndqueuelen.
 * @param conn the connection. @return the result; 0 for a NULL connection or an empty slot. Core
 * lock. */
ORYN_API uint16_t altcp_sndqueuelen(struct altcp_pcb *conn);
/** Through the implementation: tcp_nagle_disable.
 * @param conn the connection. Core lock. */
ORYN_API void altcp_nagle_disable(struct altcp_pcb *conn);
/** Through the implementation: tcp_nagle_enable.
 * @param conn the connection. Core lock. */
ORYN_API void altcp_nagle_enable(struct altcp_pcb *conn);
/** Through the implementation: tcp_nagle_disabled.
 * @param conn the connection. @return the result; 0 for a NULL connection or an empty slot. Core
 * lock. */
ORYN_API int altcp_nagle_disabled(struct altcp_pcb *conn);
/** Through the implementation: tcp_setprio.
 * @param conn the connection; @param prio the priority. Core lock. */
ORYN_API void altcp_setprio(struct altcp_pcb *conn, uint8_t prio);

/** Through the implementation: tcp_tcp_get_tcp_addrinfo.
 * @param conn the connection; @param local which end; @param addr, port receive it. @return the
 * result; ERR_VAL for a NULL connection or an empty slot. Core lock. */
ORYN_API err_t altcp_get_tcp_addrinfo(struct altcp_pcb *conn, int local, ip_addr_t *addr,
                                      uint16_t *port);
/** Through the implementation: the local (`local` nonzero) or remote address.
 * @param conn the connection; @param local which end. @return the result; NULL for a NULL
 * connection or an empty slot. Core lock. */
ORYN_API ip_addr_t *altcp_get_ip(struct altcp_pcb *conn, int local);
/** Through the implementation: the local or remote port.
 * @param conn the connection; @param local which end. @return the result; 0 for a NULL connection
 * or an empty slot. Core lock. */
ORYN_API uint16_t altcp_get_port(struct altcp_pcb *conn, int local);
/** Through the implementation: the TCP state, for diagnostics.
 * @param conn the connection. @return the result; CLOSED for a NULL connection or an empty slot.
 * Core lock. */
ORYN_API enum tcp_state altcp_dbg_get_tcp_state(struct altcp_pcb *conn);

/** Layer default of the poll interval: forwards to inner_conn.
 * @param conn the connection; @param interval TCP slow ticks. Core lock. */
ORYN_API void altcp_default_set_poll(struct altcp_pcb *conn, uint8_t interval);
/** Layer default of altcp_recved: forwards to inner_conn.
 * @param conn the connection; @param len the bytes. Core lock. */
ORYN_API void altcp_default_recved(struct altcp_pcb *conn, uint16_t len);
/** Layer default of altcp_bind: forwards to inner_conn.
 * @param conn the connection; @param ipaddr, port the local end. @return as altcp_bind. Core lock.
 */
ORYN_API err_t altcp_default_bind(struct altcp_pcb *conn, const ip_addr_t *ipaddr, uint16_t port);
/** Layer default of altcp_shutdown: forwards to inner_conn.
 * @param conn the connection; @param shut_rx, shut_tx the directions. @return as altcp_shutdown.
 * Core lock. */
ORYN_API err_t altcp_default_shutdown(struct altcp_pcb *conn, int shut_rx, int shut_tx);
/** Layer default of altcp_write: forwards to inner_conn.
 * @param conn the connection; @param dataptr, len the bytes; @param apiflags TCP_WRITE_*. @return
 * as altcp_write. Core lock. */
ORYN_API err_t altcp_default_write(struct altcp_pcb *conn, const void *dataptr, uint16_t len,
                                   uint8_t apiflags);
/** Layer default of altcp_output: forwards to inner_conn.
 * @param conn the connection. @return as altcp_output. Core lock. */
ORYN_API err_t altcp_default_output(struct altcp_pcb *conn);
/** Layer default of altcp_mss: forwards to inner_conn.
 * @param conn the connection. @return as altcp_mss. Core lock. */
ORYN_API uint16_t altcp_default_mss(struct altcp_pcb *conn);
/** Layer default of altcp_sndbuf: forwards to inner_conn.
 * @param conn the connection. @return as altcp_sndbuf. Core lock. */
ORYN_API uint16_t altcp_default_sndbuf(struct altcp_pcb *conn);
/** Layer default of altcp_sndqueuelen: forwards to inner_conn.
 * @param conn the connection. @return as altcp_sndqueuelen. Core lock. */
ORYN_API uint16_t altcp_default_sndqueuelen(struct altcp_pcb *conn);
/** Layer default of altcp_nagle_disable: forwards to inner_conn.
 * @param conn the connection. Core lock. */
ORYN_API void altcp_default_nagle_disable(struct altcp_pcb *conn);
/** Layer default of altcp_nagle_enable: forwards to inner_conn.
 * @param conn the connection. Core lock. */
ORYN_API void altcp_default_nagle_enable(struct altcp_pcb *conn);
/** Layer default of altcp_nagle_disabled: forwards to inner_conn.
 * @param conn the connection. @return as altcp_nagle_disabled. Core lock. */
ORYN_API int altcp_default_nagle_disabled(struct altcp_pcb *conn);
/** Layer default of altcp_setprio: forwards to inner_conn.
 * @param conn the connection; @param prio the priority. Core lock. */
ORYN_API void altcp_default_setprio(struct altcp_pcb *conn, uint8_t prio);
/** Layer default of dealloc: nothing to free. @param conn the connection. */
ORYN_API void altcp_default_dealloc(struct altcp_pcb *conn);
/** Layer default of altcp_get_tcp_addrinfo: forwards to inner_conn.
 * @param conn the connection; @param local which end; @param addr, port receive it. @return as
 * altcp_get_tcp_addrinfo. Core lock. */
ORYN_API err_t altcp_default_get_tcp_addrinfo(struct altcp_pcb *conn, int local, ip_addr_t *addr,
                                              uint16_t *port);
/** Layer default of altcp_get_ip: forwards to inner_conn.
 * @param conn the connection; @param local which end. @return as altcp_get_ip. Core lock. */
ORYN_API ip_addr_t *altcp_default_get_ip(struct altcp_pcb *conn, int local);
/** Layer default of altcp_get_port: forwards to inner_conn.
 * @param conn the connection; @param local which end. @return as altcp_get_port. Core lock. */
ORYN_API uint16_t altcp_default_get_port(struct altcp_pcb *conn, int local);
/** Layer default of altcp_dbg_get_tcp_state: forwards to inner_conn.
 * @param conn the connection. @return as altcp_dbg_get_tcp_state. Core lock. */
ORYN_API enum tcp_state altcp_default_dbg_get_tcp_state(struct altcp_pcb *conn);

ORYN_EXTERN_C_END

#endif
