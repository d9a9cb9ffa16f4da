// IPv4 address conflict detection (RFC 5227): probe, announce, defend.
// Each interface keeps a list of the records its clients attached; the
// 100 ms timer walks them (acd_tmr), and ARP input shows every packet to
// them (acd_arp_seen). Outcomes reach the client through its callback.
#include "oryn/acd.h"

#include <cstdint>
#include <cstring>

#include "core/module_hooks.hpp"
#include "oryn/debug.h"
#include "oryn/etharp.h"
#include "oryn/netif.h"
#include "oryn/sys.h"

#if ORYN_ACD

namespace {

// Uniform in [low, low + span): the port's random source, never the C
// library's unseeded one.
std::uint16_t random_ticks(std::uint16_t low, std::uint16_t span) {
    return static_cast<std::uint16_t>(low + oryn_port_rand() % span);
}

bool mac_is_ours(const netif *nif, const eth_addr *mac) {
    return std::memcmp(mac->addr, nif->hwaddr, ETH_HWADDR_LEN) == 0;
}

// RFC 5227 2.1.1 and 2.4: a conflict sends the client to pick another
// address, and after ACD_MAX_CONFLICTS of them it waits before the next.
void on_conflict(netif *nif, acd *a) {
    ORYN_DEBUGF(
        ACD_DEBUG | ORYN_DBG_TRACE | ORYN_DBG_STATE,
        ("acd_handle_arp_conflict(): conflict on 0x%08x\n", static_cast<unsigned>(a->addr.addr)));
    if (a->conflicts < 255) a->conflicts++;
    if (a->conflicts >= ACD_MAX_CONFLICTS) {
        a->state = ACD_RATE_LIMIT;
        a->wait_ticks = ACD_RATE_LIMIT_TICKS;
        a->acd_conflict_callback(nif, ACD_ADDR_DECLINE);
        return;
    }
    a->state = ACD_OFF;
    a->acd_conflict_callback(nif, ACD_ADDR_DECLINE);
    // The DECLINE handler may have restarted or halted the record.
    if (a->state == ACD_OFF) a->acd_conflict_callback(nif, ACD_ADDR_RESTART);
}

void step(netif *nif, acd *a) {
    if (a->defend_hold > 0) a->defend_hold--;
    if (a->wait_ticks > 0) a->wait_ticks--;
    if (a->wait_ticks != 0) return;
    switch (a->state) {
    case ACD_PROBE_WAIT:
    case ACD_PROBING:
        a->state = ACD_PROBING;
        etharp_acd_probe(nif, &a->addr);
        ORYN_DEBUGF(ACD_DEBUG | ORYN_DBG_TRACE, ("acd_tmr() PROBING Sent Probe\n"));
        a->sent_count++;
        if (a->sent_count >= ACD_PROBE_NUM) {
            a->state = ACD_ANNOUNCE_WAIT;
            a->sent_count = 0;
            a->wait_ticks = ACD_ANNOUNCE_WAIT_TICKS;
        } else {
            a->wait_ticks =
                random_ticks(ACD_PROBE_MIN_TICKS, ACD_PROBE_MAX_TICKS - ACD_PROBE_MIN_TICKS);
        }
        break;
    case ACD_ANNOUNCE_WAIT:
    case ACD_ANNOUNCING:
        if (a->sent_count == 0) {
            a->state = ACD_ANNOUNCING;
            a->conflicts = 0;
        }
        etharp_acd_announce(nif, &a->addr);
        ORYN_DEBUGF(ACD_DEBUG | ORYN_DBG_TRACE, ("acd_tmr() ANNOUNCING Sent Announce\n"));
        a->wait_ticks = ACD_ANNOUNCE_INTERVAL_TICKS;
        a->sent_count++;
        if (a->sent_count >= ACD_ANNOUNCE_NUM) {
            a->state = ACD_ONGOING;
            a->sent_count = 0;
            a->wait_ticks = 0;
            a->acd_conflict_callback(nif, ACD_ADDR_OK);
        }
        break;
    case ACD_RATE_LIMIT:
        a->state = ACD_OFF;
        a->acd_conflict_callback(nif, ACD_ADDR_RESTART);
        break;
    default:
        break;
    }
}

} // namespace

