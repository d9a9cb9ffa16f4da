// What the ARP cache may hold: only unicast senders on the receiving link,
// and nothing that points at an interface once it is removed (whether or
// not it was ever up).
#include <cstdint>
#include <memory>
#include <vector>

#include "packet_kit.hpp"
#include "oryn/etharp.h"
#include "oryn/ethernet.h"
#include "oryn/netif.h"
#include "oryn/pbuf.h"
#include "oryn/stats.h"
#include "test_registry.h"

namespace {

using namespace kit;

const eth_addr kOurMac = mac_of(0x01);
const ip4_addr_t kOurIp = ip4(198, 18, 0, 1);
const ip4_addr_t kMask = ip4(255, 255, 255, 0);
const ip4_addr_t kGw = ip4(198, 18, 0, 254);

TestNetif test_if;
netif &nif = test_if.nif;

void setup() {
    ck_assert_ptr_nonnull(test_if.add(kOurIp, kMask, kGw));
    sent().clear();
}

void teardown() {
    netif_remove(&nif);
    sent().clear();
}

void request_for_us(const eth_addr &sender_mac, ip4_addr_t sender_ip, netif *to = &nif) {
    ethernet_input(to_pbuf(arp_frame(ARP_REQUEST, ethbroadcast, sender_mac, sender_ip, ethzero,
                                     *netif_ip4_addr(to))),
                   to);
}

bool cached(ip4_addr_t ip, netif *on = nullptr) {
    eth_addr *mac;
    const ip4_addr_t *at;
    return etharp_find_addr(on, &ip, &mac, &at) >= 0;
}

START_TEST(arp_caches_only_unicast_senders_on_the_link) {
    struct Case {
        const char *what;
        eth_addr mac;
        ip4_addr_t ip;
        bool cached;
    };
    const Case cases[] = {
        {"on-link unicast", mac_of(0x42), ip4(198, 18, 0, 42), true},
        {"link-local sender", mac_of(0x43), ip4(169, 254, 7, 7), true},
        {"broadcast hardware address", ethbroadcast, ip4(198, 18, 0, 43), false},
        {"multicast hardware address",
         {{0x01, 0x00, 0x5e, 0x00, 0x00, 0x01}},
         ip4(198, 18, 0, 44),
         false},
        {"zero hardware address", ethzero, ip4(198, 18, 0, 45), false},
        {"sender off the subnet", mac_of(0x46), ip4(198, 19, 0, 46), false},
    };
    for (const Case &c : cases) {
        request_for_us(c.mac, c.ip);
        ck_assert_msg(cached(c.ip) == c.cached, "%s", c.what);
    }
    // A cached sender that turns up with a broadcast hardware address keeps
    // its entry as it was.
    request_for_us(ethbroadcast, ip4(198, 18, 0, 42));
    eth_addr *mac;
    const ip4_addr_t *at;
    const ip4_addr_t peer = ip4(198, 18, 0, 42);
    ck_assert_int_ge(etharp_find_addr(&nif, &peer, &mac, &at), 0);
    const eth_addr first = mac_of(0x42);
    ck_assert_mem_eq(mac->addr, first.addr, 6);
}
END_TEST

// Ten forged requests from off-subnet senders used to fill the 10-entry
// table and evict the gateway.
START_TEST(off_subnet_flood_keeps_the_gateway) {
    request_for_us(mac_of(0xfe), kGw);
    ck_assert(cached(kGw));
    etharp_tmr(); // the gateway's entry is now the oldest, first to be recycled
    for (std::uint8_t i = 0; i < 2 * ARP_TABLE_SIZE; i++)
        request_for_us(mac_of(static_cast<std::uint8_t>(0x80 + i)), ip4(203, 0, 113, i));
    ck_assert(cached(kGw));
    for (std::uint8_t i = 0; i < 2 * ARP_TABLE_SIZE; i++)
        ck_assert(!cached(ip4(203, 0, 113, i)));
}
END_TEST

// An interface that is not up still learns senders and queues
// packets for unresolved neighbours; removing it must release both, or the
// timer later walks into the freed record (a sanitizer fault).
START_TEST(removed_interface_leaves_no_arp_state) {
    const ip4_addr_t other_ip = ip4(198, 18, 1, 1);
    const ip4_addr_t peer = ip4(198, 18, 1, 2);
    const ip4_addr_t waiting = ip4(198, 18, 1, 3);
    auto other = std::make_unique<TestNetif>();
    other->mac_last = 0x02;
    ck_assert_ptr_nonnull(other->add(other_ip, kMask, kGw));
    netif_set_down(&other->nif); // a down interface still learns and queues
    ck_assert(!netif_is_up(&other->nif));
    const auto heap_before = oryn_stats.mem.used;
    request_for_us(mac_of(0x52), peer, &other->nif);
    pbuf *p = pbuf_alloc(PBUF_LAYER_IP, 40, PBUF_HEAP);
    ck_assert_int_eq(etharp_output(&other->nif, p, &waiting), ERR_OK);
    pbuf_free(p);
    ck_assert(cached(peer, &other->nif));
    ck_assert_uint_gt(oryn_stats.mem.used, heap_before); // the waiting packet

    netif_remove(&other->nif);
    other.reset();
    ck_assert(!cached(peer));
    ck_assert_uint_eq(oryn_stats.mem.used, heap_before);
    sent().clear();
    for (int t = 0; t < ARP_MAXPENDING + 1; t++)
        etharp_tmr();
    ck_assert_uint_eq(sent().size(), 0); // no request through the removed interface
}
END_TEST

Suite *make_suite() {
    Suite *s = suite_create("arp_cache_rules");
    TCase *tc = tcase_create("cache");
    tcase_add_checked_fixture(tc, setup, teardown);
    tcase_add_test(tc, arp_caches_only_unicast_senders_on_the_link);
    tcase_add_test(tc, off_subnet_flood_keeps_the_gateway);
    tcase_add_test(tc, removed_interface_leaves_no_arp_state);
    suite_add_tcase(s, tc);
    return s;
}

SuiteRegistrar reg(make_suite);

} // namespace
