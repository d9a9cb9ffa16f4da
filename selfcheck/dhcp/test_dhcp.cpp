// DHCP suite: the client against a scripted server on one Ethernet test
// interface: the whole exchange with conflict detection before the bind,
// a NAK, a relayed offer, a NAK without end marker, and overloaded fields.
#include <vector>

#include "dhcp_kit.hpp"
#include "packet_kit.hpp"
#include "oryn/acd.h"
#include "oryn/dhcp.h"
#include "oryn/ethernet.h"
#include "oryn/netif.h"
#include "oryn/pbuf.h"
#include "suites.h"

namespace {

using namespace kit;
using namespace kit::dhcpk;

TestNetif test_if;
netif &nif = test_if.nif;

void dhcp_setup() {
    sent().clear();
    test_if.sent.clear();
    verify_all_released(default_leak_skip_mask());
}

void dhcp_teardown() {
    verify_all_released(default_leak_skip_mask());
}

void add_interface() {
    ck_assert_ptr_nonnull(test_if.add(ip4(0, 0, 0, 0), ip4(0, 0, 0, 0), ip4(0, 0, 0, 0)));
    test_if.sent.clear();
}

void remove_interface() {
    dhcp_stop(&nif);
    dhcp_cleanup(&nif);
    netif_remove(&nif);
    test_if.sent.clear();
    sent().clear();
}

dhcp *client() {
    return netif_dhcp_data(&nif);
}

std::vector<Sent> messages() {
    return dhcp_messages(test_if.sent);
}

void feed(const Bytes &f) {
    pbuf *p = to_pbuf(f, PBUF_LAYER_RAW);
    ck_assert_ptr_nonnull(p);
    ethernet_input(p, &nif);
}

void reply(std::uint8_t type, Bytes options = {}, ip4_addr_t yiaddr = kOffered) {
    Reply r;
    r.xid = client()->xid;
    r.yiaddr = yiaddr;
    r.options = options.empty() ? server_options(type) : options;
    feed(frame(r));
}

// Runs the 100 ms detection timer until the client leaves the address
// check; the number of ticks it took.
int run_address_check() {
    int ticks = 0;
    while (client()->state == DHCP_STATE_ADDR_CHECK && ticks < 200) {
        acd_tmr();
        ticks++;
    }
    return ticks;
}

// Start, DISCOVER, OFFER, REQUEST: the client waits for the ACK.
void to_requesting() {
    ck_assert_int_eq(dhcp_start(&nif), ERR_OK);
    ck_assert_int_eq(client()->state, DHCP_STATE_SELECTING);
    reply(DHCP_OFFER);
    ck_assert_int_eq(client()->state, DHCP_STATE_REQUESTING);
}

void check_bound_to(ip4_addr_t addr, ip4_addr_t mask, ip4_addr_t gw) {
    ck_assert_int_eq(client()->state, DHCP_STATE_BOUND);
    ck_assert_uint_eq(netif_ip4_addr(&nif)->addr, addr.addr);
    ck_assert_uint_eq(netif_ip4_netmask(&nif)->addr, mask.addr);
    ck_assert_uint_eq(netif_ip4_gw(&nif)->addr, gw.addr);
    ck_assert_uint_eq(dhcp_supplied_address(&nif), 1);
}

START_TEST(test_dhcp) {
    add_interface();
    ck_assert_int_eq(dhcp_start(&nif), ERR_OK);
    auto m = messages();
    ck_assert_uint_eq(m.size(), 1);
    ck_assert_int_eq(m[0].type, DHCP_DISCOVER);
    ck_assert_uint_eq(m[0].ip_src, 0);
    ck_assert_uint_eq(m[0].ip_dst, 0xFFFFFFFFu);
    ck_assert(m[0].has(DHCP_OPTION_PARAMETER_REQUEST_LIST));

    reply(DHCP_OFFER);
    m = messages();
    ck_assert_uint_eq(m.size(), 2);
    ck_assert_int_eq(m[1].type, DHCP_REQUEST);
    ck_assert_uint_eq(m[1].xid, m[0].xid);
    ck_assert_uint_eq(m[1].addr_option(DHCP_OPTION_REQUESTED_IP), kOffered.addr);
    ck_assert_uint_eq(m[1].addr_option(DHCP_OPTION_SERVER_ID), kServer.addr);

    // The ACK starts conflict detection; the address waits for its verdict.
    reply(DHCP_ACK);
    ck_assert_int_eq(client()->state, DHCP_STATE_ADDR_CHECK);
    ck_assert_uint_eq(netif_ip4_addr(&nif)->addr, 0);
    test_if.sent.clear();
    const int ticks = run_address_check();
    // Three probes and two announcements, 6 to 9 s after the ACK.
    ck_assert_int_eq(arp_frames(test_if.sent), 5);
    ck_assert_int_ge(ticks, 60);
    ck_assert_int_le(ticks, 90);
    check_bound_to(kOffered, kMask, kRouter);
    // Lease 3600 s without T1 and T2: 60, 30 and 53 coarse ticks.
    ck_assert_uint_eq(client()->t0_ticks, 60);
    ck_assert_uint_eq(client()->t1_ticks, 30);
    ck_assert_uint_eq(client()->t2_ticks, 53);
    ck_assert_uint_eq(client()->offered_dns[0].addr, kDns1.addr);
    ck_assert_uint_eq(client()->offered_dns[1].addr, kDns2.addr);

    // Release: one RELEASE to the server, the address gone, the client off;
    // a second release sends nothing. The server's MAC is known by then.
    feed(arp_frame(ARP_REPLY, kClientMac, kServerMac, kServer, kClientMac, kOffered));
    test_if.sent.clear();
    ck_assert_int_eq(dhcp_release(&nif), ERR_OK);
    m = messages();
    ck_assert_uint_eq(m.size(), 1);
    ck_assert_int_eq(m[0].type, DHCP_RELEASE);
    ck_assert_uint_eq(m[0].ip_dst, kServer.addr);
    ck_assert_uint_eq(m[0].ciaddr, kOffered.addr);
    ck_assert_uint_eq(netif_ip4_addr(&nif)->addr, 0);
    ck_assert_int_eq(client()->state, DHCP_STATE_OFF);
    ck_assert_int_eq(dhcp_release(&nif), ERR_OK);
    ck_assert_uint_eq(messages().size(), 1);
    remove_interface();
}
END_TEST

START_TEST(test_dhcp_nak) {
    add_interface();
    to_requesting();
    test_if.sent.clear();
    reply(DHCP_NAK);
    // The addresses are cleared and a DISCOVER goes out at once.
    ck_assert_uint_eq(netif_ip4_addr(&nif)->addr, 0);
    auto m = messages();
    ck_assert_uint_eq(m.size(), 1);
    ck_assert_int_eq(m[0].type, DHCP_DISCOVER);
    ck_assert_int_eq(client()->state, DHCP_STATE_SELECTING);
    remove_interface();
}
END_TEST

START_TEST(test_dhcp_relayed) {
    add_interface();
    ck_assert_int_eq(dhcp_start(&nif), ERR_OK);
    // The server sits behind a relay agent on this link: the reply comes
    // from the relay, names the server and a subnet of the relay's.
    const ip4_addr_t relay = ip4(198, 18, 5, 1), server = ip4(198, 18, 9, 9);
    const ip4_addr_t addr = ip4(198, 18, 5, 100);
    const Bytes offer =
        cat({opt(DHCP_OPTION_MESSAGE_TYPE, {DHCP_OFFER}),
             opt(DHCP_OPTION_SERVER_ID, addr_bytes(server)), opt(DHCP_OPTION_LEASE_TIME, be32(600)),
             opt(DHCP_OPTION_SUBNET_MASK, addr_bytes(kMask)),
             opt(DHCP_OPTION_ROUTER, addr_bytes(relay)), end_opt()});
    Bytes ack = offer;
    ack[2] = DHCP_ACK;
    Reply r;
    r.xid = client()->xid;
    r.yiaddr = addr;
    r.giaddr = relay;
    r.options = offer;
    feed(frame(r, relay));
    auto m = messages();
    ck_assert_uint_eq(m.size(), 2);
    ck_assert_uint_eq(m[1].addr_option(DHCP_OPTION_SERVER_ID), server.addr);
    r.options = ack;
    feed(frame(r, relay));
    run_address_check();
    check_bound_to(addr, kMask, relay);
    ck_assert_uint_eq(ip_2_ip4(&client()->server_ip)->addr, server.addr);
    remove_interface();
}
END_TEST

START_TEST(test_dhcp_nak_no_endmarker) {
    add_interface();
    to_requesting();
    test_if.sent.clear();
    // The options area ends with the datagram: no end marker is needed.
    reply(DHCP_NAK, cat({opt(DHCP_OPTION_MESSAGE_TYPE, {DHCP_NAK}),
                         opt(DHCP_OPTION_SERVER_ID, addr_bytes(kServer))}));
    auto m = messages();
    ck_assert_uint_eq(m.size(), 1);
    ck_assert_int_eq(m[0].type, DHCP_DISCOVER);
    remove_interface();
}
END_TEST

START_TEST(test_dhcp_invalid_overload) {
    add_interface();
    to_requesting();
    // An overload option inside the overloaded file field: dropped.
    Reply r;
    r.xid = client()->xid;
    r.options = cat({opt(DHCP_OPTION_OVERLOAD, {1}), server_options(DHCP_ACK)});
    r.file = cat({opt(DHCP_OPTION_OVERLOAD, {2}), end_opt()});
    const std::uint32_t opterr = dhcp_get_stats()->opterr;
    feed(frame(r));
    ck_assert_int_eq(client()->state, DHCP_STATE_REQUESTING);
    ck_assert_uint_eq(dhcp_get_stats()->opterr, opterr + 1);
    // An invalid overload value: the options found so far count.
    r.options = cat({opt(DHCP_OPTION_OVERLOAD, {7}), server_options(DHCP_ACK)});
    r.file = {};
    feed(frame(r));
    run_address_check();
    check_bound_to(kOffered, kMask, kRouter);
    remove_interface();
}
END_TEST

} // namespace

suite_entry dhcp_suite() {
    static const testcase_t cases[] = {
        TESTFUNC(test_dhcp), TESTFUNC(test_dhcp_nak), TESTFUNC(test_dhcp_relayed),
        TESTFUNC(test_dhcp_nak_no_endmarker), TESTFUNC(test_dhcp_invalid_overload)};
    return {"DHCP",     "dhcp/test_dhcp", cases, sizeof cases / sizeof cases[0],
            dhcp_setup, dhcp_teardown};
}
