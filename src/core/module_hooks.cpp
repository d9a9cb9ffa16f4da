// Stand-ins for the entry points of modules this configuration does not
// build (declared in module_hooks.hpp). Each group is compiled only while
// its module's constant is 0 and behaves like the module's absence: nothing
// to tell, nothing found, received packets dropped and counted. Pools of an
// absent module keep their row with a placeholder record size, so the pool
// indices stay the configuration's.
#include "core/module_hooks.hpp"

#include "core/memp_pool.hpp"
#include "oryn/debug.h"
#include "oryn/ip.h"
#include "oryn/netif.h"
#include "oryn/pbuf.h"
#include "oryn/stats.h"

extern "C" {

#if !ORYN_IPV6
err_t ip6_input(struct pbuf *p, struct netif *) {
    STATS_INC(ip6.drop);
    pbuf_free(p);
    return ERR_OK;
}
#endif

#if !ORYN_ND6
void nd6_restart_netif(struct netif *) {}
void nd6_cleanup_netif(struct netif *) {}
void nd6_adjust_mld_membership(struct netif *, int8_t, uint8_t) {}
// No neighbour is known, so a unicast next hop has no route.
err_t nd6_get_next_hop_addr_or_queue(struct netif *, struct pbuf *, const ip6_addr_t *,
                                     const uint8_t **hwaddrp) {
    *hwaddrp = nullptr;
    return ERR_ROUTE;
}
void nd6_tmr(void) {}
#endif

#if !ORYN_MLD6
void mld6_stop(struct netif *) {}
void mld6_report_groups(struct netif *) {}
// No group can be joined or left.
err_t mld6_joingroup(const ip6_addr_t *, const ip6_addr_t *) {
    return ERR_VAL;
}
err_t mld6_leavegroup(const ip6_addr_t *, const ip6_addr_t *) {
    return ERR_VAL;
}
err_t mld6_joingroup_netif(struct netif *, const ip6_addr_t *) {
    return ERR_VAL;
}
err_t mld6_leavegroup_netif(struct netif *, const ip6_addr_t *) {
    return ERR_VAL;
}
void mld6_tmr(void) {}
#endif

#if !ORYN_IP6_FRAG
void ip6_reass_tmr(void) {}
#endif

#if !ORYN_IGMP
void igmp_init(void) {}
err_t igmp_start(struct netif *) {
    return ERR_OK;
}
err_t igmp_stop(struct netif *) {
    return ERR_OK;
}
void igmp_report_groups(struct netif *) {}
struct igmp_group *igmp_lookfor_group(struct netif *, const ip4_addr_t *) {
    return nullptr;
}
void igmp_input(struct pbuf *p, struct netif *, const ip4_addr_t *) {
    STATS_INC(igmp.drop);
    pbuf_free(p);
}
// No group can be joined or left.
err_t igmp_joingroup(const ip4_addr_t *, const ip4_addr_t *) {
    return ERR_VAL;
}
err_t igmp_leavegroup(const ip4_addr_t *, const ip4_addr_t *) {
    return ERR_VAL;
}
err_t igmp_joingroup_netif(struct netif *, const ip4_addr_t *) {
    return ERR_VAL;
}
err_t igmp_leavegroup_netif(struct netif *, const ip4_addr_t *) {
    return ERR_VAL;
}
void igmp_tmr(void) {}
#endif

#if !ORYN_DHCP
void dhcp_network_changed_link_up(struct netif *) {}
void dhcp_coarse_tmr(void) {}
void dhcp_fine_tmr(void) {}
// Called by the port's configuration reader and its shutdown: no client
// runs, so there is nothing to switch, stop or free.
void dhcp_set_addr_check(uint8_t) {}
void dhcp_stop(struct netif *) {}
void dhcp_cleanup(struct netif *) {}
#endif

#if !ORYN_ACD
void acd_addr_changed(struct netif *, const ip_addr_t *, const ip_addr_t *) {}
void acd_link_down(struct netif *) {}
void acd_arp_seen(struct netif *, const ip4_addr_t *, const struct eth_addr *, const ip4_addr_t *) {
}
void acd_tmr(void) {}
#endif

#if !ORYN_DHCP6
void dhcp6_tmr(void) {}
#endif

#if !ORYN_DNS
// No resolver: a name is never found, the connection API's lookup fails.
void dns_init(void) {}
void dns_tmr(void) {}
err_t dns_gethostbyname_addrtype(const char *, ip_addr_t *,
                                 void (*)(const char *, const ip_addr_t *, void *), void *,
                                 uint8_t) {
    return ERR_VAL;
}
#endif

#if !ORYN_IP4_FRAG
// Without reassembly a fragment is an unsupported protocol feature: it is
// counted and dropped, never looked into.
struct pbuf *ip4_reass(struct pbuf *p) {
    ORYN_DEBUGF(IP_DEBUG | ORYN_DBG_LEVEL_SERIOUS,
                ("IP packet dropped since it was fragmented (reassembly not built).\n"));
    STATS_INC(ip.opterr);
    STATS_INC(ip.drop);
    MIB2_STATS_INC(ipinunknownprotos);
    pbuf_free(p);
    return nullptr;
}
// Without fragmentation a datagram longer than the MTU cannot leave.
err_t ip4_frag(struct pbuf *, struct netif *, const ip4_addr_t *) {
    MIB2_STATS_INC(ipfragfails);
    return ERR_VAL;
}
void ip_reass_tmr(void) {}
#endif

#if !ORYN_TCP
void tcp_netif_ip_addr_changed(const ip_addr_t *, const ip_addr_t *) {}
void tcp_tmr(void) {}
#endif

#if !ORYN_TCP_INPUT
void tcp_input(struct pbuf *p, struct netif *) {
    STATS_INC(tcp.drop);
    pbuf_free(p);
}
// Without input no segment is ever being processed.
void tcp_trigger_input_pcb_close(void) {}
#endif

#if !ORYN_RAW
uint8_t raw_input(struct pbuf *, struct netif *) {
    return kRawInNone;
}
void raw_netif_ip_addr_changed(const ip_addr_t *, const ip_addr_t *) {}
#endif

} // extern "C"

