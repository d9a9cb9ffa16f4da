// IPv4 suite: the loopback path and its refusal of 127/8 elsewhere,
// address text conversion and class tests, and the length of the ICMP
// error quoted for an unsupported protocol.
#include <cstring>

#include "packet_kit.hpp"
#include "oryn/icmp.h"
#include "oryn/inet_chksum.h"
#include "oryn/ip.h"
#include "oryn/ip4.h"
#include "oryn/netif.h"
#include "oryn/pbuf.h"
#include "oryn/stats.h"
#include "oryn/tcpip.h"
#include "suites.h"

namespace {

using namespace kit;

// The suite's test interface lives outside the cases: a failed check
// leaves a case early, and the tear-down still finds and removes it.
TestNetif suite_netif;
TestNetif *suite_if = nullptr;

// Registers the suite interface (192.168.0.1/24) as the default.
TestNetif &add_suite_if() {
    suite_netif = TestNetif::ip_level();
    suite_if = &suite_netif;
    ck_assert_ptr_nonnull(
        suite_netif.add(ip4(192, 168, 0, 1), ip4(255, 255, 255, 0), ip4(192, 168, 0, 254)));
    netif_set_default(&suite_netif.nif);
    return suite_netif;
}

struct netif *loop_netif() {
    return netif_find("lo0");
}

void ip4_setup() {
    verify_all_released(default_leak_skip_mask());
}

void ip4_teardown() {
    if (netif_list != nullptr && netif_list->loop_first != nullptr) {
        pbuf_free(netif_list->loop_first);
        netif_list->loop_first = nullptr;
        netif_list->loop_last = nullptr;
    }
    while (tcpip_poll_message()) {
    }
    verify_all_released(default_leak_skip_mask());
    if (suite_if != nullptr && netif_default == &suite_if->nif) netif_remove(&suite_if->nif);
    suite_if = nullptr;
    if (struct netif *lo = loop_netif()) netif_set_up(lo);
}

START_TEST(test_127_0_0_1) {
    TestNetif &test_if = add_suite_if();
    struct netif *lo = loop_netif();
    ck_assert_ptr_nonnull(lo);
    const ip4_addr_t localhost = ip4(127, 0, 0, 1);

    // Loopback up: an echo to 127.0.0.1 goes through the loop queue, is
    // answered there, and the answer comes back the same way.
    ck_assert_ptr_eq(ip4_route(&localhost), lo);
    const Bytes echo = echo_request(16);
    struct pbuf *p = to_pbuf(echo, PBUF_LAYER_IP, PBUF_HEAP);
    const uint32_t echos_before = oryn_stats.mib2.icmpinechos;
    const uint32_t replies_before = oryn_stats.mib2.icmpinechoreps;
    ck_assert_int_eq(ip4_output(p, nullptr, &localhost, 64, 0, IP_PROTO_ICMP), ERR_OK);
    pbuf_free(p);
    ck_assert_ptr_nonnull(lo->loop_first);
    // The queue is served by a poll posted to the core mailbox.
    int handled = 0;
    while (tcpip_poll_message())
        handled++;
    ck_assert_int_ge(handled, 1);
    ck_assert_ptr_null(lo->loop_first);
    ck_assert_uint_eq(oryn_stats.mib2.icmpinechos - echos_before, 1);
    ck_assert_uint_eq(oryn_stats.mib2.icmpinechoreps - replies_before, 1);
    ck_assert_uint_eq(test_if.sent.size(), 0);

    // Loopback down: no route, and the default interface is never used
    // for 127/8.
    netif_set_down(lo);
    ck_assert_ptr_null(ip4_route(&localhost));
    p = to_pbuf(echo, PBUF_LAYER_IP, PBUF_HEAP);
    ck_assert_int_eq(ip4_output(p, nullptr, &localhost, 64, 0, IP_PROTO_ICMP), ERR_ROUTE);
    pbuf_free(p);
    ck_assert_uint_eq(test_if.sent.size(), 0);
    ck_assert_ptr_null(lo->loop_first);

    // Nor does 127.0.0.1 arriving from outside reach the loopback
    // interface: it is not for us and is not forwarded.
    Datagram d;
    d.src = ip4(192, 168, 0, 2);
    d.dest = localhost;
    d.payload = echo;
    const uint32_t noroutes_before = oryn_stats.mib2.ipoutnoroutes;
    ip4_input(to_pbuf(build(d)), &test_if.nif);
    ck_assert_uint_eq(oryn_stats.mib2.ipoutnoroutes - noroutes_before, 1);
    ck_assert_uint_eq(oryn_stats.mib2.icmpinechos - echos_before, 1);
    ck_assert_uint_eq(test_if.sent.size(), 0);
}
END_TEST

START_TEST(test_ip4addr_aton) {
    struct Case {
        const char *text;
        int ok;
        uint8_t a, b, c, d;
    };
    static const Case cases[] = {
        {"192.168.0.1", 1, 192, 168, 0, 1},
        {"192.168.0.0001", 1, 192, 168, 0, 1}, // octal 1
        {"192.168.1", 1, 192, 168, 0, 1},      // last part fills 16 bits
        {"192.168.0xd3", 1, 192, 168, 0, 211},
        {"0x7f.1", 1, 127, 0, 0, 1},
        {"1.2.3.4 trailing words", 1, 1, 2, 3, 4},
        {"1.2.3.4\tx", 1, 1, 2, 3, 4},
        {"4294967295", 1, 255, 255, 255, 255},
        {"0x", 1, 0, 0, 0, 0},
        {"010.0X0A.0.0", 1, 8, 10, 0, 0},
        {"192.168.0.zzz", 0, 0, 0, 0, 0},
        {"192.168.0xz5", 0, 0, 0, 0, 0},
        {"192.168.095", 0, 0, 0, 0, 0},
        {"1.2.3.4x", 0, 0, 0, 0, 0},
        {"1.2.3.4.5", 0, 0, 0, 0, 0},
        {"1.2.3.", 0, 0, 0, 0, 0},
        {"", 0, 0, 0, 0, 0},
        {".1.2.3", 0, 0, 0, 0, 0},
        {"1.16777216", 0, 0, 0, 0, 0},
        {"256.1.1.1", 0, 0, 0, 0, 0},
        {"1.1.65536", 0, 0, 0, 0, 0},
        {"1.1.1.256", 0, 0, 0, 0, 0},
        // A part past 32 bits fails rather than wrapping to a small value.
        {"4294967296", 0, 0, 0, 0, 0},
        {"0x100000000", 0, 0, 0, 0, 0},
        {"040000000000", 0, 0, 0, 0, 0},
        {"1.4294967297", 0, 0, 0, 0, 0},
        {"1.2.3.4294967297", 0, 0, 0, 0, 0},
        {"00000000000000000000001", 1, 0, 0, 0, 1},
    };
    for (const Case &c : cases) {
        ip4_addr_t out = ip4(9, 9, 9, 9);
        ck_assert_msg(ip4addr_aton(c.text, &out) == c.ok, "\"%s\"", c.text);
        ck_assert_int_eq(ip4addr_aton(c.text, nullptr), c.ok); // validation only
        if (c.ok) {
            ck_assert_msg(out.addr == ip4(c.a, c.b, c.c, c.d).addr, "\"%s\" parsed to %08x", c.text,
                          oryn_ntohl(out.addr));
            ck_assert_uint_eq(ipaddr_addr(c.text), out.addr);
        } else {
            ck_assert_uint_eq(ipaddr_addr(c.text), IPADDR_NONE);
        }
    }

    // Printing needs 16 bytes for the longest address.
    const ip4_addr_t longest = ip4(255, 255, 255, 255);
    const ip4_addr_t shortish = ip4(1, 2, 3, 4);
    char buf[16];
    ck_assert_ptr_null(ip4addr_ntoa_r(&longest, buf, 15));
    ck_assert_ptr_eq(ip4addr_ntoa_r(&longest, buf, 16), buf);
    ck_assert_str_eq(buf, "255.255.255.255");
    ck_assert_ptr_eq(ip4addr_ntoa_r(&shortish, buf, 15), buf);
    ck_assert_str_eq(buf, "1.2.3.4");
    ck_assert_ptr_null(ip4addr_ntoa_r(&shortish, buf, 7));
    ck_assert_ptr_eq(ip4addr_ntoa_r(&shortish, buf, 8), buf);
    const ip4_addr_t other = ip4(10, 0, 100, 7);
    ck_assert_str_eq(ip4addr_ntoa(&other), "10.0.100.7");

    // The family-independent forms.
    ip_addr_t any;
    ck_assert_int_eq(ipaddr_aton("198.18.0.1", &any), 1);
    ck_assert_uint_eq(IP_GET_TYPE(&any), IPADDR_KIND_V4);
    ck_assert_str_eq(ipaddr_ntoa(&any), "198.18.0.1");
    ck_assert_ptr_null(ipaddr_ntoa(nullptr));
    ck_assert_str_eq(ipaddr_ntoa(IP_ANY_TYPE), "0.0.0.0");
    ck_assert_uint_eq(IP_GET_TYPE(&ip_addr_any_type), IPADDR_KIND_ANY);
    ck_assert_uint_eq(ip_addr_broadcast.u_addr.ip4.addr, IPADDR_BROADCAST);
    ck_assert_int_eq(sizeof(ip_addr_t), 24);

    // Netmasks and broadcast tests.
    ck_assert_int_eq(ip4_addr_netmask_valid(PP_HTONL(0xffffff00UL)), 1);
    ck_assert_int_eq(ip4_addr_netmask_valid(PP_HTONL(0xff00ff00UL)), 0);
    ck_assert_int_eq(ip4_addr_netmask_valid(0), 1);
    ck_assert_int_eq(ip4_addr_netmask_valid(0xffffffffUL), 1);
    ck_assert_int_eq(ip4_addr_netmask_valid(PP_HTONL(0x7fffffffUL)), 0);

    struct netif n {};
    ip_addr_set_ip4_u32(&n.ip_addr, ip4(192, 168, 1, 5).addr);
    ip_addr_set_ip4_u32(&n.netmask, ip4(255, 255, 255, 0).addr);
    n.flags = NETIF_FLAG_BROADCAST;
    ck_assert_int_eq(ip4_addr_isbroadcast_u32(ip4(192, 168, 1, 255).addr, &n), 1);
    ck_assert_int_eq(ip4_addr_isbroadcast_u32(ip4(192, 168, 2, 255).addr, &n), 0);
    ck_assert_int_eq(ip4_addr_isbroadcast_u32(ip4(192, 168, 1, 5).addr, &n), 0);
    ck_assert_int_eq(ip4_addr_isbroadcast_u32(0, &n), 1);
    ck_assert_int_eq(ip4_addr_isbroadcast_u32(IPADDR_BROADCAST, &n), 1);
    n.flags = 0;
    ck_assert_int_eq(ip4_addr_isbroadcast_u32(ip4(192, 168, 1, 255).addr, &n), 0);
    ck_assert_int_eq(ip4_addr_isbroadcast_u32(0, &n), 1);
    ck_assert_int_eq(ip4_addr_isbroadcast_u32(IPADDR_BROADCAST, &n), 1);
    n.flags = NETIF_FLAG_BROADCAST;
    ip_addr_set_ip4_u32(&n.netmask, 0);
    ck_assert_int_eq(ip4_addr_isbroadcast_u32(ip4(192, 168, 1, 255).addr, &n), 0);
}
END_TEST

// Sends a datagram of `total` bytes with an unsupported protocol to the
// suite interface and returns what the interface sent back.
std::vector<Frame> unsupported_protocol_replies(size_t total, ip4_addr_t dest) {
    TestNetif &test_if = add_suite_if();
    Datagram d;
    d.src = ip4(192, 168, 0, 2);
    d.dest = dest;
    d.proto = 254;
    for (size_t i = IP_HLEN; i < total; i++)
        d.payload.push_back(static_cast<uint8_t>(i));
    const Bytes sent = build(d);
    const uint32_t unknown_before = oryn_stats.mib2.ipinunknownprotos;
    ip4_input(to_pbuf(sent), &test_if.nif);
    ck_assert_uint_eq(oryn_stats.mib2.ipinunknownprotos - unknown_before, 1);

    // Each reply: an IPv4 datagram from us to the sender, ICMP destination
    // unreachable (protocol), correct checksums, quoting the start of `sent`.
    for (const Bytes &r : test_if.sent) {
        ck_assert_uint_ge(r.size(), IP_HLEN + ICMP_HLEN);
        ck_assert_uint_eq(r[0], 0x45);
        ck_assert_uint_eq(be16(&r[2]), r.size());
        ck_assert_uint_eq(r[8], ICMP_TTL);
        ck_assert_uint_eq(r[9], IP_PROTO_ICMP);
        ck_assert_uint_eq(ref_chksum(r.data(), IP_HLEN), 0);
        ck_assert_uint_eq(raw32(&r[12]), ip4(192, 168, 0, 1).addr);
        ck_assert_uint_eq(raw32(&r[16]), d.src.addr);
        const uint8_t *icmp = &r[IP_HLEN];
        const size_t icmp_len = r.size() - IP_HLEN;
        ck_assert_uint_eq(icmp[0], ICMP_DUR);
        ck_assert_uint_eq(icmp[1], ICMP_DUR_PROTO);
        ck_assert_uint_eq(ref_chksum(icmp, icmp_len), 0);
        ck_assert_uint_eq(raw32(&icmp[4]), 0);
        ck_assert_int_eq(std::memcmp(icmp + ICMP_HLEN, sent.data(), icmp_len - ICMP_HLEN), 0);
    }
    std::vector<Frame> replies = test_if.sent;
    netif_remove(&test_if.nif);
    suite_if = nullptr;
    return replies;
}

START_TEST(test_ip4_icmp_replylen_short) {
    // 21 bytes are quoted whole.
    std::vector<Frame> r = unsupported_protocol_replies(21, ip4(192, 168, 0, 1));
    ck_assert_uint_eq(r.size(), 1);
    ck_assert_uint_eq(r[0].size(), IP_HLEN + ICMP_HLEN + 21);
    // The same to a broadcast address gets no answer.
    r = unsupported_protocol_replies(21, ip4(192, 168, 0, 255));
    ck_assert_uint_eq(r.size(), 0);
    r = unsupported_protocol_replies(21, ip4(255, 255, 255, 255));
    ck_assert_uint_eq(r.size(), 0);
}
END_TEST

START_TEST(test_ip4_icmp_replylen_first_8) {
    // 31 bytes: the header and the first 8 bytes of payload.
    std::vector<Frame> r = unsupported_protocol_replies(31, ip4(192, 168, 0, 1));
    ck_assert_uint_eq(r.size(), 1);
    ck_assert_uint_eq(r[0].size(), IP_HLEN + ICMP_HLEN + 28);
    r = unsupported_protocol_replies(28, ip4(192, 168, 0, 1));
    ck_assert_uint_eq(r.size(), 1);
    ck_assert_uint_eq(r[0].size(), IP_HLEN + ICMP_HLEN + 28);
}
END_TEST

} // namespace

suite_entry ip4_suite() {
    static const testcase_t cases[] = {
        TESTFUNC(test_127_0_0_1),
        TESTFUNC(test_ip4addr_aton),
        TESTFUNC(test_ip4_icmp_replylen_short),
        TESTFUNC(test_ip4_icmp_replylen_first_8),
    };
    return {"IPv4", "ip4/test_ip4", cases, sizeof cases / sizeof cases[0], ip4_setup, ip4_teardown};
}
