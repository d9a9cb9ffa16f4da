/** @file
 * TCP: the connection record, the listener record, the queued-segment
 * record, the four lists that hold every control block, and the operations
 * applications use (create, bind, listen, connect, write, close, abort) and
 * those the other parts of the stack share (output, retransmission, control
 * segments, timers). Everything here runs under the core lock; callbacks run
 * in the core thread with the lock held. A misuse (a NULL block, a call in
 * a state that does not allow it) prints a message and stops the process in
 * the library build; the self-check build returns the error named.
 *
 * Sources: tcp.cpp (control blocks, binding, closing, allocation), tcp_out.cpp
 * (queueing, output, control segments, retransmission), tcp_in.cpp (input,
 * state machine, receive processing) and the timer halves tcp_fasttmr and
 * tcp_slowtmr (tcp_timers.cpp). Stack-internal helpers: src/core/tcp_priv.hpp. */
#ifndef ORYN_TCP_H
#define ORYN_TCP_H

#include "oryn/arch.h"
#include "oryn/err.h"
#include "oryn/ip.h"
#include "oryn/ip_addr.h"

ORYN_EXTERN_C_BEGIN

struct pbuf;
struct netif;
struct tcp_pcb;
struct tcp_listen_pcb;
/** The TCP header inside a segment's packet; read and written only through
 * the checked view of src/core/tcp_wire.hpp, never as a C struct. */
struct tcp_hdr;

/** A window size in bytes (scaled windows exceed 16 bits). */
typedef uint32_t tcpwnd_size_t;
/** The TF_* bits of tcp_pcb.flags. */
typedef uint16_t tcpflags_t;

/** Length of a TCP header without options. */
#define TCP_HLEN 20
/** Default time to live of TCP's datagrams. */
#define TCP_TTL 255
/** Period of tcp_tmr in ms; every second call is a slow tick. */
#define TCP_TMR_INTERVAL 250U
/** Period of the slow timer in ms (the unit of rtime, rto and the persist and
 * keep-alive counts). */
#define TCP_SLOW_INTERVAL (2U * TCP_TMR_INTERVAL)
/** Room for options in a TCP header. */
#define TCP_MAX_OPTION_BYTES 40
/** First ephemeral port (RFC 6335). */
#define TCP_LOCAL_PORT_RANGE_START 0xc000U
/** Last ephemeral port. */
#define TCP_LOCAL_PORT_RANGE_END 0xffffU
/** Lowest priority: killed first when tcp_alloc runs out of blocks. */
#define TCP_PRIO_MIN 1
/** Priority of tcp_new. */
#define TCP_PRIO_NORMAL 64
/** Highest priority. */
#define TCP_PRIO_MAX 127
/** Backlog of tcp_listen. */
#define TCP_DEFAULT_LISTEN_BACKLOG 0xff
/** Idle time before the first keep-alive probe, ms (2 h, RFC 1122 4.2.3.6). */
#define TCP_KEEPIDLE_DEFAULT 7200000UL
/** Time between keep-alive probes, ms. */
#define TCP_KEEPINTVL_DEFAULT 75000UL
/** Unanswered keep-alive probes before the connection is dropped. */
#define TCP_KEEPCNT_DEFAULT 9U
/** The largest receive window of `pcb` (TCP_WND of the configuration). */
#define TCP_WND_MAX(pcb) ((tcpwnd_size_t)TCP_WND)

/** Header flag FIN. */
#define TCP_FIN 0x01U
/** Header flag SYN. */
#define TCP_SYN 0x02U
/** Header flag RST. */
#define TCP_RST 0x04U
/** Header flag PSH. */
#define TCP_PSH 0x08U
/** Header flag ACK. */
#define TCP_ACK 0x10U
/** Header flag URG. */
#define TCP_URG 0x20U
/** Header flag ECE. */
#define TCP_ECE 0x40U
/** Header flag CWR. */
#define TCP_CWR 0x80U
/** The header flags input looks at (FIN..URG). */
#define TCP_FLAGS 0x3fU

/** tcp_write: copy the data (else it must stay unchanged until acknowledged). */
#define TCP_WRITE_COPY 0x01U
/** tcp_write: more data follows; no PSH on the last segment. */
#define TCP_WRITE_MORE 0x02U

/** tcp_pcb.flags: a delayed ACK is owed (sent by the fast timer). */
#define TF_ACK_PENDING 0x0001U
/** tcp_pcb.flags: the next output sends an ACK now. */
#define TF_ACK_FORCE 0x0002U
/** tcp_pcb.flags: in fast recovery after three duplicate ACKs (RFC 5681). */
#define TF_FAST_RECOVERY 0x0004U
/** tcp_pcb.flags: a close could not queue its FIN; the fast timer retries. */
#define TF_CLOSE_DEFERRED 0x0008U
/** tcp_pcb.flags: the application closed the receive side. */
#define TF_RXCLOSED 0x0010U
/** tcp_pcb.flags: our FIN is queued or sent. */
#define TF_FIN_QUEUED 0x0020U
/** tcp_pcb.flags: the Nagle algorithm is off (tcp_nagle_disable). */
#define TF_NAGLE_OFF 0x0040U
/** tcp_pcb.flags: a write failed for memory; tcp_txnow retries output. */
#define TF_MEM_ERROR 0x0080U
/** tcp_pcb.flags: window scaling agreed (RFC 7323). */
#define TF_WSCALE 0x0100U
/** tcp_pcb.flags: the block counts against its listener's backlog. */
#define TF_BACKLOG_HELD 0x0200U
/** tcp_pcb.flags: timestamps agreed with the peer (RFC 7323). */
#define TF_TIMESTAMP 0x0400U
/** tcp_pcb.flags: resending after a retransmission time-out. */
#define TF_RTO_RECOVERY 0x0800U
/** tcp_pcb.flags: selective acknowledgement agreed (RFC 2018). */
#define TF_SACK_OK 0x1000U
/** tcp_pcb.flags: the timer's estimate holds a round-trip sample. */
#define TF_RTT_SAMPLED 0x2000U

