// IPv4 input, forwarding, routing and output. Input runs in three steps:
// ip4_parse checks the header through its view (ip4_wire.hpp) before any
// field is read, ip4_accept picks the accepting interface, ip4_deliver
// hands the payload to the transport; datagrams for other hosts go to
// ip4_forward. Read ip4_input first.
#include "oryn/ip4.h"

#include "core/ipv4/ip4.hpp"
#include "core/ipv4/ip4_source.hpp"
#include "core/ipv4/ip4_wire.hpp"
#include "core/module_hooks.hpp"
#include "core/pbuf_bytes.hpp"
#include "core/udp_wire.hpp"
#include "oryn/debug.h"
#include "oryn/icmp.h"
#include "oryn/inet_chksum.h"
#include "oryn/ip.h"
#include "oryn/netif.h"
#include "oryn/pbuf.h"
#include "oryn/stats.h"
#include "oryn/sys.h"
#include "core/wire.hpp"

#include <cstring>
#include <optional>

namespace {

using oryn::ip4w::Ip4View;

constexpr uint16_t kDhcpClientPort = 68;

// Module state.
struct Ip4State {
    uint16_t ip_id = 0; // identification of the next datagram built here
    struct netif *default_multicast_netif = nullptr;
};
Ip4State ip4_state;

// IP options (RFC 791 3.1): end of list and no-operation are one byte,
// every other option is type, length (counting both), data.
constexpr uint8_t kOptEnd = 0;
constexpr uint8_t kOptNop = 1;
constexpr uint8_t kOptRecordRoute = 7;
constexpr uint8_t kOptTimestamp = 68;
constexpr uint8_t kOptSecurity = 130;
constexpr uint8_t kOptLsrr = 131;
constexpr uint8_t kOptStreamId = 136;
constexpr uint8_t kOptSsrr = 137;
constexpr uint8_t kOptRouterAlert = 148;

enum class OptionsVerdict { fine, source_route, malformed };

// A route or timestamp list: the pointer (octet 3, counted from 1) names
// the next free slot; it starts at `first` and moves by whole slots, one
// past the last when the list is full.
bool slots_well_formed(std::size_t len, uint8_t ptr, std::size_t first, std::size_t slot) {
    const std::size_t header = first - 1;
    return len >= header && (len - header) % slot == 0 && ptr >= first &&
           (ptr - first) % slot == 0 && ptr <= len + 1;
}

// The rules of the options the stack copies into an echo reply or acts on
// (RFC 791 3.1, RFC 1108 2 for security, RFC 2113 2.1 for router alert),
// given the type, the length (type and length octets included) and the
// bytes after the length. Others are only required to fit.
bool option_well_formed(uint8_t type, uint8_t len, std::span<const uint8_t> body) {
    switch (type) {
    case kOptRecordRoute:
        return len >= 3 && slots_well_formed(len, body[0], 4, 4);
    case kOptTimestamp: {
        if (len < 4) return false;
        const uint8_t flag = body[1] & 0x0f;
        if (flag != 0 && flag != 1 && flag != 3) return false;
        return slots_well_formed(len, body[0], 5, flag == 0 ? 4 : 8);
    }
    case kOptSecurity:
        return len >= 3;
    case kOptStreamId:
    case kOptRouterAlert:
        return len == 4;
    default:
        return true;
    }
}

// RFC 7126 4.3, 4.4: a host drops loose and strict source routes (and
// RFC 1122 3.2.2.6 would have an echo reply reverse them). An option whose
// length is below 2 or runs past the header makes the header unreadable;
// one that breaks its own rules, or anything but padding behind the end of
// the list, makes it malformed.
OptionsVerdict check_ip4_options(std::span<const uint8_t> options) {
    oryn::ByteReader r(options.data(), options.size());
    while (!r.empty()) {
        const uint8_t type = *r.take_u8();
        if (type == kOptEnd) {
            while (!r.empty()) {
                if (*r.take_u8() != 0) return OptionsVerdict::malformed;
            }
            break;
        }
        if (type == kOptNop) continue;
        const auto optlen = r.take_u8();
        if (!optlen || *optlen < 2) return OptionsVerdict::malformed;
        const auto body = r.take(*optlen - 2u);
        if (!body || !option_well_formed(type, *optlen, *body)) return OptionsVerdict::malformed;
        if (type == kOptLsrr || type == kOptSsrr) return OptionsVerdict::source_route;
    }
    return OptionsVerdict::fine;
}

// Drops (and counts as an option error) a datagram whose options are
// malformed or carry a source route; true when it may go on.
bool ip4_options_acceptable(struct pbuf *p, const Ip4View &hdr) {
    const OptionsVerdict v = check_ip4_options(hdr.options());
    if (v == OptionsVerdict::fine) return true;
    ORYN_DEBUGF(IP_DEBUG | ORYN_DBG_LEVEL_WARNING,
                (v == OptionsVerdict::source_route
                     ? "ip4_input: source-routed datagram dropped\n"
                     : "ip4_input: malformed IP options, IP packet dropped\n"));
    STATS_INC(ip.opterr);
    STATS_INC(ip.drop);
    if (v == OptionsVerdict::malformed) {
        MIB2_STATS_INC(ipinhdrerrors);
    } else {
        MIB2_STATS_INC(ipindiscards);
    }
    pbuf_free(p);
    return false;
}

// Any of our interfaces' addresses.
bool is_own_address(const ip4_addr_t &a) {
    struct netif *n;
    NETIF_FOREACH(n) {
        if (!ip4_addr_isany_val(*netif_ip4_addr(n)) && ip4_addr_cmp(&a, netif_ip4_addr(n))) {
            return true;
        }
    }
    return false;
}

uint8_t *payload_bytes(struct pbuf *p) {
    return static_cast<uint8_t *>(p->payload);
}

// The header dump traced on input and output: the fixed 20 bytes as they
// lie in the first pbuf, whatever their header length says.
void ip4_debug_print([[maybe_unused]] struct pbuf *p) {
    if constexpr (ORYN_DEBUG_MESSAGES) {
        // Asked once for the whole dump.
        if (!ORYN_DEBUG_ENABLED(IP_DEBUG)) return;
        oryn::ByteReader r(oryn::first_bytes(p));
        if (r.remaining() < IP_HLEN) return;
        const uint8_t vhl = *r.take_u8();
        const uint8_t tos = *r.take_u8();
        const uint16_t len = *r.take_be<uint16_t>();
        const uint16_t id = *r.take_be<uint16_t>();
        const uint16_t off = *r.take_be<uint16_t>();
        const uint8_t ttl = *r.take_u8();
        const uint8_t proto = *r.take_u8();
        const uint16_t chksum = *r.take_be<uint16_t>();
        const ip4_addr_t s{*r.take_raw<uint32_t>()};
        const ip4_addr_t d{*r.take_raw<uint32_t>()};
        ORYN_DEBUGF(IP_DEBUG, ("IP header:\n"));
        ORYN_DEBUGF(IP_DEBUG, ("+-------------------------------+\n"));
        ORYN_DEBUGF(IP_DEBUG, ("|%2hd |%2hd |  0x%02hx |     %5hu     | (v, hl, tos, len)\n",
                               static_cast<short>(vhl >> 4), static_cast<short>(vhl & 0x0f),
                               static_cast<unsigned short>(tos), len));
        ORYN_DEBUGF(IP_DEBUG, ("+-------------------------------+\n"));
        ORYN_DEBUGF(IP_DEBUG, ("|    %5hu      |%hu%hu%hu|    %4hu   | (id, flags, offset)\n", id,
                               static_cast<unsigned short>((off >> 15) & 1),
                               static_cast<unsigned short>((off >> 14) & 1),
                               static_cast<unsigned short>((off >> 13) & 1),
                               static_cast<unsigned short>(off & IP_OFFMASK)));
        ORYN_DEBUGF(IP_DEBUG, ("+-------------------------------+\n"));
        ORYN_DEBUGF(IP_DEBUG,
                    ("|  %3hu  |  %3hu  |    0x%04hx     | (ttl, proto, chksum)\n",
                     static_cast<unsigned short>(ttl), static_cast<unsigned short>(proto), chksum));
        ORYN_DEBUGF(IP_DEBUG, ("+-------------------------------+\n"));
        ORYN_DEBUGF(IP_DEBUG, ("|  %3hu  |  %3hu  |  %3hu  |  %3hu  | (src)\n", ip4_addr1_16(&s),
                               ip4_addr2_16(&s), ip4_addr3_16(&s), ip4_addr4_16(&s)));
        ORYN_DEBUGF(IP_DEBUG, ("+-------------------------------+\n"));
        ORYN_DEBUGF(IP_DEBUG, ("|  %3hu  |  %3hu  |  %3hu  |  %3hu  | (dest)\n", ip4_addr1_16(&d),
                               ip4_addr2_16(&d), ip4_addr3_16(&d), ip4_addr4_16(&d)));
        ORYN_DEBUGF(IP_DEBUG, ("+-------------------------------+\n"));
    }
}

// Clears the current-datagram record on every way out of input.
struct IpDataReset {
    IpDataReset() = default;
    IpDataReset(const IpDataReset &) = delete;
    IpDataReset &operator=(const IpDataReset &) = delete;
    ~IpDataReset() {
        ip_data.cur_netif = nullptr;
        ip_data.cur_input_netif = nullptr;
        ip_data.cur_ip4_hdr = nullptr;
        ip_data.cur_ip6_hdr = nullptr;
        ip_data.cur_hdr_len = 0;
        ip_addr_set_zero_ip4(&ip_data.cur_src);
        ip_addr_set_zero_ip4(&ip_data.cur_dest);
    }
};

// Does `netif` accept unicast or broadcast traffic for `dest`? Only the
// administrative flag counts here, not the link.
bool netif_accepts(struct netif *netif, const ip4_addr_t &dest) {
    if (!netif_is_up(netif) || ip4_addr_isany_val(*netif_ip4_addr(netif))) return false;
    if (ip4_addr_cmp(&dest, netif_ip4_addr(netif)) || ip4_addr_isbroadcast(&dest, netif)) {
        ORYN_DEBUGF(IP_DEBUG, ("ip4_input: packet accepted on interface %c%c\n", netif->name[0],
                               netif->name[1]));
        return true;
    }
    return false;
}

bool usable_route(const struct netif *netif) {
    return netif_is_up_and_link_up(netif) && !ip4_addr_isany_val(*netif_ip4_addr(netif));
}

// Sends a datagram that no interface accepted towards its destination,
// from the buffer it arrived in; the caller frees it afterwards.
void ip4_forward(struct pbuf *p, const Ip4View &hdr, struct netif *inp) {
    const ip4_addr_t dest = hdr.dest();
    const bool zero_net = (dest.addr & PP_HTONL(0xff000000UL)) == 0;
    if ((p->flags & (PBUF_FL_LL_BCAST | PBUF_FL_LL_MCAST)) != 0 || ip4_addr_ismulticast(&dest) ||
        ip4_addr_isabovemulticast(&dest) || zero_net || ip4_addr_isloopback(&dest)) {
        MIB2_STATS_INC(ipoutnoroutes);
        return;
    }
    if (ip4_addr_islinklocal(&dest)) {
        ORYN_DEBUGF(IP_DEBUG,
                    ("ip4_forward: not forwarding LLA %hu.%hu.%hu.%hu\n", ip4_addr1_16(&dest),
                     ip4_addr2_16(&dest), ip4_addr3_16(&dest), ip4_addr4_16(&dest)));
        MIB2_STATS_INC(ipoutnoroutes);
        return;
    }
    // RFC 1812 5.3.7: a source that is not one host, or that is ours,
    // arrived forged or looped; it is not passed on.
    const ip4_addr_t src = hdr.src();
    if (!oryn::ip4_addr_is_unicast_source(src, inp) || is_own_address(src)) {
        ORYN_DEBUGF(IP_DEBUG, ("ip4_forward: not forwarding from an invalid source\n"));
        STATS_INC(ip.drop);
        MIB2_STATS_INC(ipinaddrerrors);
        MIB2_STATS_INC(ipindiscards);
        return;
    }
    struct netif *out = ip4_route(&dest);
    if (out == nullptr) {
        // ip4_route has counted the missing route.
        ORYN_DEBUGF(IP_DEBUG, ("ip4_forward: no forwarding route for %hu.%hu.%hu.%hu found\n",
                               ip4_addr1_16(&dest), ip4_addr2_16(&dest), ip4_addr3_16(&dest),
                               ip4_addr4_16(&dest)));
        return;
    }
    if (out == inp) {
        ORYN_DEBUGF(IP_DEBUG, ("ip4_forward: not bouncing packets back on incoming interface.\n"));
        MIB2_STATS_INC(ipoutnoroutes);
        return;
    }
    // A TTL of 0 cannot be decremented either; it expires like a TTL of 1.
    // The time-exceeded message quotes the header as it arrived.
    if (hdr.ttl() <= 1) {
        MIB2_STATS_INC(ipinhdrerrors);
        if (hdr.proto() != IP_PROTO_ICMP) icmp_time_exceeded(p, ICMP_TE_TTL);
        return;
    }
    // The view was made over the first pbuf, where the header lies.
    oryn::ip4w::rewrite_ttl(payload_bytes(p), hdr, static_cast<uint8_t>(hdr.ttl() - 1));

    ORYN_DEBUGF(IP_DEBUG,
                ("ip4_forward: forwarding packet to %hu.%hu.%hu.%hu\n", ip4_addr1_16(&dest),
                 ip4_addr2_16(&dest), ip4_addr3_16(&dest), ip4_addr4_16(&dest)));
    STATS_INC(ip.fw);
    MIB2_STATS_INC(ipforwdatagrams);
    STATS_INC(ip.xmit);

    if (out->mtu != 0 && p->tot_len > out->mtu) {
        if ((hdr.offset_field() & IP_DF) != 0) {
            icmp_dest_unreach(p, ICMP_DUR_FRAG);
        } else {
            ip4_frag(p, out, &dest);
        }
        return;
    }
    out->output(out, p, &dest);
}

void drop_length_error(struct pbuf *p) {
    STATS_INC(ip.lenerr);
    STATS_INC(ip.drop);
    MIB2_STATS_INC(ipindiscards);
    pbuf_free(p);
}

void drop_address_error(struct pbuf *p) {
    STATS_INC(ip.drop);
    MIB2_STATS_INC(ipinaddrerrors);
    MIB2_STATS_INC(ipindiscards);
    pbuf_free(p);
}

void count_output_discard() {
    STATS_INC(ip.err);
    MIB2_STATS_INC(ipoutdiscards);
}

// The trace of a length drop names the length that did not fit.
void trace_length_drop([[maybe_unused]] const struct pbuf *p) {
    if constexpr (ORYN_DEBUG_MESSAGES) {
        oryn::ByteReader r(oryn::first_bytes(p));
        const auto hlen = static_cast<uint16_t>((r.take_u8().value_or(0) & 0x0f) * 4);
        r.skip(1);
        const uint16_t total = r.take_be<uint16_t>().value_or(0);
        if (hlen < IP_HLEN) {
            ORYN_DEBUGF(
                IP_DEBUG | ORYN_DBG_LEVEL_SERIOUS,
                ("ip4_input: short IP header (%hu bytes) received, IP packet dropped\n", hlen));
        } else if (hlen > p->len) {
            ORYN_DEBUGF(IP_DEBUG | ORYN_DBG_LEVEL_SERIOUS,
                        ("IP header (len %hu) does not fit in first pbuf (len %hu), IP packet "
                         "dropped.\n",
                         hlen, p->len));
        } else {
            ORYN_DEBUGF(IP_DEBUG | ORYN_DBG_LEVEL_SERIOUS,
                        ("IP (len %hu) is longer than pbuf (len %hu), IP packet dropped.\n", total,
                         p->tot_len));
        }
    }
}

// Parse: version, trailing link-level fill, the lengths and the header
// checksum, with the header (options included) in the first pbuf. Drops
// and counts what fails.
oryn::Parsed<Ip4View> ip4_parse(struct pbuf *p) {
    const auto version = oryn::ip4w::version_of(oryn::first_bytes(p));
    if (!version) {
        trace_length_drop(p);
        drop_length_error(p);
        return std::nullopt;
    }
    if (*version != oryn::ip4w::kVersion) {
        ORYN_DEBUGF(IP_DEBUG | ORYN_DBG_LEVEL_WARNING,
                    ("IP packet dropped due to bad version number %hu\n",
                     static_cast<unsigned short>(*version)));
        ip4_debug_print(p);
        STATS_INC(ip.err);
        STATS_INC(ip.drop);
        MIB2_STATS_INC(ipinhdrerrors);
        pbuf_free(p);
        return std::nullopt;
    }
    // Trailing link-level fill goes away. A total length the first pbuf
    // does not hold leaves the packet as it is; the view refuses it below.
    oryn::ByteReader lead(oryn::first_bytes(p));
    lead.skip(IP_HDR_OFF_LEN);
    if (const auto total = lead.take_be<uint16_t>(); total && *total < p->tot_len) {
        pbuf_realloc(p, *total);
    }
    const auto hdr = Ip4View::from(oryn::first_bytes(p), p->tot_len);
    if (!hdr) {
        trace_length_drop(p);
        drop_length_error(p);
        return std::nullopt;
    }
    if constexpr (ORYN_CHECKSUM_CHECK_INPUT) {
        const uint16_t sum = inet_chksum(hdr->bytes().data(), hdr->hlen());
        if (sum != 0) {
            ORYN_DEBUGF(IP_DEBUG | ORYN_DBG_LEVEL_SERIOUS,
                        ("Checksum (0x%hx) failed, IP packet dropped.\n", sum));
            ip4_debug_print(p);
            STATS_INC(ip.chkerr);
            STATS_INC(ip.drop);
            MIB2_STATS_INC(ipinhdrerrors);
            pbuf_free(p);
            return std::nullopt;
        }
    }
    return hdr;
}

// DHCP replies reach the client before it has an address: a UDP datagram
// to port 68, wherever its header lies in the chain.
bool to_dhcp_client(const struct pbuf *p, const Ip4View &hdr) {
    if (hdr.proto() != IP_PROTO_UDP) return false;
    oryn::PacketBytes<oryn::udpw::kHeaderLen> bytes;
    const auto udp =
        oryn::udpw::UdpView::from(bytes.at(p, hdr.hlen(), oryn::udpw::kHeaderLen),
                                  hdr.total_len() - hdr.hlen(), oryn::udpw::Kind::plain);
    if (!udp) return false;
    ORYN_DEBUGF(IP_DEBUG, ("ip4_input: UDP packet to DHCP client port %hu\n", udp->dest_port()));
    return udp->dest_port() == kDhcpClientPort;
}

struct Acceptance {
    struct netif *netif = nullptr; // none: not for us
    bool check_src = true;
};

// Accept: the interface that takes the datagram (weak host model: any of
// our addresses on any interface), or none.
Acceptance ip4_accept(const struct pbuf *p, const Ip4View &hdr, struct netif *inp) {
    const ip4_addr_t dest = hdr.dest();
    Acceptance a;
    if (ip4_addr_ismulticast(&dest)) {
        if (netif_is_flag_set(inp, NETIF_FLAG_IGMP) && igmp_lookfor_group(inp, &dest) != nullptr) {
            a.netif = inp;
            // IGMP queries from hosts without an address yet.
            a.check_src = !(ip4_addr_isallsystems(&dest) && ip4_addr_isany_val(hdr.src()));
        }
    } else if (netif_accepts(inp, dest)) {
        a.netif = inp;
    } else if (!ip4_addr_isloopback(&dest)) {
        struct netif *n;
        NETIF_FOREACH(n) {
            if (n != inp && netif_accepts(n, dest)) {
                a.netif = n;
                break;
            }
        }
    }
    if (a.netif == nullptr && to_dhcp_client(p, hdr)) {
        ORYN_DEBUGF(IP_DEBUG, ("ip4_input: DHCP packet accepted.\n"));
        a.netif = inp;
        a.check_src = false;
    }
    return a;
}

bool source_valid(const ip4_addr_t &src, const struct netif *inp) {
    return ip4_addr_isany_val(src) ||
           (!ip4_addr_isbroadcast(&src, inp) && !ip4_addr_ismulticast(&src));
}

// Not accepted by any interface: forwarded unless it was a broadcast.
void ip4_not_for_us(struct pbuf *p, const Ip4View &hdr, struct netif *inp) {
    ORYN_DEBUGF(IP_DEBUG | ORYN_DBG_TRACE, ("ip4_input: packet not for us.\n"));
    const ip4_addr_t dest = hdr.dest();
    if (ip4_addr_isbroadcast(&dest, inp)) {
        drop_address_error(p);
        return;
    }
    ip4_forward(p, hdr, inp);
    pbuf_free(p);
}

// A fragment goes to reassembly; the whole datagram comes back with a
// header reassembly built in its first pbuf, or nothing yet.
struct pbuf *ip4_reassemble(struct pbuf *p, oryn::Parsed<Ip4View> &hdr) {
    ORYN_DEBUGF(IP_DEBUG,
                ("IP packet is a fragment (id=0x%04hx tot_len=%hu len=%hu MF=%hu offset=%hu), "
                 "calling ip4_reass()\n",
                 hdr->id(), p->tot_len, p->len,
                 static_cast<unsigned short>((hdr->offset_field() & IP_MF) != 0),
                 static_cast<unsigned short>((hdr->offset_field() & IP_OFFMASK) * 8)));
    p = ip4_reass(p);
    if (p == nullptr) return nullptr;
    hdr = Ip4View::from(oryn::first_bytes(p), p->tot_len);
    ORYN_ASSERT("reassembled header fits in first pbuf", hdr.has_value());
    return p;
}

// No transport took the protocol: the sender hears of it unless the
// datagram went to a broadcast or multicast address.
void ip4_unknown_protocol(struct pbuf *p, const Ip4View &hdr, struct netif *netif,
                          uint8_t raw_status) {
    if (raw_status == kRawInDelivered) {
        MIB2_STATS_INC(ipindelivers);
        pbuf_free(p);
        return;
    }
    const ip4_addr_t dest = hdr.dest();
    if (!ip4_addr_isbroadcast(&dest, netif) && !ip4_addr_ismulticast(&dest)) {
        icmp_dest_unreach(p, ICMP_DUR_PROTO); // the header is still in front
    }
    ORYN_DEBUGF(IP_DEBUG | ORYN_DBG_LEVEL_SERIOUS,
                ("Unsupported transport protocol %hu\n", static_cast<unsigned short>(hdr.proto())));
    STATS_INC(ip.proterr);
    STATS_INC(ip.drop);
    MIB2_STATS_INC(ipinunknownprotos);
    pbuf_free(p);
}

// Deliver: the current-datagram record, raw blocks, then the transport by
// protocol number, with the IP header hidden.
void ip4_deliver(struct pbuf *p, const Ip4View &hdr, struct netif *netif, struct netif *inp) {
    ip_data.cur_netif = netif;
    ip_data.cur_input_netif = inp;
    ip_data.cur_ip4_hdr = reinterpret_cast<const struct ip_hdr *>(hdr.bytes().data());
    ip_data.cur_hdr_len = hdr.hlen();
    ORYN_DEBUGF(IP_DEBUG, ("ip4_input: \n"));
    ip4_debug_print(p);
    ORYN_DEBUGF(IP_DEBUG, ("ip4_input: p->len %hu p->tot_len %hu\n", p->len, p->tot_len));

    uint8_t raw_status = kRawInNone;
    if constexpr (ORYN_RAW) {
        raw_status = raw_input(p, inp);
        if (raw_status == kRawInEaten) return;
    }
    const uint8_t proto = hdr.proto();
    const bool udplite = proto == IP_PROTO_UDPLITE && ORYN_UDPLITE;
    if (proto != IP_PROTO_UDP && !udplite && proto != IP_PROTO_TCP && proto != IP_PROTO_ICMP &&
        proto != IP_PROTO_IGMP) {
        ip4_unknown_protocol(p, hdr, netif, raw_status);
        return;
    }
    pbuf_remove_header(p, hdr.hlen()); // cannot fail: the header is in the first pbuf
    if (proto != IP_PROTO_IGMP) MIB2_STATS_INC(ipindelivers);
    switch (proto) {
    case IP_PROTO_TCP:
        tcp_input(p, inp);
        break;
    case IP_PROTO_ICMP:
        icmp_input(p, inp);
        break;
    case IP_PROTO_IGMP: {
        const ip4_addr_t dest = hdr.dest();
        igmp_input(p, inp, &dest);
        break;
    }
    default: // UDP and UDP-Lite
        udp_input(p, inp);
        break;
    }
}

// The destination a header-included datagram carries, when its first pbuf
// holds the fixed header.
std::optional<ip4_addr_t> hdrincl_dest(const struct pbuf *p) {
    oryn::ByteReader r(oryn::first_bytes(p));
    if (r.remaining() < IP_HLEN || !r.skip(IP_HDR_OFF_DEST)) return std::nullopt;
    return ip4_addr_t{*r.take_raw<uint32_t>()};
}

// Puts options (zero-padded to whole words) and the header in front of
// the payload; on failure the packet is as the caller gave it.
err_t ip4_add_header(struct pbuf *p, const ip4_addr_t *src, const ip4_addr_t *dest, uint8_t ttl,
                     uint8_t tos, uint8_t proto, const void *ip_options, uint16_t optlen) {
    if (optlen > IP_OPTIONS_MAX_LEN) {
        ORYN_DEBUGF(IP_DEBUG | ORYN_DBG_LEVEL_SERIOUS, ("ip4_output_if_opt: optlen too long\n"));
        count_output_discard();
        return ERR_VAL;
    }
    const auto padded = static_cast<uint16_t>((optlen + 3U) & ~3U);
    if (padded != 0) {
        if (pbuf_add_header(p, padded) != 0) {
            ORYN_DEBUGF(IP_DEBUG | ORYN_DBG_LEVEL_SERIOUS,
                        ("ip4_output_if_opt: not enough room for IP options in pbuf\n"));
            count_output_discard();
            return ERR_BUFFER;
        }
        uint8_t *opts = payload_bytes(p);
        if (optlen != 0) std::memcpy(opts, ip_options, optlen);
        std::memset(opts + optlen, 0, padded - optlen);
    }
    if (pbuf_add_header(p, IP_HLEN) != 0) {
        ORYN_DEBUGF(IP_DEBUG | ORYN_DBG_LEVEL_SERIOUS,
                    ("ip4_output: not enough room for IP header in pbuf\n"));
        // The caller keeps its packet: take the options off again, or a
        // second send of it would carry them as payload.
        if (padded != 0) pbuf_remove_header(p, padded);
        count_output_discard();
        return ERR_BUFFER;
    }
    const auto hlen = static_cast<uint16_t>(IP_HLEN + padded);
    ORYN_ASSERT("check that first pbuf can hold struct ip_hdr", p->len >= hlen);
    oryn::ip4w::Fields f;
    f.tos = tos;
    f.total_len = p->tot_len;
    f.id = ip4_state.ip_id++;
    f.offset_field = 0; // DF is never set
    f.ttl = ttl;
    f.proto = proto;
    f.src.addr = src != nullptr ? src->addr : IPADDR_ANY;
    f.dest = *dest;
    oryn::ip4w::emit(payload_bytes(p), hlen, f);
    return ERR_OK;
}

} // namespace

