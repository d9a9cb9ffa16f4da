/* TCP: the connection record, the listener record, the queued-segment
 * record, the four lists that hold every control block, and the operations
 * applications use (create, bind, listen, connect, write, close, abort) and
 * those the other parts of the stack share (output, retransmission, control
 * segments, timers). Everything here runs under the core lock; callbacks run
 * in the core thread with the lock held.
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
/* The TCP header inside a segment's packet; read and written only through
 * the checked view of src/core/tcp_wire.hpp, never as a C struct. */
struct tcp_hdr;

typedef uint32_t tcpwnd_size_t;
typedef uint16_t tcpflags_t;

/* ---- build values (the options header of each configuration sets them) ---- */
#define TCP_HLEN 20
#define TCP_TTL 255
#define TCP_TMR_INTERVAL 250U /* the TCP timer; every second call is a slow tick */
#define TCP_SLOW_INTERVAL (2U * TCP_TMR_INTERVAL)
#define TCP_MAX_OPTION_BYTES 40
#define TCP_LOCAL_PORT_RANGE_START 0xc000U
#define TCP_LOCAL_PORT_RANGE_END 0xffffU
#define TCP_PRIO_MIN 1
#define TCP_PRIO_NORMAL 64
#define TCP_PRIO_MAX 127
#define TCP_DEFAULT_LISTEN_BACKLOG 0xff
#define TCP_KEEPIDLE_DEFAULT 7200000UL /* ms */
#define TCP_KEEPINTVL_DEFAULT 75000UL  /* ms */
#define TCP_KEEPCNT_DEFAULT 9U
#define TCP_WND_MAX(pcb) ((tcpwnd_size_t)TCP_WND)

/* Header flags (byte 13). */
#define TCP_FIN 0x01U
#define TCP_SYN 0x02U
#define TCP_RST 0x04U
#define TCP_PSH 0x08U
#define TCP_ACK 0x10U
#define TCP_URG 0x20U
#define TCP_ECE 0x40U
#define TCP_CWR 0x80U
#define TCP_FLAGS 0x3fU /* the bits input looks at */

/* tcp_write apiflags (the connection API's NC_APIF_COPY and NC_APIF_MORE). */
#define TCP_WRITE_COPY 0x01U
#define TCP_WRITE_MORE 0x02U

/* Control-block flags (tcp_pcb.flags). */
#define TF_ACK_PENDING 0x0001U
#define TF_ACK_FORCE 0x0002U
#define TF_FAST_RECOVERY 0x0004U
#define TF_CLOSE_DEFERRED 0x0008U
#define TF_RXCLOSED 0x0010U
#define TF_FIN_QUEUED 0x0020U
#define TF_NAGLE_OFF 0x0040U
#define TF_MEM_ERROR 0x0080U
#define TF_WSCALE 0x0100U
#define TF_BACKLOG_HELD 0x0200U
#define TF_TIMESTAMP 0x0400U /* timestamps agreed with the peer (RFC 7323) */
#define TF_RTO_RECOVERY 0x0800U
#define TF_SACK_OK 0x1000U
#define TF_RTT_SAMPLED 0x2000U /* the timer's estimate holds a round-trip sample */

/* Segment option flags (tcp_seg.flags); each option is one 32-bit word. */
#define SEG_OPT_MSS 0x01U
#define TF_SEG_SACKED 0x02U           /* sent; the peer reported holding it (SACK) */
#define TF_SEG_DATA_CHECKSUMMED 0x04U /* self-check: chksum holds the data sum */
#define SEG_OPT_WSCALE 0x08U
#define SEG_OPT_SACK_PERM 0x10U
#define TF_SEG_RETRANSMITTED 0x20U /* resent by SACK loss recovery */
#define SEG_OPT_LENGTH(flags)                                                                      \
    ((uint8_t)((((flags)&SEG_OPT_MSS) ? 4U : 0U) + (((flags)&SEG_OPT_WSCALE) ? 4U : 0U) +          \
               (((flags)&SEG_OPT_SACK_PERM) ? 4U : 0U)))

