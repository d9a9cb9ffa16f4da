/* Raw IP control blocks (library configuration): whole IP payloads of one
 * protocol number, sent and received by applications. IPv4 input offers
 * every accepted datagram to them before the transports; a block that
 * consumes one takes it away from them. */
#ifndef ORYN_RAW_H
#define ORYN_RAW_H

#include "oryn/arch.h"
#include "oryn/err.h"
#include "oryn/ip.h"
#include "oryn/ip_addr.h"

ORYN_EXTERN_C_BEGIN

struct pbuf;
struct netif;
struct raw_pcb;

#define RAW_FL_CONNECTED 0x01U
#define RAW_FL_HDRINCL 0x02U /* the application supplies the IP header */
#define RAW_FL_MCAST_LOOP 0x04U
#define RAW_TTL 255

/* Results of raw_input. */
#define RAW_IN_NONE 0      /* no block received it */
#define RAW_IN_EATEN 1     /* a block consumed it */
#define RAW_IN_DELIVERED 2 /* received, not consumed */

/* Non-zero: the callback consumed `p` (the IP header in front). */
typedef uint8_t (*raw_recv_fn)(void *arg, struct raw_pcb *pcb, struct pbuf *p,
                               const ip_addr_t *addr);

struct raw_pcb {
    /* control-block head shared with TCP and UDP */
    ip_addr_t local_ip;
    ip_addr_t remote_ip;
    uint8_t bound_netif;
    uint8_t sock_opts;
    uint8_t tos;
    uint8_t ttl;
    /* raw IP */
    struct raw_pcb *next;
    uint8_t protocol;
    uint8_t flags; /* RAW_FL_* */
    uint8_t mcast_ifindex;
    uint8_t mcast_ttl;
    raw_recv_fn recv;
    void *recv_arg;
    uint16_t chksum_offset; /* IPv6 */
    uint8_t chksum_reqd;    /* IPv6 */
};

ORYN_API struct raw_pcb *raw_new(uint8_t proto);
ORYN_API struct raw_pcb *raw_new_ip_type(uint8_t type, uint8_t proto);
ORYN_API void raw_remove(struct raw_pcb *pcb);
ORYN_API err_t raw_bind(struct raw_pcb *pcb, const ip_addr_t *ipaddr);
ORYN_API void raw_bind_netif(struct raw_pcb *pcb, const struct netif *netif);
ORYN_API err_t raw_connect(struct raw_pcb *pcb, const ip_addr_t *ipaddr);
ORYN_API void raw_disconnect(struct raw_pcb *pcb);
ORYN_API void raw_recv(struct raw_pcb *pcb, raw_recv_fn recv, void *recv_arg);
/* The caller keeps `p`. With RAW_FL_HDRINCL `p` starts with an IPv4 header:
 * version 4 and a header length from 20 bytes to the packet's length are
 * required; total length and checksum are set, a zero identification or
 * source filled in, and the datagram goes where its header says (ERR_VAL
 * for a bad header, or DF on a datagram longer than the MTU). */
ORYN_API err_t raw_send(struct raw_pcb *pcb, struct pbuf *p);
ORYN_API err_t raw_sendto(struct raw_pcb *pcb, struct pbuf *p, const ip_addr_t *ipaddr);
ORYN_API err_t raw_sendto_if_src(struct raw_pcb *pcb, struct pbuf *p, const ip_addr_t *dst_ip,
                                 struct netif *netif, const ip_addr_t *src_ip);
ORYN_API uint8_t raw_input(struct pbuf *p, struct netif *inp);
ORYN_API void raw_netif_ip_addr_changed(const ip_addr_t *old_addr, const ip_addr_t *new_addr);

#define raw_flags(pcb) ((pcb)->flags)
#define raw_setflags(pcb, f) ((pcb)->flags = (uint8_t)(f))
#define raw_set_flags(pcb, set_flags) ((pcb)->flags = (uint8_t)((pcb)->flags | (set_flags)))
#define raw_clear_flags(pcb, clr_flags) ((pcb)->flags = (uint8_t)((pcb)->flags & ~(clr_flags)))
#define raw_is_flag_set(pcb, flag) (((pcb)->flags & (flag)) != 0)

ORYN_EXTERN_C_END

#endif
