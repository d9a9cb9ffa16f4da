// Wire view of the UDP header (8 bytes) and its emitter. UdpView::from
// checks that the bytes hold the header and, for plain UDP, that the length
// field is the datagram's length; for UDP-Lite the field is the checksum
// coverage, which coverage() checks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "core/wire.hpp"

namespace oryn::udpw {

inline constexpr std::size_t kSrcPort = 0;
inline constexpr std::size_t kDestPort = 2;
inline constexpr std::size_t kLength = 4; // UDP-Lite: checksum coverage
inline constexpr std::size_t kChksum = 6;
inline constexpr std::size_t kHeaderLen = 8;
static_assert(kChksum + 2 == kHeaderLen);

enum class Kind : std::uint8_t { plain, lite };

class UdpView {
  public:
    // The header at the front of `bytes` of a datagram of `datagram_len`
    // bytes. Plain UDP: a length field that is not the datagram's length
    // (longer is truncated, below 8 nonsense, shorter leaves bytes no header
    // accounts for) gives nothing.
    static Parsed<UdpView> from(std::span<const std::uint8_t> bytes, std::size_t datagram_len,
                                Kind kind) {
        if (bytes.data() == nullptr || bytes.size() < kHeaderLen) return std::nullopt;
        const UdpView v(bytes.data());
        if (kind == Kind::plain && (v.length() < kHeaderLen || v.length() != datagram_len)) {
            return std::nullopt;
        }
        return v;
    }

    std::uint16_t src_port() const { return load_be<std::uint16_t>(b_, kSrcPort); }
    std::uint16_t dest_port() const { return load_be<std::uint16_t>(b_, kDestPort); }
    std::uint16_t length() const { return load_be<std::uint16_t>(b_, kLength); }
    // As stored: the checksum is computed and compared in memory order.
    std::uint16_t chksum_raw() const { return load_raw<std::uint16_t>(b_, kChksum); }

    // UDP-Lite: the bytes of the `datagram_len`-byte datagram the checksum
    // covers (0 means all of them), nothing for 1..7 or past the datagram
    // (RFC 3828 3.1).
    std::optional<std::uint16_t> coverage(std::uint16_t datagram_len) const {
        const std::uint16_t c = length() == 0 ? datagram_len : length();
        if (c < kHeaderLen || c > datagram_len) return std::nullopt;
        return c;
    }

  private:
    friend class Parsed<UdpView>;
    UdpView() = default;
    bool engaged() const { return b_ != nullptr; }
    explicit UdpView(const std::uint8_t *b) : b_(b) {}
    const std::uint8_t *b_ = nullptr;
};

// Writes the header with a zero checksum into the first kHeaderLen bytes
// of `h`; the checksum goes in afterwards with set_chksum_raw.
inline void emit(std::uint8_t *h, std::uint16_t src_port, std::uint16_t dest_port,
                 std::uint16_t length) {
    store_be<std::uint16_t>(h, kSrcPort, src_port);
    store_be<std::uint16_t>(h, kDestPort, dest_port);
    store_be<std::uint16_t>(h, kLength, length);
    store_raw<std::uint16_t>(h, kChksum, 0);
}

inline void set_chksum_raw(std::uint8_t *h, std::uint16_t v) {
    store_raw<std::uint16_t>(h, kChksum, v);
}

} // namespace oryn::udpw