/* Input flags of the segment under processing (tcp_in.cpp). */
#define RF_RESET 0x08U
#define RF_CLOSED 0x10U
#define RF_GOT_FIN 0x20U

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

/* ---- callbacks: every one receives cb_arg first; one that freed the block
 * (tcp_abort) must return ERR_ABRT ---- */
typedef err_t (*tcp_accept_fn)(void *arg, struct tcp_pcb *newpcb, err_t err);
typedef err_t (*tcp_recv_fn)(void *arg, struct tcp_pcb *tpcb, struct pbuf *p, err_t err);
typedef err_t (*tcp_sent_fn)(void *arg, struct tcp_pcb *tpcb, uint16_t len);
typedef err_t (*tcp_poll_fn)(void *arg, struct tcp_pcb *tpcb);
typedef void (*tcp_err_fn)(void *arg, err_t err);
typedef err_t (*tcp_connected_fn)(void *arg, struct tcp_pcb *tpcb, err_t err);

/* One range of out-of-order data to report; left == right is empty. */
struct tcp_sack_range {
    uint32_t left;
    uint32_t right;
};
#define TCP_SACK_BLOCKS 4

/* A queued segment: the packet (TCP header, options, data) and its sizes. */
struct tcp_seg {
    struct tcp_seg *next;
    struct pbuf *p;         /* on unsent: payload at the TCP header */
    uint16_t len;           /* data bytes, without SYN, FIN or options */
    uint16_t oversize_left; /* spare bytes at the end of the last pbuf */
#if ORYN_CHECKSUM_ON_COPY
    uint16_t chksum;        /* folded data sum, with TF_SEG_DATA_CHECKSUMMED */
    uint8_t chksum_swapped; /* the sum was taken at an odd offset */
#endif
    uint8_t flags;          /* SEG_OPT_*, TF_SEG_* */
    struct tcp_hdr *tcphdr; /* the TCP header inside p */
    uint32_t tx_stamp;      /* TCP's transmission count when last sent (SACK recovery) */
};

/* Connection record (pool MEMP_TCP_PCB). The common head and next, cb_arg,
 * state, prio and lport are laid out as in tcp_listen_pcb. */
