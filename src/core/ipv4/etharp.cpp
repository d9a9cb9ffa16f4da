// ARP for IPv4 over Ethernet: the resolver table shared by all interfaces,
// requests and replies, the packets waiting for a neighbour to resolve, and
// the IPv4 output of Ethernet interfaces. Read find_entry and update_entry
// first: every other path goes through them.
#include "oryn/etharp.h"

#include <array>
#include <cstring>

#include "core/ipv4/etharp_wire.hpp"
#include "core/module_hooks.hpp"
#include "core/memp_pool.hpp"
#include "core/pbuf_bytes.hpp"
#include "netif/ethernet_wire.hpp"
#include "oryn/debug.h"
#include "oryn/ip4.h"
#include "oryn/ip4_addr.h"
#include "oryn/memp.h"
#include "oryn/netif.h"
#include "oryn/pbuf.h"
#include "oryn/stats.h"
#include "oryn/sys.h"

namespace {

// Besides sizing the table, this value serves as the "none found" index in find_entry, since valid
// indices stop at kTableSize - 1.
constexpr int kTableSize = ARP_TABLE_SIZE;
static_assert(kTableSize <= 127, "entry indices must fit a signed byte");

// Without the ARP_QUEUE pool (self-check configuration) an entry holds at
// most one waiting packet; a newer one replaces it.
#if ORYN_ARP_QUEUEING
using EntryQueue = arp_queue_item *;
#else
using EntryQueue = pbuf *;
#endif

// One neighbour, keyed by address and interface together, so the same address seen on two
// interfaces takes two entries. Addresses stay in network byte order.
struct Entry {
    // Packets waiting for mac, owned by the entry. Only a pending entry gathers them: update_entry
    // sends them off as soon as the address is known.
    EntryQueue q;
    ip4_addr_t ip4;
    netif *nif;
    eth_addr mac;
    // Runs of etharp_tmr since the entry was created or last confirmed; static entries do not age.
    std::uint16_t age;
    std::uint8_t state;
};

struct EtharpState {
    std::array<Entry, kTableSize> table;
    // Index of the entry that last served an output. It is only a hint: the entry may have been
    // freed or reused since, so etharp_output checks it with entry_serves before using it.
    std::uint8_t last_hit;
};

// Zero initialisation leaves every entry empty, so last_hit starts at an entry that entry_serves
// rejects. Nothing here takes a lock; the functions for static entries assert that the caller
// holds the core lock.
EtharpState arp{};

// Tells whether mac may be used for sending. This relies on the order of the state values: empty
// and pending must sort below ETHARP_STATE_STABLE.
bool is_stable_or_static(const Entry &e) {
    return e.state >= ETHARP_STATE_STABLE; // STATIC sorts above the stable states
}
static_assert(ETHARP_STATE_STATIC > ETHARP_STATE_STABLE_REREQ2);

// This and the next two return the raw network-order word. Comparing, XOR and masking work on it
// as it is, as long as both sides are in that order.
std::uint32_t own_ip(const netif *nif) {
    return ip4_addr_get_u32(netif_ip4_addr(nif));
}
std::uint32_t own_mask(const netif *nif) {
    return ip4_addr_get_u32(netif_ip4_netmask(nif));
}
std::uint32_t own_gw(const netif *nif) {
    return ip4_addr_get_u32(netif_ip4_gw(nif));
}

// A view of the interface's own bytes, not a copy. It needs a six-byte hardware address, which
// update_entry and etharp_raw assert.
const eth_addr &own_mac(const netif *nif) {
    return *reinterpret_cast<const eth_addr *>(nif->hwaddr);
}

bool is_multicast(std::uint32_t a) {
    return (PP_NTOHL(a) & 0xF0000000UL) == 0xE0000000UL;
}
bool is_linklocal(std::uint32_t a) {
    return (PP_NTOHL(a) & 0xFFFF0000UL) == 0xA9FE0000UL;
}

// 0.0.0.0, a broadcast for the interface or a multicast group: never cached.
bool not_unicast(std::uint32_t a, const netif *nif) {
    return a == 0 || ip4_addr_isbroadcast_u32(a, nif) || is_multicast(a);
}

// A sender worth caching: a unicast hardware address (RFC 1812 3.3.2: never
// a broadcast or multicast one; nor zero) and an address on the link the
// packet came in on. Off-link senders are never next hops here and would
// only evict useful entries.
bool sender_may_be_cached(const netif *nif, std::uint32_t sender_ip, const eth_addr &mac) {
    // The lowest bit of the first byte marks a group address; ff:ff:ff:ff:ff:ff and
    // 01:00:5e:xx:xx:xx both have it set.
    const bool group = (mac.addr[0] & 0x01) != 0;
    const bool zero = oryn::eth::mac_equal(mac.addr, ethzero.addr);
    if (group || zero) return false;
    const bool on_link =
        ((sender_ip ^ own_ip(nif)) & own_mask(nif)) == 0 || is_linklocal(sender_ip);
    return on_link;
}

bool owned_by_us(std::uint32_t a) {
    if (a == 0) return false;
    for (netif *n = netif_list; n != nullptr; n = n->next) {
        if (own_ip(n) == a) return true;
    }
    return false;
}

void free_queue(Entry &e) {
#if ORYN_ARP_QUEUEING
    // The head moves on before the item goes back to its pool, because item->next must not be read
    // after memp_free.
    while (e.q != nullptr) {
        arp_queue_item *item = e.q;
        e.q = item->next;
        ORYN_ASSERT("r->packet != NULL", item->packet != nullptr);
        pbuf_free(item->packet);
        memp_free(MEMP_ARP_QUEUE, item);
    }
#else
    if (e.q != nullptr) {
        pbuf_free(e.q);
        e.q = nullptr;
    }
#endif
}

// Drops any waiting packets and then clears the whole entry. The queue has to go first, or the
// reset would lose the only pointer to it. find_entry depends on the cleared state being
// ETHARP_STATE_EMPTY.
void free_entry(int i) {
    Entry &e = arp.table[i];
    if (e.q != nullptr) {
        ORYN_DEBUGF(ETHARP_DEBUG | ORYN_DBG_TRACE,
                    ("etharp_free_entry: freeing entry %hu, packet queue %p.\n",
                     static_cast<std::uint16_t>(i), static_cast<void *>(e.q)));
        free_queue(e);
    }
    e = Entry{};
}

// One pass over the table (see the header of this file): an existing entry
// for `ip`, else an empty one, else (with TRY_HARD) the oldest recyclable.
int find_entry(const ip4_addr_t *ip, int flags, const netif *nif) {
    // Each index starts at kTableSize, meaning no candidate of that kind yet. Pending entries with
    // and without waiting packets are tracked apart because recycling the former loses packets.
    int empty = kTableSize;
    int old_stable = kTableSize, old_pending = kTableSize, old_queue = kTableSize;
    std::uint16_t age_stable = 0, age_pending = 0, age_queue = 0;

    for (int i = 0; i < kTableSize; i++) {
        const Entry &e = arp.table[i];
        // Only the first empty slot is remembered, and the scan goes on, since a match for the
        // address may still follow it.
        if (empty == kTableSize && e.state == ETHARP_STATE_EMPTY) {
            ORYN_DEBUGF(ETHARP_DEBUG, ("etharp_find_entry: found empty entry %d\n", i));
            empty = i;
        } else if (e.state != ETHARP_STATE_EMPTY) {
            // A null nif matches the address on any interface. A match is returned whatever its
            // state and flags, so callers must check for pending or static themselves.
            if (ip != nullptr && ip4_addr_get_u32(ip) == ip4_addr_get_u32(&e.ip4) &&
                (nif == nullptr || nif == e.nif)) {
                ORYN_DEBUGF(ETHARP_DEBUG | ORYN_DBG_TRACE,
                            ("etharp_find_entry: found matching entry %d\n", i));
                return i;
            }
            if (e.state == ETHARP_STATE_PENDING) {
                if (e.q != nullptr) {
                    // With >= an entry of age 0 can still become a candidate, and among equal ages
                    // the one with the higher index wins.
                    if (e.age >= age_queue) {
                        old_queue = i;
                        age_queue = e.age;
                    }
                } else if (e.age >= age_pending) {
                    old_pending = i;
                    age_pending = e.age;
                }
            } else if (e.state != ETHARP_STATE_STATIC) {
                if (e.age >= age_stable) {
                    old_stable = i;
                    age_stable = e.age;
                }
            }
        }
    }

    // ARP_FIND_ONLY fails here even when a slot is free, as it must not create entries. Without it
    // an empty slot is enough, and only a full table needs ARP_FIND_TRY_HARD.
    if ((flags & ARP_FIND_ONLY) || (empty == kTableSize && !(flags & ARP_FIND_TRY_HARD))) {
        ORYN_DEBUGF(ETHARP_DEBUG | ORYN_DBG_TRACE,
                    ("etharp_find_entry: no empty entry found and not allowed to recycle\n"));
        return -1;
    }

    int i;
    if (empty < kTableSize) {
        i = empty;
        ORYN_DEBUGF(ETHARP_DEBUG | ORYN_DBG_TRACE,
                    ("etharp_find_entry: selecting empty entry %d\n", i));
    } else {
        // The order goes by what is lost: a stable entry can be resolved again, a pending one
        // without packets loses only its request, and one with a queue loses the packets too.
        if (old_stable < kTableSize) {
            i = old_stable;
            ORYN_DEBUGF(ETHARP_DEBUG | ORYN_DBG_TRACE,
                        ("etharp_find_entry: selecting oldest stable entry %d\n", i));
            // Holds because update_entry empties the queue when it makes an entry stable, and
            // etharp_query queues only on entries that are not yet resolved.
            ORYN_ASSERT("arp_table[i].q == NULL", arp.table[i].q == nullptr);
        } else if (old_pending < kTableSize) {
            i = old_pending;
            ORYN_DEBUGF(
                ETHARP_DEBUG | ORYN_DBG_TRACE,
                ("etharp_find_entry: selecting oldest pending entry %d (without queue)\n", i));
        } else if (old_queue < kTableSize) {
            i = old_queue;
            ORYN_DEBUGF(ETHARP_DEBUG | ORYN_DBG_TRACE,
                        ("etharp_find_entry: selecting oldest pending entry %d, freeing packet "
                         "queue %p\n",
                         i, static_cast<void *>(arp.table[i].q)));
        } else {
            ORYN_DEBUGF(ETHARP_DEBUG | ORYN_DBG_TRACE,
                        ("etharp_find_entry: no empty or recyclable entries found\n"));
            return -1;
        }
        ORYN_ASSERT("i < ARP_TABLE_SIZE", i < kTableSize);
        free_entry(i);
    }

    // The slot is handed out still marked empty, with address, interface and age filled in. The
    // caller must set the state at once, or the next search would treat the slot as free; an empty
    // state is also how etharp_query recognises a new entry.
    Entry &e = arp.table[i];
    ORYN_ASSERT("arp_table[i].state == ETHARP_STATE_EMPTY", e.state == ETHARP_STATE_EMPTY);
    if (ip != nullptr) ip4_addr_copy(e.ip4, *ip);
    e.age = 0;
    e.nif = const_cast<netif *>(nif);
    return i;
}

// Sends without giving up the caller's reference to p, which is why flush_queue frees each packet
// after sending it.
err_t send_ip_frame(netif *nif, pbuf *p, const eth_addr &dst) {
    return ethernet_output(nif, p, &own_mac(nif), &dst, ETHTYPE_IP);
}

// Sends the packets that waited for entry `e`, in queue order.
void flush_queue(Entry &e) {
#if ORYN_ARP_QUEUEING
    while (e.q != nullptr) {
        arp_queue_item *item = e.q;
        // The item leaves the queue and returns to the pool before its packet is sent, so the
        // entry never points at a freed item. A failed send is not retried: the packet is freed
        // either way.
        e.q = item->next;
        pbuf *p = item->packet;
        memp_free(MEMP_ARP_QUEUE, item);
        send_ip_frame(e.nif, p, e.mac);
        pbuf_free(p);
    }
#else
    if (e.q != nullptr) {
        pbuf *p = e.q;
        e.q = nullptr;
        send_ip_frame(e.nif, p, e.mac);
        pbuf_free(p);
    }
#endif
}

// Records a confirmed address pair and releases the packets that waited for it. The flags go to
// find_entry and decide whether an unknown address may get an entry: with ARP_FIND_ONLY it returns
// ERR_NOMEM and the table stays as it was.
err_t update_entry(netif *nif, const ip4_addr_t *ip, const eth_addr &mac, int flags) {
    ORYN_ASSERT("netif->hwaddr_len == ETH_HWADDR_LEN", nif->hwaddr_len == ETH_HWADDR_LEN);
    ORYN_DEBUGF(ETHARP_DEBUG | ORYN_DBG_TRACE,
                ("etharp_update_arp_entry: %hu.%hu.%hu.%hu - %02hx:%02hx:%02hx:%02hx:%02hx:%02hx\n",
                 ip4_addr1_16(ip), ip4_addr2_16(ip), ip4_addr3_16(ip), ip4_addr4_16(ip),
                 static_cast<std::uint16_t>(mac.addr[0]), static_cast<std::uint16_t>(mac.addr[1]),
                 static_cast<std::uint16_t>(mac.addr[2]), static_cast<std::uint16_t>(mac.addr[3]),
                 static_cast<std::uint16_t>(mac.addr[4]), static_cast<std::uint16_t>(mac.addr[5])));
    if (not_unicast(ip4_addr_get_u32(ip), nif)) {
        ORYN_DEBUGF(
            ETHARP_DEBUG | ORYN_DBG_TRACE,
            ("etharp_update_arp_entry: will not add non-unicast IP address to ARP cache\n"));
        return ERR_ARG;
    }
    int i = find_entry(ip, flags, nif);
    if (i < 0) return ERR_NOMEM;

    Entry &e = arp.table[i];
    // With ARP_FIND_STATIC an existing dynamic or pending entry becomes static. Without it a
    // static entry is refused before its mac is touched, so received ARP packets cannot change it.
    if (flags & ARP_FIND_STATIC) {
        e.state = ETHARP_STATE_STATIC;
    } else if (e.state == ETHARP_STATE_STATIC) {
        return ERR_VAL;
    } else {
        e.state = ETHARP_STATE_STABLE;
    }
    e.nif = nif;
    e.mac = mac;
    ORYN_DEBUGF(
        ETHARP_DEBUG | ORYN_DBG_TRACE,
        ("etharp_update_arp_entry: updating stable entry %hd\n", static_cast<std::int16_t>(i)));
    e.age = 0;
    // Comes last because sending reads e.nif and e.mac, which must already hold the new values.
    flush_queue(e);
    return ERR_OK;
}

// One ARP packet out: 28 bytes behind an Ethernet header.
err_t etharp_raw(netif *nif, const eth_addr &eth_src, const eth_addr &eth_dst,
                 const eth_addr &sender_mac, std::uint32_t sender_ip, const eth_addr &target_mac,
                 std::uint32_t target_ip, std::uint16_t opcode) {
    // The frame's addresses and those inside the ARP packet are separate parameters, as they
    // differ in a request: the frame goes to a real destination while the target hardware address
    // in the packet is zero.
    pbuf *p = pbuf_alloc(PBUF_LAYER_LINK, SIZEOF_ETHARP_HDR, PBUF_HEAP);
    if (p == nullptr) {
        ORYN_DEBUGF(ETHARP_DEBUG | ORYN_DBG_TRACE | ORYN_DBG_LEVEL_SERIOUS,
                    ("etharp_raw: could not allocate pbuf for ARP request.\n"));
        STATS_INC(etharp.memerr);
        return ERR_NOMEM;
    }
    ORYN_ASSERT("check that first pbuf can hold struct etharp_hdr", p->len >= SIZEOF_ETHARP_HDR);
    ORYN_DEBUGF(ETHARP_DEBUG | ORYN_DBG_TRACE, ("etharp_raw: sending raw ARP packet.\n"));
    ORYN_ASSERT("netif->hwaddr_len must be the same as ETH_HWADDR_LEN for etharp!",
                nif->hwaddr_len == ETH_HWADDR_LEN);
    oryn::arp::emit(static_cast<std::uint8_t *>(p->payload), opcode, sender_mac, sender_ip,
                    target_mac, target_ip);
    // The driver's result is not ours to report: the request was handed on.
    ethernet_output(nif, p, &eth_src, &eth_dst, ETHTYPE_ARP);
    STATS_INC(etharp.xmit);
    // Releases our own reference whether or not the frame went out. The xmit counter likewise
    // counts packets handed on, not packets delivered.
    pbuf_free(p);
    return ERR_OK;
}

// Asks for the owner of ip, with hw_dst choosing who hears it: the broadcast address to find a
// neighbour, or a known mac to confirm one without disturbing the rest of the link.
err_t request_to(netif *nif, const ip4_addr_t *ip, const eth_addr &hw_dst) {
    return etharp_raw(nif, own_mac(nif), hw_dst, own_mac(nif), own_ip(nif), ethzero,
                      ip4_addr_get_u32(ip), ARP_REQUEST);
}

// Output through a stable or static entry; a stable entry in use is
// refreshed before it expires, first by unicast, then by broadcast.
err_t output_to_entry(netif *nif, pbuf *q, int i) {
    Entry &e = arp.table[i];
    ORYN_ASSERT("arp_table[arp_idx].state >= ETHARP_STATE_STABLE", is_stable_or_static(e));
    // Static entries need no refresh, and the two REREQ states mean a request went out recently,
    // so steady traffic does not cause one request per packet.
    if (e.state == ETHARP_STATE_STABLE) {
        // The broadcast age is tested first; in the other order the unicast branch would also
        // catch these older entries. If the request fails the state stays stable and the next
        // packet tries again.
        if (e.age >= ARP_AGE_REREQUEST_USED_BROADCAST) {
            if (etharp_request(nif, &e.ip4) == ERR_OK) e.state = ETHARP_STATE_STABLE_REREQ1;
        } else if (e.age >= ARP_AGE_REREQUEST_USED_UNICAST) {
            if (request_to(nif, &e.ip4, e.mac) == ERR_OK) e.state = ETHARP_STATE_STABLE_REREQ1;
        }
    }
    // The packet goes out with the known address at once; the refresh above does not hold it back.
    return send_ip_frame(nif, q, e.mac);
}

// The state has to be tested as well, because a pending entry already carries the address and
// interface but has no usable mac.
bool entry_serves(const Entry &e, const netif *nif, std::uint32_t ip) {
    return is_stable_or_static(e) && e.nif == nif && ip4_addr_get_u32(&e.ip4) == ip;
}

// Within one packet only the last buffer has len equal to tot_len. A further buffer behind such a
// one would be a second packet chained on, which cannot be queued as one.
void assert_single_packet(const pbuf *q) {
    for (const pbuf *p = q; p != nullptr; p = p->next) {
        ORYN_ASSERT("no packet queues allowed!", p->len != p->tot_len || p->next == nullptr);
    }
}

err_t queue_packet(Entry &e, int i, pbuf *q) {
    assert_single_packet(q);
    // Always a copy: the sender keeps its packet and may change or send it
    // again while this one waits (a UDP caller reuses theirs, volatile data
    // changes under us), and a reference would also keep its count above
    // one, which the output path refuses.
    pbuf *p = pbuf_clone(PBUF_LAYER_LINK, PBUF_HEAP, q);
    if (p == nullptr) STATS_INC(etharp.memerr);
    if (p == nullptr) {
        ORYN_DEBUGF(ETHARP_DEBUG | ORYN_DBG_TRACE,
                    ("etharp_query: could not queue a copy of PBUF_REF packet %p (out of memory)\n",
                     static_cast<void *>(q)));
        return ERR_NOMEM;
    }
#if ORYN_ARP_QUEUEING
    auto *item = static_cast<arp_queue_item *>(memp_malloc(MEMP_ARP_QUEUE));
    if (item == nullptr) {
        // The copy is not linked anywhere yet, so it has to be freed here.
        pbuf_free(p);
        ORYN_DEBUGF(ETHARP_DEBUG | ORYN_DBG_TRACE,
                    ("etharp_query: could not queue a copy of PBUF_REF packet %p (out of memory)\n",
                     static_cast<void *>(q)));
        return ERR_NOMEM;
    }
    item->next = nullptr;
    item->packet = p;
    // Counts the packets that were waiting before this one.
    int queued = 0;
    if (e.q == nullptr) {
        e.q = item;
    } else {
        arp_queue_item *last = e.q;
        queued = 1;
        while (last->next != nullptr) {
            last = last->next;
            queued++;
        }
        last->next = item;
    }
    // With a limit of 3 and three packets waiting, the new one makes four and queued is 3, so the
    // head is dropped and three remain. The new item is linked first, so the head is always an
    // older packet for any limit of at least 1.
    if (queued >= ARP_QUEUE_LEN) {
        // The queue is full: the oldest packet gives way to the newest.
        arp_queue_item *old = e.q;
        e.q = old->next;
        pbuf_free(old->packet);
        memp_free(MEMP_ARP_QUEUE, old);
    }
#else
    if (e.q != nullptr) pbuf_free(e.q);
    e.q = p;
#endif
    ORYN_DEBUGF(ETHARP_DEBUG | ORYN_DBG_TRACE,
                ("etharp_query: queued packet %p on ARP entry %hu\n", static_cast<void *>(q),
                 static_cast<std::uint16_t>(i)));
    return ERR_OK;
}

} // namespace

