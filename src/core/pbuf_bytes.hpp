// Which bytes of a received packet a header view is given. The rule, for
// every input path: a view only ever sees contiguous bytes and checks their
// length itself; it never walks a chain.
//  - A layer's own header is viewed in place in the first pbuf
//    (first_bytes: payload and len, never tot_len). The layer changes or
//    hides it there, and a header that is not wholly in the first pbuf is
//    that layer's counted length drop, the same wherever the split falls.
//  - Every other read (a later layer's header peeked at from below, the
//    part of a header that may go on in the next pbuf such as TCP options
//    or IPv6 extension headers, a record copied out whole) takes its bytes
//    through PacketBytes: in place when one pbuf holds them, else a copy
//    into a bounded buffer on the caller's stack.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "oryn/pbuf.h"

namespace oryn {

inline std::span<std::uint8_t> first_bytes(struct pbuf *p) {
    return {static_cast<std::uint8_t *>(p->payload), p->len};
}

inline std::span<const std::uint8_t> first_bytes(const struct pbuf *p) {
    return {static_cast<const std::uint8_t *>(p->payload), p->len};
}

// Up to N contiguous bytes of a packet at an offset, wherever they lie in
// the chain. Lives on the stack of the reader; the span stays valid while
// both it and the packet do.
template <std::size_t N> class PacketBytes {
  public:
    // The `len` bytes at `offset`, or an empty span when the packet ends
    // before them.
    std::span<const std::uint8_t> at(const struct pbuf *p, std::uint16_t offset,
                                     std::uint16_t len) {
        static_assert(N <= 0xFFFF);
        if (len == 0 || len > N) return {};
        const void *b = pbuf_get_contiguous(p, copy_.data(), copy_.size(), len, offset);
        if (b == nullptr) return {};
        return {static_cast<const std::uint8_t *>(b), len};
    }

  private:
    std::array<std::uint8_t, N> copy_;
};

} // namespace oryn