/** tcp_seg.flags: the segment carries an MSS option. */
#define SEG_OPT_MSS 0x01U
/** tcp_seg.flags: sent, and the peer reported holding it (SACK). */
#define TF_SEG_SACKED 0x02U
/** tcp_seg.flags (self-check build): chksum holds the data's sum. */
#define TF_SEG_DATA_CHECKSUMMED 0x04U
/** tcp_seg.flags: the segment carries a window-scale option. */
#define SEG_OPT_WSCALE 0x08U
/** tcp_seg.flags: the segment carries SACK-permitted. */
#define SEG_OPT_SACK_PERM 0x10U
/** tcp_seg.flags: resent by SACK loss recovery. */
#define TF_SEG_RETRANSMITTED 0x20U
/** The option bytes that the SEG_OPT_* bits of `flags` take (4 each). */
#define SEG_OPT_LENGTH(flags)                                                                      \
    ((uint8_t)((((flags)&SEG_OPT_MSS) ? 4U : 0U) + (((flags)&SEG_OPT_WSCALE) ? 4U : 0U) +          \
               (((flags)&SEG_OPT_SACK_PERM) ? 4U : 0U)))

/** Input flag of the segment under processing: it reset the connection. */
#define RF_RESET 0x08U
/** Input flag: the connection closed (the block is freed after the callbacks). */
#define RF_CLOSED 0x10U
/** Input flag: the segment carried the peer's FIN. */
#define RF_GOT_FIN 0x20U

/** The states of a connection (RFC 9293 3.3.2). */
enum tcp_state {
    CLOSED = 0,
    LISTEN = 1,
    SYN_SENT = 2,
    SYN_RCVD = 3,
    ESTABLISHED = 4,
    FIN_WAIT_1 = 5,
    FIN_WAIT_2 = 6,
    CLOSE_WAIT = 7,
    CLOSING = 8,
    LAST_ACK = 9,
    TIME_WAIT = 10
};

/** A listener got a connection `newpcb` (err ERR_OK). Return ERR_OK to keep
 * it; a callback that called tcp_abort on it must return ERR_ABRT; another
 * error drops it. */
typedef err_t (*tcp_accept_fn)(void *arg, struct tcp_pcb *newpcb, err_t err);
/** Data `p` arrived (the callback's to free and to tcp_recved), or p is NULL:
 * the peer's FIN. Return ERR_OK when taken; another error keeps the data to
 * be offered again later; ERR_ABRT after tcp_abort. */
typedef err_t (*tcp_recv_fn)(void *arg, struct tcp_pcb *tpcb, struct pbuf *p, err_t err);
/** `len` bytes were acknowledged, so send space grew. ERR_ABRT after
 * tcp_abort, else ERR_OK. */
typedef err_t (*tcp_sent_fn)(void *arg, struct tcp_pcb *tpcb, uint16_t len);
/** Called every poll interval while the connection lives. ERR_ABRT after
 * tcp_abort, else ERR_OK. */
typedef err_t (*tcp_poll_fn)(void *arg, struct tcp_pcb *tpcb);
/** The connection ended without a close by the application: `err` is
 * ERR_ABRT (aborted, time-out), ERR_RESET (reset by the peer) or ERR_CLOSED
 * (closed in order while the application had not closed its receive side). The
 * block is already freed. */
typedef void (*tcp_err_fn)(void *arg, err_t err);
/** tcp_connect's SYN was answered: the connection is established (err
 * ERR_OK). ERR_ABRT after tcp_abort. */
typedef err_t (*tcp_connected_fn)(void *arg, struct tcp_pcb *tpcb, err_t err);

/** One range of out-of-order data to report; left == right is empty. */
struct tcp_sack_range {
    uint32_t left;  /**< first sequence number held */
    uint32_t right; /**< one past the last held */
};
/** SACK ranges kept per connection. */
#define TCP_SACK_BLOCKS 4

