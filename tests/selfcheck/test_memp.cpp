// Heap and pools of the self-check configuration beyond the MEM suite:
// pool exhaustion and reuse, request limits, trimming, the link checks that
// refuse stray frees, the argument checks and the allocation-failure switch.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/check_heap.hpp"
#include "core/mem_check.hpp"
#include "core/mem_fault.hpp"
#include "oryn/mem.h"
#include "oryn/memp.h"
#include "oryn/pbuf.h"
#include "oryn/stats.h"
#include "test_registry.h"

namespace {

struct PoolExpect {
    memp_t type;
    const char *name;
    uint16_t count;
};

constexpr PoolExpect kPools[] = {
    {MEMP_UDP_PCB, "UDP_PCB", 4},
    {MEMP_TCP_PCB, "TCP_PCB", 5},
    {MEMP_TCP_PCB_LISTEN, "TCP_PCB_LISTEN", 8},
    {MEMP_TCP_SEG, "TCP_SEG", 40},
    {MEMP_REASSDATA, "REASSDATA", 5},
    {MEMP_FRAG_PBUF, "FRAG_PBUF", 15},
    {MEMP_NETBUF, "NETBUF", 2},
    {MEMP_NETCONN, "NETCONN", 4},
    {MEMP_TCPIP_MSG_API, "TCPIP_MSG_API", 8},
    {MEMP_TCPIP_MSG_INPKT, "TCPIP_MSG_INPKT", 8},
    {MEMP_IGMP_GROUP, "IGMP_GROUP", 8},
    {MEMP_SYS_TIMEOUT, "SYS_TIMEOUT", 23},
    {MEMP_NETDB, "NETDB", 1},
    {MEMP_ND6_QUEUE, "ND6_QUEUE", 20},
    {MEMP_IP6_REASSDATA, "IP6_REASSDATA", 5},
    {MEMP_MLD6_GROUP, "MLD6_GROUP", 4},
    {MEMP_PBUF, "PBUF_REF/ROM", 16},
    {MEMP_PBUF_POOL, "PBUF_POOL", 400},
};
static_assert(sizeof kPools / sizeof kPools[0] == MEMP_MAX, "every self-check pool listed");

START_TEST(pool_table_in_index_order) {
    ck_assert_int_eq(MEMP_MAX, 18);
    ck_assert_int_eq(MEMP_SYS_TIMEOUT, 11);
    for (std::size_t i = 0; i < MEMP_MAX; i++) {
        const PoolExpect &e = kPools[i];
        ck_assert_int_eq(e.type, static_cast<int>(i));
        const memp_desc *d = memp_pools[i];
        ck_assert_str_eq(d->desc, e.name);
        ck_assert_uint_eq(d->num, e.count);
        ck_assert_ptr_eq(oryn_stats.memp[i], d->stats);
        ck_assert_str_eq(d->stats->name, e.name);
        ck_assert_uint_eq(d->stats->avail, e.count);
        // Elements are spaced so that each is aligned for any record.
        ck_assert_uint_eq(d->size % alignof(std::max_align_t), 0);
        ck_assert_uint_eq(reinterpret_cast<uintptr_t>(d->base) % alignof(std::max_align_t), 0);
    }
    // A pool pbuf holds the record (unpadded: the payload starts at its
    // aligned end) and the buffer.
    ck_assert_uint_ge(memp_pools[MEMP_PBUF_POOL]->size,
                      MEM_ALIGN_SIZE(sizeof(struct pbuf)) + PBUF_POOL_BUFSIZE);
}
END_TEST

// Every pool: `count` allocations succeed from the top of the storage down,
// the next fails and counts one `err`, a freed element is the next one handed
// out, and NULL frees change nothing.
START_TEST(pool_exhaustion_and_reuse) {
    const PoolExpect &e = kPools[_i];
    const memp_desc *d = memp_pools[e.type];
    stats_mem *st = d->stats;
    const mem_size_t used_before = st->used; // start-up may hold some already
    void *taken[400];
    uint16_t n = 0;
    while (void *p = memp_malloc(e.type)) {
        ck_assert_uint_lt(n, e.count);
        auto *b = static_cast<uint8_t *>(p);
        ck_assert(b >= d->base && b + d->size <= d->base + d->num * d->size);
        ck_assert_uint_eq(static_cast<std::size_t>(b - d->base) % d->size, 0);
        if (used_before == 0) {
            ck_assert_ptr_eq(b, d->base + (e.count - 1 - n) * d->size); // top-down
        }
        std::memset(b, 0xa5, d->size); // whole element is the caller's
        taken[n++] = p;
    }
    ck_assert_uint_eq(n + used_before, e.count);
    ck_assert_uint_eq(st->used, e.count);
    ck_assert_uint_eq(st->max, e.count);

    const uint16_t err = st->err;
    ck_assert_ptr_null(memp_malloc(e.type));
    ck_assert_uint_eq(st->err, err + 1);

    memp_free(e.type, nullptr);
    memp_free_pool(d, nullptr);
    ck_assert_uint_eq(st->used, e.count);
    ck_assert_ptr_null(memp_malloc(e.type)); // NULL frees gave nothing back
    ck_assert_uint_eq(st->err, err + 2);

    if (n > 0) {
        void *again = taken[n / 2];
        memp_free(e.type, again);
        ck_assert_uint_eq(st->used, e.count - 1);
        ck_assert_ptr_eq(memp_malloc(e.type), again); // last freed, first reused
        ck_assert_ptr_eq(memp_malloc_pool(d), nullptr);
    }
    for (uint16_t i = 0; i < n; i++)
        memp_free(e.type, taken[i]);
    ck_assert_uint_eq(st->used, used_before);
}
END_TEST

void malloc_bad_type(void *) {
    void *p = memp_malloc(MEMP_MAX);
    std::printf("result %s\n", p == nullptr ? "NULL" : "element");
}
void free_bad_type(void *) {
    int dummy;
    memp_free(static_cast<memp_t>(MEMP_MAX + 3), &dummy);
    std::printf("returned\n");
}

// An out-of-range index prints the error-check line and is refused; the
// program goes on.
START_TEST(pool_index_out_of_range) {
    struct Case {
        void (*fn)(void *);
        const char *line;
        const char *after;
    };
    const Case cases[] = {
        {malloc_bad_type, "Assertion \"memp_malloc: type < MEMP_MAX\" failed at line ",
         "result NULL\n"},
        {free_bad_type, "Assertion \"memp_free: type < MEMP_MAX\" failed at line ", "returned\n"},
    };
    for (const Case &c : cases) {
        bool aborted = true;
        const std::string out = run_in_child(c.fn, nullptr, &aborted);
        ck_assert(!aborted);
        ck_assert_msg(out.rfind(c.line, 0) == 0, "output: %s", out.c_str());
        ck_assert_msg(out.find(" in src/core/memp\n") != std::string::npos, "output: %s",
                      out.c_str());
        ck_assert_msg(out.find(c.after) != std::string::npos, "output: %s", out.c_str());
    }
}
END_TEST

START_TEST(heap_request_limits) {
    ck_assert_uint_eq(oryn_stats.mem.avail, 16000);
    const uint16_t err = oryn_stats.mem.err;
    // Refused before any search: no `err`.
    ck_assert_ptr_null(mem_malloc(0));
    ck_assert_ptr_null(mem_malloc(16001));
    ck_assert_ptr_null(mem_malloc(65535));
    ck_assert_ptr_null(mem_calloc(256, 256));     // 65536: refused
    ck_assert_ptr_null(mem_calloc(65535, 65535)); // product far beyond 16 bits
    ck_assert_ptr_null(mem_calloc(0, 100));
    ck_assert_uint_eq(oryn_stats.mem.err, err);

    // No block big enough: counted.
    void *half = mem_malloc(8000);
    ck_assert_ptr_nonnull(half);
    ck_assert_ptr_null(mem_malloc(8000));
    ck_assert_uint_eq(oryn_stats.mem.err, err + 1);
    mem_free(half);
    mem_free(nullptr);
    CHECK_HEAP();

    // Below the minimum a block still gets 12 bytes.
    const mem_size_t used = oryn_stats.mem.used;
    void *tiny = mem_malloc(1);
    ck_assert_uint_eq(oryn_stats.mem.used - used, 12 + 6);
    mem_free(tiny);

    // calloc zeroes what the block held before.
    auto *dirty = static_cast<uint8_t *>(mem_malloc(15));
    std::memset(dirty, 0xff, 15);
    mem_free(dirty);
    auto *z = static_cast<uint8_t *>(mem_calloc(3, 5));
    ck_assert_ptr_eq(z, dirty);
    for (int i = 0; i < 15; i++)
        ck_assert_uint_eq(z[i], 0);
    mem_free(z);
    CHECK_HEAP();
    ck_assert_uint_eq(oryn_stats.mem.used, used);
}
END_TEST

// The heap's placement, as offsets from the start of the area.
std::size_t off(const void *p) {
    return oryn::mem_offset_of(p) - 6;
}

START_TEST(heap_trim_cases) {
    const mem_size_t used0 = oryn_stats.mem.used;
    struct Case {
        mem_size_t size;     // block to trim
        bool used_behind;    // a used block follows it
        mem_size_t new_size; // requested
        mem_size_t released; // bytes `used` must drop by
        int more_free;       // change in the number of free blocks
    };
    const Case cases[] = {
        {100, false, 50, 50, 0}, // free block behind: its header moves down
        {100, false, 5, 88, 0},  // raised to the 12-byte minimum
        {100, true, 50, 50, 1},  // room for a new free block in between
        {100, true, 82, 18, 1},  // exactly header plus minimum left over
        {100, true, 83, 0, 0},   // too little left over: unchanged
        {100, true, 100, 0, 0},  // same size: unchanged
    };
    for (const Case &c : cases) {
        auto *a = static_cast<uint8_t *>(mem_malloc(c.size));
        void *behind = c.used_behind ? mem_malloc(1) : nullptr;
        std::memset(a, 0x77, c.size);
        const oryn::HeapCheck before = oryn::mem_check_heap();
        const mem_size_t used = oryn_stats.mem.used;
        ck_assert_ptr_eq(mem_trim(a, c.new_size), a);
        const oryn::HeapCheck after = oryn::mem_check_heap();
        ck_assert_msg(after.ok, "heap inconsistent: %s", after.problem);
        ck_assert_uint_eq(used - oryn_stats.mem.used, c.released);
        ck_assert_int_eq(static_cast<int>(after.free_blocks - before.free_blocks), c.more_free);
        for (mem_size_t i = 0; i < c.new_size && i < c.size; i++)
            ck_assert_uint_eq(a[i], 0x77);
        mem_free(behind);
        mem_free(a);
        CHECK_HEAP();
        ck_assert_uint_eq(oryn_stats.mem.used, used0);
    }
    void *p = mem_malloc(20);
    ck_assert_ptr_null(mem_trim(p, 16001));
    mem_free(p);
}
END_TEST

void trim_grow(void *) {
    void *p = mem_malloc(20);
    mem_trim(p, 21);
}
void trim_outside(void *) {
    static uint8_t elsewhere[64];
    mem_trim(elsewhere + 8, 20);
}

START_TEST(heap_trim_misuse_aborts) {
    struct Case {
        void (*fn)(void *);
        const char *line;
    };
    const Case cases[] = {
        {trim_grow, "Assertion \"mem_trim can only shrink memory\" failed at line "},
        {trim_outside, "Assertion \"mem_trim: legal memory\" failed at line "},
    };
    for (const Case &c : cases) {
        bool aborted = false;
        const std::string out = run_in_child(c.fn, nullptr, &aborted);
        ck_assert(aborted);
        ck_assert_msg(out.rfind(c.line, 0) == 0, "output: %s", out.c_str());
        ck_assert_msg(out.find(" in src/core/mem\n") != std::string::npos, "output: %s",
                      out.c_str());
    }
}
END_TEST

void put_u16(uint8_t *p, uint16_t v) {
    std::memcpy(p, &v, sizeof v);
}

// A forged header inside a block's payload must not pass for a block: each
// of the link rules refuses it alone.
START_TEST(heap_forged_headers_refused) {
    auto *big = static_cast<uint8_t *>(mem_malloc(200));
    auto *other = static_cast<uint8_t *>(mem_malloc(20));
    ck_assert_ptr_nonnull(big);
    ck_assert_ptr_nonnull(other);
    const auto big_off = static_cast<uint16_t>(off(big));
    const auto other_off = static_cast<uint16_t>(off(other));
    uint8_t *forged = big + 60; // payload address of the forged block
    const auto forged_off = static_cast<uint16_t>(off(forged));
    struct Case {
        const char *why;
        uint16_t next;
        uint16_t prev;
    };
    const Case cases[] = {
        {"next beyond the end", 16001, forged_off},
        {"prev beyond the end", 16000, 16001},
        {"prev names a block that does not link here", 16000, big_off},
        {"next names a block that does not link back", other_off, forged_off},
        // Accepted once, this made the next mem_malloc walk for ever.
        {"next and prev name the block itself", forged_off, forged_off},
    };
    for (const Case &c : cases) {
        uint8_t *hdr = forged - 6;
        put_u16(hdr, c.next);
        put_u16(hdr + 2, c.prev);
        hdr[4] = 1; // marked used
        hdr[5] = 0;
        const uint16_t illegal = oryn_stats.mem.illegal;
        const mem_size_t used = oryn_stats.mem.used;
        mem_free(forged);
        ck_assert_msg(oryn_stats.mem.illegal == illegal + 1, "not refused: %s", c.why);
        ck_assert_uint_eq(oryn_stats.mem.used, used);
        CHECK_HEAP();
    }
    mem_free(other);
    mem_free(big);
    CHECK_HEAP();
}
END_TEST

START_TEST(fault_switch_heap) {
    const uint16_t err = oryn_stats.mem.err;
    oryn::mem_fault_arm(2);
    void *a = mem_malloc(10);
    ck_assert_ptr_nonnull(a);
    ck_assert_ptr_null(mem_calloc(2, 5)); // the second request
    ck_assert_uint_eq(oryn_stats.mem.err, err + 1);
    void *b = mem_malloc(10);
    ck_assert_ptr_nonnull(b);
    mem_free(b);

    oryn::mem_fault_arm(1, oryn::FaultMode::from_then_on);
    ck_assert_ptr_null(mem_malloc(0)); // refused before counting
    for (int i = 0; i < 3; i++)
        ck_assert_ptr_null(mem_malloc(10));
    ck_assert_uint_eq(oryn_stats.mem.err, err + 4);
    oryn::mem_fault_clear();
    b = mem_malloc(10);
    ck_assert_ptr_nonnull(b);
    mem_free(b);
    mem_free(a);
    CHECK_HEAP();
}
END_TEST

START_TEST(fault_switch_pools) {
    stats_mem *st = memp_pools[MEMP_PBUF]->stats;
    const uint16_t err = st->err;
    oryn::memp_fault_arm(MEMP_PBUF, 3);
    void *p1 = memp_malloc(MEMP_PBUF);
    void *other = memp_malloc(MEMP_TCP_SEG); // other pools do not count
    void *p2 = memp_malloc_pool(memp_pools[MEMP_PBUF]);
    ck_assert_ptr_nonnull(p1);
    ck_assert_ptr_nonnull(other);
    ck_assert_ptr_nonnull(p2);
    ck_assert_ptr_null(memp_malloc(MEMP_PBUF));
    ck_assert_uint_eq(st->err, err + 1);
    void *p3 = memp_malloc(MEMP_PBUF); // once only
    ck_assert_ptr_nonnull(p3);

    oryn::memp_fault_arm(MEMP_PBUF, 1, oryn::FaultMode::from_then_on);
    ck_assert_ptr_null(memp_malloc(MEMP_PBUF));
    ck_assert_ptr_null(memp_malloc(MEMP_PBUF));
    ck_assert_uint_eq(st->err, err + 3);
    oryn::mem_fault_clear();
    void *p4 = memp_malloc(MEMP_PBUF);
    ck_assert_ptr_nonnull(p4);
    for (void *p : {p1, p2, p3, p4})
        memp_free(MEMP_PBUF, p);
    memp_free(MEMP_TCP_SEG, other);
}
END_TEST

Suite *make_suite() {
    Suite *s = suite_create("memp");
    TCase *pools = tcase_create("pools");
    tcase_add_test(pools, pool_table_in_index_order);
    tcase_add_loop_test(pools, pool_exhaustion_and_reuse, 0, MEMP_MAX);
    tcase_add_test(pools, pool_index_out_of_range);
    tcase_add_test(pools, fault_switch_pools);
    suite_add_tcase(s, pools);
    TCase *heap = tcase_create("heap");
    tcase_add_test(heap, heap_request_limits);
    tcase_add_test(heap, heap_trim_cases);
    tcase_add_test(heap, heap_trim_misuse_aborts);
    tcase_add_test(heap, heap_forged_headers_refused);
    tcase_add_test(heap, fault_switch_heap);
    suite_add_tcase(s, heap);
    return s;
}

SuiteRegistrar reg(make_suite);

} // namespace
