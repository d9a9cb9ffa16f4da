/* Ethernet framing: the 14-byte header, the well-known EtherTypes, and the
 * input and output entry points that every Ethernet driver uses. ARP and
 * IPv4 over Ethernet live in oryn/etharp.h. */
#ifndef ORYN_ETHERNET_H
#define ORYN_ETHERNET_H

#include "oryn/arch.h"
#include "oryn/err.h"

ORYN_EXTERN_C_BEGIN

struct pbuf;
struct netif;

#define ETH_HWADDR_LEN 6
#define SIZEOF_ETH_HDR 14

/* EtherTypes, host order. */
#define ETHTYPE_IP 0x0800U
#define ETHTYPE_ARP 0x0806U
#define ETHTYPE_IPV6 0x86DDU

/* A MAC address as it appears on the wire. */
struct eth_addr {
    uint8_t addr[ETH_HWADDR_LEN];
};

ORYN_API extern const struct eth_addr ethbroadcast; /* ff:ff:ff:ff:ff:ff */
ORYN_API extern const struct eth_addr ethzero;      /* 00:00:00:00:00:00 */

/* Takes a received frame (payload at the Ethernet header); always consumes
 * it and returns ERR_OK. */
ORYN_API err_t ethernet_input(struct pbuf *p, struct netif *netif);

/* Prepends the Ethernet header to `p` and hands the frame to the
 * interface's linkoutput. The caller keeps `p`. */
ORYN_API err_t ethernet_output(struct netif *netif, struct pbuf *p, const struct eth_addr *src,
                               const struct eth_addr *dst, uint16_t eth_type);

ORYN_EXTERN_C_END

#endif