/** A queued segment: the packet (TCP header, options, data) and its sizes. */
struct tcp_seg {
    struct tcp_seg *next;   /**< next in its queue */
    struct pbuf *p;         /**< the packet; on unsent: payload at the TCP header */
    uint16_t len;           /**< data bytes, without SYN, FIN or options */
    uint16_t oversize_left; /**< spare bytes at the end of the last pbuf */
#if ORYN_CHECKSUM_ON_COPY
    uint16_t chksum;        /**< folded data sum, with TF_SEG_DATA_CHECKSUMMED */
    uint8_t chksum_swapped; /**< the sum was taken at an odd offset */
#endif
    uint8_t flags;          /**< SEG_OPT_*, TF_SEG_* */
    struct tcp_hdr *tcphdr; /**< the TCP header inside p */
    uint32_t tx_stamp;      /**< TCP's transmission count when last sent (SACK recovery) */
};

/** Connection record (pool MEMP_TCP_PCB). The common head and next, cb_arg,
 * state, prio and lport are laid out as in tcp_listen_pcb. Applications set
 * it up through the functions below; the fields are for the stack, its
 * tests and diagnostics. Sequence numbers are compared wrap-safe only. */
struct tcp_pcb {
    /* control-block head shared with UDP and raw IP */
    ip_addr_t local_ip;  /**< local address (any until bound or connected) */
    ip_addr_t remote_ip; /**< peer address */
    uint8_t bound_netif; /**< interface index, 0 = any */
    uint8_t sock_opts;   /**< PCB_OPT_* (SO_REUSEADDR, SO_KEEPALIVE, SO_BROADCAST) */
    uint8_t tos;         /**< type of service sent */
    uint8_t ttl;         /**< time to live sent */
    /* shared with tcp_listen_pcb */
    struct tcp_pcb *next; /**< next in its list */
    void *cb_arg;         /**< first argument of every callback (tcp_arg) */
    enum tcp_state state; /**< connection state */
    uint8_t prio;         /**< priority (TCP_PRIO_*) */
    uint16_t lport;       /**< local port, host order */
    /* connection */
    uint16_t rport;      /**< peer port, host order */
    tcpflags_t flags;    /**< TF_* */
    uint8_t poll_ticks;  /**< slow ticks since the last poll callback */
    uint8_t poll_period; /**< poll interval, in slow ticks (500 ms) */
    uint8_t timer_mark;  /**< marks blocks the fast timer has handled this round */
    uint32_t tmr;        /**< tcp_ticks at the last sign of life */
    /* receiver */
    uint32_t rcv_nxt;          /**< next sequence number expected */
    tcpwnd_size_t rcv_wnd;     /**< receive window free now */
    tcpwnd_size_t rcv_ann_wnd; /**< receive window announced */
    uint32_t rcv_ann_edge;     /**< right edge of the announced window */
    struct tcp_sack_range
        sack_blocks[TCP_SACK_BLOCKS]; /**< out-of-order ranges to report, most recent first */
    /* timers and round-trip estimation, in slow ticks */
    int16_t rtime;     /**< retransmission timer, slow ticks; -1 = stopped */
    uint16_t mss;      /**< maximum segment size towards the peer */
    uint32_t rttest;   /**< tcp_ticks when the timed segment left; 0 = none timed */
    uint32_t rtseq;    /**< sequence number of the timed segment */
    int16_t srtt_x8;   /**< smoothed round trip, slow ticks, scaled by 8 (RFC 6298) */
    int16_t rttvar_x4; /**< round-trip variance, slow ticks, scaled by 4 */
    int16_t rto;       /**< retransmission time-out, slow ticks */
    uint8_t nrtx;      /**< retransmissions of the current segment */
    uint8_t dupacks;   /**< duplicate ACKs in a row */
    uint32_t lastack;  /**< highest acknowledged sequence number */
    /* congestion control */
    tcpwnd_size_t cwnd;     /**< congestion window */
    tcpwnd_size_t ssthresh; /**< slow-start threshold */
    uint32_t rto_end;       /**< snd_nxt when RTO recovery began */
    /* sender */
    uint32_t snd_nxt;                /**< next sequence number to send */
    uint32_t wl1;                    /**< sequence number of the last window update */
    uint32_t wl2;                    /**< acknowledgement number of the last window update */
    uint32_t snd_queue_end;          /**< sequence number after the last byte queued */
    tcpwnd_size_t snd_wnd;           /**< peer's window */
    tcpwnd_size_t snd_wnd_peak;      /**< largest window the peer announced */
    tcpwnd_size_t snd_buf;           /**< send buffer space left (tcp_sndbuf) */
    uint16_t snd_queuelen;           /**< pbufs queued for sending */
    uint16_t unsent_oversize;        /**< spare bytes at the end of the last unsent segment */
    tcpwnd_size_t bytes_acked;       /**< bytes acknowledged in congestion avoidance (RFC 3465) */
    struct tcp_seg *unsent;          /**< segments not sent yet */
    struct tcp_seg *unacked;         /**< segments sent, not acknowledged */
    struct tcp_seg *ooseq;           /**< received out of order */
    struct pbuf *refused_data;       /**< received data the recv callback refused, offered again */
    struct tcp_listen_pcb *listener; /**< the listener that made it (until accepted) */
    /* callbacks */
    tcp_sent_fn sent_fn;           /**< tcp_sent callback */
    tcp_recv_fn recv_fn;           /**< tcp_recv callback */
    tcp_connected_fn connected_fn; /**< tcp_connect callback */
    tcp_poll_fn poll_fn;           /**< tcp_poll callback */
    tcp_err_fn err_fn;             /**< tcp_err callback */
    /* keepalive and persist */
    uint32_t keep_idle_ms;   /**< idle time before keep-alive probes, ms */
    uint8_t persist_ticks;   /**< slow ticks since the last window probe */
    uint8_t persist_backoff; /**< persist slot 1..7; 0 = off */
    uint8_t persist_probe;   /**< window probes sent without answer */
    uint8_t keep_cnt_sent;   /**< keep-alive probes sent without answer */
    /* window scaling */
    uint8_t snd_wscale; /**< peer's window scale */
    uint8_t rcv_wscale; /**< our window scale */
    /* round trip in milliseconds, for the loss probe of SACK recovery */
    uint32_t rtt_start_ms; /**< sys_now() when the timed segment (rtseq) left */
    uint16_t srtt_ms_x8;   /**< smoothed round trip in ms, scaled by 8; 0 = no sample yet */
    /* challenge ACKs (RFC 5961 7): when the last one left, whether one has */
    uint32_t challenge_ms;  /**< when the last challenge ACK left (RFC 5961 7) */
    uint8_t challenge_sent; /**< whether one has */
    /** the last ICMP error about this connection (RFC 1122 4.2.3.9), reported
     * if the connection then fails; ERR_OK when none or cleared by a segment
     * from the peer */
    err_t soft_err;
    uint32_t ts_recent;        /**< timestamps (RFC 7323): TS.Recent, the peer's TSval we echo */
    uint32_t ts_recent_at;     /**< our TSval clock when ts_recent was taken */
    uint32_t ts_last_ack_sent; /**< Last.ACK.sent: rcv_nxt in our last ACK */
};

