// ARP and UDP in the library configuration: the per-neighbour queue of
// waiting packets (ARP_QUEUE pool, three packets at most, volatile data
// copied) and UDP-Lite.
#include <cstdint>
#include <cstring>
#include <vector>

#include "eth_peer_fixture.hpp"
#include "packet_kit.hpp"
#include "oryn/etharp.h"
#include "oryn/inet_chksum.h"
#include "oryn/init.h"
#include "oryn/ip.h"
#include "oryn/memp.h"
#include "oryn/netif.h"
#include "oryn/pbuf.h"
#include "oryn/stats.h"
#include "oryn/udp.h"
#include "test_registry.h"

namespace {

using namespace kit;
using namespace kit::eth_peer;

void setup() {
    oryn_init();
    add_interface();
}

// The queue count is checked after the interface is gone, so a packet a case leaves waiting must
// have been released by the removal, or the case fails here.
void teardown() {
    remove_interface();
    ck_assert_uint_eq(oryn_stats.memp[MEMP_ARP_QUEUE]->used, 0);
}

// Feeds in an ARP reply that maps kPeerIp to kPeerMac, which makes the stack send whatever waits
// for that address.
void resolve_peer() {
    pbuf *r = to_pbuf(arp_frame(ARP_REPLY, kOurMac, kPeerMac, kPeerIp, kOurMac, kOurIp));
    ethernet_input(r, &nif);
}

START_TEST(fourth_waiting_packet_drops_the_first) {
    // The length marks each packet: after four sends the one of length 1 must be gone and lengths
    // 2, 3 and 4 remain.
    for (std::uint16_t len = 1; len <= 4; len++) {
        pbuf *p = pbuf_alloc(PBUF_LAYER_IP, len, PBUF_HEAP);
        ck_assert_int_eq(etharp_output(&nif, p, &kPeerIp), ERR_OK);
        // Drops only the caller's reference; the waiting packet has to outlive it until
        // resolve_peer().
        pbuf_free(p);
    }
    ck_assert_uint_eq(sent().size(), 1); // one request
    ck_assert_uint_le(oryn_stats.memp[MEMP_ARP_QUEUE]->used, 3);
    sent().clear();
    resolve_peer();
    ck_assert_uint_eq(sent().size(), 3);
    for (std::size_t i = 0; i < 3; i++) {
        ck_assert_uint_eq(sent()[i].payload_len(), i + 2); // in queue order
        ck_assert_mem_eq(sent()[i].dest(), kPeerMac.addr, 6);
    }
    ck_assert_uint_eq(oryn_stats.memp[MEMP_ARP_QUEUE]->used, 0);
}
END_TEST

START_TEST(volatile_packet_is_copied_while_waiting) {
    std::uint8_t data[4] = {1, 2, 3, 4};
    // A PBUF_REF buffer points at `data` instead of owning the bytes, so the queue may not just
    // keep a reference to it.
    pbuf *p = pbuf_alloc_reference(data, sizeof data, PBUF_REF);
    ck_assert_int_eq(etharp_output(&nif, p, &kPeerIp), ERR_OK);
    pbuf_free(p);
    std::memset(data, 0xee, sizeof data); // the owner reuses its buffer
    sent().clear();
    resolve_peer();
    ck_assert_uint_eq(sent().size(), 1);
    const std::uint8_t want[4] = {1, 2, 3, 4};
    ck_assert_mem_eq(sent()[0].payload(), want, 4);
}
END_TEST

Bytes lite_datagram(std::uint16_t coverage, bool spoil_payload) {
    Datagram d;
    d.src = kPeerIp;
    d.dest = kOurIp;
    d.proto = IP_PROTO_UDPLITE;
    d.payload = udplite_segment(kPeerIp, kOurIp, 5000, 6000, {1, 2, 3, 4, 5, 6}, coverage);
    Bytes ip = build(d);
    // Flipped after the checksum was computed. The last payload byte is byte 14 of the UDP-Lite
    // datagram, so coverage 8 misses it while 14 or 0 (everything) includes it.
    if (spoil_payload) ip.back() ^= 0xff;
    return eth_wrap(kOurMac, kPeerMac, ip);
}

int lite_received;
void on_lite(void *, udp_pcb *, pbuf *p, const ip_addr_t *, std::uint16_t) {
    lite_received++;
    pbuf_free(p);
}

START_TEST(udplite_coverage_on_receive) {
    udp_pcb *pcb = udp_new();
    ck_assert_int_eq(udp_bind(pcb, IP4_ADDR_ANY, 6000), ERR_OK);
    udp_recv(pcb, on_lite, nullptr);
    struct Case {
        std::uint16_t coverage;
        bool spoil;
        int delivered;
    };
    const Case cases[] = {
        {8, true, 1},   // the spoiled byte lies outside the coverage
        {0, false, 1},  // whole datagram
        {0, true, 0},   // whole datagram, spoiled
        {14, true, 0},  // covered and spoiled
        {3, false, 0},  // 1..7 is invalid
        {15, false, 0}, // longer than the datagram
    };
    // Whole and split at every header byte: the same verdict, except that a
    // cut inside the Ethernet or IP header drops the frame below UDP; the
    // UDP header is read wherever it lies.
    for (const Case &c : cases) {
        const Bytes frame = lite_datagram(c.coverage, c.spoil);
        for (const auto &cuts : header_splits(frame, Layer::ethernet)) {
            lite_received = 0;
            const auto chkerr = oryn_stats.udp.chkerr;
            const auto lenerr = oryn_stats.udp.lenerr;
            const std::size_t cut = cuts.empty() ? frame.size() : cuts[0];
            const bool reaches_udp = cut >= 14 + 20;
            Chains chains;
            ethernet_input(chains.split_at(frame, cuts), &nif);
            ck_assert_msg(lite_received == (reaches_udp ? c.delivered : 0), "cut %zu", cut);
            ck_assert_msg(oryn_stats.udp.chkerr == chkerr + (reaches_udp && !c.delivered),
                          "cut %zu: chkerr", cut);
            ck_assert_msg(oryn_stats.udp.lenerr == lenerr, "cut %zu: lenerr", cut);
        }
    }
}
END_TEST

START_TEST(udplite_send_coverage) {
    eth_addr peer = kPeerMac;
    // With the address known beforehand no ARP request goes out, so each send yields exactly one
    // frame.
    ck_assert_int_eq(etharp_add_static_entry(&kPeerIp, &peer), ERR_OK);
    udp_pcb *pcb = udp_new();
    udp_set_flags(pcb, UDP_FL_LITE);
    ip_addr_t dst;
    ip_addr_copy_from_ip4(dst, kPeerIp);
    struct Case {
        std::uint16_t tx;
        std::uint16_t field;
    };
    // The datagram is again 14 bytes: 8 and 10 are sent as given, while 4 (shorter than the
    // header) and 100 (past the end) become 0, the whole datagram.
    const Case cases[] = {{8, 8}, {4, 0}, {100, 0}, {10, 10}};
    for (const Case &c : cases) {
        pcb->chksum_len_tx = c.tx;
        sent().clear();
        pbuf *p = pbuf_alloc(PBUF_LAYER_TRANSPORT, 6, PBUF_HEAP);
        std::memset(p->payload, 0x5a, 6);
        ck_assert_int_eq(udp_sendto(pcb, p, &dst, 9), ERR_OK);
        pbuf_free(p);
        ck_assert_uint_eq(sent().size(), 1);
        const Frame &f = sent()[0];
        ck_assert_uint_eq(f.ip_proto(), IP_PROTO_UDPLITE);
        // Offset 24 is the 20-byte IP header plus 4, where UDP-Lite carries the coverage in place
        // of UDP's length.
        ck_assert_uint_eq(be16(f.payload() + 24), c.field);
        // The checksum verifies over the coverage it announces.
        pbuf *u = to_pbuf(Bytes(f.payload() + 20, f.payload() + f.payload_len()), PBUF_LAYER_RAW,
                          PBUF_HEAP);
        ip_addr_t src;
        ip_addr_copy_from_ip4(src, kOurIp);
        const std::uint16_t cover = c.field == 0 ? u->tot_len : c.field;
        // Summing the covered bytes with the stored checksum among them gives 0 when it is right.
        // The pseudo header still takes the full length, not the coverage.
        ck_assert_uint_eq(
            ip_chksum_pseudo_partial(u, IP_PROTO_UDPLITE, u->tot_len, cover, &src, &dst), 0);
        pbuf_free(u);
    }
    ck_assert_int_eq(etharp_remove_static_entry(&kPeerIp), ERR_OK);
}
END_TEST

Suite *make_suite() {
    Suite *s = suite_create("etharp_udp_lib");
    TCase *tc = tcase_create("queue_and_lite");
    // A checked fixture runs around each test, so every case starts from a fresh oryn_init() and
    // interface.
    tcase_add_checked_fixture(tc, setup, teardown);
    tcase_add_test(tc, fourth_waiting_packet_drops_the_first);
    tcase_add_test(tc, volatile_packet_is_copied_while_waiting);
    tcase_add_test(tc, udplite_coverage_on_receive);
    tcase_add_test(tc, udplite_send_coverage);
    suite_add_tcase(s, tc);
    return s;
}

SuiteRegistrar reg(make_suite);

} // namespace
