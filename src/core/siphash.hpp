// SipHash-2-4 (Aumasson and Bernstein, 2012): a keyed 64-bit hash for
// short inputs, used where an outside observer must not predict a value
// (RFC 6528 initial sequence numbers).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace oryn {

namespace siphash_detail {
// Mixes a message into four words of keyed state, eight bytes at a time, and folds the state to 64
// bits. siphash24 seeds State from the key, absorbs each little-endian word, then runs four
// closing rounds.
constexpr std::uint64_t rotl(std::uint64_t x, int b) {
    return (x << b) | (x >> (64 - b));
}
struct State {
    std::uint64_t v0, v1, v2, v3;
    void round() {
        v0 += v1;
        v1 = rotl(v1, 13);
        v1 ^= v0;
        v0 = rotl(v0, 32);
        v2 += v3;
        v3 = rotl(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = rotl(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = rotl(v1, 17);
        v1 ^= v2;
        v2 = rotl(v2, 32);
    }
    void absorb(std::uint64_t m) {
        // The word goes into v3 before the two rounds and into v0 after them; moving either XOR
        // gives a different hash.
        v3 ^= m;
        round();
        round();
        v0 ^= m;
    }
};
inline std::uint64_t load_le64(const std::uint8_t *p) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; i--)
        v = (v << 8) | p[i];
    return v;
}
} // namespace siphash_detail

inline std::uint64_t siphash24(const std::uint64_t key[2], const void *data, std::size_t len) {
    using namespace siphash_detail;
    State s{key[0] ^ 0x736f6d6570736575ULL, key[1] ^ 0x646f72616e646f6dULL,
            key[0] ^ 0x6c7967656e657261ULL, key[1] ^ 0x7465646279746573ULL};
    const auto *in = static_cast<const std::uint8_t *>(data);
    const std::size_t whole = len & ~std::size_t{7};
    for (std::size_t i = 0; i < whole; i += 8)
        s.absorb(load_le64(in + i));
    // The last word is absorbed even when no bytes are left over, because its top byte carries the
    // length modulo 256. With len 12, whole is 8, tail holds four data bytes and tail[7] is 12.
    std::uint8_t tail[8] = {};
    std::memcpy(tail, in + whole, len - whole);
    tail[7] = static_cast<std::uint8_t>(len);
    s.absorb(load_le64(tail));
    s.v2 ^= 0xff;
    for (int i = 0; i < 4; i++)
        s.round();
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

} // namespace oryn
