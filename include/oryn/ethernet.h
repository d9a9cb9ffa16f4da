/** @file
 * Ethernet framing: the 14-byte header, the well-known EtherTypes, and the
 * input and output entry points that every Ethernet driver uses. ARP and
 * IPv4 over Ethernet live in oryn/etharp.h. */
#ifndef ORYN_ETHERNET_H
#define ORYN_ETHERNET_H

#include "oryn/arch.h"
#include "oryn/err.h"

ORYN_EXTERN_C_BEGIN

struct pbuf;
struct netif;

/** Length of a MAC address. */
#define ETH_HWADDR_LEN 6
/** Length of the Ethernet header (no VLAN tag). */
#define SIZEOF_ETH_HDR 14

/** EtherType of IPv4 (host order). */
#define ETHTYPE_IP 0x0800U
/** EtherType of ARP. */
#define ETHTYPE_ARP 0x0806U
/** EtherType of IPv6. */
#define ETHTYPE_IPV6 0x86DDU

/** A MAC address as it appears on the wire. */
struct eth_addr {
    uint8_t addr[ETH_HWADDR_LEN]; /**< the six bytes, first on the wire first */
};

/** ff:ff:ff:ff:ff:ff. */
ORYN_API extern const struct eth_addr ethbroadcast;
/** 00:00:00:00:00:00. */
ORYN_API extern const struct eth_addr ethzero;

/** Takes a received frame (payload at the Ethernet header) and hands it to
 * ARP, IPv4 or IPv6 by its EtherType; short frames and other types are
 * counted and dropped.
 * @param p the frame, always consumed; @param netif the receiving interface.
 * @return ERR_OK. Core lock (netif_input calls it). */
ORYN_API err_t ethernet_input(struct pbuf *p, struct netif *netif);

/** Prepends the Ethernet header to `p` and hands the frame to the
 * interface's linkoutput. The caller keeps `p`.
 * @param netif the interface; @param p the payload; @param src, dst the MAC
 *        addresses; @param eth_type the EtherType, host order.
 * @return the driver's result, or ERR_BUFFER when no room for the header.
 * Core lock. */
ORYN_API err_t ethernet_output(struct netif *netif, struct pbuf *p, const struct eth_addr *src,
                               const struct eth_addr *dst, uint16_t eth_type);

ORYN_EXTERN_C_END

#endif