struct tcp_pcb {
    /* control-block head shared with UDP and raw IP */
    ip_addr_t local_ip;
    ip_addr_t remote_ip;
    uint8_t bound_netif; /* interface index, 0 = any */
    uint8_t sock_opts;   /* PCB_OPT_* */
    uint8_t tos;
    uint8_t ttl;
    /* shared with tcp_listen_pcb */
    struct tcp_pcb *next;
    void *cb_arg;
    enum tcp_state state;
    uint8_t prio;
    uint16_t lport; /* host order */
    /* connection */
    uint16_t rport;
    tcpflags_t flags; /* TF_* */
    uint8_t poll_ticks;
    uint8_t poll_period;
    uint8_t timer_mark;
    uint32_t tmr; /* tcp_ticks at the last sign of life */
    /* receiver */
    uint32_t rcv_nxt;
    tcpwnd_size_t rcv_wnd;
    tcpwnd_size_t rcv_ann_wnd;
    uint32_t rcv_ann_edge;
    struct tcp_sack_range sack_blocks[TCP_SACK_BLOCKS];
    /* timers and round-trip estimation, in slow ticks */
    int16_t rtime; /* -1 = stopped */
    uint16_t mss;
    uint32_t rttest;
    uint32_t rtseq;
    int16_t srtt_x8;
    int16_t rttvar_x4;
    int16_t rto;
    uint8_t nrtx;
    uint8_t dupacks;
    uint32_t lastack;
    /* congestion control */
    tcpwnd_size_t cwnd;
    tcpwnd_size_t ssthresh;
    uint32_t rto_end;
    /* sender */
    uint32_t snd_nxt;
    uint32_t wl1;
    uint32_t wl2;
    uint32_t snd_queue_end;
    tcpwnd_size_t snd_wnd;
    tcpwnd_size_t snd_wnd_peak;
    tcpwnd_size_t snd_buf;
    uint16_t snd_queuelen;
    uint16_t unsent_oversize;
    tcpwnd_size_t bytes_acked;
    struct tcp_seg *unsent;
    struct tcp_seg *unacked;
    struct tcp_seg *ooseq;
    struct pbuf *refused_data;
    struct tcp_listen_pcb *listener;
    /* callbacks */
    tcp_sent_fn sent_fn;
    tcp_recv_fn recv_fn;
    tcp_connected_fn connected_fn;
    tcp_poll_fn poll_fn;
    tcp_err_fn err_fn;
    /* keepalive and persist */
    uint32_t keep_idle_ms;
    uint8_t persist_ticks;
    uint8_t persist_backoff; /* slot 1..7; 0 = off */
    uint8_t persist_probe;
    uint8_t keep_cnt_sent;
    /* window scaling */
    uint8_t snd_wscale;
    uint8_t rcv_wscale;
    /* round trip in milliseconds, for the loss probe of SACK recovery */
    uint32_t rtt_start_ms; /* sys_now() when the timed segment (rtseq) left */
    uint16_t srtt_ms_x8;   /* smoothed, scaled by 8; 0 = no sample yet */
    /* challenge ACKs (RFC 5961 7): when the last one left, whether one has */
    uint32_t challenge_ms;
    uint8_t challenge_sent;
    /* the last ICMP error about this connection (RFC 1122 4.2.3.9), reported
     * if the connection then fails; ERR_OK when none or cleared by a segment
     * from the peer */
    err_t soft_err;
    /* timestamps (RFC 7323), with TF_TIMESTAMP */
    uint32_t ts_recent;        /* TS.Recent: the peer's TSval we echo */
    uint32_t ts_recent_at;     /* our TSval clock when ts_recent was taken */
    uint32_t ts_last_ack_sent; /* Last.ACK.sent: rcv_nxt in our last ACK */
};

/* Listener record (pool MEMP_TCP_PCB_LISTEN). remote_ip carries only the
 * family of local_ip. */
struct tcp_listen_pcb {
    ip_addr_t local_ip;
    ip_addr_t remote_ip;
    uint8_t bound_netif;
    uint8_t sock_opts;
    uint8_t tos;
    uint8_t ttl;
    struct tcp_listen_pcb *next;
    void *cb_arg;
    enum tcp_state state; /* always LISTEN */
    uint8_t prio;
    uint16_t lport;
    tcp_accept_fn accept;
    uint8_t backlog;         /* at least 1 */
    uint8_t accepts_pending; /* created by this listener, not yet accepted */
};

/* ---- the lists (singly linked through next, newest first) ---- */
/* Listeners; `pcbs` views the same list through the shared head. */
union tcp_listen_pcbs_t {
    struct tcp_listen_pcb *listen_pcbs;
    struct tcp_pcb *pcbs;
};
ORYN_API extern union tcp_listen_pcbs_t tcp_listen_pcbs;
ORYN_API extern struct tcp_pcb *tcp_bound_pcbs;  /* CLOSED with a bound port */
ORYN_API extern struct tcp_pcb *tcp_active_pcbs; /* SYN_SENT .. LAST_ACK */
ORYN_API extern struct tcp_pcb *tcp_tw_pcbs;     /* TIME_WAIT */
/* listen, bound, active, TIME_WAIT */
#define NUM_TCP_PCB_LISTS 4
#define NUM_TCP_PCB_LISTS_NO_TIME_WAIT 3
ORYN_API extern struct tcp_pcb **const tcp_pcb_lists[NUM_TCP_PCB_LISTS];
ORYN_API extern uint32_t tcp_ticks;
ORYN_API extern uint8_t tcp_active_pcbs_changed;
/* The block whose segment input is processing; tcp_output skips it. */
ORYN_API extern struct tcp_pcb *tcp_input_pcb;

/* ---- application interface ---- */
ORYN_API void tcp_init(void);
ORYN_API struct tcp_pcb *tcp_new(void);
ORYN_API struct tcp_pcb *tcp_new_ip_type(uint8_t type);
ORYN_API struct tcp_pcb *tcp_alloc(uint8_t prio);

