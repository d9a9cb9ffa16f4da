// IPv6 output of Ethernet interfaces: a multicast destination maps to
// 33:33 and the last four bytes of the group (RFC 2464 7); a unicast next
// hop's MAC comes from neighbour discovery (nd6_get_next_hop_addr_or_queue),
// which may hold the packet until the neighbour has answered.
#include "oryn/ethip6.h"

#include <cstdint>
#include <cstring>

#include "core/module_hooks.hpp"
#include "oryn/debug.h"
#include "oryn/ethernet.h"
#include "oryn/netif.h"
#include "oryn/pbuf.h"

extern "C" {

err_t ethip6_output(struct netif *netif, struct pbuf *q, const ip6_addr_t *ip6addr) {
    ORYN_ASSERT("netif != NULL", netif != nullptr);
    ORYN_ASSERT("q != NULL", q != nullptr);
    ORYN_ASSERT("ip6addr != NULL", ip6addr != nullptr);
    std::uint8_t a[16];
    std::memcpy(a, ip6addr->addr, sizeof a); // network order, first byte first
    eth_addr dest;
    if (a[0] == 0xff) {
        dest = eth_addr{{0x33, 0x33, a[12], a[13], a[14], a[15]}};
    } else {
        const std::uint8_t *hwaddr = nullptr;
        const err_t result = nd6_get_next_hop_addr_or_queue(netif, q, ip6addr, &hwaddr);
        if (result != ERR_OK) return result;
        if (hwaddr == nullptr) return ERR_OK; // queued until the neighbour answers
        std::memcpy(dest.addr, hwaddr, ETH_HWADDR_LEN);
    }
    eth_addr src;
    std::memcpy(src.addr, netif->hwaddr, ETH_HWADDR_LEN);
    return ethernet_output(netif, q, &src, &dest, ETHTYPE_IPV6);
}

} // extern "C"
