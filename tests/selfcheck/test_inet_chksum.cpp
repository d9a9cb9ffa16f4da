// Internet checksum against a plain byte-by-byte reference: known vectors,
// random lengths, start offsets and chain splits, the pseudo-header and
// partial forms, run once per summing routine (portable and AVX2).
#include "core/inet_chksum.hpp"
#include "oryn/inet_chksum.h"
#include "test_registry.h"

#include <cstring>
#include <random>
#include <vector>

namespace {

using oryn::chksum::SumPath;

// The plain reference: 16-bit words in memory order, paired from the first
// byte, an odd last byte padded with zero, summed wide and folded.
uint16_t ref_sum(const uint8_t *d, size_t n) {
    uint64_t acc = 0;
    for (size_t i = 0; i < n; i += 2) {
        uint8_t pair[2] = {d[i], i + 1 < n ? d[i + 1] : uint8_t{0}};
        uint16_t w;
        std::memcpy(&w, pair, 2);
        acc += w;
    }
    while (acc >> 16)
        acc = (acc >> 16) + (acc & 0xFFFF);
    return static_cast<uint16_t>(acc);
}

uint16_t ref_chksum(const std::vector<uint8_t> &d) {
    return static_cast<uint16_t>(~ref_sum(d.data(), d.size()));
}

// The 16-bit result as it lands in memory (network order bytes).
void stored(uint16_t v, uint8_t out[2]) {
    std::memcpy(out, &v, 2);
}

struct PathCase {
    SumPath path;
    const char *name;
};

// The paths this machine can run; the AVX2 one only where the CPU has it.
std::vector<PathCase> paths() {
    std::vector<PathCase> v = {{SumPath::portable, "portable"}};
    if (oryn::chksum::cpu_has_avx2()) v.push_back({SumPath::automatic, "avx2"});
    return v;
}

// A chain of hand-made records over slices of `data` (no pool involved).
struct Chain {
    std::vector<pbuf> bufs;
    pbuf *head() { return bufs.empty() ? nullptr : &bufs[0]; }
};

Chain make_chain(uint8_t *data, const std::vector<uint16_t> &lens) {
    Chain c;
    c.bufs.resize(lens.size());
    size_t at = 0;
    uint32_t total = 0;
    for (uint16_t l : lens)
        total += l;
    for (size_t i = 0; i < lens.size(); i++) {
        pbuf &b = c.bufs[i];
        b.next = i + 1 < lens.size() ? &c.bufs[i + 1] : nullptr;
        b.payload = data + at;
        b.len = lens[i];
        b.tot_len = static_cast<uint16_t>(total);
        b.type_bits = PBUF_REF & 0xFF;
        b.flags = 0;
        b.ref = 1;
        b.if_index = 0;
        at += lens[i];
        total -= lens[i];
    }
    return c;
}

// Random split of n bytes into pieces, zero-length and odd pieces included.
std::vector<uint16_t> random_split(std::mt19937 &rng, size_t n) {
    std::vector<uint16_t> lens;
    while (n > 0) {
        size_t piece = std::uniform_int_distribution<size_t>(0, std::min<size_t>(n, 700))(rng);
        if (std::uniform_int_distribution<int>(0, 9)(rng) == 0) piece = 0;
        lens.push_back(static_cast<uint16_t>(piece));
        n -= piece;
    }
    if (lens.empty()) lens.push_back(0);
    return lens;
}

std::vector<uint8_t> random_bytes(std::mt19937 &rng, size_t n) {
    std::vector<uint8_t> v(n);
    for (auto &b : v)
        b = static_cast<uint8_t>(rng());
    return v;
}

uint16_t direct_sum(SumPath path, const uint8_t *d, size_t n) {
    return path == SumPath::portable ? oryn::chksum::sum_portable(d, n)
                                     : oryn::chksum::sum_avx2(d, n);
}

START_TEST(known_vectors) {
    struct Vector {
        std::vector<uint8_t> data;
        uint8_t sum[2]; // oryn_standard_chksum as stored in memory
    };
    const Vector vectors[] = {
        {{0x01, 0x02}, {0x01, 0x02}},
        // RFC 1071 section 3 example: the sum is 0xddf2 in network order.
        {{0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7}, {0xdd, 0xf2}},
        {{0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6}, {0xdc, 0xfb}}, // odd length
        {{0xff, 0xff, 0xff, 0xff}, {0xff, 0xff}},
        {{0x00, 0x00, 0x00}, {0x00, 0x00}},
        {{0xab}, {0xab, 0x00}},
        // IPv4 header with its checksum field zeroed; checksum is b861.
        {{0x45, 0x00, 0x00, 0x73, 0x00, 0x00, 0x40, 0x00, 0x40, 0x11,
          0x00, 0x00, 0xc0, 0xa8, 0x00, 0x01, 0xc0, 0xa8, 0x00, 0xc7},
         {0x47, 0x9e}},
    };
    for (const PathCase &pc : paths()) {
        oryn::chksum::select_sum_path(pc.path);
        for (const Vector &v : vectors) {
            uint8_t got[2];
            stored(oryn_standard_chksum(v.data.data(), static_cast<int>(v.data.size())), got);
            ck_assert_msg(got[0] == v.sum[0] && got[1] == v.sum[1], "%s: %02x%02x, want %02x%02x",
                          pc.name, got[0], got[1], v.sum[0], v.sum[1]);
        }
        std::vector<uint8_t> hdr = vectors[6].data;
        uint8_t ck[2];
        stored(inet_chksum(hdr.data(), static_cast<uint16_t>(hdr.size())), ck);
        ck_assert_int_eq(ck[0], 0xb8);
        ck_assert_int_eq(ck[1], 0x61);
        hdr[10] = ck[0];
        hdr[11] = ck[1];
        ck_assert_uint_eq(inet_chksum(hdr.data(), static_cast<uint16_t>(hdr.size())), 0);
        ck_assert_uint_eq(oryn_standard_chksum(hdr.data(), 0), 0);
        ck_assert_uint_eq(oryn_standard_chksum(hdr.data(), -1), 0);
    }
    oryn::chksum::select_sum_path(SumPath::automatic);
}
END_TEST

// Both routines directly and the public entry under each pinned path, over
// random data at every start offset 0..63 and lengths around the routines'
// block edges, up to the largest IPv4 packet.
START_TEST(random_lengths_and_offsets) {
    std::mt19937 rng(1071);
    std::vector<uint8_t> area = random_bytes(rng, 65535 + 64);
    std::vector<size_t> lengths;
    for (size_t n = 0; n <= 300; n++)
        lengths.push_back(n);
    for (int i = 0; i < 200; i++)
        lengths.push_back(std::uniform_int_distribution<size_t>(0, 4000)(rng));
    for (size_t n : {1499u, 1500u, 1501u, 65534u, 65535u})
        lengths.push_back(n);
    for (const PathCase &pc : paths()) {
        oryn::chksum::select_sum_path(pc.path);
        for (size_t n : lengths) {
            for (size_t off = 0; off < 64; off += (n > 4000 ? 7 : 1)) {
                const uint8_t *d = area.data() + off;
                const uint16_t want = ref_sum(d, n);
                const uint16_t direct = direct_sum(pc.path, d, n);
                ck_assert_msg(direct == want, "%s: len %zu off %zu: %04x want %04x", pc.name, n,
                              off, direct, want);
                ck_assert_uint_eq(oryn_standard_chksum(d, static_cast<int>(n)), want);
            }
        }
    }
    // Extreme words at every carry and lane limit: all 0xFF, all zero (the
    // most negative biased lanes) and random bytes, beyond the vector
    // routines' 1 MiB blocks too.
    const size_t big = (3u << 20) + 77;
    std::vector<uint8_t> ones(big + 1, 0xFF), zeros(big + 1, 0x00);
    std::vector<uint8_t> noise = random_bytes(rng, big + 1);
    for (const PathCase &pc : paths()) {
        for (const std::vector<uint8_t> *v : {&ones, &zeros, &noise}) {
            for (size_t n : {64u, 65u, 1500u, 65535u, 70000u, (1u << 20) + 1, (1u << 20) + 128,
                             static_cast<unsigned>(big)}) {
                const uint8_t *d = v->data() + 1;
                ck_assert_msg(direct_sum(pc.path, d, n) == ref_sum(d, n), "%s: len %zu", pc.name,
                              n);
            }
        }
    }
    oryn::chksum::select_sum_path(SumPath::automatic);
}
END_TEST

// Extreme patterns at every start offset against a 32-byte boundary: the
// vector routine sums the bytes in front of the first boundary on their own,
// and a wide sum of all-ones words there must not wrap when the rest is added.
START_TEST(extreme_patterns_at_every_offset) {
    constexpr size_t kArea = 4096 + 64;
    alignas(32) static uint8_t area[kArea];
    struct Pattern {
        uint8_t head; // the first 32 bytes
        uint8_t rest; // everything behind them
    };
    const Pattern patterns[] = {{0xFF, 0xFF}, {0xFF, 0x01}, {0xFF, 0x00},
                                {0x00, 0xFF}, {0xFE, 0xFF}, {0x80, 0x7F}};
    for (const PathCase &pc : paths()) {
        oryn::chksum::select_sum_path(pc.path);
        for (const Pattern &pat : patterns) {
            for (size_t off = 0; off < 32; off++) {
                std::memset(area, pat.rest, kArea);
                std::memset(area + off, pat.head, 32);
                for (size_t n : {128u, 129u, 160u, 1500u, 4096u}) {
                    const uint8_t *d = area + off;
                    const uint16_t want = ref_sum(d, n);
                    ck_assert_msg(direct_sum(pc.path, d, n) == want,
                                  "%s: pattern %02x/%02x off %zu len %zu: %04x want %04x", pc.name,
                                  pat.head, pat.rest, off, n, direct_sum(pc.path, d, n), want);
                    ck_assert_uint_eq(oryn_standard_chksum(d, static_cast<int>(n)), want);
                }
            }
        }
    }
    oryn::chksum::select_sum_path(SumPath::automatic);
}
END_TEST

// The same bytes from an even and from an odd address give the same sum.
START_TEST(even_and_odd_start) {
    std::mt19937 rng(7);
    std::vector<uint8_t> src = random_bytes(rng, 1501);
    std::vector<uint8_t> area(1600);
    for (const PathCase &pc : paths()) {
        oryn::chksum::select_sum_path(pc.path);
        std::memcpy(area.data(), src.data(), src.size());
        const uint16_t even = oryn_standard_chksum(area.data(), 1501);
        std::memcpy(area.data() + 1, src.data(), src.size());
        ck_assert_uint_eq(oryn_standard_chksum(area.data() + 1, 1501), even);
    }
    oryn::chksum::select_sum_path(SumPath::automatic);
}
END_TEST

START_TEST(chains_with_odd_pbufs) {
    std::mt19937 rng(42);
    for (const PathCase &pc : paths()) {
        oryn::chksum::select_sum_path(pc.path);
        // 3 + 1 + 4 bytes equal the 8 bytes in one buffer.
        std::vector<uint8_t> eight = {0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0};
        Chain c = make_chain(eight.data(), {3, 1, 4});
        ck_assert_uint_eq(inet_chksum_pbuf(c.head()), inet_chksum(eight.data(), 8));
        ck_assert_uint_eq(inet_chksum_pbuf(c.head()), ref_chksum(eight));
        // An empty chain: nothing summed.
        ck_assert_uint_eq(inet_chksum_pbuf(nullptr), 0xFFFF);
        Chain empty = make_chain(eight.data(), {0});
        ck_assert_uint_eq(inet_chksum_pbuf(empty.head()), 0xFFFF);
        for (int round = 0; round < 400; round++) {
            const size_t n = std::uniform_int_distribution<size_t>(0, 3000)(rng);
            const size_t off = std::uniform_int_distribution<size_t>(0, 31)(rng);
            std::vector<uint8_t> area = random_bytes(rng, n + off);
            std::vector<uint8_t> data(area.begin() + off, area.end());
            Chain ch = make_chain(area.data() + off, random_split(rng, n));
            ck_assert_msg(inet_chksum_pbuf(ch.head()) == ref_chksum(data), "%s: round %d len %zu",
                          pc.name, round, n);
        }
    }
    oryn::chksum::select_sum_path(SumPath::automatic);
}
END_TEST

// Pseudo-header reference: the pseudo-header laid out in memory before the
// covered bytes, summed flat.
uint16_t ref_pseudo4(const ip4_addr_t &src, const ip4_addr_t &dst, uint8_t proto,
                     uint16_t proto_len, const uint8_t *data, size_t covered) {
    std::vector<uint8_t> flat(12);
    std::memcpy(&flat[0], &src.addr, 4);
    std::memcpy(&flat[4], &dst.addr, 4);
    flat[8] = 0;
    flat[9] = proto;
    flat[10] = static_cast<uint8_t>(proto_len >> 8);
    flat[11] = static_cast<uint8_t>(proto_len);
    flat.insert(flat.end(), data, data + covered);
    return ref_chksum(flat);
}

uint16_t ref_pseudo6(const ip6_addr_t &src, const ip6_addr_t &dst, uint8_t proto,
                     uint16_t proto_len, const uint8_t *data, size_t covered) {
    std::vector<uint8_t> flat(40, 0);
    std::memcpy(&flat[0], src.addr, 16);
    std::memcpy(&flat[16], dst.addr, 16);
    flat[34] = static_cast<uint8_t>(proto_len >> 8); // 32-bit upper-layer length
    flat[35] = static_cast<uint8_t>(proto_len);
    flat[39] = proto;
    flat.insert(flat.end(), data, data + covered);
    return ref_chksum(flat);
}

ip4_addr_t v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
    ip4_addr_t r;
    const uint8_t bytes[4] = {a, b, c, d};
    std::memcpy(&r.addr, bytes, 4);
    return r;
}

