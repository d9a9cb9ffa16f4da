// Sockets over raw IP and IGMP in the library configuration, with the core
// thread and an IP-level test interface that records what it is given: a
// raw ICMP socket sends an echo request and reads the reply (IP header in
// front) while the stack still answers pings itself; IP_ADD_MEMBERSHIP and
// IP_DROP_MEMBERSHIP join and leave for real, and close leaves what the
// socket joined.
#include <cerrno>
#include <chrono> // before check.h (in the fixture), whose fail() it would meet
#include <cstring>
#include <thread>
#include <vector>

#include "netconn_lib_fixture.hpp"
#include "packet_kit.hpp"
#include "oryn/igmp.h"
#include "oryn/sockets.h"
#include "oryn/tcpip.h"
#include "test_registry.h"

namespace {

using namespace netconntest;
using namespace kit;

const ip4_addr_t kOwn = ip4(198, 18, 0, 1);
const ip4_addr_t kPeer = ip4(198, 18, 0, 2);
const ip4_addr_t kGroup = ip4(239, 1, 2, 3);

TestNetif link_if;

void add_link() {
    link_if = TestNetif::ip_level();
    link_if.flags |= NETIF_FLAG_IGMP;
    LOCK_TCPIP_CORE();
    link_if.add(kOwn, ip4(255, 255, 255, 0), ip4(198, 18, 0, 254), tcpip_input);
    UNLOCK_TCPIP_CORE();
}

// What the link was given, under the core lock (senders hold it).
std::vector<Frame> sent_so_far() {
    LOCK_TCPIP_CORE();
    std::vector<Frame> s = link_if.sent;
    UNLOCK_TCPIP_CORE();
    return s;
}

size_t count_igmp(uint8_t type, ip4_addr_t dest) {
    size_t n = 0;
    for (const Frame &f : sent_so_far()) {
        const size_t hlen = static_cast<size_t>(f[0] & 0x0f) * 4;
        if (f[9] == IP_PROTO_IGMP && f.size() >= hlen + 8 && f[hlen] == type &&
            raw32(&f[16]) == dest.addr) {
            n++;
        }
    }
    return n;
}

void arrive(const Datagram &d) {
    ck_assert_int_eq(tcpip_input(to_pbuf(build(d)), &link_if.nif), ERR_OK);
}

oryn_sockaddr_in sin_of(ip4_addr_t a, uint16_t port) {
    oryn_sockaddr_in sin{};
    sin.sin_len = sizeof sin;
    sin.sin_family = AF_INET;
    sin.sin_port = oryn_htons(port);
    sin.sin_addr.s_addr = a.addr;
    return sin;
}

START_TEST(raw_icmp_socket_pings) {
    Stack stack;
    add_link();
    const int s = oryn_socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
    ck_assert_int_ge(s, 100);
    const Bytes req = echo_request(24, 0x5151, 7);
    const oryn_sockaddr_in to = sin_of(kPeer, 0);
    ck_assert_int_eq(oryn_sendto(s, req.data(), req.size(), 0,
                                 reinterpret_cast<const oryn_sockaddr *>(&to), sizeof to),
                     static_cast<ptrdiff_t>(req.size()));
    const std::vector<Frame> out = sent_so_far();
    ck_assert_uint_eq(out.size(), 1);
    ck_assert_uint_eq(out[0][9], IP_PROTO_ICMP);
    ck_assert_uint_eq(raw32(&out[0][16]), kPeer.addr);
    ck_assert_int_eq(std::memcmp(&out[0][20], req.data(), req.size()), 0);

    // The reply comes back through the socket, IP header in front.
    Bytes reply = req;
    reply[0] = 0;
    put16(&reply[2], 0);
    put16(&reply[2], ref_chksum(reply.data(), reply.size()));
    Datagram d;
    d.src = kPeer;
    d.dest = kOwn;
    d.payload = reply;
    arrive(d);
    uint8_t buf[256];
    oryn_sockaddr_in from{};
    oryn_socklen_t fromlen = sizeof from;
    const oryn_timeval wait{2, 0};
    ck_assert_int_eq(oryn_setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait), 0);
    const ptrdiff_t n =
        oryn_recvfrom(s, buf, sizeof buf, 0, reinterpret_cast<oryn_sockaddr *>(&from), &fromlen);
    ck_assert_int_eq(n, static_cast<ptrdiff_t>(20 + reply.size()));
    ck_assert_uint_eq(buf[0], 0x45);
    ck_assert_int_eq(std::memcmp(&buf[20], reply.data(), reply.size()), 0);
    ck_assert_uint_eq(from.sin_addr.s_addr, kPeer.addr);

