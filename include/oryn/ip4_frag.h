/** @file
 * IPv4 fragmentation and reassembly. IPv4 input hands every fragment to
 * ip4_reass; output and forwarding hand datagrams longer than the MTU to
 * ip4_frag, which sends them as fragments referencing the datagram's own
 * buffers (no payload copy). */
#ifndef ORYN_IP4_FRAG_H
#define ORYN_IP4_FRAG_H

#include "oryn/arch.h"
#include "oryn/err.h"
#include "oryn/ip4_addr.h"

ORYN_EXTERN_C_BEGIN

struct pbuf;
struct netif;

/** Seconds an incomplete datagram is kept (it lives one tick more). */
#define IP_REASS_MAXAGE 15
/** Buffers all incomplete datagrams may hold together. */
#define IP_REASS_MAX_PBUFS 10
/** The smallest MTU a datagram is fragmented for (RFC 791: every host must
 * be able to forward a 68-byte datagram without fragmenting it). */
#define IP_FRAG_MIN_MTU 68

/** Takes a fragment into its datagram's reassembly.
 * @param p the fragment, from its IPv4 header; consumed.
 * @return the whole datagram (its header in the first pbuf) once complete,
 *         otherwise NULL. Core lock. */
ORYN_API struct pbuf *ip4_reass(struct pbuf *p);
/** Ages incomplete datagrams and drops those past IP_REASS_MAXAGE (an ICMP
 * time exceeded is sent for one whose first fragment came); every second.
 * Core lock. */
ORYN_API void ip_reass_tmr(void);
/** Sends `p` as fragments over `netif`, referencing the datagram's own
 * buffers; the caller keeps `p`.
 * @param p the datagram from its IPv4 header; @param netif the interface;
 * @param dest the next hop.
 * @return ERR_OK; ERR_VAL for a header with options or an MTU below
 *         IP_FRAG_MIN_MTU; ERR_NOMEM; or the first error of the interface's
 *         output. Core lock. */
ORYN_API err_t ip4_frag(struct pbuf *p, struct netif *netif, const ip4_addr_t *dest);

ORYN_EXTERN_C_END

#endif
