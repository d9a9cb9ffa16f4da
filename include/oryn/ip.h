/* The record of the datagram being processed (filled by IPv4 and IPv6 input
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

/* A missing destination in the output functions: the packet already holds
 * its complete IP header. */
#define ORYN_IP_HDRINCL NULL

/* sock_opts bits of the control-block head shared by UDP, TCP and raw IP */
#define PCB_OPT_REUSEADDR 0x04U
#define PCB_OPT_KEEPALIVE 0x08U
#define PCB_OPT_BROADCAST 0x20U

#define ip_set_option(pcb, opt) ((pcb)->sock_opts = (uint8_t)((pcb)->sock_opts | (opt)))
#define ip_reset_option(pcb, opt) ((pcb)->sock_opts = (uint8_t)((pcb)->sock_opts & ~(opt)))
#define ip_get_option(pcb, opt) ((pcb)->sock_opts & (opt))

/* The current datagram: valid only during the synchronous processing of
 * one received datagram; copy what must outlive the callback. */
struct ip_globals {
    struct netif *cur_netif;       /* the interface that accepted it */
    struct netif *cur_input_netif; /* the interface it arrived on */
    const struct ip_hdr *cur_ip4_hdr;
    const struct ip6_hdr *cur_ip6_hdr;
    uint16_t cur_hdr_len; /* header length in bytes */
    ip_addr_t cur_src;
    ip_addr_t cur_dest;
};

ORYN_API extern struct ip_globals ip_data;

#define ip_current_netif() (ip_data.cur_netif)
#define ip_current_input_netif() (ip_data.cur_input_netif)
#define ip4_current_header() (ip_data.cur_ip4_hdr)
#define ip6_current_header() (ip_data.cur_ip6_hdr)
#define ip_current_header_tot_len() (ip_data.cur_hdr_len)
#define ip_current_is_v6() (ip6_current_header() != NULL)
#define ip_current_src_addr() (&ip_data.cur_src)
#define ip_current_dest_addr() (&ip_data.cur_dest)
#define ip4_current_src_addr() (ip_2_ip4(&ip_data.cur_src))
#define ip4_current_dest_addr() (ip_2_ip4(&ip_data.cur_dest))

/* First nibble 6 goes to ip6_input, anything else to ip4_input. A missing
 * packet gives ERR_VAL and nothing is freed. */
ORYN_API err_t ip_input(struct pbuf *p, struct netif *inp);

ORYN_EXTERN_C_END

#endif