    // An echo request is seen by the socket and still answered by the stack.
    Datagram ping = d;
    ping.payload = echo_request(8, 0x6262, 1);
    arrive(ping);
    ck_assert(eventually([] { return sent_so_far().size() == 2; }));
    ck_assert_uint_eq(sent_so_far()[1][20], 0); // echo reply
    ck_assert_int_eq(oryn_recv(s, buf, sizeof buf, 0), 20 + 16);
    ck_assert_uint_eq(buf[20], 8);
    ck_assert_int_eq(oryn_close(s), 0);
    stack.expect_no_connection_records();
}
END_TEST

START_TEST(membership_options_join_and_leave) {
    Stack stack;
    add_link();
    const int s = oryn_socket(AF_INET, SOCK_DGRAM, 0);
    const oryn_sockaddr_in at = sin_of(ip4(0, 0, 0, 0), 5000);
    ck_assert_int_eq(oryn_bind(s, reinterpret_cast<const oryn_sockaddr *>(&at), sizeof at), 0);
    oryn_ip_mreq m{};
    m.imr_multiaddr.s_addr = kGroup.addr;
    m.imr_interface.s_addr = kOwn.addr;
    ck_assert_int_eq(oryn_setsockopt(s, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m), 0);
    ck_assert_uint_eq(count_igmp(IGMP_V2_MEMB_REPORT, kGroup), 1);

    Datagram d;
    d.src = kPeer;
    d.dest = kGroup;
    d.proto = IP_PROTO_UDP;
    d.payload = udp_segment(kPeer, kGroup, 4000, 5000, Bytes(12, 0x33));
    arrive(d);
    char buf[64];
    const oryn_timeval wait{2, 0};
    ck_assert_int_eq(oryn_setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait), 0);
    ck_assert_int_eq(oryn_recv(s, buf, sizeof buf, 0), 12);

    // Dropped: a leave to all-routers, and group traffic no longer comes.
    ck_assert_int_eq(oryn_setsockopt(s, IPPROTO_IP, IP_DROP_MEMBERSHIP, &m, sizeof m), 0);
    ck_assert_uint_eq(count_igmp(IGMP_LEAVE_GROUP, ip4(224, 0, 0, 2)), 1);
    arrive(d);
    errno = 0;
    ck_assert_int_eq(oryn_recv(s, buf, sizeof buf, MSG_DONTWAIT), -1);
    ck_assert_int_eq(errno, EWOULDBLOCK);

    // Not a group: refused. Joined again, close leaves.
    oryn_ip_mreq bad = m;
    bad.imr_multiaddr.s_addr = kPeer.addr;
    errno = 0;
    ck_assert_int_eq(oryn_setsockopt(s, IPPROTO_IP, IP_ADD_MEMBERSHIP, &bad, sizeof bad), -1);
    ck_assert_int_eq(errno, EADDRNOTAVAIL);
    ck_assert_int_eq(oryn_setsockopt(s, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m), 0);
    ck_assert_int_eq(oryn_close(s), 0);
    ck_assert_uint_eq(count_igmp(IGMP_LEAVE_GROUP, ip4(224, 0, 0, 2)), 2);
    LOCK_TCPIP_CORE();
    ck_assert_ptr_null(igmp_lookfor_group(&link_if.nif, &kGroup));
    UNLOCK_TCPIP_CORE();
}
END_TEST

Suite *make_suite() {
    Suite *s = suite_create("raw_sockets_lib");
    TCase *tc = tcase_create("raw_sockets_lib");
    tcase_add_test(tc, raw_icmp_socket_pings);
    tcase_add_test(tc, membership_options_join_and_leave);
    tcase_set_timeout(tc, 30);
    suite_add_tcase(s, tc);
    return s;
}

SuiteRegistrar reg(make_suite);

} // namespace