ip6_addr_t random_v6(std::mt19937 &rng) {
    ip6_addr_t r{};
    for (auto &w : r.addr)
        w = static_cast<uint32_t>(rng());
    r.zone = 3; // not part of the sum
    return r;
}

START_TEST(pseudo_header_full_and_partial) {
    std::mt19937 rng(17);
    const ip4_addr_t s4 = v4(198, 18, 0, 1), d4 = v4(198, 19, 255, 254);
    for (const PathCase &pc : paths()) {
        oryn::chksum::select_sum_path(pc.path);
        for (int round = 0; round < 300; round++) {
            const size_t n = std::uniform_int_distribution<size_t>(0, 2500)(rng);
            std::vector<uint8_t> data = random_bytes(rng, n);
            Chain ch = make_chain(data.data(), random_split(rng, n));
            const uint8_t proto = static_cast<uint8_t>(rng());
            const auto len = static_cast<uint16_t>(n);
            const ip6_addr_t s6 = random_v6(rng), d6 = random_v6(rng);

            ck_assert_uint_eq(inet_chksum_pseudo(ch.head(), proto, len, &s4, &d4),
                              ref_pseudo4(s4, d4, proto, len, data.data(), n));
            ck_assert_uint_eq(ip6_chksum_pseudo(ch.head(), proto, len, &s6, &d6),
                              ref_pseudo6(s6, d6, proto, len, data.data(), n));

            // Partial: any coverage from 0 to the whole packet; the length in
            // the pseudo-header stays the full one.
            const auto cover =
                static_cast<uint16_t>(std::uniform_int_distribution<size_t>(0, n)(rng));
            for (uint16_t cv : {cover, uint16_t{0}, len}) {
                ck_assert_msg(inet_chksum_pseudo_partial(ch.head(), proto, len, cv, &s4, &d4) ==
                                  ref_pseudo4(s4, d4, proto, len, data.data(), cv),
                              "%s: v4 partial %u of %zu", pc.name, cv, n);
                ck_assert_msg(ip6_chksum_pseudo_partial(ch.head(), proto, len, cv, &s6, &d6) ==
                                  ref_pseudo6(s6, d6, proto, len, data.data(), cv),
                              "%s: v6 partial %u of %zu", pc.name, cv, n);
            }
            ck_assert_uint_eq(inet_chksum_pseudo_partial(ch.head(), proto, len, len, &s4, &d4),
                              inet_chksum_pseudo(ch.head(), proto, len, &s4, &d4));
        }
    }
    oryn::chksum::select_sum_path(SumPath::automatic);
}
END_TEST

