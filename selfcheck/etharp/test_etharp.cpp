// ETHARP suite: the resolver table through its public calls: filling it
// from replies, recycling the oldest entry, static entries.
#include <vector>

#include "packet_kit.hpp"
#include "oryn/etharp.h"
#include "oryn/ip_addr.h"
#include "oryn/netif.h"
#include "oryn/pbuf.h"
#include "oryn/udp.h"
#include "suites.h"

namespace {

using namespace kit;

TestNetif test_if;
netif &test_netif = test_if.nif;

void etharp_setup() {
    for (int i = 0; i < 255; i++)
        etharp_tmr();
    ck_assert_ptr_null(netif_default);
    ip4_addr_t addr = ip4(192, 168, 0, 1), mask = ip4(255, 255, 0, 0), gw = ip4(192, 168, 0, 1);
    ck_assert_ptr_nonnull(test_if.add(addr, mask, gw));
    netif_set_default(&test_netif);
    sent().clear();
    verify_all_released(default_leak_skip_mask());
}

void etharp_teardown() {
    for (int i = 0; i < 255; i++)
        etharp_tmr();
    ck_assert_ptr_eq(netif_default, &test_netif);
    netif_remove(&test_netif);
    netif_set_default(nullptr);
    sent().clear();
    verify_all_released(default_leak_skip_mask());
}

ip4_addr_t neighbour(int i) {
    return ip4(192, 168, 0, static_cast<std::uint8_t>(10 + i));
}
eth_addr neighbour_mac(int i) {
    return mac_of(static_cast<std::uint8_t>(0x40 + i));
}

void send_udp(udp_pcb *pcb, ip4_addr_t to) {
    pbuf *p = pbuf_alloc(PBUF_LAYER_TRANSPORT, 16, PBUF_HEAP);
    ck_assert_ptr_nonnull(p);
    ip_addr_t dst;
    ip_addr_copy_from_ip4(dst, to);
    ck_assert_int_eq(udp_sendto(pcb, p, &dst, 7000), ERR_OK);
    pbuf_free(p);
}

void reply_from(const eth_addr &mac, ip4_addr_t ip) {
    const eth_addr our = mac_of(0x01);
    pbuf *p = to_pbuf(arp_frame(ARP_REPLY, our, mac, ip, our, ip4(192, 168, 0, 1)), PBUF_LAYER_RAW);
    ck_assert_ptr_nonnull(p);
    ethernet_input(p, &test_netif);
}

// Entry `i` holds `ip`, resolved to `mac`.
void check_entry(int i, ip4_addr_t ip, const eth_addr &mac) {
    ip4_addr_t *e_ip;
    netif *e_netif;
    eth_addr *e_mac;
    ck_assert_int_eq(etharp_get_entry(static_cast<size_t>(i), &e_ip, &e_netif, &e_mac), 1);
    ck_assert_uint_eq(e_ip->addr, ip.addr);
    ck_assert_ptr_eq(e_netif, &test_netif);
    ck_assert_mem_eq(e_mac->addr, mac.addr, ETH_HWADDR_LEN);
}

START_TEST(test_etharp_table) {
    udp_pcb *pcb = udp_new();
    ck_assert_ptr_nonnull(pcb);

    // Ten unresolved neighbours: one request each; each reply releases the
    // waiting datagram to the neighbour's MAC; entries fill in index order.
    for (int i = 0; i < ARP_TABLE_SIZE; i++) {
        sent().clear();
        send_udp(pcb, neighbour(i));
        ck_assert_uint_eq(sent().size(), 1);
        ck_assert_uint_eq(sent()[0].type(), ETHTYPE_ARP);
        ck_assert_uint_eq(sent()[0].arp_opcode(), ARP_REQUEST);
        ck_assert_uint_eq(sent()[0].arp_target_ip(), neighbour(i).addr);
        ck_assert_mem_eq(sent()[0].dest(), ethbroadcast.addr, ETH_HWADDR_LEN);

        const eth_addr mac = neighbour_mac(i);
        reply_from(mac, neighbour(i));
        ck_assert_uint_eq(sent().size(), 2);
        ck_assert_uint_eq(sent()[1].type(), ETHTYPE_IP);
        ck_assert_mem_eq(sent()[1].dest(), mac.addr, ETH_HWADDR_LEN);
        ck_assert_uint_eq(sent()[1].ip_dest(), neighbour(i).addr);
        check_entry(i, neighbour(i), neighbour_mac(i));
        etharp_tmr(); // so entry 0 is the oldest
    }

    // A resolved neighbour is sent to at once.
    sent().clear();
    send_udp(pcb, neighbour(3));
    ck_assert_uint_eq(sent().size(), 1);
    const eth_addr mac3 = neighbour_mac(3);
    ck_assert_mem_eq(sent()[0].dest(), mac3.addr, ETH_HWADDR_LEN);

    // A static entry for an eleventh address takes the oldest entry, 0,
    // and sends nothing.
    sent().clear();
    ip4_addr_t static_ip = ip4(192, 168, 0, 100);
    eth_addr static_mac = mac_of(0x77);
    ck_assert_int_eq(etharp_add_static_entry(&static_ip, &static_mac), ERR_OK);
    ck_assert_uint_eq(sent().size(), 0);
    check_entry(0, static_ip, static_mac);

    // Ten further neighbours recycle the oldest stable entry each time:
    // 1, 2, ..., 9 and then 1 again; the static entry is never taken.
    const int expected[ARP_TABLE_SIZE] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 1};
    for (int k = 0; k < ARP_TABLE_SIZE; k++) {
        const int n = 20 + k;
        send_udp(pcb, neighbour(n));
        reply_from(neighbour_mac(n), neighbour(n));
        check_entry(expected[k], neighbour(n), neighbour_mac(n));
        check_entry(0, static_ip, static_mac);
        etharp_tmr();
    }

    // The static entry survives any ageing; then it can be removed, and a
    // dynamic entry cannot be removed as static.
    for (int i = 0; i < 255; i++)
        etharp_tmr();
    eth_addr *mac_out;
    const ip4_addr_t *ip_out;
    ck_assert_int_eq(etharp_find_addr(&test_netif, &static_ip, &mac_out, &ip_out), 0);
    ck_assert_int_eq(etharp_remove_static_entry(&static_ip), ERR_OK);
    ck_assert_int_eq(etharp_find_addr(&test_netif, &static_ip, &mac_out, &ip_out), -1);
    ip4_addr_t dynamic_ip = neighbour(29);
    ck_assert_int_eq(etharp_find_addr(nullptr, &dynamic_ip, &mac_out, &ip_out), 1);
    ck_assert_int_eq(etharp_remove_static_entry(&dynamic_ip), ERR_ARG);

    udp_remove(pcb);
}
END_TEST

} // namespace

suite_entry etharp_suite() {
    static const testcase_t cases[] = {TESTFUNC(test_etharp_table)};
    return {"ETHARP",     "etharp/test_etharp", cases, sizeof cases / sizeof cases[0],
            etharp_setup, etharp_teardown};
}
