// UDP: control blocks, binding with automatic ports, demultiplexing of
// received datagrams to the best-matching block, and sending with the right
// source address, TTL and checksum (UDP-Lite in the library configuration).
//
// The exported list udp_pcbs keeps its order (newest bound or last fully
// matched first). In front of it sits a small hash on the local port: each
// bucket chains the blocks whose port falls into it, in the order of
// udp_pcbs, so walking a bucket and skipping other ports visits exactly the
// blocks a walk of the whole list would consider, in the same order, and the
// cost of a datagram does not grow with the number of bound blocks.
// Read udp_input first.
#include "oryn/udp.h"

#include <array>
#include <cstring>
#include <optional>

#include "core/ipv4/ip4_wire.hpp"
#include "core/pbuf_bytes.hpp"
#include "core/udp_wire.hpp"
#include "core/memp_pool.hpp"
#include "oryn/debug.h"
#include "oryn/icmp.h"
#include "oryn/inet_chksum.h"
#include "oryn/ip.h"
#include "oryn/ip4.h"
#include "oryn/memp.h"
#include "oryn/netif.h"
#include "oryn/pbuf.h"
#include "oryn/stats.h"
#include "oryn/sys.h"

extern "C" {
struct udp_pcb *udp_pcbs;
}

namespace {

using oryn::udpw::UdpView;

constexpr std::size_t kBuckets = ORYN_UDP_HASH_BUCKETS;
static_assert(kBuckets != 0 && (kBuckets & (kBuckets - 1)) == 0, "a power of two");

// Without the IPv6 module (input, output, routing, ICMPv6) IPv6 blocks bind
// and match, but an IPv6 destination has no route.
constexpr bool kHaveIp6Layer = ORYN_IPV6;

constexpr std::uint16_t kMaxPayload = 0xFFFF - UDP_HLEN;

// Zero at start, so the whole record (the buckets above all) lies in .bss;
// the first key and port are set on first use.
struct UdpState {
    std::array<udp_pcb *, kBuckets> buckets;
    // Keys decrease toward the head of udp_pcbs from kFirstKey; 0 marks a
    // block that is not on the list.
    std::uint64_t next_key;
    std::uint16_t next_port;
};
constexpr std::uint64_t kFirstKey = std::uint64_t{1} << 62;

UdpState st;

std::size_t bucket_of(std::uint16_t port) {
    return port & (kBuckets - 1);
}

bool on_list(const udp_pcb *pcb) {
    return pcb->list_key != 0;
}

void bucket_insert(udp_pcb *pcb) {
    udp_pcb **link = &st.buckets[bucket_of(pcb->local_port)];
    while (*link != nullptr && (*link)->list_key < pcb->list_key)
        link = &(*link)->port_next;
    pcb->port_next = *link;
    *link = pcb;
}

void bucket_remove(udp_pcb *pcb) {
    for (udp_pcb **link = &st.buckets[bucket_of(pcb->local_port)]; *link != nullptr;
         link = &(*link)->port_next) {
        if (*link == pcb) {
            *link = pcb->port_next;
            pcb->port_next = nullptr;
            return;
        }
    }
}

void list_unlink(udp_pcb *pcb) {
    for (udp_pcb **link = &udp_pcbs; *link != nullptr; link = &(*link)->next) {
        if (*link == pcb) {
            *link = pcb->next;
            pcb->next = nullptr;
            return;
        }
    }
}

// Puts a block at the head of udp_pcbs (and of its bucket).
void list_push_front(udp_pcb *pcb) {
    pcb->next = udp_pcbs;
    udp_pcbs = pcb;
    if (st.next_key == 0) st.next_key = kFirstKey;
    pcb->list_key = --st.next_key;
    bucket_insert(pcb);
}

void move_to_front(udp_pcb *pcb) {
    list_unlink(pcb);
    bucket_remove(pcb);
    list_push_front(pcb);
}

bool port_in_use(std::uint16_t port) {
    for (udp_pcb *p = st.buckets[bucket_of(port)]; p != nullptr; p = p->port_next) {
        if (p->local_port == port) return true;
    }
    return false;
}

// The next free automatic port, or 0 when all 16384 are taken.
std::uint16_t new_port() {
    for (unsigned n = 0; n < UDP_LOCAL_PORT_RANGE_END - UDP_LOCAL_PORT_RANGE_START + 1; n++) {
        // Before udp_init the port is 0, below the range.
        st.next_port =
            st.next_port == UDP_LOCAL_PORT_RANGE_END || st.next_port < UDP_LOCAL_PORT_RANGE_START
                ? static_cast<std::uint16_t>(UDP_LOCAL_PORT_RANGE_START)
                : static_cast<std::uint16_t>(st.next_port + 1);
        if (!port_in_use(st.next_port)) return st.next_port;
    }
    return 0;
}

bool ip6_words_zero(const ip_addr_t &a) {
    const auto &w = a.u_addr.ip6.addr;
    return (w[0] | w[1] | w[2] | w[3]) == 0;
}

bool is_multicast(const ip_addr_t *a) {
    if (IP_IS_V6_VAL(*a)) {
        return (a->u_addr.ip6.addr[0] & PP_HTONL(0xff000000UL)) == PP_HTONL(0xff000000UL);
    }
    return ip4_addr_ismulticast(ip_2_ip4(a));
}

// Two local addresses on the same port that may not both be bound.
bool addresses_conflict(const ip_addr_t &a, const ip_addr_t &b) {
    if (a.type != b.type) return a.type == IPADDR_KIND_ANY || b.type == IPADDR_KIND_ANY;
    if (a.type == IPADDR_KIND_V4) {
        return a.u_addr.ip4.addr == b.u_addr.ip4.addr || a.u_addr.ip4.addr == 0 ||
               b.u_addr.ip4.addr == 0;
    }
    if (a.type == IPADDR_KIND_V6) {
        return ip_addr_cmp(&a, &b) || ip6_words_zero(a) || ip6_words_zero(b);
    }
    return true; // both are the wildcard
}

// The family of the block may send to or receive from `addr`.
bool family_matches(const udp_pcb *pcb, const ip_addr_t *addr) {
    return IP_IS_ANY_TYPE_VAL(pcb->local_ip) || pcb->local_ip.type == addr->type;
}

// Rule of local-address matching for a received datagram.
bool local_match(const udp_pcb *pcb, const netif *inp, bool broadcast) {
    if (pcb->bound_netif != NETIF_NO_INDEX &&
        pcb->bound_netif != netif_get_index(ip_current_input_netif())) {
        return false;
    }
    const bool v6 = ip_current_is_v6();
    if (!IP_IS_ANY_TYPE_VAL(pcb->local_ip) &&
        pcb->local_ip.type != (v6 ? IPADDR_KIND_V6 : IPADDR_KIND_V4)) {
        return false;
    }
    if (v6) {
        return ip6_words_zero(pcb->local_ip) ||
               (IP_IS_V6_VAL(pcb->local_ip) && ip_addr_cmp(&pcb->local_ip, ip_current_dest_addr()));
    }
    const ip4_addr_t *local = ip_2_ip4(&pcb->local_ip);
    const ip4_addr_t *dest = ip4_current_dest_addr();
    if (broadcast) {
        return ip4_addr_isany(local) || ip4_addr_islimitedbroadcast(dest) ||
               ip4_addr_netcmp(local, dest, netif_ip4_netmask(inp));
    }
    return ip4_addr_isany(local) || ip4_addr_cmp(local, dest);
}

bool bound_to_netif_addr(const udp_pcb *pcb, const netif *inp) {
    return IP_IS_V4_VAL(pcb->local_ip) &&
           ip4_addr_cmp(ip_2_ip4(&pcb->local_ip), netif_ip4_addr(inp));
}

[[maybe_unused]] std::uint16_t fold(std::uint32_t acc) {
    acc = (acc >> 16) + (acc & 0xFFFFU);
    acc = (acc >> 16) + (acc & 0xFFFFU);
    return static_cast<std::uint16_t>(acc);
}

void count_in_error() {
    STATS_INC(udp.drop);
    MIB2_STATS_INC(udpinerrors);
}

#if ORYN_DEBUG_MESSAGES
const char *addr_text(const ip_addr_t *a, char *buf) {
    return ipaddr_ntoa_r(a, buf, IPADDR_STRLEN_MAX) ? buf : "?";
}
#endif

void debug_print_header([[maybe_unused]] const UdpView &h) {
    ORYN_DEBUGF(UDP_DEBUG, ("UDP header:\n"));
    ORYN_DEBUGF(UDP_DEBUG, ("+-------------------------------+\n"));
    ORYN_DEBUGF(UDP_DEBUG, ("|     %5hu     |     %5hu     | (src port, dest port)\n", h.src_port(),
                            h.dest_port()));
    ORYN_DEBUGF(UDP_DEBUG, ("|     %5hu     |     0x%04hx    | (len, chksum)\n", h.length(),
                            static_cast<std::uint16_t>(oryn_ntohs(h.chksum_raw()))));
    ORYN_DEBUGF(UDP_DEBUG, ("+-------------------------------+\n"));
}

err_t sendto_if_src_impl(udp_pcb *pcb, pbuf *p, const ip_addr_t *dst_ip, std::uint16_t dst_port,
                         netif *nif, [[maybe_unused]] bool have_chksum,
                         [[maybe_unused]] std::uint16_t chksum, const ip_addr_t *src_ip);

err_t sendto_if_impl(udp_pcb *pcb, pbuf *p, const ip_addr_t *dst_ip, std::uint16_t dst_port,
                     netif *nif, bool have_chksum, std::uint16_t chksum) {
    ORYN_ERROR("udp_sendto_if: invalid pcb", pcb != nullptr, return ERR_ARG);
    ORYN_ERROR("udp_sendto_if: invalid pbuf", p != nullptr, return ERR_ARG);
    ORYN_ERROR("udp_sendto_if: invalid dst_ip", dst_ip != nullptr, return ERR_ARG);
    ORYN_ERROR("udp_sendto_if: invalid netif", nif != nullptr, return ERR_ARG);
    if (!family_matches(pcb, dst_ip)) return ERR_VAL;

    if (IP_IS_V6_VAL(*dst_ip)) {
        // Source selection belongs to the IPv6 layer.
        if constexpr (!kHaveIp6Layer) return ERR_ROUTE;
        if (ip6_words_zero(pcb->local_ip) || is_multicast(&pcb->local_ip)) return ERR_ROUTE;
        if (netif_get_ip6_addr_match(nif, ip_2_ip6(&pcb->local_ip)) < 0) return ERR_ROUTE;
        return sendto_if_src_impl(pcb, p, dst_ip, dst_port, nif, have_chksum, chksum,
                                  &pcb->local_ip);
    }
    const ip4_addr_t *local = ip_2_ip4(&pcb->local_ip);
    if (ip4_addr_isany(local) || ip4_addr_ismulticast(local)) {
        return sendto_if_src_impl(pcb, p, dst_ip, dst_port, nif, have_chksum, chksum,
                                  netif_ip_addr4(nif));
    }
    if (!ip4_addr_cmp(local, netif_ip4_addr(nif))) return ERR_ROUTE;
    return sendto_if_src_impl(pcb, p, dst_ip, dst_port, nif, have_chksum, chksum, &pcb->local_ip);
}

netif *route_for(const udp_pcb *pcb, const ip_addr_t *dst_ip) {
    if (pcb->bound_netif != NETIF_NO_INDEX) return netif_get_by_index(pcb->bound_netif);
    netif *nif = nullptr;
    if (is_multicast(dst_ip)) {
        if (pcb->mcast_ifindex != NETIF_NO_INDEX) {
            nif = netif_get_by_index(pcb->mcast_ifindex);
        } else if (IP_IS_V4_VAL(*dst_ip) && !ip4_addr_isany_val(pcb->mcast_ip4) &&
                   !ip4_addr_islimitedbroadcast(&pcb->mcast_ip4)) {
            nif = ip4_route(&pcb->mcast_ip4);
        }
    }
    if (nif == nullptr && !IP_IS_V6_VAL(*dst_ip)) nif = ip4_route(ip_2_ip4(dst_ip));
    return nif;
}

err_t sendto_impl(udp_pcb *pcb, pbuf *p, const ip_addr_t *dst_ip, std::uint16_t dst_port,
                  bool have_chksum, std::uint16_t chksum) {
    ORYN_ERROR("udp_sendto: invalid pcb", pcb != nullptr, return ERR_ARG);
    ORYN_ERROR("udp_sendto: invalid pbuf", p != nullptr, return ERR_ARG);
    ORYN_ERROR("udp_sendto: invalid dst_ip", dst_ip != nullptr, return ERR_ARG);
    if (!family_matches(pcb, dst_ip)) return ERR_VAL;
    ORYN_DEBUGF(UDP_DEBUG | ORYN_DBG_TRACE, ("udp_send\n"));
    netif *nif = route_for(pcb, dst_ip);
    if (nif == nullptr) {
#if ORYN_DEBUG_MESSAGES
        char buf[IPADDR_STRLEN_MAX];
        ORYN_DEBUGF(UDP_DEBUG, ("udp_send: No route to %s\n", addr_text(dst_ip, buf)));
#endif
        STATS_INC(udp.rterr);
        return ERR_ROUTE;
    }
    return sendto_if_impl(pcb, p, dst_ip, dst_port, nif, have_chksum, chksum);
}

// A block that sends before it was bound gets an automatic port.
err_t bind_before_send(udp_pcb *pcb) {
    if (pcb->local_port != 0) return ERR_OK;
    ORYN_DEBUGF(UDP_DEBUG | ORYN_DBG_TRACE, ("udp_send: not yet bound to a port, binding now\n"));
    const err_t err = udp_bind(pcb, &pcb->local_ip, 0);
    if (err != ERR_OK) {
        ORYN_DEBUGF(UDP_DEBUG | ORYN_DBG_TRACE | ORYN_DBG_LEVEL_SERIOUS,
                    ("udp_send: forced port bind failed\n"));
    }
    return err;
}

// Room for the header: in front of the caller's payload when its buffer
// has it, else a header pbuf chained in front (the caller keeps `p`).
pbuf *header_room(pbuf *p) {
    if (pbuf_add_header(p, UDP_HLEN) == 0) {
        ORYN_DEBUGF(UDP_DEBUG,
                    ("udp_send: added header in given pbuf %p\n", static_cast<void *>(p)));
        return p;
    }
    pbuf *q = pbuf_alloc(PBUF_LAYER_IP, UDP_HLEN, PBUF_HEAP);
    if (q == nullptr) {
        ORYN_DEBUGF(UDP_DEBUG | ORYN_DBG_TRACE | ORYN_DBG_LEVEL_SERIOUS,
                    ("udp_send: could not allocate header\n"));
        return nullptr;
    }
    if (p->tot_len != 0) pbuf_chain(q, p);
    ORYN_DEBUGF(UDP_DEBUG, ("udp_send: added header pbuf %p before given pbuf %p\n",
                            static_cast<void *>(q), static_cast<void *>(p)));
    return q;
}

#if ORYN_UDPLITE
// UDP-Lite: the coverage the block asks for, or 0 (the whole datagram)
// when it asks for an impossible one.
std::uint16_t lite_coverage(const udp_pcb *pcb, std::uint16_t datagram_len) {
    std::uint16_t cover = pcb->chksum_len_tx;
    if (cover < UDP_HLEN) {
        ORYN_DEBUGF(UDP_DEBUG, ("udp_send: UDP LITE pcb->chksum_len is illegal: %hu\n", cover));
        cover = 0;
    }
    return cover > datagram_len ? 0 : cover;
}
#endif

// The checksum of a plain datagram; 0 (none) only where the block turned
// checksums off over IPv4. The caller's sum of the payload, when given,
// saves summing it again.
std::uint16_t plain_chksum(const udp_pcb *pcb, pbuf *q, const ip_addr_t *src_ip,
                           const ip_addr_t *dst_ip, [[maybe_unused]] bool have_chksum,
                           [[maybe_unused]] std::uint16_t chksum) {
    if (!IP_IS_V6_VAL(*dst_ip) && (pcb->flags & UDP_FL_NOCHKSUM)) return 0;
    std::uint16_t sum;
#if ORYN_CHECKSUM_ON_COPY
    if (have_chksum) {
        // Pseudo-header and our 8 bytes, plus the caller's sum of the
        // payload, in ones'-complement arithmetic.
        const std::uint16_t head =
            ip_chksum_pseudo_partial(q, IP_PROTO_UDP, q->tot_len, UDP_HLEN, src_ip, dst_ip);
        sum = fold(std::uint32_t{head} + static_cast<std::uint16_t>(~chksum));
    } else
#endif
    {
        sum = ip_chksum_pseudo(q, IP_PROTO_UDP, q->tot_len, src_ip, dst_ip);
    }
    ORYN_DEBUGF(UDP_DEBUG, ("udp_send: UDP checksum 0x%04hx\n", sum == 0 ? 0xFFFF : sum));
    return sum == 0 ? 0xFFFF : sum;
}

// Writes the header in front of the datagram in `q`; returns the protocol
// number it goes out with.
std::uint8_t write_header(const udp_pcb *pcb, pbuf *q, const ip_addr_t *src_ip,
                          const ip_addr_t *dst_ip, std::uint16_t dst_port, bool have_chksum,
                          std::uint16_t chksum) {
    ORYN_ASSERT("check that first pbuf can hold struct udp_hdr", q->len >= UDP_HLEN);
    auto *h = static_cast<std::uint8_t *>(q->payload);
    ORYN_DEBUGF(UDP_DEBUG, ("udp_send: sending datagram of length %hu\n", q->tot_len));
#if ORYN_UDPLITE
    if (pcb->flags & UDP_FL_LITE) {
        ORYN_DEBUGF(UDP_DEBUG, ("udp_send: UDP LITE packet length %hu\n", q->tot_len));
        const std::uint16_t cover = lite_coverage(pcb, q->tot_len);
        oryn::udpw::emit(h, pcb->local_port, dst_port, cover);
        const std::uint16_t sum = ip_chksum_pseudo_partial(
            q, IP_PROTO_UDPLITE, q->tot_len, cover == 0 ? q->tot_len : cover, src_ip, dst_ip);
        oryn::udpw::set_chksum_raw(h, sum == 0 ? 0xFFFF : sum);
        return IP_PROTO_UDPLITE;
    }
#endif
    ORYN_DEBUGF(UDP_DEBUG, ("udp_send: UDP packet length %hu\n", q->tot_len));
    oryn::udpw::emit(h, pcb->local_port, dst_port, q->tot_len);
    oryn::udpw::set_chksum_raw(h, plain_chksum(pcb, q, src_ip, dst_ip, have_chksum, chksum));
    return IP_PROTO_UDP;
}

err_t sendto_if_src_impl(udp_pcb *pcb, pbuf *p, const ip_addr_t *dst_ip, std::uint16_t dst_port,
                         netif *nif, bool have_chksum, std::uint16_t chksum,
                         const ip_addr_t *src_ip) {
    ORYN_ASSERT_CORE_LOCKED();
    ORYN_ERROR("udp_sendto_if_src: invalid pcb", pcb != nullptr, return ERR_ARG);
    ORYN_ERROR("udp_sendto_if_src: invalid pbuf", p != nullptr, return ERR_ARG);
    ORYN_ERROR("udp_sendto_if_src: invalid dst_ip", dst_ip != nullptr, return ERR_ARG);
    ORYN_ERROR("udp_sendto_if_src: invalid src_ip", src_ip != nullptr, return ERR_ARG);
    ORYN_ERROR("udp_sendto_if_src: invalid netif", nif != nullptr, return ERR_ARG);
    if (!family_matches(pcb, dst_ip) || src_ip->type != dst_ip->type) return ERR_VAL;
    if (IP_IS_V6_VAL(*dst_ip) && !kHaveIp6Layer) return ERR_ROUTE;
    if (const err_t err = bind_before_send(pcb); err != ERR_OK) return err;
    if (p->tot_len > kMaxPayload) return ERR_NOMEM;

    // The caller keeps its packet and may send it again: whatever the
    // layers below put in front of it comes off once they return.
    void *const caller_payload = p->payload;
    const std::uint8_t caller_flags = p->flags;
    pbuf *q = header_room(p);
    if (q == nullptr) return ERR_NOMEM;
    const bool mcast = is_multicast(dst_ip);
    if (mcast && (pcb->flags & UDP_FL_MCAST_LOOP)) q->flags |= PBUF_FL_MCAST_LOOP;
    const std::uint8_t proto = write_header(pcb, q, src_ip, dst_ip, dst_port, have_chksum, chksum);

    const std::uint8_t ttl = mcast ? pcb->mcast_ttl : pcb->ttl;
    ORYN_DEBUGF(UDP_DEBUG,
                ("udp_send: ip_output_if (,,,,0x%02hx,)\n", static_cast<std::uint16_t>(proto)));
    err_t err = ip4_output_if_src(q, ip_2_ip4(src_ip), ip_2_ip4(dst_ip), ttl, pcb->tos, proto, nif);
    MIB2_STATS_INC(udpoutdatagrams);
    STATS_INC(udp.xmit);
    if (q != p) {
        pbuf_free(q); // releases its hold on the caller's payload
    } else {
        const auto added =
            static_cast<std::uint8_t *>(caller_payload) - static_cast<std::uint8_t *>(p->payload);
        if (added > 0) pbuf_remove_header(p, static_cast<std::size_t>(added));
        p->flags = caller_flags;
    }
    return err;
}

// The first block of the port's bucket placed after `key` (keys grow
// along a bucket), or none.
udp_pcb *bucket_next_after(std::uint16_t port, std::uint64_t key) {
    udp_pcb *m = st.buckets[bucket_of(port)];
    while (m != nullptr && m->list_key <= key)
        m = m->port_next;
    return m;
}

// The block of the port that holds place `key`, or none once it is removed
// (keys are never reused, also when its memory is).
udp_pcb *listed_at(std::uint16_t port, std::uint64_t key) {
    udp_pcb *m = bucket_next_after(port, key - 1);
    return m != nullptr && m->list_key == key && m->local_port == port ? m : nullptr;
}

// Every listener on the port other than `chosen` gets its own copy of a
// broadcast or multicast datagram. A callback may remove any block, not
// only its own, so the walk resumes by position key after each callback,
// never through a pointer kept across one; blocks bound meanwhile take
// places before the walk and get no copy.
void deliver_copies(const udp_pcb *chosen, pbuf *p, const netif *inp, bool broadcast,
                    std::uint16_t dest, std::uint16_t src) {
    udp_pcb *m = st.buckets[bucket_of(dest)];
    while (m != nullptr) {
        if (m == chosen || m->local_port != dest || m->recv == nullptr ||
            !local_match(m, inp, broadcast)) {
            m = m->port_next;
            continue;
        }
        const std::uint64_t key = m->list_key;
        pbuf *copy = pbuf_clone(PBUF_LAYER_RAW, PBUF_POOL, p);
        if (copy != nullptr) m->recv(m->recv_arg, m, copy, ip_current_src_addr(), src);
        m = bucket_next_after(dest, key);
    }
}

// A received datagram as input sees it.
struct Received {
    oryn::Parsed<UdpView> hdr; // in place, or in `split` when the first pbuf ends inside it
    oryn::PacketBytes<oryn::udpw::kHeaderLen> split;
    bool v6 = false;
    bool lite = false;
    bool broadcast = false;
};

bool current_is_udplite() {
    const auto ip4 = oryn::ip4w::Ip4View::current();
    return ip4 && ip4->proto() == IP_PROTO_UDPLITE;
}

// Parse: the header and its length field, into `rx`. The header is read
// wherever the chain holds it, so a datagram is taken (or answered with
// port unreachable) the same wherever a driver's first pbuf ends. Drops
// and counts what fails.
bool udp_parse(pbuf *p, Received &rx) {
    rx.v6 = ip_current_is_v6();
    rx.lite = !rx.v6 && current_is_udplite();
    rx.hdr = UdpView::from(rx.split.at(p, 0, oryn::udpw::kHeaderLen), p->tot_len,
                           rx.lite ? oryn::udpw::Kind::lite : oryn::udpw::Kind::plain);
    const auto &hdr = rx.hdr;
    if (!hdr) {
        ORYN_DEBUGF(UDP_DEBUG, ("udp_input: short UDP datagram or length not the datagram's "
                                "(%hu bytes) discarded\n",
                                p->tot_len));
        STATS_INC(udp.lenerr);
        count_in_error();
        pbuf_free(p);
        return false;
    }
    if (rx.lite && !ORYN_UDPLITE) {
        // IPv4 input hands protocol 136 here; this build has no UDP-Lite.
        STATS_INC(udp.proterr);
        STATS_INC(udp.drop);
        pbuf_free(p);
        return false;
    }
    rx.broadcast = !rx.v6 && ip4_addr_isbroadcast(ip4_current_dest_addr(), ip_current_netif());
    ORYN_DEBUGF(UDP_DEBUG, ("udp_input: received datagram of length %hu\n", p->tot_len));
    debug_print_header(*hdr);
#if ORYN_DEBUG_MESSAGES
    char b1[IPADDR_STRLEN_MAX], b2[IPADDR_STRLEN_MAX];
    ORYN_DEBUGF(UDP_DEBUG,
                ("udp (%s, %hu) <-- (%s, %hu)\n", addr_text(ip_current_dest_addr(), b1),
                 hdr->dest_port(), addr_text(ip_current_src_addr(), b2), hdr->src_port()));
#endif
    return true;
}

// Accept: the block that takes the datagram. A full match (remote port and
// address too) wins and moves to the head of the list; else the best
// unconnected candidate; else none.
udp_pcb *udp_demux(const Received &rx, const netif *inp) {
    const std::uint16_t src = rx.hdr->src_port();
    const std::uint16_t dest = rx.hdr->dest_port();
    const bool limited_bcast = rx.broadcast && ip4_addr_islimitedbroadcast(ip4_current_dest_addr());
    udp_pcb *uncon = nullptr;
    for (udp_pcb *pcb = st.buckets[bucket_of(dest)]; pcb != nullptr; pcb = pcb->port_next) {
        if (pcb->local_port != dest) continue;
#if ORYN_DEBUG_MESSAGES
        char b1[IPADDR_STRLEN_MAX], b2[IPADDR_STRLEN_MAX];
        ORYN_DEBUGF(UDP_DEBUG, ("pcb (%s, %hu) <-- (%s, %hu)\n", addr_text(&pcb->local_ip, b1),
                                pcb->local_port, addr_text(&pcb->remote_ip, b2), pcb->remote_port));
#endif
        if (!local_match(pcb, inp, rx.broadcast)) continue;
        if (!(pcb->flags & UDP_FL_CONNECTED)) {
            if (uncon == nullptr) {
                uncon = pcb;
            } else if (limited_bcast) {
                if (!bound_to_netif_addr(uncon, inp) && bound_to_netif_addr(pcb, inp)) uncon = pcb;
            } else if (!ip_addr_isany(&pcb->local_ip)) {
                uncon = pcb;
            }
        }
        if (pcb->remote_port == src && (ip_addr_isany(&pcb->remote_ip) ||
                                        ip_addr_cmp(&pcb->remote_ip, ip_current_src_addr()))) {
            if (udp_pcbs != pcb) {
                move_to_front(pcb);
            } else {
                STATS_INC(udp.cachehit);
            }
            return pcb;
        }
    }
    return uncon;
}

// Without a block, only a datagram to an address of the receiving
// interface is answered (port unreachable); others are freed silently.
bool addressed_to(netif *inp) {
    if (ip_current_is_v6()) {
        return netif_get_ip6_addr_match(inp, ip_2_ip6(ip_current_dest_addr())) >= 0;
    }
    return ip4_addr_cmp(netif_ip4_addr(inp), ip4_current_dest_addr());
}

// The checksum (UDP-Lite: its coverage too). The sums are skipped where
// received checksums are not verified (the fuzzing build), so generated
// input reaches the code behind them; the coverage is a length and always
// checked. Drops and counts a failure.
bool udp_chksum_ok(pbuf *p, const Received &rx) {
    ORYN_DEBUGF(UDP_DEBUG | ORYN_DBG_TRACE, ("udp_input: calculating checksum\n"));
    bool ok = true;
    if (rx.lite) {
        const auto cover = rx.hdr->coverage(p->tot_len);
        ok = cover.has_value();
        if constexpr (ORYN_CHECKSUM_CHECK_INPUT) {
            ok = ok && ip_chksum_pseudo_partial(p, IP_PROTO_UDPLITE, p->tot_len, *cover,
                                                ip_current_src_addr(), ip_current_dest_addr()) == 0;
        }
    } else if constexpr (ORYN_CHECKSUM_CHECK_INPUT) {
        if (rx.hdr->chksum_raw() != 0) {
            ok = ip_chksum_pseudo(p, IP_PROTO_UDP, p->tot_len, ip_current_src_addr(),
                                  ip_current_dest_addr()) == 0;
        } else if (rx.v6) {
            // RFC 8200 8.1: over IPv6 the checksum is mandatory; a zero
            // field is not "no checksum".
            ok = false;
        }
    }
    if (!ok) {
        ORYN_DEBUGF(UDP_DEBUG | ORYN_DBG_LEVEL_SERIOUS,
                    ("udp_input: UDP (or UDP Lite) datagram discarded due to failing checksum\n"));
        STATS_INC(udp.chkerr);
        count_in_error();
        pbuf_free(p);
    }
    return ok;
}

// Deliver: to the block, and with the reuse option a broadcast or
// multicast datagram also to a copy for every other listener on the port.
void udp_deliver(pbuf *p, const Received &rx, udp_pcb *pcb, const netif *inp) {
    MIB2_STATS_INC(udpindatagrams);
    const std::uint16_t src = rx.hdr->src_port();
    const std::uint16_t dest = rx.hdr->dest_port();
    if (ip_get_option(pcb, PCB_OPT_REUSEADDR) &&
        (rx.broadcast || is_multicast(ip_current_dest_addr()))) {
        const std::uint64_t chosen_key = pcb->list_key;
        deliver_copies(pcb, p, inp, rx.broadcast, dest, src);
        pcb = listed_at(dest, chosen_key);
        if (pcb == nullptr) {
            // A callback removed the chosen block.
            pbuf_free(p);
            return;
        }
    }
    if (pcb->recv != nullptr) {
        pcb->recv(pcb->recv_arg, pcb, p, ip_current_src_addr(), src);
    } else {
        pbuf_free(p);
    }
}

constexpr std::uint8_t kPacketFlags = PBUF_FL_LL_BCAST | PBUF_FL_LL_MCAST | PBUF_FL_MCAST_LOOP;

// Hides the header, which may end in a later pbuf: the pbufs it fills go,
// but the last one stays (perhaps empty) so an empty datagram still arrives.
// The new head takes over what the driver and the link marked on the old.
pbuf *hide_header(pbuf *p) {
    std::uint16_t left = UDP_HLEN;
    while (left >= p->len && p->next != nullptr) {
        pbuf *head = p;
        left = static_cast<std::uint16_t>(left - p->len);
        p = p->next;
        p->flags = static_cast<std::uint8_t>(p->flags | (head->flags & kPacketFlags));
        p->if_index = head->if_index;
        head->next = nullptr;
        pbuf_free(head);
    }
    if (pbuf_remove_header(p, left) != 0) {
        ORYN_ASSERT("pbuf_remove_header failed", false);
    }
    return p;
}

// No block for a datagram to us (its UDP header still in front): port
// unreachable, unless it went to a broadcast or multicast address.
void udp_no_port(pbuf *p, const Received &rx) {
    ORYN_DEBUGF(UDP_DEBUG | ORYN_DBG_TRACE, ("udp_input: not for us.\n"));
    if (!rx.broadcast && !is_multicast(ip_current_dest_addr())) {
        // Put the IP header back: the error quotes the offending datagram.
        pbuf_header_force(p, static_cast<std::int16_t>(ip_current_header_tot_len()));
        if (!rx.v6) icmp_dest_unreach(p, ICMP_DUR_PORT);
        // (IPv6 answers with ICMPv6 port unreachable once that layer exists.)
    }
    STATS_INC(udp.proterr);
    STATS_INC(udp.drop);
    MIB2_STATS_INC(udpnoports);
    pbuf_free(p);
}

} // namespace

