// The Internet checksum (RFC 1071): one's-complement sums over memory, over
// pbuf chains and over the IPv4/IPv6 pseudo-headers. The memory sum has a
// portable routine (independent 64-bit accumulators) and an AVX2 one chosen
// at run time; both pair the bytes from the start of the range.
#include "oryn/inet_chksum.h"

#include <atomic>
#include <cstdint>
#include <cstring>
#include <immintrin.h>

#include "core/inet_chksum.hpp"
#include "oryn/debug.h"
#include "oryn/def.h"

namespace oryn::chksum {
namespace {

// A one's-complement sum can be kept in any width: 2^16, 2^32 and 2^64 are
// all 1 modulo 0xFFFF, so a wide sum folds to the same 16-bit value as the
// word-by-word sum. Only an all-zero input folds to 0.
inline std::uint16_t fold64(std::uint64_t s) {
    s = (s >> 32) + (s & 0xFFFFFFFFU);
    s = (s >> 32) + (s & 0xFFFFFFFFU);
    s = (s >> 16) + (s & 0xFFFFU);
    s = (s >> 16) + (s & 0xFFFFU);
    s = (s >> 16) + (s & 0xFFFFU);
    return static_cast<std::uint16_t>(s);
}

// acc += w with the carry counted in `carry` (end-around carry, applied when
// the accumulators are combined).
inline void add_carry(std::uint64_t &acc, std::uint64_t &carry, std::uint64_t w) {
    carry += __builtin_add_overflow(acc, w, &acc) ? 1U : 0U;
}

inline std::uint64_t load64(const std::uint8_t *p) {
    std::uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// The last 0-7 bytes as one little-endian word, keeping their positions.
inline std::uint64_t load_tail(const std::uint8_t *p, std::size_t n) {
    std::uint64_t w = 0;
    std::size_t at = 0;
    if (n & 4) {
        std::uint32_t v;
        std::memcpy(&v, p, 4);
        w = v;
        at = 4;
    }
    if (n & 2) {
        std::uint16_t v;
        std::memcpy(&v, p + at, 2);
        w |= static_cast<std::uint64_t>(v) << (8 * at);
        at += 2;
    }
    if (n & 1) w |= static_cast<std::uint64_t>(p[at]) << (8 * at);
    return w;
}

// Unfolded wide sum of the portable routine (value congruent to the sum
// modulo 0xFFFF, 0 only for all-zero input).
std::uint64_t wide_sum_portable(const std::uint8_t *p, std::size_t len) {
    std::uint64_t a0 = 0, a1 = 0, a2 = 0, a3 = 0;
    std::uint64_t c0 = 0, c1 = 0, c2 = 0, c3 = 0;
    while (len >= 64) {
        add_carry(a0, c0, load64(p));
        add_carry(a1, c1, load64(p + 8));
        add_carry(a2, c2, load64(p + 16));
        add_carry(a3, c3, load64(p + 24));
        add_carry(a0, c0, load64(p + 32));
        add_carry(a1, c1, load64(p + 40));
        add_carry(a2, c2, load64(p + 48));
        add_carry(a3, c3, load64(p + 56));
        p += 64;
        len -= 64;
    }
    while (len >= 8) {
        add_carry(a0, c0, load64(p));
        p += 8;
        len -= 8;
    }
    if (len > 0) add_carry(a1, c1, load_tail(p, len));

    std::uint64_t sum = 0, carry = c0 + c1 + c2 + c3;
    add_carry(sum, carry, a0);
    add_carry(sum, carry, a1);
    add_carry(sum, carry, a2);
    add_carry(sum, carry, a3);
    std::uint64_t high = 0;
    add_carry(sum, high, carry);
    return sum + high; // high is at most 1 and sum + 1 cannot wrap here
}

__attribute__((target("avx2"))) std::uint64_t hsum_epi32(__m256i v) {
    // Widen the eight 32-bit lanes to 64 bits before adding them up.
    const __m256i zero = _mm256_setzero_si256();
    __m256i q = _mm256_add_epi64(_mm256_unpacklo_epi32(v, zero), _mm256_unpackhi_epi32(v, zero));
    __m128i h = _mm_add_epi64(_mm256_castsi256_si128(q), _mm256_extracti128_si256(q, 1));
    return static_cast<std::uint64_t>(_mm_cvtsi128_si64(h)) +
           static_cast<std::uint64_t>(_mm_extract_epi64(h, 1));
}

std::atomic<int> forced_path{static_cast<int>(SumPath::automatic)};

// Below this length the vector set-up costs more than it saves.
constexpr std::size_t kVectorMin = 128;

} // namespace

bool cpu_has_avx2() {
    static const bool has = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") != 0;
    }();
    return has;
}

void select_sum_path(SumPath path) {
    forced_path.store(static_cast<int>(path), std::memory_order_relaxed);
}

std::uint16_t sum_portable(const void *data, std::size_t len) {
    return fold64(wide_sum_portable(static_cast<const std::uint8_t *>(data), len));
}

__attribute__((target("avx2"))) std::uint16_t sum_avx2(const void *data, std::size_t len) {
    const auto *p = static_cast<const std::uint8_t *>(data);
    const __m256i low16 = _mm256_set1_epi32(0xFFFF);
    std::uint64_t total = 0;
    // Each 32-bit lane takes one 16-bit word per step: 32768 steps cannot
    // overflow it, so the lanes are widened once per block of that many.
    constexpr std::size_t kBlockSteps = 32768;
    while (len >= 64) {
        __m256i lo0 = _mm256_setzero_si256(), hi0 = lo0, lo1 = lo0, hi1 = lo0;
        std::size_t steps = len / 64 < kBlockSteps ? len / 64 : kBlockSteps;
        len -= steps * 64;
        for (; steps > 0; steps--) {
            const __m256i v0 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
            const __m256i v1 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + 32));
            lo0 = _mm256_add_epi32(lo0, _mm256_and_si256(v0, low16));
            hi0 = _mm256_add_epi32(hi0, _mm256_srli_epi32(v0, 16));
            lo1 = _mm256_add_epi32(lo1, _mm256_and_si256(v1, low16));
            hi1 = _mm256_add_epi32(hi1, _mm256_srli_epi32(v1, 16));
            p += 64;
        }
        // Four lanes of at most 32768 * 0xFFFF each: the 64-bit sums are exact.
        total += hsum_epi32(lo0) + hsum_epi32(hi0) + hsum_epi32(lo1) + hsum_epi32(hi1);
    }
    // The rest starts at an even distance from the start: same pairing.
    std::uint64_t carry = 0;
    add_carry(total, carry, wide_sum_portable(p, len));
    return fold64(total + carry);
}

} // namespace oryn::chksum

