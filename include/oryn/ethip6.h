/** @file
 * IPv6 over Ethernet: the function Ethernet drivers set as their
 * interface's output_ip6. Framing itself is in oryn/ethernet.h. */
#ifndef ORYN_ETHIP6_H
#define ORYN_ETHIP6_H

#include "oryn/arch.h"
#include "oryn/err.h"
#include "oryn/ip6_addr.h"

ORYN_EXTERN_C_BEGIN

struct pbuf;
struct netif;

/** Sends the IPv6 packet `q` to the next hop `ip6addr`: multicast straight to
 * its 33:33 group MAC, unicast through neighbour discovery, which may queue
 * it until the neighbour answers (then ERR_OK). The caller keeps `q`.
 * @param netif the interface; @param q the packet; @param ip6addr the next
 *        hop.
 * @return ERR_OK, or the error of neighbour discovery or the driver.
 * Core lock. */
ORYN_API err_t ethip6_output(struct netif *netif, struct pbuf *q, const ip6_addr_t *ip6addr);

ORYN_EXTERN_C_END

#endif
