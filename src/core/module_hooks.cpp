// Weak stand-ins for entry points of modules that are not built yet (see
// module_hooks.hpp). Each behaves like the module's absence: nothing to
// tell, nothing found, received packets dropped and counted. A module that
// lands defines the real function and deletes its stand-in here.
#include "core/module_hooks.hpp"

#include "oryn/debug.h"
#include "oryn/ip.h"
#include "oryn/netif.h"
#include "oryn/pbuf.h"
#include "oryn/stats.h"
#include "oryn/tcpip.h"

#define ORYN_WEAK __attribute__((weak))

extern "C" {

ORYN_WEAK err_t ip6_input(struct pbuf *p, struct netif *) {
    STATS_INC(ip6.drop);
    pbuf_free(p);
    return ERR_OK;
}
ORYN_WEAK void nd6_restart_netif(struct netif *) {}
ORYN_WEAK void nd6_cleanup_netif(struct netif *) {}
ORYN_WEAK void nd6_adjust_mld_membership(struct netif *, int8_t, uint8_t) {}
ORYN_WEAK void mld6_stop(struct netif *) {}
ORYN_WEAK void mld6_report_groups(struct netif *) {}

ORYN_WEAK err_t igmp_start(struct netif *) {
    return ERR_OK;
}
ORYN_WEAK err_t igmp_stop(struct netif *) {
    return ERR_OK;
}
ORYN_WEAK void igmp_report_groups(struct netif *) {}
ORYN_WEAK struct igmp_group *igmp_lookfor_group(struct netif *, const ip4_addr_t *) {
    return nullptr;
}
ORYN_WEAK void igmp_input(struct pbuf *p, struct netif *, const ip4_addr_t *) {
    STATS_INC(igmp.drop);
    pbuf_free(p);
}

ORYN_WEAK void dhcp_network_changed_link_up(struct netif *) {}
ORYN_WEAK void acd_addr_changed(struct netif *, const ip_addr_t *, const ip_addr_t *) {}
ORYN_WEAK void acd_link_down(struct netif *) {}

// Without reassembly a fragment is an unsupported protocol feature: it is
// counted and dropped, never looked into.
ORYN_WEAK struct pbuf *ip4_reass(struct pbuf *p) {
    ORYN_DEBUGF(IP_DEBUG | ORYN_DBG_LEVEL_SERIOUS,
                ("IP packet dropped since it was fragmented (reassembly not built).\n"));
    STATS_INC(ip.opterr);
    STATS_INC(ip.drop);
    MIB2_STATS_INC(ipinunknownprotos);
    pbuf_free(p);
    return nullptr;
}
// Without fragmentation a datagram longer than the MTU cannot leave.
ORYN_WEAK err_t ip4_frag(struct pbuf *, struct netif *, const ip4_addr_t *) {
    MIB2_STATS_INC(ipfragfails);
    return ERR_VAL;
}

ORYN_WEAK uint8_t raw_input(struct pbuf *, struct netif *) {
    return kRawInNone;
}
ORYN_WEAK void raw_netif_ip_addr_changed(const ip_addr_t *, const ip_addr_t *) {}

} // extern "C"

// IPv6 text forms: nothing parses or prints until the IPv6 address module
// is built.
extern "C" {
ORYN_WEAK int ip6addr_aton(const char *, ip6_addr_t *) {
    return 0;
}
ORYN_WEAK char *ip6addr_ntoa_r(const ip6_addr_t *, char *, int) {
    return nullptr;
}
}
