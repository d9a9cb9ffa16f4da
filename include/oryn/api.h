/** @file
 * The connection API: a blocking, thread-safe interface to TCP, UDP and raw
 * IP. Each connection is a netconn; every operation that touches protocol
 * state runs its handler in the core under the core lock (src/api/api_msg.cpp)
 * and waits there, with the lock released, until the protocol finishes it.
 * Received data, new connections and errors arrive in the netconn's
 * mailboxes. Call from application threads only, never from a callback of
 * the core. */
#ifndef ORYN_API_H
#define ORYN_API_H

#include "oryn/arch.h"
#include "oryn/err.h"
#include "oryn/ip_addr.h"
#include "oryn/netbuf.h"
#include "oryn/sys.h"

ORYN_EXTERN_C_BEGIN

struct pbuf;
struct tcp_pcb;
struct udp_pcb;
struct raw_pcb;
struct api_msg;

/** The kind of a netconn: the high nibble is the group (TCP, UDP, raw), bit
 * 0x08 marks IPv6, the low bits of the UDP group the variant. */
enum netconn_type {
    NETCONN_KIND_TCP = 0x10,  /**< TCP over IPv4 (and IPv6 with a dual-stack bind). */
    NETCONN_KIND_TCP6 = 0x18, /**< TCP over IPv6. */
    NETCONN_KIND_UDP = 0x20,  /**< UDP over IPv4. */
    NETCONN_KIND_UDPLITE =
        0x21, /**< UDP-Lite over IPv4 (RFC 3828); ERR_VAL where UDP-Lite is not built. */
    NETCONN_KIND_UDP_NOCSUM = 0x22, /**< UDP over IPv4 sent without a checksum. */
    NETCONN_KIND_UDP6 = 0x28,       /**< UDP over IPv6. */
    NETCONN_KIND_UDPLITE6 = 0x29,   /**< UDP-Lite over IPv6. */
    NETCONN_KIND_UDP6_NOCSUM =
        0x2a, /**< UDP over IPv6 marked for no checksum (IPv6 still sends one, RFC 8200). */
    NETCONN_KIND_RAW = 0x40, /**< Raw IPv4 datagrams of one protocol. */
    NETCONN_KIND_RAW6 = 0x48 /**< Raw IPv6 datagrams of one protocol. */
};
/** The bit of a netconn_type that marks IPv6. */
#define NETCONN_KIND_V6 0x08
/** The group of type `t`: NETCONN_KIND_TCP, NETCONN_KIND_UDP or NETCONN_KIND_RAW. */
#define NETCONN_GROUP(t) ((t)&0xf0)
/** Nonzero when type `t` is an IPv6 kind. */
#define NETCONN_ISIPV6(t) (((t)&NETCONN_KIND_V6) != 0)
/** Nonzero when type `t` is UDP-Lite (either family). */
#define NETCONN_ISUDPLITE(t) (((t)&0xf3) == NETCONN_KIND_UDPLITE)
/** Nonzero when type `t` is UDP without checksum (either family). */
#define NETCONN_ISUDPNOCHKSUM(t) (((t)&0xf3) == NETCONN_KIND_UDP_NOCSUM)

/** What a netconn is doing; read by the core, set by the core and the library. */
enum netconn_state {
    NETCONN_IDLE = 0,      /**< Nothing pending. */
    NETCONN_WRITE = 1,     /**< A TCP write is waiting for send space. */
    NETCONN_LISTENING = 2, /**< A listening TCP connection. */
    NETCONN_CONNECT = 3,   /**< A TCP connect is under way. */
    NETCONN_CLOSE = 4      /**< A TCP close is waiting for its FIN to be queued or acknowledged. */
};

/** conn_flags: the control block died (reset, abort, error), so receive and
 * accept report at once instead of waiting. */
