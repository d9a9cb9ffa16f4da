// Ethernet, ARP and UDP input in the self-check configuration: a table of
// hostile frames (each dropped, counted, freed once; the frame sits in a
// buffer of exactly its size so that the sanitized build catches any read
// past it), and the resolver and demultiplexer behaviour around them.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "oryn/etharp.h"
#include "oryn/ethernet.h"
#include "oryn/ethip6.h"
#include "oryn/inet_chksum.h"
#include "oryn/ip.h"
#include "oryn/ip4.h"
#include "oryn/mem.h"
#include "oryn/memp.h"
#include "oryn/netif.h"
#include "oryn/pbuf.h"
#include "oryn/stats.h"
#include "oryn/udp.h"
#include "eth_peer_fixture.hpp"
#include "packet_kit.hpp"
#include "test_registry.h"

namespace {

using namespace kit;
using namespace kit::eth_peer;

constexpr std::uint16_t kPort = 7777;

// Registered below as the checked fixture of both test cases, so it runs before each test, with
// remove_interface as its counterpart. The default interface gives sends that name no interface a
// way out.
void setup() {
    add_interface();
    netif_set_default(&nif);
}

// A copy of the counters by value. run_hostile takes one before and one after the input call and
// compares them member by member, so it needs no reset of the global statistics.
struct Counters {
    stats_proto etharp, udp, ip;
    std::uint32_t ifinerrors, ifinunknownprotos, udpinerrors, udpnoports;
    static Counters now() {
        return {oryn_stats.etharp,
                oryn_stats.udp,
                oryn_stats.ip,
                nif.mib2_counts.ifinerrors,
                nif.mib2_counts.ifinunknownprotos,
                oryn_stats.mib2.udpinerrors,
                oryn_stats.mib2.udpnoports};
    }
};

// What on_recv saw. The count adds up over datagrams, while len and flags describe only the last
// one, so a test that reads it assigns {} before feeding input.
struct Delivery {
    int count = 0;
    std::uint16_t len = 0;
    std::uint8_t flags = 0;
};
Delivery delivered;

// The callback owns p. It must read the length and flags before the free, and without the free the
// buffer checks in run_hostile and the other tests could not balance.
void on_recv(void *, udp_pcb *, pbuf *p, const ip_addr_t *, std::uint16_t) {
    delivered.count++;
    delivered.len = p->tot_len;
    delivered.flags = p->flags;
    pbuf_free(p);
}

// Binds to any local address, so unicast and broadcast datagrams can both match. Only the hostile
// loop test removes its block again; the other callers leave it bound when they end, so a second
// call for the same port within one test should not be added lightly.
udp_pcb *listen_on(std::uint16_t port) {
    udp_pcb *pcb = udp_new();
    ck_assert_ptr_nonnull(pcb);
    ck_assert_int_eq(udp_bind(pcb, IP4_ADDR_ANY, port), ERR_OK);
    udp_recv(pcb, on_recv, nullptr);
    return pcb;
}

std::vector<std::uint8_t> udp_frame(UdpSpec s) {
    return eth_wrap(kOurMac, kPeerMac, ip4_udp(s));
}

// A valid datagram from port 5000 of the peer to kPort on our address. Tests spoil it through
// udp_len or udp_chksum, or redirect it through dst or dport, so that exactly one property differs
// from a datagram that is accepted.
UdpSpec to_port(std::vector<std::uint8_t> payload) {
    return UdpSpec{kPeerIp, kOurIp, 5000, kPort, std::move(payload)};
}

// Takes a valid ARP reply and overwrites one byte. The offset counts from the start of the ARP
// header, hence the 14 bytes of Ethernet header added to it: offset 1 is the low byte of the
// hardware type, 2 the high byte of the protocol type, 4 the hardware length and 5 the protocol
// length.
std::vector<std::uint8_t> arp_with(std::size_t off, std::uint8_t value) {
    auto f = arp_frame(ARP_REPLY, kOurMac, kPeerMac, kPeerIp, kOurMac, kOurIp);
    f[14 + off] = value;
    return f;
}

// ---- the table --------------------------------------------------------------------

enum Field : unsigned {
    // One bit per counter, so a case can state its whole expected set with OR. A new counter needs
    // a bit here, a member in Counters and an expect line in run_hostile; without the last, a
    // change in it goes unnoticed.
    ETH_PROTERR = 1u << 0,
    ETH_LENERR = 1u << 1,
    ETH_DROP = 1u << 2,
    IF_INERR = 1u << 3,
    IF_UNKPROTO = 1u << 4,
    UDP_LENERR = 1u << 5,
    UDP_CHKERR = 1u << 6,
    UDP_DROP = 1u << 7,
    UDP_INERR = 1u << 8,
    IP_LENERR = 1u << 9,
};

// A cut inside the Ethernet header (the frame must carry something behind
// it) or the IPv4 header is that layer's length drop, the same at every
// such cut; ARP and the UDP header are read wherever they lie.
unsigned expected_at(const std::vector<std::uint8_t> &frame, unsigned whole, std::size_t cut) {
    if (cut == 0) return whole;
    if (cut <= 14) return ETH_PROTERR | ETH_DROP | IF_INERR;
    if (be16(frame.data() + 12) != ETHTYPE_IP) return whole;
    if (cut < 14 + 20) return IP_LENERR;
    return whole;
}

// The frame is made by a plain function pointer, so the lambdas in the table cannot capture
// anything. It is built when the test runs, not while the table is initialised, so constants such
// as kOurMac are set up by then.
struct HostileCase {
    const char *name;
    std::vector<std::uint8_t> (*frame)();
    unsigned counts; // counters that must go up by one; all others stay
};

// The counters listed are those for the frame in one piece; expected_at adapts them for the cuts.
// run_hostile also demands that nothing is delivered and nothing is sent, so a frame that draws an
// answer does not belong in this table.
const HostileCase kCases[] = {
    {"empty frame", [] { return std::vector<std::uint8_t>{}; }, ETH_PROTERR | ETH_DROP | IF_INERR},
    {"one byte", [] { return std::vector<std::uint8_t>{0xff}; }, ETH_PROTERR | ETH_DROP | IF_INERR},
    {"13 bytes", [] { return std::vector<std::uint8_t>(13, 0xff); },
     ETH_PROTERR | ETH_DROP | IF_INERR},
    {"header only",
     [] {
         std::vector<std::uint8_t> f;
         put_eth(f, kOurMac, kPeerMac, ETHTYPE_IP);
         return f;
     },
     ETH_PROTERR | ETH_DROP | IF_INERR},
    {"unknown EtherType",
     [] {
         std::vector<std::uint8_t> f;
         put_eth(f, kOurMac, kPeerMac, 0x88B5);
         // Filled up to the 60-byte minimum, so that the type alone is the reason for the drop and
         // not the length.
         f.resize(60);
         return f;
     },
     ETH_PROTERR | ETH_DROP | IF_UNKPROTO},
    {"VLAN tag (not recognised)",
     [] {
         std::vector<std::uint8_t> f;
         put_eth(f, kOurMac, kPeerMac, 0x8100);
         // Behind the tag stands 0x0800, the type of IPv4. The frame is still counted as an
         // unknown protocol, because the tag is not unwrapped to look at the inner type.
         f.insert(f.end(), {0x00, 0x05, 0x08, 0x00});
         f.resize(60);
         return f;
     },
     ETH_PROTERR | ETH_DROP | IF_UNKPROTO},
    {"ARP cut to 27 bytes",
     [] {
         auto f = arp_frame(ARP_REPLY, kOurMac, kPeerMac, kPeerIp, kOurMac, kOurIp);
         // An ARP packet for Ethernet and IPv4 takes 28 bytes, so 27 is the longest one that is
         // still too short.
         f.resize(14 + 27);
         return f;
     },
     ETH_LENERR | ETH_DROP},
    {"ARP of 1 byte",
     [] {
         auto f = arp_frame(ARP_REPLY, kOurMac, kPeerMac, kPeerIp, kOurMac, kOurIp);
         // One byte behind the Ethernet header is enough to pass that layer's own length check.
         // The drop is therefore counted as an ARP length error, without the interface error that
         // the 14-byte frame causes.
         f.resize(15);
         return f;
     },
     ETH_LENERR | ETH_DROP},
    {"ARP hardware length 5", [] { return arp_with(4, 5); }, ETH_PROTERR | ETH_DROP},
    {"ARP hardware length 255", [] { return arp_with(4, 255); }, ETH_PROTERR | ETH_DROP},
    {"ARP protocol length 16", [] { return arp_with(5, 16); }, ETH_PROTERR | ETH_DROP},
    {"ARP protocol length 0", [] { return arp_with(5, 0); }, ETH_PROTERR | ETH_DROP},
    {"ARP hardware type 6", [] { return arp_with(1, 6); }, ETH_PROTERR | ETH_DROP},
    {"ARP protocol IPv6", [] { return arp_with(2, 0x86); }, ETH_PROTERR | ETH_DROP},
    {"ARP reply claiming our address",
     [] { return arp_frame(ARP_REPLY, kOurMac, kPeerMac, kOurIp, kOurMac, kOurIp); }, ETH_DROP},
    {"ARP request from a host claiming our address",
     [] { return arp_frame(ARP_REQUEST, ethbroadcast, kPeerMac, kOurIp, ethzero, kOurIp); },
     ETH_DROP},
    {"UDP shorter than its header",
     [] {
         auto ip = ip4_udp(to_port({}));
         // Leaves 5 of the 8 bytes of UDP header. The IP total length must be brought down to 25
         // to match, and the header checksum computed anew over a zeroed field, or the IP layer
         // would reject the datagram before UDP sees it. Setting byte 3 alone is enough, as the
         // former length of 28 also has a zero high byte.
         ip.resize(20 + 5);
         ip[3] = 25; // IP total length
         ip[10] = ip[11] = 0;
         const std::uint16_t c = inet_chksum(ip.data(), 20);
         std::memcpy(ip.data() + 10, &c, 2);
         return eth_wrap(kOurMac, kPeerMac, ip);
     },
     UDP_LENERR | UDP_DROP | UDP_INERR},
    {"UDP length past the datagram",
     [] {
         UdpSpec s = to_port({1, 2, 3, 4});
         // The true length is 8 + 4 = 12, so 13 is the smallest value that points past the end.
         s.udp_len = 13;
         return udp_frame(s);
     },
     UDP_LENERR | UDP_DROP | UDP_INERR},
    {"UDP length 0xffff",
     [] {
         UdpSpec s = to_port({1, 2, 3, 4});
         s.udp_len = 0xffff;
         return udp_frame(s);
     },
     UDP_LENERR | UDP_DROP | UDP_INERR},
    {"UDP length below 8",
     [] {
         UdpSpec s = to_port({1, 2, 3, 4});
         // The UDP length counts its own 8-byte header, which makes 7 the largest impossible
         // value.
         s.udp_len = 7;
         return udp_frame(s);
     },
     UDP_LENERR | UDP_DROP | UDP_INERR},
    {"UDP bad checksum",
     [] {
         UdpSpec s = to_port({1, 2, 3, 4});
         s.udp_chksum = 0x1234;
         return udp_frame(s);
     },
     UDP_CHKERR | UDP_DROP | UDP_INERR},
};
constexpr int kNumCases = sizeof kCases / sizeof kCases[0];

// One run of a case, the frame cut after `cut` bytes (0: whole).
void run_hostile(const HostileCase &c, const std::vector<std::uint8_t> &frame, std::size_t cut) {
    const unsigned counts = expected_at(frame, c.counts, cut);
    // The state left by an earlier cut must go, since one test calls this function many times.
    delivered = {};
    const Counters before = Counters::now();
    // These three readings come before the chain is allocated. Equality at the end therefore means
    // that the input path gave back the buffers made for this frame and whatever it allocated on
    // the way.
    const mem_size_t heap = oryn_stats.mem.used;
    const auto pbufs = oryn_stats.memp[MEMP_PBUF]->used;
    const auto pool = oryn_stats.memp[MEMP_PBUF_POOL]->used;

    Chains chains;
    // An empty list of cuts leaves the frame in one piece, while a single entry makes two buffers
    // that meet at that byte.
    pbuf *p = chains.split_at(frame, cut == 0 ? std::vector<std::size_t>{}
                                              : std::vector<std::size_t>{cut});
    ck_assert_ptr_nonnull(p);
    // The return value is ERR_OK even for a dropped frame. Ownership has passed to the stack in
    // that case, so the test must not free p.
    ck_assert_int_eq(ethernet_input(p, &nif), ERR_OK);

    const Counters after = Counters::now();
    // A set bit demands exactly one step up and a clear bit demands no change, so a counter that
    // moves without being listed fails the case as surely as one that stays still.
    auto expect = [&](unsigned bit, std::uint32_t b, std::uint32_t a, const char *what) {
        ck_assert_msg(a == b + ((counts & bit) ? 1 : 0), "%s cut at %zu: %s went from %u to %u",
                      c.name, cut, what, b, a);
    };
    expect(ETH_PROTERR, before.etharp.proterr, after.etharp.proterr, "ETHARP proterr");
    expect(ETH_LENERR, before.etharp.lenerr, after.etharp.lenerr, "ETHARP lenerr");
    expect(ETH_DROP, before.etharp.drop, after.etharp.drop, "ETHARP drop");
    expect(IF_INERR, before.ifinerrors, after.ifinerrors, "ifInErrors");
    expect(IF_UNKPROTO, before.ifinunknownprotos, after.ifinunknownprotos, "ifInUnknownProtos");
    expect(IP_LENERR, before.ip.lenerr, after.ip.lenerr, "IP lenerr");
    expect(UDP_LENERR, before.udp.lenerr, after.udp.lenerr, "UDP lenerr");
    expect(UDP_CHKERR, before.udp.chkerr, after.udp.chkerr, "UDP chkerr");
    expect(UDP_DROP, before.udp.drop, after.udp.drop, "UDP drop");
    expect(UDP_INERR, before.udpinerrors, after.udpinerrors, "udpInErrors");
    ck_assert_msg(delivered.count == 0, "%s cut at %zu: delivered", c.name, cut);
    ck_assert_msg(sent().empty(), "%s cut at %zu: something was sent", c.name, cut);
    // Freed exactly once: every buffer is back, and a double free would
    // have stopped the program in the pool.
    ck_assert_uint_eq(oryn_stats.memp[MEMP_PBUF]->used, pbufs);
    ck_assert_uint_eq(oryn_stats.memp[MEMP_PBUF_POOL]->used, pool);
    ck_assert_uint_eq(oryn_stats.mem.used, heap);
    // Nothing claiming our own address got into the cache.
    eth_addr *mac;
    const ip4_addr_t *ip;
    ck_assert_int_eq(etharp_find_addr(nullptr, &kOurIp, &mac, &ip), -1);
}

// Each case whole and cut in two after every byte of its headers.
START_TEST(hostile_frame_dropped_counted_freed) {
    // Check supplies _i, which runs from 0 to kNumCases - 1, so a row added to the table is picked
    // up without further changes.
    const HostileCase &c = kCases[_i];
    // With a listener on the port, a count of zero deliveries says something about the frame.
    // Without one, a UDP datagram would fail to arrive whatever its contents.
    udp_pcb *pcb = listen_on(kPort);
    const std::vector<std::uint8_t> frame = c.frame();
    // An empty entry in the list stands for the uncut frame and becomes 0, the value that
    // run_hostile and expected_at read as whole.
    for (const auto &cuts : header_splits(frame, Layer::ethernet))
        run_hostile(c, frame, cuts.empty() ? 0 : cuts[0]);
    udp_remove(pcb);
}
END_TEST

// ---- UDP input that is accepted --------------------------------------------------

// Delivered whole and at every cut that leaves the headers viewed in place
// in the first pbuf (a cut inside the UDP header included), with the
// datagram's length; dropped at every other cut.
void delivered_at_every_split(const std::vector<std::uint8_t> &frame, std::uint16_t len) {
    // The length compared is what the callback sees, after the headers have been taken off:
    // payload {9, 8, 7} must arrive as 3 whatever the cut. The input call consumes p, so the
    // lambda does not free it.
    for_each_split(frame, Layer::ethernet, [&](pbuf *p, std::size_t cut, bool headers_whole) {
        delivered = {};
        ethernet_input(p, &nif);
        ck_assert_msg(delivered.count == (headers_whole ? 1 : 0), "cut %zu: delivered %d", cut,
                      delivered.count);
        if (headers_whole) ck_assert_uint_eq(delivered.len, len);
    });
}

START_TEST(udp_zero_checksum_accepted_over_ipv4) {
    listen_on(kPort);
    UdpSpec s = to_port({9, 8, 7});
    // Over IPv4, zero in this field means that the sender computed no checksum, so there is
    // nothing to verify. The IPv6 test below sends the same value and expects the opposite.
    s.udp_chksum = 0;
    delivered_at_every_split(udp_frame(s), 3);
}
END_TEST

// Short frames arrive padded to the Ethernet minimum of 60 bytes; the
// padding lies outside the IP datagram and must not trip the UDP length
// rule below.
START_TEST(udp_in_padded_minimum_frame_delivered) {
    listen_on(kPort);
    auto f = udp_frame(to_port({0x42}));
    // The frame is 14 + 20 + 8 + 1 = 43 bytes long, so the resize adds 17 bytes of padding. The
    // delivered length must still be 1, which shows that the padding was cut off before UDP handed
    // the data on.
    ck_assert_uint_lt(f.size(), 60);
    f.resize(60, 0);
    delivered_at_every_split(f, 1);
}
END_TEST

START_TEST(udp_length_shorter_than_datagram_is_dropped) {
    listen_on(kPort);
    delivered = {};
    const uint16_t lenerr = oryn_stats.udp.lenerr;
    // A valid short datagram followed, inside the IP datagram, by bytes that
    // the UDP length does not cover.
    auto ip = ip4_udp(to_port({1, 2, 3, 4}));
    // The UDP length stays 12 while the IP payload grows to 14. The total length must be raised to
    // 34 as well; otherwise the two extra bytes would count as link padding, as in the test above,
    // and the datagram would be accepted.
    ip.insert(ip.end(), {0xde, 0xad});
    put16(ip.data() + 2, static_cast<std::uint16_t>(ip.size()));
    ip[10] = ip[11] = 0;
    const std::uint16_t c = inet_chksum(ip.data(), 20);
    // The checksum is copied into the header as inet_chksum returns it, without a byte swap.
    std::memcpy(ip.data() + 10, &c, 2);
    Chains pkt_chains;
    pbuf *pkt = pkt_chains.make(eth_wrap(kOurMac, kPeerMac, ip));
    ethernet_input(pkt, &nif);
    ck_assert_int_eq(delivered.count, 0);
    ck_assert_uint_eq(oryn_stats.udp.lenerr, static_cast<uint16_t>(lenerr + 1));
}
END_TEST

// Over IPv6 a zero UDP checksum is not "no checksum" (RFC 8200 8.1). The
// IPv6 layer is not built yet, so the current datagram is set up by hand.
START_TEST(udp_zero_checksum_refused_over_ipv6) {
    udp_pcb *pcb = udp_new_ip_type(IPADDR_KIND_V6);
    ck_assert_int_eq(udp_bind(pcb, IP6_ADDR_ANY, kPort), ERR_OK);
    udp_recv(pcb, on_recv, nullptr);
    delivered = {};
    std::uint8_t fake_ip6_header[40] = {0x60};
    // udp_input takes the interface, the header and both addresses of the datagram from this
    // global record, not from its arguments, so the fields must be filled before the call.
    ip_data.cur_netif = &nif;
    ip_data.cur_input_netif = &nif;
    ip_data.cur_ip6_hdr = reinterpret_cast<const ip6_hdr *>(fake_ip6_header);
    ip_addr_set_zero_type(&ip_data.cur_src, IPADDR_KIND_V6);
    ip_addr_set_zero_type(&ip_data.cur_dest, IPADDR_KIND_V6);
    // The addresses become fe80::2 for the sender and fe80::1 for us. Each word is stored in
    // network order, and the words not set here remain zero from the calls above.
    ip_data.cur_src.u_addr.ip6.addr[0] = PP_HTONL(0xfe800000UL);
    ip_data.cur_src.u_addr.ip6.addr[3] = PP_HTONL(2);
    ip_data.cur_dest.u_addr.ip6.addr[0] = PP_HTONL(0xfe800000UL);
    ip_data.cur_dest.u_addr.ip6.addr[3] = PP_HTONL(1);
    // Written out byte by byte: source port 0x1388 = 5000, destination kPort, length 10 for 8
    // bytes of header and 2 of data, then the zero checksum under test. The length is right, so
    // only the checksum can cause the drop.
    std::vector<std::uint8_t> udp = {0x13, 0x88, kPort >> 8, kPort & 0xff, 0, 10, 0, 0, 1, 2};
    const auto chkerr = oryn_stats.udp.chkerr;
    Chains pkt_chains;
    pbuf *pkt = pkt_chains.make(udp);
    udp_input(pkt, &nif);
    // The record points at a header on this function's stack, so it is cleared before anything
    // else can use it.
    std::memset(&ip_data, 0, sizeof ip_data);
    ck_assert_int_eq(delivered.count, 0);
    ck_assert_uint_eq(oryn_stats.udp.chkerr, chkerr + 1);
}
END_TEST

START_TEST(udp_unbound_port_answered_with_port_unreachable) {
    eth_addr peer = kPeerMac;
    // With the peer's hardware address known beforehand, the answer leaves at once. Otherwise an
    // ARP request would be sent first and the ICMP message would wait, and the count of one sent
    // frame below would not mean the same.
    ck_assert_int_eq(etharp_add_static_entry(&kPeerIp, &peer), ERR_OK);
    const auto noports = oryn_stats.mib2.udpnoports;
    Chains pkt_chains;
    pbuf *pkt = pkt_chains.make(udp_frame(to_port({1, 2, 3})));
    ethernet_input(pkt, &nif);
    ck_assert_uint_eq(oryn_stats.mib2.udpnoports, noports + 1);
    ck_assert_uint_eq(sent().size(), 1);
    const Frame &f = sent()[0];
    ck_assert_uint_eq(f.type(), ETHTYPE_IP);
    ck_assert_mem_eq(f.dest(), kPeerMac.addr, 6);
    ck_assert_uint_eq(f.ip_proto(), 1);
    // The ICMP message starts behind a 20-byte IP header: byte 20 is its type and byte 21 its
    // code.
    ck_assert_uint_eq(f.payload()[20], 3); // destination unreachable
    ck_assert_uint_eq(f.payload()[21], 3); // port
    // The same answer, quote included, wherever the datagram is cut behind
    // its IPv4 header (inside the UDP header too); none when that is cut.
    // (The IP header differs by its identification.)
    auto icmp_of = [](const Frame &fr) { return Bytes(fr.payload() + 20, fr.data() + fr.size()); };
    // This has to be a copy. f refers to an element of sent(), which the loop below clears on its
    // first round.
    const Bytes answer = icmp_of(f);
    for_each_split(udp_frame(to_port({1, 2, 3})), Layer::ethernet,
                   [&](pbuf *p, std::size_t cut, bool headers_whole) {
                       sent().clear();
                       ethernet_input(p, &nif);
                       ck_assert_msg(sent().size() == (headers_whole ? 1u : 0u), "cut %zu", cut);
                       if (headers_whole)
                           ck_assert_msg(icmp_of(sent()[0]) == answer, "cut %zu", cut);
                   });
    // The same to the subnet broadcast gets nothing.
    sent().clear();
    UdpSpec s = to_port({1, 2, 3});
    s.dst = ip4(198, 18, 0, 255);
    Chains bc_chains;
    pbuf *bc = bc_chains.make(eth_wrap(ethbroadcast, kPeerMac, ip4_udp(s)));
    ethernet_input(bc, &nif);
    ck_assert_uint_eq(sent().size(), 0);
    ck_assert_int_eq(etharp_remove_static_entry(&kPeerIp), ERR_OK);
}
END_TEST

// etharp_input without an interface is an argument check: here it prints
// its line, returns, and the packet it was given is still freed.
void arp_input_without_netif(void *) {
    const auto pool = oryn_stats.memp[MEMP_PBUF_POOL]->used;
    // The 28 zero bytes are the size of a full ARP packet, so the missing interface is met without
    // a length error in its way.
    pbuf *p = to_pbuf(Bytes(28, 0), PBUF_LAYER_RAW);
    etharp_input(p, nullptr);
    std::printf(oryn_stats.memp[MEMP_PBUF_POOL]->used == pool ? "freed\n" : "leaked\n");
}

START_TEST(arp_input_without_netif_frees_the_packet) {
    // Starts out as true, so the test fails if run_in_child never reports how the call ended. The
    // function tells its result as printed text, which is why both the check's message and the
    // word freed are searched for in the output.
    bool aborted = true;
    const std::string out = run_in_child(arp_input_without_netif, nullptr, &aborted);
    ck_assert(!aborted);
    ck_assert(out.find("\"netif != NULL\" failed") != std::string::npos);
    ck_assert_msg(out.find("freed") != std::string::npos, "%s", out.c_str());
}
END_TEST

// Link-level broadcast and multicast destinations mark the packet.
START_TEST(link_level_destination_flags) {
    listen_on(kPort);
    // Only the Ethernet destination varies; the IP destination stays our own address, so the same
    // listener receives the datagram and can record the flags. The last row shows that a frame to
    // our own hardware address carries neither mark.
    struct Case {
        eth_addr dst;
        std::uint8_t flag;
    };
    const Case cases[] = {
        {ethbroadcast, PBUF_FL_LL_BCAST},
        {{{0x01, 0x00, 0x5e, 0x01, 0x02, 0x03}}, PBUF_FL_LL_MCAST},
        {{{0x33, 0x33, 0x00, 0x00, 0x00, 0x01}}, PBUF_FL_LL_MCAST},
        {kOurMac, 0},
    };
    for (const Case &c : cases) {
        const auto frame = eth_wrap(c.dst, kPeerMac, ip4_udp(to_port({5})));
        for_each_split(frame, Layer::ethernet, [&](pbuf *p, std::size_t, bool headers_whole) {
            delivered = {};
            ethernet_input(p, &nif);
            ck_assert_int_eq(delivered.count, headers_whole ? 1 : 0);
            if (headers_whole) {
                // The mask leaves out the other bits of p->flags, which this test makes no
                // statement about.
                ck_assert_uint_eq(delivered.flags & (PBUF_FL_LL_BCAST | PBUF_FL_LL_MCAST), c.flag);
            }
        });
    }
}
END_TEST

// ---- the resolver ----------------------------------------------------------------

void send_to(ip4_addr_t to, std::uint16_t len = 8) {
    pbuf *p = pbuf_alloc(PBUF_LAYER_IP, len, PBUF_HEAP);
    ck_assert_ptr_nonnull(p);
    std::memset(p->payload, 0, len);
    etharp_output(&nif, p, &to);
    pbuf_free(p);
}

int requests_sent() {
    int n = 0;
    // Adds 1 for each match. The type is tested first, so the opcode is read only from ARP frames.
    for (const Frame &f : sent())
        n += f.type() == ETHTYPE_ARP && f.arp_opcode() == ARP_REQUEST;
    return n;
}

START_TEST(arp_unanswered_neighbour_expires) {
    // The first request leaves with the packet, and ticks 1 to 4 send one more each, giving 2, 3,
    // 4 and 5 in total. The fifth tick sends nothing and drops the entry, so the total stays at 5.
    send_to(kPeerIp);
    ck_assert_int_eq(requests_sent(), 1);
    for (int t = 1; t <= 4; t++) {
        etharp_tmr();
        ck_assert_int_eq(requests_sent(), 1 + t);
    }
    // This reads the heap and not the buffer pool, because send_to allocates there; the drop after
    // the last tick is the release of the waiting packet.
    const auto pool = oryn_stats.mem.used;
    etharp_tmr(); // age 5: the entry and its waiting packet go
    ck_assert_int_eq(requests_sent(), 5);
    ck_assert_uint_lt(oryn_stats.mem.used, pool);
    // A reply now creates nothing (not addressed to us: only refresh).
    Chains r_chains;
    pbuf *r = r_chains.make(
        arp_frame(ARP_REPLY, kOurMac, kPeerMac, kPeerIp, kOurMac, ip4(198, 18, 0, 9)));
    ethernet_input(r, &nif);
    eth_addr *mac;
    const ip4_addr_t *ip;
    ck_assert_int_eq(etharp_find_addr(&nif, &kPeerIp, &mac, &ip), -1);
}
END_TEST

START_TEST(arp_second_waiting_packet_replaces_first_without_queue_pool) {
    send_to(kPeerIp, 8);
    send_to(kPeerIp, 12);
    ck_assert_int_eq(requests_sent(), 1); // the second send does not ask again
    sent().clear();
    Chains r_chains;
    pbuf *r = r_chains.make(arp_frame(ARP_REPLY, kOurMac, kPeerMac, kPeerIp, kOurMac, kOurIp));
    ethernet_input(r, &nif);
    // Only one waiting packet comes out once the address is known, and its length of 12 identifies
    // it as the second. The earlier one of 8 bytes is gone.
    ck_assert_uint_eq(sent().size(), 1);
    ck_assert_uint_eq(sent()[0].payload_len(), 12);
}
END_TEST

START_TEST(arp_requests_for_us_and_for_others) {
    eth_addr *mac;
    const ip4_addr_t *ip;
    // For another host: the unknown sender is not cached, nothing is sent.
    Chains other_chains;
    pbuf *other = other_chains.make(
        arp_frame(ARP_REQUEST, ethbroadcast, kPeerMac, kPeerIp, ethzero, ip4(198, 18, 0, 50)));
    ethernet_input(other, &nif);
    ck_assert_int_eq(etharp_find_addr(&nif, &kPeerIp, &mac, &ip), -1);
    ck_assert_uint_eq(sent().size(), 0);
    // For us: cached and answered to the sender.
    Chains mine_chains;
    pbuf *mine =
        mine_chains.make(arp_frame(ARP_REQUEST, ethbroadcast, kPeerMac, kPeerIp, ethzero, kOurIp));
    ethernet_input(mine, &nif);
    ck_assert_int_ge(etharp_find_addr(&nif, &kPeerIp, &mac, &ip), 0);
    ck_assert_mem_eq(mac->addr, kPeerMac.addr, 6);
    ck_assert_uint_eq(sent().size(), 1);
    ck_assert_uint_eq(sent()[0].arp_opcode(), ARP_REPLY);
    ck_assert_mem_eq(sent()[0].dest(), kPeerMac.addr, 6);
    ck_assert_uint_eq(sent()[0].arp_target_ip(), kPeerIp.addr);
    ck_assert_uint_eq(sent()[0].arp_sender_ip(), kOurIp.addr);
    // A request for another host from a cached sender refreshes its MAC.
    const eth_addr moved = mac_of(0x43);
    Chains refresh_chains;
    pbuf *refresh = refresh_chains.make(
        arp_frame(ARP_REQUEST, ethbroadcast, moved, kPeerIp, ethzero, ip4(198, 18, 0, 50)));
    ethernet_input(refresh, &nif);
    ck_assert_int_ge(etharp_find_addr(&nif, &kPeerIp, &mac, &ip), 0);
    ck_assert_mem_eq(mac->addr, moved.addr, 6);
    // Without an address the interface answers nothing.
    sent().clear();
    ip4_addr_t none = ip4(0, 0, 0, 0);
    netif_set_ipaddr(&nif, &none);
    Chains unconf_chains;
    pbuf *unconf = unconf_chains.make(
        arp_frame(ARP_REQUEST, ethbroadcast, kPeerMac, kPeerIp, ethzero, ip4(0, 0, 0, 0)));
    ethernet_input(unconf, &nif);
    ck_assert_uint_eq(sent().size(), 0);
}
END_TEST

START_TEST(arp_refresh_of_entry_in_use) {
    Chains r_chains;
    pbuf *r =
        r_chains.make(arp_frame(ARP_REQUEST, ethbroadcast, kPeerMac, kPeerIp, ethzero, kOurIp));
    ethernet_input(r, &nif);
    // Age is counted in timer ticks from the request that created the entry, so the numbers in
    // this test are sums: 270, then 2 more to 272, then 13 more to 285. Changing one loop shifts
    // the later stages as well.
    for (int i = 0; i < 270; i++)
        etharp_tmr();
    sent().clear();
    send_to(kPeerIp); // age 270: one unicast request, then the packet
    ck_assert_uint_eq(sent().size(), 2);
    ck_assert_uint_eq(sent()[0].arp_opcode(), ARP_REQUEST);
    ck_assert_mem_eq(sent()[0].dest(), kPeerMac.addr, 6);
    ck_assert_uint_eq(sent()[1].type(), ETHTYPE_IP);
    sent().clear();
    send_to(kPeerIp); // already asked: no second request
    // The one frame is the packet itself, sent straight to the cached address while the refresh is
    // still open.
    ck_assert_uint_eq(sent().size(), 1);
    etharp_tmr();
    etharp_tmr(); // plain stable again at 272: the next use asks again
    sent().clear();
    send_to(kPeerIp);
    ck_assert_int_eq(requests_sent(), 1);
    // These ticks also outlast the request sent at 272, so the next use is free to ask again.
    for (int i = 0; i < 13; i++)
        etharp_tmr(); // 285: broadcast from here
    sent().clear();
    send_to(kPeerIp);
    ck_assert_int_eq(requests_sent(), 1);
    ck_assert_mem_eq(sent()[0].dest(), ethbroadcast.addr, 6);
}
END_TEST

START_TEST(arp_output_multicast_and_broadcast_without_resolution) {
    send_to(ip4(224, 1, 2, 3));
    send_to(ip4(239, 129, 2, 3)); // the top bit of the second byte is not mapped
    send_to(ip4(255, 255, 255, 255));
    send_to(ip4(198, 18, 0, 255));
    ck_assert_uint_eq(sent().size(), 4);
    const std::uint8_t m1[6] = {0x01, 0x00, 0x5e, 0x01, 0x02, 0x03};
    ck_assert_mem_eq(sent()[0].dest(), m1, 6);
    ck_assert_mem_eq(sent()[1].dest(), m1, 6);
    ck_assert_mem_eq(sent()[2].dest(), ethbroadcast.addr, 6);
    ck_assert_mem_eq(sent()[3].dest(), ethbroadcast.addr, 6);
    ck_assert_int_eq(requests_sent(), 0);
    // Off-link goes to the gateway; the request asks for it.
    sent().clear();
    send_to(ip4(10, 1, 1, 1));
    ck_assert_int_eq(requests_sent(), 1);
    ck_assert_uint_eq(sent()[0].arp_target_ip(), ip4(198, 18, 0, 254).addr);
    // Without a gateway there is no next hop.
    ip4_addr_t zero = ip4(0, 0, 0, 0);
    netif_set_gw(&nif, &zero);
    pbuf *p = pbuf_alloc(PBUF_LAYER_IP, 8, PBUF_HEAP);
    ip4_addr_t far = ip4(10, 1, 1, 2);
    ck_assert_int_eq(etharp_output(&nif, p, &far), ERR_ROUTE);
    // etharp_output does not take the packet over, even when it fails, so the caller still has to
    // free it.
    pbuf_free(p);
}
END_TEST

// IPv6 over Ethernet: a multicast next hop goes to 33:33 and the group's
// last four bytes, without neighbour discovery, as type 0x86DD.
START_TEST(ethip6_output_multicast_maps_to_33_33) {
    struct Case {
        std::uint8_t group[16];
        std::uint8_t mac[6];
    };
    // Group ff02::1 ends in 00 00 00 01 and ff02::1:ff12:3456 in ff 12 34 56; those bytes follow
    // 33:33 unchanged.
    const Case cases[] = {
        {{0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01}, {0x33, 0x33, 0, 0, 0, 0x01}},
        {{0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01, 0xff, 0x12, 0x34, 0x56},
         {0x33, 0x33, 0xff, 0x12, 0x34, 0x56}},
    };
    for (const Case &c : cases) {
        sent().clear();
        ip6_addr_t dst{};
        std::memcpy(dst.addr, c.group, 16);
        pbuf *p = pbuf_alloc(PBUF_LAYER_IP, 40, PBUF_HEAP);
        ck_assert_ptr_nonnull(p);
        std::memset(p->payload, 0x60, 40);
        ck_assert_int_eq(ethip6_output(&nif, p, &dst), ERR_OK);
        pbuf_free(p);
        ck_assert_uint_eq(sent().size(), 1);
        ck_assert_uint_eq(sent()[0].type(), ETHTYPE_IPV6);
        ck_assert_mem_eq(sent()[0].dest(), c.mac, 6);
        ck_assert_mem_eq(sent()[0].src(), kOurMac.addr, 6);
        ck_assert_uint_eq(sent()[0].payload_len(), 40);
    }
}
END_TEST

// ---- UDP demultiplexing ----------------------------------------------------------

START_TEST(udp_connected_match_moves_to_head_then_hits_cache) {
    udp_pcb *a = listen_on(kPort);
    udp_pcb *c = udp_new();
    udp_recv(c, on_recv, nullptr);
    ck_assert_int_eq(udp_bind(c, IP4_ADDR_ANY, kPort + 1), ERR_OK);
    ip_addr_t peer;
    ip_addr_copy_from_ip4(peer, kPeerIp);
    // The remote port must be 5000, the source port that to_port puts in the datagram, or the
    // connected block would not match.
    ck_assert_int_eq(udp_connect(c, &peer, 5000), ERR_OK);
    udp_pcb *b = listen_on(kPort + 2); // now b, c, a
    ck_assert_ptr_eq(udp_pcbs, b);
    UdpSpec s = to_port({1});
    // Addressed to c, which is in the middle of the list b, c, a. The first datagram is found by
    // searching and moves c to the front, giving c, b, a without a cache hit. The second finds c
    // at the head, and that is what the counter records.
    s.dport = kPort + 1;
    const auto hits = oryn_stats.udp.cachehit;
    Chains p1_chains;
    pbuf *p1 = p1_chains.make(udp_frame(s));
    ethernet_input(p1, &nif);
    ck_assert_ptr_eq(udp_pcbs, c);
    ck_assert_ptr_eq(c->next, b);
    ck_assert_ptr_eq(b->next, a);
    ck_assert_uint_eq(oryn_stats.udp.cachehit, hits);
    Chains p2_chains;
    pbuf *p2 = p2_chains.make(udp_frame(s));
    ethernet_input(p2, &nif);
    ck_assert_uint_eq(oryn_stats.udp.cachehit, hits + 1);
}
END_TEST

START_TEST(udp_specific_address_preferred_and_reuse_copies) {
    udp_pcb *any = udp_new();
    udp_pcb *specific = udp_new();
    // Both blocks need the option before they are bound, as they share one port.
    ip_set_option(any, PCB_OPT_REUSEADDR);
    ip_set_option(specific, PCB_OPT_REUSEADDR);
    // The specific block is bound first and so ends up behind the other on the list. That it still
    // wins the unicast shows that the choice follows the address and not the list position.
    ck_assert_int_eq(udp_bind(specific, netif_ip_addr4(&nif), kPort), ERR_OK);
    ck_assert_int_eq(udp_bind(any, IP4_ADDR_ANY, kPort), ERR_OK); // any first on the list
    Delivery got_any, got_specific;
    udp_recv(
        any,
        [](void *arg, udp_pcb *, pbuf *p, const ip_addr_t *, std::uint16_t) {
            static_cast<Delivery *>(arg)->count++;
            pbuf_free(p);
        },
        &got_any);
    udp_recv(
        specific,
        [](void *arg, udp_pcb *, pbuf *p, const ip_addr_t *, std::uint16_t) {
            static_cast<Delivery *>(arg)->count++;
            pbuf_free(p);
        },
        &got_specific);
    Chains uni_chains;
    pbuf *uni = uni_chains.make(udp_frame(to_port({1})));
    ethernet_input(uni, &nif);
    ck_assert_int_eq(got_specific.count, 1); // the specific block wins a unicast
    ck_assert_int_eq(got_any.count, 0);
    UdpSpec s = to_port({1});
    s.dst = ip4(198, 18, 0, 255);
    Chains bc_chains;
    pbuf *bc = bc_chains.make(eth_wrap(ethbroadcast, kPeerMac, ip4_udp(s)));
    ethernet_input(bc, &nif);
    ck_assert_int_eq(got_specific.count, 2); // both listeners get the broadcast
    ck_assert_int_eq(got_any.count, 1);
    // The broadcast reaches two callbacks, and each frees the buffer it is given. A pool count of
    // zero shows that neither the datagram nor a duplicate made for the second listener is left
    // over.
    ck_assert_uint_eq(oryn_stats.memp[MEMP_PBUF_POOL]->used, 0);
}
END_TEST

// ---- UDP output ------------------------------------------------------------------

START_TEST(udp_send_source_checks_and_checksum) {
    eth_addr peer = kPeerMac;
    ck_assert_int_eq(etharp_add_static_entry(&kPeerIp, &peer), ERR_OK);
    ip_addr_t dst;
    ip_addr_copy_from_ip4(dst, kPeerIp);
    udp_pcb *pcb = udp_new();
    ip_addr_t other;
    // An address that the interface does not own. Sending through that interface must fail with
    // ERR_ROUTE, and the later count of one sent frame also confirms that nothing left on this
    // attempt.
    ip_addr_set_ip4_u32(&other, ip4(1, 2, 3, 4).addr);
    ck_assert_int_eq(udp_bind(pcb, &other, 4000), ERR_OK);
    pbuf *p = pbuf_alloc(PBUF_LAYER_TRANSPORT, 5, PBUF_HEAP);
    std::memcpy(p->payload, "hello", 5);
    ck_assert_int_eq(udp_sendto_if(pcb, p, &dst, 53, &nif), ERR_ROUTE);
    ck_assert_int_eq(udp_bind(pcb, IP4_ADDR_ANY, 4000), ERR_OK);
    // The same buffer is sent again: the refused call left it with the caller and its payload
    // intact.
    ck_assert_int_eq(udp_sendto(pcb, p, &dst, 53), ERR_OK);
    pbuf_free(p);
    ck_assert_uint_eq(sent().size(), 1);
    // What left is a datagram a receiver accepts: its checksum is valid.
    const Frame &f = sent()[0];
    // Copied, because sent() is cleared further down while these bytes are still needed. UDP
    // starts at offset 20, with the ports at 20 and 22, the length 8 + 5 = 13 at 24 and the
    // checksum at 26.
    std::vector<std::uint8_t> back(f.payload(), f.payload() + f.payload_len());
    ck_assert_uint_eq(back.size(), 20 + 8 + 5);
    ck_assert_uint_eq(be16(back.data() + 20), 4000);
    ck_assert_uint_eq(be16(back.data() + 22), 53);
    ck_assert_uint_eq(be16(back.data() + 24), 13);
    UdpSpec again{kOurIp, kPeerIp, 4000, 53, {'h', 'e', 'l', 'l', 'o'}};
    // The expected checksum comes from the test's own packet builder, given the same addresses,
    // ports and payload, and not from the stack's output.
    ck_assert_uint_eq(be16(back.data() + 26), be16(ip4_udp(again).data() + 26));
    // The caller's checksum of the payload gives the same checksum.
    sent().clear();
    pbuf *q = pbuf_alloc(PBUF_LAYER_TRANSPORT, 5, PBUF_HEAP);
    // inet_chksum returns the complement of the sum. The call wants the plain sum of the payload,
    // so the complement is undone here.
    const std::uint16_t sum = static_cast<std::uint16_t>(~inet_chksum("hello", 5));
    std::memcpy(q->payload, "hello", 5);
    ck_assert_int_eq(udp_sendto_chksum(pcb, q, &dst, 53, 1, sum), ERR_OK);
    pbuf_free(q);
    ck_assert_uint_eq(sent().size(), 1);
    ck_assert_uint_eq(be16(sent()[0].payload() + 26), be16(back.data() + 26));
    ck_assert_int_eq(etharp_remove_static_entry(&kPeerIp), ERR_OK);
}
END_TEST

// Automatic ports run through 49152..65535 one by one and wrap from 65535
// to 49152; rebinding one block with port 0 steps the counter once.
START_TEST(udp_automatic_ports_wrap) {
    udp_pcb *pcb = udp_new();
    ck_assert_int_eq(udp_bind(pcb, nullptr, 0), ERR_OK);
    bool wrapped = false;
    // The range holds 65535 - 49152 + 1 = 16384 ports. That many rounds are enough to meet 65535
    // whatever port the first bind returned.
    for (int i = 0; i < 16384 && !wrapped; i++) {
        const std::uint16_t prev = pcb->local_port;
        ck_assert_uint_ge(prev, UDP_LOCAL_PORT_RANGE_START);
        ck_assert_int_eq(udp_bind(pcb, nullptr, 0), ERR_OK);
        if (prev == 0xFFFF) {
            ck_assert_uint_eq(pcb->local_port, UDP_LOCAL_PORT_RANGE_START);
            wrapped = true;
        } else {
            ck_assert_uint_eq(pcb->local_port, prev + 1);
        }
    }
    ck_assert(wrapped);
    // A port in use is skipped.
    udp_pcb *other = udp_new();
    // After the wrap pcb has port 49152, so this takes 49153 and the next automatic bind must pass
    // over it to 49154, two above the former port.
    ck_assert_int_eq(udp_bind(other, nullptr, static_cast<std::uint16_t>(pcb->local_port + 1)),
                     ERR_OK);
    const std::uint16_t before = pcb->local_port;
    ck_assert_int_eq(udp_bind(pcb, nullptr, 0), ERR_OK);
    ck_assert_uint_eq(pcb->local_port, before + 2);
}
END_TEST

START_TEST(udp_address_change_rebinds) {
    udp_pcb *pcb = udp_new();
    ck_assert_int_eq(udp_bind(pcb, netif_ip_addr4(&nif), kPort), ERR_OK);
    ip4_addr_t moved = ip4(198, 18, 0, 77);
    // The block is never rebound by hand: changing the interface address must by itself move
    // local_ip from the old address to the new one.
    netif_set_ipaddr(&nif, &moved);
    ck_assert_uint_eq(ip_2_ip4(&pcb->local_ip)->addr, moved.addr);
    // A copy, so that the argument does not alias the very field whose value is checked after the
    // call.
    ip_addr_t old = pcb->local_ip;
    udp_netif_ip_addr_changed(&old, nullptr); // going away: stays bound
    ck_assert_uint_eq(ip_2_ip4(&pcb->local_ip)->addr, moved.addr);
}
END_TEST

Suite *make_suite() {
    Suite *s = suite_create("eth_udp_input");
    TCase *hostile = tcase_create("hostile");
    tcase_add_checked_fixture(hostile, setup, remove_interface);
    // Runs the test once per table row, with the fixture around each run, so a failure in one row
    // leaves the others to be tested.
    tcase_add_loop_test(hostile, hostile_frame_dropped_counted_freed, 0, kNumCases);
    suite_add_tcase(s, hostile);

    TCase *tc = tcase_create("behaviour");
    // A test runs only if it is added here; defining it with START_TEST is not enough.
    tcase_add_checked_fixture(tc, setup, remove_interface);
    tcase_add_test(tc, udp_zero_checksum_accepted_over_ipv4);
    tcase_add_test(tc, udp_in_padded_minimum_frame_delivered);
    tcase_add_test(tc, udp_length_shorter_than_datagram_is_dropped);
    tcase_add_test(tc, udp_zero_checksum_refused_over_ipv6);
    tcase_add_test(tc, udp_unbound_port_answered_with_port_unreachable);
    tcase_add_test(tc, arp_input_without_netif_frees_the_packet);
    tcase_add_test(tc, link_level_destination_flags);
    tcase_add_test(tc, arp_unanswered_neighbour_expires);
    tcase_add_test(tc, arp_second_waiting_packet_replaces_first_without_queue_pool);
    tcase_add_test(tc, arp_requests_for_us_and_for_others);
    tcase_add_test(tc, arp_refresh_of_entry_in_use);
    tcase_add_test(tc, arp_output_multicast_and_broadcast_without_resolution);
    tcase_add_test(tc, ethip6_output_multicast_maps_to_33_33);
    tcase_add_test(tc, udp_connected_match_moves_to_head_then_hits_cache);
    tcase_add_test(tc, udp_specific_address_preferred_and_reuse_copies);
    tcase_add_test(tc, udp_send_source_checks_and_checksum);
    tcase_add_test(tc, udp_automatic_ports_wrap);
    tcase_add_test(tc, udp_address_change_rebinds);
    suite_add_tcase(s, tc);
    return s;
}

// Constructed before main starts, it hands make_suite to the registry from which main runs the
// suites, so nothing else has to name this one.
SuiteRegistrar reg(make_suite);

} // namespace
