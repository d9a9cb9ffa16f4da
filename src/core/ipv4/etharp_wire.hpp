// Wire view of an ARP packet for IPv4 over Ethernet (28 bytes behind the
// Ethernet header). ArpView::from checks the length before any field is
// read; the addresses are copied out because they are not aligned. The
// packet is read from a copy (PacketBytes): it may be split across pbufs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>

#include "core/wire.hpp"
#include "oryn/etharp.h"

namespace oryn::arp {

inline constexpr std::size_t kHwType = 0;
inline constexpr std::size_t kProto = 2;
inline constexpr std::size_t kHwLen = 4;
inline constexpr std::size_t kProtoLen = 5;
inline constexpr std::size_t kOpcode = 6;
inline constexpr std::size_t kSenderMac = 8;
inline constexpr std::size_t kSenderIp = 14;
inline constexpr std::size_t kTargetMac = 18;
inline constexpr std::size_t kTargetIp = 24;
inline constexpr std::size_t kPacketLen = 28;
static_assert(kPacketLen == SIZEOF_ETHARP_HDR);
static_assert(kTargetIp + 4 == kPacketLen);

inline constexpr std::uint16_t kHwTypeEthernet = 1;

class ArpView {
  public:
    static Parsed<ArpView> from(std::span<const std::uint8_t> bytes) {
        if (bytes.data() == nullptr || bytes.size() < kPacketLen) return std::nullopt;
        return ArpView(bytes.data());
    }

    std::uint16_t hwtype() const { return load_be<std::uint16_t>(b_, kHwType); }
    std::uint16_t proto() const { return load_be<std::uint16_t>(b_, kProto); }
    std::uint8_t hwlen() const { return b_[kHwLen]; }
    std::uint8_t protolen() const { return b_[kProtoLen]; }
    std::uint16_t opcode() const { return load_be<std::uint16_t>(b_, kOpcode); }
    eth_addr sender_mac() const { return mac_at(kSenderMac); }
    eth_addr target_mac() const { return mac_at(kTargetMac); }
    // Addresses in stored (network) order, as ip4_addr_t keeps them.
    std::uint32_t sender_ip() const { return load_raw<std::uint32_t>(b_, kSenderIp); }
    std::uint32_t target_ip() const { return load_raw<std::uint32_t>(b_, kTargetIp); }

    // IPv4 over Ethernet: the only form the resolver understands.
    bool is_ipv4_over_ethernet() const {
        return hwtype() == kHwTypeEthernet && hwlen() == ETH_HWADDR_LEN && protolen() == 4 &&
               proto() == ETHTYPE_IP;
    }

  private:
    friend class Parsed<ArpView>;
    ArpView() = default;
    bool engaged() const { return b_ != nullptr; }
    explicit ArpView(const std::uint8_t *b) : b_(b) {}
    eth_addr mac_at(std::size_t off) const {
        eth_addr a;
        std::memcpy(a.addr, b_ + off, ETH_HWADDR_LEN);
        return a;
    }
    const std::uint8_t *b_ = nullptr;
};

// Writes an IPv4-over-Ethernet ARP packet into the first kPacketLen bytes
// of `b`.
inline void emit(std::uint8_t *b, std::uint16_t opcode, const eth_addr &smac, std::uint32_t sip,
                 const eth_addr &tmac, std::uint32_t tip) {
    store_be<std::uint16_t>(b, kHwType, kHwTypeEthernet);
    store_be<std::uint16_t>(b, kProto, ETHTYPE_IP);
    b[kHwLen] = ETH_HWADDR_LEN;
    b[kProtoLen] = 4;
    store_be<std::uint16_t>(b, kOpcode, opcode);
    std::memcpy(b + kSenderMac, smac.addr, ETH_HWADDR_LEN);
    store_raw<std::uint32_t>(b, kSenderIp, sip);
    std::memcpy(b + kTargetMac, tmac.addr, ETH_HWADDR_LEN);
    store_raw<std::uint32_t>(b, kTargetIp, tip);
}

} // namespace oryn::arp