namespace oryn {

void ip4_netif_removed(struct netif *netif) {
    if (ip4_state.default_multicast_netif == netif) ip4_state.default_multicast_netif = nullptr;
}

std::uint16_t ip4_take_id() {
    return ip4_state.ip_id++;
}

} // namespace oryn

extern "C" {

err_t ip4_input(struct pbuf *p, struct netif *inp) {
    ORYN_ASSERT_CORE_LOCKED();
    STATS_INC(ip.recv);
    MIB2_STATS_INC(ipinreceives);

    auto hdr = ip4_parse(p);
    if (!hdr) return ERR_OK;
    if (!ip4_options_acceptable(p, *hdr)) return ERR_OK;
    IpDataReset reset_ip_data;
    ip_addr_set_ip4_u32(&ip_data.cur_src, hdr->src().addr);
    ip_addr_set_ip4_u32(&ip_data.cur_dest, hdr->dest().addr);

    const Acceptance accepted = ip4_accept(p, *hdr, inp);
    if (accepted.check_src && !source_valid(hdr->src(), inp)) {
        ORYN_DEBUGF(IP_DEBUG | ORYN_DBG_TRACE | ORYN_DBG_LEVEL_WARNING,
                    ("ip4_input: packet source is not valid.\n"));
        drop_address_error(p);
        return ERR_OK;
    }
    if (accepted.netif == nullptr) {
        ip4_not_for_us(p, *hdr, inp);
        return ERR_OK;
    }
    if (hdr->is_fragment()) {
        p = ip4_reassemble(p, hdr);
        if (p == nullptr) return ERR_OK;
    }
    ip4_deliver(p, *hdr, accepted.netif, inp);
    return ERR_OK;
}

void ip4_set_default_multicast_netif(struct netif *default_multicast_netif) {
    ip4_state.default_multicast_netif = default_multicast_netif;
}

struct netif *ip4_route(const ip4_addr_t *dest) {
    ORYN_ASSERT_CORE_LOCKED();
    if (ip4_addr_ismulticast(dest) && ip4_state.default_multicast_netif != nullptr) {
        return ip4_state.default_multicast_netif;
    }
    struct netif *netif;
    NETIF_FOREACH(netif) {
        if (!usable_route(netif)) continue;
        if (ip4_addr_netcmp(dest, netif_ip4_addr(netif), netif_ip4_netmask(netif))) return netif;
        // A point-to-point peer is reached through its gateway address.
        if (!netif_is_flag_set(netif, NETIF_FLAG_BROADCAST) &&
            ip4_addr_cmp(dest, netif_ip4_gw(netif))) {
            return netif;
        }
    }
    if (netif_default != nullptr && usable_route(netif_default) && !ip4_addr_isloopback(dest)) {
        return netif_default;
    }
    ORYN_DEBUGF(IP_DEBUG | ORYN_DBG_LEVEL_SERIOUS,
                ("ip4_route: No route to %hu.%hu.%hu.%hu\n", ip4_addr1_16(dest), ip4_addr2_16(dest),
                 ip4_addr3_16(dest), ip4_addr4_16(dest)));
    STATS_INC(ip.rterr);
    MIB2_STATS_INC(ipoutnoroutes);
    return nullptr;
}

err_t ip4_output_if_opt_src(struct pbuf *p, const ip4_addr_t *src, const ip4_addr_t *dest,
                            uint8_t ttl, uint8_t tos, uint8_t proto, struct netif *netif,
                            void *ip_options, uint16_t optlen) {
    ORYN_ASSERT_CORE_LOCKED();
    ORYN_ASSERT("p->ref == 1", p->ref == 1);
    MIB2_STATS_INC(ipoutrequests);

    ip4_addr_t dest_addr;
    if (dest != ORYN_IP_HDRINCL) {
        const err_t err = ip4_add_header(p, src, dest, ttl, tos, proto, ip_options, optlen);
        if (err != ERR_OK) return err;
        dest_addr = *dest;
    } else if (const auto carried = hdrincl_dest(p)) {
        dest_addr = *carried;
    } else {
        ORYN_DEBUGF(IP_DEBUG | ORYN_DBG_LEVEL_SERIOUS,
                    ("ip4_output: ORYN_IP_HDRINCL but pbuf is too short\n"));
        count_output_discard();
        return ERR_BUFFER;
    }

    STATS_INC(ip.xmit);
    ORYN_DEBUGF(IP_DEBUG, ("ip4_output_if: %c%c%hu\n", netif->name[0], netif->name[1],
                           static_cast<unsigned short>(netif->num)));
    ip4_debug_print(p);

#if ORYN_HAVE_LOOPIF
    // Datagrams to our own address never reach the link.
    if (ip4_addr_cmp(&dest_addr, netif_ip4_addr(netif))) {
        ORYN_DEBUGF(IP_DEBUG, ("netif_loop_output()\n"));
        return netif_loop_output(netif, p);
    }
    if ((p->flags & PBUF_FL_MCAST_LOOP) != 0 && ip4_addr_ismulticast(&dest_addr)) {
        netif_loop_output(netif, p);
    }
#endif

    if (netif->mtu != 0 && p->tot_len > netif->mtu) return ip4_frag(p, netif, &dest_addr);

    ORYN_DEBUGF(IP_DEBUG, ("ip4_output_if: call netif->output()\n"));
    return netif->output(netif, p, &dest_addr);
}

err_t ip4_output_if_src(struct pbuf *p, const ip4_addr_t *src, const ip4_addr_t *dest, uint8_t ttl,
                        uint8_t tos, uint8_t proto, struct netif *netif) {
    return ip4_output_if_opt_src(p, src, dest, ttl, tos, proto, netif, nullptr, 0);
}

err_t ip4_output_if_opt(struct pbuf *p, const ip4_addr_t *src, const ip4_addr_t *dest, uint8_t ttl,
                        uint8_t tos, uint8_t proto, struct netif *netif, void *ip_options,
                        uint16_t optlen) {
    const ip4_addr_t *src_used = src;
    if (dest != ORYN_IP_HDRINCL && ip4_addr_isany(src)) src_used = netif_ip4_addr(netif);
    return ip4_output_if_opt_src(p, src_used, dest, ttl, tos, proto, netif, ip_options, optlen);
}

err_t ip4_output_if(struct pbuf *p, const ip4_addr_t *src, const ip4_addr_t *dest, uint8_t ttl,
                    uint8_t tos, uint8_t proto, struct netif *netif) {
    return ip4_output_if_opt(p, src, dest, ttl, tos, proto, netif, nullptr, 0);
}

err_t ip4_output(struct pbuf *p, const ip4_addr_t *src, const ip4_addr_t *dest, uint8_t ttl,
                 uint8_t tos, uint8_t proto) {
    ORYN_ASSERT("p->ref == 1", p->ref == 1);
    // A header-included datagram is routed by the destination it carries.
    ip4_addr_t route_dest;
    if (dest != ORYN_IP_HDRINCL) {
        route_dest = *dest;
    } else if (const auto carried = hdrincl_dest(p)) {
        route_dest = *carried;
    } else {
        ORYN_DEBUGF(IP_DEBUG | ORYN_DBG_LEVEL_SERIOUS,
                    ("ip4_output: ORYN_IP_HDRINCL but pbuf is too short\n"));
        MIB2_STATS_INC(ipoutrequests);
        count_output_discard();
        return ERR_BUFFER;
    }
    struct netif *netif = ip4_route(&route_dest);
    if (netif == nullptr) {
        // ip4_route has counted the missing route.
        ORYN_DEBUGF(IP_DEBUG, ("ip4_output: No route to %hu.%hu.%hu.%hu\n",
                               ip4_addr1_16(&route_dest), ip4_addr2_16(&route_dest),
                               ip4_addr3_16(&route_dest), ip4_addr4_16(&route_dest)));
        return ERR_ROUTE;
    }
    return ip4_output_if(p, src, dest, ttl, tos, proto, netif);
}

} // extern "C"
