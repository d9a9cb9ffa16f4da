/** @file
 * IPv4 input, output, routing and forwarding. Input consumes the packet;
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

/** Longest option block (the header then has 15 words). */
#define IP_OPTIONS_MAX_LEN 40

/** IPv4 input: checks the header (bad ones are counted and dropped),
 * reassembles fragments, forwards where enabled, hands datagrams for us to
 * the transports (or answers protocol unreachable).
 * @param p the packet, consumed; @param inp the receiving interface.
 * @return ERR_OK always: the packet is freed or passed on. Core lock. */
ORYN_API err_t ip4_input(struct pbuf *p, struct netif *inp);

/** The interface for `dest`: for multicast the default multicast interface
 * if set; else the first up interface (with link) whose network holds it,
 * or whose point-to-point gateway it is; else the default interface (never
 * for loopback addresses).
 * @param dest the destination. @return the interface, or NULL (counted).
 * Core lock. */
ORYN_API struct netif *ip4_route(const ip4_addr_t *dest);
/** Sets the interface multicast is routed to (NULL: ordinary routing).
 * @param default_multicast_netif the interface. Core lock. */
ORYN_API void ip4_set_default_multicast_netif(struct netif *default_multicast_netif);

/** Routes, then ip4_output_if.
 * @param p the payload (the only reference; the caller keeps it);
 * @param src the source (NULL or any: the interface's); @param dest the
 *        destination (ORYN_IP_HDRINCL: routed by the header in `p`);
 * @param ttl, tos, proto the header fields.
 * @return ERR_OK, ERR_ROUTE (nothing routes), ERR_BUFFER, or the link's
 *         error. Core lock. */
ORYN_API err_t ip4_output(struct pbuf *p, const ip4_addr_t *src, const ip4_addr_t *dest,
                          uint8_t ttl, uint8_t tos, uint8_t proto);
/** Sends out of `netif`: a missing or 0.0.0.0 source becomes the interface's
 * address; a missing destination sends the packet's own complete header
 * unchanged; packets over the MTU are fragmented.
 * @param p the payload; @param src, dest the addresses; @param ttl, tos,
 *        proto the header fields; @param netif the interface.
 * @return ERR_OK, ERR_BUFFER (no room for the header), or the link's error.
 * Core lock. */
ORYN_API err_t ip4_output_if(struct pbuf *p, const ip4_addr_t *src, const ip4_addr_t *dest,
                             uint8_t ttl, uint8_t tos, uint8_t proto, struct netif *netif);
/** ip4_output_if with IP options.
 * @param p the payload; @param src, dest the addresses; @param ttl, tos,
 *        proto the header fields; @param netif the interface;
 * @param ip_options the option bytes; @param optlen their count, at most
 *        IP_OPTIONS_MAX_LEN (padded to whole words).
 * @return as ip4_output_if; ERR_VAL for too many option bytes. Core lock. */
ORYN_API err_t ip4_output_if_opt(struct pbuf *p, const ip4_addr_t *src, const ip4_addr_t *dest,
                                 uint8_t ttl, uint8_t tos, uint8_t proto, struct netif *netif,
                                 void *ip_options, uint16_t optlen);
/** ip4_output_if without the source substitution (missing source: 0.0.0.0).
 * @param p the payload; @param src, dest the addresses; @param ttl, tos,
 *        proto the header fields; @param netif the interface.
 * @return as ip4_output_if. Core lock. */
ORYN_API err_t ip4_output_if_src(struct pbuf *p, const ip4_addr_t *src, const ip4_addr_t *dest,
                                 uint8_t ttl, uint8_t tos, uint8_t proto, struct netif *netif);
/** ip4_output_if_opt without the source substitution.
 * @param p the payload; @param src, dest the addresses; @param ttl, tos,
 *        proto the header fields; @param netif the interface;
 * @param ip_options, optlen the options.
 * @return as ip4_output_if_opt. Core lock. */
ORYN_API err_t ip4_output_if_opt_src(struct pbuf *p, const ip4_addr_t *src, const ip4_addr_t *dest,
                                     uint8_t ttl, uint8_t tos, uint8_t proto, struct netif *netif,
                                     void *ip_options, uint16_t optlen);

ORYN_EXTERN_C_END

#endif
