// PBUF suite: allocation of every kind, copies between unmatched chains and
// out of queues, splitting chains longer than 64k, and byte access at the
// edge between two pbufs. Every case must give back what it took.
#include <cstdint>
#include <cstring>
#include <vector>

#include "oryn/pbuf.h"
#include "oryn/stats.h"
#include "suites.h"

namespace {

void pbuf_setup() {
    verify_all_released(default_leak_skip_mask());
}
void pbuf_teardown() {
    verify_all_released(default_leak_skip_mask());
}

START_TEST(test_pbuf_alloc_zero_pbufs) {
    static const uint8_t rom[1] = {0};
    struct Case {
        pbuf_type type;
        pbuf_layer layer;
    };
    for (Case c : {Case{PBUF_ROM, PBUF_LAYER_RAW}, Case{PBUF_HEAP, PBUF_LAYER_TRANSPORT},
                   Case{PBUF_REF, PBUF_LAYER_RAW}, Case{PBUF_POOL, PBUF_LAYER_TRANSPORT},
                   Case{PBUF_HEAP, PBUF_LAYER_RAW}, Case{PBUF_POOL, PBUF_LAYER_RAW}}) {
        pbuf *p = pbuf_alloc(c.layer, 0, c.type);
        ck_assert_ptr_nonnull(p);
        ck_assert_ptr_null(p->next);
        ck_assert_uint_eq(p->len, 0);
        ck_assert_uint_eq(p->tot_len, 0);
        ck_assert_uint_eq(p->ref, 1);
        ck_assert_uint_eq(p->type_bits, static_cast<unsigned>(c.type) & 0xFF);
        if (c.type == PBUF_ROM) p->payload = const_cast<uint8_t *>(rom);
        ck_assert_uint_eq(pbuf_free(p), 1);
    }
}
END_TEST

// A heap packet followed by an empty pool pbuf: the first packet ends while
// `next` is set, so the source is a queue and the copy is refused.
START_TEST(test_pbuf_copy_zero_pbuf) {
    pbuf *p1 = pbuf_alloc(PBUF_LAYER_RAW, 1024, PBUF_HEAP);
    ck_assert_ptr_nonnull(p1);
    ck_assert_uint_eq(p1->ref, 1);
    pbuf *p2 = pbuf_alloc(PBUF_LAYER_RAW, 2, PBUF_POOL);
    ck_assert_ptr_nonnull(p2);
    ck_assert_uint_eq(p2->ref, 1);
    p2->len = p2->tot_len = 0;
    pbuf_cat(p1, p2);
    ck_assert_uint_eq(p1->ref, 1);
    ck_assert_uint_eq(p2->ref, 1);
    ck_assert_uint_eq(p1->tot_len, 1024);

    pbuf *p3 = pbuf_alloc(PBUF_LAYER_RAW, p1->tot_len, PBUF_POOL);
    ck_assert_ptr_nonnull(p3);
    ck_assert_int_eq(pbuf_copy(p3, p1), ERR_VAL);
    ck_assert_uint_eq(pbuf_free(p1), 2);
    const uint16_t n3 = pbuf_clen(p3);
    ck_assert_uint_eq(pbuf_free(p3), n3);
}
END_TEST

START_TEST(test_pbuf_copy_unmatched_chains) {
    pbuf *source = nullptr;
    for (int i = 0; i < 8; i++) {
        pbuf *p = pbuf_alloc(PBUF_LAYER_RAW, 16, PBUF_HEAP);
        ck_assert_ptr_nonnull(p);
        for (int j = 0; j < 16; j++)
            static_cast<uint8_t *>(p->payload)[j] = static_cast<uint8_t>(i * 16 + j);
        if (source == nullptr) {
            source = p;
        } else {
            pbuf_cat(source, p);
        }
    }
    ck_assert_uint_eq(source->tot_len, 128);
    ck_assert_uint_eq(pbuf_clen(source), 8);
    for (uint16_t i = 0; i < 128; i++)
        ck_assert_uint_eq(pbuf_get_at(source, i), i);

    pbuf *dest = pbuf_alloc(PBUF_LAYER_RAW, 35, PBUF_HEAP);
    pbuf *d2 = pbuf_alloc(PBUF_LAYER_RAW, 81, PBUF_HEAP);
    pbuf *d3 = pbuf_alloc(PBUF_LAYER_RAW, 27, PBUF_HEAP);
    ck_assert_ptr_nonnull(dest);
    ck_assert_ptr_nonnull(d2);
    ck_assert_ptr_nonnull(d3);
    pbuf_cat(dest, d2);
    pbuf_cat(dest, d3);
    ck_assert_uint_eq(dest->tot_len, 143);

    ck_assert_int_eq(pbuf_copy(dest, source), ERR_OK);
    for (uint16_t i = 0; i < 128; i++) {
        ck_assert_uint_eq(pbuf_get_at(source, i), i);
        ck_assert_uint_eq(pbuf_get_at(dest, i), i);
    }
    uint8_t probe[144] = {};
    ck_assert_uint_eq(pbuf_memcmp(dest, 0, probe, 144), 0xFFFF); // beyond tot_len
    ck_assert_uint_eq(pbuf_free(source), 8);
    ck_assert_uint_eq(pbuf_free(dest), 3);
}
END_TEST

START_TEST(test_pbuf_copy_partial_pbuf) {
    char word[] = "oryn ";  // 5 bytes copied, terminator not
    char rest[] = "packet"; // 7 bytes with the terminator
    pbuf *a = pbuf_alloc(PBUF_LAYER_RAW, 5, PBUF_REF);
    pbuf *b = pbuf_alloc(PBUF_LAYER_RAW, 7, PBUF_REF);
    ck_assert_ptr_nonnull(a);
    ck_assert_ptr_nonnull(b);
    a->payload = word;
    b->payload = rest;
    pbuf_cat(a, b);
    ck_assert_uint_eq(a->tot_len, 12);

    pbuf *dest = pbuf_alloc(PBUF_LAYER_RAW, 14, PBUF_HEAP);
    ck_assert_ptr_nonnull(dest);
    std::memset(dest->payload, 0, dest->len);
    const char *text = static_cast<const char *>(dest->payload);

    // The target is too short for the whole source at offset 4, and the
    // source is shorter than 13 bytes.
    ck_assert_int_eq(pbuf_copy_partial_pbuf(dest, a, a->tot_len, 4), ERR_ARG);
    ck_assert_int_eq(pbuf_copy_partial_pbuf(dest, a, static_cast<uint16_t>(a->tot_len + 1), 0),
                     ERR_ARG);
    ck_assert_int_eq(text[0], 0); // nothing written by the refused calls

    struct Step {
        uint16_t len; // 0: the whole source
        uint16_t to_offset;
        const char *expect;
    };
    const Step steps[] = {
        {0, 0, "oryn packet"},
        {0, 1, "ooryn packet"},
        {6, 6, "ooryn oryn p"},
        {5, 0, "oryn  oryn p"},
    };
    for (const Step &s : steps) {
        const uint16_t len = s.len == 0 ? a->tot_len : s.len;
        ck_assert_int_eq(pbuf_copy_partial_pbuf(dest, a, len, s.to_offset), ERR_OK);
        ck_assert_str_eq(text, s.expect);
    }
    ck_assert_uint_eq(pbuf_free(a), 2);
    ck_assert_uint_eq(pbuf_free(dest), 1);
}
END_TEST

START_TEST(test_pbuf_split_64k_on_small_pbufs) {
    pbuf *p = pbuf_alloc(PBUF_LAYER_RAW, 1, PBUF_POOL);
    ck_assert_ptr_nonnull(p);
    pbuf *rest = p; // must be overwritten with NULL
    pbuf_split_64k(p, &rest);
    ck_assert_ptr_null(rest);
    ck_assert_uint_eq(p->tot_len, 1);
    ck_assert_ptr_null(p->next);
    pbuf_free(p);
}
END_TEST

// Writes a pattern that differs per packet and offset.
uint8_t pattern(int packet, uint32_t offset) {
    return static_cast<uint8_t>(packet * 37 + offset * 7 + (offset >> 8));
}

void fill(pbuf *p, int packet) {
    for (uint32_t off = 0; off < p->tot_len; off++) {
        pbuf_put_at(p, static_cast<uint16_t>(off), pattern(packet, off));
    }
}

// Reads the whole packet out and compares it with what fill wrote.
void check_content(const pbuf *p, uint16_t tot_len, int packet) {
    ck_assert_uint_eq(p->tot_len, tot_len);
    std::vector<uint8_t> out(tot_len);
    ck_assert_uint_eq(pbuf_copy_partial(p, out.data(), tot_len, 0), tot_len);
    for (uint32_t off = 0; off < tot_len; off++) {
        ck_assert_msg(out[off] == pattern(packet, off), "packet %d byte %u", packet, off);
    }
}

START_TEST(test_pbuf_queueing_bigger_than_64k) {
    const uint16_t sizes[3] = {65535, 65530, 50050};
    pbuf *p[3];
    for (int i = 0; i < 3; i++) {
        p[i] = pbuf_alloc(PBUF_LAYER_RAW, sizes[i], PBUF_POOL);
        ck_assert_ptr_nonnull(p[i]);
        fill(p[i], i);
    }
    pbuf_cat(p[0], p[1]);
    pbuf_cat(p[0], p[2]);
    // 181115 bytes: tot_len of the head wraps twice.
    ck_assert_uint_eq(p[0]->tot_len, static_cast<uint16_t>(65535u + 65530u + 50050u));

    pbuf *rest = nullptr;
    pbuf_split_64k(p[0], &rest);
    ck_assert_uint_eq(p[0]->tot_len, 65535);
    ck_assert_ptr_eq(rest, p[1]);
    ck_assert_uint_eq(rest->tot_len, 50044); // 65530 + 50050 wrapped to 16 bits
    check_content(p[0], 65535, 0);

    pbuf *rest2 = nullptr;
    pbuf_split_64k(rest, &rest2);
    ck_assert_uint_eq(rest->tot_len, 65530);
    ck_assert_ptr_eq(rest2, p[2]);
    ck_assert_uint_eq(rest2->tot_len, 50050);
    check_content(rest, 65530, 1);
    check_content(rest2, 50050, 2);

    pbuf *none = p[0];
    pbuf_split_64k(rest2, &none);
    ck_assert_ptr_null(none);

    const uint16_t clen =
        static_cast<uint16_t>(pbuf_clen(p[0]) + pbuf_clen(rest) + pbuf_clen(rest2));
    ck_assert_uint_eq(pbuf_free(p[0]) + pbuf_free(rest) + pbuf_free(rest2), clen);
}
END_TEST

START_TEST(test_pbuf_take_at_edge) {
    pbuf *p = pbuf_alloc(PBUF_LAYER_TRANSPORT, 1024, PBUF_POOL);
    ck_assert_ptr_nonnull(p);
    ck_assert_ptr_nonnull(p->next);
    ck_assert_uint_lt(p->len, p->tot_len);
    pbuf *q = p->next;
    const uint8_t data[4] = {0xa1, 0xb2, 0xc3, 0xd4};
    uint8_t *out = static_cast<uint8_t *>(p->payload);
    uint8_t *out2 = static_cast<uint8_t *>(q->payload);

    // At the start of the packet.
    std::memset(p->payload, 0, p->len);
    ck_assert_int_eq(pbuf_take_at(p, data, 4, 0), ERR_OK);
    ck_assert_int_eq(std::memcmp(out, data, 4), 0);

    // At the last byte of the first pbuf: one byte there, three behind it.
    std::memset(q->payload, 0, q->len);
    ck_assert_int_eq(pbuf_take_at(p, data, 4, static_cast<uint16_t>(p->len - 1)), ERR_OK);
    ck_assert_uint_eq(out[p->len - 1], data[0]);
    ck_assert_int_eq(std::memcmp(out2, data + 1, 3), 0);

    // At the first byte of the second pbuf.
    std::memset(q->payload, 0, q->len);
    ck_assert_int_eq(pbuf_take_at(p, data, 4, p->len), ERR_OK);
    ck_assert_int_eq(std::memcmp(out2, data, 4), 0);

    // Past the end: nothing written.
    ck_assert_int_eq(pbuf_take_at(p, data, 4, static_cast<uint16_t>(p->tot_len - 3)), ERR_NOMEM);
    ck_assert_int_eq(pbuf_take_at(p, data, 1, p->tot_len), ERR_NOMEM);
    pbuf_free(p);
}
END_TEST

START_TEST(test_pbuf_get_put_at_edge) {
    pbuf *p = pbuf_alloc(PBUF_LAYER_TRANSPORT, 1024, PBUF_POOL);
    ck_assert_ptr_nonnull(p);
    ck_assert_ptr_nonnull(p->next);
    pbuf *q = p->next;
    uint8_t *out2 = static_cast<uint8_t *>(q->payload);
    out2[0] = 0;

    pbuf_put_at(p, p->len, 0x5a);
    ck_assert_uint_eq(out2[0], 0x5a);
    ck_assert_uint_eq(pbuf_get_at(p, p->len), 0x5a);
    ck_assert_int_eq(pbuf_try_get_at(p, p->len), 0x5a);
    // The byte before the edge is the first pbuf's last one.
    static_cast<uint8_t *>(p->payload)[p->len - 1] = 0x33;
    ck_assert_uint_eq(pbuf_get_at(p, static_cast<uint16_t>(p->len - 1)), 0x33);

    // Beyond the end: reads give 0 / -1, the write does nothing.
    ck_assert_uint_eq(pbuf_get_at(p, p->tot_len), 0);
    ck_assert_int_eq(pbuf_try_get_at(p, p->tot_len), -1);
    pbuf_put_at(p, p->tot_len, 0x77);
    ck_assert_int_eq(pbuf_try_get_at(p, p->tot_len), -1);

    // memcmp: 0 on a match across the edge, 1 for a mismatch in the first
    // byte, 0xFFFF for a range beyond tot_len.
    const uint8_t across[2] = {0x33, 0x5a};
    const uint8_t wrong[2] = {0x34, 0x5a};
    const uint16_t edge = static_cast<uint16_t>(p->len - 1);
    ck_assert_uint_eq(pbuf_memcmp(p, edge, across, 2), 0);
    ck_assert_uint_eq(pbuf_memcmp(p, edge, wrong, 2), 1);
    ck_assert_uint_eq(pbuf_memcmp(p, static_cast<uint16_t>(p->tot_len - 1), across, 2), 0xFFFF);
    pbuf_free(p);
}
END_TEST

} // namespace

suite_entry pbuf_suite() {
    static const testcase_t cases[] = {
        TESTFUNC(test_pbuf_alloc_zero_pbufs),
        TESTFUNC(test_pbuf_copy_zero_pbuf),
        TESTFUNC(test_pbuf_copy_unmatched_chains),
        TESTFUNC(test_pbuf_copy_partial_pbuf),
        TESTFUNC(test_pbuf_split_64k_on_small_pbufs),
        TESTFUNC(test_pbuf_queueing_bigger_than_64k),
        TESTFUNC(test_pbuf_take_at_edge),
        TESTFUNC(test_pbuf_get_put_at_edge),
    };
    return {"PBUF",     "core/test_pbuf", cases, sizeof cases / sizeof cases[0],
            pbuf_setup, pbuf_teardown};
}