#define NCF_MBOX_DEAD 0x01U /* the control block died: receive and accept never wait */
/** conn_flags: the netconn does not block (netconn_set_nonblocking). */
#define NCF_NONBLOCKING 0x02U
/** conn_flags: a non-blocking connect is in progress. */
#define NCF_NB_CONNECT 0x04U /* a non-blocking connect is in progress */
/** conn_flags: the end of stream was delivered and the receive side's close
 * is still owed. */
#define NCF_RX_EOS 0x08U /* end of stream delivered; the receive side's close is owed */
/** conn_flags: a non-blocking write stopped short; EV_SEND_PLUS follows when
 * space returns. */
#define NCF_WAIT_SNDSPACE 0x10U /* a non-blocking write stopped short */
/** conn_flags: an IPv6 netconn bound to the any address takes IPv6 only
 * (netconn_set_ipv6only). */
#define NCF_V6ONLY 0x20U
#if ORYN_SELFCHECK
/** conn_flags (self-check build): received UDP netbufs carry their
 * destination address in toaddr. */
#define NCF_PKTINFO 0x40U /* UDP: received netbufs carry their destination address */
#endif
/** conn_flags: an end of stream seen by a receive with NC_APIF_NOFIN, to be
 * reported by the next receive. */
#define NCF_FIN_PENDING 0x80U /* end of stream seen, reported on the next receive */

/** An event passed to a netconn's callback, on the core thread (or, for
 * EV_RECV_MINUS, the application thread that took the data). */
enum netconn_evt {
    EV_RECV_PLUS = 0, /**< Data, a connection, an end of stream or an error was queued; `len` is the
                         byte count (0 for the others). */
    EV_RECV_MINUS = 1, /**< The application took something from the receive or accept mailbox. */
    EV_SEND_PLUS = 2,  /**< Send space is available again (or the connect finished). */
    EV_SEND_MINUS = 3, /**< A non-blocking write found the send buffer full. */
    EV_ERROR = 4       /**< The connection failed; netconn_err tells why. */
};

/** Write flag: copy the data into the stack's buffers, so the caller may reuse
 * them at once. */
#define NC_APIF_COPY 0x01U
/** Write flag: more data follows; the push flag is held back. */
#define NC_APIF_MORE 0x02U
/** Write and receive flag: this call does not block, whatever the netconn's
 * mode. */
#define NC_APIF_NOWAIT 0x04U
/** Receive flag: do not reopen the receive window; the caller does it with
 * netconn_tcp_recvd. */
#define NC_APIF_MANUAL_RCVD 0x08U
/** Receive flag: an end of stream found now is reported as ERR_BLOCK, and as
 * ERR_CLOSED by the next receive (so data already returned is seen first). */
#define NC_APIF_NOFIN 0x10U

/** Shutdown of the receive side. */
#define NETCONN_SHUT_RD 1
/** Shutdown of the send side. */
#define NETCONN_SHUT_TX 2
/** Shutdown of both sides. */
#define NETCONN_SHUT_BOTH 3

/** Join or leave, for netconn_join_leave_group. */
enum netconn_igmp { GROUP_JOIN = 0, /**< join the group */ GROUP_LEAVE = 1 /**< leave it */ };

struct netconn;
/** The event callback of a netconn: `evt` happened, `len` bytes where it
 * counts (EV_RECV_PLUS). Called on the core thread with the core lock held,
 * except EV_RECV_MINUS, which comes from the application thread that took
 * the data, without the lock; it must not block or call the connection
 * API. */
typedef void (*netconn_callback)(struct netconn *conn, enum netconn_evt evt, uint16_t len);

/** A connection of the connection API (an element of the MEMP_NETCONN pool).
 * The socket layer reads its fields; applications use the functions and
 * macros below rather than the fields. */
