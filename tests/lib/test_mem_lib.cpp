// Heap and pools of the library configuration: the platform heap with its
// length word, guarded pool elements whose damaged guards end the program
// with a message naming the pool, and use from several threads at once.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "oryn/mem.h"
#include "oryn/memp.h"
#include "oryn/stats.h"
#include "test_registry.h"

namespace {

void init_heap_and_pools() {
    stats_init();
    mem_init();
    memp_init();
}

START_TEST(heap_zero_and_trim) {
    const mem_size_t used = oryn_stats.mem.used;
    void *z = mem_malloc(0);
    ck_assert_ptr_nonnull(z);
    ck_assert_uint_eq(reinterpret_cast<uintptr_t>(z) % MEM_ALIGNMENT, 0);
    ck_assert_uint_eq(oryn_stats.mem.used, used);
    mem_free(z);

    // `used` counts what callers asked for, nothing more.
    auto *p = static_cast<uint8_t *>(mem_malloc(1000));
    ck_assert_ptr_nonnull(p);
    ck_assert_uint_eq(oryn_stats.mem.used - used, 1000);
    ck_assert_uint_ge(oryn_stats.mem.max, used + 1000);
    std::memset(p, 0x5a, 1000);
    ck_assert_ptr_eq(mem_trim(p, 10), p);
    ck_assert_ptr_eq(mem_trim(p, 5000), p);
    ck_assert_uint_eq(oryn_stats.mem.used - used, 1000);
    mem_free(p);
    mem_free(nullptr);
    ck_assert_uint_eq(oryn_stats.mem.used, used);
    ck_assert_uint_eq(oryn_stats.mem.avail, 0);
}
END_TEST

START_TEST(heap_calloc_and_failures) {
    const uint16_t err = oryn_stats.mem.err;
    auto *z = static_cast<uint8_t *>(mem_calloc(100, 7));
    ck_assert_ptr_nonnull(z);
    for (int i = 0; i < 700; i++)
        ck_assert_uint_eq(z[i], 0);
    mem_free(z);
    // A product that does not fit the size type is refused, not wrapped.
    ck_assert_ptr_null(mem_calloc(SIZE_MAX / 2, 3));
    // A length the length word cannot be added to fails and is counted.
    ck_assert_ptr_null(mem_malloc(SIZE_MAX - 4));
    ck_assert_uint_eq(oryn_stats.mem.err, err + 1);
}
END_TEST

START_TEST(pools_exported_and_guarded) {
    ck_assert_ptr_eq(memp_pools[MEMP_TCP_PCB], &memp_TCP_PCB);
    ck_assert_ptr_eq(memp_pools[MEMP_PBUF], &memp_PBUF);
    ck_assert_str_eq(memp_PBUF.desc, "PBUF_REF/ROM");
    ck_assert_int_eq(MEMP_MAX, 20);
    ck_assert_int_eq(MEMP_RAW_PCB, 0);
    ck_assert_int_eq(MEMP_ARP_QUEUE, 11);
    ck_assert_uint_ge(memp_PBUF_POOL.size, memp_PBUF.size + PBUF_POOL_BUFSIZE);
    for (int i = 0; i < MEMP_MAX; i++) {
        const memp_desc *d = memp_pools[i];
        ck_assert_ptr_eq(oryn_stats.memp[i], d->stats);
        ck_assert_str_eq(d->stats->name, d->desc);
        ck_assert_uint_eq(d->stats->avail, 0);

        const mem_size_t used = d->stats->used;
        auto *p = static_cast<uint8_t *>(memp_malloc(static_cast<memp_t>(i)));
        ck_assert_ptr_nonnull(p);
        ck_assert_uint_eq(reinterpret_cast<uintptr_t>(p) % 4, 0);
        ck_assert_uint_eq(d->stats->used, used + 1);
        // Both guards are in place around the element.
        for (int g = 1; g <= MEM_SANITY_REGION_BEFORE; g++)
            ck_assert_uint_eq(p[-g], 0xcd);
        for (int g = 0; g < MEM_SANITY_REGION_AFTER; g++)
            ck_assert_uint_eq(p[d->size + g], 0xcd);
        std::memset(p, 0, d->size); // every byte of the element is the caller's
        memp_free(static_cast<memp_t>(i), p);
        ck_assert_uint_eq(d->stats->used, used);
        memp_free(static_cast<memp_t>(i), nullptr);
        ck_assert_uint_eq(d->stats->used, used);
    }
}
END_TEST

struct GuardCase {
    memp_t type;
    int offset_from_end; // >= 0: byte written at size + offset; < 0: before the start
    const char *message;
    bool reused = false; // the element was freed once and handed out again
};

const GuardCase kGuardCases[] = {
    {MEMP_TCP_PCB, 0, "detected mem overflow in pool TCP_PCB"},
    {MEMP_TCP_PCB, -1, "detected mem underflow in pool TCP_PCB"},
    {MEMP_PBUF, 15, "detected mem overflow in pool PBUF_REF/ROM"},
    {MEMP_PBUF_POOL, 0, "detected mem overflow in pool PBUF_POOL"},
    {MEMP_PBUF_POOL, -16, "detected mem underflow in pool PBUF_POOL"},
    {MEMP_SYS_TIMEOUT, -1, "detected mem underflow in pool SYS_TIMEOUT"},
    // Freed pool pbufs are kept for reuse; their guards still count.
    {MEMP_PBUF_POOL, 0, "detected mem overflow in pool PBUF_POOL", true},
    {MEMP_PBUF_POOL, -16, "detected mem underflow in pool PBUF_POOL", true},
};

void damage_and_free(void *arg) {
    const auto *c = static_cast<const GuardCase *>(arg);
    auto *p = static_cast<uint8_t *>(memp_malloc(c->type));
    if (c->reused) {
        memp_free(c->type, p);
        p = static_cast<uint8_t *>(memp_malloc(c->type));
    }
    const uint16_t size = memp_pools[c->type]->size;
    if (c->offset_from_end >= 0) {
        p[size + c->offset_from_end] ^= 0xff;
    } else {
        p[c->offset_from_end] = 0;
    }
    memp_free(c->type, p);
    std::printf("freed without complaint\n");
}

START_TEST(pool_guard_damage_aborts) {
    const GuardCase &c = kGuardCases[_i];
    bool aborted = false;
    const std::string out = run_in_child(damage_and_free, const_cast<GuardCase *>(&c), &aborted);
    ck_assert_msg(aborted, "output: %s", out.c_str());
    const std::string head = std::string("Assertion \"") + c.message + "\" failed at line ";
    ck_assert_msg(out.rfind(head, 0) == 0, "output: %s", out.c_str());
    ck_assert_msg(out.find(" in src/core/mem\n") != std::string::npos, "output: %s", out.c_str());
}
END_TEST

void overflow_check_long_names(void *) {
    uint8_t area[64];
    uint8_t *p = area + 16;
    mem_overflow_init_raw(p, 8);
    p[8] = 0;
    std::string long_name(300, 'x');
    mem_overflow_check_raw(p, 8, "pool ", long_name.c_str());
}

// The message is bounded by its buffer, whatever the names.
START_TEST(overflow_message_bounded) {
    bool aborted = false;
    const std::string out = run_in_child(overflow_check_long_names, nullptr, &aborted);
    ck_assert(aborted);
    const std::string head = "Assertion \"detected mem overflow in pool xxx";
    ck_assert_msg(out.rfind(head, 0) == 0, "output: %s", out.c_str());
    const std::size_t quote = out.find('"', 11);
    ck_assert_uint_eq(quote - 11, 127);
}
END_TEST

void malloc_bad_type(void *) {
    memp_malloc(MEMP_MAX);
    std::printf("returned\n");
}

START_TEST(pool_index_out_of_range_is_fatal) {
    bool aborted = false;
    const std::string out = run_in_child(malloc_bad_type, nullptr, &aborted);
    ck_assert(aborted);
    ck_assert_msg(out.rfind("Assertion \"memp_malloc: type < MEMP_MAX\" failed at line ", 0) == 0,
                  "output: %s", out.c_str());
}
END_TEST

// Threads take and return elements and heap blocks at once; the counters
// (pools under the protection region, heap bytes atomic) come out exact.
START_TEST(pools_and_heap_from_threads) {
    // Freed TCP_SEG elements are kept for reuse, a bounded number of them:
    // fill that store first, so the heap holds as much before as after.
    {
        std::vector<void *> warm;
        for (int i = 0; i < 64; i++)
            warm.push_back(memp_malloc(MEMP_TCP_SEG));
        for (void *e : warm)
            memp_free(MEMP_TCP_SEG, e);
    }
    const mem_size_t heap_used = oryn_stats.mem.used;
    const mem_size_t seg_used = memp_TCP_SEG.stats->used;
    constexpr int kThreads = 4;
    constexpr int kRounds = 2000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([t] {
            std::vector<void *> held;
            for (int r = 0; r < kRounds; r++) {
                held.push_back(memp_malloc(MEMP_TCP_SEG));
                held.push_back(mem_malloc(static_cast<mem_size_t>(1 + (r * 7 + t) % 300)));
                if (held.size() > 16) {
                    memp_free(MEMP_TCP_SEG, held[0]);
                    mem_free(held[1]);
                    held.erase(held.begin(), held.begin() + 2);
                }
            }
            for (std::size_t i = 0; i < held.size(); i += 2) {
                memp_free(MEMP_TCP_SEG, held[i]);
                mem_free(held[i + 1]);
            }
        });
    }
    for (auto &th : threads)
        th.join();
    ck_assert_uint_eq(memp_TCP_SEG.stats->used, seg_used);
    ck_assert_uint_eq(oryn_stats.mem.used, heap_used);
    ck_assert_uint_ge(memp_TCP_SEG.stats->max, seg_used + kThreads);
}
END_TEST

Suite *make_suite() {
    Suite *s = suite_create("mem_lib");
    TCase *heap = tcase_create("heap");
    tcase_add_unchecked_fixture(heap, init_heap_and_pools, nullptr);
    tcase_add_test(heap, heap_zero_and_trim);
    tcase_add_test(heap, heap_calloc_and_failures);
    suite_add_tcase(s, heap);
    TCase *pools = tcase_create("pools");
    tcase_add_unchecked_fixture(pools, init_heap_and_pools, nullptr);
    tcase_add_test(pools, pools_exported_and_guarded);
    tcase_add_loop_test(pools, pool_guard_damage_aborts, 0,
                        sizeof kGuardCases / sizeof kGuardCases[0]);
    tcase_add_test(pools, overflow_message_bounded);
    tcase_add_test(pools, pool_index_out_of_range_is_fatal);
    tcase_add_test(pools, pools_and_heap_from_threads);
    suite_add_tcase(s, pools);
    return s;
}

SuiteRegistrar reg(make_suite);

} // namespace