/** Listener record (pool MEMP_TCP_PCB_LISTEN), made by tcp_listen from a
 * bound tcp_pcb. remote_ip carries only the family of local_ip. */
struct tcp_listen_pcb {
    ip_addr_t local_ip;          /**< address listened on (any: every one) */
    ip_addr_t remote_ip;         /**< the any address of local_ip's family */
    uint8_t bound_netif;         /**< interface index, 0 = any */
    uint8_t sock_opts;           /**< PCB_OPT_*, inherited by new connections */
    uint8_t tos;                 /**< type of service, inherited */
    uint8_t ttl;                 /**< time to live, inherited */
    struct tcp_listen_pcb *next; /**< next listener */
    void *cb_arg;                /**< callback argument, inherited */
    enum tcp_state state;        /**< always LISTEN */
    uint8_t prio;                /**< priority, inherited */
    uint16_t lport;              /**< port listened on, host order */
    tcp_accept_fn accept;        /**< the accept callback */
    uint8_t backlog;             /**< connections not yet accepted at most (at least 1) */
    uint8_t accepts_pending;     /**< created by this listener, not yet accepted */
};

/* ---- the lists (singly linked through next, newest first) ---- */
/** The listener list; `pcbs` views the same list through the shared head. */
union tcp_listen_pcbs_t {
    struct tcp_listen_pcb *listen_pcbs; /**< as listeners */
    struct tcp_pcb *pcbs;               /**< through the head shared with tcp_pcb */
};
/** Listeners, newest first. */
ORYN_API extern union tcp_listen_pcbs_t tcp_listen_pcbs;
/** Blocks in CLOSED with a bound port. */
ORYN_API extern struct tcp_pcb *tcp_bound_pcbs;
/** Blocks from SYN_SENT to LAST_ACK. */
ORYN_API extern struct tcp_pcb *tcp_active_pcbs;
/** Blocks in TIME_WAIT. */
ORYN_API extern struct tcp_pcb *tcp_tw_pcbs;
/** The four lists: listen, bound, active, TIME_WAIT. */
#define NUM_TCP_PCB_LISTS 4
/** The lists without TIME_WAIT (the first three of tcp_pcb_lists). */
#define NUM_TCP_PCB_LISTS_NO_TIME_WAIT 3
/** The heads of the four lists, in that order. */
ORYN_API extern struct tcp_pcb **const tcp_pcb_lists[NUM_TCP_PCB_LISTS];
/** Slow ticks since the start (the clock of tmr, rttest and TIME_WAIT). */
ORYN_API extern uint32_t tcp_ticks;
/** Set when tcp_active_pcbs changed, so a walk over it starts again. */
ORYN_API extern uint8_t tcp_active_pcbs_changed;
/** The block whose segment input is processing; tcp_output skips it. */
ORYN_API extern struct tcp_pcb *tcp_input_pcb;

/** Resets TCP's state (lists, ticks, the first ephemeral port). Called by
 * the stack's start; core lock. */
ORYN_API void tcp_init(void);
/** A new connection block of priority TCP_PRIO_NORMAL, IPv4.
 * @return the block, or NULL when the pool is empty even after freeing a
 *         TIME_WAIT, LAST_ACK, CLOSING or lower-priority block (see
 *         tcp_alloc). Core lock. */
ORYN_API struct tcp_pcb *tcp_new(void);
/** tcp_new for address family `type` (IPADDR_KIND_V4, _V6 or _ANY).
 * @param type the family of the local and remote addresses.
 * @return the block, or NULL as tcp_new. Core lock. */
