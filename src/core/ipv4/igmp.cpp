// IGMP host side (RFC 2236, answering RFC 3376 queries as a version 2
// host): each IGMP interface's group list, the first element always the
// all-systems group; reports on joining and when queried, leaves, and the
// 100 ms timer that sends scheduled reports. Read igmp_input first.
#include "oryn/igmp.h"

#include "core/memp_pool.hpp"
#include "core/module_hooks.hpp"
#include "core/pbuf_bytes.hpp"
#include "core/wire.hpp"
#include "oryn/debug.h"
#include "oryn/inet_chksum.h"
#include "oryn/ip.h"
#include "oryn/ip4.h"
#include "oryn/memp.h"
#include "oryn/netif.h"
#include "oryn/pbuf.h"
#include "oryn/stats.h"
#include "oryn/sys.h"

#include <cstring>

#if ORYN_IGMP

namespace {

// The 8-byte message (RFC 2236 2): type, max response time, checksum,
// group address. A version 3 query (RFC 3376 4.1) is 12 bytes and more
// with the same first 8.
constexpr uint16_t kOffType = 0;
constexpr uint16_t kOffMaxResp = 1;
constexpr uint16_t kOffChksum = 2;
// The address fills octets 4 to 7, which ends the 8-byte message. It is loaded and stored raw, in
// network byte order, so it compares directly with ip4_addr_t values.
constexpr uint16_t kOffGroup = 4;
constexpr uint16_t kV3QueryMinLen = 12;

// A router may not pass on a datagram with TTL 1 (ip4_forward lets it expire), so reports and
// leaves stay on the local link.
constexpr uint8_t kIgmpTtl = 1;
// RFC 2113 router alert, carried by every message sent (RFC 2236 2).
constexpr uint8_t kRouterAlert[4] = {0x94, 0x04, 0x00, 0x00};
constexpr uint16_t kJoinRepeatTicks = 5; // RFC 2236 3: repeat within the unsolicited interval
constexpr uint8_t kMaxUse = 0xFF;

// Both addresses are zero until igmp_init fills them, and the code below then just reads them.
// They serve all interfaces; the group lists hang on the interfaces themselves.
struct IgmpState {
    ip4_addr_t allsystems{};
    ip4_addr_t allrouters{};
};
IgmpState igmp_state;

// Returns the head of the interface's list, which is the all-systems record, or null before
// igmp_start and after igmp_stop. Code that wants the joined groups starts at the head's next and
// must know that the head exists.
struct igmp_group *groups_of(struct netif *netif) {
    return static_cast<struct igmp_group *>(netif_get_client_data(netif, NETIF_CLIENT_IGMP));
}

void trace_addr([[maybe_unused]] const ip4_addr_t *a) {
    ORYN_DEBUGF(IGMP_DEBUG, ("%hu.%hu.%hu.%hu", ip4_addr1_16(a), ip4_addr2_16(a), ip4_addr3_16(a),
                             ip4_addr4_16(a)));
}

// Passes a membership change to the driver so that its hardware filter can follow. The hook is
// optional; without one the group list alone decides what is accepted.
void mac_filter(struct netif *netif, const ip4_addr_t *group, netif_mac_filter_action action) {
    if (netif->igmp_mac_filter == nullptr) return;
    ORYN_DEBUGF(IGMP_DEBUG, (action == NETIF_ADD_MAC_FILTER ? "igmp: igmp_mac_filter(ADD "
                                                            : "igmp: igmp_mac_filter(DEL "));
    trace_addr(group);
    ORYN_DEBUGF(IGMP_DEBUG, (") on if %p\n", static_cast<void *>(netif)));
    netif->igmp_mac_filter(netif, group, action);
}

// Finds the group on the interface or makes a non-member record for it,
// inserted first (all-systems) or right after all-systems.
struct igmp_group *lookup_group(struct netif *ifp, const ip4_addr_t *addr) {
    // An existing record comes back with its state and use count untouched, so joining twice
    // shares one record and the list holds no address twice.
    if (struct igmp_group *g = igmp_lookfor_group(ifp, addr)) return g;
    auto *g = static_cast<struct igmp_group *>(memp_malloc(MEMP_IGMP_GROUP));
    if (g != nullptr) {
        // Zeroing gives use count 0, a stopped timer, reported_last 0 and a null next. The callers
        // rely on these to tell a fresh record from one in use.
        std::memset(g, 0, sizeof *g);
        ip4_addr_set(&g->group_addr, addr);
        g->state = IGMP_GROUP_NON_MEMBER;
        struct igmp_group *list = groups_of(ifp);
        // An empty list may take just the all-systems record, so igmp_start has to run on an
        // interface before the first join there.
        if (list == nullptr) {
            ORYN_ASSERT("igmp_lookup_group: first group must be allsystems",
                        ip4_addr_cmp(addr, &igmp_state.allsystems));
            netif_set_client_data(ifp, NETIF_CLIENT_IGMP, g);
        } else {
            ORYN_ASSERT("igmp_lookup_group: all except first group must not be allsystems",
                        !ip4_addr_cmp(addr, &igmp_state.allsystems));
            // Inserting behind the head leaves the client data pointer alone and keeps all-systems
            // first: with all-systems and A in the list, adding B gives all-systems, B, A.
            g->next = list->next;
            list->next = g;
        }
    }
    ORYN_DEBUGF(IGMP_DEBUG, ("igmp_lookup_group: %sallocated a new group with address ",
                             g != nullptr ? "" : "impossible to "));
    trace_addr(addr);
    ORYN_DEBUGF(IGMP_DEBUG, (" on if %p\n", static_cast<void *>(ifp)));
    return g;
}

// Takes the record out of the list without freeing it. The walk begins at the head's next, so the
// list must not be empty and the all-systems record cannot be removed here. A record that is not
// found changes nothing.
void unlink_group(struct netif *netif, struct igmp_group *g) {
    for (struct igmp_group **link = &groups_of(netif)->next; *link != nullptr;
         link = &(*link)->next) {
        if (*link == g) {
            *link = g->next;
            return;
        }
    }
}

// A report (to the group, RFC 2236 2) or a leave (to all-routers, RFC 2236
// 6), TTL 1, with router alert, from the interface's address.
void igmp_send(struct netif *netif, struct igmp_group *group, uint8_t type) {
    // ip4_add_header later puts the IP header and the option in front of this payload, so the
    // buffer must be allocated with headroom for them.
    struct pbuf *p = pbuf_alloc(PBUF_LAYER_TRANSPORT, IGMP_MINLEN, PBUF_HEAP);
    if (p == nullptr) {
        ORYN_DEBUGF(IGMP_DEBUG, ("igmp_send: not enough memory for igmp_send\n"));
        STATS_INC(igmp.memerr);
        return;
    }
    // The fields below are written through one pointer, so all 8 bytes must lie in the first
    // buffer.
    ORYN_ASSERT("igmp_send: check that first pbuf can hold struct igmp_msg", p->len >= IGMP_MINLEN);
    const ip4_addr_t *dest = nullptr;
    if (type == IGMP_V2_MEMB_REPORT) {
        dest = &group->group_addr;
        // Remembered so that igmp_leavegroup_netif knows a leave message is due. It stays set
        // until another host's report cancels a pending one of ours.
        group->reported_last = 1;
    } else if (type == IGMP_LEAVE_GROUP) {
        dest = &igmp_state.allrouters;
    }
    if (dest != nullptr) {
        auto *m = static_cast<uint8_t *>(p->payload);
        m[kOffType] = type;
        m[kOffMaxResp] = 0;
        // The checksum field must be zero while the sum is taken; the result then goes in as
        // computed, without a byte swap.
        oryn::store_raw<uint16_t>(m, kOffChksum, 0);
        oryn::store_raw<uint32_t>(m, kOffGroup, group->group_addr.addr);
        oryn::store_raw<uint16_t>(m, kOffChksum, inet_chksum(m, IGMP_MINLEN));
        STATS_INC(igmp.xmit);
        uint8_t ra[sizeof kRouterAlert];
        // The output call takes its options through a non-const pointer, so it gets a local copy
        // of the constant. With these 4 bytes the datagram is 20 + 4 + 8 = 32 bytes long.
        std::memcpy(ra, kRouterAlert, sizeof ra);
        // The interface is given, so ip4_route is not asked and the default multicast interface
        // cannot divert the message to another link. The result is not looked at: a lost report is
        // made good by the repeat or by the next query.
        ip4_output_if_opt(p, nullptr, dest, kIgmpTtl, 0, IP_PROTO_IGMP, netif, ra, sizeof ra);
    }
    // Output does not take over the buffer, so it is released here, also when the type matched
    // neither message and nothing was sent.
    pbuf_free(p);
}

// RFC 2236 3: a random delay up to the maximum response time, at least
// one tick; an earlier pending report stays.
void delay_report(struct igmp_group *g, uint16_t maxresp) {
    // Non-members are left alone. A member that is already waiting is rescheduled only for a
    // shorter limit: with 40 ticks left, a query allowing 100 changes nothing, while one allowing
    // 20 draws a new delay.
    if (g->state == IGMP_GROUP_IDLE ||
        (g->state == IGMP_GROUP_DELAYING && (g->timer == 0 || maxresp < g->timer))) {
        uint16_t t = 1;
        // Below 3 the draw could only end up as 1, and a limit of 0 would divide by zero. A limit
        // of 100 gives 1 to 99 ticks, which is under 10 seconds.
        if (maxresp >= 3) {
            t = static_cast<uint16_t>(oryn_port_rand() % maxresp);
            if (t == 0) t = 1;
        }
        g->timer = t;
        g->state = IGMP_GROUP_DELAYING;
    }
}

// RFC 3376 4.1.1: a max response code of 128 and more is a floating-point
// value; a version 2 host reads the code of a longer query that way too.
uint16_t v3_max_resp_ticks(uint8_t code) {
    // The two readings meet without a gap: 127 stands for itself, and 128 gives 16 << 3 = 128.
    if (code < 128) return code;
    const uint32_t mant = code & 0x0F;
    const uint32_t exp = (code >> 4) & 0x07;
    // The implied fifth bit makes the mantissa 16 to 31. Code 200 (0xC8) has mantissa 8 and
    // exponent 4, so 24 << 7 = 3072 ticks; the largest code, 255, gives 31 << 10 = 31744.
    const uint32_t v = (mant | 0x10) << (exp + 3);
    return static_cast<uint16_t>(v > 0xFFFF ? 0xFFFF : v);
}

// RFC 2236 9 / RFC 3376 4.1: queries come from a router on the link or,
// from a querier without an address yet, from 0.0.0.0; reports from hosts
// on the link. Anything else arrived from afar (or was spoofed).
bool source_on_link(const ip4_addr_t &src, const struct netif *inp) {
    // ip4_accept waives its own source check for the same case, a datagram to all-systems from
    // 0.0.0.0.
    if (ip4_addr_isany_val(src)) return true;
    if (ip4_addr_isany_val(*netif_ip4_addr(inp))) return false;
    return ip4_addr_netcmp(&src, netif_ip4_addr(inp), netif_ip4_netmask(inp)) != 0;
}

// Schedules reports and sends none itself; igmp_tmr does that when the delays run out. igmp_input
// has already found dest_group on this interface, which guarantees that the list has a head to
// dereference. The buffer stays with igmp_input.
void handle_query(struct netif *inp, const ip4_addr_t &dest, const uint8_t *m, uint16_t len,
                  struct igmp_group *dest_group) {
    const ip4_addr_t group_field{oryn::load_raw<uint32_t>(m, kOffGroup)};
    // The length tells the versions apart: code 200 means 200 ticks in an 8-byte query but 3072 in
    // one of 12 bytes or more.
    uint16_t maxresp = len >= kV3QueryMinLen ? v3_max_resp_ticks(m[kOffMaxResp]) : m[kOffMaxResp];
    if (ip4_addr_isany_val(group_field) && ip4_addr_cmp(&dest, &igmp_state.allsystems)) {
        ORYN_DEBUGF(IGMP_DEBUG, ("igmp_input: General IGMP_MEMB_QUERY on \"ALL SYSTEMS\" address "
                                 "(224.0.0.1) [igmp_maxresp=%i]\n",
                                 static_cast<int>(maxresp)));
        if (maxresp == 0) {
            STATS_INC(igmp.rx_v1);
            ORYN_DEBUGF(IGMP_DEBUG, ("igmp_input: got an all hosts query with time== 0 - this is "
                                     "V1 and not implemented - treat as v2\n"));
            maxresp = 10; // RFC 2236 4: a version 1 query means 10 seconds; ticks of 100 ms
        } else {
            STATS_INC(igmp.rx_general);
        }
        // Every group draws its own delay, which spreads the reports out. The walk skips the
        // all-systems record, whose membership is not reported.
        for (struct igmp_group *g = groups_of(inp)->next; g != nullptr; g = g->next)
            delay_report(g, maxresp);
        return;
    }
    if (!ip4_addr_isany_val(group_field)) {
        ORYN_DEBUGF(IGMP_DEBUG, ("igmp_input: IGMP_MEMB_QUERY to a specific group "));
        trace_addr(&group_field);
        struct igmp_group *g = dest_group;
        // A group-specific query can come to all-systems or to the group itself. In the first case
        // dest_group is the all-systems record, so the group has to be looked up from the message.
        if (ip4_addr_cmp(&dest, &igmp_state.allsystems)) {
            ORYN_DEBUGF(IGMP_DEBUG, (" using \"ALL SYSTEMS\" address (224.0.0.1) "
                                     "[igmp_maxresp=%i]\n",
                                     static_cast<int>(maxresp)));
            g = igmp_lookfor_group(inp, &group_field);
            if (g == nullptr) {
                STATS_INC(igmp.drop);
                return;
            }
        } else {
            ORYN_DEBUGF(IGMP_DEBUG, (" with the group address as destination "
                                     "[igmp_maxresp=%i]\n",
                                     static_cast<int>(maxresp)));
        }
        STATS_INC(igmp.rx_group);
        // A group-specific query for all-systems asks nothing of us.
        if (g != groups_of(inp)) delay_report(g, maxresp);
        return;
    }
    // What is left is a query that names no group but was not sent to all-systems; it is counted
    // and schedules nothing.
    STATS_INC(igmp.proterr);
}

} // namespace

