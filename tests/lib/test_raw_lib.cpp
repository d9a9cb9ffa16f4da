// Raw IP (built into the library only) on two IP-level links: the checks
// and completion of a header-included datagram, as a table; which blocks
// receive a datagram, which consume it, and what IPv4 then does with it.
#include <cstdint>
#include <cstring>
#include <vector>

#include "packet_kit.hpp"
#include "oryn/icmp.h"
#include "oryn/init.h"
#include "oryn/ip4.h"
#include "oryn/netif.h"
#include "oryn/pbuf.h"
#include "oryn/raw.h"
#include "oryn/stats.h"
#include "oryn/udp.h"
#include "test_registry.h"
#include "two_links_fixture.hpp"

namespace {

using namespace kit;
using namespace kit::two_links;

void setup() {
    oryn_init();
    add_both();
}

// ---- header included --------------------------------------------------------------

struct HdrinclRow {
    const char *name;
    size_t payload;
    void (*bend)(Bytes &); // applied to the built datagram
    err_t want;
    size_t frames_b; // datagrams B sends
};

Datagram base() {
    Datagram d;
    d.src = ip4(0, 0, 0, 0);
    d.dest = kPeerB;
    d.proto = 253;
    d.id = 0;
    return d;
}

const HdrinclRow hdrincl_rows[] = {
    {"19 bytes", 0, [](Bytes &b) { b.resize(19); }, ERR_VAL, 0},
    {"version 6", 8, [](Bytes &b) { b[0] = 0x65; }, ERR_VAL, 0},
    {"header length 16 bytes", 8, [](Bytes &b) { b[0] = 0x44; }, ERR_VAL, 0},
    {"header length past the datagram", 8, [](Bytes &b) { b[0] = 0x4f; }, ERR_VAL, 0},
    {"DF above the MTU", 2000, [](Bytes &b) { put16(&b[6], IP_DF); }, ERR_VAL, 0},
    {"zero id and source filled, routed by its header", 100, [](Bytes &) {}, ERR_OK, 1},
    {"a lying total length is set right", 100, [](Bytes &b) { put16(&b[2], 9999); }, ERR_OK, 1},
    {"given id and source kept", 100,
     [](Bytes &b) {
         put16(&b[4], 0x4321);
         const ip4_addr_t s = ip4(198, 18, 1, 77);
         std::memcpy(&b[12], &s.addr, 4);
     },
     ERR_OK, 1},
    {"longer than the MTU without DF: fragmented", 2000, [](Bytes &) {}, ERR_OK, 2},
};

START_TEST(hdrincl_checks) {
    const HdrinclRow &row = hdrincl_rows[_i];
    setup();
    raw_pcb *pcb = raw_new(253);
    ck_assert_ptr_nonnull(pcb);
    raw_set_flags(pcb, RAW_FL_HDRINCL);
    Datagram d = base();
    d.payload = Bytes(row.payload, 0x5a);
    Bytes b = build(d);
    row.bend(b);
    struct pbuf *p = pbuf_alloc(PBUF_LAYER_LINK, static_cast<uint16_t>(b.size()), PBUF_HEAP);
    ck_assert_ptr_nonnull(p);
    pbuf_take(p, b.data(), static_cast<uint16_t>(b.size()));
    // The address given says A's link; the header says B's.
    const ip_addr_t to_a = IPADDR4_INIT(kPeerA.addr);
    ck_assert_msg(raw_sendto(pcb, p, &to_a) == row.want, "%s: result", row.name);
    pbuf_free(p);
    ck_assert_msg(if_a.sent.empty(), "%s: sent on A", row.name);
    ck_assert_msg(if_b.sent.size() == row.frames_b, "%s: %zu datagrams on B", row.name,
                  if_b.sent.size());
    if (row.frames_b == 1) {
        const Frame &f = if_b.sent[0];
        ck_assert_uint_eq(be16(&f[2]), f.size());
        ck_assert_uint_eq(ref_chksum(f.data(), 20), 0);
        ck_assert_uint_ne(be16(&f[4]), 0);
        ck_assert_uint_eq(raw32(&f[16]), kPeerB.addr);
        const uint32_t want_src = raw32(&b[12]) != 0 ? raw32(&b[12]) : kAddrB.addr;
        ck_assert_uint_eq(raw32(&f[12]), want_src);
        if (be16(&b[4]) != 0) ck_assert_uint_eq(be16(&f[4]), be16(&b[4]));
        ck_assert_int_eq(std::memcmp(&f[20], &b[20], row.payload), 0);
    }
    raw_remove(pcb);
    remove_both();
}
END_TEST

// ---- input ------------------------------------------------------------------------

struct Seen {
    int count = 0;
    uint8_t consume = 0;
};

uint8_t on_raw(void *arg, raw_pcb *, pbuf *p, const ip_addr_t *) {
    auto *seen = static_cast<Seen *>(arg);
    seen->count++;
    if (seen->consume) pbuf_free(p);
    return seen->consume;
}

void deliver_from(ip4_addr_t src, uint8_t proto, const Bytes &payload) {
    Datagram d;
    d.src = src;
    d.dest = kAddrA;
    d.proto = proto;
    d.payload = payload;
    ip4_input(to_pbuf(build(d)), &if_a.nif);
}

START_TEST(blocks_receive_and_consume) {
    setup();
    Seen first, second;
    raw_pcb *b2 = raw_new(89);
    raw_pcb *b1 = raw_new(89); // newest first: b1 is asked first
    raw_recv(b1, on_raw, &first);
    raw_recv(b2, on_raw, &second);

    // Neither consumes: both see it, and IPv4 sends no protocol unreachable.
    const uint32_t delivers = oryn_stats.mib2.ipindelivers;
    deliver_from(kPeerA, 89, Bytes(12, 1));
    ck_assert_int_eq(first.count, 1);
    ck_assert_int_eq(second.count, 1);
    ck_assert_uint_eq(oryn_stats.mib2.ipindelivers - delivers, 1);
    ck_assert(if_a.sent.empty());

    // The second consumes: it moves to the head and is asked first.
    second.consume = 1;
    deliver_from(kPeerA, 89, Bytes(12, 2));
    ck_assert_int_eq(first.count, 2);
    ck_assert_int_eq(second.count, 2);
    first.consume = 1;
    deliver_from(kPeerA, 89, Bytes(12, 3));
    ck_assert_int_eq(second.count, 3);
    ck_assert_int_eq(first.count, 2);

    // Connected to another host: datagrams from this one pass it by.
    const ip_addr_t other = IPADDR4_INIT(ip4(198, 18, 0, 99).addr);
    ck_assert_int_eq(raw_connect(b2, &other), ERR_OK);
    deliver_from(kPeerA, 89, Bytes(12, 4));
    ck_assert_int_eq(second.count, 3);
    ck_assert_int_eq(first.count, 3);

    // Nobody for the protocol: IPv4 answers protocol unreachable.
    raw_remove(b1);
    raw_remove(b2);
    deliver_from(kPeerA, 89, Bytes(12, 5));
    ck_assert_uint_eq(if_a.sent.size(), 1);
    ck_assert_uint_eq(if_a.sent[0][20], ICMP_DUR);
    ck_assert_uint_eq(if_a.sent[0][21], ICMP_DUR_PROTO);
    remove_both();
}
END_TEST

int udp_seen = 0;
void on_udp(void *, udp_pcb *, pbuf *p, const ip_addr_t *, uint16_t) {
    udp_seen++;
    pbuf_free(p);
}

START_TEST(consuming_udp_block_takes_udp_away) {
    setup();
    udp_pcb *u = udp_new();
    ck_assert_int_eq(udp_bind(u, IP4_ADDR_ANY, 9000), ERR_OK);
    udp_recv(u, on_udp, nullptr);
    Seen watcher;
    raw_pcb *r = raw_new(IP_PROTO_UDP);
    raw_recv(r, on_raw, &watcher);
    const Bytes seg = udp_segment(kPeerA, kAddrA, 1234, 9000, Bytes(4, 7));
    deliver_from(kPeerA, IP_PROTO_UDP, seg);
    ck_assert_int_eq(watcher.count, 1);
    ck_assert_int_eq(udp_seen, 1);
    watcher.consume = 1;
    deliver_from(kPeerA, IP_PROTO_UDP, seg);
    ck_assert_int_eq(watcher.count, 2);
    ck_assert_int_eq(udp_seen, 1);
    raw_remove(r);
    udp_remove(u);
    remove_both();
}
END_TEST

// A plain send: the block's protocol and TTL, the route's source.
START_TEST(send_builds_the_header) {
    setup();
    raw_pcb *pcb = raw_new(89);
    pcb->ttl = 7;
    struct pbuf *p = to_pbuf(Bytes(30, 0x11), PBUF_LAYER_IP, PBUF_HEAP);
    const ip_addr_t to_b = IPADDR4_INIT(kPeerB.addr);
    ck_assert_int_eq(raw_sendto(pcb, p, &to_b), ERR_OK);
    // Without room in front a header buffer goes before the caller's.
    struct pbuf *bare = to_pbuf(Bytes(30, 0x22), PBUF_LAYER_RAW, PBUF_HEAP);
    ck_assert_int_eq(raw_sendto(pcb, bare, &to_b), ERR_OK);
    ck_assert_uint_eq(bare->tot_len, 30);
    ck_assert_uint_eq(if_b.sent.size(), 2);
    for (const Frame &f : if_b.sent) {
        ck_assert_uint_eq(f.size(), 50);
        ck_assert_uint_eq(f[8], 7);
        ck_assert_uint_eq(f[9], 89);
        ck_assert_uint_eq(raw32(&f[12]), kAddrB.addr);
    }
    const ip_addr_t nowhere = IPADDR4_INIT(ip4(203, 0, 113, 1).addr);
    ck_assert_int_eq(raw_sendto(pcb, p, &nowhere), ERR_ROUTE);
    pbuf_free(p);
    pbuf_free(bare);
    raw_remove(pcb);
    remove_both();
}
END_TEST

Suite *make_suite() {
    Suite *s = suite_create("raw_lib");
    TCase *tc = tcase_create("raw_lib");
    tcase_add_loop_test(tc, hdrincl_checks, 0,
                        static_cast<int>(sizeof hdrincl_rows / sizeof hdrincl_rows[0]));
    tcase_add_test(tc, blocks_receive_and_consume);
    tcase_add_test(tc, consuming_udp_block_takes_udp_away);
    tcase_add_test(tc, send_builds_the_header);
    suite_add_tcase(s, tc);
    return s;
}

SuiteRegistrar reg(make_suite);

} // namespace
