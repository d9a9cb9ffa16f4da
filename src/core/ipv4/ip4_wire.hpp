// Wire view of the IPv4 header and its one emitter. Ip4View::from checks the
// fixed 20 bytes, the header length (options included) against the bytes
// that arrived and the total length against header and packet; after that no
// accessor can leave the header. Options are carried, not interpreted: a
// reader walks options() with ByteReader, whose take() refuses an option
// length that runs past the header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "core/wire.hpp"
#include "oryn/inet_chksum.h"
#include "oryn/ip.h"
#include "oryn/ip4_addr.h"
#include "oryn/prot/ip4.h"

namespace oryn::ip4w {

inline constexpr std::uint8_t kVersion = 4;
inline constexpr std::size_t kFixedLen = IP_HLEN;
inline constexpr std::size_t kMaxLen = IP_HLEN_MAX;
static_assert(IP_HDR_OFF_DEST + 4 == kFixedLen);

class Ip4View {
  public:
    // The header at the front of `bytes`, the contiguous start of a packet
    // of `packet_len` bytes; nothing when the header length is below 20 or
    // beyond `bytes`, or the total length is below the header length or
    // beyond the packet. The version is the caller's to check first.
    static Parsed<Ip4View> from(std::span<const std::uint8_t> bytes, std::size_t packet_len) {
        if (bytes.data() == nullptr || bytes.size() < kFixedLen) return std::nullopt;
        const Ip4View v(bytes.data());
        if (v.hlen() < kFixedLen || v.hlen() > bytes.size()) return std::nullopt;
        if (v.total_len() < v.hlen() || v.total_len() > packet_len) return std::nullopt;
        return v;
    }

    // The header of the datagram IPv4 input is delivering (ip_data), or
    // nothing outside IPv4 input. Input checked it when it made it current.
    static Parsed<Ip4View> current() {
        const auto *h = reinterpret_cast<const std::uint8_t *>(ip_data.cur_ip4_hdr);
        if (h == nullptr || ip_data.cur_hdr_len < kFixedLen) return std::nullopt;
        const Ip4View v(h);
        if (v.hlen() != ip_data.cur_hdr_len) return std::nullopt;
        return v;
    }

    std::uint8_t version() const { return static_cast<std::uint8_t>(b_[IP_HDR_OFF_VHL] >> 4); }
    std::uint16_t hlen() const {
        return static_cast<std::uint16_t>((b_[IP_HDR_OFF_VHL] & 0x0f) * 4);
    }
    std::uint8_t tos() const { return b_[IP_HDR_OFF_TOS]; }
    std::uint16_t total_len() const { return load_be<std::uint16_t>(b_, IP_HDR_OFF_LEN); }
    std::uint16_t id() const { return load_be<std::uint16_t>(b_, IP_HDR_OFF_ID); }
    std::uint16_t offset_field() const { return load_be<std::uint16_t>(b_, IP_HDR_OFF_OFFSET); }
    std::uint8_t ttl() const { return b_[IP_HDR_OFF_TTL]; }
    std::uint8_t proto() const { return b_[IP_HDR_OFF_PROTO]; }
    std::uint16_t chksum() const { return load_be<std::uint16_t>(b_, IP_HDR_OFF_CHKSUM); }
    ip4_addr_t src() const { return ip4_addr_t{load_raw<std::uint32_t>(b_, IP_HDR_OFF_SRC)}; }
    ip4_addr_t dest() const { return ip4_addr_t{load_raw<std::uint32_t>(b_, IP_HDR_OFF_DEST)}; }
    bool is_fragment() const { return (offset_field() & (IP_OFFMASK | IP_MF)) != 0; }

    std::span<const std::uint8_t> bytes() const { return {b_, hlen()}; }
    std::span<const std::uint8_t> options() const { return bytes().subspan(kFixedLen); }

  private:
    friend class Parsed<Ip4View>;
    Ip4View() = default;
    bool engaged() const { return b_ != nullptr; }
    explicit Ip4View(const std::uint8_t *b) : b_(b) {}
    const std::uint8_t *b_ = nullptr;
};

// The first header byte alone: version and header length.
inline std::optional<std::uint8_t> version_of(std::span<const std::uint8_t> bytes) {
    auto vhl = ByteReader(bytes).take_u8();
    if (!vhl) return std::nullopt;
    return static_cast<std::uint8_t>(*vhl >> 4);
}

struct Fields {
    std::uint8_t tos = 0;
    std::uint16_t total_len = 0;
    std::uint16_t id = 0;
    std::uint16_t offset_field = 0;
    std::uint8_t ttl = 0;
    std::uint8_t proto = 0;
    ip4_addr_t src{};
    ip4_addr_t dest{};
};

inline Fields fields_of(const Ip4View &v) {
    return Fields{v.tos(), v.total_len(), v.id(),  v.offset_field(),
                  v.ttl(), v.proto(),     v.src(), v.dest()};
}

// Writes the fixed header in front of the `hlen - 20` option bytes already
// at h + 20, and the checksum over both (stored in memory order).
inline void emit(std::uint8_t *h, std::uint16_t hlen, const Fields &f) {
    h[IP_HDR_OFF_VHL] = static_cast<std::uint8_t>((kVersion << 4) | (hlen / 4));
    h[IP_HDR_OFF_TOS] = f.tos;
    store_be<std::uint16_t>(h, IP_HDR_OFF_LEN, f.total_len);
    store_be<std::uint16_t>(h, IP_HDR_OFF_ID, f.id);
    store_be<std::uint16_t>(h, IP_HDR_OFF_OFFSET, f.offset_field);
    h[IP_HDR_OFF_TTL] = f.ttl;
    h[IP_HDR_OFF_PROTO] = f.proto;
    store_raw<std::uint16_t>(h, IP_HDR_OFF_CHKSUM, 0);
    store_raw<std::uint32_t>(h, IP_HDR_OFF_SRC, f.src.addr);
    store_raw<std::uint32_t>(h, IP_HDR_OFF_DEST, f.dest.addr);
    store_raw<std::uint16_t>(h, IP_HDR_OFF_CHKSUM, inet_chksum(h, hlen));
}

// Forwarding: a new TTL, the checksum updated for it rather than summed
// again (RFC 1624 eqn. 3: HC' = ~(~HC + ~m + m')).
inline void rewrite_ttl(std::uint8_t *h, const Ip4View &v, std::uint8_t ttl) {
    const auto old_word = static_cast<std::uint16_t>((v.ttl() << 8) | v.proto());
    const auto new_word = static_cast<std::uint16_t>((ttl << 8) | v.proto());
    std::uint32_t sum = static_cast<std::uint16_t>(~v.chksum());
    sum += static_cast<std::uint16_t>(~old_word);
    sum += new_word;
    sum = (sum & 0xffffU) + (sum >> 16);
    sum = (sum & 0xffffU) + (sum >> 16);
    h[IP_HDR_OFF_TTL] = ttl;
    store_be<std::uint16_t>(h, IP_HDR_OFF_CHKSUM, static_cast<std::uint16_t>(~sum));
}

} // namespace oryn::ip4w