extern "C" {

err_t etharp_request(netif *nif, const ip4_addr_t *ipaddr) {
    ORYN_DEBUGF(ETHARP_DEBUG | ORYN_DBG_TRACE, ("etharp_request: sending ARP request.\n"));
    return request_to(nif, ipaddr, ethbroadcast);
}

#if ORYN_ACD
// The sender address is 0, so that neighbours do not store a mapping for an address that is only
// being tested.
err_t etharp_acd_probe(netif *nif, const ip4_addr_t *ipaddr) {
    return etharp_raw(nif, own_mac(nif), ethbroadcast, own_mac(nif), 0, ethzero,
                      ip4_addr_get_u32(ipaddr), ARP_REQUEST);
}

// Sender and target are both the announced address, so neighbours that already hold an entry for
// it can update their mapping.
err_t etharp_acd_announce(netif *nif, const ip4_addr_t *ipaddr) {
    return etharp_raw(nif, own_mac(nif), ethbroadcast, own_mac(nif), ip4_addr_get_u32(ipaddr),
                      ethzero, ip4_addr_get_u32(ipaddr), ARP_REQUEST);
}
#endif

// Run periodically; every age limit in this table is counted in its runs. It expires old entries,
// repeats the request for pending ones and moves the re-request states along.
void etharp_tmr(void) {
    ORYN_DEBUGF(ETHARP_DEBUG | ORYN_DBG_TRACE, ("etharp_timer\n"));
    for (int i = 0; i < kTableSize; i++) {
        Entry &e = arp.table[i];
        if (e.state == ETHARP_STATE_EMPTY || e.state == ETHARP_STATE_STATIC) continue;
        e.age++;
        // Pending entries have their own limit, so an address that does not answer gives back its
        // slot and its queued packets.
        if (e.age >= ARP_MAXAGE || (e.state == ETHARP_STATE_PENDING && e.age >= ARP_MAXPENDING)) {
            ORYN_DEBUGF(ETHARP_DEBUG | ORYN_DBG_TRACE,
                        ("etharp_timer: expired %s entry %d.\n",
                         e.state >= ETHARP_STATE_STABLE ? "stable" : "pending", i));
            free_entry(i);
        } else if (e.state == ETHARP_STATE_STABLE_REREQ1) {
            e.state = ETHARP_STATE_STABLE_REREQ2;
        } else if (e.state == ETHARP_STATE_STABLE_REREQ2) {
            e.state = ETHARP_STATE_STABLE;
        } else if (e.state == ETHARP_STATE_PENDING) {
            etharp_request(e.nif, &e.ip4);
        }
    }
}

// Drops every entry of the interface, static ones included, together with waiting packets, so that
// no entry keeps a pointer to it.
void etharp_cleanup_netif(netif *nif) {
    for (int i = 0; i < kTableSize; i++) {
        if (arp.table[i].state != ETHARP_STATE_EMPTY && arp.table[i].nif == nif) free_entry(i);
    }
}

err_t etharp_add_static_entry(const ip4_addr_t *ipaddr, eth_addr *ethaddr) {
    ORYN_ASSERT_CORE_LOCKED();
    ORYN_ASSERT("ipaddr != NULL", ipaddr != nullptr);
    ORYN_ASSERT("ethaddr != NULL", ethaddr != nullptr);
    ORYN_DEBUGF(
        ETHARP_DEBUG | ORYN_DBG_TRACE,
        ("etharp_add_static_entry: %hu.%hu.%hu.%hu - "
         "%02hx:%02hx:%02hx:%02hx:%02hx:%02hx\n",
         ip4_addr1_16(ipaddr), ip4_addr2_16(ipaddr), ip4_addr3_16(ipaddr), ip4_addr4_16(ipaddr),
         static_cast<std::uint16_t>(ethaddr->addr[0]), static_cast<std::uint16_t>(ethaddr->addr[1]),
         static_cast<std::uint16_t>(ethaddr->addr[2]), static_cast<std::uint16_t>(ethaddr->addr[3]),
         static_cast<std::uint16_t>(ethaddr->addr[4]),
         static_cast<std::uint16_t>(ethaddr->addr[5])));
    // The caller names no interface; routing picks the one the entry is bound to, so a route to
    // the address must exist already.
    netif *nif = ip4_route(ipaddr);
    if (nif == nullptr) return ERR_ROUTE;
    return update_entry(nif, ipaddr, *ethaddr, ARP_FIND_TRY_HARD | ARP_FIND_STATIC);
}

err_t etharp_remove_static_entry(const ip4_addr_t *ipaddr) {
    ORYN_ASSERT_CORE_LOCKED();
    ORYN_ASSERT("ipaddr != NULL", ipaddr != nullptr);
    ORYN_DEBUGF(ETHARP_DEBUG | ORYN_DBG_TRACE,
                ("etharp_remove_static_entry: %hu.%hu.%hu.%hu\n", ip4_addr1_16(ipaddr),
                 ip4_addr2_16(ipaddr), ip4_addr3_16(ipaddr), ip4_addr4_16(ipaddr)));
    // The null interface searches all of them. An unknown address gives ERR_NOMEM, a dynamic or
    // pending entry gives ERR_ARG and stays.
    int i = find_entry(ipaddr, ARP_FIND_ONLY, nullptr);
    if (i < 0) return ERR_NOMEM;
    if (arp.table[i].state != ETHARP_STATE_STATIC) return ERR_ARG;
    free_entry(i);
    return ERR_OK;
}

// Looks up without creating or requesting anything. On success the results point into the table
// itself, so they hold only until that entry is updated or freed; on -1 they are not written.
int etharp_find_addr(netif *nif, const ip4_addr_t *ipaddr, eth_addr **eth_ret,
                     const ip4_addr_t **ip_ret) {
    ORYN_ASSERT("eth_ret != NULL && ip_ret != NULL", eth_ret != nullptr && ip_ret != nullptr);
    int i = find_entry(ipaddr, ARP_FIND_ONLY, nif);
    if (i >= 0 && is_stable_or_static(arp.table[i])) {
        *eth_ret = &arp.table[i].mac;
        *ip_ret = &arp.table[i].ip4;
        return i;
    }
    return -1;
}

// For walking the table by index. A return of 0 can also mean an empty or pending slot, so a
// caller must go on through all indices and not stop at the first 0. The addresses returned are
// pointers into the table.
int etharp_get_entry(size_t i, ip4_addr_t **ipaddr, netif **nif, eth_addr **eth_ret) {
    ORYN_ASSERT("ipaddr != NULL", ipaddr != nullptr);
    ORYN_ASSERT("netif != NULL", nif != nullptr);
    ORYN_ASSERT("eth_ret != NULL", eth_ret != nullptr);
    if (i < static_cast<size_t>(kTableSize) && is_stable_or_static(arp.table[i])) {
        *ipaddr = &arp.table[i].ip4;
        *nif = arp.table[i].nif;
        *eth_ret = &arp.table[i].mac;
        return 1;
    }
    return 0;
}

void etharp_input(pbuf *p, netif *nif) {
    // The packet is ours to free even when the call is wrong.
    ORYN_ERROR("netif != NULL", nif != nullptr, {
        pbuf_free(p);
        return;
    });
    // The packet may be split across buffers or be cut short.
    oryn::PacketBytes<oryn::arp::kPacketLen> raw;
    const auto view = oryn::arp::ArpView::from(raw.at(p, 0, oryn::arp::kPacketLen));
    if (!view) {
        ORYN_DEBUGF(ETHARP_DEBUG | ORYN_DBG_TRACE | ORYN_DBG_LEVEL_WARNING,
                    ("etharp_input: packet dropped, too short (%hu/%hu)\n", p->tot_len,
                     static_cast<std::uint16_t>(SIZEOF_ETHARP_HDR)));
        STATS_INC(etharp.lenerr);
        STATS_INC(etharp.drop);
        pbuf_free(p);
        return;
    }
    const oryn::arp::ArpView &hdr = *view;
    if (!hdr.is_ipv4_over_ethernet()) {
        ORYN_DEBUGF(ETHARP_DEBUG | ORYN_DBG_TRACE | ORYN_DBG_LEVEL_WARNING,
                    ("etharp_input: packet dropped, wrong hw type, hwlen, proto, protolen or "
                     "ethernet type (%hu/%hu/%hu/%hu)\n",
                     hdr.hwtype(), static_cast<std::uint16_t>(hdr.hwlen()), hdr.proto(),
                     static_cast<std::uint16_t>(hdr.protolen())));
        STATS_INC(etharp.proterr);
        STATS_INC(etharp.drop);
        pbuf_free(p);
        return;
    }
    STATS_INC(etharp.recv);

    ip4_addr_t sender, target;
    ip4_addr_set_u32(&sender, hdr.sender_ip());
    ip4_addr_set_u32(&target, hdr.target_ip());
    const std::uint32_t me = own_ip(nif);
    const bool for_us = me != 0 && hdr.target_ip() == me;
    const bool from_us = me != 0 && hdr.sender_ip() == me;
    const eth_addr sender_mac = hdr.sender_mac();
    // Conflict detection sees every well-formed ARP packet before the cache.
    if constexpr (ORYN_ACD) acd_arp_seen(nif, &sender, &sender_mac, &target);

    if (owned_by_us(hdr.sender_ip())) {
        // Someone claims one of our addresses: never let it into the cache,
        // or our own traffic for that address would go to the claimant.
        if (!from_us || !oryn::eth::mac_equal(sender_mac.addr, own_mac(nif).addr)) {
            STATS_INC(etharp.drop);
        }
    } else if (sender_may_be_cached(nif, hdr.sender_ip(), sender_mac)) {
        update_entry(nif, &sender, sender_mac, for_us ? ARP_FIND_TRY_HARD : ARP_FIND_ONLY);
    }

    switch (hdr.opcode()) {
    case ARP_REQUEST:
        ORYN_DEBUGF(ETHARP_DEBUG | ORYN_DBG_TRACE, ("etharp_input: incoming ARP request\n"));
        if (for_us && !from_us) {
            etharp_raw(nif, own_mac(nif), sender_mac, own_mac(nif), me, sender_mac, hdr.sender_ip(),
                       ARP_REPLY);
        } else if (me == 0) {
            ORYN_DEBUGF(ETHARP_DEBUG | ORYN_DBG_TRACE,
                        ("etharp_input: we are unconfigured, ARP request ignored.\n"));
        } else {
            ORYN_DEBUGF(ETHARP_DEBUG | ORYN_DBG_TRACE,
                        ("etharp_input: ARP request was not for us.\n"));
        }
        break;
    case ARP_REPLY:
        ORYN_DEBUGF(ETHARP_DEBUG | ORYN_DBG_TRACE, ("etharp_input: incoming ARP reply\n"));
        break;
    default:
        ORYN_DEBUGF(ETHARP_DEBUG | ORYN_DBG_TRACE, ("etharp_input: ARP unknown opcode type %hd\n",
                                                    static_cast<std::int16_t>(hdr.opcode())));
        STATS_INC(etharp.err);
        break;
    }
    pbuf_free(p);
}

// Resolves ipaddr and, if q is given, sends it or queues a copy. The caller keeps its own
// reference to q in every case. With a null q it only sends a request.
err_t etharp_query(netif *nif, const ip4_addr_t *ipaddr, pbuf *q) {
    const std::uint32_t a = ip4_addr_get_u32(ipaddr);
    if (not_unicast(a, nif)) {
        ORYN_DEBUGF(ETHARP_DEBUG | ORYN_DBG_TRACE,
                    ("etharp_query: will not add non-unicast IP address to ARP cache\n"));
        return ERR_ARG;
    }
    int i = find_entry(ipaddr, ARP_FIND_TRY_HARD, nif);
    if (i < 0) {
        ORYN_DEBUGF(ETHARP_DEBUG | ORYN_DBG_TRACE, ("etharp_query: could not create ARP entry\n"));
        if (q != nullptr) {
            ORYN_DEBUGF(ETHARP_DEBUG | ORYN_DBG_TRACE, ("etharp_query: packet dropped\n"));
            STATS_INC(etharp.memerr);
        }
        return ERR_NOMEM;
    }
    Entry &e = arp.table[i];
    const bool is_new = e.state == ETHARP_STATE_EMPTY;
    if (is_new) {
        e.state = ETHARP_STATE_PENDING;
        e.nif = nif;
    }
    ORYN_ASSERT("arp_table[i].state == PENDING or STABLE",
                e.state == ETHARP_STATE_PENDING || is_stable_or_static(e));

    err_t result = ERR_OK;
    // An existing pending entry gets no extra request for each further packet, as etharp_tmr
    // repeats it. For a new entry with a packet a failed request is not reported: the packet is
    // still queued and the timer asks again.
    if (is_new || q == nullptr) {
        result = etharp_request(nif, ipaddr);
        if (result == ERR_OK && !is_new && q == nullptr && e.state == ETHARP_STATE_PENDING) {
            ORYN_DEBUGF(ETHARP_DEBUG | ORYN_DBG_TRACE, ("etharp_query: reset ctime for entry %hd\n",
                                                        static_cast<std::int16_t>(i)));
            // An explicit repeat of the query gives the pending entry its full waiting time again.
            e.age = 0;
        }
        if (q == nullptr) return result;
    }

    if (is_stable_or_static(e)) {
        arp.last_hit = static_cast<std::uint8_t>(i);
        return send_ip_frame(nif, q, e.mac);
    }
    return queue_packet(e, i, q);
}

// Picks the Ethernet destination for an IPv4 packet: broadcast and multicast addresses map
// directly, anything else goes through the table by its next hop. A packet whose next hop is not
// resolved yet is left to etharp_query.
err_t etharp_output(netif *nif, pbuf *q, const ip4_addr_t *ipaddr) {
    ORYN_ASSERT("netif != NULL", nif != nullptr);
    ORYN_ASSERT("q != NULL", q != nullptr);
    ORYN_ASSERT("ipaddr != NULL", ipaddr != nullptr);

    const std::uint32_t a = ip4_addr_get_u32(ipaddr);
    // Declared out here because dest may point to it until the send at the end.
    eth_addr mcast;
    const eth_addr *dest;
    if (ip4_addr_isbroadcast_u32(a, nif)) {
        dest = &ethbroadcast;
    } else if (is_multicast(a)) {
        // 01:00:5e and the low 23 bits of the group address.
        const auto *b = reinterpret_cast<const std::uint8_t *>(&a);
        mcast = eth_addr{{0x01, 0x00, 0x5e, static_cast<std::uint8_t>(b[1] & 0x7f), b[2], b[3]}};
        dest = &mcast;
    } else {
        ip4_addr_t hop = *ipaddr;
        if (((a ^ own_ip(nif)) & own_mask(nif)) != 0 && !is_linklocal(a)) {
            // Off-link: the interface's gateway is the next hop.
            if (own_gw(nif) == 0) return ERR_ROUTE;
            ip4_addr_set_u32(&hop, own_gw(nif));
        }
        const std::uint32_t h = ip4_addr_get_u32(&hop);
        // Packets in a row often share a next hop, so the last entry used is tried before the scan
        // of the table.
        if (entry_serves(arp.table[arp.last_hit], nif, h)) {
            STATS_INC(etharp.cachehit);
            return output_to_entry(nif, q, arp.last_hit);
        }
        for (int i = 0; i < kTableSize; i++) {
            if (entry_serves(arp.table[i], nif, h)) {
                arp.last_hit = static_cast<std::uint8_t>(i);
                return output_to_entry(nif, q, i);
            }
        }
        // The query is for the hop and not the final destination, so off-link packets wait on the
        // gateway's entry.
        return etharp_query(nif, &hop, q);
    }
    return send_ip_frame(nif, q, *dest);
}

} // extern "C"

#if ORYN_ARP_QUEUEING
// The pool queue_packet draws from, with one item for each waiting packet. When it runs dry, new
// packets are refused with ERR_NOMEM.
ORYN_MEMPOOL_DEFINE(ARP_QUEUE, sizeof(struct arp_queue_item))
#endif
