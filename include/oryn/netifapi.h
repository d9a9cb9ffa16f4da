/* Interface and static ARP calls for application threads: each runs its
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

/* Not used: the entries are always static. */
enum netifapi_arp_entry { NETIFAPI_ARP_PERM };

typedef void (*netifapi_void_fn)(struct netif *netif);
typedef err_t (*netifapi_errt_fn)(struct netif *netif);

ORYN_API err_t netifapi_arp_add(const ip4_addr_t *ipaddr, struct eth_addr *ethaddr,
                                enum netifapi_arp_entry type);
ORYN_API err_t netifapi_arp_remove(const ip4_addr_t *ipaddr, enum netifapi_arp_entry type);
/* A NULL address, netmask or gateway is 0.0.0.0. */
ORYN_API err_t netifapi_netif_add(struct netif *netif, const ip4_addr_t *ipaddr,
                                  const ip4_addr_t *netmask, const ip4_addr_t *gw, void *state,
                                  netif_init_fn init, netif_input_fn input);
ORYN_API err_t netifapi_netif_set_addr(struct netif *netif, const ip4_addr_t *ipaddr,
                                       const ip4_addr_t *netmask, const ip4_addr_t *gw);
/* Runs `errtfunc` and returns its result when given, else runs `voidfunc`. */
ORYN_API err_t netifapi_netif_common(struct netif *netif, netifapi_void_fn voidfunc,
                                     netifapi_errt_fn errtfunc);
ORYN_API err_t netifapi_netif_name_to_index(const char *name, uint8_t *index);
/* An unknown index leaves `name` (NETIF_NAMESIZE bytes) empty. */
ORYN_API err_t netifapi_netif_index_to_name(uint8_t index, char *name);

#define netifapi_netif_set_up(n) netifapi_netif_common((n), netif_set_up, NULL)
#define netifapi_netif_set_down(n) netifapi_netif_common((n), netif_set_down, NULL)
#define netifapi_netif_set_default(n) netifapi_netif_common((n), netif_set_default, NULL)
#define netifapi_netif_set_link_up(n) netifapi_netif_common((n), netif_set_link_up, NULL)
#define netifapi_netif_set_link_down(n) netifapi_netif_common((n), netif_set_link_down, NULL)
#define netifapi_netif_remove(n) netifapi_netif_common((n), netif_remove, NULL)

/* The interface's name ("en0"-like, NETIF_NAMESIZE bytes with the zero),
 * or NULL with errno ENXIO. */
ORYN_API char *oryn_if_indextoname(unsigned int ifindex, char *ifname);
/* The index, or 0 when no interface has that name. */
ORYN_API unsigned int oryn_if_nametoindex(const char *ifname);

ORYN_EXTERN_C_END

#endif
