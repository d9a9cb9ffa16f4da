/** @file
 * ARP for IPv4 over Ethernet: one resolver table shared by all interfaces,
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

/** Entries of the ARP table (all interfaces). */
#define ARP_TABLE_SIZE 10
/** Seconds a stable entry lives. */
#define ARP_MAXAGE 300
/** Seconds a pending entry waits for a reply. */
#define ARP_MAXPENDING 5
/** Age (s) at which a used entry is refreshed by a unicast request. */
#define ARP_AGE_REREQUEST_USED_UNICAST (ARP_MAXAGE - 30)
/** Age (s) at which a used entry is refreshed by a broadcast request. */
#define ARP_AGE_REREQUEST_USED_BROADCAST (ARP_MAXAGE - 15)
/** Packets waiting on one unresolved entry. */
#define ARP_QUEUE_LEN 3
/** Period of etharp_tmr, ms. */
#define ARP_TMR_INTERVAL 1000

/** Length of an ARP packet for IPv4 over Ethernet. */
#define SIZEOF_ETHARP_HDR 28
/** ARP opcode request. */
#define ARP_REQUEST 1
/** ARP opcode reply. */
#define ARP_REPLY 2

/** Entry states. Stable means STABLE, STABLE_REREQ1 or STABLE_REREQ2. */
enum etharp_state {
    ETHARP_STATE_EMPTY = 0,         /**< unused */
    ETHARP_STATE_PENDING = 1,       /**< request sent, no reply yet */
    ETHARP_STATE_STABLE = 2,        /**< resolved */
    ETHARP_STATE_STABLE_REREQ1 = 3, /**< resolved, refresh requested */
    ETHARP_STATE_STABLE_REREQ2 = 4, /**< resolved, refresh requested again */
    ETHARP_STATE_STATIC = 5         /**< added by etharp_add_static_entry; never ages */
};

/** Lookup flag: recycle the oldest entry when the table is full. */
#define ARP_FIND_TRY_HARD 1
/** Lookup flag: find only, never create. */
#define ARP_FIND_ONLY 2
/** Lookup flag: the entry becomes static. */
#define ARP_FIND_STATIC 4

#if ORYN_ARP_QUEUEING
/** One packet waiting for its entry to resolve (pool MEMP_ARP_QUEUE). */
struct arp_queue_item {
    struct arp_queue_item *next; /**< next waiting packet */
    struct pbuf *packet;         /**< the packet (a copy when the original was volatile) */
};
#endif

/** IPv4 output of an Ethernet interface: broadcast and multicast go at once;
 * unicast resolves the next hop (the gateway when off-link) and sends, or
 * queues the packet until the reply arrives. The caller keeps `q`.
 * @param netif the interface; @param q the packet; @param ipaddr the
 *        destination.
 * @return ERR_OK (also when queued), ERR_ROUTE (off-link without gateway),
 *         ERR_NOMEM (no entry or queue room), or the driver's error.
 * Core lock. */
ORYN_API err_t etharp_output(struct netif *netif, struct pbuf *q, const ip4_addr_t *ipaddr);
/** Resolves `ipaddr`, sending a request when needed; a given packet is sent
 * at once or queued.
 * @param netif the interface; @param ipaddr the neighbour; @param q a packet
 *        to send, or NULL.
 * @return ERR_OK, ERR_ARG (not a unicast address), ERR_NOMEM (no entry or
 *         queue room), or the request's or driver's error. Core lock. */
ORYN_API err_t etharp_query(struct netif *netif, const ip4_addr_t *ipaddr, struct pbuf *q);
/** An ARP packet with the Ethernet header removed: updates the table from
 * the sender, answers requests for our address, tells address conflict
 * detection; malformed packets are counted and dropped.
 * @param p the packet, consumed; @param netif the receiving interface.
 * Core lock. */
ORYN_API void etharp_input(struct pbuf *p, struct netif *netif);
/** Broadcast request for `ipaddr` (for the own address: gratuitous ARP).
 * @param netif the interface; @param ipaddr the address asked for.
 * @return ERR_OK, ERR_NOMEM. Core lock. */
ORYN_API err_t etharp_request(struct netif *netif, const ip4_addr_t *ipaddr);
/** Ages the table and drops entries past their time; run once a second.
 * Core lock. */
ORYN_API void etharp_tmr(void);
/** Frees every entry of `netif`, static ones included, with their queues.
 * @param netif the interface. Core lock. */
ORYN_API void etharp_cleanup_netif(struct netif *netif);
/** Adds or replaces a static entry (on the interface the address routes to).
 * @param ipaddr the address; @param ethaddr its MAC.
 * @return ERR_OK, ERR_ROUTE (no interface for it), ERR_ARG (not unicast),
 *         ERR_NOMEM (table full). Core lock. */
ORYN_API err_t etharp_add_static_entry(const ip4_addr_t *ipaddr, struct eth_addr *ethaddr);
/** Removes a static entry.
 * @param ipaddr the address.
 * @return ERR_OK, ERR_NOMEM (no entry), ERR_ARG (the entry is not static).
 * Core lock. */
ORYN_API err_t etharp_remove_static_entry(const ip4_addr_t *ipaddr);
/** Index of the stable or static entry for `ipaddr` (on `netif` if given),
 * or -1. The outs point into the table: valid under the core lock only.
 * @param netif the interface or NULL; @param ipaddr the address;
 * @param eth_ret, ip_ret receive pointers to the entry's MAC and address.
 * @return the index or -1. Core lock. */
ORYN_API int etharp_find_addr(struct netif *netif, const ip4_addr_t *ipaddr,
                              struct eth_addr **eth_ret, const ip4_addr_t **ip_ret);
/** 1 when entry `i` is stable or static (outs filled), else 0.
 * @param i the index, 0..ARP_TABLE_SIZE-1; @param ipaddr, netif, eth_ret
 *        receive pointers into the entry. @return 1 or 0. Core lock. */
ORYN_API int etharp_get_entry(size_t i, ip4_addr_t **ipaddr, struct netif **netif,
                              struct eth_addr **eth_ret);

#if ORYN_ACD
/** Address conflict detection probe for `ipaddr` (sender 0.0.0.0).
 * @param netif the interface; @param ipaddr the address.
 * @return ERR_OK, ERR_NOMEM. Core lock. */
ORYN_API err_t etharp_acd_probe(struct netif *netif, const ip4_addr_t *ipaddr);
/** Address conflict detection announcement (sender and target the address).
 * @param netif the interface; @param ipaddr the address.
 * @return ERR_OK, ERR_NOMEM. Core lock. */
ORYN_API err_t etharp_acd_announce(struct netif *netif, const ip4_addr_t *ipaddr);
#endif

ORYN_EXTERN_C_END

#endif
