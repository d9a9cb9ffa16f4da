// UDP suite: control-block life cycle, broadcast demultiplexing with two
// interfaces, and the rules of binding.
#include <vector>

#include "packet_kit.hpp"
#include "oryn/ip.h"
#include "oryn/ip4.h"
#include "oryn/memp.h"
#include "oryn/netif.h"
#include "oryn/stats.h"
#include "oryn/udp.h"
#include "suites.h"

namespace {

using namespace kit;

// Both interfaces live for the whole run; udp_setup adds them to the stack and udp_teardown takes
// them out again. The references let the tests name an interface and compare its address with
// netif_default.
TestNetif test_if1, test_if2;
netif &test_netif1 = test_if1.nif;
netif &test_netif2 = test_if2.nif;

// Takes the head of the list until none is left, so the loop relies on udp_remove unlinking the
// block it is given. The pool count must then be zero, which also catches a block that was
// allocated but is not on the list.
void remove_all_pcbs() {
    while (udp_pcbs != nullptr)
        udp_remove(udp_pcbs);
    ck_assert_int_eq(oryn_stats.memp[MEMP_UDP_PCB]->used, 0);
}

void udp_setup() {
    test_if2.mac_last = 0x02;
    remove_all_pcbs();
    // Exactly one interface, and no default, must exist before the fixture adds its own two. The
    // teardown checks for the same state, so one test cannot leave an interface behind for the
    // next.
    ck_assert_ptr_nonnull(netif_list);
    ck_assert_ptr_null(netif_list->next);
    ck_assert_ptr_null(netif_default);
    ck_assert_ptr_nonnull(
        test_if1.add(ip4(192, 168, 0, 1), ip4(255, 255, 255, 0), ip4(192, 168, 0, 254)));
    ck_assert_ptr_nonnull(
        test_if2.add(ip4(192, 168, 1, 1), ip4(255, 255, 255, 0), ip4(192, 168, 1, 254)));
    // A test that changes the default interface has to put it back, because the teardown expects
    // test_netif1 here.
    netif_set_default(&test_netif1);
    // Starts the record of sent frames from empty, so a test can compare its size with zero.
    sent().clear();
    verify_all_released(default_leak_skip_mask());
}

// Control blocks go before the interfaces they may be bound to. The default is checked before
// test_netif1 is removed, since that removal is expected to clear it.
void udp_teardown() {
    remove_all_pcbs();
    ck_assert_ptr_eq(netif_default, &test_netif1);
    netif_remove(&test_netif1);
    netif_remove(&test_netif2);
    ck_assert_ptr_null(netif_default);
    ck_assert_ptr_nonnull(netif_list);
    ck_assert_ptr_null(netif_list->next);
    sent().clear();
    verify_all_released(default_leak_skip_mask());
}

// The pool count goes from 0 to 1 and back to 0, which holds only because udp_setup has removed
// every earlier block.
START_TEST(test_udp_new_remove) {
    udp_pcb *pcb = udp_new();
    ck_assert_ptr_nonnull(pcb);
    ck_assert_int_eq(oryn_stats.memp[MEMP_UDP_PCB]->used, 1);
    ck_assert_uint_eq(pcb->ttl, UDP_TTL);
    ck_assert_uint_eq(pcb->mcast_ttl, UDP_TTL);
    ck_assert_uint_eq(pcb->local_ip.type, IPADDR_KIND_V4);
    udp_remove(pcb);
    ck_assert_int_eq(oryn_stats.memp[MEMP_UDP_PCB]->used, 0);
}
END_TEST

struct Received {
    int count = 0;
};

// The callback owns the pbuf it is handed and has to free it; otherwise the leak check in
// udp_teardown would find it. The Received to count in comes through arg, as registered with
// udp_recv.
void count_recv(void *arg, udp_pcb *, pbuf *p, const ip_addr_t *, std::uint16_t) {
    static_cast<Received *>(arg)->count++;
    pbuf_free(p);
}

// Feeds one datagram with a four-byte payload straight into the IP input of the given interface.
// Destination port 12345 has to match the port the test binds, or neither callback would run. The
// pbuf is handed over to ip4_input and not freed here.
void deliver(netif *inp, ip4_addr_t src, ip4_addr_t dst) {
    UdpSpec s{src, dst, 5000, 12345, {1, 2, 3, 4}};
    pbuf *p = to_pbuf(ip4_udp(s), PBUF_LAYER_RAW);
    ck_assert_ptr_nonnull(p);
    ip4_input(p, inp);
}

START_TEST(test_udp_broadcast_rx_with_2_netifs) {
    udp_pcb *pcb1 = udp_new();
    udp_pcb *pcb2 = udp_new();
    ck_assert_ptr_nonnull(pcb1);
    ck_assert_ptr_nonnull(pcb2);
    Received r1, r2;
    udp_recv(pcb1, count_recv, &r1);
    udp_recv(pcb2, count_recv, &r2);
    // Both blocks share the port and differ only in local address, so the port alone cannot decide
    // which of them gets a datagram.
    ck_assert_int_eq(udp_bind(pcb1, netif_ip_addr4(&test_netif1), 12345), ERR_OK);
    ck_assert_int_eq(udp_bind(pcb2, netif_ip_addr4(&test_netif2), 12345), ERR_OK);

    struct Case {
        netif *inp;
        ip4_addr_t dst;
        int want1, want2;
    };
    const Case cases[] = {
        {&test_netif1, ip4(255, 255, 255, 255), 1, 0},
        {&test_netif2, ip4(255, 255, 255, 255), 0, 1},
        {&test_netif1, ip4(192, 168, 0, 255), 1, 0},
        {&test_netif2, ip4(192, 168, 1, 255), 0, 1},
    };
    for (const Case &c : cases) {
        // Reset for each row, so the wanted counts are per datagram and not running totals.
        r1.count = r2.count = 0;
        // The sender is a host in the subnet of the receiving interface.
        const ip4_addr_t src = c.inp == &test_netif1 ? ip4(192, 168, 0, 2) : ip4(192, 168, 1, 2);
        deliver(c.inp, src, c.dst);
        ck_assert_int_eq(r1.count, c.want1);
        ck_assert_int_eq(r2.count, c.want2);
    }
    ck_assert_uint_eq(sent().size(), 0); // no ICMP for broadcasts
    udp_remove(pcb1);
    udp_remove(pcb2);
}
END_TEST

START_TEST(test_udp_bind) {
    // Neither address belongs to an interface added by the fixture, yet the table expects binds to
    // them to succeed when nothing conflicts.
    ip_addr_t a1234, a4321;
    ip_addr_set_ip4_u32(&a1234, ip4(1, 2, 3, 4).addr);
    ip_addr_set_ip4_u32(&a4321, ip4(4, 3, 2, 1).addr);

    struct Case {
        std::uint8_t type1;
        const ip_addr_t *addr1;
        std::uint8_t type2;
        const ip_addr_t *addr2;
        err_t second;
    };
    const Case cases[] = {
        {IPADDR_KIND_V4, IP4_ADDR_ANY, IPADDR_KIND_V6, IP6_ADDR_ANY, ERR_OK},
        {IPADDR_KIND_V4, IP4_ADDR_ANY, IPADDR_KIND_V4, IP4_ADDR_ANY, ERR_USE},
        {IPADDR_KIND_V6, IP6_ADDR_ANY, IPADDR_KIND_V6, IP6_ADDR_ANY, ERR_USE},
        {IPADDR_KIND_ANY, IP_ANY_TYPE, IPADDR_KIND_V4, &a1234, ERR_USE},
        {IPADDR_KIND_V4, &a1234, IPADDR_KIND_V4, &a4321, ERR_OK},
        {IPADDR_KIND_V4, &a1234, IPADDR_KIND_V4, &a1234, ERR_USE},
        {IPADDR_KIND_V4, &a1234, IPADDR_KIND_V4, IP4_ADDR_ANY, ERR_USE},
    };
    for (const Case &c : cases) {
        udp_pcb *p1 = udp_new_ip_type(c.type1);
        udp_pcb *p2 = udp_new_ip_type(c.type2);
        ck_assert_ptr_nonnull(p1);
        ck_assert_ptr_nonnull(p2);
        ck_assert_int_eq(udp_bind(p1, c.addr1, 2105), ERR_OK);
        ck_assert_int_eq(udp_bind(p2, c.addr2, 2105), c.second);
        // With the reuse option on both, the same pair always binds.
        ip_set_option(p1, PCB_OPT_REUSEADDR);
        // Both blocks need the option. In rows that gave ERR_OK, p2 is already bound, so the next
        // call also checks binding it again to the same pair.
        ip_set_option(p2, PCB_OPT_REUSEADDR);
        ck_assert_int_eq(udp_bind(p2, c.addr2, 2105), ERR_OK);
        // Port 2105 must be free again before the next row.
        udp_remove(p1);
        udp_remove(p2);
    }

    // Automatic ports: the next one after the counter, wrapping from 65535
    // to 49152, skipping ports in use.
    udp_pcb *a = udp_new();
    // Port 0 asks the stack to choose a port, and the null address is accepted in place of an
    // explicit one.
    ck_assert_int_eq(udp_bind(a, nullptr, 0), ERR_OK);
    const std::uint16_t first = a->local_port;
    ck_assert_uint_ge(first, UDP_LOCAL_PORT_RANGE_START);
    udp_pcb *b = udp_new();
    ck_assert_int_eq(udp_bind(b, nullptr, 0), ERR_OK);
    // `a` is still bound at this point. If it got 50000, `b` must get 50001; if it got 65535, `b`
    // must get 49152.
    ck_assert_uint_eq(b->local_port, first == 0xFFFF ? 0xC000 : first + 1);
    udp_remove(a);
    udp_remove(b);
}
END_TEST

} // namespace

// The table is static because the returned entry refers to it after this function has ended. Its
// length is computed, so a new test only needs a new line in the table.
suite_entry udp_suite() {
    static const testcase_t cases[] = {TESTFUNC(test_udp_new_remove),
                                       TESTFUNC(test_udp_broadcast_rx_with_2_netifs),
                                       TESTFUNC(test_udp_bind)};
    return {"UDP", "udp/test_udp", cases, sizeof cases / sizeof cases[0], udp_setup, udp_teardown};
}
