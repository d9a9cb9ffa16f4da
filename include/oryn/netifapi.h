/** @file
 * Interface and static ARP calls for application threads: each runs its
 * work under the core lock (tcpip_api_call) and returns when it is done.
 * Also the socket API's interface name and index conversions. */
#ifndef ORYN_NETIFAPI_H
#define ORYN_NETIFAPI_H

#include "oryn/arch.h"
#include "oryn/err.h"
#include "oryn/ip4_addr.h"
#include "oryn/netif.h"

ORYN_EXTERN_C_BEGIN

struct eth_addr;

/** The kind of an ARP entry; not used: the entries are always static. */
enum netifapi_arp_entry { NETIFAPI_ARP_PERM /**< a permanent entry */ };

/** An interface call without a result, for netifapi_netif_common. */
typedef void (*netifapi_void_fn)(struct netif *netif);
/** An interface call with a result, for netifapi_netif_common. */
typedef err_t (*netifapi_errt_fn)(struct netif *netif);

/** etharp_add_static_entry under the core lock.
 * @param ipaddr, ethaddr the entry; @param type ignored.
 * @return as etharp_add_static_entry. Application threads. */
ORYN_API err_t netifapi_arp_add(const ip4_addr_t *ipaddr, struct eth_addr *ethaddr,
                                enum netifapi_arp_entry type);
/** etharp_remove_static_entry under the core lock.
 * @param ipaddr the entry's address; @param type ignored.
 * @return as etharp_remove_static_entry. Application threads. */
ORYN_API err_t netifapi_arp_remove(const ip4_addr_t *ipaddr, enum netifapi_arp_entry type);
/** netif_add under the core lock; a NULL address, netmask or gateway is
 * 0.0.0.0.
 * @param netif, ipaddr, netmask, gw, state, init, input as netif_add.
 * @return ERR_OK, or ERR_NETIF when the driver's init failed. Application
 *         threads. */
ORYN_API err_t netifapi_netif_add(struct netif *netif, const ip4_addr_t *ipaddr,
                                  const ip4_addr_t *netmask, const ip4_addr_t *gw, void *state,
                                  netif_init_fn init, netif_input_fn input);
/** netif_set_addr under the core lock; NULL values are 0.0.0.0.
 * @param netif the interface; @param ipaddr, netmask, gw the settings.
 * @return ERR_OK. Application threads. */
ORYN_API err_t netifapi_netif_set_addr(struct netif *netif, const ip4_addr_t *ipaddr,
                                       const ip4_addr_t *netmask, const ip4_addr_t *gw);
/** Runs `errtfunc` and returns its result when given, else runs `voidfunc`,
 * under the core lock.
 * @param netif the interface; @param voidfunc, errtfunc the call.
 * @return the call's result, or ERR_OK. Application threads. */
ORYN_API err_t netifapi_netif_common(struct netif *netif, netifapi_void_fn voidfunc,
                                     netifapi_errt_fn errtfunc);
/** netif_name_to_index under the core lock.
 * @param name the name; @param index receives the index (0: none).
 * @return ERR_OK. Application threads. */
ORYN_API err_t netifapi_netif_name_to_index(const char *name, uint8_t *index);
/** netif_index_to_name under the core lock; an unknown index leaves `name`
 * empty.
 * @param index the index; @param name room for NETIF_NAMESIZE bytes.
 * @return ERR_OK. Application threads. */
ORYN_API err_t netifapi_netif_index_to_name(uint8_t index, char *name);

/** netif_set_up from an application thread. */
#define netifapi_netif_set_up(n) netifapi_netif_common((n), netif_set_up, NULL)
/** netif_set_down from an application thread. */
#define netifapi_netif_set_down(n) netifapi_netif_common((n), netif_set_down, NULL)
/** netif_set_default from an application thread. */
#define netifapi_netif_set_default(n) netifapi_netif_common((n), netif_set_default, NULL)
/** netif_set_link_up from an application thread. */
#define netifapi_netif_set_link_up(n) netifapi_netif_common((n), netif_set_link_up, NULL)
/** netif_set_link_down from an application thread. */
#define netifapi_netif_set_link_down(n) netifapi_netif_common((n), netif_set_link_down, NULL)
/** netif_remove from an application thread. */
#define netifapi_netif_remove(n) netifapi_netif_common((n), netif_remove, NULL)

/** The interface's name ("en0"-like, NETIF_NAMESIZE bytes with the zero).
 * @param ifindex the index; @param ifname the room.
 * @return `ifname`, or NULL with errno ENXIO. Application threads. */
ORYN_API char *oryn_if_indextoname(unsigned int ifindex, char *ifname);
/** The index of the interface named `ifname`.
 * @param ifname the name. @return the index, or 0 when no interface has
 *        that name. Application threads. */
ORYN_API unsigned int oryn_if_nametoindex(const char *ifname);

ORYN_EXTERN_C_END

#endif
