// Wire view of the ICMP header: type, code and checksum, which every message
// starts with (IcmpView::from checks those 4 bytes), then 4 bytes whose
// meaning the type gives (identifier and sequence number of an echo).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "core/wire.hpp"

namespace oryn::icmpw {

inline constexpr std::size_t kType = 0;
inline constexpr std::size_t kCode = 1;
inline constexpr std::size_t kChksum = 2;
inline constexpr std::size_t kRest = 4;
inline constexpr std::size_t kLeadLen = 4; // what a receiver needs to read
inline constexpr std::size_t kHeaderLen = 8;
static_assert(kChksum + 2 == kLeadLen && kRest + 4 == kHeaderLen);

class IcmpView {
  public:
    static Parsed<IcmpView> from(std::span<const std::uint8_t> bytes) {
        if (bytes.data() == nullptr || bytes.size() < kLeadLen) return std::nullopt;
        return IcmpView(bytes.data());
    }

    std::uint8_t type() const { return b_[kType]; }
    std::uint8_t code() const { return b_[kCode]; }
    std::uint16_t chksum() const { return load_be<std::uint16_t>(b_, kChksum); }

  private:
    friend class Parsed<IcmpView>;
    IcmpView() = default;
    bool engaged() const { return b_ != nullptr; }
    explicit IcmpView(const std::uint8_t *b) : b_(b) {}
    const std::uint8_t *b_ = nullptr;
};

// Writes type, code, a zero checksum and the 4 type-specific bytes into the
// first kHeaderLen bytes of `m`.
inline void emit(std::uint8_t *m, std::uint8_t type, std::uint8_t code, std::uint32_t rest) {
    m[kType] = type;
    m[kCode] = code;
    store_be<std::uint16_t>(m, kChksum, 0);
    store_be<std::uint32_t>(m, kRest, rest);
}

// The echo reply made from a request in place: the type and the checksum
// change, the rest stays (RFC 792).
inline void turn_echo_into_reply(std::uint8_t *m, std::uint8_t reply_type,
                                 std::uint16_t reply_chksum) {
    m[kType] = reply_type;
    store_be<std::uint16_t>(m, kChksum, reply_chksum);
}

} // namespace oryn::icmpw
