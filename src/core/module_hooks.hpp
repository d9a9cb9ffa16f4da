// The module seam: entry points of protocol modules that the interface
// registry, the IP layers, Ethernet and the timer table call, each declared
// here once. A module is built when its constant in the options header is 1
// (include/oryn/config/*.h). While it is 0, module_hooks.cpp holds an
// ordinary stand-in for each of its entry points, compiled only then, and
// the stand-in stays inside the library (not exported). Both directions of
// a mistake fail to link: a module that lands while its stand-in is still
// compiled defines the name twice, a constant set to 0 without a stand-in
// leaves it undefined.
#pragma once

#include <cstdint>
#include <span>

#include "oryn/arch.h"
#include "oryn/err.h"
#include "oryn/ip_addr.h"

struct pbuf;
struct netif;
struct igmp_group;
struct eth_addr;

// Exported when the module is built, hidden while its stand-in serves.
#define ORYN_ENTRY(built) ORYN_ENTRY_I(built)
#define ORYN_ENTRY_I(built) ORYN_ENTRY_##built
#define ORYN_ENTRY_1 ORYN_API
#define ORYN_ENTRY_0

extern "C" {

// Link layer
ORYN_API err_t ethernet_input(struct pbuf *p, struct netif *netif);
ORYN_API err_t etharp_request(struct netif *netif, const ip4_addr_t *ipaddr);
ORYN_API void etharp_cleanup_netif(struct netif *netif);

// IPv6, neighbour discovery, MLD (the address helpers and text forms are
// always built: src/core/ipv6/ip6_addr.cpp)
ORYN_ENTRY(ORYN_IPV6) err_t ip6_input(struct pbuf *p, struct netif *inp);
ORYN_ENTRY(ORYN_ND6) void nd6_restart_netif(struct netif *netif);
ORYN_ENTRY(ORYN_ND6) void nd6_cleanup_netif(struct netif *netif);
ORYN_ENTRY(ORYN_ND6)
void nd6_adjust_mld_membership(struct netif *netif, int8_t addr_idx, uint8_t new_state);
// ERR_OK with *hwaddrp pointing at the next hop's link address (send now)
// or NULL (the packet was queued), else an error.
ORYN_ENTRY(ORYN_ND6)
err_t nd6_get_next_hop_addr_or_queue(struct netif *netif, struct pbuf *q, const ip6_addr_t *ip6addr,
                                     const uint8_t **hwaddrp);
ORYN_ENTRY(ORYN_MLD6) void mld6_stop(struct netif *netif);
ORYN_ENTRY(ORYN_MLD6) void mld6_report_groups(struct netif *netif);
// Group membership of applications (the connection API).
ORYN_ENTRY(ORYN_MLD6) err_t mld6_joingroup(const ip6_addr_t *srcaddr, const ip6_addr_t *groupaddr);
ORYN_ENTRY(ORYN_MLD6) err_t mld6_leavegroup(const ip6_addr_t *srcaddr, const ip6_addr_t *groupaddr);
ORYN_ENTRY(ORYN_MLD6)
err_t mld6_joingroup_netif(struct netif *netif, const ip6_addr_t *groupaddr);
ORYN_ENTRY(ORYN_MLD6)
err_t mld6_leavegroup_netif(struct netif *netif, const ip6_addr_t *groupaddr);

// IGMP
ORYN_ENTRY(ORYN_IGMP) void igmp_init(void);
ORYN_ENTRY(ORYN_IGMP) err_t igmp_start(struct netif *netif);
ORYN_ENTRY(ORYN_IGMP) err_t igmp_stop(struct netif *netif);
ORYN_ENTRY(ORYN_IGMP) void igmp_report_groups(struct netif *netif);
ORYN_ENTRY(ORYN_IGMP)
struct igmp_group *igmp_lookfor_group(struct netif *ifp, const ip4_addr_t *addr);
ORYN_ENTRY(ORYN_IGMP) void igmp_input(struct pbuf *p, struct netif *inp, const ip4_addr_t *dest);
// Group membership of applications (the connection API).
ORYN_ENTRY(ORYN_IGMP) err_t igmp_joingroup(const ip4_addr_t *ifaddr, const ip4_addr_t *groupaddr);
ORYN_ENTRY(ORYN_IGMP) err_t igmp_leavegroup(const ip4_addr_t *ifaddr, const ip4_addr_t *groupaddr);
ORYN_ENTRY(ORYN_IGMP)
err_t igmp_joingroup_netif(struct netif *netif, const ip4_addr_t *groupaddr);
ORYN_ENTRY(ORYN_IGMP)
err_t igmp_leavegroup_netif(struct netif *netif, const ip4_addr_t *groupaddr);

// DHCP client and address conflict detection
ORYN_ENTRY(ORYN_DHCP) void dhcp_network_changed_link_up(struct netif *netif);
ORYN_ENTRY(ORYN_ACD)
void acd_addr_changed(struct netif *netif, const ip_addr_t *old_addr, const ip_addr_t *new_addr);
ORYN_ENTRY(ORYN_ACD) void acd_link_down(struct netif *netif);
// Every ARP packet that passed the header check, before the cache sees it.
ORYN_ENTRY(ORYN_ACD)
void acd_arp_seen(struct netif *netif, const ip4_addr_t *sender_ip,
                  const struct eth_addr *sender_mac, const ip4_addr_t *target_ip);

// DNS resolver: servers learnt from DHCP (index 0 or 1; NULL unsets).
ORYN_ENTRY(ORYN_DNS) void dns_setserver(uint8_t numdns, const ip_addr_t *dnsserver);

// IPv4 fragmentation and reassembly
ORYN_ENTRY(ORYN_IP4_FRAG) struct pbuf *ip4_reass(struct pbuf *p);
ORYN_ENTRY(ORYN_IP4_FRAG)
err_t ip4_frag(struct pbuf *p, struct netif *netif, const ip4_addr_t *dest);

// Transports
ORYN_API void udp_input(struct pbuf *p, struct netif *inp);
ORYN_API void udp_netif_ip_addr_changed(const ip_addr_t *old_addr, const ip_addr_t *new_addr);
ORYN_ENTRY(ORYN_TCP_INPUT) void tcp_input(struct pbuf *p, struct netif *inp);
// Closing the connection whose segment is being processed: input frees it
// after its callbacks. Called by TCP itself; a seam entry while TCP input
// is not built.
ORYN_ENTRY(ORYN_TCP_INPUT) void tcp_trigger_input_pcb_close(void);
ORYN_ENTRY(ORYN_TCP)
void tcp_netif_ip_addr_changed(const ip_addr_t *old_addr, const ip_addr_t *new_addr);
ORYN_ENTRY(ORYN_RAW) uint8_t raw_input(struct pbuf *p, struct netif *inp);
ORYN_ENTRY(ORYN_RAW)
void raw_netif_ip_addr_changed(const ip_addr_t *old_addr, const ip_addr_t *new_addr);

// Public calls of the DHCP client and the resolver that the port layer and
// the connection API make: stand-ins when the module is switched off, and
// then not exported (a build without the module offers none of its calls)
ORYN_ENTRY(ORYN_DHCP) void dhcp_stop(struct netif *netif);
ORYN_ENTRY(ORYN_DHCP) void dhcp_cleanup(struct netif *netif);
ORYN_ENTRY(ORYN_DHCP) void dhcp_set_addr_check(uint8_t on);
ORYN_ENTRY(ORYN_DNS) void dns_init(void);
ORYN_ENTRY(ORYN_DNS)
err_t dns_gethostbyname_addrtype(const char *hostname, ip_addr_t *addr,
                                 void (*found)(const char *, const ip_addr_t *, void *),
                                 void *callback_arg, uint8_t dns_addrtype);

// Handlers of the cyclic timer table (src/core/timeouts.cpp)
ORYN_ENTRY(ORYN_TCP) void tcp_tmr(void);
ORYN_ENTRY(ORYN_IP4_FRAG) void ip_reass_tmr(void);
ORYN_API void etharp_tmr(void);
ORYN_ENTRY(ORYN_DHCP) void dhcp_coarse_tmr(void);
ORYN_ENTRY(ORYN_DHCP) void dhcp_fine_tmr(void);
ORYN_ENTRY(ORYN_ACD) void acd_tmr(void);
ORYN_ENTRY(ORYN_IGMP) void igmp_tmr(void);
ORYN_ENTRY(ORYN_DNS) void dns_tmr(void);
ORYN_ENTRY(ORYN_ND6) void nd6_tmr(void);
ORYN_ENTRY(ORYN_IP6_FRAG) void ip6_reass_tmr(void);
ORYN_ENTRY(ORYN_MLD6) void mld6_tmr(void);
ORYN_ENTRY(ORYN_DHCP6) void dhcp6_tmr(void);

} // extern "C"

namespace oryn {
// True while tcp_active_pcbs or tcp_tw_pcbs holds a control block: the
// on-demand TCP timer (row 0 of the cyclic table) keeps running then.
bool tcp_lists_busy();
// pbuf_free_ooseq after a pool shortage: walk the active control blocks
// and, at the first one that holds queued out-of-order segments, emit
//   ORYN_DEBUGF(PBUF_DEBUG | ORYN_DBG_TRACE,
//               ("pbuf_free_ooseq: freeing out-of-sequence pbufs\n"));
// free that queue with tcp_free_ooseq and stop: one call frees one control
// block's queue, the next shortage posts the next call.
void tcp_free_first_ooseq();
// A destination unreachable (`code`, the next-hop MTU of a fragmentation
// needed) about a TCP segment we sent: `quote` holds the IPv4 header it
// quotes and at least 8 bytes behind it (ICMP has checked no more).
void tcp_icmp_unreach(std::uint8_t code, std::uint16_t next_hop_mtu,
                      std::span<const std::uint8_t> quote);
} // namespace oryn

// Results of raw_input.
inline constexpr uint8_t kRawInNone = 0;
inline constexpr uint8_t kRawInEaten = 1;
inline constexpr uint8_t kRawInDelivered = 2;
