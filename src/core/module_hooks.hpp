// Entry points of other modules that the interface registry and the IPv4
// layer call. Each is declared here once; module_hooks.cpp holds a weak
// no-op stand-in for every one whose module is not built yet, which the
// module's own definition replaces when it lands (delete the stand-in then).
#pragma once

#include "oryn/arch.h"
#include "oryn/err.h"
#include "oryn/ip_addr.h"

struct pbuf;
struct netif;
struct igmp_group;

extern "C" {

// Link layer
ORYN_API err_t ethernet_input(struct pbuf *p, struct netif *netif);
ORYN_API err_t etharp_request(struct netif *netif, const ip4_addr_t *ipaddr);
ORYN_API void etharp_cleanup_netif(struct netif *netif);

// IPv6
ORYN_API err_t ip6_input(struct pbuf *p, struct netif *inp);
ORYN_API void nd6_restart_netif(struct netif *netif);
ORYN_API void nd6_cleanup_netif(struct netif *netif);
ORYN_API void nd6_adjust_mld_membership(struct netif *netif, int8_t addr_idx, uint8_t new_state);
ORYN_API void mld6_stop(struct netif *netif);
ORYN_API void mld6_report_groups(struct netif *netif);

// IGMP
ORYN_API err_t igmp_start(struct netif *netif);
ORYN_API err_t igmp_stop(struct netif *netif);
ORYN_API void igmp_report_groups(struct netif *netif);
ORYN_API struct igmp_group *igmp_lookfor_group(struct netif *ifp, const ip4_addr_t *addr);
ORYN_API void igmp_input(struct pbuf *p, struct netif *inp, const ip4_addr_t *dest);

// DHCP client and address conflict detection
ORYN_API void dhcp_network_changed_link_up(struct netif *netif);
ORYN_API void acd_addr_changed(struct netif *netif, const ip_addr_t *old_addr,
                               const ip_addr_t *new_addr);
ORYN_API void acd_link_down(struct netif *netif);

// IPv4 fragmentation and reassembly
ORYN_API struct pbuf *ip4_reass(struct pbuf *p);
ORYN_API err_t ip4_frag(struct pbuf *p, struct netif *netif, const ip4_addr_t *dest);

// Transports
ORYN_API void udp_input(struct pbuf *p, struct netif *inp);
ORYN_API void tcp_input(struct pbuf *p, struct netif *inp);
ORYN_API void tcp_trigger_input_pcb_close(void);
ORYN_API uint8_t raw_input(struct pbuf *p, struct netif *inp);
ORYN_API void tcp_netif_ip_addr_changed(const ip_addr_t *old_addr, const ip_addr_t *new_addr);
ORYN_API void udp_netif_ip_addr_changed(const ip_addr_t *old_addr, const ip_addr_t *new_addr);
ORYN_API void raw_netif_ip_addr_changed(const ip_addr_t *old_addr, const ip_addr_t *new_addr);

} // extern "C"

// Results of raw_input.
inline constexpr uint8_t kRawInNone = 0;
inline constexpr uint8_t kRawInEaten = 1;
inline constexpr uint8_t kRawInDelivered = 2;
