// MEM suite: the self-check heap. Every case walks the whole heap after each
// step (mem_check_heap) so that a broken link, a missed merge or a wrong
// `used` count shows at the step that caused it.
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/check_heap.hpp"
#include "core/mem_check.hpp"
#include "oryn/mem.h"
#include "oryn/stats.h"
#include "suites.h"

namespace {

// The heap must be empty and whole again: one free block, nothing used.
void check_heap_empty() {
    const oryn::HeapCheck hc = oryn::mem_check_heap();
    ck_assert_msg(hc.ok, "heap inconsistent: %s (block at %zu)", hc.problem, hc.offset);
    ck_assert_uint_eq(oryn_stats.mem.used, 0);
    ck_assert_uint_eq(hc.free_blocks, 1);
}

void mem_setup() {
    verify_all_released(default_leak_skip_mask());
}
void mem_teardown() {
    verify_all_released(default_leak_skip_mask());
}

START_TEST(test_mem_one) {
    ck_assert_uint_eq(oryn_stats.mem.used, 0);
    void *p1 = mem_malloc(16);
    ck_assert_ptr_nonnull(p1);
    ck_assert_uint_ge(oryn_stats.mem.used, 16);
    CHECK_HEAP();

    void *p2 = mem_malloc(16);
    ck_assert_ptr_nonnull(p2);
    ck_assert_uint_ge(oryn_stats.mem.used, 32);
    CHECK_HEAP();

    void *p1b = mem_trim(p1, 12);
    ck_assert_ptr_eq(p1b, p1);
    CHECK_HEAP();

    const mem_size_t before = oryn_stats.mem.used;
    mem_free(p2);
    ck_assert_uint_ge(before - oryn_stats.mem.used, 16);
    CHECK_HEAP();

    mem_free(p1);
    check_heap_empty();
}
END_TEST

// Deterministic generator, so a failing sequence can be replayed.
struct XorShift {
    uint32_t s;
    uint32_t next() {
        s ^= s << 13;
        s ^= s >> 17;
        s ^= s << 5;
        return s;
    }
    uint32_t below(uint32_t n) { return next() % n; }
};

struct Block {
    uint8_t *p;
    mem_size_t size;
    uint8_t fill; // every payload byte, so overlapping blocks are seen
};

void fill_block(const Block &b) {
    std::memset(b.p, b.fill, b.size);
}

void check_block(const Block &b) {
    for (mem_size_t i = 0; i < b.size; i++) {
        ck_assert_msg(b.p[i] == b.fill, "block at heap offset %zu damaged at byte %u",
                      oryn::mem_offset_of(b.p), static_cast<unsigned>(i));
    }
}

// Sixteen equal blocks freed in a given order always merge back into one.
void sixteen_blocks(mem_size_t size, int stride, bool leave_last) {
    constexpr int kCount = 16;
    void *blocks[kCount];
    for (auto &b : blocks) {
        b = mem_malloc(size);
        ck_assert_ptr_nonnull(b);
    }
    CHECK_HEAP();
    // Every `stride`-th block first, then the rest, optionally keeping the
    // last block to the very end.
    const int last = leave_last ? kCount - 1 : -1;
    for (int start = 0; start < stride; start++) {
        for (int i = start; i < kCount; i += stride) {
            if (i == last) continue;
            mem_free(blocks[i]);
            blocks[i] = nullptr;
            CHECK_HEAP();
        }
    }
    if (last >= 0) {
        mem_free(blocks[last]);
        CHECK_HEAP();
    }
    check_heap_empty();
}

START_TEST(test_mem_random) {
    for (mem_size_t size = 1; size < 32; size++) {
        sixteen_blocks(size, 1, false);
        sixteen_blocks(size, 2, false);
        sixteen_blocks(size, 3, false);
        sixteen_blocks(size, 2, true);
    }

    // Random use: allocations of mixed sizes, trims and frees in random
    // order, the heap walked after each step and every live block's
    // contents checked before it goes.
    XorShift rng{0x2545f491U};
    std::vector<Block> live;
    uint8_t next_fill = 0;
    unsigned failures = 0;
    const uint16_t err_before = oryn_stats.mem.err;
    for (int step = 0; step < 6000; step++) {
        const uint32_t op = rng.below(10);
        if (op < 5 || live.empty()) {
            // Mostly small, sometimes large enough to exhaust the heap.
            const mem_size_t size = static_cast<mem_size_t>(rng.below(8) == 0 ? 1 + rng.below(4000)
                                                                              : 1 + rng.below(200));
            const bool zeroed = rng.below(4) == 0;
            auto *p = static_cast<uint8_t *>(zeroed ? mem_calloc(1, size) : mem_malloc(size));
            if (p == nullptr) {
                failures++;
            } else {
                if (zeroed) {
                    for (mem_size_t i = 0; i < size; i++)
                        ck_assert_uint_eq(p[i], 0);
                }
                // Fill bytes keep the top bit set: never a plausible offset.
                Block b{p, size, static_cast<uint8_t>(0x80 | (next_fill++ & 0x7f))};
                fill_block(b);
                live.push_back(b);
            }
        } else if (op < 7) {
            Block &b = live[rng.below(static_cast<uint32_t>(live.size()))];
            check_block(b);
            const auto new_size = static_cast<mem_size_t>(1 + rng.below(b.size));
            ck_assert_ptr_eq(mem_trim(b.p, new_size), b.p);
            b.size = new_size;
        } else {
            const std::size_t i = rng.below(static_cast<uint32_t>(live.size()));
            check_block(live[i]);
            mem_free(live[i].p);
            live[i] = live.back();
            live.pop_back();
        }
        CHECK_HEAP();
    }
    ck_assert_uint_eq(static_cast<uint16_t>(oryn_stats.mem.err - err_before), failures);
    // The walk above must have run into a full heap now and then.
    ck_assert_uint_gt(failures, 0);
    for (const Block &b : live) {
        check_block(b);
        mem_free(b.p);
        CHECK_HEAP();
    }
    check_heap_empty();
}
END_TEST

START_TEST(test_mem_invalid_free) {
    // A first block in front, so that a pointer just below the second block
    // lands inside the heap (in the first block's payload).
    auto *front = static_cast<uint8_t *>(mem_malloc(40));
    auto *p = static_cast<uint8_t *>(mem_malloc(20));
    ck_assert_ptr_nonnull(front);
    ck_assert_ptr_nonnull(p);
    std::memset(front, 0, 40);
    const mem_size_t used = oryn_stats.mem.used;

    const auto addr = reinterpret_cast<uintptr_t>(p);
    const uintptr_t bad[] = {
        reinterpret_cast<uintptr_t>(front) - 16, // before the heap
        addr - 16,                               // inside the block before
        addr + 32000,                            // far beyond the heap
    };
    for (uintptr_t b : bad) {
        const uint16_t illegal = oryn_stats.mem.illegal;
        mem_free(reinterpret_cast<void *>(b));
        ck_assert_uint_eq(static_cast<uint16_t>(oryn_stats.mem.illegal - illegal), 1);
        ck_assert_uint_eq(oryn_stats.mem.used, used);
        CHECK_HEAP();
    }

    const uint16_t illegal = oryn_stats.mem.illegal;
    mem_free(p);
    mem_free(front);
    ck_assert_uint_eq(oryn_stats.mem.illegal, illegal);
    check_heap_empty();
}
END_TEST

// Frees `p` and checks that the heap refused it: one more `illegal`, the
// heap and its `used` count untouched.
void expect_rejected_free(void *p) {
    const uint16_t illegal = oryn_stats.mem.illegal;
    const mem_size_t used = oryn_stats.mem.used;
    mem_free(p);
    ck_assert_uint_eq(static_cast<uint16_t>(oryn_stats.mem.illegal - illegal), 1);
    ck_assert_uint_eq(oryn_stats.mem.used, used);
    CHECK_HEAP();
}

START_TEST(test_mem_double_free) {
    auto *a = static_cast<uint8_t *>(mem_malloc(1));
    auto *b = static_cast<uint8_t *>(mem_malloc(1));
    auto *c = static_cast<uint8_t *>(mem_malloc(1));
    ck_assert_ptr_nonnull(a);
    ck_assert_ptr_nonnull(b);
    ck_assert_ptr_nonnull(c);
    // Three minimal blocks in a row.
    ck_assert_ptr_eq(b, a + 18);
    ck_assert_ptr_eq(c, b + 18);
    const uint16_t illegal = oryn_stats.mem.illegal;

    mem_free(b);
    CHECK_HEAP();
    expect_rejected_free(b);

    mem_free(c); // merges with b behind it
    CHECK_HEAP();
    expect_rejected_free(b);

    mem_free(a); // heap empty again
    check_heap_empty();
    expect_rejected_free(b);

    // A new block over a's and b's old places: b's stale header lies in its
    // payload, first as left behind, then overwritten.
    auto *n = static_cast<uint8_t *>(mem_malloc(24));
    ck_assert_ptr_eq(n, a);
    expect_rejected_free(b);
    std::memset(n, 0x01, 24);
    expect_rejected_free(b);
    ck_assert_uint_eq(static_cast<uint16_t>(oryn_stats.mem.illegal - illegal), 5);

    mem_free(n);
    ck_assert_uint_eq(static_cast<uint16_t>(oryn_stats.mem.illegal - illegal), 5);
    check_heap_empty();
}
END_TEST

} // namespace

suite_entry mem_suite() {
    static const testcase_t cases[] = {
        TESTFUNC(test_mem_one),
        TESTFUNC(test_mem_random),
        TESTFUNC(test_mem_invalid_free),
        TESTFUNC(test_mem_double_free),
    };
    return {"MEM", "core/test_mem", cases, sizeof cases / sizeof cases[0], mem_setup, mem_teardown};
}