extern "C" {

err_t acd_attach(struct netif *nif, struct acd *a, acd_conflict_callback_t callback) {
    ORYN_ASSERT("acd_conflict_callback != NULL", callback != nullptr);
    a->acd_conflict_callback = callback;
    for (acd *i = nif->acd_list; i != nullptr; i = i->next) {
        if (i == a) return ERR_OK;
    }
    a->next = nif->acd_list;
    nif->acd_list = a;
    return ERR_OK;
}

void acd_remove(struct netif *nif, struct acd *a) {
    for (acd **link = &nif->acd_list; *link != nullptr; link = &(*link)->next) {
        if (*link == a) {
            *link = a->next;
            a->next = nullptr;
            a->state = ACD_OFF;
            return;
        }
    }
    ORYN_DEBUGF(ACD_DEBUG | ORYN_DBG_TRACE, ("acd_remove(): acd not on list\n"));
}

err_t acd_begin(struct netif *nif, struct acd *a, const ip4_addr_t *ipaddr) {
    ORYN_UNUSED_ARG(nif);
    a->sent_count = 0;
    a->defend_hold = 0;
    a->addr = *ipaddr;
    a->state = ACD_PROBE_WAIT;
    a->wait_ticks = random_ticks(0, ACD_PROBE_WAIT_TICKS);
    ORYN_DEBUGF(ACD_DEBUG | ORYN_DBG_TRACE | ORYN_DBG_STATE,
                ("acd_begin(): probing 0x%08x\n", static_cast<unsigned>(ipaddr->addr)));
    return ERR_OK;
}

err_t acd_announce(struct netif *nif, struct acd *a, const ip4_addr_t *ipaddr) {
    ORYN_UNUSED_ARG(nif);
    a->sent_count = 0;
    a->defend_hold = 0;
    a->addr = *ipaddr;
    // The first announcement goes at the next tick.
    a->state = ACD_ANNOUNCE_WAIT;
    a->wait_ticks = 1;
    return ERR_OK;
}

err_t acd_halt(struct acd *a) {
    a->state = ACD_OFF;
    return ERR_OK;
}

void acd_link_down(struct netif *nif) {
    for (acd *a = nif->acd_list; a != nullptr; a = a->next)
        a->state = ACD_OFF;
}

void acd_tmr(void) {
    netif *nif;
    NETIF_FOREACH(nif) {
        for (acd *a = nif->acd_list; a != nullptr;) {
            acd *next = a->next; // a callback may unlink the record
            if (a->state != ACD_OFF) step(nif, a);
            a = next;
        }
    }
}

void acd_arp_seen(struct netif *nif, const ip4_addr_t *sender_ip, const struct eth_addr *sender_mac,
                  const ip4_addr_t *target_ip) {
    // Our own packets, looped back or reflected, are never a conflict.
    if (mac_is_ours(nif, sender_mac)) return;
    for (acd *a = nif->acd_list; a != nullptr;) {
        acd *next = a->next;
        const bool claims = ip4_addr_cmp(sender_ip, &a->addr);
        switch (a->state) {
        case ACD_ANNOUNCING:
        case ACD_ONGOING:
            if (!claims) break;
            // RFC 5227 2.4 (b): defend once, give up at a second conflict
            // within DEFEND_INTERVAL.
            if (a->defend_hold == 0) {
                ORYN_DEBUGF(
                    ACD_DEBUG | ORYN_DBG_TRACE | ORYN_DBG_STATE,
                    ("acd_arp_reply(): defending 0x%08x\n", static_cast<unsigned>(a->addr.addr)));
                a->defend_hold = ACD_DEFEND_INTERVAL_TICKS;
                etharp_acd_announce(nif, &a->addr);
            } else {
                on_conflict(nif, a);
            }
            break;
        case ACD_PASSIVE:
            if (!claims) break;
            a->state = ACD_OFF;
            a->acd_conflict_callback(nif, ACD_ADDR_DECLINE);
            break;
        case ACD_PROBE_WAIT:
        case ACD_PROBING:
        case ACD_ANNOUNCE_WAIT:
            // RFC 5227 2.1.1: the address in use, or another host probing
            // for it at the same time.
            if (claims || (ip4_addr_isany_val(*sender_ip) && ip4_addr_cmp(target_ip, &a->addr))) {
                on_conflict(nif, a);
            }
            break;
        default:
            break;
        }
        a = next;
    }
}

void acd_addr_changed(struct netif *nif, const ip_addr_t *old_addr, const ip_addr_t *new_addr) {
    if (old_addr == nullptr || new_addr == nullptr || !IP_IS_V4(old_addr) || !IP_IS_V4(new_addr))
        return;
    const ip4_addr_t *old4 = ip_2_ip4(old_addr);
    const ip4_addr_t *new4 = ip_2_ip4(new_addr);
    if (ip4_addr_isany_val(*old4) || ip4_addr_isany_val(*new4)) return;
    if (!ip4_addr_islinklocal(old4) || ip4_addr_islinklocal(new4)) return;
    for (acd *a = nif->acd_list; a != nullptr;) {
        acd *next = a->next;
        if (ip4_addr_cmp(&a->addr, old4)) {
            switch (a->state) {
            case ACD_PROBE_WAIT:
            case ACD_PROBING:
            case ACD_ANNOUNCE_WAIT:
            case ACD_RATE_LIMIT:
                a->state = ACD_OFF;
                a->acd_conflict_callback(nif, ACD_ADDR_DECLINE);
                break;
            case ACD_ANNOUNCING:
            case ACD_ONGOING:
                a->state = ACD_PASSIVE;
                break;
            default:
                break;
            }
        }
        a = next;
    }
}

} // extern "C"

#endif // ORYN_ACD
