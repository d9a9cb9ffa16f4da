// A test Ethernet interface whose linkoutput records the frames the stack
// sends, and builders for the frames a test feeds in (ARP, IPv4/UDP).
// Header-only; shared by the Ethernet, ARP and UDP checks.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/wire.hpp"
#include "oryn/etharp.h"
#include "oryn/ethernet.h"
#include "oryn/inet_chksum.h"
#include "oryn/ip4_addr.h"
#include "oryn/netif.h"
#include "oryn/pbuf.h"

namespace captest {

struct Frame {
    std::vector<std::uint8_t> bytes;
    std::uint16_t type() const { return oryn::load_be<std::uint16_t>(bytes.data(), 12); }
    const std::uint8_t *dest() const { return bytes.data(); }
    const std::uint8_t *payload() const { return bytes.data() + 14; }
    std::size_t payload_len() const { return bytes.size() - 14; }
    // ARP fields
    std::uint16_t arp_opcode() const { return oryn::load_be<std::uint16_t>(payload(), 6); }
    std::uint32_t arp_target_ip() const { return oryn::load_raw<std::uint32_t>(payload(), 24); }
    std::uint32_t arp_sender_ip() const { return oryn::load_raw<std::uint32_t>(payload(), 14); }
    // IPv4 fields
    std::uint32_t ip_dest() const { return oryn::load_raw<std::uint32_t>(payload(), 16); }
    std::uint8_t ip_proto() const { return payload()[9]; }
};

// Frames sent through every capture interface, oldest first.
inline std::vector<Frame> &sent() {
    static std::vector<Frame> frames;
    return frames;
}

inline err_t capture_linkoutput(netif *, pbuf *p) {
    Frame f;
    f.bytes.resize(p->tot_len);
    pbuf_copy_partial(p, f.bytes.data(), p->tot_len, 0);
    sent().push_back(std::move(f));
    return ERR_OK;
}

inline eth_addr mac_of(std::uint8_t last) {
    return eth_addr{{0x02, 0x00, 0x5e, 0x10, 0x00, last}};
}

// Init function: an Ethernet interface with ARP whose MAC ends in the byte
// passed as its state.
inline err_t capture_init(netif *n) {
    const auto last = static_cast<std::uint8_t>(reinterpret_cast<std::uintptr_t>(n->state));
    const eth_addr m = mac_of(last);
    std::memcpy(n->hwaddr, m.addr, ETH_HWADDR_LEN);
    n->hwaddr_len = ETH_HWADDR_LEN;
    n->mtu = 1500;
    n->name[0] = 't';
    n->name[1] = 'e';
    n->output = etharp_output;
    n->linkoutput = capture_linkoutput;
    n->flags = NETIF_FLAG_BROADCAST | NETIF_FLAG_ETHARP | NETIF_FLAG_ETHERNET | NETIF_FLAG_LINK_UP;
    return ERR_OK;
}

inline ip4_addr_t ip4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
    ip4_addr_t x;
    IP4_ADDR(&x, a, b, c, d);
    return x;
}

// Adds and sets up a capture interface; its MAC ends in `mac_last`.
inline netif *add_capture(netif *n, ip4_addr_t addr, ip4_addr_t mask, ip4_addr_t gw,
                          std::uint8_t mac_last) {
    netif *r = netif_add(n, &addr, &mask, &gw, reinterpret_cast<void *>(std::uintptr_t{mac_last}),
                         capture_init, ethernet_input);
    if (r != nullptr) netif_set_up(r);
    return r;
}

// A packet of one pool or heap buffer holding `bytes` (no header room).
inline pbuf *packet_of(const std::vector<std::uint8_t> &bytes, pbuf_type type = PBUF_POOL) {
    pbuf *p = pbuf_alloc(PBUF_LAYER_RAW, static_cast<std::uint16_t>(bytes.size()), type);
    if (p != nullptr) pbuf_take(p, bytes.data(), static_cast<std::uint16_t>(bytes.size()));
    return p;
}

inline void put_eth(std::vector<std::uint8_t> &f, const eth_addr &dst, const eth_addr &src,
                    std::uint16_t type) {
    f.insert(f.end(), dst.addr, dst.addr + 6);
    f.insert(f.end(), src.addr, src.addr + 6);
    f.push_back(static_cast<std::uint8_t>(type >> 8));
    f.push_back(static_cast<std::uint8_t>(type));
}

