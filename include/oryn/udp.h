/* UDP (and UDP-Lite in the library configuration): control blocks bound to
 * ports, demultiplexing of received datagrams, sending with the right
 * source address, TTL and checksum. Everything here runs under the core
 * lock; receive callbacks run in the core thread and must not block. */
#ifndef ORYN_UDP_H
#define ORYN_UDP_H

#include "oryn/arch.h"
#include "oryn/err.h"
#include "oryn/ip.h"
#include "oryn/ip_addr.h"

ORYN_EXTERN_C_BEGIN

struct pbuf;
struct netif;
struct udp_pcb;

#define UDP_HLEN 8
#define UDP_TTL 255

/* Automatic (ephemeral) ports. */
#define UDP_LOCAL_PORT_RANGE_START 0xc000U
#define UDP_LOCAL_PORT_RANGE_END 0xffffU

/* flags */
#define UDP_FL_NOCHKSUM 0x01U /* send IPv4 datagrams without checksum */
#define UDP_FL_LITE 0x02U     /* UDP-Lite */
#define UDP_FL_CONNECTED 0x04U
#define UDP_FL_MCAST_LOOP 0x08U /* loop sent multicast back */

/* Receive callback: owns `p`; `addr` and `port` are the sender's, valid
 * during the call only. */
typedef void (*udp_recv_fn)(void *arg, struct udp_pcb *pcb, struct pbuf *p, const ip_addr_t *addr,
                            uint16_t port);

struct udp_pcb {
    /* control-block head shared with TCP and raw IP */
    ip_addr_t local_ip;  /* zero = any; tag IPADDR_KIND_ANY = either family */
    ip_addr_t remote_ip; /* zero when not connected */
    uint8_t bound_netif; /* interface index, 0 = any */
    uint8_t sock_opts;   /* PCB_OPT_* */
    uint8_t tos;
    uint8_t ttl;
    /* UDP */
    struct udp_pcb *next;
    uint8_t flags;        /* UDP_FL_* */
    uint16_t local_port;  /* host order; 0 = not bound */
    uint16_t remote_port; /* host order */
    ip4_addr_t mcast_ip4; /* multicast output interface by address (0 or all ones: none) */
    uint8_t mcast_ifindex;
    uint8_t mcast_ttl;
#if ORYN_UDPLITE
    uint16_t chksum_len_rx; /* minimum coverage accepted (socket layer) */
    uint16_t chksum_len_tx; /* coverage to send */
#endif
    udp_recv_fn recv;
    void *recv_arg;
    /* Private to the demultiplexer: the chain of blocks whose local port
     * falls into the same hash bucket, in the order of udp_pcbs, and the
     * position key that keeps it in that order. */
    struct udp_pcb *port_next;
    uint64_t list_key;
};

/* Bound or connected control blocks, most recently bound or matched first. */
ORYN_API extern struct udp_pcb *udp_pcbs;

#define udp_flags(pcb) ((pcb)->flags)
#define udp_setflags(pcb, f) ((pcb)->flags = (uint8_t)(f))
#define udp_set_flags(pcb, set_flags) ((pcb)->flags = (uint8_t)((pcb)->flags | (set_flags)))
#define udp_clear_flags(pcb, clr_flags) ((pcb)->flags = (uint8_t)((pcb)->flags & ~(clr_flags)))
#define udp_is_flag_set(pcb, flag) (((pcb)->flags & (flag)) != 0)
#define udp_set_multicast_netif_addr(pcb, ip4addr) ((pcb)->mcast_ip4 = *(ip4addr))
#define udp_get_multicast_netif_addr(pcb) (&(pcb)->mcast_ip4)
#define udp_set_multicast_netif_index(pcb, idx) ((pcb)->mcast_ifindex = (idx))
#define udp_get_multicast_netif_index(pcb) ((pcb)->mcast_ifindex)
#define udp_set_multicast_ttl(pcb, value) ((pcb)->mcast_ttl = (value))
#define udp_get_multicast_ttl(pcb) ((pcb)->mcast_ttl)

ORYN_API void udp_init(void);
ORYN_API struct udp_pcb *udp_new(void);
ORYN_API struct udp_pcb *udp_new_ip_type(uint8_t type);
ORYN_API void udp_remove(struct udp_pcb *pcb);
ORYN_API err_t udp_bind(struct udp_pcb *pcb, const ip_addr_t *ipaddr, uint16_t port);
ORYN_API void udp_bind_netif(struct udp_pcb *pcb, const struct netif *netif);
ORYN_API err_t udp_connect(struct udp_pcb *pcb, const ip_addr_t *ipaddr, uint16_t port);
ORYN_API void udp_disconnect(struct udp_pcb *pcb);
ORYN_API void udp_recv(struct udp_pcb *pcb, udp_recv_fn recv, void *recv_arg);

/* The caller keeps `p`; it may be reused after the call. */
ORYN_API err_t udp_send(struct udp_pcb *pcb, struct pbuf *p);
ORYN_API err_t udp_sendto(struct udp_pcb *pcb, struct pbuf *p, const ip_addr_t *dst_ip,
                          uint16_t dst_port);
ORYN_API err_t udp_sendto_if(struct udp_pcb *pcb, struct pbuf *p, const ip_addr_t *dst_ip,
                             uint16_t dst_port, struct netif *netif);
ORYN_API err_t udp_sendto_if_src(struct udp_pcb *pcb, struct pbuf *p, const ip_addr_t *dst_ip,
                                 uint16_t dst_port, struct netif *netif, const ip_addr_t *src_ip);

#if ORYN_CHECKSUM_ON_COPY
/* The same with a payload checksum the caller computed while copying the
 * data (`have_chksum` non-zero: `chksum` is the folded sum of the payload). */
ORYN_API err_t udp_send_chksum(struct udp_pcb *pcb, struct pbuf *p, uint8_t have_chksum,
                               uint16_t chksum);
ORYN_API err_t udp_sendto_chksum(struct udp_pcb *pcb, struct pbuf *p, const ip_addr_t *dst_ip,
                                 uint16_t dst_port, uint8_t have_chksum, uint16_t chksum);
ORYN_API err_t udp_sendto_if_chksum(struct udp_pcb *pcb, struct pbuf *p, const ip_addr_t *dst_ip,
                                    uint16_t dst_port, struct netif *netif, uint8_t have_chksum,
                                    uint16_t chksum);
ORYN_API err_t udp_sendto_if_src_chksum(struct udp_pcb *pcb, struct pbuf *p,
                                        const ip_addr_t *dst_ip, uint16_t dst_port,
                                        struct netif *netif, uint8_t have_chksum, uint16_t chksum,
                                        const ip_addr_t *src_ip);
#endif

/* Called by IPv4 and IPv6 input with ip_data set and the IP header hidden;
 * consumes `p`. */
ORYN_API void udp_input(struct pbuf *p, struct netif *inp);

/* An interface address changed: blocks bound to `old_addr` move to
 * `new_addr` (both given and non-zero, else nothing happens). */
ORYN_API void udp_netif_ip_addr_changed(const ip_addr_t *old_addr, const ip_addr_t *new_addr);

ORYN_EXTERN_C_END

#endif
