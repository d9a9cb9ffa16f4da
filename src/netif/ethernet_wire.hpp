// Wire view of the Ethernet header: named offsets and plain accessors over
// a buffer that EthView::from has checked to hold the whole header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>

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
    // A view over `len` bytes, or nothing when they cannot hold the header.
    static std::optional<EthView> from(std::uint8_t *bytes, std::size_t len) {
        if (bytes == nullptr || len < kHeaderLen) return std::nullopt;
        return EthView(bytes);
    }

    const std::uint8_t *dest() const { return b_ + kDest; }
    const std::uint8_t *src() const { return b_ + kSrc; }
    std::uint16_t type() const { return load_be<std::uint16_t>(b_, kType); }

    void set_dest(const eth_addr &a) { std::memcpy(b_ + kDest, a.addr, ETH_HWADDR_LEN); }
    void set_src(const eth_addr &a) { std::memcpy(b_ + kSrc, a.addr, ETH_HWADDR_LEN); }
    void set_type(std::uint16_t t) { store_be<std::uint16_t>(b_, kType, t); }

  private:
    explicit EthView(std::uint8_t *b) : b_(b) {}
    std::uint8_t *b_;
};

inline bool mac_equal(const std::uint8_t *a, const std::uint8_t *b) {
    return std::memcmp(a, b, ETH_HWADDR_LEN) == 0;
}

} // namespace oryn::eth
