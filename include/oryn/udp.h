/** @file
 * UDP (and UDP-Lite in the library configuration): control blocks bound to
 * ports, demultiplexing of received datagrams, sending with the right
 * source address, TTL and checksum. Everything here runs under the core
 * lock; receive callbacks run in the core thread and must not block. */
#ifndef ORYN_UDP_H
#define ORYN_UDP_H

#include "oryn/arch.h"
#include "oryn/err.h"
#include "oryn/ip.h"
#include "oryn/ip_addr.h"

ORYN_EXTERN_C_BEGIN

struct pbuf;
struct netif;
struct udp_pcb;

/** Length of a UDP header. */
#define UDP_HLEN 8
/** Default time to live of UDP datagrams (unicast and multicast). */
#define UDP_TTL 255

/** First automatic (ephemeral) port. */
#define UDP_LOCAL_PORT_RANGE_START 0xc000U
/** Last automatic port. */
#define UDP_LOCAL_PORT_RANGE_END 0xffffU

/** udp_pcb.flags: send IPv4 datagrams without checksum. */
#define UDP_FL_NOCHKSUM 0x01U /* send IPv4 datagrams without checksum */
/** udp_pcb.flags: the block speaks UDP-Lite (RFC 3828). */
#define UDP_FL_LITE 0x02U /* UDP-Lite */
/** udp_pcb.flags: udp_connect set a peer; only its datagrams are received. */
#define UDP_FL_CONNECTED 0x04U
/** udp_pcb.flags: multicast sent is also delivered locally. */
#define UDP_FL_MCAST_LOOP 0x08U /* loop sent multicast back */

/** Receive callback, in the core thread with the core lock held: owns `p`
 * (the payload); `addr` and `port` are the sender's, valid during the call
 * only. It must not block. */
typedef void (*udp_recv_fn)(void *arg, struct udp_pcb *pcb, struct pbuf *p, const ip_addr_t *addr,
                            uint16_t port);

/** A UDP control block (pool MEMP_UDP_PCB). Set up through the functions
 * below; the fields are read by the socket layer and tests. */
struct udp_pcb {
    /* control-block head shared with TCP and raw IP */
    ip_addr_t local_ip;  /**< zero = any; tag IPADDR_KIND_ANY = either family */
    ip_addr_t remote_ip; /**< zero when not connected */
    uint8_t bound_netif; /**< interface index, 0 = any */
    uint8_t sock_opts;   /**< PCB_OPT_* */
    uint8_t tos;         /**< type of service sent */
    uint8_t ttl;         /**< time to live of unicast sent */
    /* UDP */
    struct udp_pcb *next; /**< next in udp_pcbs */
    uint8_t flags;        /**< UDP_FL_* */
    uint16_t local_port;  /**< host order; 0 = not bound */
    uint16_t remote_port; /**< host order */
    ip4_addr_t mcast_ip4; /**< multicast output interface by address (0 or all ones: none) */
    uint8_t
        mcast_ifindex; /**< multicast output interface by index (0: none; wins over mcast_ip4) */
    uint8_t mcast_ttl; /**< time to live of multicast sent */
#if ORYN_UDPLITE
    uint16_t chksum_len_rx; /**< UDP-Lite: minimum coverage accepted (socket layer) */
    uint16_t chksum_len_tx; /**< UDP-Lite: coverage to send (0: all) */
#endif
    udp_recv_fn recv; /**< receive callback; NULL: datagrams for the block are dropped */
    void *recv_arg;   /**< its first argument */
    /* Private to the demultiplexer: the chain of blocks whose local port
     * falls into the same hash bucket, in the order of udp_pcbs, and the
     * position key that keeps it in that order. */
    struct udp_pcb
        *port_next;    /**< demultiplexer: next block in the same port bucket, in udp_pcbs order */
    uint64_t list_key; /**< demultiplexer: position key that keeps that order */
};

/** Bound or connected control blocks, most recently bound or matched first. */
ORYN_API extern struct udp_pcb *udp_pcbs;

