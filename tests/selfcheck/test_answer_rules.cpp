// The datagrams a host must not answer or pass on (RFC 1122 3.2.1.3, 3.2.2;
// RFC 1812 5.3.7; RFC 7126 4.3, 4.4): one table of datagrams arriving on
// interface A, each with what A may send back and what B may forward. The
// default route points at A's gateway, so an answer to a source that is not
// one host would leave rather than fail to route.
#include <cstdint>
#include <vector>

#include "packet_kit.hpp"
#include "oryn/icmp.h"
#include "oryn/ip.h"
#include "oryn/ip4.h"
#include "oryn/netif.h"
#include "oryn/pbuf.h"
#include "oryn/stats.h"
#include "test_registry.h"
#include "two_links_fixture.hpp"

namespace {

using namespace kit;
using namespace kit::two_links;

void setup() {
    add_both();
    netif_set_default(&if_a.nif);
}

// A UDP datagram to a port nobody listens on (checksum field 0: none).
Bytes udp_to_closed_port() {
    Bytes u(12, 0x5a);
    put16(&u[0], 5000);
    put16(&u[2], 4444);
    put16(&u[4], static_cast<uint16_t>(u.size()));
    put16(&u[6], 0);
    return u;
}

Datagram echo_from(ip4_addr_t src, Bytes options = {}) {
    Datagram d;
    d.src = src;
    d.dest = kAddrA;
    d.proto = IP_PROTO_ICMP;
    d.payload = echo_request(8);
    d.options = std::move(options);
    return d;
}
Datagram udp_from(ip4_addr_t src) {
    Datagram d = echo_from(src);
    d.proto = IP_PROTO_UDP;
    d.payload = udp_to_closed_port();
    return d;
}
Datagram unknown_proto_from(ip4_addr_t src) {
    Datagram d = echo_from(src);
    d.proto = 253;
    d.payload = Bytes(11, 0x22);
    return d;
}
Datagram via_us_to_b(ip4_addr_t src, uint8_t ttl = 64, uint16_t offset_field = 0) {
    Datagram d = udp_from(src);
    d.dest = kPeerB;
    d.ttl = ttl;
    d.offset_field = offset_field;
    return d;
}

struct Case {
    const char *name;
    Datagram d;
    uint8_t link_flags; // PBUF_FL_LL_* as the Ethernet layer marks them
    size_t sent_a;      // answers back through A
    size_t sent_b;      // forwarded through B
    uint32_t opterr;
};

const std::vector<Case> &cases() {
    static const std::vector<Case> table = [] {
        const ip4_addr_t zero = ip4(0, 0, 0, 0);
        const ip4_addr_t this_net = ip4(0, 1, 2, 3);
        const ip4_addr_t class_e = ip4(240, 0, 0, 1);
        const ip4_addr_t loopback = ip4(127, 0, 0, 1);
        const Bytes lsrr = {0x83, 0x03, 0x04, 0x00};
        const Bytes ssrr = {0x89, 0x03, 0x04, 0x00};
        std::vector<Case> t;
        // What is answered and forwarded today, and must stay so.
        t.push_back({"echo from a host", echo_from(kPeerA), 0, 1, 0, 0});
        t.push_back({"echo with no-op options", echo_from(kPeerA, {1, 1, 1, 0}), 0, 1, 0, 0});
        t.push_back({"closed port, from a host", udp_from(kPeerA), 0, 1, 0, 0});
        t.push_back({"unknown protocol, from a host", unknown_proto_from(kPeerA), 0, 1, 0, 0});
        t.push_back({"forwarded", via_us_to_b(kPeerA), 0, 0, 1, 0});
        t.push_back({"TTL 1, first fragment", via_us_to_b(kPeerA, 1, IP_MF), 0, 1, 0, 0});
        // Sources that do not name one host: no echo reply, no error.
        for (const ip4_addr_t src : {zero, this_net, class_e, loopback}) {
            t.push_back({"echo from a source that is not one host", echo_from(src), 0, 0, 0, 0});
            t.push_back({"closed port, source not one host", udp_from(src), 0, 0, 0, 0});
            t.push_back(
                {"unknown protocol, source not one host", unknown_proto_from(src), 0, 0, 0, 0});
            t.push_back({"forwarding, source not one host", via_us_to_b(src), 0, 0, 0, 0});
        }
        // No error about a link-level broadcast or multicast, nor about a
        // fragment other than the first.
        t.push_back({"closed port, link broadcast", udp_from(kPeerA), PBUF_FL_LL_BCAST, 0, 0, 0});
        t.push_back({"closed port, link multicast", udp_from(kPeerA), PBUF_FL_LL_MCAST, 0, 0, 0});
        t.push_back({"TTL 1, later fragment", via_us_to_b(kPeerA, 1, 3), 0, 0, 0, 0});
        // Too big for B and not to be fragmented: a fragmentation-needed
        // error, but never about an ICMP error message.
        Datagram big = via_us_to_b(kPeerA);
        big.offset_field = IP_DF;
        big.payload = udp_to_closed_port();
        big.payload.resize(1600, 0x11);
        put16(&big.payload[4], static_cast<uint16_t>(big.payload.size()));
        t.push_back({"too big for B, DF set", big, 0, 1, 0, 0});
        big.proto = IP_PROTO_ICMP;
        big.payload[0] = ICMP_DUR;
        t.push_back({"too big for B, DF set, an ICMP error", big, 0, 0, 0, 0});
        big.payload[0] = ICMP_ECHO;
        t.push_back({"too big for B, DF set, an echo request", big, 0, 1, 0, 0});
        // Our own addresses as source are not forwarded.
        t.push_back({"forwarding, our address A as source", via_us_to_b(kAddrA), 0, 0, 0, 0});
        t.push_back({"forwarding, our address B as source", via_us_to_b(kAddrB), 0, 0, 0, 0});
        // Source routes and malformed options: dropped as option errors.
        t.push_back({"echo with loose source route", echo_from(kPeerA, lsrr), 0, 0, 0, 1});
        t.push_back({"echo with strict source route", echo_from(kPeerA, ssrr), 0, 0, 0, 1});
        Datagram routed = via_us_to_b(kPeerA);
        routed.options = lsrr;
        t.push_back({"forwarding a loose source route", routed, 0, 0, 0, 1});
        t.push_back({"option length 0", echo_from(kPeerA, {0x07, 0x00, 0x04, 0x00}), 0, 0, 0, 1});
        t.push_back({"option length 1", echo_from(kPeerA, {0x07, 0x01, 0x04, 0x00}), 0, 0, 0, 1});
        t.push_back({"option length byte missing", echo_from(kPeerA, {0x01, 0x01, 0x01, 0x07}), 0,
                     0, 0, 1});
        t.push_back(
            {"option past the header", echo_from(kPeerA, {0x07, 0x08, 0x04, 0x00}), 0, 0, 0, 1});
        // Options the stack copies into the reply follow their own rules
        // (RFC 791 3.1, RFC 1108, RFC 2113): broken ones are option errors.
        struct Opt {
            const char *name;
            Bytes bytes;
            bool good;
        };
        const Bytes z4(4, 0), z8(8, 0);
        auto cat = [](Bytes a, const Bytes &b) {
            a.insert(a.end(), b.begin(), b.end());
            return a;
        };
        const Opt opts[] = {
            {"record route, one free slot", cat({7, 7, 4}, {0, 0, 0, 0, 0}), true},
            {"record route, full", cat({7, 7, 8}, {198, 18, 0, 9, 0}), true},
            {"record route, no slot", {7, 3, 4, 0}, true},
            {"record route, pointer 0", cat({7, 7, 0}, {0, 0, 0, 0, 0}), false},
            {"record route, pointer 3", cat({7, 7, 3}, {0, 0, 0, 0, 0}), false},
            {"record route, pointer 5", cat({7, 7, 5}, {0, 0, 0, 0, 0}), false},
            {"record route, pointer past the end", cat({7, 7, 12}, {0, 0, 0, 0, 0}), false},
            {"record route, length 6", {7, 6, 4, 0, 0, 0, 0, 0}, false},
            {"record route, length 2", {7, 2, 0, 0}, false},
            {"timestamp, flag 0", cat({0x44, 8, 5, 0x00}, z4), true},
            {"timestamp, flag 1", cat({0x44, 12, 5, 0x01}, z8), true},
            {"timestamp, flag 3, full, overflow 1", cat({0x44, 12, 13, 0x13}, z8), true},
            {"timestamp, pointer 4", cat({0x44, 8, 4, 0x00}, z4), false},
            {"timestamp, pointer 7", cat({0x44, 12, 7, 0x00}, z8), false},
            {"timestamp, flag 2", cat({0x44, 12, 5, 0x02}, z8), false},
            {"timestamp, flag 1, length 8", cat({0x44, 8, 5, 0x01}, z4), false},
            {"timestamp, length 3", {0x44, 3, 5, 0}, false},
            {"security, length 11", cat({130, 11, 0xab}, cat(z8, {0})), true},
            {"security, length 2", {130, 2, 0, 0}, false},
            {"stream id, length 4", {136, 4, 0x12, 0x34}, true},
            {"stream id, length 2", {136, 2, 0, 0}, false},
            {"router alert, length 4", {148, 4, 0, 0}, true},
            {"router alert, length 2", {148, 2, 0, 0}, false},
            {"router alert, length 3", {148, 3, 0, 0}, false},
            {"end of list, then padding", {0, 0, 0, 0}, true},
            {"end of list, then a no-op", {0, 1, 0, 0}, false},
            {"end of list, then an option", cat({0, 148, 4, 0}, {0, 0, 0, 0}), false},
        };
        for (const Opt &o : opts)
            t.push_back(
                {o.name, echo_from(kPeerA, o.bytes), 0, o.good ? 1u : 0u, 0, o.good ? 0u : 1u});
        return t;
    }();
    return table;
}

// One run of a case: the datagram in one pool pbuf, or (cut > 0) in two
// exactly-sized pieces, the first `cut` bytes long. An echo request whose
// first pbuf ends inside the 4 bytes ICMP reads first is ICMP's length
// drop; every other cut behind the IPv4 header gives the case's result.
void run_case(const Case &c, size_t cut) {
    const size_t hlen = IP_HLEN + c.d.options.size();
    const bool icmp_cut = cut != 0 && c.d.proto == IP_PROTO_ICMP && cut < hlen + 4;
    const uint16_t opterr = oryn_stats.ip.opterr;
    const uint16_t icmp_lenerr = oryn_stats.icmp.lenerr;
    const Bytes bytes = build(c.d);
    Chains chains;
    struct pbuf *p = cut == 0 ? to_pbuf(bytes) : chains.split_at(bytes, {cut});
    ck_assert_ptr_nonnull(p);
    p->flags |= c.link_flags;
    if_a.sent.clear();
    if_b.sent.clear();
    ck_assert_int_eq(ip4_input(p, &if_a.nif), ERR_OK);
    const bool answered = c.sent_a != 0 && !(icmp_cut && c.d.dest.addr == kAddrA.addr);
    ck_assert_msg(if_a.sent.size() == (answered ? c.sent_a : 0), "%s (cut %zu): A sent %zu", c.name,
                  cut, if_a.sent.size());
    ck_assert_msg(if_b.sent.size() == c.sent_b, "%s (cut %zu): B sent %zu", c.name, cut,
                  if_b.sent.size());
    ck_assert_msg(static_cast<uint16_t>(oryn_stats.ip.opterr - opterr) == c.opterr,
                  "%s (cut %zu): opterr", c.name, cut);
    if (c.sent_a != 0 && !answered)
        ck_assert_msg(oryn_stats.icmp.lenerr == icmp_lenerr + 1, "%s (cut %zu): ICMP lenerr",
                      c.name, cut);
}

START_TEST(answers_only_to_one_host) {
    run_case(cases()[static_cast<size_t>(_i)], 0);
}
END_TEST

// ICMP errors quote the offending datagram from the chain: every cut
// behind the IPv4 header, up to the end of the quoted bytes (the header and
// 8 bytes after it), gives what the whole datagram gives.
START_TEST(answers_the_same_wherever_the_quote_is_cut) {
    const Case &c = cases()[static_cast<size_t>(_i)];
    const Bytes bytes = build(c.d);
    const size_t hlen = IP_HLEN + c.d.options.size();
    for (size_t cut = hlen; cut < bytes.size() && cut <= hlen + 8; cut++)
        run_case(c, cut);
}
END_TEST

Suite *make_suite() {
    Suite *s = suite_create("answer_rules");
    TCase *tc = tcase_create("ip4_icmp");
    tcase_add_checked_fixture(tc, setup, remove_both);
    tcase_add_loop_test(tc, answers_only_to_one_host, 0, static_cast<int>(cases().size()));
    tcase_add_loop_test(tc, answers_the_same_wherever_the_quote_is_cut, 0,
                        static_cast<int>(cases().size()));
    suite_add_tcase(s, tc);
    return s;
}

SuiteRegistrar reg(make_suite);

} // namespace
