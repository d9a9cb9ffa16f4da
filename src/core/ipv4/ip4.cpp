// IPv4 input, forwarding, routing and output. Input validates the header
// through Ip4Header before reading any field, picks the accepting
// interface, and hands the payload to the transport; datagrams for other
// hosts go to ip4_forward. Read ip4_input first.
#include "oryn/ip4.h"

#include "core/ipv4/ip4.hpp"
#include "core/ipv4/ip4_source.hpp"
#include "core/module_hooks.hpp"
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

namespace {

using oryn::load_be;
using oryn::load_raw;
using oryn::store_be;
using oryn::store_raw;

constexpr uint16_t kDhcpClientPort = 68;
constexpr size_t kUdpDestPortOffset = 2;
constexpr uint8_t kIpVersion = 4;

// Module state.
struct Ip4State {
    uint16_t ip_id = 0; // identification of the next datagram built here
    struct netif *default_multicast_netif = nullptr;
};
Ip4State ip4_state;

// An IPv4 header whose bytes have been checked to lie in the first pbuf:
// the fixed 20 bytes and the options its header length announces. Only
// ip4_input and the output path construct it, after those checks.
class Ip4Header {
  public:
    explicit Ip4Header(uint8_t *bytes) : b_(bytes) {}

    uint8_t version() const { return static_cast<uint8_t>(b_[IP_HDR_OFF_VHL] >> 4); }
    uint16_t hlen() const { return static_cast<uint16_t>((b_[IP_HDR_OFF_VHL] & 0x0f) * 4); }
    uint8_t tos() const { return b_[IP_HDR_OFF_TOS]; }
    uint16_t total_len() const { return load_be<uint16_t>(b_, IP_HDR_OFF_LEN); }
    uint16_t id() const { return load_be<uint16_t>(b_, IP_HDR_OFF_ID); }
    uint16_t offset_field() const { return load_be<uint16_t>(b_, IP_HDR_OFF_OFFSET); }
    uint8_t ttl() const { return b_[IP_HDR_OFF_TTL]; }
    uint8_t proto() const { return b_[IP_HDR_OFF_PROTO]; }
    uint16_t chksum() const { return load_be<uint16_t>(b_, IP_HDR_OFF_CHKSUM); }
    ip4_addr_t src() const { return ip4_addr_t{load_raw<uint32_t>(b_, IP_HDR_OFF_SRC)}; }
    ip4_addr_t dest() const { return ip4_addr_t{load_raw<uint32_t>(b_, IP_HDR_OFF_DEST)}; }

    void set_ttl(uint8_t ttl) { b_[IP_HDR_OFF_TTL] = ttl; }
    void set_chksum(uint16_t value) { store_be<uint16_t>(b_, IP_HDR_OFF_CHKSUM, value); }

    const uint8_t *bytes() const { return b_; }