struct netconn {
    enum netconn_type type;   /**< the kind, fixed at creation */
    enum netconn_state state; /**< what it is doing */
    union {
        struct tcp_pcb *tcp; /**< TCP kinds */
        struct udp_pcb *udp; /**< UDP kinds */
        struct raw_pcb *raw; /**< raw kinds */
        void *ip;            /**< any kind (for NULL tests) */
    } pcb;           /**< its control block; NULL before creation and after close, abort or error */
    err_t async_err; /**< error from the core; read and cleared by netconn_err */
    sys_sem_t op_completed; /**< a pending operation's waiter sleeps here */
    sys_mbox_t recvmbox;    /**< TCP: pbuf chains; UDP, raw: netbufs; and the error markers */
    sys_mbox_t acceptmbox;  /**< listening TCP only: new netconns and the error markers */
    union {
        int sock_index; /**< socket descriptor of the owning socket, -1 when none */
        void *user_ptr; /**< the application's, when no socket owns the netconn */
    };
    uint32_t rx_timeout_ms; /**< receive and accept wait at most this long; 0 waits forever */
    uint32_t
        tx_timeout_ms; /**< a blocking write waits at most this long for space; 0 waits forever */
    int32_t rx_buf_limit; /**< UDP and raw: bytes queued in recvmbox at most (more is dropped) */
    int32_t rx_queued;    /**< bytes queued in recvmbox */
    uint8_t conn_flags;   /**< NCF_* bits; change them with netconn_change_flags */
    uint8_t mbox_users;   /**< threads inside receive or accept */
    struct api_msg *current_msg; /**< the write, close or connect pending in the core */
    netconn_callback event_cb;   /**< the event callback, or NULL */
};

/** One piece of a vectored write. */
struct netconn_vec {
    const void *ptr; /**< the bytes */
    size_t len;      /**< their count */
};

/** A new connection of type `t` with its control block (raw IP: protocol
 * `proto`); `callback` (may be NULL) hears its events (EV_*), on the core
 * thread. @return the connection, or NULL when a pool, the heap or a
 * mailbox/semaphore is exhausted. Application threads. */
ORYN_API struct netconn *netconn_new_with_proto_and_callback(enum netconn_type t, uint8_t proto,
                                                             netconn_callback callback);
/** A new netconn of type `t` without callback (raw: protocol 0); NULL when
 * out of memory. */
#define netconn_new(t) netconn_new_with_proto_and_callback(t, 0, NULL)
/** A new netconn of type `t` whose events go to callback `c`. */
#define netconn_new_with_callback(t, c) netconn_new_with_proto_and_callback(t, 0, c)
/** Closes and removes the connection's control block, keeping the record.
 * @return ERR_OK (also for NULL), or ERR_PROGRESS while a write, close or
 *         blocking connect is pending in another thread (nothing changed). */
ORYN_API err_t netconn_prepare_delete(struct netconn *conn);
/** netconn_prepare_delete, then frees the record when that gave ERR_OK.
 * @return the prepare step's result; the connection stays usable on
 *         ERR_PROGRESS. NULL gives ERR_OK. Application threads. */
ORYN_API err_t netconn_delete(struct netconn *conn);

/* Used by the core side as well. */
/** A bare record of MEMP_NETCONN with its receive mailbox and semaphore, no
 * control block; NULL when any cannot be had. Used by the core side. */
ORYN_API struct netconn *netconn_alloc(enum netconn_type t, netconn_callback callback);
/** Frees a record whose control block and mailboxes are gone (a record
 * that still has them is a misuse and stops the process). */
ORYN_API void netconn_free(struct netconn *conn);
/* 1 for the abort, reset and close markers (with their error in *err). */
/** 1 when a mailbox entry is one of the abort, reset or close markers,
 * with its error in `*err`; else 0. */
ORYN_API int oryn_netconn_is_err_msg(void *msg, err_t *err);

/** The local (`local` 1) or remote (0) address and port (host order).
 * @return ERR_OK; ERR_NOTCONN without a control block, or for the remote
 *         side of a connection without a peer. Application threads. */
ORYN_API err_t netconn_getaddr(struct netconn *conn, ip_addr_t *addr, uint16_t *port,
                               uint8_t local);
