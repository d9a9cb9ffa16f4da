// Wire view of the Ethernet header: named offsets, a view over received
// bytes that EthView::from has checked to hold the whole header, and the
// header's emitter.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>

#include "core/wire.hpp"
#include "oryn/ethernet.h"

namespace oryn::eth {

inline constexpr std::size_t kDest = 0;
inline constexpr std::size_t kSrc = 6;
inline constexpr std::size_t kType = 12;
inline constexpr std::size_t kHeaderLen = 14;
static_assert(kHeaderLen == SIZEOF_ETH_HDR);
static_assert(kType + 2 == kHeaderLen);

// Group bit of the first destination byte: multicast or broadcast.
inline constexpr std::uint8_t kGroupBit = 0x01;

class EthView {
  public:
    // A view over the received bytes, or nothing when they cannot hold the
    // header.
    static Parsed<EthView> from(std::span<const std::uint8_t> bytes) {
        if (bytes.data() == nullptr || bytes.size() < kHeaderLen) return std::nullopt;
        return EthView(bytes.data());
    }

    const std::uint8_t *dest() const { return b_ + kDest; }
    const std::uint8_t *src() const { return b_ + kSrc; }
    std::uint16_t type() const { return load_be<std::uint16_t>(b_, kType); }

  private:
    friend class Parsed<EthView>;
    EthView() = default;
    bool engaged() const { return b_ != nullptr; }
    explicit EthView(const std::uint8_t *b) : b_(b) {}
    const std::uint8_t *b_ = nullptr;
};

// Writes the header into the first kHeaderLen bytes of `h`.
inline void emit(std::uint8_t *h, const eth_addr &dst, const eth_addr &src, std::uint16_t type) {
    std::memcpy(h + kDest, dst.addr, ETH_HWADDR_LEN);
    std::memcpy(h + kSrc, src.addr, ETH_HWADDR_LEN);
    store_be<std::uint16_t>(h, kType, type);
}

inline bool mac_equal(const std::uint8_t *a, const std::uint8_t *b) {
    return std::memcmp(a, b, ETH_HWADDR_LEN) == 0;
}

} // namespace oryn::eth