/** The block's UDP_FL_* bits. */
#define udp_flags(pcb) ((pcb)->flags)
/** Replaces the block's flags with `f`. */
#define udp_setflags(pcb, f) ((pcb)->flags = (uint8_t)(f))
/** Sets UDP_FL_* bits. */
#define udp_set_flags(pcb, set_flags) ((pcb)->flags = (uint8_t)((pcb)->flags | (set_flags)))
/** Clears UDP_FL_* bits. */
#define udp_clear_flags(pcb, clr_flags) ((pcb)->flags = (uint8_t)((pcb)->flags & ~(clr_flags)))
/** Nonzero when UDP_FL_* bit `flag` is set. */
#define udp_is_flag_set(pcb, flag) (((pcb)->flags & (flag)) != 0)
/** Sends IPv4 multicast out of the interface with address `*ip4addr`. */
#define udp_set_multicast_netif_addr(pcb, ip4addr) ((pcb)->mcast_ip4 = *(ip4addr))
/** The multicast output interface address (pointer into the block). */
#define udp_get_multicast_netif_addr(pcb) (&(pcb)->mcast_ip4)
/** Sends multicast out of interface number `idx` (0: by address or route). */
#define udp_set_multicast_netif_index(pcb, idx) ((pcb)->mcast_ifindex = (idx))
/** The multicast output interface number. */
#define udp_get_multicast_netif_index(pcb) ((pcb)->mcast_ifindex)
/** Sets the time to live of multicast sent. */
#define udp_set_multicast_ttl(pcb, value) ((pcb)->mcast_ttl = (value))
/** The time to live of multicast sent. */
#define udp_get_multicast_ttl(pcb) ((pcb)->mcast_ttl)

/** Picks a random first automatic port. Called by the stack's start; core
 * lock. */
ORYN_API void udp_init(void);
/** A new IPv4 block, unbound, TTL UDP_TTL.
 * @return the block, or NULL when the pool is empty. Core lock. */
ORYN_API struct udp_pcb *udp_new(void);
/** udp_new for address family `type` (IPADDR_KIND_V4, _V6 or _ANY for both).
 * @param type the family. @return the block, or NULL. Core lock. */
ORYN_API struct udp_pcb *udp_new_ip_type(uint8_t type);
/** Unbinds and frees the block.
 * @param pcb the block (no longer to be used). Core lock. */
ORYN_API void udp_remove(struct udp_pcb *pcb);
/** Binds the block to a local address and port; a bound block may be bound
 * again (it keeps its place in udp_pcbs).
 * @param pcb the block; @param ipaddr the address (NULL: IPv4 any);
 * @param port the port, 0 for an automatic one.
 * @return ERR_OK, ERR_USE (taken by an overlapping address, unless both
 *         blocks set SO_REUSEADDR; or no automatic port free). Core lock. */
ORYN_API err_t udp_bind(struct udp_pcb *pcb, const ip_addr_t *ipaddr, uint16_t port);
/** Restricts the block to one interface for sending and receiving.
 * @param pcb the block; @param netif the interface, NULL: any. Core lock. */
ORYN_API void udp_bind_netif(struct udp_pcb *pcb, const struct netif *netif);
/** Sets the default peer; only its datagrams are received from then on. Binds
 * an automatic port first when unbound.
 * @param pcb the block; @param ipaddr the peer; @param port its port.
 * @return ERR_OK, or udp_bind's error. Core lock. */
ORYN_API err_t udp_connect(struct udp_pcb *pcb, const ip_addr_t *ipaddr, uint16_t port);
/** Forgets the peer and the interface binding; datagrams from anyone are
 * received again.
 * @param pcb the block. Core lock. */
ORYN_API void udp_disconnect(struct udp_pcb *pcb);
/** Sets the receive callback.
 * @param pcb the block; @param recv the callback (NULL: drop);
 * @param recv_arg its first argument. Core lock. */
ORYN_API void udp_recv(struct udp_pcb *pcb, udp_recv_fn recv, void *recv_arg);

/** Sends `p` to the connected peer. The caller keeps `p`; it may be reused
 * after the call.
 * @param pcb the block; @param p the payload.
 * @return ERR_OK, ERR_VAL (not connected), or as udp_sendto. Core lock. */
ORYN_API err_t udp_send(struct udp_pcb *pcb, struct pbuf *p);
/** Sends `p` as one datagram to `dst_ip`:`dst_port`, routed (a bound
 * interface, the multicast interface, else the route for the destination).
 * Unbound blocks get an automatic port. The caller keeps `p`.
 * @param pcb the block; @param p the payload (at most 65527 bytes);
 * @param dst_ip the destination, of the block's family; @param dst_port its
 *        port.
 * @return ERR_OK; ERR_VAL (wrong family); ERR_ROUTE (no route, or a source
 *         address not on the interface; IPv6 without the IPv6 layer);
 *         ERR_USE (no automatic port); ERR_NOMEM (too long, or no header
 *         pbuf); the IP output's error. Core lock. */
