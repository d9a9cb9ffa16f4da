/** @file
 * Raw IP control blocks (library configuration): whole IP payloads of one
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

/** raw_pcb.flags: raw_connect set a peer; only its datagrams are received. */
#define RAW_FL_CONNECTED 0x01U
/** raw_pcb.flags: the application supplies the IP header. */
#define RAW_FL_HDRINCL 0x02U
/** raw_pcb.flags: multicast sent is also delivered locally. */
#define RAW_FL_MCAST_LOOP 0x04U
/** Default time to live of raw datagrams. */
#define RAW_TTL 255

/** raw_input: no block received it. */
#define RAW_IN_NONE 0
/** raw_input: a block consumed it. */
#define RAW_IN_EATEN 1
/** raw_input: received, not consumed. */
#define RAW_IN_DELIVERED 2

/** Receive callback (core thread, core lock held): `p` with the IP header in
 * front, `addr` the sender. Nonzero: the callback consumed `p` (and frees
 * it); 0 leaves `p` untouched for the others. */
typedef uint8_t (*raw_recv_fn)(void *arg, struct raw_pcb *pcb, struct pbuf *p,
                               const ip_addr_t *addr);

/** A raw IP control block (pool MEMP_RAW_PCB). */
struct raw_pcb {
    /* control-block head shared with TCP and UDP */
    ip_addr_t local_ip;  /**< local address (any: every one) */
    ip_addr_t remote_ip; /**< peer with RAW_FL_CONNECTED */
    uint8_t bound_netif; /**< interface index, 0 = any */
    uint8_t sock_opts;   /**< PCB_OPT_* */
    uint8_t tos;         /**< type of service sent */
    uint8_t ttl;         /**< time to live sent */
    /* raw IP */
    struct raw_pcb *next;   /**< next block */
    uint8_t protocol;       /**< the IP protocol number */
    uint8_t flags;          /**< RAW_FL_* */
    uint8_t mcast_ifindex;  /**< multicast output interface index (0: routed) */
    uint8_t mcast_ttl;      /**< time to live of multicast sent */
    raw_recv_fn recv;       /**< receive callback */
    void *recv_arg;         /**< its first argument */
    uint16_t chksum_offset; /**< IPv6: offset of the checksum the stack fills */
    uint8_t chksum_reqd;    /**< IPv6: the stack fills a checksum */
};

/** A new IPv4 block for protocol `proto`.
 * @param proto the protocol. @return the block, or NULL when the pool is
 *        empty. Core lock. */
ORYN_API struct raw_pcb *raw_new(uint8_t proto);
/** raw_new for address family `type`.
 * @param type IPADDR_KIND_*; @param proto the protocol.
 * @return the block, or NULL. Core lock. */
ORYN_API struct raw_pcb *raw_new_ip_type(uint8_t type, uint8_t proto);
/** Unlinks and frees the block. @param pcb the block. Core lock. */
ORYN_API void raw_remove(struct raw_pcb *pcb);
/** Binds to a local address.
 * @param pcb the block; @param ipaddr the address.
 * @return ERR_OK, ERR_VAL for NULL arguments. Core lock. */
ORYN_API err_t raw_bind(struct raw_pcb *pcb, const ip_addr_t *ipaddr);
/** Restricts the block to one interface.
 * @param pcb the block; @param netif the interface, NULL: any. Core lock. */
ORYN_API void raw_bind_netif(struct raw_pcb *pcb, const struct netif *netif);
/** Sets the peer: only its datagrams are received, raw_send goes to it.
 * @param pcb the block; @param ipaddr the peer.
 * @return ERR_OK, ERR_VAL for NULL arguments. Core lock. */
ORYN_API err_t raw_connect(struct raw_pcb *pcb, const ip_addr_t *ipaddr);
/** Forgets the peer. @param pcb the block. Core lock. */
ORYN_API void raw_disconnect(struct raw_pcb *pcb);
/** Sets the receive callback.
 * @param pcb the block; @param recv the callback; @param recv_arg its first
 *        argument. Core lock. */
ORYN_API void raw_recv(struct raw_pcb *pcb, raw_recv_fn recv, void *recv_arg);
/** Sends `p` to the connected peer; the caller keeps `p`. With RAW_FL_HDRINCL
 * `p` starts with an IPv4 header: version 4 and a header length from 20
 * bytes to the packet's length are required; total length and checksum are
 * set, a zero identification or source filled in, and the datagram goes
 * where its header says.
 * @param pcb the block; @param p the payload or datagram.
 * @return as raw_sendto. Core lock. */
ORYN_API err_t raw_send(struct raw_pcb *pcb, struct pbuf *p);
/** Sends `p` as one IPv4 datagram of the block's protocol to `ipaddr`.
 * @param pcb the block; @param p the payload; @param ipaddr the destination.
 * @return ERR_OK; ERR_VAL (NULL arguments, another family, IPv6 (no IPv6
 *         output yet), a bad included header, or DF on a datagram longer than
 *         the MTU); ERR_ROUTE; ERR_NOMEM; the output's error. Core lock. */
ORYN_API err_t raw_sendto(struct raw_pcb *pcb, struct pbuf *p, const ip_addr_t *ipaddr);
/** raw_sendto out of `netif` with source `src_ip`.
 * @param pcb the block; @param p the payload; @param dst_ip the destination;
 * @param netif the interface; @param src_ip the source.
 * @return as raw_sendto. Core lock. */
ORYN_API err_t raw_sendto_if_src(struct raw_pcb *pcb, struct pbuf *p, const ip_addr_t *dst_ip,
                                 struct netif *netif, const ip_addr_t *src_ip);
/** Offers the IPv4 datagram being input to every matching block (protocol,
 * addresses, interface), before the transports; a consumer moves to the
 * head of the list.
 * @param p the datagram, with its IP header; @param inp the receiving
 *        interface.
 * @return RAW_IN_EATEN, RAW_IN_DELIVERED or RAW_IN_NONE. Core lock. */
ORYN_API uint8_t raw_input(struct pbuf *p, struct netif *inp);
/** An interface address changed: blocks bound to `old_addr` move to
 * `new_addr`.
 * @param old_addr the old address; @param new_addr the new one. Core lock. */
ORYN_API void raw_netif_ip_addr_changed(const ip_addr_t *old_addr, const ip_addr_t *new_addr);

/** The block's RAW_FL_* bits. */
#define raw_flags(pcb) ((pcb)->flags)
/** Replaces the flags with `f`. */
#define raw_setflags(pcb, f) ((pcb)->flags = (uint8_t)(f))
/** Sets RAW_FL_* bits. */
#define raw_set_flags(pcb, set_flags) ((pcb)->flags = (uint8_t)((pcb)->flags | (set_flags)))
/** Clears RAW_FL_* bits. */
#define raw_clear_flags(pcb, clr_flags) ((pcb)->flags = (uint8_t)((pcb)->flags & ~(clr_flags)))
/** Nonzero when RAW_FL_* bit `flag` is set. */
#define raw_is_flag_set(pcb, flag) (((pcb)->flags & (flag)) != 0)

ORYN_EXTERN_C_END

#endif
