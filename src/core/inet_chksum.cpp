// The Internet checksum (RFC 1071): one's-complement sums over memory, over
// pbuf chains and over the IPv4/IPv6 pseudo-headers. The memory sum has a
// portable routine (independent 64-bit accumulators) and an AVX2 one chosen
// at run time; both pair the bytes from the start of the range.
#include "oryn/inet_chksum.h"

#include <atomic>
#include <cpuid.h>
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

// Sum of the eight signed 32-bit lanes, sign-extended to 64 bits.
__attribute__((target("avx2"))) std::int64_t hsum_epi32(__m256i v) {
    const __m256i q = _mm256_add_epi64(_mm256_cvtepi32_epi64(_mm256_castsi256_si128(v)),
                                       _mm256_cvtepi32_epi64(_mm256_extracti128_si256(v, 1)));
    const __m128i h = _mm_add_epi64(_mm256_castsi256_si128(q), _mm256_extracti128_si256(q, 1));
    return _mm_cvtsi128_si64(h) + _mm_extract_epi64(h, 1);
}

// One 32-byte step: the sixteen words, biased by -0x8000 so that the signed
// multiply-add sees them as signed values, summed pairwise into eight lanes.
__attribute__((target("avx2"))) inline __m256i pair_sums(const std::uint8_t *p) {
    const __m256i bias = _mm256_set1_epi16(static_cast<short>(0x8000));
    const __m256i ones = _mm256_set1_epi16(1);
    const __m256i v = _mm256_load_si256(reinterpret_cast<const __m256i *>(p));
    return _mm256_madd_epi16(_mm256_xor_si256(v, bias), ones);
}

std::atomic<int> forced_path{static_cast<int>(SumPath::automatic)};

// Below this length the vector set-up costs more than it saves.
constexpr std::size_t kVectorMin = 128;

} // namespace

// Asked of the processor directly: the compiler's own feature test links
// its whole model table (about 4 KB of code) for this one bit. AVX2 is
// usable when the processor has AVX and AVX2 and the system saves the
// vector registers (OSXSAVE set, XCR0 holding the SSE and AVX states).
bool cpu_has_avx2() {
    static const bool has = [] {
        unsigned a = 0, b = 0, c = 0, d = 0;
        if (__get_cpuid(1, &a, &b, &c, &d) == 0) return false;
        constexpr unsigned kOsxsave = 1u << 27, kAvx = 1u << 28;
        if ((c & (kOsxsave | kAvx)) != (kOsxsave | kAvx)) return false;
        unsigned xcr0 = 0, xcr0_high = 0;
        __asm__("xgetbv" : "=a"(xcr0), "=d"(xcr0_high) : "c"(0));
        if ((xcr0 & 0x6u) != 0x6u) return false;
        if (__get_cpuid_count(7, 0, &a, &b, &c, &d) == 0) return false;
        return (b & (1u << 5)) != 0; // CPUID.(7,0):EBX bit 5, AVX2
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
    // Sum the bytes up to the next 32-byte boundary apart, so that every
    // vector load is aligned. After an odd number of them the rest pairs its
    // bytes the other way round: its folded sum is byte-swapped.
    std::size_t head = (32 - (reinterpret_cast<std::uintptr_t>(p) & 31)) & 31;
    if (head > len) head = len;
    const std::uint64_t head_sum = wide_sum_portable(p, head);
    p += head;
    len -= head;

    // Each pair sum lies in [-0x10000, 0xFFFE]; a lane of one accumulator
    // takes one per step and the four accumulators are added lane-wise at
    // the end of a block. 4 * 8191 steps plus the up to 3 single steps of
    // the last block stay inside 32 signed bits.
    constexpr std::size_t kBlockSteps = 8191;
    std::int64_t total = 0;
    std::uint64_t steps_done = 0; // 32-byte steps, for the bias correction
    while (len >= 32) {
        __m256i a0 = _mm256_setzero_si256(), a1 = a0, a2 = a0, a3 = a0;
        std::size_t steps = len / 128 < kBlockSteps ? len / 128 : kBlockSteps;
        len -= steps * 128;
        steps_done += steps * 4;
        for (; steps > 0; steps--) {
            a0 = _mm256_add_epi32(a0, pair_sums(p));
            a1 = _mm256_add_epi32(a1, pair_sums(p + 32));
            a2 = _mm256_add_epi32(a2, pair_sums(p + 64));
            a3 = _mm256_add_epi32(a3, pair_sums(p + 96));
            p += 128;
        }
        if (len < 128) {
            for (; len >= 32; len -= 32, p += 32, steps_done++) {
                a0 = _mm256_add_epi32(a0, pair_sums(p));
            }
        }
        total += hsum_epi32(_mm256_add_epi32(_mm256_add_epi32(a0, a1), _mm256_add_epi32(a2, a3)));
    }
    // The upper halves of the vector registers are cleared before returning
    // to code built without AVX: left dirty, every legacy SSE instruction
    // after this (the IP header, the C library) pays a state transition.
    _mm256_zeroupper();
    // Undo the bias: 0x8000 for each of the 16 words of every step.
    const std::uint64_t words_sum = static_cast<std::uint64_t>(total) + steps_done * 16U * 0x8000U;
    // The tail starts a multiple of 32 bytes behind the boundary: same pairing.
    std::uint64_t sum = words_sum, carry = 0;
    add_carry(sum, carry, wide_sum_portable(p, len));
    std::uint16_t rest = fold64(sum + carry);
    if (head & 1) rest = static_cast<std::uint16_t>((rest << 8) | (rest >> 8));
    // Fold the head first: its wide sum may lie just below 2^64 (all-ones
    // words), and adding the rest to it would drop a carry.
    return fold64(std::uint64_t{fold64(head_sum)} + rest);
}

} // namespace oryn::chksum

namespace {

using oryn::chksum::SumPath;

inline std::uint16_t sum_bytes(const void *data, std::size_t len) {
    const auto path =
        static_cast<SumPath>(oryn::chksum::forced_path.load(std::memory_order_relaxed));
    if (path == SumPath::portable || len < oryn::chksum::kVectorMin) {
        return oryn::chksum::sum_portable(data, len);
    }
    if (oryn::chksum::cpu_has_avx2()) return oryn::chksum::sum_avx2(data, len);
    return oryn::chksum::sum_portable(data, len);
}

inline std::uint32_t fold32(std::uint32_t acc) {
    return (acc >> 16) + (acc & 0xFFFFU);
}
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
    for (std::uint32_t w : {src->addr, dest->addr})
        acc += (w & 0xFFFFU) + (w >> 16);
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

uint16_t ip6_chksum_pseudo(struct pbuf *p, uint8_t proto, uint16_t proto_len, const ip6_addr_t *src,
                           const ip6_addr_t *dest) {
    return pseudo_finish(chain_sum(ip6_addr_sum(src, dest), p, kWholeChain), proto, proto_len);
}

uint16_t ip6_chksum_pseudo_partial(struct pbuf *p, uint8_t proto, uint16_t proto_len,
                                   uint16_t chksum_len, const ip6_addr_t *src,
                                   const ip6_addr_t *dest) {
    return pseudo_finish(chain_sum(ip6_addr_sum(src, dest), p, chksum_len), proto, proto_len);
}

uint16_t ip_chksum_pseudo(struct pbuf *p, uint8_t proto, uint16_t proto_len, const ip_addr_t *src,
                          const ip_addr_t *dest) {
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