ORYN_API struct tcp_pcb *tcp_new_ip_type(uint8_t type);
/** A new block with priority `prio`. When the pool is empty it frees, in
 * this order and retrying after each: blocks with a deferred FIN and the
 * oldest TIME_WAIT block, the oldest in LAST_ACK, in CLOSING, then the oldest
 * of lower priority (their err callbacks hear ERR_ABRT).
 * @param prio TCP_PRIO_MIN..TCP_PRIO_MAX.
 * @return the block, or NULL. Core lock. */
ORYN_API struct tcp_pcb *tcp_alloc(uint8_t prio);

/** Sets the first argument every callback of `pcb` receives.
 * @param pcb a block or listener (NULL: nothing); @param arg the argument.
 * Core lock. */
ORYN_API void tcp_arg(struct tcp_pcb *pcb, void *arg);
/** Sets the receive callback (NULL: data is acknowledged and dropped, a FIN
 * closes).
 * @param pcb a connection block, not a listener; @param recv the callback.
 * Core lock. */
ORYN_API void tcp_recv(struct tcp_pcb *pcb, tcp_recv_fn recv);
/** Sets the callback for acknowledged data.
 * @param pcb a connection block, not a listener; @param sent the callback.
 * Core lock. */
ORYN_API void tcp_sent(struct tcp_pcb *pcb, tcp_sent_fn sent);
/** Sets the callback for a connection that ends in error.
 * @param pcb a connection block, not a listener; @param err the callback.
 * Core lock. */
ORYN_API void tcp_err(struct tcp_pcb *pcb, tcp_err_fn err);
/** Sets a listener's accept callback (without one new connections are
 * aborted).
 * @param pcb a listener (cast to tcp_pcb); anything else: nothing happens.
 * @param accept the callback. Core lock. */
ORYN_API void tcp_accept(struct tcp_pcb *pcb, tcp_accept_fn accept);
/** Sets the poll callback, called every `interval` slow ticks (500 ms each).
 * @param pcb a connection block, not a listener; @param poll the callback;
 * @param interval in slow ticks. Core lock. */
ORYN_API void tcp_poll(struct tcp_pcb *pcb, tcp_poll_fn poll, uint8_t interval);

/** Binds a CLOSED block to a local address and port.
 * @param pcb the block; @param ipaddr the address (NULL or any: every
 *        address); @param port the port, 0 for an ephemeral one.
 * @return ERR_OK; ERR_USE (taken, unless both sides set SO_REUSEADDR);
 *         ERR_BUFFER (no ephemeral port free); ERR_VAL (already bound; a
 *         block not CLOSED is a misuse). Core lock. */
ORYN_API err_t tcp_bind(struct tcp_pcb *pcb, const ip_addr_t *ipaddr, uint16_t port);
/** Restricts the block to one interface (NULL: any).
 * @param pcb the block; @param netif the interface. Core lock. */
ORYN_API void tcp_bind_netif(struct tcp_pcb *pcb, const struct netif *netif);
/** Makes a bound CLOSED block a listener. On success the block passed in is
 * freed; continue with the listener (returned as a tcp_pcb pointer to the
 * shared head).
 * @param pcb the block; @param backlog connections not yet accepted at most
 *        (0 takes 1); @param err receives the result, may be NULL.
 * @return the listener, or NULL with *err ERR_USE (SO_REUSEADDR and another
 *         listener on that address and port), ERR_NOMEM, ERR_VAL (misuse).
 *         Core lock. */
ORYN_API struct tcp_pcb *tcp_listen_with_backlog_and_err(struct tcp_pcb *pcb, uint8_t backlog,
                                                         err_t *err);
/** tcp_listen_with_backlog_and_err without the error.
 * @param pcb the block; @param backlog the backlog.
 * @return the listener or NULL. Core lock. */
ORYN_API struct tcp_pcb *tcp_listen_with_backlog(struct tcp_pcb *pcb, uint8_t backlog);
/** tcp_listen_with_backlog with TCP_DEFAULT_LISTEN_BACKLOG. */
#define tcp_listen(pcb) tcp_listen_with_backlog((pcb), TCP_DEFAULT_LISTEN_BACKLOG)
/** Starts an active open: picks the route and source address, an ephemeral
 * port if unbound, and sends the SYN.
 * @param pcb a CLOSED block; @param ipaddr the peer; @param port its port;
 * @param connected called when the connection is established.
 * @return ERR_OK (the SYN is queued; failure comes to the err callback),
 *         ERR_CONNECTED (not CLOSED; a note is printed), ERR_ROUTE (no route
 *         or source address), ERR_BUFFER (no ephemeral port), ERR_USE (SO_REUSEADDR and
 *         the same four-tuple in use), ERR_NOMEM. Core lock. */
ORYN_API err_t tcp_connect(struct tcp_pcb *pcb, const ip_addr_t *ipaddr, uint16_t port,
                           tcp_connected_fn connected);