ORYN_API void tcp_arg(struct tcp_pcb *pcb, void *arg);
ORYN_API void tcp_recv(struct tcp_pcb *pcb, tcp_recv_fn recv);
ORYN_API void tcp_sent(struct tcp_pcb *pcb, tcp_sent_fn sent);
ORYN_API void tcp_err(struct tcp_pcb *pcb, tcp_err_fn err);
/* `pcb` may be a listener (cast to tcp_pcb); otherwise nothing happens. */
ORYN_API void tcp_accept(struct tcp_pcb *pcb, tcp_accept_fn accept);
ORYN_API void tcp_poll(struct tcp_pcb *pcb, tcp_poll_fn poll, uint8_t interval);

ORYN_API err_t tcp_bind(struct tcp_pcb *pcb, const ip_addr_t *ipaddr, uint16_t port);
ORYN_API void tcp_bind_netif(struct tcp_pcb *pcb, const struct netif *netif);
/* On success the block passed in is freed; continue with the listener
 * (returned as a tcp_pcb pointer to the shared head). */
ORYN_API struct tcp_pcb *tcp_listen_with_backlog_and_err(struct tcp_pcb *pcb, uint8_t backlog,
                                                         err_t *err);
ORYN_API struct tcp_pcb *tcp_listen_with_backlog(struct tcp_pcb *pcb, uint8_t backlog);
#define tcp_listen(pcb) tcp_listen_with_backlog((pcb), TCP_DEFAULT_LISTEN_BACKLOG)
ORYN_API err_t tcp_connect(struct tcp_pcb *pcb, const ip_addr_t *ipaddr, uint16_t port,
                           tcp_connected_fn connected);

ORYN_API err_t tcp_write(struct tcp_pcb *pcb, const void *dataptr, uint16_t len, uint8_t apiflags);
ORYN_API err_t tcp_output(struct tcp_pcb *pcb);
ORYN_API void tcp_recved(struct tcp_pcb *pcb, uint16_t len);

ORYN_API err_t tcp_close(struct tcp_pcb *pcb);
ORYN_API err_t tcp_shutdown(struct tcp_pcb *pcb, int shut_rx, int shut_tx);
ORYN_API void tcp_abort(struct tcp_pcb *pcb);
ORYN_API void tcp_abandon(struct tcp_pcb *pcb, int reset);

ORYN_API void tcp_setprio(struct tcp_pcb *pcb, uint8_t prio);
ORYN_API err_t tcp_tcp_get_tcp_addrinfo(struct tcp_pcb *pcb, int local, ip_addr_t *addr,
                                        uint16_t *port);
ORYN_API void tcp_backlog_delayed(struct tcp_pcb *pcb);
ORYN_API void tcp_backlog_accepted(struct tcp_pcb *pcb);

#define tcp_mss(pcb) ((pcb)->mss)
#define tcp_sndbuf(pcb) ((uint16_t)((pcb)->snd_buf > 0xffffU ? 0xffffU : (pcb)->snd_buf))
#define tcp_sndqueuelen(pcb) ((pcb)->snd_queuelen)
#define tcp_set_flags(pcb, set_flags) ((pcb)->flags = (tcpflags_t)((pcb)->flags | (set_flags)))
#define tcp_clear_flags(pcb, clr_flags) ((pcb)->flags = (tcpflags_t)((pcb)->flags & ~(clr_flags)))
#define tcp_is_flag_set(pcb, flag) (((pcb)->flags & (flag)) != 0)
#define tcp_nagle_disable(pcb) tcp_set_flags(pcb, TF_NAGLE_OFF)
#define tcp_nagle_enable(pcb) tcp_clear_flags(pcb, TF_NAGLE_OFF)
#define tcp_nagle_disabled(pcb) tcp_is_flag_set(pcb, TF_NAGLE_OFF)