// ip_chksum_pseudo picks the form by the destination's type tag.
START_TEST(pseudo_dispatch_on_type) {
    std::mt19937 rng(5);
    std::vector<uint8_t> data = random_bytes(rng, 333);
    Chain ch = make_chain(data.data(), {100, 33, 200});
    ip_addr_t src{}, dst{};
    src.u_addr.ip6 = random_v6(rng);
    dst.u_addr.ip6 = random_v6(rng);
    struct Case {
        uint8_t type;
        bool v6;
    };
    for (Case c :
         {Case{IPADDR_KIND_V6, true}, Case{IPADDR_KIND_V4, false}, Case{IPADDR_KIND_ANY, false}}) {
        dst.type = c.type;
        src.type = IPADDR_KIND_V4; // only the destination decides
        const uint16_t full = ip_chksum_pseudo(ch.head(), 17, 333, &src, &dst);
        const uint16_t part = ip_chksum_pseudo_partial(ch.head(), 136, 333, 8, &src, &dst);
        if (c.v6) {
            ck_assert_uint_eq(
                full, ip6_chksum_pseudo(ch.head(), 17, 333, &src.u_addr.ip6, &dst.u_addr.ip6));
            ck_assert_uint_eq(
                part, ref_pseudo6(src.u_addr.ip6, dst.u_addr.ip6, 136, 333, data.data(), 8));
        } else {
            ck_assert_uint_eq(
                full, inet_chksum_pseudo(ch.head(), 17, 333, &src.u_addr.ip4, &dst.u_addr.ip4));
            ck_assert_uint_eq(
                part, ref_pseudo4(src.u_addr.ip4, dst.u_addr.ip4, 136, 333, data.data(), 8));
        }
    }
}
END_TEST

