// Packet buffers in the library configuration: the header reservations and
// 8000-byte pool buffers of this configuration, and reference counts kept
// exact while several threads share one chain.
#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "oryn/mem.h"
#include "oryn/memp.h"
#include "oryn/pbuf.h"
#include "oryn/stats.h"
#include "oryn/sys.h"
#include "test_registry.h"

namespace {

constexpr std::size_t kRecord = MEM_ALIGN_SIZE(sizeof(struct pbuf));

void start_stack() {
    stats_init();
    sys_init();
    mem_init();
    memp_init();
}

START_TEST(reservations_and_pool_buffers) {
    start_stack();
    ck_assert_int_eq(PBUF_LAYER_TRANSPORT, 76);
    ck_assert_int_eq(PBUF_LAYER_IP, 56);
    ck_assert_int_eq(PBUF_LAYER_LINK, 16);
    ck_assert_int_eq(PBUF_LAYER_RAW, 0);
    struct Case {
        pbuf_layer layer;
        std::size_t offset;
    };
    for (Case c :
         {Case{PBUF_LAYER_TRANSPORT, 76}, Case{PBUF_LAYER_IP, 56}, Case{PBUF_LAYER_LINK, 16},
          Case{PBUF_LAYER_RAW, 0}, Case{static_cast<pbuf_layer>(14), 16}}) { // rounded up to 4
        pbuf *h = pbuf_alloc(c.layer, 100, PBUF_HEAP);
        ck_assert_ptr_nonnull(h);
        ck_assert_uint_eq(static_cast<uint8_t *>(h->payload) - reinterpret_cast<uint8_t *>(h),
                          kRecord + c.offset);
        ck_assert_uint_eq(pbuf_add_header(h, c.offset), 0);
        ck_assert_uint_eq(pbuf_add_header(h, 1), 1);
        pbuf_free(h);
    }
    // 20000 bytes behind a transport reservation: 7924 + 8000 + 4076.
    pbuf *p = pbuf_alloc(PBUF_LAYER_TRANSPORT, 20000, PBUF_POOL);
    ck_assert_ptr_nonnull(p);
    const uint16_t lens[3] = {8000 - 76, 8000, 20000 - (8000 - 76) - 8000};
    uint32_t left = 20000;
    pbuf *q = p;
    for (uint16_t len : lens) {
        ck_assert_ptr_nonnull(q);
        ck_assert_uint_eq(q->len, len);
        ck_assert_uint_eq(q->tot_len, left);
        ck_assert_uint_eq(q->type_bits, 0x82);
        left -= len;
        q = q->next;
    }
    ck_assert_ptr_null(q);
    ck_assert_uint_eq(pbuf_free(p), 3);
    ck_assert_uint_eq(oryn_stats.memp[MEMP_PBUF_POOL]->used, 0);
}
END_TEST

// Four threads take and drop references to the same chain (as a driver and
// a retransmission queue would); the protection region keeps every count.
START_TEST(shared_references_across_threads) {
    start_stack();
    pbuf *p = pbuf_alloc(PBUF_LAYER_RAW, 12000, PBUF_POOL);
    ck_assert_ptr_nonnull(p);
    pbuf *second = p->next;
    ck_assert_ptr_nonnull(second);
    constexpr int kThreads = 4;
    constexpr int kRounds = 50000;
    std::atomic<int> released{0}; // the check framework is not for threads
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([p, second, &released] {
            for (int i = 0; i < kRounds; i++) {
                pbuf_ref(p);
                pbuf_ref(second);
                released += pbuf_free(p);
                released += pbuf_free(second);
            }
        });
    }
    for (auto &t : threads)
        t.join();
    ck_assert_int_eq(released.load(), 0);
    ck_assert_uint_eq(p->ref, 1);
    ck_assert_uint_eq(second->ref, 1);
    ck_assert_uint_eq(pbuf_free(p), 2);
    ck_assert_uint_eq(oryn_stats.memp[MEMP_PBUF_POOL]->used, 0);
}
END_TEST

Suite *make_suite() {
    Suite *s = suite_create("pbuf_lib");
    TCase *tc = tcase_create("pbuf_lib");
    tcase_set_timeout(tc, 60);
    tcase_add_test(tc, reservations_and_pool_buffers);
    tcase_add_test(tc, shared_references_across_threads);
    suite_add_tcase(s, tc);
    return s;
}

SuiteRegistrar reg(make_suite);

} // namespace