/** Queues data for sending (sent by tcp_output, or as the stack runs).
 * @param pcb a block in SYN_SENT, SYN_RCVD, ESTABLISHED or CLOSE_WAIT;
 * @param dataptr the bytes (not NULL); @param len their count, at most
 *        tcp_sndbuf; @param apiflags TCP_WRITE_COPY, TCP_WRITE_MORE.
 * @return ERR_OK (also for len 0), ERR_NOTCONN (another state), ERR_NOMEM
 *         (more than the send buffer, the queue full, or no pbuf; retry after
 *         the sent callback). Core lock. */
ORYN_API err_t tcp_write(struct tcp_pcb *pcb, const void *dataptr, uint16_t len, uint8_t apiflags);
/** Sends what the windows allow of the unsent queue, or an owed ACK.
 * Segments to an IPv6 peer are not sent yet (their IP output gives
 * ERR_ROUTE); TCP runs over IPv4.
 * @param pcb a connection block, not a listener.
 * @return ERR_OK (also when nothing could go, or when `pcb` is the block
 *         whose input is processing: it is sent after it), ERR_ROUTE, or the
 *         error of the IP output. Core lock. */
ORYN_API err_t tcp_output(struct tcp_pcb *pcb);
/** The application took `len` received bytes: the window opens by that much
 * and an update goes out when it grew enough.
 * @param pcb a connection block, not a listener; @param len the bytes.
 * Core lock. */
ORYN_API void tcp_recved(struct tcp_pcb *pcb, uint16_t len);

/** Closes the connection and gives up the block: a listener or CLOSED block
 * is freed, SYN_SENT is dropped, an open connection queues its FIN and TCP
 * frees the block when the close completes. Its callbacks stay set until
 * then (a reset still reaches err): clear them when their argument goes
 * away. With received data unread it resets the connection instead (RFC
 * 9293 3.10.4).
 * @param pcb the block or listener.
 * @return ERR_OK (a FIN that found no memory is retried by the timer), or
 *         the error of sending. Core lock. */
ORYN_API err_t tcp_close(struct tcp_pcb *pcb);
/** Closes one or both directions. Receive: further data is refused; both:
 * as tcp_close. Send only: the FIN is queued, the block stays.
 * @param pcb the block; @param shut_rx, shut_tx nonzero for each direction.
 * @return ERR_OK, ERR_NOTCONN (a listener, or a send shutdown outside
 *         SYN_RCVD, ESTABLISHED and CLOSE_WAIT), or as tcp_close. Core lock. */
ORYN_API err_t tcp_shutdown(struct tcp_pcb *pcb, int shut_rx, int shut_tx);
/** Aborts: sends a reset, frees the block, calls the err callback with
 * ERR_ABRT. A callback that calls it must return ERR_ABRT.
 * @param pcb the block, not a listener. Core lock. */
ORYN_API void tcp_abort(struct tcp_pcb *pcb);
/** As tcp_abort, a reset sent only when `reset` is nonzero; a TIME_WAIT
 * block is freed without any.
 * @param pcb the block, not a listener; @param reset send a reset. Core lock. */
ORYN_API void tcp_abandon(struct tcp_pcb *pcb, int reset);

/** Sets the block's priority (see tcp_alloc).
 * @param pcb the block; @param prio TCP_PRIO_MIN..TCP_PRIO_MAX. Core lock. */
ORYN_API void tcp_setprio(struct tcp_pcb *pcb, uint8_t prio);
/** The local (`local` nonzero) or remote address and port of the block.
 * @param pcb the block; @param local which end; @param addr, port receive
 *        them (either may be NULL).
 * @return ERR_OK, ERR_VAL for a NULL block. Core lock. */
ORYN_API err_t tcp_tcp_get_tcp_addrinfo(struct tcp_pcb *pcb, int local, ip_addr_t *addr,
                                        uint16_t *port);
/** Counts a connection against its listener's backlog until
 * tcp_backlog_accepted (for an application that accepts later).
 * @param pcb the connection. Core lock. */
ORYN_API void tcp_backlog_delayed(struct tcp_pcb *pcb);
/** Releases the backlog place that tcp_backlog_delayed took.
 * @param pcb the connection. Core lock. */
ORYN_API void tcp_backlog_accepted(struct tcp_pcb *pcb);

/** The block's maximum segment size. */
#define tcp_mss(pcb) ((pcb)->mss)
/** Send buffer space left, at most 65535. */
#define tcp_sndbuf(pcb) ((uint16_t)((pcb)->snd_buf > 0xffffU ? 0xffffU : (pcb)->snd_buf))
/** pbufs queued for sending. */
#define tcp_sndqueuelen(pcb) ((pcb)->snd_queuelen)
/** Sets TF_* bits. */
#define tcp_set_flags(pcb, set_flags) ((pcb)->flags = (tcpflags_t)((pcb)->flags | (set_flags)))
/** Clears TF_* bits. */
#define tcp_clear_flags(pcb, clr_flags) ((pcb)->flags = (tcpflags_t)((pcb)->flags & ~(clr_flags)))
/** Nonzero when TF_* bit `flag` is set. */
#define tcp_is_flag_set(pcb, flag) (((pcb)->flags & (flag)) != 0)
/** Turns the Nagle algorithm off (small segments go at once). */
#define tcp_nagle_disable(pcb) tcp_set_flags(pcb, TF_NAGLE_OFF)
/** Turns the Nagle algorithm on. */
#define tcp_nagle_enable(pcb) tcp_clear_flags(pcb, TF_NAGLE_OFF)
/** Nonzero when the Nagle algorithm is off. */
#define tcp_nagle_disabled(pcb) tcp_is_flag_set(pcb, TF_NAGLE_OFF)

