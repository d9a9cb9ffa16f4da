// Ethernet framing: received frames are checked, marked as link-level
// broadcast or multicast and dispatched by EtherType (no VLAN tag is
// recognised: a tagged frame is an unknown type); output prepends the
// header and hands the frame to the driver.
#include "oryn/ethernet.h"

#include "core/module_hooks.hpp"
#include "core/pbuf_bytes.hpp"
#include "netif/ethernet_wire.hpp"
#include "netif/txqueue.hpp"
#include "oryn/debug.h"
#include "oryn/etharp.h"
#include "oryn/ip4.h"
#include "oryn/netif.h"
#include "oryn/pbuf.h"
#include "oryn/stats.h"

extern "C" {

// Received destinations are compared with this all-ones address in ethernet_input to recognise a
// broadcast.
const struct eth_addr ethbroadcast = {{0xff, 0xff, 0xff, 0xff, 0xff, 0xff}};
const struct eth_addr ethzero = {{0, 0, 0, 0, 0, 0}};

// Each path either hands p to a protocol input function or frees it here. The result is ERR_OK
// even for a dropped frame, so a drop shows only in the counters, where the path keeps one.
err_t ethernet_input(struct pbuf *p, struct netif *netif) {
    // A frame must carry something behind its header.
    const auto hdr = oryn::eth::EthView::from(oryn::first_bytes(p));
    // A 14-byte first pbuf holds the header but no payload and is refused along with shorter ones;
    // 15 bytes pass.
    if (!hdr || p->len == oryn::eth::kHeaderLen) {
        STATS_INC(etharp.proterr);
        STATS_INC(etharp.drop);
        netif->mib2_counts.ifinerrors++;
        pbuf_free(p);
        return ERR_OK;
    }
    const std::uint16_t type = hdr->type();
    // dest and src point into the frame's own bytes, so they must not be used once p has been
    // handed on or freed.
    const std::uint8_t *dest = hdr->dest();
    [[maybe_unused]] const std::uint8_t *src = hdr->src();
    ORYN_DEBUGF(ETHARP_DEBUG | ORYN_DBG_TRACE,
                ("ethernet_input: dest:%02x:%02x:%02x:%02x:%02x:%02x, "
                 "src:%02x:%02x:%02x:%02x:%02x:%02x, type:%hx\n",
                 dest[0], dest[1], dest[2], dest[3], dest[4], dest[5], src[0], src[1], src[2],
                 src[3], src[4], src[5], type));
    // Only an unset index (0) is filled in; one stored earlier is kept.
    if (p->if_index == 0) p->if_index = netif_get_index(netif);

    // The flags go on before the dispatch because the handlers receive p with its Ethernet header
    // already removed. Bit 0 is set in 0x33, 0x01 and 0xff alike, so one test lets unicast frames
    // skip the comparisons.
    if (dest[0] & oryn::eth::kGroupBit) {
        // 33:33 is the IPv6 multicast prefix and 01:00:5e the IPv4 one. Another group address,
        // such as 01:80:c2:00:00:00, gets neither flag but is still dispatched by type.
        if ((dest[0] == 0x33 && dest[1] == 0x33) ||
            (dest[0] == 0x01 && dest[1] == 0x00 && dest[2] == 0x5e)) {
            p->flags |= PBUF_FL_LL_MCAST;
        } else if (oryn::eth::mac_equal(dest, ethbroadcast.addr)) {
            p->flags |= PBUF_FL_LL_BCAST;
        }
    }

    // Leaving by break means p is still owned here and is freed below; a case that has handed p on
    // must return instead, or p would be freed twice.
    switch (type) {
    case ETHTYPE_IP:
        if (!(netif->flags & NETIF_FLAG_ETHARP)) break;
        if (pbuf_remove_header(p, SIZEOF_ETH_HDR)) {
            ORYN_DEBUGF(ETHARP_DEBUG | ORYN_DBG_TRACE | ORYN_DBG_LEVEL_WARNING,
                        ("ethernet_input: IPv4 packet dropped, too short (%hu/%hu)\n", p->tot_len,
                         static_cast<std::uint16_t>(SIZEOF_ETH_HDR)));
            ORYN_DEBUGF(ETHARP_DEBUG | ORYN_DBG_TRACE, ("Can't move over header in packet"));
            break;
        }
        ip4_input(p, netif);
        return ERR_OK;
    case ETHTYPE_ARP:
        if (!(netif->flags & NETIF_FLAG_ETHARP)) break;
        if (pbuf_remove_header(p, SIZEOF_ETH_HDR)) {
            ORYN_DEBUGF(ETHARP_DEBUG | ORYN_DBG_TRACE | ORYN_DBG_LEVEL_WARNING,
                        ("ethernet_input: ARP response packet dropped, too short (%hu/%hu)\n",
                         p->tot_len, static_cast<std::uint16_t>(SIZEOF_ETH_HDR)));
            ORYN_DEBUGF(ETHARP_DEBUG | ORYN_DBG_TRACE, ("Can't move over header in packet"));
            STATS_INC(etharp.lenerr);
            STATS_INC(etharp.drop);
            break;
        }
        etharp_input(p, netif);
        return ERR_OK;
    case ETHTYPE_IPV6:
        // NETIF_FLAG_ETHARP is not consulted here: IPv6 next hops are resolved by neighbour
        // discovery, not ARP.
        if (pbuf_remove_header(p, SIZEOF_ETH_HDR)) {
            ORYN_DEBUGF(ETHARP_DEBUG | ORYN_DBG_TRACE | ORYN_DBG_LEVEL_WARNING,
                        ("ethernet_input: IPv6 packet dropped, too short (%hu/%hu)\n", p->tot_len,
                         static_cast<std::uint16_t>(SIZEOF_ETH_HDR)));
            break;
        }
        ip6_input(p, netif);
        return ERR_OK;
    default:
        STATS_INC(etharp.proterr);
        STATS_INC(etharp.drop);
        netif->mib2_counts.ifinunknownprotos++;
        break;
    }
    pbuf_free(p);
    return ERR_OK;
}

// p is not freed here, even on failure, and after success its payload starts at the Ethernet
// header.
err_t ethernet_output(struct netif *netif, struct pbuf *p, const struct eth_addr *src,
                      const struct eth_addr *dst, uint16_t eth_type) {
    if (pbuf_add_header(p, SIZEOF_ETH_HDR)) {
        ORYN_DEBUGF(ETHARP_DEBUG | ORYN_DBG_TRACE | ORYN_DBG_LEVEL_SERIOUS,
                    ("ethernet_output: could not allocate room for header.\n"));
        STATS_INC(link.lenerr);
        return ERR_BUFFER;
    }
    // emit takes the destination first, as on the wire, while this function takes src first; both
    // have the same type, so the compiler would not catch a swap.
    oryn::eth::emit(static_cast<std::uint8_t *>(p->payload), *dst, *src, eth_type);
    ORYN_ASSERT("netif->hwaddr_len must be 6 for ethernet_output!",
                netif->hwaddr_len == ETH_HWADDR_LEN);
    ORYN_DEBUGF(ETHARP_DEBUG | ORYN_DBG_TRACE,
                ("ethernet_output: sending packet %p\n", static_cast<void *>(p)));
    // The queue may keep a copy and send it later, so linkoutput need not have run when this
    // returns; the self-check build calls it directly.
    if constexpr (ORYN_SELFCHECK) {
        return netif->linkoutput(netif, p);
    } else {
        return oryn::txq::output(netif, p);
    }
}

} // extern "C"