/** The remote address and port of `c` (netconn_getaddr with local = 0). */
#define netconn_peer(c, i, p) netconn_getaddr(c, i, p, 0)
/** The local address and port of `c` (netconn_getaddr with local = 1). */
#define netconn_addr(c, i, p) netconn_getaddr(c, i, p, 1)
/** Binds to `addr` (NULL: any) and `port` (0: an ephemeral one). On an IPv6
 * connection without NCF_V6ONLY the IPv6 any address also takes IPv4.
 * @return ERR_OK, ERR_USE when the address and port are taken, ERR_VAL. */
ORYN_API err_t netconn_bind(struct netconn *conn, const ip_addr_t *addr, uint16_t port);
/** Restricts the connection to the interface of index `if_idx` (0: any).
 * @return ERR_OK or the core's error. */
ORYN_API err_t netconn_bind_if(struct netconn *conn, uint8_t if_idx);
/** Connects to `addr` (NULL: any) and `port`. TCP blocks until the
 * handshake ends, unless the connection is non-blocking; UDP and raw only
 * set the peer.
 * @return ERR_OK; TCP: ERR_PROGRESS (non-blocking: the handshake goes on),
 *         ERR_CONNECTING (a connect is already under way), ERR_CONNECTED
 *         (connected, listening or closing already), ERR_RESET (refused),
 *         ERR_ABRT or ERR_TIMEDOUT (the handshake failed), ERR_ROUTE (no
 *         interface reaches the address); ERR_CLOSED without a control
 *         block. Application threads. */
ORYN_API err_t netconn_connect(struct netconn *conn, const ip_addr_t *addr, uint16_t port);
/** UDP: forgets the peer. @return ERR_OK, or ERR_VAL for another type. */
ORYN_API err_t netconn_disconnect(struct netconn *conn);
/** TCP: listens, with at most `backlog` connections waiting for accept
 * (listening already: only the backlog changes).
 * @return ERR_OK; ERR_ARG for a connection that is not TCP; ERR_NOTCONN
 *         for one connecting, connected or without a control block;
 *         ERR_VAL for a control block that is not closed; ERR_NOMEM. */
ORYN_API err_t netconn_listen_with_backlog(struct netconn *conn, uint8_t backlog);
/** netconn_listen_with_backlog with the largest backlog (255). */
#define netconn_listen(conn) netconn_listen_with_backlog(conn, 0xff)
/** Waits for the next connection of a listening netconn (rx_timeout_ms
 * bounds the wait; non-blocking: no wait).
 * @param conn the listening netconn.
 * @param new_conn receives it (NULL on an error).
 * @return ERR_OK, ERR_TIMEDOUT, ERR_BLOCK (non-blocking, none waiting),
 *         ERR_CLOSED (not listening, or closed meanwhile), ERR_ABRT, or an
 *         error kept from the core. Application threads. */
ORYN_API err_t netconn_accept(struct netconn *conn, struct netconn **new_conn);
/** Takes and clears the error the core left for the connection.
 * @return that error, ERR_OK when none (also for NULL). */
ORYN_API err_t netconn_err(struct netconn *conn);

/** Waits for received data of any kind of connection: a datagram, or for
 * TCP the next bytes wrapped in a netbuf (address 0.0.0.0, port 0).
 * @param conn the netconn.
 * @param new_buf receives it, the caller's to netbuf_delete.
 * @return ERR_OK, ERR_TIMEDOUT (rx_timeout_ms passed), ERR_BLOCK
 *         (non-blocking, nothing there), ERR_CLOSED at TCP's end of
 *         stream, ERR_RESET or ERR_ABRT, ERR_NOTCONN once the receive
 *         mailbox is gone, ERR_NOMEM. Application threads. */
ORYN_API err_t netconn_recv(struct netconn *conn, struct netbuf **new_buf);
/** netconn_recv for UDP and raw connections (a netbuf per datagram). */
ORYN_API err_t netconn_recv_udp_raw_netbuf(struct netconn *conn, struct netbuf **new_buf);
/** The same with NC_APIF_NOWAIT (do not wait) in `apiflags`. */
ORYN_API err_t netconn_recv_udp_raw_netbuf_flags(struct netconn *conn, struct netbuf **new_buf,
                                                 uint8_t apiflags);
