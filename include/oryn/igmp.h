/* IGMP version 2 host side (RFC 2236): the groups an interface with
 * NETIF_FLAG_IGMP belongs to, reports on joining and when queried, leaves.
 * Version 1 queries are answered as version 2; version 3 queries (RFC 3376,
 * 12 bytes and more) are answered as a version 2 host does. */
#ifndef ORYN_IGMP_H
#define ORYN_IGMP_H

#include "oryn/arch.h"
#include "oryn/err.h"
#include "oryn/ip4_addr.h"

ORYN_EXTERN_C_BEGIN

struct pbuf;
struct netif;

#define IGMP_GROUP_NON_MEMBER 0
#define IGMP_GROUP_DELAYING 1 /* a report is scheduled */
#define IGMP_GROUP_IDLE 2

#define IGMP_MEMB_QUERY 0x11
#define IGMP_V1_MEMB_REPORT 0x12
#define IGMP_V2_MEMB_REPORT 0x16
#define IGMP_LEAVE_GROUP 0x17
#define IGMP_MINLEN 8

/* Milliseconds between igmp_tmr calls. */
#define IGMP_TMR_INTERVAL 100

/* One group of an interface, from pool MEMP_IGMP_GROUP. */
struct igmp_group {
    struct igmp_group *next;
    ip4_addr_t group_addr;
    uint8_t reported_last; /* this host sent the last report */
    uint8_t state;
    uint16_t timer;    /* ticks until the scheduled report; 0: none */
    uint8_t use_count; /* joins on this interface */
};

ORYN_API void igmp_init(void);
ORYN_API err_t igmp_start(struct netif *netif);
ORYN_API err_t igmp_stop(struct netif *netif);
ORYN_API void igmp_report_groups(struct netif *netif);
ORYN_API struct igmp_group *igmp_lookfor_group(struct netif *ifp, const ip4_addr_t *addr);
/* The IP header hidden; consumes the packet. */
ORYN_API void igmp_input(struct pbuf *p, struct netif *inp, const ip4_addr_t *dest);
/* By interface address (any: every IGMP interface) or on one interface.
 * A join past 255 on one interface is refused (ERR_VAL). */
ORYN_API err_t igmp_joingroup(const ip4_addr_t *ifaddr, const ip4_addr_t *groupaddr);
ORYN_API err_t igmp_joingroup_netif(struct netif *netif, const ip4_addr_t *groupaddr);
ORYN_API err_t igmp_leavegroup(const ip4_addr_t *ifaddr, const ip4_addr_t *groupaddr);
ORYN_API err_t igmp_leavegroup_netif(struct netif *netif, const ip4_addr_t *groupaddr);
ORYN_API void igmp_tmr(void);

ORYN_EXTERN_C_END

#endif
