/** @file
 * Plain TCP under the layered connection type (oryn/altcp.h): a connection
 * keeps one tcp_pcb and translates its callbacks. Built into the library
 * only. Source: src/core/altcp_tcp.cpp. */
#ifndef ORYN_ALTCP_TCP_H
#define ORYN_ALTCP_TCP_H

#include "oryn/altcp.h"

ORYN_EXTERN_C_BEGIN

/** A new plain-TCP connection with its tcp_pcb.
 * @param ip_type IPADDR_KIND_*.
 * @return the connection, or NULL when a record or TCP block is missing.
 * Core lock. */
ORYN_API struct altcp_pcb *altcp_tcp_new_ip_type(uint8_t ip_type);
/** altcp_tcp_new_ip_type for IPv4. */
#define altcp_tcp_new() altcp_tcp_new_ip_type(IPADDR_KIND_V4)
/** altcp_tcp_new_ip_type for IPv6. */
#define altcp_tcp_new_ip6() altcp_tcp_new_ip_type(IPADDR_KIND_V6)
/** The factory function of plain TCP (altcp_allocator_t.alloc).
 * @param arg unused; @param ip_type IPADDR_KIND_*.
 * @return as altcp_tcp_new_ip_type. Core lock. */
ORYN_API struct altcp_pcb *altcp_tcp_alloc(void *arg, uint8_t ip_type);
/** Wraps an existing TCP block (its callbacks are taken over).
 * @param tpcb the block.
 * @return the connection; NULL when no connection record is free. Core lock. */
ORYN_API struct altcp_pcb *altcp_tcp_wrap(struct tcp_pcb *tpcb);

/** The operation table of plain TCP. */
ORYN_API extern const struct altcp_ops altcp_tcp_functions;

ORYN_EXTERN_C_END

#endif