/** TCP: waits for the next received bytes as a pbuf chain, the caller's to
 * free; the receive window opens again by itself.
 * @return as netconn_recv; ERR_CLOSED at the end of stream. */
ORYN_API err_t netconn_recv_tcp_pbuf(struct netconn *conn, struct pbuf **new_buf);
/** The same with apiflags: NC_APIF_NOWAIT (do not wait),
 * NC_APIF_MANUAL_RCVD (the caller opens the window with netconn_tcp_recvd),
 * NC_APIF_NOFIN (the end of stream gives ERR_BLOCK once, then ERR_CLOSED). */
ORYN_API err_t netconn_recv_tcp_pbuf_flags(struct netconn *conn, struct pbuf **new_buf,
                                           uint8_t apiflags);
/** TCP with NC_APIF_MANUAL_RCVD: opens the receive window by `len` bytes
 * the application has consumed. @return ERR_OK or the core's error. */
ORYN_API err_t netconn_tcp_recvd(struct netconn *conn, size_t len);

/** UDP or raw: sends the netbuf's datagram to its address and port, or to
 * the connected peer; the netbuf stays the caller's.
 * @return ERR_OK, or the transport's error (ERR_ROUTE, ERR_NOMEM,
 *         ERR_VAL, ERR_BUFFER). Application threads. */
ORYN_API err_t netconn_send(struct netconn *conn, struct netbuf *buf);
/** Sets the netbuf's address and port, then netconn_send.
 * @return as netconn_send; ERR_VAL for a NULL netbuf. */
ORYN_API err_t netconn_sendto(struct netconn *conn, struct netbuf *buf, const ip_addr_t *addr,
                              uint16_t port);
/** TCP: queues `size` bytes for sending (NC_APIF_COPY copies them; without
 * it they must stay unchanged until acknowledged; NC_APIF_MORE holds back
 * the push flag). A blocking write waits for send space (tx_timeout_ms
 * bounds the wait); a non-blocking one queues what fits.
 * @param conn a connected TCP netconn.
 * @param dataptr the bytes; @param size their count.
 * @param apiflags NC_APIF_COPY, NC_APIF_MORE, NC_APIF_NOWAIT.
 * @param bytes_written receives the count queued; required when
 *        non-blocking (ERR_VAL without it).
 * @return ERR_OK; ERR_BLOCK (non-blocking, nothing fitted); ERR_TIMEDOUT
 *         (nothing queued within tx_timeout_ms); the connection's error
 *         (ERR_CLOSED, ERR_RESET, ERR_ABRT, ERR_NOTCONN); ERR_NOMEM. A
 *         0-byte blocking write is ERR_OK at once. Application threads. */
ORYN_API err_t netconn_write_partly(struct netconn *conn, const void *dataptr, size_t size,
                                    uint8_t apiflags, size_t *bytes_written);
/** netconn_write_partly over `vectorcnt` pieces sent as one stream. */
ORYN_API err_t netconn_write_vectors_partly(struct netconn *conn, struct netconn_vec *vectors,
                                            uint16_t vectorcnt, uint8_t apiflags,
                                            size_t *bytes_written);
/** netconn_write_partly without a byte count: a blocking write of all `size`
 * bytes (a non-blocking netconn gets ERR_VAL). */
#define netconn_write(conn, dataptr, size, apiflags)                                               \
    netconn_write_partly(conn, dataptr, size, apiflags, NULL)

/** Closes both directions (TCP: FIN, then the block finishes on its own;
 * the record stays the caller's to netconn_delete).
 * @return ERR_OK, or the core's error for a connection that cannot be
 *         closed (e.g. without a control block). Application threads. */
ORYN_API err_t netconn_close(struct netconn *conn);
/** Closes the receive (`shut_rx`) and/or send (`shut_tx`) direction; both
 * is netconn_close. @return as netconn_close. */
ORYN_API err_t netconn_shutdown(struct netconn *conn, uint8_t shut_rx, uint8_t shut_tx);

