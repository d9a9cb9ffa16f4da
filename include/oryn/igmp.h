/** @file
 * IGMP version 2 host side (RFC 2236): the groups an interface with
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

/** Group state: not a member. */
#define IGMP_GROUP_NON_MEMBER 0
/** Group state: a report is scheduled. */
#define IGMP_GROUP_DELAYING 1
/** Group state: a member, no report pending. */
#define IGMP_GROUP_IDLE 2

/** Message type membership query. */
#define IGMP_MEMB_QUERY 0x11
/** Message type version 1 report. */
#define IGMP_V1_MEMB_REPORT 0x12
/** Message type version 2 report. */
#define IGMP_V2_MEMB_REPORT 0x16
/** Message type leave group. */
#define IGMP_LEAVE_GROUP 0x17
/** Length of an IGMP version 2 message. */
#define IGMP_MINLEN 8

/** Milliseconds between igmp_tmr calls. */
#define IGMP_TMR_INTERVAL 100

/** One group of an interface, from pool MEMP_IGMP_GROUP. */
struct igmp_group {
    struct igmp_group *next; /**< next group of the interface */
    ip4_addr_t group_addr;   /**< the group */
    uint8_t reported_last;   /**< this host sent the last report */
    uint8_t state;           /**< IGMP_GROUP_* */
    uint16_t timer;          /**< ticks until the scheduled report; 0: none */
    uint8_t use_count;       /**< joins on this interface */
};

/** Resets IGMP. Called by the stack's start; core lock. */
ORYN_API void igmp_init(void);
/** Starts IGMP on an interface: joins the all-systems group and opens its
 * multicast filter (netif_add does this for NETIF_FLAG_IGMP).
 * @param netif the interface. @return ERR_OK, ERR_NOMEM. Core lock. */
ORYN_API err_t igmp_start(struct netif *netif);
/** Stops IGMP on an interface: every group is dropped and its filter closed.
 * @param netif the interface. @return ERR_OK. Core lock. */
ORYN_API err_t igmp_stop(struct netif *netif);
/** Schedules a report of every group of the interface (after it came up).
 * @param netif the interface. Core lock. */
ORYN_API void igmp_report_groups(struct netif *netif);
/** The interface's record of group `addr`.
 * @param ifp the interface; @param addr the group.
 * @return the record, or NULL. Core lock. */
ORYN_API struct igmp_group *igmp_lookfor_group(struct netif *ifp, const ip4_addr_t *addr);
/** IGMP input from IPv4 (the IP header hidden): queries schedule reports,
 * reports of others cancel ours; bad messages are counted and dropped.
 * @param p the message, consumed; @param inp the receiving interface;
 * @param dest the datagram's destination. Core lock. */
ORYN_API void igmp_input(struct pbuf *p, struct netif *inp, const ip4_addr_t *dest);
/** Joins a group by interface address (any: every IGMP interface).
 * @param ifaddr the interface's address; @param groupaddr the group.
 * @return ERR_OK; ERR_VAL (not multicast, the all-systems group, no IGMP
 *         interface, or a join past 255 on one interface); ERR_NOMEM.
 * Core lock. */
ORYN_API err_t igmp_joingroup(const ip4_addr_t *ifaddr, const ip4_addr_t *groupaddr);
/** Joins a group on one interface (a report goes out; the filter opens).
 * @param netif the interface (with NETIF_FLAG_IGMP); @param groupaddr the
 *        group.
 * @return as igmp_joingroup. Core lock. */
ORYN_API err_t igmp_joingroup_netif(struct netif *netif, const ip4_addr_t *groupaddr);
/** Leaves a group by interface address (any: every IGMP interface).
 * @param ifaddr the interface's address; @param groupaddr the group.
 * @return ERR_OK, ERR_VAL (not multicast, the all-systems group, not
 *         joined). Core lock. */
ORYN_API err_t igmp_leavegroup(const ip4_addr_t *ifaddr, const ip4_addr_t *groupaddr);
/** Leaves a group on one interface: the last leave sends a leave message
 * (when this host sent the last report) and closes the filter.
 * @param netif the interface; @param groupaddr the group.
 * @return as igmp_leavegroup. Core lock. */
ORYN_API err_t igmp_leavegroup_netif(struct netif *netif, const ip4_addr_t *groupaddr);
/** Sends the reports whose delay ran out; every 100 ms. Core lock. */
ORYN_API void igmp_tmr(void);

ORYN_EXTERN_C_END

#endif