/* ---- shared by the parts of the stack (and its tests) ---- */
/* Input (tcp_in.cpp), tcp_input and tcp_trigger_input_pcb_close, is
 * reached through the module seam (src/core/module_hooks.hpp). */

ORYN_API err_t tcp_enqueue_flags(struct tcp_pcb *pcb, uint8_t flags);
ORYN_API err_t tcp_send_fin(struct tcp_pcb *pcb);
ORYN_API err_t tcp_split_unsent_seg(struct tcp_pcb *pcb, uint16_t split);
ORYN_API err_t tcp_send_empty_ack(struct tcp_pcb *pcb);
ORYN_API void tcp_rst(const struct tcp_pcb *pcb, uint32_t seqno, uint32_t ackno,
                      const ip_addr_t *local_ip, const ip_addr_t *remote_ip, uint16_t local_port,
                      uint16_t remote_port);
ORYN_API void tcp_rst_netif(struct netif *netif, uint32_t seqno, uint32_t ackno,
                            const ip_addr_t *local_ip, const ip_addr_t *remote_ip,
                            uint16_t local_port, uint16_t remote_port);
ORYN_API err_t tcp_keepalive(struct tcp_pcb *pcb);
ORYN_API err_t tcp_zero_window_probe(struct tcp_pcb *pcb);
ORYN_API err_t tcp_rexmit_rto_prepare(struct tcp_pcb *pcb);
ORYN_API void tcp_rexmit_rto_commit(struct tcp_pcb *pcb);
ORYN_API void tcp_rexmit_rto(struct tcp_pcb *pcb);
ORYN_API err_t tcp_rexmit(struct tcp_pcb *pcb);
ORYN_API void tcp_rexmit_fast(struct tcp_pcb *pcb);

ORYN_API uint32_t tcp_update_rcv_ann_wnd(struct tcp_pcb *pcb);
ORYN_API uint16_t tcp_eff_send_mss_netif(uint16_t sendmss, struct netif *outif,
                                         const ip_addr_t *dest);
ORYN_API uint32_t tcp_next_iss(struct tcp_pcb *pcb);
ORYN_API void tcp_pcb_remove(struct tcp_pcb **pcblist, struct tcp_pcb *pcb);
ORYN_API void tcp_pcb_purge(struct tcp_pcb *pcb);
ORYN_API void tcp_free(struct tcp_pcb *pcb);
ORYN_API void tcp_seg_free(struct tcp_seg *seg);
ORYN_API void tcp_segs_free(struct tcp_seg *seg);
ORYN_API struct tcp_seg *tcp_seg_copy(struct tcp_seg *seg);
ORYN_API void tcp_free_ooseq(struct tcp_pcb *pcb);
ORYN_API err_t tcp_process_refused_data(struct tcp_pcb *pcb);
ORYN_API err_t tcp_recv_null(void *arg, struct tcp_pcb *pcb, struct pbuf *p, err_t err);
ORYN_API err_t tcp_accept_null(void *arg, struct tcp_pcb *pcb, err_t err);
ORYN_API void tcp_txnow(void);
ORYN_API void tcp_netif_ip_addr_changed(const ip_addr_t *old_addr, const ip_addr_t *new_addr);

/* Timers: tcp_tmr every 250 ms while blocks are active or in TIME_WAIT
 * (tcp_timer_needed, oryn/timeouts.h, arms it); it runs tcp_fasttmr on
 * every call and tcp_slowtmr on every second one. */
ORYN_API void tcp_tmr(void);
ORYN_API void tcp_fasttmr(void);
ORYN_API void tcp_slowtmr(void);

/* Diagnostics */
ORYN_API const char *tcp_debug_state_str(enum tcp_state s);
ORYN_API void tcp_debug_print(const struct tcp_hdr *tcphdr);
ORYN_API void tcp_debug_print_flags(uint8_t flags);
ORYN_API void tcp_debug_print_state(enum tcp_state s);
ORYN_API void tcp_debug_print_pcbs(void);
ORYN_API int16_t tcp_pcbs_sane(void);

ORYN_EXTERN_C_END

#endif