// An ARP frame (Ethernet header included).
inline std::vector<std::uint8_t> arp_frame(std::uint16_t opcode, const eth_addr &eth_dst,
                                           const eth_addr &sender_mac, ip4_addr_t sender_ip,
                                           const eth_addr &target_mac, ip4_addr_t target_ip) {
    std::vector<std::uint8_t> f;
    put_eth(f, eth_dst, sender_mac, ETHTYPE_ARP);
    std::array<std::uint8_t, 28> a{};
    oryn::store_be<std::uint16_t>(a.data(), 0, 1);
    oryn::store_be<std::uint16_t>(a.data(), 2, ETHTYPE_IP);
    a[4] = 6;
    a[5] = 4;
    oryn::store_be<std::uint16_t>(a.data(), 6, opcode);
    std::memcpy(a.data() + 8, sender_mac.addr, 6);
    oryn::store_raw<std::uint32_t>(a.data(), 14, sender_ip.addr);
    std::memcpy(a.data() + 18, target_mac.addr, 6);
    oryn::store_raw<std::uint32_t>(a.data(), 24, target_ip.addr);
    f.insert(f.end(), a.begin(), a.end());
    return f;
}

// An IPv4 datagram carrying UDP, with valid header checksum and (unless
// `udp_chksum` is given) a valid UDP checksum. `udp_len` overrides the UDP
// length field.
struct UdpSpec {
    ip4_addr_t src, dst;
    std::uint16_t sport, dport;
    std::vector<std::uint8_t> payload;
    int udp_len = -1;    // -1: header + payload
    int udp_chksum = -1; // -1: computed; else stored as given (host order)
    std::uint8_t proto = 17;
};

inline std::vector<std::uint8_t> ip4_udp(const UdpSpec &s) {
    const std::size_t ulen = 8 + s.payload.size();
    std::vector<std::uint8_t> d(20 + ulen);
    std::uint8_t *ip = d.data();
    ip[0] = 0x45;
    oryn::store_be<std::uint16_t>(ip, 2, static_cast<std::uint16_t>(d.size()));
    ip[8] = 64;
    ip[9] = s.proto;
    oryn::store_raw<std::uint32_t>(ip, 12, s.src.addr);
    oryn::store_raw<std::uint32_t>(ip, 16, s.dst.addr);
    oryn::store_raw<std::uint16_t>(ip, 10, inet_chksum(ip, 20));
    std::uint8_t *u = ip + 20;
    oryn::store_be<std::uint16_t>(u, 0, s.sport);
    oryn::store_be<std::uint16_t>(u, 2, s.dport);
    oryn::store_be<std::uint16_t>(u, 4, static_cast<std::uint16_t>(ulen));
    if (!s.payload.empty()) std::memcpy(u + 8, s.payload.data(), s.payload.size());
    // Pseudo-header sum computed by hand so that the check does not lean
    // on the code under test.
    std::uint32_t acc = 0;
    auto add16 = [&](std::uint16_t v) { acc += v; };
    add16(oryn::load_be<std::uint16_t>(ip, 12));
    add16(oryn::load_be<std::uint16_t>(ip, 14));
    add16(oryn::load_be<std::uint16_t>(ip, 16));
    add16(oryn::load_be<std::uint16_t>(ip, 18));
    add16(s.proto);
    add16(static_cast<std::uint16_t>(ulen));
    for (std::size_t i = 0; i < ulen; i += 2) {
        std::uint16_t w = static_cast<std::uint16_t>(u[i] << 8);
        if (i + 1 < ulen) w = static_cast<std::uint16_t>(w | u[i + 1]);
        add16(w);
    }
    while (acc >> 16)
        acc = (acc & 0xFFFF) + (acc >> 16);
    std::uint16_t sum = static_cast<std::uint16_t>(~acc);
    if (sum == 0) sum = 0xFFFF;
    if (s.udp_chksum >= 0) sum = static_cast<std::uint16_t>(s.udp_chksum);
    oryn::store_be<std::uint16_t>(u, 6, sum);
    if (s.udp_len >= 0) oryn::store_be<std::uint16_t>(u, 4, static_cast<std::uint16_t>(s.udp_len));
    return d;
}

inline std::vector<std::uint8_t> eth_wrap(const eth_addr &dst, const eth_addr &src,
                                          const std::vector<std::uint8_t> &ip) {
    std::vector<std::uint8_t> f;
    put_eth(f, dst, src, ETHTYPE_IP);
    f.insert(f.end(), ip.begin(), ip.end());
    return f;
}

} // namespace captest