ORYN_API err_t udp_sendto(struct udp_pcb *pcb, struct pbuf *p, const ip_addr_t *dst_ip,
                          uint16_t dst_port);
/** udp_sendto out of interface `netif`, the source being the block's address
 * (or the interface's when the block's is any).
 * @param pcb the block; @param p the payload; @param dst_ip, dst_port the
 *        destination; @param netif the interface.
 * @return as udp_sendto (ERR_ROUTE when the block's address is not the
 *         interface's). Core lock. */
ORYN_API err_t udp_sendto_if(struct udp_pcb *pcb, struct pbuf *p, const ip_addr_t *dst_ip,
                             uint16_t dst_port, struct netif *netif);
/** udp_sendto out of `netif` with source address `src_ip`.
 * @param pcb the block; @param p the payload; @param dst_ip, dst_port the
 *        destination; @param netif the interface; @param src_ip the source
 *        (of the destination's family, else ERR_VAL).
 * @return as udp_sendto. Core lock. */
ORYN_API err_t udp_sendto_if_src(struct udp_pcb *pcb, struct pbuf *p, const ip_addr_t *dst_ip,
                                 uint16_t dst_port, struct netif *netif, const ip_addr_t *src_ip);

#if ORYN_CHECKSUM_ON_COPY
/** udp_send with a payload checksum the caller computed while copying the
 * data.
 * @param pcb the block; @param p the payload; @param have_chksum nonzero:
 *        `chksum` is the folded sum of the payload; @param chksum the sum.
 * @return as udp_send. Core lock. */
ORYN_API err_t udp_send_chksum(struct udp_pcb *pcb, struct pbuf *p, uint8_t have_chksum,
                               uint16_t chksum);
/** udp_sendto with a payload checksum computed by the caller.
 * @param pcb the block; @param p the payload; @param dst_ip, dst_port the
 *        destination; @param have_chksum, chksum as udp_send_chksum.
 * @return as udp_sendto. Core lock. */
ORYN_API err_t udp_sendto_chksum(struct udp_pcb *pcb, struct pbuf *p, const ip_addr_t *dst_ip,
                                 uint16_t dst_port, uint8_t have_chksum, uint16_t chksum);
/** udp_sendto_if with a payload checksum computed by the caller.
 * @param pcb the block; @param p the payload; @param dst_ip, dst_port the
 *        destination; @param netif the interface; @param have_chksum, chksum
 *        as udp_send_chksum.
 * @return as udp_sendto_if. Core lock. */
ORYN_API err_t udp_sendto_if_chksum(struct udp_pcb *pcb, struct pbuf *p, const ip_addr_t *dst_ip,
                                    uint16_t dst_port, struct netif *netif, uint8_t have_chksum,
                                    uint16_t chksum);
/** udp_sendto_if_src with a payload checksum computed by the caller.
 * @param pcb the block; @param p the payload; @param dst_ip, dst_port the
 *        destination; @param netif the interface; @param have_chksum, chksum
 *        as udp_send_chksum; @param src_ip the source.
 * @return as udp_sendto_if_src. Core lock. */
ORYN_API err_t udp_sendto_if_src_chksum(struct udp_pcb *pcb, struct pbuf *p,
                                        const ip_addr_t *dst_ip, uint16_t dst_port,
                                        struct netif *netif, uint8_t have_chksum, uint16_t chksum,
                                        const ip_addr_t *src_ip);
#endif

/** Input from IPv4 and IPv6 (ip_data set, the IP header hidden): checks the
 * header and checksum, hands the datagram to the best-matching block, or,
 * for unicast IPv4 nobody listens to, answers port unreachable; bad
 * datagrams are counted and dropped.
 * @param p the datagram, consumed; @param inp the receiving interface.
 * Core lock. */
ORYN_API void udp_input(struct pbuf *p, struct netif *inp);

/** An interface address changed: blocks bound to `old_addr` move to
 * `new_addr` (both given and nonzero, else nothing happens).
 * @param old_addr the old address; @param new_addr the new one. Core lock. */
ORYN_API void udp_netif_ip_addr_changed(const ip_addr_t *old_addr, const ip_addr_t *new_addr);

ORYN_EXTERN_C_END

#endif