/* ---- shared by the parts of the stack (and its tests) ---- */
/* Input (tcp_in.cpp), tcp_input and tcp_trigger_input_pcb_close, is
 * reached through the module seam (src/core/module_hooks.hpp). */

/** Queues a SYN or FIN (with its options) on the unsent queue.
 * @param pcb the block; @param flags TCP_SYN and/or TCP_FIN (else ERR_VAL).
 * @return ERR_OK, ERR_NOMEM. Core lock. */
ORYN_API err_t tcp_enqueue_flags(struct tcp_pcb *pcb, uint8_t flags);
/** Queues the FIN, on the last unsent segment when it has room.
 * @param pcb the block. @return ERR_OK, ERR_NOMEM. Core lock. */
ORYN_API err_t tcp_send_fin(struct tcp_pcb *pcb);
/** Splits the first unsent segment after `split` data bytes (for a window
 * smaller than the segment).
 * @param pcb the block; @param split bytes in the first part, not 0.
 * @return ERR_OK (also when the segment is not longer), ERR_NOMEM (also
 *         with nothing unsent). Core lock. */
ORYN_API err_t tcp_split_unsent_seg(struct tcp_pcb *pcb, uint16_t split);
/** Sends an ACK without data now (with SACK blocks when agreed).
 * @param pcb the block. @return ERR_OK, ERR_BUFFER (no pbuf; the ACK stays
 *        owed), or the output's error. Core lock. */
ORYN_API err_t tcp_send_empty_ack(struct tcp_pcb *pcb);
/** Sends a reset with these numbers, routed by address (`pcb` may be NULL; it
 * gives TTL, TOS and the interface binding).
 * @param pcb the block or NULL; @param seqno, ackno the numbers;
 * @param local_ip, remote_ip, local_port, remote_port the connection.
 * Core lock. */
ORYN_API void tcp_rst(const struct tcp_pcb *pcb, uint32_t seqno, uint32_t ackno,
                      const ip_addr_t *local_ip, const ip_addr_t *remote_ip, uint16_t local_port,
                      uint16_t remote_port);
/** Sends a reset out of interface `netif` (for segments without a block).
 * @param netif the interface; @param seqno, ackno the numbers;
 * @param local_ip, remote_ip, local_port, remote_port the connection.
 * Core lock. */
ORYN_API void tcp_rst_netif(struct netif *netif, uint32_t seqno, uint32_t ackno,
                            const ip_addr_t *local_ip, const ip_addr_t *remote_ip,
                            uint16_t local_port, uint16_t remote_port);
/** Sends a keep-alive probe (snd_nxt - 1, no data).
 * @param pcb the block. @return ERR_OK, ERR_NOMEM, or the output's error.
 * Core lock. */
ORYN_API err_t tcp_keepalive(struct tcp_pcb *pcb);
/** Sends a window probe with one byte of the first queued segment.
 * @param pcb the block. @return ERR_OK (also with nothing queued), ERR_NOMEM,
 *        or the output's error. Core lock. */
ORYN_API err_t tcp_zero_window_probe(struct tcp_pcb *pcb);
/** Moves every unacknowledged segment back to unsent for a time-out resend.
 * @param pcb the block. @return ERR_OK, ERR_VAL (nothing unacknowledged, or a
 *        segment still in a driver's queue). Core lock. */
ORYN_API err_t tcp_rexmit_rto_prepare(struct tcp_pcb *pcb);
/** Counts the retransmission and sends (after tcp_rexmit_rto_prepare).
 * @param pcb the block. Core lock. */
ORYN_API void tcp_rexmit_rto_commit(struct tcp_pcb *pcb);
/** Time-out resend: tcp_rexmit_rto_prepare, then tcp_rexmit_rto_commit when it
 * gave ERR_OK.
 * @param pcb the block. Core lock. */
ORYN_API void tcp_rexmit_rto(struct tcp_pcb *pcb);
/** Moves the first unacknowledged segment back to unsent (fast retransmit).
 * @param pcb the block. @return ERR_OK, ERR_VAL (nothing unacknowledged, or
 *        the segment still in a driver's queue). Core lock. */
ORYN_API err_t tcp_rexmit(struct tcp_pcb *pcb);
/** Fast retransmit and the start of fast recovery after three duplicate ACKs
 * (RFC 5681 3.2).
 * @param pcb the block. Core lock. */
ORYN_API void tcp_rexmit_fast(struct tcp_pcb *pcb);

/** Recomputes the window to announce, avoiding silly-window growth (RFC 1122
 * 4.2.3.3).
 * @param pcb the block. @return by how much the announced window would grow.
 * Core lock. */
ORYN_API uint32_t tcp_update_rcv_ann_wnd(struct tcp_pcb *pcb);
/** The segment size for a destination: `sendmss` capped by the interface's
 * MTU less the IP and TCP headers.
 * @param sendmss the MSS wanted; @param outif the interface (NULL: no cap);
 * @param dest the destination (its family sets the header size).
 * @return the effective MSS. Core lock. */