namespace {

using oryn::chksum::SumPath;

inline std::uint16_t sum_bytes(const void *data, std::size_t len) {
    const auto path = static_cast<SumPath>(oryn::chksum::forced_path.load(std::memory_order_relaxed));
    if (path != SumPath::portable && len >= oryn::chksum::kVectorMin &&
        oryn::chksum::cpu_has_avx2()) {
        return oryn::chksum::sum_avx2(data, len);
    }
    return oryn::chksum::sum_portable(data, len);
}

inline std::uint32_t fold32(std::uint32_t acc) { return (acc >> 16) + (acc & 0xFFFFU); }
inline std::uint32_t swap_bytes_in_word(std::uint32_t w) {
    return ((w & 0xFFU) << 8) | ((w & 0xFF00U) >> 8);
}

// Adds the first `chksum_len` bytes of the chain to `acc` (folded to 16
// bits). A pbuf of odd length puts the following bytes into the other half
// of the 16-bit words, so the running sum is byte-swapped after it and once
// more at the end if the number of swaps was odd.
std::uint32_t chain_sum(std::uint32_t acc, struct pbuf *p, std::uint32_t chksum_len) {
    bool swapped = false;
    for (struct pbuf *q = p; q != nullptr && chksum_len > 0; q = q->next) {
        ORYN_DEBUGF(INET_DEBUG, ("inet_chksum_pseudo(): checksumming pbuf %p (has next %p) \n",
                                 static_cast<void *>(q), static_cast<void *>(q->next)));
        const std::uint32_t n = q->len < chksum_len ? q->len : chksum_len;
        acc += sum_bytes(q->payload, n);
        chksum_len -= n;
        // acc stays at most 0xFFFF after each fold: the swap keeps all bits.
        acc = fold32(acc);
        if (q->len % 2 != 0) {
            swapped = !swapped;
            acc = swap_bytes_in_word(acc);
        }
    }
    if (swapped) acc = swap_bytes_in_word(acc);
    return acc;
}

std::uint16_t pseudo_finish(std::uint32_t acc, std::uint8_t proto, std::uint16_t proto_len) {
    acc += oryn_htons(proto);
    acc += oryn_htons(proto_len);
    acc = fold32(acc);
    acc = fold32(acc);
    ORYN_DEBUGF(INET_DEBUG, ("inet_chksum_pseudo(): pbuf chain oryn_chksum()=%x\n",
                             static_cast<unsigned>(acc)));
    return static_cast<std::uint16_t>(~acc & 0xFFFFU);
}

std::uint32_t ip4_addr_sum(const ip4_addr_t *src, const ip4_addr_t *dest) {
    std::uint32_t acc = 0;
    for (std::uint32_t w : {src->addr, dest->addr}) acc += (w & 0xFFFFU) + (w >> 16);
    acc = fold32(acc);
    return fold32(acc);
}

std::uint32_t ip6_addr_sum(const ip6_addr_t *src, const ip6_addr_t *dest) {
    std::uint32_t acc = 0;
    for (int i = 0; i < 4; i++) {
        acc += (src->addr[i] & 0xFFFFU) + (src->addr[i] >> 16);
        acc += (dest->addr[i] & 0xFFFFU) + (dest->addr[i] >> 16);
    }
    acc = fold32(acc);
    return fold32(acc);
}

constexpr std::uint32_t kWholeChain = 0xFFFFFFFFU;

} // namespace

