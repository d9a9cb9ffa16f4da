// Reading and writing wire formats: big-endian loads and stores through
// memcpy (never a cast to a packed struct), and a bounds-checked reader for
// options and records whose lengths come from the packet.
//
// The pattern of a header view (ethernet_wire.hpp, ip4_wire.hpp, ...):
// named offsets, a static `from(bytes, ...)` that checks the fixed size and
// every length field against the contiguous bytes that arrived and yields
// Parsed<View> (the view, or nothing when they do not fit), then plain
// accessors that cannot leave those bytes. Emitting is a free `emit`
// function beside it.
// Which bytes a view is given (the first pbuf, or a copy of bytes that
// straddle pbufs) is the rule of core/pbuf_bytes.hpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <type_traits>

namespace oryn {

// What a view's factory yields: the view or nothing, used like
// std::optional. The view's own null pointer is the empty state, so the
// result is one word that stays in a register; std::optional's separate
// flag was stored and reloaded around calls, stalling the packet path. A
// view befriends Parsed for its private empty constructor and engaged().
template <typename View> class Parsed {
  public:
    Parsed() = default;
    Parsed(std::nullopt_t) {}
    Parsed(const View &v) : v_(v) {}

    bool has_value() const { return v_.engaged(); }
    explicit operator bool() const { return has_value(); }
    const View &operator*() const { return v_; }
    const View *operator->() const { return &v_; }

  private:
    View v_{};
};

template <typename T> constexpr T byteswap_if_le(T v) {
    static_assert(std::is_unsigned_v<T>);
    if constexpr (sizeof(T) == 1) {
        return v;
    } else if constexpr (sizeof(T) == 2) {
        return static_cast<T>(__builtin_bswap16(v));
    } else if constexpr (sizeof(T) == 4) {
        return static_cast<T>(__builtin_bswap32(v));
    } else {
        return static_cast<T>(__builtin_bswap64(v));
    }
}

// Big-endian load of T at `offset`; the caller has checked the bounds.
template <typename T> inline T load_be(const void *bytes, std::size_t offset) {
    T v;
    std::memcpy(&v, static_cast<const std::uint8_t *>(bytes) + offset, sizeof v);
    return byteswap_if_le(v);
}

template <typename T> inline void store_be(void *bytes, std::size_t offset, T value) {
    value = byteswap_if_le(value);
    std::memcpy(static_cast<std::uint8_t *>(bytes) + offset, &value, sizeof value);
}

// Load/store in memory order (addresses and checksums are kept as stored).
template <typename T> inline T load_raw(const void *bytes, std::size_t offset) {
    T v;
    std::memcpy(&v, static_cast<const std::uint8_t *>(bytes) + offset, sizeof v);
    return v;
}

template <typename T> inline void store_raw(void *bytes, std::size_t offset, T value) {
    std::memcpy(static_cast<std::uint8_t *>(bytes) + offset, &value, sizeof value);
}

// Bounds-checked reader: take(n) yields nothing when fewer than n bytes
// remain, so a length byte from the wire can never walk past the end.
class ByteReader {
  public:
    ByteReader(const std::uint8_t *data, std::size_t size) : data_(data), size_(size) {}
    explicit ByteReader(std::span<const std::uint8_t> bytes)
        : data_(bytes.data()), size_(bytes.size()) {}

    std::size_t remaining() const { return size_ - pos_; }
    std::size_t position() const { return pos_; }
    bool empty() const { return pos_ == size_; }

    std::optional<std::span<const std::uint8_t>> take(std::size_t n) {
        if (n > remaining()) return std::nullopt;
        std::span<const std::uint8_t> s(data_ + pos_, n);
        pos_ += n;
        return s;
    }

    template <typename T> std::optional<T> take_be() {
        if (sizeof(T) > remaining()) return std::nullopt;
        T v = load_be<T>(data_, pos_);
        pos_ += sizeof(T);
        return v;
    }

    std::optional<std::uint8_t> take_u8() { return take_be<std::uint8_t>(); }

    // In memory order (addresses, checksums).
    template <typename T> std::optional<T> take_raw() {
        if (sizeof(T) > remaining()) return std::nullopt;
        T v = load_raw<T>(data_, pos_);
        pos_ += sizeof(T);
        return v;
    }

    bool skip(std::size_t n) { return take(n).has_value(); }

  private:
    const std::uint8_t *data_;
    std::size_t size_;
    std::size_t pos_ = 0;
};

} // namespace oryn
