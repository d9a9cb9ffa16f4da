/* ARP for IPv4 over Ethernet: one resolver table shared by all interfaces,
 * a short queue of packets per unresolved neighbour, ageing once a second.
 * Ethernet drivers set etharp_output as their interface's IPv4 output. */
#ifndef ORYN_ETHARP_H
#define ORYN_ETHARP_H

#include "oryn/arch.h"
#include "oryn/err.h"
#include "oryn/ethernet.h"
#include "oryn/ip4_addr.h"

ORYN_EXTERN_C_BEGIN

struct pbuf;
struct netif;

#define ARP_TABLE_SIZE 10
#define ARP_MAXAGE 300   /* seconds a stable entry lives */
#define ARP_MAXPENDING 5 /* seconds a pending entry waits for a reply */
#define ARP_AGE_REREQUEST_USED_UNICAST (ARP_MAXAGE - 30)
#define ARP_AGE_REREQUEST_USED_BROADCAST (ARP_MAXAGE - 15)
#define ARP_QUEUE_LEN 3       /* packets waiting on one entry */
#define ARP_TMR_INTERVAL 1000 /* milliseconds */

#define SIZEOF_ETHARP_HDR 28
#define ARP_REQUEST 1
#define ARP_REPLY 2

/* Entry states. Stable means STABLE, STABLE_REREQ1 or STABLE_REREQ2. */
enum etharp_state {
    ETHARP_STATE_EMPTY = 0,
    ETHARP_STATE_PENDING = 1,
    ETHARP_STATE_STABLE = 2,
    ETHARP_STATE_STABLE_REREQ1 = 3,
    ETHARP_STATE_STABLE_REREQ2 = 4,
    ETHARP_STATE_STATIC = 5
};

/* Entry lookup flags. */
#define ARP_FIND_TRY_HARD 1
#define ARP_FIND_ONLY 2
#define ARP_FIND_STATIC 4

#if ORYN_ARP_QUEUEING
/* One packet waiting for its entry to resolve (pool MEMP_ARP_QUEUE). */
struct arp_queue_item {
    struct arp_queue_item *next;
    struct pbuf *packet;
};
#endif

/* IPv4 output of an Ethernet interface: resolves `ipaddr` (the next hop)
 * and sends, or queues the packet until the reply arrives. The caller
 * keeps `q`. */
ORYN_API err_t etharp_output(struct netif *netif, struct pbuf *q, const ip4_addr_t *ipaddr);
/* Resolves `ipaddr`, sending a request when needed; a given packet is sent
 * at once or queued. */
ORYN_API err_t etharp_query(struct netif *netif, const ip4_addr_t *ipaddr, struct pbuf *q);
/* An ARP packet with the Ethernet header removed; consumes it. */
ORYN_API void etharp_input(struct pbuf *p, struct netif *netif);
/* Broadcast request for `ipaddr` (for the own address: gratuitous ARP). */
ORYN_API err_t etharp_request(struct netif *netif, const ip4_addr_t *ipaddr);
/* Ages the table; run once a second. */
ORYN_API void etharp_tmr(void);
/* Frees every entry of `netif`, static ones included. */
ORYN_API void etharp_cleanup_netif(struct netif *netif);
ORYN_API err_t etharp_add_static_entry(const ip4_addr_t *ipaddr, struct eth_addr *ethaddr);
ORYN_API err_t etharp_remove_static_entry(const ip4_addr_t *ipaddr);
/* Index of the stable or static entry for `ipaddr` (on `netif` if given),
 * or -1. The outs point into the table: valid under the core lock only. */
ORYN_API int etharp_find_addr(struct netif *netif, const ip4_addr_t *ipaddr,
                              struct eth_addr **eth_ret, const ip4_addr_t **ip_ret);
/* 1 when entry `i` is stable or static (outs filled), else 0. */
ORYN_API int etharp_get_entry(size_t i, ip4_addr_t **ipaddr, struct netif **netif,
                              struct eth_addr **eth_ret);

#if ORYN_ACD
/* Address conflict detection: a probe (sender 0.0.0.0) and an announcement
 * (sender and target the address) for `ipaddr`. */
ORYN_API err_t etharp_acd_probe(struct netif *netif, const ip4_addr_t *ipaddr);
ORYN_API err_t etharp_acd_announce(struct netif *netif, const ip4_addr_t *ipaddr);
#endif

ORYN_EXTERN_C_END

#endif
