/* IPv4 input, output, routing and forwarding. Input consumes the packet;
 * the output functions leave the caller's packet with the caller (they put
 * the header in front of it) and need the only reference to it. */
#ifndef ORYN_IP4_H
#define ORYN_IP4_H

#include "oryn/arch.h"
#include "oryn/err.h"
#include "oryn/ip4_addr.h"
#include "oryn/prot/ip4.h"

ORYN_EXTERN_C_BEGIN

struct pbuf;
struct netif;

/* Longest option block (the header then has 15 words). */
#define IP_OPTIONS_MAX_LEN 40

/* Always ERR_OK: the packet is freed or passed on. */
ORYN_API err_t ip4_input(struct pbuf *p, struct netif *inp);

ORYN_API struct netif *ip4_route(const ip4_addr_t *dest);
ORYN_API void ip4_set_default_multicast_netif(struct netif *default_multicast_netif);

/* Routes, then ip4_output_if; ERR_ROUTE when nothing routes. */
ORYN_API err_t ip4_output(struct pbuf *p, const ip4_addr_t *src, const ip4_addr_t *dest,
                          uint8_t ttl, uint8_t tos, uint8_t proto);
/* A missing or 0.0.0.0 source becomes the interface's address. A missing
 * destination sends the packet's own complete header unchanged. */
ORYN_API err_t ip4_output_if(struct pbuf *p, const ip4_addr_t *src, const ip4_addr_t *dest,
                             uint8_t ttl, uint8_t tos, uint8_t proto, struct netif *netif);
ORYN_API err_t ip4_output_if_opt(struct pbuf *p, const ip4_addr_t *src, const ip4_addr_t *dest,
                                 uint8_t ttl, uint8_t tos, uint8_t proto, struct netif *netif,
                                 void *ip_options, uint16_t optlen);
/* As above without the source substitution (missing source = 0.0.0.0). */
ORYN_API err_t ip4_output_if_src(struct pbuf *p, const ip4_addr_t *src, const ip4_addr_t *dest,
                                 uint8_t ttl, uint8_t tos, uint8_t proto, struct netif *netif);
ORYN_API err_t ip4_output_if_opt_src(struct pbuf *p, const ip4_addr_t *src, const ip4_addr_t *dest,
                                     uint8_t ttl, uint8_t tos, uint8_t proto, struct netif *netif,
                                     void *ip_options, uint16_t optlen);

ORYN_EXTERN_C_END

#endif