extern "C" {

void udp_init(void) {
    st.next_port = static_cast<std::uint16_t>((oryn_port_rand() & 0xFFFFU) | 0xC000U);
}

struct udp_pcb *udp_new(void) {
    ORYN_ASSERT_CORE_LOCKED();
    auto *pcb = static_cast<udp_pcb *>(memp_malloc(MEMP_UDP_PCB));
    if (pcb == nullptr) return nullptr;
    std::memset(pcb, 0, sizeof *pcb);
    pcb->ttl = UDP_TTL;
    pcb->mcast_ttl = UDP_TTL;
    ip_addr_set_zero_type(&pcb->local_ip, IPADDR_KIND_V4);
    ip_addr_set_zero_type(&pcb->remote_ip, IPADDR_KIND_V4);
    return pcb;
}

struct udp_pcb *udp_new_ip_type(uint8_t type) {
    udp_pcb *pcb = udp_new();
    if (pcb != nullptr) {
        IP_SET_TYPE_VAL(pcb->local_ip, type);
        IP_SET_TYPE_VAL(pcb->remote_ip, type);
    }
    return pcb;
}

void udp_remove(struct udp_pcb *pcb) {
    ORYN_ASSERT_CORE_LOCKED();
    ORYN_ERROR("udp_remove: invalid pcb", pcb != nullptr, return );
    if (on_list(pcb)) {
        list_unlink(pcb);
        bucket_remove(pcb);
    }
    memp_free(MEMP_UDP_PCB, pcb);
}

err_t udp_bind(struct udp_pcb *pcb, const ip_addr_t *ipaddr, uint16_t port) {
    ORYN_ASSERT_CORE_LOCKED();
    ORYN_ERROR("udp_bind: invalid pcb", pcb != nullptr, return ERR_ARG);
    if (ipaddr == nullptr) ipaddr = IP4_ADDR_ANY;
    // Copy first: `ipaddr` may point at the block's own local address.
    ip_addr_t addr = *ipaddr;
    // A link-local IPv6 address without zone would take the zone of the
    // interface that IPv6 routing chooses; without the IPv6 layer it stays.

    if (port == 0) {
        port = new_port();
        if (port == 0) {
            ORYN_DEBUGF(UDP_DEBUG, ("udp_bind: out of free UDP ports\n"));
            return ERR_USE;
        }
    } else {
        for (udp_pcb *o = st.buckets[bucket_of(port)]; o != nullptr; o = o->port_next) {
            if (o == pcb || o->local_port != port) continue;
            if (ip_get_option(pcb, PCB_OPT_REUSEADDR) && ip_get_option(o, PCB_OPT_REUSEADDR)) {
                continue;
            }
            if (addresses_conflict(o->local_ip, addr)) {
                ORYN_DEBUGF(UDP_DEBUG | ORYN_DBG_LEVEL_WARNING,
                            ("udp_bind: local port %hu already bound by another pcb\n", port));
                return ERR_USE;
            }
        }
    }

    pcb->local_ip = addr;
    if (on_list(pcb)) {
        // Rebinding keeps the block's place in the list; only its bucket
        // may change.
        bucket_remove(pcb);
        pcb->local_port = port;
        bucket_insert(pcb);
    } else {
        pcb->local_port = port;
        list_push_front(pcb);
    }
#if ORYN_DEBUG_MESSAGES
    char buf[IPADDR_STRLEN_MAX];
    ORYN_DEBUGF(
        UDP_DEBUG | ORYN_DBG_TRACE | ORYN_DBG_STATE,
        ("udp_bind: bound to %s, port %hu)\n", addr_text(&pcb->local_ip, buf), pcb->local_port));
#endif
    return ERR_OK;
}

void udp_bind_netif(struct udp_pcb *pcb, const struct netif *netif) {
    ORYN_ASSERT_CORE_LOCKED();
    ORYN_ERROR("udp_bind_netif: invalid pcb", pcb != nullptr, return );
    pcb->bound_netif = netif != nullptr ? netif_get_index(netif) : NETIF_NO_INDEX;
}

err_t udp_connect(struct udp_pcb *pcb, const ip_addr_t *ipaddr, uint16_t port) {
    ORYN_ASSERT_CORE_LOCKED();
    ORYN_ERROR("udp_connect: invalid pcb", pcb != nullptr, return ERR_ARG);
    ORYN_ERROR("udp_connect: invalid ipaddr", ipaddr != nullptr, return ERR_ARG);
    if (pcb->local_port == 0) {
        err_t err = udp_bind(pcb, &pcb->local_ip, 0);
        if (err != ERR_OK) return err;
    }
    pcb->remote_ip = *ipaddr;
    pcb->remote_port = port;
    pcb->flags |= UDP_FL_CONNECTED;
#if ORYN_DEBUG_MESSAGES
    char buf[IPADDR_STRLEN_MAX];
    ORYN_DEBUGF(UDP_DEBUG | ORYN_DBG_TRACE | ORYN_DBG_STATE,
                ("udp_connect: connected to %s, port %hu)\n", addr_text(&pcb->remote_ip, buf),
                 pcb->remote_port));
#endif
    if (!on_list(pcb)) list_push_front(pcb);
    return ERR_OK;
}

void udp_disconnect(struct udp_pcb *pcb) {
    ORYN_ASSERT_CORE_LOCKED();
    ORYN_ERROR("udp_disconnect: invalid pcb", pcb != nullptr, return );
    if (IP_IS_ANY_TYPE_VAL(pcb->local_ip)) {
        ip_addr_set_zero_type(&pcb->remote_ip, IPADDR_KIND_ANY);
    } else {
        ip_addr_set_zero_type(&pcb->remote_ip,
                              IP_IS_V6_VAL(pcb->remote_ip) ? IPADDR_KIND_V6 : IPADDR_KIND_V4);
    }
    pcb->remote_port = 0;
    pcb->bound_netif = NETIF_NO_INDEX;
    pcb->flags &= static_cast<std::uint8_t>(~UDP_FL_CONNECTED);
}

void udp_recv(struct udp_pcb *pcb, udp_recv_fn recv, void *recv_arg) {
    ORYN_ASSERT_CORE_LOCKED();
    ORYN_ERROR("udp_recv: invalid pcb", pcb != nullptr, return );
    pcb->recv = recv;
    pcb->recv_arg = recv_arg;
}

err_t udp_send(struct udp_pcb *pcb, struct pbuf *p) {
    ORYN_ERROR("udp_send: invalid pcb", pcb != nullptr, return ERR_ARG);
    ORYN_ERROR("udp_send: invalid pbuf", p != nullptr, return ERR_ARG);
    if (IP_IS_ANY_TYPE_VAL(pcb->remote_ip)) return ERR_VAL;
    return sendto_impl(pcb, p, &pcb->remote_ip, pcb->remote_port, false, 0);
}

err_t udp_sendto(struct udp_pcb *pcb, struct pbuf *p, const ip_addr_t *dst_ip, uint16_t dst_port) {
    return sendto_impl(pcb, p, dst_ip, dst_port, false, 0);
}

err_t udp_sendto_if(struct udp_pcb *pcb, struct pbuf *p, const ip_addr_t *dst_ip, uint16_t dst_port,
                    struct netif *netif) {
    return sendto_if_impl(pcb, p, dst_ip, dst_port, netif, false, 0);
}

err_t udp_sendto_if_src(struct udp_pcb *pcb, struct pbuf *p, const ip_addr_t *dst_ip,
                        uint16_t dst_port, struct netif *netif, const ip_addr_t *src_ip) {
    return sendto_if_src_impl(pcb, p, dst_ip, dst_port, netif, false, 0, src_ip);
}

#if ORYN_CHECKSUM_ON_COPY
err_t udp_send_chksum(struct udp_pcb *pcb, struct pbuf *p, uint8_t have_chksum, uint16_t chksum) {
    ORYN_ERROR("udp_send: invalid pcb", pcb != nullptr, return ERR_ARG);
    ORYN_ERROR("udp_send: invalid pbuf", p != nullptr, return ERR_ARG);
    if (IP_IS_ANY_TYPE_VAL(pcb->remote_ip)) return ERR_VAL;
    return sendto_impl(pcb, p, &pcb->remote_ip, pcb->remote_port, have_chksum != 0, chksum);
}

err_t udp_sendto_chksum(struct udp_pcb *pcb, struct pbuf *p, const ip_addr_t *dst_ip,
                        uint16_t dst_port, uint8_t have_chksum, uint16_t chksum) {
    return sendto_impl(pcb, p, dst_ip, dst_port, have_chksum != 0, chksum);
}

err_t udp_sendto_if_chksum(struct udp_pcb *pcb, struct pbuf *p, const ip_addr_t *dst_ip,
                           uint16_t dst_port, struct netif *netif, uint8_t have_chksum,
                           uint16_t chksum) {
    return sendto_if_impl(pcb, p, dst_ip, dst_port, netif, have_chksum != 0, chksum);
}

err_t udp_sendto_if_src_chksum(struct udp_pcb *pcb, struct pbuf *p, const ip_addr_t *dst_ip,
                               uint16_t dst_port, struct netif *netif, uint8_t have_chksum,
                               uint16_t chksum, const ip_addr_t *src_ip) {
    return sendto_if_src_impl(pcb, p, dst_ip, dst_port, netif, have_chksum != 0, chksum, src_ip);
}
#endif

void udp_input(struct pbuf *p, struct netif *inp) {
    ORYN_ERROR("udp_input: invalid pbuf", p != nullptr, return );
    ORYN_ERROR("udp_input: invalid netif", inp != nullptr, {
        pbuf_free(p);
        return;
    });
    STATS_INC(udp.recv);
    Received rx;
    if (!udp_parse(p, rx)) return;
    udp_pcb *pcb = udp_demux(rx, inp);
    if (pcb == nullptr && !addressed_to(inp)) {
        pbuf_free(p);
        return;
    }
    if (!udp_chksum_ok(p, rx)) return;
    if (pcb == nullptr) {
        udp_no_port(p, rx);
        return;
    }
    udp_deliver(hide_header(p), rx, pcb, inp);
}

void udp_netif_ip_addr_changed(const ip_addr_t *old_addr, const ip_addr_t *new_addr) {
    if (old_addr == nullptr || new_addr == nullptr) return;
    if (ip_addr_isany(old_addr) || ip_addr_isany(new_addr)) return;
    for (udp_pcb *pcb = udp_pcbs; pcb != nullptr; pcb = pcb->next) {
        if (ip_addr_cmp(&pcb->local_ip, old_addr)) pcb->local_ip = *new_addr;
    }
}

} // extern "C"

ORYN_MEMPOOL_DEFINE(UDP_PCB, sizeof(struct udp_pcb))
