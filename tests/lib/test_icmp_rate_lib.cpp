// ICMP errors in the library configuration go through a token bucket
// (ORYN_ICMP_ERROR_BURST at once, ORYN_ICMP_ERROR_RATE a second): a flood to
// a closed port draws a burst and then the refill, not one error each.
#include <chrono>
#include <cstdint>
#include <thread>

#include "packet_kit.hpp"
#include "oryn/etharp.h"
#include "oryn/icmp.h"
#include "oryn/init.h"
#include "oryn/prot/ip4.h"
#include "oryn/netif.h"
#include "oryn/opts.h"
#include "oryn/stats.h"
#include "oryn/sys.h"
#include "test_registry.h"

namespace {

using namespace kit;

TestNetif test_if;
netif &nif = test_if.nif;
const eth_addr kOurMac = mac_of(0x01);
eth_addr peer_mac = mac_of(0x42);
const ip4_addr_t kOurIp = ip4(198, 18, 0, 1);
const ip4_addr_t kPeerIp = ip4(198, 18, 0, 2);

void setup() {
    oryn_init();
    ck_assert_ptr_nonnull(test_if.add(kOurIp, ip4(255, 255, 255, 0), ip4(198, 18, 0, 254)));
    ck_assert_int_eq(etharp_add_static_entry(&kPeerIp, &peer_mac), ERR_OK);
    sent().clear();
}

void teardown() {
    netif_remove(&nif);
}

int port_unreachables_sent() {
    int n = 0;
    for (const Frame &f : sent())
        n += f.type() == ETHTYPE_IP && f.ip_proto() == IP_PROTO_ICMP && f.payload()[20] == ICMP_DUR;
    return n;
}

// Sends `count` datagrams to a closed port; returns the milliseconds it took.
std::uint32_t flood(int count) {
    const std::uint32_t start = sys_now();
    for (int i = 0; i < count; i++) {
        UdpSpec s{kPeerIp, kOurIp, 5000, 4444, {1, 2, 3, 4}};
        ethernet_input(to_pbuf(eth_wrap(kOurMac, peer_mac, ip4_udp(s))), &nif);
    }
    return sys_now() - start;
}

// At most what the bucket held plus what it gained meanwhile (one more for
// a millisecond tick inside the interval).
int allowed(int held, std::uint32_t elapsed_ms) {
    return held + static_cast<int>(elapsed_ms * ORYN_ICMP_ERROR_RATE / 1000) + 1;
}

START_TEST(icmp_errors_are_rate_limited) {
    static_assert(ORYN_ICMP_ERROR_RATE > 0 && ORYN_ICMP_ERROR_BURST > 0);
    const std::uint32_t first = flood(200);
    const int burst = port_unreachables_sent();
    ck_assert_int_ge(burst, ORYN_ICMP_ERROR_BURST);
    ck_assert_int_le(burst, allowed(ORYN_ICMP_ERROR_BURST, first));
    ck_assert_uint_gt(oryn_stats.icmp.drop, 0);

    // The bucket refills with time: 50 ms give at least five more.
    const std::uint32_t rest = sys_now();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    sent().clear();
    flood(200);
    const int refill = port_unreachables_sent();
    ck_assert_int_ge(refill, 50 * ORYN_ICMP_ERROR_RATE / 1000 - 1);
    ck_assert_int_le(refill, allowed(0, sys_now() - rest));
}
END_TEST

Suite *make_suite() {
    Suite *s = suite_create("icmp_rate_lib");
    TCase *tc = tcase_create("rate");
    tcase_add_checked_fixture(tc, setup, teardown);
    tcase_add_test(tc, icmp_errors_are_rate_limited);
    suite_add_tcase(s, tc);
    return s;
}

SuiteRegistrar reg(make_suite);

} // namespace
