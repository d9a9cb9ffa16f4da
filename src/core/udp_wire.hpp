// Wire view of the UDP header (8 bytes). UdpView::from checks that the
// first buffer holds the header before any field is read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "core/wire.hpp"

namespace oryn::udpw {

inline constexpr std::size_t kSrcPort = 0;
inline constexpr std::size_t kDestPort = 2;
inline constexpr std::size_t kLength = 4; // UDP-Lite: checksum coverage
inline constexpr std::size_t kChksum = 6;
inline constexpr std::size_t kHeaderLen = 8;
static_assert(kChksum + 2 == kHeaderLen);

class UdpView {
  public:
    static std::optional<UdpView> from(std::uint8_t *bytes, std::size_t len) {
        if (bytes == nullptr || len < kHeaderLen) return std::nullopt;
        return UdpView(bytes);
    }

    std::uint16_t src_port() const { return load_be<std::uint16_t>(b_, kSrcPort); }
    std::uint16_t dest_port() const { return load_be<std::uint16_t>(b_, kDestPort); }
    std::uint16_t length() const { return load_be<std::uint16_t>(b_, kLength); }
    // As stored: the checksum is computed and compared in memory order.
    std::uint16_t chksum_raw() const { return load_raw<std::uint16_t>(b_, kChksum); }

    void set_src_port(std::uint16_t v) { store_be<std::uint16_t>(b_, kSrcPort, v); }
    void set_dest_port(std::uint16_t v) { store_be<std::uint16_t>(b_, kDestPort, v); }
    void set_length(std::uint16_t v) { store_be<std::uint16_t>(b_, kLength, v); }
    void set_chksum_raw(std::uint16_t v) { store_raw<std::uint16_t>(b_, kChksum, v); }

  private:
    explicit UdpView(std::uint8_t *b) : b_(b) {}
    std::uint8_t *b_;
};

} // namespace oryn::udpw