ORYN_API uint16_t tcp_eff_send_mss_netif(uint16_t sendmss, struct netif *outif,
                                         const ip_addr_t *dest);
/** The initial sequence number for a new connection: with
 * ORYN_TCP_KEYED_ISN a clock plus a keyed hash of the four-tuple (RFC 6528),
 * else a counter advanced by tcp_ticks.
 * @param pcb the block, its addresses and ports set. @return the ISS.
 * Core lock. */
ORYN_API uint32_t tcp_next_iss(struct tcp_pcb *pcb);
/** Takes the block off `pcblist`, purges its queues, sends an owed ACK and
 * leaves it CLOSED (not freed).
 * @param pcblist the list; @param pcb the block. Core lock. */
ORYN_API void tcp_pcb_remove(struct tcp_pcb **pcblist, struct tcp_pcb *pcb);
/** Frees the block's queued and refused data and stops its timer (not for
 * CLOSED, LISTEN or TIME_WAIT).
 * @param pcb the block. Core lock. */
ORYN_API void tcp_pcb_purge(struct tcp_pcb *pcb);
/** Returns a connection block to its pool (not a listener).
 * @param pcb the block, on no list. Core lock. */
ORYN_API void tcp_free(struct tcp_pcb *pcb);
/** Frees one segment and its packet.
 * @param seg the segment, or NULL. Core lock. */
ORYN_API void tcp_seg_free(struct tcp_seg *seg);
/** Frees a queue of segments.
 * @param seg the first, or NULL. Core lock. */
ORYN_API void tcp_segs_free(struct tcp_seg *seg);
/** A copy of the segment sharing its packet (one more reference).
 * @param seg the segment. @return the copy, or NULL when the pool is empty.
 * Core lock. */
ORYN_API struct tcp_seg *tcp_seg_copy(struct tcp_seg *seg);
/** Frees the out-of-order queue and its SACK ranges.
 * @param pcb the block. Core lock. */
ORYN_API void tcp_free_ooseq(struct tcp_pcb *pcb);
/** Offers data the recv callback refused earlier again (and its FIN).
 * @param pcb the block.
 * @return ERR_OK (all taken), ERR_PROGRESS (refused again, kept), ERR_ABRT
 *         (the block was aborted; do not touch it). Core lock. */
ORYN_API err_t tcp_process_refused_data(struct tcp_pcb *pcb);
/** The receive callback of a block without one: acknowledges and frees the
 * data; a FIN (p NULL) closes the block.
 * @param arg unused; @param pcb the block; @param p the data or NULL;
 * @param err the receive's error.
 * @return ERR_OK, or tcp_close's result. Core lock. */
ORYN_API err_t tcp_recv_null(void *arg, struct tcp_pcb *pcb, struct pbuf *p, err_t err);
/** The accept callback of a listener without one: aborts the connection.
 * @param arg unused; @param pcb the new connection; @param err unused.
 * @return ERR_ABRT. Core lock. */
ORYN_API err_t tcp_accept_null(void *arg, struct tcp_pcb *pcb, err_t err);
/** Runs output for every block whose write failed for memory (after memory
 * was freed). Core lock. */
ORYN_API void tcp_txnow(void);
/** An interface address changed: blocks bound to the old address are aborted,
 * listeners on it move to the new one.
 * @param old_addr the old address (NULL or any: nothing); @param new_addr the
 *        new one (NULL or any: listeners stay). Core lock. */
ORYN_API void tcp_netif_ip_addr_changed(const ip_addr_t *old_addr, const ip_addr_t *new_addr);

/** The TCP timer, every 250 ms while blocks are active or in TIME_WAIT
 * (tcp_timer_needed in oryn/timeouts.h arms it): tcp_fasttmr on every call,
 * tcp_slowtmr on every second. Core lock. */
ORYN_API void tcp_tmr(void);
/** Sends delayed ACKs, retries deferred FINs and refused data. Core lock. */
ORYN_API void tcp_fasttmr(void);
/** Retransmission, persist and keep-alive timers, connection and TIME_WAIT
 * time-outs, poll callbacks. Core lock. */
ORYN_API void tcp_slowtmr(void);

/** The name of state `s` ("?" out of range). @param s the state.
 * @return a static string. Any thread. */
ORYN_API const char *tcp_debug_state_str(enum tcp_state s);
/** Prints a TCP header with TCP_DEBUG. @param tcphdr the header. */
ORYN_API void tcp_debug_print(const struct tcp_hdr *tcphdr);
/** Prints header flags with TCP_DEBUG. @param flags the flags. */
ORYN_API void tcp_debug_print_flags(uint8_t flags);
/** Prints a state name with TCP_DEBUG. @param s the state. */
ORYN_API void tcp_debug_print_state(enum tcp_state s);
/** Prints every block of the four lists with TCP_DEBUG. Core lock. */
ORYN_API void tcp_debug_print_pcbs(void);
/** Asserts that every block is on the list its state belongs to.
 * @return 1. Core lock. */
ORYN_API int16_t tcp_pcbs_sane(void);

ORYN_EXTERN_C_END

#endif