// A UDP-Lite coverage of 40000 bytes over a chain of pool-sized buffers is
// summed without restriction.
START_TEST(partial_coverage_over_long_chain) {
    std::mt19937 rng(40000);
    std::vector<uint8_t> data = random_bytes(rng, 60000);
    std::vector<uint16_t> lens(60000 / 610, 610);
    lens.push_back(60000 % 610);
    lens[0] = 609; // an odd first buffer shifts the pairing of all the rest
    lens.back() += 1;
    Chain ch = make_chain(data.data(), lens);
    const ip4_addr_t s4 = v4(198, 18, 1, 1), d4 = v4(198, 18, 1, 2);
    for (const PathCase &pc : paths()) {
        oryn::chksum::select_sum_path(pc.path);
        ck_assert_uint_eq(inet_chksum_pseudo_partial(ch.head(), 136, 60000, 40000, &s4, &d4),
                          ref_pseudo4(s4, d4, 136, 60000, data.data(), 40000));
    }
    oryn::chksum::select_sum_path(SumPath::automatic);
}
END_TEST

START_TEST(copy_with_checksum) {
    std::mt19937 rng(99);
    std::vector<uint8_t> src = random_bytes(rng, 2048);
    std::vector<uint8_t> dst(2100);
    for (const PathCase &pc : paths()) {
        oryn::chksum::select_sum_path(pc.path);
        for (uint16_t n : {0, 1, 7, 64, 129, 1460, 2047}) {
            std::fill(dst.begin(), dst.end(), 0);
            const uint16_t s = checksum_copy(dst.data() + 3, src.data() + 1, n);
            ck_assert_int_eq(std::memcmp(dst.data() + 3, src.data() + 1, n), 0);
            ck_assert_uint_eq(s, ref_sum(src.data() + 1, n));
            ck_assert_int_eq(dst[3 + n], 0); // nothing beyond n written
        }
    }
    oryn::chksum::select_sum_path(SumPath::automatic);
}
END_TEST

Suite *make_suite() {
    Suite *s = suite_create("inet_chksum");
    TCase *tc = tcase_create("inet_chksum");
    tcase_set_timeout(tc, 60);
    tcase_add_test(tc, known_vectors);
    tcase_add_test(tc, random_lengths_and_offsets);
    tcase_add_test(tc, extreme_patterns_at_every_offset);
    tcase_add_test(tc, even_and_odd_start);
    tcase_add_test(tc, chains_with_odd_pbufs);
    tcase_add_test(tc, pseudo_header_full_and_partial);
    tcase_add_test(tc, pseudo_dispatch_on_type);
    tcase_add_test(tc, partial_coverage_over_long_chain);
    tcase_add_test(tc, copy_with_checksum);
    suite_add_tcase(s, tc);
    return s;
}

SuiteRegistrar reg(make_suite);

} // namespace
