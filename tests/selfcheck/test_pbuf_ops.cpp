// Packet buffer operations beyond the PBUF suite: reference counts along a
// chain, header movement, shrinking, freeing headers, custom and reference
// pbufs, search, pool shortage, and the checks that must end the program.
#include "core/mem_fault.hpp"
#include "oryn/mem.h"
#include "oryn/memp.h"
#include "oryn/pbuf.h"
#include "oryn/stats.h"
#include "oryn/tcpip.h"
#include "test_registry.h"

#include <cstring>
#include <string>

namespace {

uint16_t pool_used(memp_t t) {
    return oryn_stats.memp[t]->used;
}

pbuf *heap_chain(std::initializer_list<uint16_t> lens) {
    pbuf *head = nullptr;
    uint8_t v = 0;
    for (uint16_t l : lens) {
        pbuf *p = pbuf_alloc(PBUF_LAYER_RAW, l, PBUF_HEAP);
        ck_assert_ptr_nonnull(p);
        for (uint16_t i = 0; i < l; i++)
            static_cast<uint8_t *>(p->payload)[i] = v++;
        if (head == nullptr) {
            head = p;
        } else {
            pbuf_cat(head, p);
        }
    }
    return head;
}

// Freeing stops at the first pbuf that is still referenced; the count
// returned is what was released.
START_TEST(free_stops_at_shared_pbuf) {
    pbuf *a = heap_chain({10, 20, 30});
    pbuf *b = a->next;
    pbuf_ref(a);
    ck_assert_uint_eq(pbuf_free(a), 0);
    ck_assert_uint_eq(a->ref, 1);
    pbuf_ref(b); // b is shared with another owner
    ck_assert_uint_eq(pbuf_free(a), 1);
    ck_assert_uint_eq(b->ref, 1);
    ck_assert_uint_eq(pbuf_free(b), 2);
    ck_assert_uint_eq(oryn_stats.mem.used, 0);

    // pbuf_chain: the caller keeps its own reference to the tail, so
    // dechaining hands the tail back instead of freeing it.
    pbuf *h = heap_chain({8});
    pbuf *t = heap_chain({4});
    pbuf_chain(h, t);
    ck_assert_uint_eq(t->ref, 2);
    ck_assert_uint_eq(h->tot_len, 12);
    ck_assert_ptr_eq(pbuf_dechain(h), t);
    ck_assert_uint_eq(h->tot_len, 8);
    ck_assert_uint_eq(t->ref, 1);
    // With the only reference in the chain, dechaining frees the tail.
    pbuf_cat(h, t);
    ck_assert_ptr_null(pbuf_dechain(h));
    ck_assert_uint_eq(pbuf_free(h), 1);
    ck_assert_uint_eq(oryn_stats.mem.used, 0);
}
END_TEST

START_TEST(header_movement) {
    pbuf *p = pbuf_alloc(PBUF_LAYER_TRANSPORT, 100, PBUF_HEAP);
    ck_assert_ptr_nonnull(p);
    uint8_t *start = static_cast<uint8_t *>(p->payload);
    struct Step {
        int kind; // 0 add, 1 add with force, 2 remove, 3 header (signed)
        long n;
        uint8_t result;
        long payload_shift; // from `start` after the step
    };
    const Step steps[] = {
        {0, 0, 0, 0},
        {0, PBUF_LAYER_TRANSPORT + 1, 1, 0}, // more than the reservation
        {0, 0x10000, 1, 0},
        {0, PBUF_LAYER_TRANSPORT, 0, -PBUF_LAYER_TRANSPORT},
        {2, PBUF_LAYER_TRANSPORT, 0, 0},
        {3, -20, 0, 20},
        {3, 20, 0, 0},
        {2, 101, 1, 0}, // more than len: the argument check refuses
        {3, 0, 0, 0},
    };
    for (const Step &s : steps) {
        uint8_t r = 0;
        const uint16_t before = p->tot_len;
        switch (s.kind) {
        case 0:
            r = pbuf_add_header(p, static_cast<size_t>(s.n));
            break;
        case 1:
            r = pbuf_add_header_force(p, static_cast<size_t>(s.n));
            break;
        case 2:
            r = pbuf_remove_header(p, static_cast<size_t>(s.n));
            break;
        default:
            r = pbuf_header(p, static_cast<int16_t>(s.n));
            break;
        }
        ck_assert_uint_eq(r, s.result);
        ck_assert_ptr_eq(p->payload, start + s.payload_shift);
        ck_assert_uint_eq(p->len, 100 - s.payload_shift);
        if (r != 0) ck_assert_uint_eq(p->tot_len, before);
    }
    pbuf_free(p);

    // Referenced data: the bytes in front are not ours unless forced.
    static uint8_t area[64];
    pbuf *r = pbuf_alloc_reference(area + 32, 16, PBUF_REF);
    ck_assert_ptr_nonnull(r);
    ck_assert_uint_eq(pbuf_add_header(r, 8), 1);
    ck_assert_uint_eq(pbuf_header(r, 8), 1);
    ck_assert_uint_eq(pbuf_header_force(r, 8), 0);
    ck_assert_ptr_eq(r->payload, area + 24);
    ck_assert_uint_eq(pbuf_add_header_force(r, 8), 0);
    ck_assert_ptr_eq(r->payload, area + 16);
    ck_assert_uint_eq(r->tot_len, 32);
    // tot_len must stay within 16 bits.
    r->len = r->tot_len = 0xFFF0;
    ck_assert_uint_eq(pbuf_add_header_force(r, 0x10), 1);
    r->len = r->tot_len = 32;
    pbuf_free(r);
}
END_TEST

START_TEST(free_header_and_realloc) {
    pbuf *p = heap_chain({10, 20, 30});
    pbuf *q = pbuf_free_header(p, 15); // frees the first, strips 5 of the second
    ck_assert_uint_eq(q->len, 15);
    ck_assert_uint_eq(q->tot_len, 45);
    ck_assert_uint_eq(pbuf_get_at(q, 0), 15);
    ck_assert_uint_eq(pbuf_clen(q), 2);
    ck_assert_ptr_null(pbuf_free_header(q, 45));
    ck_assert_uint_eq(oryn_stats.mem.used, 0);

    // Shrinking a heap pbuf gives its tail back to the heap.
    pbuf *h = pbuf_alloc(PBUF_LAYER_IP, 1000, PBUF_HEAP);
    ck_assert_ptr_nonnull(h);
    const mem_size_t used = oryn_stats.mem.used;
    pbuf_realloc(h, 2000); // growing is not supported: nothing changes
    ck_assert_uint_eq(h->tot_len, 1000);
    pbuf_realloc(h, 100);
    ck_assert_uint_eq(h->len, 100);
    ck_assert_uint_eq(h->tot_len, 100);
    ck_assert_uint_lt(oryn_stats.mem.used, used);
    pbuf_free(h);

    // Shrinking a pool chain frees the pbufs behind the new end.
    pbuf *c = pbuf_alloc(PBUF_LAYER_RAW, 1500, PBUF_POOL);
    ck_assert_ptr_nonnull(c);
    ck_assert_uint_eq(pbuf_clen(c), 3);
    ck_assert_uint_eq(pool_used(MEMP_PBUF_POOL), 3);
    pbuf_realloc(c, 700);
    ck_assert_uint_eq(pbuf_clen(c), 2);
    ck_assert_uint_eq(pool_used(MEMP_PBUF_POOL), 2);
    ck_assert_uint_eq(c->tot_len, 700);
    ck_assert_uint_eq(c->next->len, 90);
    ck_assert_uint_eq(c->next->tot_len, 90);
    pbuf_realloc(c, 0);
    ck_assert_uint_eq(pbuf_clen(c), 1);
    ck_assert_uint_eq(c->len, 0);
    pbuf_free(c);
    ck_assert_uint_eq(pool_used(MEMP_PBUF_POOL), 0);
}
END_TEST

// A copy into a chain at an offset behind its first pbuf lands in the right
// pbuf and leaves the first one alone.
START_TEST(copy_into_later_pbuf) {
    pbuf *src = heap_chain({3, 4});
    pbuf *dst = pbuf_alloc(PBUF_LAYER_RAW, 10, PBUF_HEAP);
    pbuf_cat(dst, pbuf_alloc(PBUF_LAYER_RAW, 10, PBUF_HEAP));
    std::memset(dst->payload, 0xee, 10);
    std::memset(dst->next->payload, 0xee, 10);
    ck_assert_int_eq(pbuf_copy_partial_pbuf(dst, src, 7, 12), ERR_OK);
    for (uint16_t i = 0; i < 20; i++) {
        const int want = (i >= 12 && i < 19) ? i - 12 : 0xee;
        ck_assert_int_eq(pbuf_get_at(dst, i), want);
    }
    ck_assert_int_eq(pbuf_copy_partial_pbuf(dst, src, 7, 14), ERR_ARG); // 21 > 20
    ck_assert_int_eq(pbuf_copy_partial_pbuf(dst, src, 0, 20), ERR_OK);
    ck_assert_int_eq(pbuf_copy(dst, nullptr), ERR_ARG);
    pbuf_free(src);
    pbuf_free(dst);
}
END_TEST

// An empty reference pbuf without data (payload NULL) inside a chain is
// passed over by every copy in and out, never dereferenced.
START_TEST(empty_pbuf_without_data_in_chain) {
    pbuf *p = heap_chain({4});
    pbuf *hole = pbuf_alloc(PBUF_LAYER_RAW, 0, PBUF_REF);
    ck_assert_ptr_nonnull(hole);
    ck_assert_ptr_null(hole->payload);
    pbuf_cat(p, hole);
    pbuf *tail = heap_chain({4});
    for (uint16_t i = 0; i < 4; i++)
        static_cast<uint8_t *>(tail->payload)[i] = static_cast<uint8_t>(4 + i);
    pbuf_cat(p, tail);
    ck_assert_uint_eq(p->tot_len, 8);

    uint8_t out[8] = {};
    ck_assert_uint_eq(pbuf_copy_partial(p, out, 8, 0), 8);
    for (int i = 0; i < 8; i++)
        ck_assert_int_eq(out[i], i);
    const uint8_t in[8] = {9, 8, 7, 6, 5, 4, 3, 2};
    ck_assert_int_eq(pbuf_take(p, in, 8), ERR_OK);
    ck_assert_int_eq(pbuf_take_at(p, in, 4, 4), ERR_OK);
    for (uint16_t i = 0; i < 8; i++)
        ck_assert_int_eq(pbuf_get_at(p, i), in[i % 4]);
    pbuf *copy = pbuf_alloc(PBUF_LAYER_RAW, 8, PBUF_HEAP);
    ck_assert_int_eq(pbuf_copy(copy, p), ERR_OK);
    ck_assert_uint_eq(pbuf_memcmp(copy, 0, in, 4), 0);
    ck_assert_uint_eq(pbuf_free(copy), 1);
    ck_assert_uint_eq(pbuf_free(p), 3);
}
END_TEST

START_TEST(coalesce_clone_contiguous) {
    pbuf *p = heap_chain({5, 6, 7});
    uint8_t buf[18];
    // Inside one pbuf: a pointer into it; across pbufs: the copy.
    ck_assert_ptr_eq(pbuf_get_contiguous(p, buf, sizeof buf, 3, 5), p->next->payload);
    uint8_t *across = static_cast<uint8_t *>(pbuf_get_contiguous(p, buf, sizeof buf, 4, 3));
    ck_assert_ptr_eq(across, buf);
    for (int i = 0; i < 4; i++)
        ck_assert_int_eq(buf[i], 3 + i);
    ck_assert_ptr_null(pbuf_get_contiguous(p, buf, sizeof buf, 4, 15)); // packet too short
    ck_assert_ptr_null(pbuf_get_contiguous(p, buf, 3, 4, 0));           // buffer too short
    ck_assert_ptr_null(pbuf_get_contiguous(p, nullptr, 8, 4, 0));
    ck_assert_uint_eq(pbuf_copy_partial(p, buf, 18, 0), 18);
    ck_assert_uint_eq(pbuf_copy_partial(p, buf, 30, 10), 8);
    ck_assert_uint_eq(pbuf_copy_partial(p, nullptr, 3, 0), 0);

    pbuf *c = pbuf_clone(PBUF_LAYER_IP, PBUF_POOL, p);
    ck_assert_ptr_nonnull(c);
    ck_assert_uint_eq(c->tot_len, 18);
    ck_assert_uint_eq(pbuf_memcmp(c, 0, buf, 0), 0);
    for (uint16_t i = 0; i < 18; i++)
        ck_assert_uint_eq(pbuf_get_at(c, i), i);
    ck_assert_uint_eq(pbuf_free(c), 1);

    pbuf *one = pbuf_coalesce(p, PBUF_LAYER_TRANSPORT);
    ck_assert_ptr_ne(one, p);
    ck_assert_ptr_null(one->next);
    ck_assert_uint_eq(one->len, 18);
    for (uint16_t i = 0; i < 18; i++)
        ck_assert_uint_eq(pbuf_get_at(one, i), i);
    ck_assert_uint_eq(pbuf_add_header(one, PBUF_LAYER_TRANSPORT), 0);
    ck_assert_ptr_eq(pbuf_coalesce(one, PBUF_LAYER_RAW), one); // already one pbuf
    pbuf_free(one);

    // A failed copy leaves the chain as it was.
    pbuf *q = heap_chain({2, 2});
    oryn::mem_fault_arm(1);
    ck_assert_ptr_eq(pbuf_coalesce(q, PBUF_LAYER_RAW), q);
    oryn::mem_fault_clear();
    ck_assert_uint_eq(pbuf_free(q), 2);
    ck_assert_uint_eq(oryn_stats.mem.used, 0);
}
END_TEST

START_TEST(memfind_and_strstr) {
    char a[] = "GET /ind";
    char b[] = "ex.html HTTP/1.1";
    pbuf *p = pbuf_alloc_reference(a, 8, PBUF_ROM);
    pbuf_cat(p, pbuf_alloc_reference(b, 16, PBUF_REF));
    struct Case {
        const char *text;
        uint16_t at;
    };
    for (Case c :
         {Case{"GET", 0}, Case{"index", 5}, Case{"HTTP/1.1", 16}, Case{"1.1", 21},
          Case{"1.2", 0xFFFF}, Case{"", 0xFFFF}, Case{"GET /index.html HTTP/1.1!", 0xFFFF}}) {
        ck_assert_uint_eq(pbuf_strstr(p, c.text), c.at);
    }
    ck_assert_uint_eq(pbuf_strstr(p, nullptr), 0xFFFF);
    ck_assert_uint_eq(pbuf_memfind(p, "T", 1, 1), 2);
    ck_assert_uint_eq(pbuf_memfind(p, "T", 1, 3), 17);
    ck_assert_uint_eq(pbuf_memfind(p, "1", 1, 24), 0xFFFF);
    ck_assert_uint_eq(pbuf_memcmp(p, 5, "index", 5), 0);
    ck_assert_uint_eq(pbuf_memcmp(p, 5, "indey", 5), 5);
    ck_assert_uint_eq(pbuf_free(p), 2);
}
END_TEST

int custom_freed;
void count_custom_free(pbuf *p) {
    custom_freed++;
    ck_assert_uint_eq(p->flags & PBUF_FL_CUSTOM, PBUF_FL_CUSTOM);
}

START_TEST(custom_and_reference_pbufs) {
    custom_pbuf cp{};
    cp.custom_free_function = count_custom_free;
    uint8_t area[200];
    ck_assert_ptr_null(pbuf_alloced_custom(PBUF_LAYER_IP, 200 - PBUF_LAYER_IP + 1, PBUF_REF, &cp,
                                           area, sizeof area));
    pbuf *p =
        pbuf_alloced_custom(PBUF_LAYER_IP, 200 - PBUF_LAYER_IP, PBUF_REF, &cp, area, sizeof area);
    ck_assert_ptr_eq(p, &cp.pbuf);
    ck_assert_ptr_eq(p->payload, area + PBUF_LAYER_IP);
    ck_assert_uint_eq(p->type_bits, PBUF_REF);
    ck_assert_uint_eq(p->flags, PBUF_FL_CUSTOM);
    pbuf_ref(p);
    ck_assert_uint_eq(pbuf_free(p), 0);
    ck_assert_int_eq(custom_freed, 0);
    ck_assert_uint_eq(pbuf_free(p), 1);
    ck_assert_int_eq(custom_freed, 1);
    ck_assert_ptr_null(pbuf_alloced_custom(PBUF_LAYER_RAW, 4, PBUF_REF, &cp, nullptr, 4)->payload);

    // The reference pool runs dry: NULL, nothing leaked.
    pbuf *refs[MEMP_NUM_PBUF];
    for (auto &r : refs) {
        r = pbuf_alloc_reference(area, 10, PBUF_ROM);
        ck_assert_ptr_nonnull(r);
        ck_assert_ptr_eq(r->payload, area);
    }
    ck_assert_ptr_null(pbuf_alloc(PBUF_LAYER_RAW, 10, PBUF_REF));
    for (auto &r : refs)
        pbuf_free(r);
    ck_assert_uint_eq(pool_used(MEMP_PBUF), 0);
}
END_TEST

// A pool shortage frees what was taken and schedules the out-of-order
// release at most once; a heap request whose block would not fit the
// self-check heap's 16-bit sizes is refused.
START_TEST(pool_shortage_and_oversize_heap) {
    oryn::memp_fault_arm(MEMP_PBUF_POOL, 2);
    ck_assert_ptr_null(pbuf_alloc(PBUF_LAYER_RAW, 1500, PBUF_POOL));
    oryn::mem_fault_clear();
    ck_assert_uint_eq(pool_used(MEMP_PBUF_POOL), 0);
    if (pbuf_free_ooseq_pending) {
        pbuf_free_ooseq(); // what the posted call does on the core thread
        ck_assert_uint_eq(pbuf_free_ooseq_pending, 0);
    }
    // The flag set means a call is pending: another shortage posts nothing new.
    pbuf_free_ooseq_pending = 1;
    oryn::memp_fault_arm(MEMP_PBUF_POOL, 1);
    ck_assert_ptr_null(pbuf_alloc(PBUF_LAYER_RAW, 10, PBUF_POOL));
    oryn::mem_fault_clear();
    ck_assert_uint_eq(pbuf_free_ooseq_pending, 1);
    pbuf_free_ooseq();
    ck_assert_uint_eq(pbuf_free_ooseq_pending, 0);

    ck_assert_ptr_null(pbuf_alloc(PBUF_LAYER_TRANSPORT, 0xFFFF, PBUF_HEAP));
    ck_assert_ptr_null(pbuf_alloc(PBUF_LAYER_RAW, 0xFFF0, PBUF_HEAP));
    ck_assert_uint_eq(oryn_stats.mem.used, 0);
}
END_TEST

void noop_callback(void *) {}

// When the release of out-of-order data cannot be posted (core mailbox
// full), the pending flag is cleared again, so that the next shortage tries
// anew; nothing is left allocated.
START_TEST(pool_shortage_with_full_mailbox) {
    ck_assert_uint_eq(pbuf_free_ooseq_pending, 0);
    tcpip_callback_msg *filler = tcpip_callbackmsg_new(noop_callback, nullptr);
    ck_assert_ptr_nonnull(filler);
    int queued = 0;
    while (tcpip_callbackmsg_trycallback(filler) == ERR_OK)
        queued++;
    ck_assert_int_gt(queued, 0);
    const uint16_t msgs = pool_used(MEMP_TCPIP_MSG_API);

    oryn::memp_fault_arm(MEMP_PBUF_POOL, 1);
    ck_assert_ptr_null(pbuf_alloc(PBUF_LAYER_RAW, 10, PBUF_POOL));
    oryn::mem_fault_clear();
    ck_assert_uint_eq(pbuf_free_ooseq_pending, 0);
    ck_assert_uint_eq(pool_used(MEMP_TCPIP_MSG_API), msgs);

    while (tcpip_poll_message() != 0)
        queued--;
    ck_assert_int_eq(queued, 0);
    tcpip_callbackmsg_delete(filler);
    ck_assert_uint_eq(pool_used(MEMP_TCPIP_MSG_API), 0);

    // With room again the shortage posts the release, once.
    oryn::memp_fault_arm(MEMP_PBUF_POOL, 1);
    ck_assert_ptr_null(pbuf_alloc(PBUF_LAYER_RAW, 10, PBUF_POOL));
    oryn::mem_fault_clear();
    ck_assert_uint_eq(pbuf_free_ooseq_pending, 1);
    ck_assert_uint_eq(pool_used(MEMP_TCPIP_MSG_API), 1);
    ck_assert_int_eq(tcpip_poll_message(), 1);
    ck_assert_int_eq(tcpip_poll_message(), 0);
    ck_assert_uint_eq(pbuf_free_ooseq_pending, 0);
    ck_assert_uint_eq(pool_used(MEMP_TCPIP_MSG_API), 0);
}
END_TEST

START_TEST(split_carries_fin) {
    pbuf *a = pbuf_alloc(PBUF_LAYER_RAW, 60000, PBUF_POOL);
    pbuf *b = pbuf_alloc(PBUF_LAYER_RAW, 6000, PBUF_POOL);
    ck_assert_ptr_nonnull(a);
    ck_assert_ptr_nonnull(b);
    a->flags |= PBUF_FL_TCP_FIN;
    pbuf_cat(a, b);
    pbuf *rest = nullptr;
    pbuf_split_64k(a, &rest);
    ck_assert_ptr_nonnull(rest);
    ck_assert_uint_eq(rest->flags & PBUF_FL_TCP_FIN, PBUF_FL_TCP_FIN);
    uint32_t front = 0;
    for (pbuf *q = a; q != nullptr; q = q->next)
        front += q->len;
    ck_assert_uint_eq(front, a->tot_len);
    ck_assert_uint_le(front, 0xFFFF);
    ck_assert_uint_eq(front + rest->tot_len, 66000);
    pbuf_free(a);
    pbuf_free(rest);
}
END_TEST

// Programming errors end the program with the assertion line.
void alloc_bad_type(void *) {
    pbuf_alloc(PBUF_LAYER_RAW, 1, static_cast<pbuf_type>(0x99));
}
void alloc_reservation_fills_buffer(void *) {
    pbuf_alloc(static_cast<pbuf_layer>(PBUF_POOL_BUFSIZE), 10, PBUF_POOL);
}
void alloc_reservation_beyond_buffer(void *) {
    pbuf_alloc(static_cast<pbuf_layer>(PBUF_POOL_BUFSIZE + 100), 10, PBUF_POOL);
}
void reference_bad_type(void *) {
    pbuf_alloc_reference(nullptr, 1, PBUF_HEAP);
}
void free_null(void *) {
    pbuf_free(nullptr);
}
void ref_overflow(void *) {
    pbuf *p = pbuf_alloc(PBUF_LAYER_RAW, 1, PBUF_HEAP);
    p->ref = 255;
    pbuf_ref(p);
}
void free_unreferenced(void *) {
    pbuf *p = pbuf_alloc(PBUF_LAYER_RAW, 1, PBUF_HEAP);
    p->ref = 0;
    pbuf_free(p);
}
void cat_onto_queue(void *) {
    pbuf *p = pbuf_alloc(PBUF_LAYER_RAW, 1, PBUF_HEAP);
    p->tot_len = 5; // inconsistent last pbuf
    pbuf_cat(p, pbuf_alloc(PBUF_LAYER_RAW, 1, PBUF_HEAP));
}
void add_header_null(void *) {
    pbuf_add_header(nullptr, 1);
}

START_TEST(assertions_end_the_program) {
    struct Case {
        void (*fn)(void *);
        const char *message;
    };
    const Case cases[] = {
        {alloc_bad_type, "pbuf_alloc: erroneous type"},
        {alloc_reservation_fills_buffer, "PBUF_POOL_BUFSIZE must be bigger than MEM_ALIGNMENT"},
        {alloc_reservation_beyond_buffer, "PBUF_POOL_BUFSIZE must be bigger than MEM_ALIGNMENT"},
        {reference_bad_type, "invalid pbuf_type"},
        {free_null, "p != NULL"},
        {ref_overflow, "pbuf ref overflow"},
        {free_unreferenced, "pbuf_free: p->ref > 0"},
        {cat_onto_queue, "p->tot_len == p->len (of last pbuf in chain)"},
        {add_header_null, "p != NULL"},
    };
    for (const Case &c : cases) {
        bool aborted = false;
        const std::string out = run_in_child(c.fn, nullptr, &aborted);
        ck_assert_msg(aborted, "%s: did not abort", c.message);
        const std::string want = std::string("Assertion \"") + c.message + "\" failed at line ";
        ck_assert_msg(out.find(want) != std::string::npos, "%s: output was %s", c.message,
                      out.c_str());
        ck_assert_msg(out.find(" in src/core/pbuf") != std::string::npos, "%s", out.c_str());
    }
}
END_TEST

Suite *make_suite() {
    Suite *s = suite_create("pbuf_ops");
    TCase *tc = tcase_create("pbuf_ops");
    tcase_add_test(tc, free_stops_at_shared_pbuf);
    tcase_add_test(tc, header_movement);
    tcase_add_test(tc, free_header_and_realloc);
    tcase_add_test(tc, copy_into_later_pbuf);
    tcase_add_test(tc, empty_pbuf_without_data_in_chain);
    tcase_add_test(tc, coalesce_clone_contiguous);
    tcase_add_test(tc, memfind_and_strstr);
    tcase_add_test(tc, custom_and_reference_pbufs);
    tcase_add_test(tc, pool_shortage_and_oversize_heap);
    tcase_add_test(tc, pool_shortage_with_full_mailbox);
    tcase_add_test(tc, split_carries_fin);
    tcase_add_test(tc, assertions_end_the_program);
    suite_add_tcase(s, tc);
    return s;
}

SuiteRegistrar reg(make_suite);

} // namespace