  private:
    uint8_t *b_;
};

// IP options (RFC 791 3.1): end of list and no-operation are one byte,
// every other option is type, length (counting both), data.
constexpr uint8_t kOptEnd = 0;
constexpr uint8_t kOptNop = 1;
constexpr uint8_t kOptLsrr = 131;
constexpr uint8_t kOptSsrr = 137;

enum class OptionsVerdict { fine, source_route, malformed };

// RFC 7126 4.3, 4.4: a host drops loose and strict source routes (and
// RFC 1122 3.2.2.6 would have an echo reply reverse them); an option whose
// length is below 2 or runs past the header makes the header unreadable.
OptionsVerdict check_ip4_options(const uint8_t *options, uint16_t len) {
    oryn::ByteReader r(options, len);
    while (!r.empty()) {
        const uint8_t type = *r.take_u8();
        if (type == kOptEnd) break;
        if (type == kOptNop) continue;
        const auto optlen = r.take_u8();
        if (!optlen || *optlen < 2 || !r.take(*optlen - 2u)) return OptionsVerdict::malformed;
        if (type == kOptLsrr || type == kOptSsrr) return OptionsVerdict::source_route;
    }
    return OptionsVerdict::fine;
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

// The header dump traced on input and output.
void ip4_debug_print([[maybe_unused]] struct pbuf *p) {
    if constexpr (ORYN_DEBUG_MESSAGES) {
        // Asked once for the whole dump.
        if (!ORYN_DEBUG_ENABLED(IP_DEBUG) || p->len < IP_HLEN) return;
        const Ip4Header h(payload_bytes(p));
        const uint16_t off = h.offset_field();
        const ip4_addr_t s = h.src();
        const ip4_addr_t d = h.dest();
        ORYN_DEBUGF(IP_DEBUG, ("IP header:\n"));
        ORYN_DEBUGF(IP_DEBUG, ("+-------------------------------+\n"));
        ORYN_DEBUGF(IP_DEBUG, ("|%2hd |%2hd |  0x%02hx |     %5hu     | (v, hl, tos, len)\n",
                               static_cast<short>(h.version()), static_cast<short>(h.hlen() / 4),
                               static_cast<unsigned short>(h.tos()), h.total_len()));
        ORYN_DEBUGF(IP_DEBUG, ("+-------------------------------+\n"));
        ORYN_DEBUGF(IP_DEBUG, ("|    %5hu      |%hu%hu%hu|    %4hu   | (id, flags, offset)\n",
                               h.id(), static_cast<unsigned short>((off >> 15) & 1),
                               static_cast<unsigned short>((off >> 14) & 1),
                               static_cast<unsigned short>((off >> 13) & 1),
                               static_cast<unsigned short>(off & IP_OFFMASK)));
        ORYN_DEBUGF(IP_DEBUG, ("+-------------------------------+\n"));
        ORYN_DEBUGF(IP_DEBUG, ("|  %3hu  |  %3hu  |    0x%04hx     | (ttl, proto, chksum)\n",
                               static_cast<unsigned short>(h.ttl()),
                               static_cast<unsigned short>(h.proto()), h.chksum()));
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

// Adds `delta` to a header checksum after a header word grew by `delta`'s
// complement (RFC 1624 eqn. 3): HC' = ~(~HC + ~m + m').
uint16_t chksum_adjust(uint16_t chksum, uint16_t old_word, uint16_t new_word) {
    uint32_t sum = static_cast<uint16_t>(~chksum);
    sum += static_cast<uint16_t>(~old_word);
    sum += new_word;
    sum = (sum & 0xffffU) + (sum >> 16);
    sum = (sum & 0xffffU) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}

// Sends a datagram that no interface accepted towards its destination,
// from the buffer it arrived in; the caller frees it afterwards.
void ip4_forward(struct pbuf *p, Ip4Header hdr, struct netif *inp) {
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
    const uint8_t ttl = hdr.ttl();
    if (ttl <= 1) {
        MIB2_STATS_INC(ipinhdrerrors);
        if (hdr.proto() != IP_PROTO_ICMP) icmp_time_exceeded(p, ICMP_TE_TTL);
        return;
    }
    const uint16_t old_word = static_cast<uint16_t>((ttl << 8) | hdr.proto());
    hdr.set_ttl(static_cast<uint8_t>(ttl - 1));
    const uint16_t new_word = static_cast<uint16_t>(((ttl - 1) << 8) | hdr.proto());
    hdr.set_chksum(chksum_adjust(hdr.chksum(), old_word, new_word));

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

void count_output_discard() {
    STATS_INC(ip.err);
    MIB2_STATS_INC(ipoutdiscards);
}

} // namespace

namespace oryn {

void ip4_netif_removed(struct netif *netif) {
    if (ip4_state.default_multicast_netif == netif) ip4_state.default_multicast_netif = nullptr;
}

} // namespace oryn

extern "C" {

err_t ip4_input(struct pbuf *p, struct netif *inp) {
    ORYN_ASSERT_CORE_LOCKED();
    STATS_INC(ip.recv);
    MIB2_STATS_INC(ipinreceives);

    // The version nibble needs one byte.
    if (p->len < 1) {
        ORYN_DEBUGF(IP_DEBUG, ("ip4_input: short IP header (%hu bytes) received, IP packet "
                               "dropped\n",
                               static_cast<unsigned short>(0)));
        drop_length_error(p);
        return ERR_OK;
    }
    uint8_t *bytes = payload_bytes(p);
    if ((bytes[IP_HDR_OFF_VHL] >> 4) != kIpVersion) {
        ORYN_DEBUGF(IP_DEBUG | ORYN_DBG_LEVEL_WARNING,
                    ("IP packet dropped due to bad version number %hu\n",
                     static_cast<unsigned short>(bytes[IP_HDR_OFF_VHL] >> 4)));
        ip4_debug_print(p);
        STATS_INC(ip.err);
        STATS_INC(ip.drop);
        MIB2_STATS_INC(ipinhdrerrors);
        pbuf_free(p);
        return ERR_OK;
    }
    const uint16_t hlen = static_cast<uint16_t>((bytes[IP_HDR_OFF_VHL] & 0x0f) * 4);

    // Trailing link-level fill goes away. The total length is readable
    // only when the first pbuf holds it; if it does not, the header does
    // not fit either and the checks below drop the packet.
    if (p->len >= IP_HDR_OFF_LEN + 2) {
        const uint16_t total = load_be<uint16_t>(bytes, IP_HDR_OFF_LEN);
        if (total < p->tot_len) pbuf_realloc(p, total);
    }
    if (hlen < IP_HLEN) {
        ORYN_DEBUGF(IP_DEBUG | ORYN_DBG_LEVEL_SERIOUS,
                    ("ip4_input: short IP header (%hu bytes) received, IP packet dropped\n", hlen));
        drop_length_error(p);
        return ERR_OK;
    }
    if (hlen > p->len) {
        ORYN_DEBUGF(IP_DEBUG | ORYN_DBG_LEVEL_SERIOUS,
                    ("IP header (len %hu) does not fit in first pbuf (len %hu), IP packet "
                     "dropped.\n",
                     hlen, p->len));
        drop_length_error(p);
        return ERR_OK;
    }
    // From here the fixed header and its options lie in the first pbuf.
    Ip4Header hdr(bytes);
    if (hdr.total_len() > p->tot_len) {
        ORYN_DEBUGF(IP_DEBUG | ORYN_DBG_LEVEL_SERIOUS,
                    ("IP (len %hu) is longer than pbuf (len %hu), IP packet dropped.\n",
                     hdr.total_len(), p->tot_len));
        drop_length_error(p);
        return ERR_OK;
    }
    if constexpr (ORYN_CHECKSUM_CHECK_INPUT) {
        if (inet_chksum(bytes, hlen) != 0) {
            ORYN_DEBUGF(
                IP_DEBUG | ORYN_DBG_LEVEL_SERIOUS,
                ("Checksum (0x%hx) failed, IP packet dropped.\n", inet_chksum(bytes, hlen)));
            ip4_debug_print(p);
            STATS_INC(ip.chkerr);
            STATS_INC(ip.drop);
            MIB2_STATS_INC(ipinhdrerrors);
            pbuf_free(p);
            return ERR_OK;
        }
    }

    if (hlen > IP_HLEN) {
        const OptionsVerdict v = check_ip4_options(bytes + IP_HLEN, hlen - IP_HLEN);
        if (v != OptionsVerdict::fine) {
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
            return ERR_OK;
        }
    }

    IpDataReset reset_ip_data;
    const ip4_addr_t src = hdr.src();
    const ip4_addr_t dest = hdr.dest();
    ip_addr_set_ip4_u32(&ip_data.cur_src, src.addr);
    ip_addr_set_ip4_u32(&ip_data.cur_dest, dest.addr);

    // Choose the accepting interface.
    struct netif *netif = nullptr;
    bool check_src = true;
    if (ip4_addr_ismulticast(&dest)) {
        if (netif_is_flag_set(inp, NETIF_FLAG_IGMP) && igmp_lookfor_group(inp, &dest) != nullptr) {
            netif = inp;
            // IGMP queries from hosts without an address yet.
            if (ip4_addr_isallsystems(&dest) && ip4_addr_isany_val(src)) check_src = false;
        }
    } else if (netif_accepts(inp, dest)) {
        netif = inp;
    } else if (!ip4_addr_isloopback(&dest)) {
        // Weak host model: any of our addresses, on any interface.
        struct netif *n;
        NETIF_FOREACH(n) {
            if (n != inp && netif_accepts(n, dest)) {
                netif = n;
                break;
            }
        }
    }
    // DHCP replies reach the client before it has an address. The port is
    // read only when the first pbuf holds it.
    if (netif == nullptr && hdr.proto() == IP_PROTO_UDP &&
        p->len >= hlen + kUdpDestPortOffset + 2) {
        const uint16_t port = load_be<uint16_t>(bytes, hlen + kUdpDestPortOffset);
        ORYN_DEBUGF(IP_DEBUG, ("ip4_input: UDP packet to DHCP client port %hu\n", port));
        if (port == kDhcpClientPort) {
            ORYN_DEBUGF(IP_DEBUG, ("ip4_input: DHCP packet accepted.\n"));
            netif = inp;
            check_src = false;
        }
    }

    if (check_src && !ip4_addr_isany_val(src) &&
        (ip4_addr_isbroadcast(&src, inp) || ip4_addr_ismulticast(&src))) {
        ORYN_DEBUGF(IP_DEBUG | ORYN_DBG_TRACE | ORYN_DBG_LEVEL_WARNING,
                    ("ip4_input: packet source is not valid.\n"));
        STATS_INC(ip.drop);
        MIB2_STATS_INC(ipinaddrerrors);
        MIB2_STATS_INC(ipindiscards);
        pbuf_free(p);
        return ERR_OK;
    }

    if (netif == nullptr) {
        ORYN_DEBUGF(IP_DEBUG | ORYN_DBG_TRACE, ("ip4_input: packet not for us.\n"));
        if (!ip4_addr_isbroadcast(&dest, inp)) {
            ip4_forward(p, hdr, inp);
        } else {
            STATS_INC(ip.drop);
            MIB2_STATS_INC(ipinaddrerrors);
            MIB2_STATS_INC(ipindiscards);
        }
        pbuf_free(p);
        return ERR_OK;
    }

    uint16_t header_len = hlen;
    if ((hdr.offset_field() & (IP_OFFMASK | IP_MF)) != 0) {
        ORYN_DEBUGF(IP_DEBUG,
                    ("IP packet is a fragment (id=0x%04hx tot_len=%hu len=%hu MF=%hu offset=%hu), "
                     "calling ip4_reass()\n",
                     hdr.id(), p->tot_len, p->len,
                     static_cast<unsigned short>((hdr.offset_field() & IP_MF) != 0),
                     static_cast<unsigned short>((hdr.offset_field() & IP_OFFMASK) * 8)));
        p = ip4_reass(p);
        if (p == nullptr) return ERR_OK;
        // The reassembled datagram starts with a header built by reassembly.
        bytes = payload_bytes(p);
        hdr = Ip4Header(bytes);
        header_len = hdr.hlen();
        ORYN_ASSERT("reassembled header fits in first pbuf",
                    header_len >= IP_HLEN && header_len <= p->len);
    }

    ip_data.cur_netif = netif;
    ip_data.cur_input_netif = inp;
    ip_data.cur_ip4_hdr = reinterpret_cast<const struct ip_hdr *>(bytes);
    ip_data.cur_hdr_len = header_len;

    ORYN_DEBUGF(IP_DEBUG, ("ip4_input: \n"));
    ip4_debug_print(p);
    ORYN_DEBUGF(IP_DEBUG, ("ip4_input: p->len %hu p->tot_len %hu\n", p->len, p->tot_len));

    uint8_t raw_status = kRawInNone;
    if constexpr (ORYN_RAW) {
        raw_status = raw_input(p, inp);
        if (raw_status == kRawInEaten) return ERR_OK;
    }

    const uint8_t proto = hdr.proto();
    pbuf_remove_header(p, header_len); // cannot fail: the header is in the first pbuf
    switch (proto) {
    case IP_PROTO_UDP:
        MIB2_STATS_INC(ipindelivers);
        udp_input(p, inp);
        return ERR_OK;
    case IP_PROTO_UDPLITE:
        if constexpr (ORYN_UDPLITE) {
            MIB2_STATS_INC(ipindelivers);
            udp_input(p, inp);
            return ERR_OK;
        }
        break;
    case IP_PROTO_TCP:
        MIB2_STATS_INC(ipindelivers);
        tcp_input(p, inp);
        return ERR_OK;
    case IP_PROTO_ICMP:
        MIB2_STATS_INC(ipindelivers);
        icmp_input(p, inp);
        return ERR_OK;
    case IP_PROTO_IGMP:
        igmp_input(p, inp, &dest);
        return ERR_OK;
    default:
        break;
    }

    // No transport for this protocol.
    if (raw_status == kRawInDelivered) {
        MIB2_STATS_INC(ipindelivers);
    } else {
        if (!ip4_addr_isbroadcast(&dest, netif) && !ip4_addr_ismulticast(&dest)) {
            pbuf_header_force(p, static_cast<int16_t>(header_len));
            icmp_dest_unreach(p, ICMP_DUR_PROTO);
        }
        ORYN_DEBUGF(IP_DEBUG | ORYN_DBG_LEVEL_SERIOUS,
                    ("Unsupported transport protocol %hu\n", static_cast<unsigned short>(proto)));
        STATS_INC(ip.proterr);
        STATS_INC(ip.drop);
        MIB2_STATS_INC(ipinunknownprotos);
    }
    pbuf_free(p);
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
        if (optlen > IP_OPTIONS_MAX_LEN) {
            ORYN_DEBUGF(IP_DEBUG | ORYN_DBG_LEVEL_SERIOUS,
                        ("ip4_output_if_opt: optlen too long\n"));
            count_output_discard();
            return ERR_VAL;
        }
        const uint16_t padded = static_cast<uint16_t>((optlen + 3U) & ~3U);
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
            // The caller keeps its packet: take the options off again, or
            // a second send of it would carry them as payload.
            if (padded != 0) pbuf_remove_header(p, padded);
            count_output_discard();
            return ERR_BUFFER;
        }
        const uint16_t hlen = static_cast<uint16_t>(IP_HLEN + padded);
        ORYN_ASSERT("check that first pbuf can hold struct ip_hdr", p->len >= hlen);
        uint8_t *h = payload_bytes(p);
        h[IP_HDR_OFF_VHL] = static_cast<uint8_t>((kIpVersion << 4) | (hlen / 4));
        h[IP_HDR_OFF_TOS] = tos;
        store_be<uint16_t>(h, IP_HDR_OFF_LEN, p->tot_len);
        store_be<uint16_t>(h, IP_HDR_OFF_ID, ip4_state.ip_id);
        ++ip4_state.ip_id;
        store_be<uint16_t>(h, IP_HDR_OFF_OFFSET, 0); // DF is never set
        h[IP_HDR_OFF_TTL] = ttl;
        h[IP_HDR_OFF_PROTO] = proto;
        store_raw<uint32_t>(h, IP_HDR_OFF_SRC, src != nullptr ? src->addr : IPADDR_ANY);
        store_raw<uint32_t>(h, IP_HDR_OFF_DEST, dest->addr);
        store_raw<uint16_t>(h, IP_HDR_OFF_CHKSUM, 0);
        // The checksum is in memory order, as the header stores it.
        store_raw<uint16_t>(h, IP_HDR_OFF_CHKSUM, inet_chksum(h, hlen));
        dest_addr = *dest;
    } else {
        if (p->len < IP_HLEN) {
            ORYN_DEBUGF(IP_DEBUG | ORYN_DBG_LEVEL_SERIOUS,
                        ("ip4_output: ORYN_IP_HDRINCL but pbuf is too short\n"));
            count_output_discard();
            return ERR_BUFFER;
        }
        dest_addr = Ip4Header(payload_bytes(p)).dest();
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
    } else if (p->len >= IP_HLEN) {
        route_dest = Ip4Header(payload_bytes(p)).dest();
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
