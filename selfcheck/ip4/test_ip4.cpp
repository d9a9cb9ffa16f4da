// IPv4 suite: fragmentation and reassembly, the loopback path and its
// refusal of 127/8 elsewhere, address text conversion and class tests, and
// the length of the ICMP error quoted for an unsupported protocol.
#include <cstring>

#include "packet_kit.hpp"
#include "oryn/icmp.h"
#include "oryn/inet_chksum.h"
#include "oryn/ip.h"
#include "oryn/ip4.h"
#include "oryn/ip4_frag.h"
#include "oryn/memp.h"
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

// Bytes 0..n-1 of a recognisable pattern.
Bytes pattern(size_t n, uint8_t seed = 1) {
    Bytes b(n);
    for (size_t i = 0; i < n; i++)
        b[i] = static_cast<uint8_t>(i * 13 + seed + (i >> 8));
    return b;
}

// One fragment of `whole` (its IP payload) from byte `start`, `len` long.
Bytes fragment_of(const Datagram &whole, size_t start, size_t len, bool more) {
    Datagram f = whole;
    f.payload.assign(whole.payload.begin() + static_cast<long>(start),
                     whole.payload.begin() + static_cast<long>(start + len));
    f.offset_field = static_cast<uint16_t>(start / 8 | (more ? IP_MF : 0));
    return build(f);
}

int failing_output_calls = 0;
// An interface output that accepts the first fragment and fails the rest.
err_t output_fails_after_first(struct netif *, struct pbuf *, const ip4_addr_t *) {
    return failing_output_calls++ == 0 ? ERR_OK : ERR_NETIF;
}

START_TEST(test_ip4_frag) {
    TestNetif &test_if = add_suite_if();
    // An 8000-byte payload in a chain of pool buffers, so that fragments
    // reference pieces of several of them.
    const Bytes data = pattern(8000);
    struct pbuf *p = pbuf_alloc(PBUF_LAYER_IP, static_cast<uint16_t>(data.size()), PBUF_POOL);
    ck_assert_ptr_nonnull(p);
    ck_assert_ptr_nonnull(p->next);
    pbuf_take(p, data.data(), static_cast<uint16_t>(data.size()));
    const ip4_addr_t peer = ip4(192, 168, 0, 2);
    const uint32_t fragoks = oryn_stats.mib2.ipfragoks;
    ck_assert_int_eq(ip4_output(p, nullptr, &peer, 64, 0, 254), ERR_OK);
    ck_assert_uint_eq(oryn_stats.mib2.ipfragoks - fragoks, 1);

    // Six fragments: five of 1480 payload bytes and one of 600, each at
    // most the MTU, offsets in 8-byte units, MF on all but the last.
    ck_assert_uint_eq(test_if.sent.size(), 6);
    size_t total = 0;
    uint16_t id = 0;
    for (size_t i = 0; i < test_if.sent.size(); i++) {
        const Frame &f = test_if.sent[i];
        const size_t payload = i < 5 ? 1480 : 600;
        ck_assert_uint_eq(f.size(), IP_HLEN + payload);
        ck_assert_uint_eq(be16(&f[2]), f.size());
        ck_assert_uint_eq(ref_chksum(f.data(), IP_HLEN), 0);
        if (i == 0) id = be16(&f[4]);
        ck_assert_uint_eq(be16(&f[4]), id);
        ck_assert_uint_eq(be16(&f[6]) & IP_OFFMASK, i * 1480 / 8);
        ck_assert_uint_eq((be16(&f[6]) & IP_MF) != 0, i < 5);
        ck_assert_int_eq(std::memcmp(&f[IP_HLEN], &data[i * 1480], payload), 0);
        total += f.size();
    }
    ck_assert_uint_eq(total, 8000 + 6 * IP_HLEN);
    // The references are gone with the fragments; the caller's datagram
    // is intact and its own.
    ck_assert_uint_eq(p->ref, 1);
    ck_assert_uint_eq(memp_pools[MEMP_FRAG_PBUF]->stats->used, 0);

    // What was sent reassembles to what was given (each fragment in one
    // heap buffer: in pool buffers they would pass the reassembly limit).
    struct pbuf *whole = nullptr;
    for (const Frame &f : test_if.sent) {
        ck_assert_ptr_null(whole);
        whole = ip4_reass(to_pbuf(f, PBUF_LAYER_LINK, PBUF_HEAP));
    }
    ck_assert_ptr_nonnull(whole);
    ck_assert_uint_eq(whole->tot_len, IP_HLEN + 8000);
    ck_assert_uint_eq(pbuf_memcmp(whole, IP_HLEN, data.data(), 8000), 0);
    pbuf_free(whole);

    // Below an MTU of 68 nothing goes out (a fragment would carry less
    // than one 8-byte block behind its header).
    test_if.sent.clear();
    test_if.nif.mtu = 67;
    ck_assert_int_eq(ip4_frag(p, &test_if.nif, &peer), ERR_VAL);
    ck_assert_uint_eq(test_if.sent.size(), 0);
    test_if.nif.mtu = 68;
    pbuf_realloc(p, IP_HLEN + 100);
    put16(static_cast<uint8_t *>(p->payload) + 2, IP_HLEN + 100);
    ck_assert_int_eq(ip4_frag(p, &test_if.nif, &peer), ERR_OK);
    ck_assert_uint_eq(test_if.sent.size(), 3); // 48 + 48 + 4

    // A fragment the interface refuses is reported, and no more follow.
    pbuf_free(p);
    test_if.sent.clear();
    test_if.nif.mtu = 1500;
    test_if.nif.output = output_fails_after_first;
    failing_output_calls = 0;
    const uint32_t fragfails = oryn_stats.mib2.ipfragfails;
    p = pbuf_alloc(PBUF_LAYER_IP, 4000, PBUF_POOL);
    ck_assert_ptr_nonnull(p);
    ck_assert_int_eq(ip4_output_if(p, nullptr, &peer, 64, 0, 254, &test_if.nif), ERR_NETIF);
    ck_assert_int_eq(failing_output_calls, 2);
    ck_assert_uint_eq(oryn_stats.mib2.ipfragfails - fragfails, 1);
    pbuf_free(p);
    ck_assert_uint_eq(memp_pools[MEMP_FRAG_PBUF]->stats->used, 0);
}
END_TEST