/** UDP: joins or leaves the multicast group `multiaddr` on the interface
 * of address `netif_addr` (NULL: any). @return ERR_OK, ERR_VAL, ERR_NOMEM. */
ORYN_API err_t netconn_join_leave_group(struct netconn *conn, const ip_addr_t *multiaddr,
                                        const ip_addr_t *netif_addr,
                                        enum netconn_igmp join_or_leave);
/** The same by interface index. @return as above; ERR_NETIF at once for
 * index 0. */
ORYN_API err_t netconn_join_leave_group_netif(struct netconn *conn, const ip_addr_t *multiaddr,
                                              uint8_t if_idx, enum netconn_igmp join_or_leave);

/** Blocking name lookup through the resolver (oryn/dns.h), with the core
 * lock released while the query runs.
 * @param name the host name (or address text); @param addr receives the
 *        address; @param dns_addrtype a DNS_FAMILY_* preference.
 * @return ERR_OK with *addr filled, else the resolver's error (ERR_ARG,
 *         ERR_NOMEM) or ERR_VAL when the name did not resolve. Application
 *         threads. */
ORYN_API err_t netconn_gethostbyname_addrtype(const char *name, ip_addr_t *addr,
                                              uint8_t dns_addrtype);
/** netconn_gethostbyname_addrtype preferring IPv4 (DNS_FAMILY_V4_V6). */
#define netconn_gethostbyname(name, addr) netconn_gethostbyname_addrtype((name), (addr), 2)

/** Sets (`on` nonzero) or clears conn_flags bits `flags`; the core changes
 * them too, so it does so inside the protection region. Any thread. */
static inline void netconn_change_flags(struct netconn *conn, uint8_t flags, int on) {
    SYS_ARCH_DECL_PROTECT(lev);
    SYS_ARCH_PROTECT(lev);
    conn->conn_flags = (uint8_t)(on ? (conn->conn_flags | flags) : (conn->conn_flags & ~flags));
    SYS_ARCH_UNPROTECT(lev);
}
/** Makes the netconn's calls non-blocking (`val` nonzero) or blocking. */
#define netconn_set_nonblocking(conn, val) netconn_change_flags((conn), NCF_NONBLOCKING, (val))
/** Nonzero when the netconn is non-blocking. */
#define netconn_is_nonblocking(conn) (((conn)->conn_flags & NCF_NONBLOCKING) != 0)
/** IPv6 netconns: `val` nonzero takes IPv6 only on an any-address bind; set
 * before binding. */
#define netconn_set_ipv6only(conn, val) netconn_change_flags((conn), NCF_V6ONLY, (val))
/** Nonzero when the netconn takes IPv6 only. */
#define netconn_get_ipv6only(conn) (((conn)->conn_flags & NCF_V6ONLY) != 0)
/** Receive and accept wait at most `timeout` ms, then give ERR_TIMEDOUT; 0
 * waits forever. */
#define netconn_set_recvtimeout(conn, timeout) ((conn)->rx_timeout_ms = (timeout))
/** The receive time-out in ms (0: none). */
#define netconn_get_recvtimeout(conn) ((conn)->rx_timeout_ms)
/** A blocking write that waits longer than `timeout` ms for send space returns
 * what it wrote so far, or ERR_TIMEDOUT when that is nothing; 0 waits forever. */
#define netconn_set_sendtimeout(conn, timeout) ((conn)->tx_timeout_ms = (timeout))
/** The send time-out in ms (0: none). */
#define netconn_get_sendtimeout(conn) ((conn)->tx_timeout_ms)
/** UDP and raw: at most `size` bytes wait in the receive mailbox; datagrams
 * beyond it are dropped. */
#define netconn_set_recvbufsize(conn, size) ((conn)->rx_buf_limit = (size))
/** The receive buffer limit in bytes. */
#define netconn_get_recvbufsize(conn) ((conn)->rx_buf_limit)

ORYN_EXTERN_C_END

#endif
