// UDP in the library configuration, where every control block and packet is
// a heap block of its own (so the sanitized build sees a stale one): receive
// callbacks that remove other blocks of a shared port, and a caller's packet
// sent more than once, also while an earlier send waits for ARP.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "eth_peer_fixture.hpp"
#include "packet_kit.hpp"
#include "oryn/etharp.h"
#include "oryn/init.h"
#include "oryn/netif.h"
#include "oryn/pbuf.h"
#include "oryn/udp.h"
#include "test_registry.h"

namespace {

using namespace kit;
using namespace kit::eth_peer;

const ip4_addr_t kBroadcast = ip4(198, 18, 0, 255);
constexpr std::uint16_t kPort = 5353;

void setup() {
    oryn_init();
    add_interface();
}

// ---- delivery to blocks sharing a port ---------------------------------------------

// Four listeners on one port, A bound last: A takes the datagram, B, C and D
// get copies first, in that order.
struct Listener {
    char name;
    udp_pcb *pcb = nullptr;
    Listener *victim = nullptr; // removed by this listener's callback
};
Listener listeners[4] = {{'A'}, {'B'}, {'C'}, {'D'}};
std::string delivered;

void on_recv(void *arg, udp_pcb *, pbuf *p, const ip_addr_t *, std::uint16_t) {
    auto *self = static_cast<Listener *>(arg);
    delivered += self->name;
    pbuf_free(p);
    if (self->victim != nullptr && self->victim->pcb != nullptr) {
        udp_remove(self->victim->pcb);
        self->victim->pcb = nullptr;
    }
}

void bind_listeners() {
    for (int i = 3; i >= 0; i--) {
        Listener &l = listeners[i];
        l.pcb = udp_new();
        ck_assert_ptr_nonnull(l.pcb);
        ip_set_option(l.pcb, PCB_OPT_REUSEADDR);
        ck_assert_int_eq(udp_bind(l.pcb, IP4_ADDR_ANY, kPort), ERR_OK);
        udp_recv(l.pcb, on_recv, &l);
    }
}

void broadcast_datagram() {
    UdpSpec s{kPeerIp, kBroadcast, 4000, kPort, {1, 2, 3}};
    ethernet_input(to_pbuf(eth_wrap(ethbroadcast, kPeerMac, ip4_udp(s))), &nif);
}

struct RemovalCase {
    int remover, victim;
    const char *delivered;
};
const RemovalCase kRemovals[] = {
    {1, 2, "BDA"},  // B removes C before its copy
    {1, 0, "BCD"},  // B removes A, the block the datagram was for
    {1, 1, "BCDA"}, // B removes itself
    {2, 1, "BCDA"}, // C removes B, already served
    {3, 0, "BCD"},  // D removes A
    {0, 3, "BCDA"}, // A removes D, after every copy
};

START_TEST(callback_removing_another_block_of_the_port) {
    const RemovalCase &c = kRemovals[_i];
    bind_listeners();
    listeners[c.remover].victim = &listeners[c.victim];
    delivered.clear();
    broadcast_datagram();
    ck_assert_str_eq(delivered.c_str(), c.delivered);
    // The survivors still take the next datagram.
    delivered.clear();
    listeners[c.remover].victim = nullptr;
    broadcast_datagram();
    ck_assert_uint_eq(delivered.size(), 3);
}
END_TEST

// ---- a caller's packet sent again ----------------------------------------------

const std::uint8_t kFirst[8] = {1, 2, 3, 4, 5, 6, 7, 8};
const std::uint8_t kSecond[8] = {9, 9, 9, 9, 9, 9, 9, 9};

struct ResendCase {
    const char *what;
    pbuf_layer room; // PBUF_LAYER_RAW: no room for headers, UDP chains its own
    bool resolved;
};
const ResendCase kResends[] = {
    {"room for headers, neighbour known", PBUF_LAYER_TRANSPORT, true},
    {"room for headers, neighbour unresolved", PBUF_LAYER_TRANSPORT, false},
    {"no room, neighbour known", PBUF_LAYER_RAW, true},
    {"no room, neighbour unresolved", PBUF_LAYER_RAW, false},
};

const std::uint8_t *udp_payload(const Frame &f) {
    return f.payload() + 20 + 8;
}

START_TEST(caller_packet_sent_twice) {
    const ResendCase &c = kResends[_i];
    if (c.resolved) {
        eth_addr peer = kPeerMac;
        ck_assert_int_eq(etharp_add_static_entry(&kPeerIp, &peer), ERR_OK);
    }
    udp_pcb *pcb = udp_new();
    ip_addr_t dst;
    ip_addr_copy_from_ip4(dst, kPeerIp);
    pbuf *p = pbuf_alloc(c.room, sizeof kFirst, PBUF_HEAP);
    ck_assert_ptr_nonnull(p);
    std::memcpy(p->payload, kFirst, sizeof kFirst);
    void *const payload = p->payload;

    ck_assert_int_eq(udp_sendto(pcb, p, &dst, 9), ERR_OK);
    ck_assert_msg(p->payload == payload && p->len == sizeof kFirst && p->tot_len == sizeof kFirst &&
                      p->ref == 1,
                  "%s: packet changed by the send", c.what);
    ck_assert_mem_eq(p->payload, kFirst, sizeof kFirst);

    // The caller reuses its packet: a waiting copy must not change with it.
    std::memcpy(p->payload, kSecond, sizeof kSecond);
    ck_assert_int_eq(udp_sendto(pcb, p, &dst, 9), ERR_OK);
    ck_assert_msg(p->payload == payload && p->len == sizeof kSecond, "%s", c.what);
    pbuf_free(p);

    if (!c.resolved) {
        ck_assert_uint_eq(sent().size(), 1); // the ARP request
        sent().clear();
        ethernet_input(to_pbuf(arp_frame(ARP_REPLY, kOurMac, kPeerMac, kPeerIp, kOurMac, kOurIp)),
                       &nif);
    }
    ck_assert_msg(sent().size() == 2, "%s: %zu frames", c.what, sent().size());
    ck_assert_mem_eq(udp_payload(sent()[0]), kFirst, sizeof kFirst);
    ck_assert_mem_eq(udp_payload(sent()[1]), kSecond, sizeof kSecond);
    ck_assert_uint_eq(sent()[1].payload_len(), sent()[0].payload_len());
    if (c.resolved) ck_assert_int_eq(etharp_remove_static_entry(&kPeerIp), ERR_OK);
}
END_TEST

Suite *make_suite() {
    Suite *s = suite_create("udp_reuse_lib");
    TCase *tc = tcase_create("reuse");
    tcase_add_checked_fixture(tc, setup, remove_interface);
    tcase_add_loop_test(tc, callback_removing_another_block_of_the_port, 0,
                        sizeof kRemovals / sizeof kRemovals[0]);
    tcase_add_loop_test(tc, caller_packet_sent_twice, 0, sizeof kResends / sizeof kResends[0]);
    suite_add_tcase(s, tc);
    return s;
}

SuiteRegistrar reg(make_suite);

} // namespace