START_TEST(test_ip4_reass) {
    add_suite_if();
    Datagram d;
    d.src = ip4(192, 168, 0, 2);
    d.dest = ip4(192, 168, 0, 1);
    d.proto = IP_PROTO_UDP;
    d.id = 0x4242;
    d.payload = pattern(1800);

    // Nine 200-byte fragments out of order, the last one first.
    const size_t order[] = {1600, 0, 200, 400, 600, 800, 1400, 1200, 1000};
    const uint32_t oks = oryn_stats.mib2.ipreasmoks;
    const uint16_t drops = oryn_stats.ip_frag.drop;
    const uint16_t errs = oryn_stats.ip_frag.err;
    struct pbuf *whole = nullptr;
    for (size_t i = 0; i < 9; i++) {
        ck_assert_ptr_null(whole);
        whole = ip4_reass(to_pbuf(fragment_of(d, order[i], 200, order[i] != 1600)));
    }
    ck_assert_ptr_nonnull(whole);
    ck_assert_uint_eq(oryn_stats.ip_frag.drop, drops);
    ck_assert_uint_eq(oryn_stats.ip_frag.err, errs);
    ck_assert_uint_eq(oryn_stats.mib2.ipreasmoks - oks, 1);
    Datagram expect = d;
    const Bytes want = build(expect);
    ck_assert_uint_eq(whole->tot_len, want.size());
    Bytes got(whole->tot_len);
    pbuf_copy_partial(whole, got.data(), whole->tot_len, 0);
    ck_assert_msg(got == want, "reassembled datagram differs from the original");
    pbuf_free(whole);

    // A datagram missing a fragment is dropped after 16 ticks, with one
    // time exceeded (reassembly) to the sender when its first fragment
    // had come.
    TestNetif &test_if = *suite_if;
    ck_assert_ptr_null(ip4_reass(to_pbuf(fragment_of(d, 0, 200, true))));
    ck_assert_ptr_null(ip4_reass(to_pbuf(fragment_of(d, 400, 200, true))));
    const uint32_t fails = oryn_stats.mib2.ipreasmfails;
    for (int tick = 0; tick < 15; tick++)
        ip_reass_tmr();
    ck_assert_uint_eq(oryn_stats.mib2.ipreasmfails, fails);
    ip_reass_tmr();
    ck_assert_uint_eq(oryn_stats.mib2.ipreasmfails - fails, 1);
    ck_assert_uint_eq(test_if.sent.size(), 1);
    const Frame &te = test_if.sent[0];
    ck_assert_uint_eq(te[IP_HLEN], ICMP_TE);
    ck_assert_uint_eq(te[IP_HLEN + 1], ICMP_TE_FRAG);
    ck_assert_uint_eq(raw32(&te[16]), d.src.addr);
    // The quote is the first fragment's header as it arrived.
    const Bytes first = fragment_of(d, 0, 200, true);
    ck_assert_int_eq(std::memcmp(&te[IP_HLEN + 8], first.data(), 28), 0);

    // Ten buffers held: a fragment of a new datagram frees the oldest
    // datagram (silently) to make room.
    test_if.sent.clear();
    Datagram older = d;
    older.id = 1;
    for (size_t i = 0; i < 5; i++)
        ck_assert_ptr_null(ip4_reass(to_pbuf(fragment_of(older, i * 200, 200, true))));
    ip_reass_tmr();
    Datagram newer = d;
    newer.id = 2;
    for (size_t i = 0; i < 5; i++)
        ck_assert_ptr_null(ip4_reass(to_pbuf(fragment_of(newer, i * 200, 200, true))));
    const uint32_t fails_before_evict = oryn_stats.mib2.ipreasmfails;
    Datagram third = d;
    third.id = 3;
    ck_assert_ptr_null(ip4_reass(to_pbuf(fragment_of(third, 0, 200, true))));
    ck_assert_uint_eq(oryn_stats.mib2.ipreasmfails - fails_before_evict, 1);
    ck_assert_uint_eq(test_if.sent.size(), 0);
    // The newer datagram survived: its remaining fragments complete it.
    for (size_t i = 5; i < 8; i++)
        ck_assert_ptr_null(ip4_reass(to_pbuf(fragment_of(newer, i * 200, 200, true))));
    whole = ip4_reass(to_pbuf(fragment_of(newer, 1600, 200, false)));
    ck_assert_ptr_nonnull(whole);
    pbuf_free(whole);

    // A fragment with options is dropped and counted as an error.
    Datagram opts = d;
    opts.options = {1, 1, 1, 0};
    const uint16_t errs2 = oryn_stats.ip_frag.err;
    ck_assert_ptr_null(ip4_reass(to_pbuf(fragment_of(opts, 0, 200, true))));
    ck_assert_uint_eq(oryn_stats.ip_frag.err - errs2, 1);

    // Whatever is still held goes with the timer; the teardown's leak
    // check then finds the pools empty.
    for (int tick = 0; tick < 17; tick++)
        ip_reass_tmr();
    ck_assert_uint_eq(memp_pools[MEMP_REASSDATA]->stats->used, 0);
}
END_TEST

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
        TESTFUNC(test_ip4_frag),
        TESTFUNC(test_ip4_reass),
        TESTFUNC(test_127_0_0_1),
        TESTFUNC(test_ip4addr_aton),
        TESTFUNC(test_ip4_icmp_replylen_short),
        TESTFUNC(test_ip4_icmp_replylen_first_8),
    };
    return {"IPv4", "ip4/test_ip4", cases, sizeof cases / sizeof cases[0], ip4_setup, ip4_teardown};
}