#if !ORYN_TCP
// No control blocks: the TCP timer never runs, nothing is queued out of order.
bool oryn::tcp_lists_busy() {
    return false;
}
void oryn::tcp_free_first_ooseq() {}
void oryn::tcp_icmp_unreach(std::uint8_t, std::uint16_t, std::span<const std::uint8_t>) {}
#endif

// ---- pools of absent modules, with placeholder record sizes -------------------
#if ORYN_MEMP_RAW_PCB && !ORYN_RAW
ORYN_MEMPOOL_DEFINE(RAW_PCB, 80) // struct raw_pcb
#endif
#if !ORYN_TCP
ORYN_MEMPOOL_DEFINE(TCP_PCB, 272)       // struct tcp_pcb
ORYN_MEMPOOL_DEFINE(TCP_PCB_LISTEN, 96) // struct tcp_pcb_listen
ORYN_MEMPOOL_DEFINE(TCP_SEG, 48)        // struct tcp_seg
#endif
#if ORYN_MEMP_ALTCP_PCB && !ORYN_ALTCP
ORYN_MEMPOOL_DEFINE(ALTCP_PCB, 96) // struct altcp_pcb
#endif
#if !ORYN_NETDB
ORYN_MEMPOOL_DEFINE(NETDB, 64) // a getaddrinfo result block
#endif
#if !ORYN_IP4_FRAG
ORYN_MEMPOOL_DEFINE(REASSDATA, 56) // struct ip_reassdata
ORYN_MEMPOOL_DEFINE(FRAG_PBUF, 64) // IPv4 fragment reference pbuf
#endif
#if !ORYN_IGMP
ORYN_MEMPOOL_DEFINE(IGMP_GROUP, 48) // struct igmp_group
#endif
#if !ORYN_ND6
ORYN_MEMPOOL_DEFINE(ND6_QUEUE, 16) // struct nd6_q_entry
#endif
#if !ORYN_IP6_FRAG
ORYN_MEMPOOL_DEFINE(IP6_REASSDATA, 72) // struct ip6_reassdata
#endif
#if !ORYN_MLD6
ORYN_MEMPOOL_DEFINE(MLD6_GROUP, 48) // struct mld_group
#endif
