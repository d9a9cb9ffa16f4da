/** @file
 * The record of the datagram being processed (filled by IPv4 and IPv6 input
 * for the protocol handlers while they run) and the entry point that hands
 * a received packet to the IPv4 or IPv6 input path. */
#ifndef ORYN_IP_H
#define ORYN_IP_H

#include "oryn/arch.h"
#include "oryn/err.h"
#include "oryn/ip_addr.h"
#include "oryn/prot/ip4.h"

ORYN_EXTERN_C_BEGIN

struct pbuf;
struct netif;
struct ip6_hdr;

/** A missing destination in the output functions: the packet already holds
 * its complete IP header. */
#define ORYN_IP_HDRINCL NULL

/** sock_opts bit (UDP, TCP, raw): bind to an address and port in use. */
#define PCB_OPT_REUSEADDR 0x04U
/** sock_opts bit: TCP keep-alive probes. */
#define PCB_OPT_KEEPALIVE 0x08U
/** sock_opts bit: the broadcast permission (recorded; not enforced on send). */
#define PCB_OPT_BROADCAST 0x20U

/** Sets sock_opts bits of a control block. */
#define ip_set_option(pcb, opt) ((pcb)->sock_opts = (uint8_t)((pcb)->sock_opts | (opt)))
/** Clears sock_opts bits. */
#define ip_reset_option(pcb, opt) ((pcb)->sock_opts = (uint8_t)((pcb)->sock_opts & ~(opt)))
/** The sock_opts bits `opt` that are set. */
#define ip_get_option(pcb, opt) ((pcb)->sock_opts & (opt))

/** The current datagram: valid only during the synchronous processing of one
 * received datagram; copy what must outlive the callback. */
struct ip_globals {
    struct netif *cur_netif;           /**< the interface that accepted it */
    struct netif *cur_input_netif;     /**< the interface it arrived on */
    const struct ip_hdr *cur_ip4_hdr;  /**< its IPv4 header, or NULL */
    const struct ip6_hdr *cur_ip6_hdr; /**< its IPv6 header, or NULL */
    uint16_t cur_hdr_len;              /**< header length in bytes */
    ip_addr_t cur_src;                 /**< source address */
    ip_addr_t cur_dest;                /**< destination address */
};

/** The datagram being processed. Core thread only. */
ORYN_API extern struct ip_globals ip_data;

/** The interface that accepted the current datagram. */
#define ip_current_netif() (ip_data.cur_netif)
/** The interface the current datagram arrived on. */
#define ip_current_input_netif() (ip_data.cur_input_netif)
/** The current IPv4 header, or NULL. */
#define ip4_current_header() (ip_data.cur_ip4_hdr)
/** The current IPv6 header, or NULL. */
#define ip6_current_header() (ip_data.cur_ip6_hdr)
/** The current header's length in bytes. */
#define ip_current_header_tot_len() (ip_data.cur_hdr_len)
/** Nonzero when the current datagram is IPv6. */
#define ip_current_is_v6() (ip6_current_header() != NULL)
/** The current source address (ip_addr_t). */
#define ip_current_src_addr() (&ip_data.cur_src)
/** The current destination address (ip_addr_t). */
#define ip_current_dest_addr() (&ip_data.cur_dest)
/** The current IPv4 source address. */
#define ip4_current_src_addr() (ip_2_ip4(&ip_data.cur_src))
/** The current IPv4 destination address. */
#define ip4_current_dest_addr() (ip_2_ip4(&ip_data.cur_dest))

/** Hands a received IP packet on: first nibble 6 goes to IPv6 input, anything
 * else to ip4_input.
 * @param p the packet, consumed (NULL gives ERR_VAL and nothing is freed);
 * @param inp the receiving interface.
 * @return ERR_OK, ERR_VAL. Core lock. */
ORYN_API err_t ip_input(struct pbuf *p, struct netif *inp);

ORYN_EXTERN_C_END

#endif