extern "C" {

uint16_t oryn_standard_chksum(const void *dataptr, int len) {
    if (len <= 0) return 0;
    return sum_bytes(dataptr, static_cast<std::size_t>(len));
}

uint16_t inet_chksum(const void *dataptr, uint16_t len) {
    return static_cast<uint16_t>(~oryn_standard_chksum(dataptr, len));
}

uint16_t inet_chksum_pbuf(struct pbuf *p) {
    return static_cast<uint16_t>(~chain_sum(0, p, kWholeChain) & 0xFFFFU);
}

uint16_t inet_chksum_pseudo(struct pbuf *p, uint8_t proto, uint16_t proto_len,
                            const ip4_addr_t *src, const ip4_addr_t *dest) {
    return pseudo_finish(chain_sum(ip4_addr_sum(src, dest), p, kWholeChain), proto, proto_len);
}

uint16_t inet_chksum_pseudo_partial(struct pbuf *p, uint8_t proto, uint16_t proto_len,
                                    uint16_t chksum_len, const ip4_addr_t *src,
                                    const ip4_addr_t *dest) {
    return pseudo_finish(chain_sum(ip4_addr_sum(src, dest), p, chksum_len), proto, proto_len);
}

uint16_t ip6_chksum_pseudo(struct pbuf *p, uint8_t proto, uint16_t proto_len,
                           const ip6_addr_t *src, const ip6_addr_t *dest) {
    return pseudo_finish(chain_sum(ip6_addr_sum(src, dest), p, kWholeChain), proto, proto_len);
}

uint16_t ip6_chksum_pseudo_partial(struct pbuf *p, uint8_t proto, uint16_t proto_len,
                                   uint16_t chksum_len, const ip6_addr_t *src,
                                   const ip6_addr_t *dest) {
    return pseudo_finish(chain_sum(ip6_addr_sum(src, dest), p, chksum_len), proto, proto_len);
}

uint16_t ip_chksum_pseudo(struct pbuf *p, uint8_t proto, uint16_t proto_len,
                          const ip_addr_t *src, const ip_addr_t *dest) {
    if (dest->type == IPADDR_KIND_V6) {
        return ip6_chksum_pseudo(p, proto, proto_len, &src->u_addr.ip6, &dest->u_addr.ip6);
    }
    return inet_chksum_pseudo(p, proto, proto_len, &src->u_addr.ip4, &dest->u_addr.ip4);
}

uint16_t ip_chksum_pseudo_partial(struct pbuf *p, uint8_t proto, uint16_t proto_len,
                                  uint16_t chksum_len, const ip_addr_t *src,
                                  const ip_addr_t *dest) {
    if (dest->type == IPADDR_KIND_V6) {
        return ip6_chksum_pseudo_partial(p, proto, proto_len, chksum_len, &src->u_addr.ip6,
                                         &dest->u_addr.ip6);
    }
    return inet_chksum_pseudo_partial(p, proto, proto_len, chksum_len, &src->u_addr.ip4,
                                      &dest->u_addr.ip4);
}

#if ORYN_CHECKSUM_ON_COPY
uint16_t checksum_copy(void *dst, const void *src, uint16_t len) {
    if (len > 0) std::memcpy(dst, src, len);
    return oryn_standard_chksum(dst, len);
}
#endif

} // extern "C"