extern "C" {

// Has to run before the first igmp_start: until then the all-systems address is zero, and the list
// heads and comparisons built on it would be wrong.
void igmp_init(void) {
    ORYN_DEBUGF(IGMP_DEBUG, ("igmp_init: initializing\n"));
    IP4_ADDR(&igmp_state.allsystems, 224, 0, 0, 1);
    IP4_ADDR(&igmp_state.allrouters, 224, 0, 0, 2);
}

err_t igmp_start(struct netif *netif) {
    ORYN_DEBUGF(IGMP_DEBUG,
                ("igmp_start: starting IGMP processing on if %p\n", static_cast<void *>(netif)));
    // A second start finds the record already there and just raises its use count, so the list is
    // not built twice.
    struct igmp_group *g = lookup_group(netif, &igmp_state.allsystems);
    if (g == nullptr) return ERR_NOMEM;
    // Idle and not non-member: the host belongs to all-systems from the start and sends no report
    // for it. Nothing below starts this record's timer.
    g->state = IGMP_GROUP_IDLE;
    if (g->use_count < kMaxUse) g->use_count++;
    mac_filter(netif, &igmp_state.allsystems, NETIF_ADD_MAC_FILTER);
    return ERR_OK;
}

// Drops the whole list whatever the use counts say, and sends no leave messages. Pending reports
// vanish with their records. An interface that was not started has an empty list and still gets
// ERR_OK.
err_t igmp_stop(struct netif *netif) {
    struct igmp_group *g = groups_of(netif);
    // Detached first, so that a filter hook looking up groups meanwhile finds none and not a
    // record about to be freed.
    netif_set_client_data(netif, NETIF_CLIENT_IGMP, nullptr);
    while (g != nullptr) {
        // Read before the record goes back to its pool, after which its next pointer may no longer
        // be used.
        struct igmp_group *next = g->next;
        mac_filter(netif, &g->group_addr, NETIF_DEL_MAC_FILTER);
        memp_free(MEMP_IGMP_GROUP, g);
        g = next;
    }
    return ERR_OK;
}

// Announces the joined groups again without waiting for a query. The reports go through
// delay_report with a limit of 5, so they leave after 1 to 4 ticks, and a longer pending delay is
// cut short.
void igmp_report_groups(struct netif *netif) {
    ORYN_DEBUGF(IGMP_DEBUG, ("igmp_report_groups: sending IGMP reports on if %p\n",
                             static_cast<void *>(netif)));
    struct igmp_group *g = groups_of(netif);
    if (g == nullptr) return;
    for (g = g->next; g != nullptr; g = g->next)
        delay_report(g, kJoinRepeatTicks);
}

// ip4_accept asks this too: a multicast datagram is taken when its destination has a record on the
// arrival interface. Adding or unlinking a record therefore opens or closes input for that
// address.
struct igmp_group *igmp_lookfor_group(struct netif *ifp, const ip4_addr_t *addr) {
    for (struct igmp_group *g = groups_of(ifp); g != nullptr; g = g->next) {
        if (ip4_addr_cmp(&g->group_addr, addr)) return g;
    }
    return nullptr;
}

// Takes over the buffer, with the IP header already removed, and frees it on each way out. The
// checks run from cheap to specific: length, checksum, source, then destination group.
void igmp_input(struct pbuf *p, struct netif *inp, const ip4_addr_t *dest) {
    ORYN_ASSERT_CORE_LOCKED();
    STATS_INC(igmp.recv);
    // The fixed 8 bytes wherever they lie in the chain; the checksum over
    // the whole message, however many buffers hold it.
    oryn::PacketBytes<IGMP_MINLEN> bytes;
    const auto head = bytes.at(p, 0, IGMP_MINLEN);
    if (p->tot_len < IGMP_MINLEN || head.empty()) {
        ORYN_DEBUGF(IGMP_DEBUG, ("igmp_input: length error\n"));
        STATS_INC(igmp.lenerr);
        pbuf_free(p);
        return;
    }
    // ip4_input records the source before delivery and clears it when it returns, so this function
    // must be called from within that path.
    const ip4_addr_t src = *ip4_current_src_addr();
    ORYN_DEBUGF(IGMP_DEBUG, ("igmp_input: message from "));
    trace_addr(&src);
    ORYN_DEBUGF(IGMP_DEBUG, (" to address "));
    trace_addr(dest);
    ORYN_DEBUGF(IGMP_DEBUG, (" on if %p\n", static_cast<void *>(inp)));
    if constexpr (ORYN_CHECKSUM_CHECK_INPUT) {
        // Summed with its checksum field included, an intact message gives 0.
        if (inet_chksum_pbuf(p) != 0) {
            ORYN_DEBUGF(IGMP_DEBUG, ("igmp_input: checksum error\n"));
            STATS_INC(igmp.chkerr);
            pbuf_free(p);
            return;
        }
    }
    if (!source_on_link(src, inp)) {
        ORYN_DEBUGF(IGMP_DEBUG, ("igmp_input: source not on the link\n"));
        STATS_INC(igmp.drop);
        pbuf_free(p);
        return;
    }
    struct igmp_group *group = igmp_lookfor_group(inp, dest);
    if (group == nullptr) {
        ORYN_DEBUGF(IGMP_DEBUG, ("igmp_input: IGMP frame not for us\n"));
        STATS_INC(igmp.drop);
        pbuf_free(p);
        return;
    }
    const uint8_t *m = head.data();
    switch (m[kOffType]) {
    case IGMP_MEMB_QUERY:
        // The total length can tell the query versions apart because ip4_parse has cut off
        // link-level fill. In an Ethernet frame padded to 46 bytes, a 32-byte datagram would
        // otherwise bring 8 + 14 = 22 bytes here and pass for version 3.
        handle_query(inp, *dest, m, p->tot_len, group);
        break;
    case IGMP_V2_MEMB_REPORT:
        ORYN_DEBUGF(IGMP_DEBUG, ("igmp_input: IGMP_V2_MEMB_REPORT\n"));
        STATS_INC(igmp.rx_report);
        // RFC 2236 3: another member answered; ours is not needed.
        if (group->state == IGMP_GROUP_DELAYING) {
            group->timer = 0;
            group->state = IGMP_GROUP_IDLE;
            // Another host now holds the role of last reporter, so leaving the group later sends
            // no leave message.
            group->reported_last = 0;
        }
        break;
    default:
        ORYN_DEBUGF(IGMP_DEBUG, ("igmp_input: unexpected msg %d in state %d on group %p on if %p\n",
                                 static_cast<int>(m[kOffType]), static_cast<int>(group->state),
                                 static_cast<void *>(group), static_cast<void *>(inp)));
        STATS_INC(igmp.proterr);
        break;
    }
    pbuf_free(p);
}

err_t igmp_joingroup_netif(struct netif *netif, const ip4_addr_t *groupaddr) {
    // The group lists and timers have no lock of their own; input, joins and leaves all change
    // them under the core lock.
    ORYN_ASSERT_CORE_LOCKED();
    // Reached from applications (socket options): noted, never fatal.
    ORYN_ERROR_NOTE("igmp_joingroup_netif: attempt to join non-multicast address",
                    ip4_addr_ismulticast(groupaddr), return ERR_VAL);
    ORYN_ERROR_NOTE("igmp_joingroup_netif: attempt to join allsystems address",
                    !ip4_addr_cmp(groupaddr, &igmp_state.allsystems), return ERR_VAL);
    ORYN_ERROR_NOTE("igmp_joingroup_netif: attempt to join on non-IGMP netif",
                    netif_is_flag_set(netif, NETIF_FLAG_IGMP), return ERR_VAL);
    struct igmp_group *g = lookup_group(netif, groupaddr);
    if (g == nullptr) {
        ORYN_DEBUGF(IGMP_DEBUG, ("igmp_joingroup_netif: Not enough memory to join to group\n"));
        return ERR_NOMEM;
    }
    // The use count is 8 bits: one more join would wrap it, and a later
    // leave would end a membership others still hold.
    if (g->use_count == kMaxUse) return ERR_VAL;
    if (g->state == IGMP_GROUP_NON_MEMBER) {
        ORYN_DEBUGF(IGMP_DEBUG, ("igmp_joingroup_netif: join to new group: "));
        trace_addr(groupaddr);
        ORYN_DEBUGF(IGMP_DEBUG, ("\n"));
        // The filter is opened once per membership, by the first join; later joins just raise the
        // use count.
        if (g->use_count == 0) mac_filter(netif, groupaddr, NETIF_ADD_MAC_FILTER);
        STATS_INC(igmp.tx_join);
        igmp_send(netif, g, IGMP_V2_MEMB_REPORT);
        // RFC 2236 3: the report is repeated once after a short delay.
        uint16_t t = static_cast<uint16_t>(oryn_port_rand() % kJoinRepeatTicks);
        // The draw is 0 to 4 and 0 would mean a stopped timer, so the repeat comes after 1 to 4
        // ticks, at most 400 ms.
        if (t == 0) t = 1;
        g->timer = t;
        g->state = IGMP_GROUP_DELAYING;
    } else {
        ORYN_DEBUGF(IGMP_DEBUG, ("igmp_joingroup_netif: join to group not in state "
                                 "IGMP_GROUP_NON_MEMBER\n"));
    }
    // Counted last, after all the error returns, so a failed join leaves no use behind. A report
    // that could not be sent does not fail the join.
    g->use_count++;
    return ERR_OK;
}

// A null or any-address ifaddr means all IGMP interfaces. The first failure ends the walk, and
// joins made before it stand.
err_t igmp_joingroup(const ip4_addr_t *ifaddr, const ip4_addr_t *groupaddr) {
    ORYN_ASSERT_CORE_LOCKED();
    ORYN_ERROR_NOTE("igmp_joingroup: attempt to join non-multicast address",
                    ip4_addr_ismulticast(groupaddr), return ERR_VAL);
    ORYN_ERROR_NOTE("igmp_joingroup: attempt to join allsystems address",
                    !ip4_addr_cmp(groupaddr, &igmp_state.allsystems), return ERR_VAL);
    // This is the result when no IGMP interface matches ifaddr.
    err_t err = ERR_VAL;
    struct netif *netif;
    NETIF_FOREACH(netif) {
        if (!netif_is_flag_set(netif, NETIF_FLAG_IGMP)) continue;
        if (ifaddr == nullptr || ip4_addr_isany(ifaddr) ||
            ip4_addr_cmp(netif_ip4_addr(netif), ifaddr)) {
            err = igmp_joingroup_netif(netif, groupaddr);
            if (err != ERR_OK) return err;
        }
    }
    return err;
}

err_t igmp_leavegroup_netif(struct netif *netif, const ip4_addr_t *groupaddr) {
    ORYN_ASSERT_CORE_LOCKED();
    ORYN_ERROR_NOTE("igmp_leavegroup_netif: attempt to leave non-multicast address",
                    ip4_addr_ismulticast(groupaddr), return ERR_VAL);
    ORYN_ERROR_NOTE("igmp_leavegroup_netif: attempt to leave allsystems address",
                    !ip4_addr_cmp(groupaddr, &igmp_state.allsystems), return ERR_VAL);
    ORYN_ERROR_NOTE("igmp_leavegroup_netif: attempt to leave on non-IGMP netif",
                    netif_is_flag_set(netif, NETIF_FLAG_IGMP), return ERR_VAL);
    struct igmp_group *g = igmp_lookfor_group(netif, groupaddr);
    if (g == nullptr) {
        ORYN_DEBUGF(IGMP_DEBUG, ("igmp_leavegroup_netif: not member of group\n"));
        return ERR_VAL;
    }
    ORYN_DEBUGF(IGMP_DEBUG, ("igmp_leavegroup_netif: Leaving group: "));
    trace_addr(groupaddr);
    ORYN_DEBUGF(IGMP_DEBUG, ("\n"));
    // Other users remain: with a count of 3 this leaves 2, and neither the network nor the driver
    // hears of it.
    if (g->use_count > 1) {
        g->use_count--;
        return ERR_OK;
    }
    // Once unlinked, the record is out of igmp_tmr's reach, so a pending report for it is not sent
    // after the leave.
    unlink_group(netif, g);
    // RFC 2236 3: only the host that sent the last report need say it left.
    if (g->reported_last) {
        ORYN_DEBUGF(IGMP_DEBUG, ("igmp_leavegroup_netif: sending leaving group\n"));
        STATS_INC(igmp.tx_leave);
        igmp_send(netif, g, IGMP_LEAVE_GROUP);
    }
    mac_filter(netif, groupaddr, NETIF_DEL_MAC_FILTER);
    // Freed last, because igmp_send above still reads the group address from the record.
    memp_free(MEMP_IGMP_GROUP, g);
    return ERR_OK;
}

// Unlike igmp_joingroup this goes on past failures, so that one interface without the group does
// not keep the others in it.
err_t igmp_leavegroup(const ip4_addr_t *ifaddr, const ip4_addr_t *groupaddr) {
    ORYN_ASSERT_CORE_LOCKED();
    ORYN_ERROR_NOTE("igmp_leavegroup: attempt to leave non-multicast address",
                    ip4_addr_ismulticast(groupaddr), return ERR_VAL);
    ORYN_ERROR_NOTE("igmp_leavegroup: attempt to leave allsystems address",
                    !ip4_addr_cmp(groupaddr, &igmp_state.allsystems), return ERR_VAL);
    err_t err = ERR_VAL;
    bool any_left = false;
    struct netif *netif;
    NETIF_FOREACH(netif) {
        if (!netif_is_flag_set(netif, NETIF_FLAG_IGMP)) continue;
        if (ifaddr == nullptr || ip4_addr_isany(ifaddr) ||
            ip4_addr_cmp(netif_ip4_addr(netif), ifaddr)) {
            err = igmp_leavegroup_netif(netif, groupaddr);
            any_left = any_left || err == ERR_OK;
        }
    }
    // One successful leave is enough: if the first interface leaves and the second was not a
    // member, err ends as ERR_VAL but the caller gets ERR_OK. With no success the last error is
    // returned.
    return any_left ? err_t{ERR_OK} : err;
}

void igmp_tmr(void) {
    struct netif *netif;
    NETIF_FOREACH(netif) {
        struct igmp_group *g = groups_of(netif);
        if (g == nullptr) continue;
        for (; g != nullptr; g = g->next) {
            // Zero means stopped and is tested before the decrement, so a stopped timer stays at
            // 0. A timer of 3 falls to 2, then 1, and the report goes out on the third call.
            if (g->timer == 0 || --g->timer != 0) continue;
            if (g->state != IGMP_GROUP_DELAYING ||
                ip4_addr_cmp(&g->group_addr, &igmp_state.allsystems)) {
                continue;
            }
            ORYN_DEBUGF(IGMP_DEBUG, ("igmp_timeout: report membership for group with address "));
            trace_addr(&g->group_addr);
            ORYN_DEBUGF(IGMP_DEBUG, (" on if %p\n", static_cast<void *>(netif)));
            // Back to idle, so the next query can schedule a fresh report.
            g->state = IGMP_GROUP_IDLE;
            STATS_INC(igmp.tx_report);
            igmp_send(netif, g, IGMP_V2_MEMB_REPORT);
        }
    }
}

} // extern "C"

// Group records come from this pool; when it is used up, lookup_group returns null and a start or
// join ends with ERR_NOMEM.
ORYN_MEMPOOL_DEFINE(IGMP_GROUP, sizeof(struct igmp_group))

#endif // ORYN_IGMP
