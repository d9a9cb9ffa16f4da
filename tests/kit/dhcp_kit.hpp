// A DHCP server's side for the client's checks: replies built field by
// field (every field can be bent), wrapped in Ethernet, IPv4 and UDP from
// port 67, and the client's own messages read back from what the test
// interface sent. Header-only, public C interface only.
#pragma once

#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <vector>

#include "oryn/dhcp.h"
#include "oryn/netif.h"
#include "packet_kit.hpp"

namespace kit::dhcpk {

inline const eth_addr kClientMac = mac_of(0x01);
inline const eth_addr kServerMac = mac_of(0x67);
inline const ip4_addr_t kServer = ip4(198, 18, 0, 1);
inline const ip4_addr_t kOtherServer = ip4(198, 18, 0, 2);
inline const ip4_addr_t kOffered = ip4(198, 18, 0, 100);
inline const ip4_addr_t kMask = ip4(255, 255, 255, 0);
inline const ip4_addr_t kRouter = ip4(198, 18, 0, 254);
inline const ip4_addr_t kDns1 = ip4(198, 18, 0, 53);
inline const ip4_addr_t kDns2 = ip4(198, 18, 1, 53);

inline Bytes be32(std::uint32_t v) {
    return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
            static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
}
inline Bytes addr_bytes(ip4_addr_t a) {
    Bytes b(4);
    std::memcpy(b.data(), &a.addr, 4);
    return b;
}
inline Bytes opt(std::uint8_t code, const Bytes &value) {
    Bytes b{code, static_cast<std::uint8_t>(value.size())};
    b.insert(b.end(), value.begin(), value.end());
    return b;
}
inline Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes b;
    for (const Bytes &p : parts)
        b.insert(b.end(), p.begin(), p.end());
    return b;
}
inline Bytes end_opt() {
    return {DHCP_OPTION_END};
}

// The options a well-behaved server sends with a message of `type`.
inline Bytes server_options(std::uint8_t type, std::uint32_t lease = 3600,
                            ip4_addr_t server = kServer) {
    Bytes o = cat(
        {opt(DHCP_OPTION_MESSAGE_TYPE, {type}), opt(DHCP_OPTION_SERVER_ID, addr_bytes(server))});
    if (type == DHCP_NAK) return cat({o, end_opt()});
    return cat({o, opt(DHCP_OPTION_LEASE_TIME, be32(lease)),
                opt(DHCP_OPTION_SUBNET_MASK, addr_bytes(kMask)),
                opt(DHCP_OPTION_ROUTER, addr_bytes(kRouter)),
                opt(DHCP_OPTION_DNS_SERVER, cat({addr_bytes(kDns1), addr_bytes(kDns2)})),
                end_opt()});
}

// A server reply; `length` cuts the message (0: whole).
struct Reply {
    std::uint8_t op = 2;
    std::uint8_t htype = 1;
    std::uint8_t hlen = 6;
    std::uint32_t xid = 0;
    ip4_addr_t yiaddr = kOffered;
    ip4_addr_t giaddr{};
    eth_addr chaddr = kClientMac;
    bool cookie = true;
    Bytes sname; // at most 64 bytes
    Bytes file;  // at most 128 bytes
    Bytes options;
    std::size_t length = 0;
};

inline Bytes message(const Reply &r) {
    Bytes m(240, 0);
    m[0] = r.op;
    m[1] = r.htype;
    m[2] = r.hlen;
    put32(&m[4], r.xid);
    std::memcpy(&m[16], &r.yiaddr.addr, 4);
    std::memcpy(&m[24], &r.giaddr.addr, 4);
    std::memcpy(&m[28], r.chaddr.addr, 6);
    if (!r.sname.empty())
        std::memcpy(&m[44], r.sname.data(), std::min<std::size_t>(r.sname.size(), 64));
    if (!r.file.empty())
        std::memcpy(&m[108], r.file.data(), std::min<std::size_t>(r.file.size(), 128));
    if (r.cookie) put32(&m[236], DHCP_MAGIC_COOKIE);
    m.insert(m.end(), r.options.begin(), r.options.end());
    if (r.length != 0 && r.length < m.size()) m.resize(r.length);
    return m;
}

// The reply as a frame from the server (or a relay at `src`) to `dst`.
inline Bytes frame(const Reply &r, ip4_addr_t src = kServer,
                   ip4_addr_t dst = ip4(255, 255, 255, 255)) {
    UdpSpec u{src, dst, DHCP_SERVER_PORT, DHCP_CLIENT_PORT, message(r)};
    return eth_wrap(kClientMac, kServerMac, ip4_udp(u));
}

// A message the client sent, as read back from its frame.
struct Sent {
    std::uint8_t type = 0;
    std::uint32_t xid = 0;
    std::uint32_t ip_src = 0, ip_dst = 0, ciaddr = 0; // as stored
    std::size_t length = 0;                           // DHCP message bytes
    std::map<std::uint8_t, Bytes> options;
    bool has(std::uint8_t code) const { return options.count(code) != 0; }
    std::uint32_t addr_option(std::uint8_t code) const {
        auto it = options.find(code);
        return it != options.end() && it->second.size() == 4 ? raw32(it->second.data()) : 0;
    }
};

inline std::optional<Sent> read_sent(const Frame &f) {
    if (f.size() < 14 + 20 + 8 + 240 || f.type() != ETHTYPE_IP || f.ip_proto() != IP_PROTO_UDP)
        return std::nullopt;
    const std::uint8_t *ip = f.payload();
    const std::size_t hlen = static_cast<std::size_t>(ip[0] & 0x0f) * 4;
    const std::uint8_t *udp = ip + hlen;
    if (be16(udp + 2) != DHCP_SERVER_PORT) return std::nullopt;
    const std::uint8_t *m = udp + 8;
    const std::size_t len = f.size() - 14 - hlen - 8;
    Sent s;
    s.xid = static_cast<std::uint32_t>(be16(m + 4)) << 16 | be16(m + 6);
    s.ip_src = raw32(ip + 12);
    s.ip_dst = raw32(ip + 16);
    s.ciaddr = raw32(m + 12);
    s.length = len;
    for (std::size_t at = 240; at < len;) {
        const std::uint8_t code = m[at];
        if (code == DHCP_OPTION_END) break;
        if (code == DHCP_OPTION_PAD || at + 1 >= len) {
            at++;
            continue;
        }
        const std::uint8_t n = m[at + 1];
        if (at + 2 + n > len) break;
        s.options[code] = Bytes(m + at + 2, m + at + 2 + n);
        at += 2U + n;
    }
    auto t = s.options.find(DHCP_OPTION_MESSAGE_TYPE);
    if (t != s.options.end() && t->second.size() == 1) s.type = t->second[0];
    return s;
}

// The DHCP messages among `frames`, oldest first.
inline std::vector<Sent> dhcp_messages(const std::vector<Frame> &frames) {
    std::vector<Sent> out;
    for (const Frame &f : frames)
        if (auto s = read_sent(f)) out.push_back(*s);
    return out;
}

inline int arp_frames(const std::vector<Frame> &frames) {
    int n = 0;
    for (const Frame &f : frames)
        n += f.type() == ETHTYPE_ARP ? 1 : 0;
    return n;
}

} // namespace kit::dhcpk
