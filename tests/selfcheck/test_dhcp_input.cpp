// The DHCP client against bad and odd server replies: a table in which
// every row is fed whole and cut in two at every byte of its frame, in
// buffers of exactly their size, and must leave the same state, timers and
// interface addresses every time, with no block left behind. Then the
// behaviours around it: a server that always NAKs, rebinding to another
// server, lease times that must not wrap, and conflict detection's
// lifecycle inside the client.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "dhcp_kit.hpp"
#include "oryn/acd.h"
#include "oryn/dhcp.h"
#include "oryn/ethernet.h"
#include "oryn/memp.h"
#include "oryn/netif.h"
#include "oryn/pbuf.h"
#include "oryn/stats.h"
#include "packet_kit.hpp"
#include "test_registry.h"

namespace {

using namespace kit;
using namespace kit::dhcpk;

// Drives one DHCP client on one static test interface by handing it hand-built Ethernet frames and
// reading back what it transmits. A case brings the client to a known state, clears the transmit
// log, feeds a frame or runs a timer, then checks the client's record, the interface addresses and
// the decoded messages. Replies take their transaction id from the live client, so they have to be
// built after it starts and just before they are fed. The client record and interface are shared
// by the helpers and last until remove_interface(), which must close a run before another adds the
// interface again.
TestNetif test_if;
netif &nif = test_if.nif;

// Looked up afresh at each call instead of being kept in a variable, because cleanup frees the
// record and the table's next run gets another one. Use it only between dhcp_start() and
// dhcp_cleanup().
dhcp *client() {
    return netif_dhcp_data(&nif);
}

// Decodes the DHCP messages from all frames logged since test_if.sent was last cleared. Tests
// therefore clear the log just before the step they measure, or start-up messages would be counted
// too.
std::vector<Sent> messages() {
    return dhcp_messages(test_if.sent);
}

// ethernet_input() takes over the buffer: nothing here frees it afterwards, and the table's check
// for leftover blocks relies on that. The null check makes a failed allocation show up as such and
// not as a frame the client ignored.
void feed(pbuf *p) {
    ck_assert_ptr_nonnull(p);
    ethernet_input(p, &nif);
}
// Goes through the overload above, so the null check covers frames given as bytes as well.
void feed(const Bytes &f) {
    feed(to_pbuf(f, PBUF_LAYER_RAW));
}

// A correct reply for the transaction now running. The id is copied at the time of the call, so a
// reply kept across a new DISCOVER could carry an old id and be dropped, as the row "xid off by
// one" shows.
Reply reply_for(std::uint8_t type, std::uint32_t lease = 3600) {
    Reply r;
    r.xid = client()->xid;
    r.options = server_options(type, lease);
    return r;
}

// Heap bytes and pool elements in use.
struct Usage {
    // The heap figure catches bytes that were not returned, the vector does the same per pool, so
    // a leak in one pool cannot be hidden by a surplus in another.
    std::uint32_t heap;
    std::vector<std::uint32_t> pools;
    static Usage now() {
        Usage u{static_cast<std::uint32_t>(oryn_stats.mem.used), {}};
        // One entry per pool in index order, which is what lets two snapshots be compared element
        // by element.
        for (int i = 0; i < MEMP_MAX; i++)
            u.pools.push_back(oryn_stats.memp[i]->used);
        return u;
    }
    // Memberwise: equal heap use and an equal count in every pool. A single element still held
    // makes the snapshots differ.
    bool operator==(const Usage &) const = default;
};

// Listed in the order the client passes through them. bring_to() walks the same path and returns
// early at the state asked for.
enum class Start { selecting, requesting, bound };

// Starts with address, mask and gateway all zero, so any nonzero address seen later was installed
// by the client. The "address installed" check in check_row() depends on this.
void add_interface() {
    ck_assert_ptr_nonnull(test_if.add(ip4(0, 0, 0, 0), ip4(0, 0, 0, 0), ip4(0, 0, 0, 0)));
    // Server at a known MAC, so unicast messages leave at once.
}

// The client is stopped and its record freed while the interface still exists, since both calls
// reach the record through the interface; only then is the interface removed. Both logs are
// emptied last, so frames sent during shutdown do not leak into the next run. client() must not be
// used after this.
void remove_interface() {
    dhcp_stop(&nif);
    dhcp_cleanup(&nif);
    netif_remove(&nif);
    test_if.sent.clear();
    sent().clear();
}

// The client brought to `start` by a well-behaved server, without conflict
// detection (its own cases are below).
void bring_to(Start start) {
    // Off only while the client starts. The switch is back on before the ACK arrives, and the
    // client is still expected to go straight to BOUND, so what counts is the setting at
    // dhcp_start(). Moving the second call above dhcp_start() would make the ACK lead to
    // ADDR_CHECK instead.
    dhcp_set_addr_check(0);
    add_interface();
    ck_assert_int_eq(dhcp_start(&nif), ERR_OK);
    dhcp_set_addr_check(1);
    if (start == Start::selecting) return;
    // Each step is asserted before the next, so a broken handshake fails here and is not blamed on
    // the case that follows.
    feed(frame(reply_for(DHCP_OFFER)));
    ck_assert_int_eq(client()->state, DHCP_STATE_REQUESTING);
    if (start == Start::requesting) return;
    feed(frame(reply_for(DHCP_ACK)));
    ck_assert_int_eq(client()->state, DHCP_STATE_BOUND);
    // Teaches the ARP cache the server's hardware address. Without it a unicast renewal would
    // first wait for address resolution and would be missing from the log when a test looks for
    // it.
    feed(arp_frame(ARP_REPLY, kClientMac, kServerMac, kServer, kClientMac, kOffered));
}

// ---- the table ----------------------------------------------------------------

enum class Outcome {
    // The outcome decides which checks check_row() makes. Both refusals need a counter in their
    // row; the other three leave it null because it is not read for them.
    dropped, // counted in `counter`, state and addresses unchanged, nothing sent
    ignored, // well-formed but not acted on: same, counted as ignored
    offered, // a REQUEST went out for the offer
    bound,   // bound to kOffered with `gw` and `dns`
    nak,     // addresses cleared, DISCOVER at once
};

// Rows are written positionally, so the order of these fields matters and a new one belongs at the
// end with a default. A row that names only its outcome expects the values of the ordinary reply:
// kRouter, kDns1 and the ticks of a 3600 s lease.
struct Row {
    const char *name;
    Start start;
    std::uint8_t type; // the reply's message type before bending
    // A plain function pointer, so the lambdas in the table cannot capture anything. It edits an
    // otherwise correct reply after the transaction id is filled in, which is how a row can spoil
    // the id itself.
    void (*bend)(Reply &);
    Outcome outcome;
    // Pointer to a member of dhcp_stats, naming the one counter that must rise by exactly one. It
    // is dereferenced for dropped and ignored rows, so those must set it.
    std::uint32_t dhcp_stats::*counter = nullptr;
    ip4_addr_t gw = kRouter;
    ip4_addr_t dns0 = kDns1;
    // Coarse ticks expected when bound: lease, T1, T2 (0 none).
    std::uint16_t t0 = 60, t1 = 30, t2 = 53;
};

// Option helpers for the rows.
Bytes ack_with(std::initializer_list<Bytes> extra, std::uint8_t type = DHCP_ACK) {
    // Message type comes first and takes 3 bytes (code, length, value), then the server id's code
    // and length at 3 and 4, so the server's address lies at bytes 5 to 8. Rows that overwrite
    // options[5] depend on this order. No end marker is added: some rows need the area to stop in
    // the middle of an option.
    Bytes o = cat(
        {opt(DHCP_OPTION_MESSAGE_TYPE, {type}), opt(DHCP_OPTION_SERVER_ID, addr_bytes(kServer))});
    for (const Bytes &e : extra)
        o.insert(o.end(), e.begin(), e.end());
    return o;
}
Bytes mask_opt() {
    return opt(DHCP_OPTION_SUBNET_MASK, addr_bytes(kMask));
}
Bytes lease_opt(std::uint32_t s) {
    return opt(DHCP_OPTION_LEASE_TIME, be32(s));
}
// Packs the addresses into one option, so its length is 4 times their number: two servers give 8.
// A wrong length such as 6 cannot be made this way, and the rows that need one call opt()
// directly.
Bytes dns_opt(std::initializer_list<ip4_addr_t> servers) {
    Bytes v;
    for (ip4_addr_t a : servers) {
        const Bytes b = addr_bytes(a);
        v.insert(v.end(), b.begin(), b.end());
    }
    return opt(DHCP_OPTION_DNS_SERVER, v);
}
Bytes router_opt(ip4_addr_t a) {
    return opt(DHCP_OPTION_ROUTER, addr_bytes(a));
}
// A well-formed ACK's options with one option replaced by raw bytes.
Bytes ack_plus(const Bytes &raw) {
    // The raw bytes follow a complete set of good options and precede the end marker. An option
    // repeated in them is thus the second of its kind, which lets the rows show that a later
    // router is passed over while a later server id of the wrong length still spoils the reply.
    return cat({ack_with({lease_opt(3600), mask_opt(), router_opt(kRouter), dns_opt({kDns1})}), raw,
                end_opt()});
}
// Expected ticks are minutes rounded to the nearest. For 3600 s the lease is 60, T1 is half of it,
// 30, and T2 is seven eighths, 3150 s or 52.5 minutes, so 53. Given T1 1000 and T2 2000, the ticks
// are 17 and 33. T1 3000 above T2 2000 falls back to half of T2, 1000 s, hence 17 again. The
// longest finite lease is capped at 65535, with T2 and T1 kept below it at 65534 and 65533.
void leases(Reply &r, std::uint32_t lease, int t1, int t2) {
    r.options = ack_with({lease_opt(lease), mask_opt(), router_opt(kRouter), dns_opt({kDns1})});
    // -1: left out; -2: 0xFFFFFFFF.
    const auto secs = [](int t) { return t == -2 ? 0xFFFFFFFFu : static_cast<std::uint32_t>(t); };
    // T1 and T2 are added after the lease and independently of each other, so a row can give one
    // and leave the other to its default, as "T2 above the lease" does.
    if (t1 != -1) {
        const Bytes o = opt(DHCP_OPTION_T1, be32(secs(t1)));
        r.options.insert(r.options.end(), o.begin(), o.end());
    }
    if (t2 != -1) {
        const Bytes o = opt(DHCP_OPTION_T2, be32(secs(t2)));
        r.options.insert(r.options.end(), o.begin(), o.end());
    }
    // The end marker goes in last, because a parser stops there and would miss T1 and T2 placed
    // behind it.
    r.options.push_back(DHCP_OPTION_END);
}

// Short names keep a table row on one line. A refused reply is counted by reason: length, header
// field, option format, or a well-formed option or address with an unusable value. The last
// counter is for replies that are valid but not for this client or state.
constexpr std::uint32_t dhcp_stats::*kLen = &dhcp_stats::lenerr;
constexpr std::uint32_t dhcp_stats::*kProt = &dhcp_stats::proterr;
constexpr std::uint32_t dhcp_stats::*kOpt = &dhcp_stats::opterr;
constexpr std::uint32_t dhcp_stats::*kVal = &dhcp_stats::valerr;
constexpr std::uint32_t dhcp_stats::*kIgn = &dhcp_stats::ignored;
// Expected gateway or DNS server when the offered one is refused. The reply still binds in those
// rows; just the bad value is left at zero.
const ip4_addr_t kNone = ip4(0, 0, 0, 0);
// Most rows start here because this is where an ACK or NAK from the chosen server takes effect. In
// the selecting state an ACK is ignored, as the last row checks.
constexpr Start R = Start::requesting;
constexpr Start S = Start::selecting;

// clang-format off
const Row kRows[] = {
    // Every header field wrong in turn.
    {"op is a request", R, DHCP_ACK, [](Reply &r) { r.op = 1; }, Outcome::dropped, kProt},
    {"htype not Ethernet", R, DHCP_ACK, [](Reply &r) { r.htype = 6; }, Outcome::dropped, kProt},
    {"hlen 16", R, DHCP_ACK, [](Reply &r) { r.hlen = 16; }, Outcome::dropped, kProt},
    {"xid off by one", R, DHCP_ACK, [](Reply &r) { r.xid++; }, Outcome::dropped, kProt},
    {"chaddr first byte", R, DHCP_ACK, [](Reply &r) { r.chaddr.addr[0] ^= 1; }, Outcome::dropped, kProt},
    {"chaddr last byte", R, DHCP_ACK, [](Reply &r) { r.chaddr.addr[5] ^= 0x80; }, Outcome::dropped, kProt},
    {"no magic cookie", R, DHCP_ACK, [](Reply &r) { r.cookie = false; }, Outcome::dropped, kProt},
    {"43 bytes", R, DHCP_ACK, [](Reply &r) { r.length = 43; }, Outcome::dropped, kLen},
    {"fixed part only", R, DHCP_ACK, [](Reply &r) { r.length = 236; }, Outcome::dropped, kLen},
    {"cookie, no options", R, DHCP_ACK, [](Reply &r) { r.options = {}; }, Outcome::dropped, kOpt},
    {"no message type", R, DHCP_ACK, [](Reply &r) { r.options = cat({opt(DHCP_OPTION_SERVER_ID, addr_bytes(kServer)), end_opt()}); }, Outcome::dropped, kOpt},
    // Options that overrun their area or have the wrong length.
    {"lease runs past the end", R, DHCP_ACK, [](Reply &r) { r.options = ack_with({Bytes{DHCP_OPTION_LEASE_TIME, 4, 0, 0}}); }, Outcome::dropped, kOpt},
    {"code without length", R, DHCP_ACK, [](Reply &r) { r.options = ack_with({Bytes{DHCP_OPTION_ROUTER}}); }, Outcome::dropped, kOpt},
    {"unknown option past the end", R, DHCP_ACK, [](Reply &r) { r.options = ack_with({Bytes{200, 10, 1, 2}}); }, Outcome::dropped, kOpt},
    {"message type length 2", R, DHCP_ACK, [](Reply &r) { r.options = cat({opt(DHCP_OPTION_MESSAGE_TYPE, {DHCP_ACK, 0}), end_opt()}); }, Outcome::dropped, kOpt},
    {"repeated server id of length 3", R, DHCP_ACK, [](Reply &r) { r.options = ack_plus(opt(DHCP_OPTION_SERVER_ID, {1, 2, 3})); }, Outcome::dropped, kOpt},
    {"server id length 3 first", R, DHCP_ACK, [](Reply &r) { r.options = cat({opt(DHCP_OPTION_MESSAGE_TYPE, {DHCP_ACK}), opt(DHCP_OPTION_SERVER_ID, {1, 2, 3}), end_opt()}); }, Outcome::dropped, kOpt},
    {"lease length 5", R, DHCP_ACK, [](Reply &r) { r.options = ack_with({opt(DHCP_OPTION_LEASE_TIME, {0, 0, 0, 60, 0}), end_opt()}); }, Outcome::dropped, kOpt},
    {"mask length 3", R, DHCP_ACK, [](Reply &r) { r.options = ack_with({opt(DHCP_OPTION_SUBNET_MASK, {255, 255, 255}), end_opt()}); }, Outcome::dropped, kOpt},
    {"router length 3", R, DHCP_ACK, [](Reply &r) { r.options = ack_with({opt(DHCP_OPTION_ROUTER, {198, 18, 0}), end_opt()}); }, Outcome::dropped, kOpt},
    {"DNS length 0", R, DHCP_ACK, [](Reply &r) { r.options = ack_with({opt(DHCP_OPTION_DNS_SERVER, {}), end_opt()}); }, Outcome::dropped, kOpt},
    {"DNS length 6", R, DHCP_ACK, [](Reply &r) { r.options = ack_with({opt(DHCP_OPTION_DNS_SERVER, {198, 18, 0, 53, 1, 2}), end_opt()}); }, Outcome::dropped, kOpt},
    {"overload length 2", R, DHCP_ACK, [](Reply &r) { r.options = ack_with({opt(DHCP_OPTION_OVERLOAD, {1, 1}), end_opt()}); }, Outcome::dropped, kOpt},
    {"T1 length 2", R, DHCP_ACK, [](Reply &r) { r.options = ack_with({opt(DHCP_OPTION_T1, {0, 1}), end_opt()}); }, Outcome::dropped, kOpt},
    // Overloaded file and sname fields.
    {"options in sname", R, DHCP_ACK, [](Reply &r) {
         // Overload is a bit set: 1 adds the file field, 2 adds sname, 3 adds both. The main area
         // holds only the message type here, so binding with the right addresses proves that sname
         // was read.
         r.options = cat({opt(DHCP_OPTION_OVERLOAD, {2}), opt(DHCP_OPTION_MESSAGE_TYPE, {DHCP_ACK}), end_opt()});
         r.sname = cat({opt(DHCP_OPTION_SERVER_ID, addr_bytes(kServer)), lease_opt(3600), mask_opt(), router_opt(kRouter), dns_opt({kDns1}), end_opt()});
     }, Outcome::bound},
    {"options in file and sname", R, DHCP_ACK, [](Reply &r) {
         // The needed options are divided between the two fields: server id and lease in file,
         // mask, router and DNS in sname. Skipping either field would change the outcome or the
         // addresses.
         r.options = cat({opt(DHCP_OPTION_OVERLOAD, {3}), opt(DHCP_OPTION_MESSAGE_TYPE, {DHCP_ACK}), end_opt()});
         r.file = cat({opt(DHCP_OPTION_SERVER_ID, addr_bytes(kServer)), lease_opt(3600), end_opt()});
         r.sname = cat({mask_opt(), router_opt(kRouter), dns_opt({kDns1}), end_opt()});
     }, Outcome::bound},
    {"main area counts before file", R, DHCP_ACK, [](Reply &r) {
         // The main area is complete by itself, and file repeats lease and router with other
         // values. If file won, the lease would be 1 tick instead of 60 and the gateway
         // 198.18.0.9.
         r.options = cat({opt(DHCP_OPTION_OVERLOAD, {1}), ack_with({lease_opt(3600), mask_opt(), router_opt(kRouter), dns_opt({kDns1})}), end_opt()});
         r.file = cat({lease_opt(60), router_opt(ip4(198, 18, 0, 9)), end_opt()});
     }, Outcome::bound},
    {"option runs out of file", R, DHCP_ACK, [](Reply &r) {
         r.options = cat({opt(DHCP_OPTION_OVERLOAD, {1}), server_options(DHCP_ACK)});
         // Zero bytes are padding, so the parser walks over 126 of them to reach the last two of
         // the 128-byte field: code 200 with a length of 8 and no data left. The length must be
         // checked against the end of the field, not of the packet, which continues.
         r.file = Bytes(126, 0);
         r.file.push_back(200);
         r.file.push_back(8);
     }, Outcome::dropped, kOpt},
    {"option runs out of sname into file", R, DHCP_ACK, [](Reply &r) {
         r.options = cat({opt(DHCP_OPTION_OVERLOAD, {2}), server_options(DHCP_ACK)});
         // The same at the end of the 64-byte sname: 62 pads, then code 200 wanting 4 bytes. In
         // the packet file follows directly, so the 4 bytes do exist, but they belong to another
         // field and the option must still be refused.
         r.sname = Bytes(62, 0);
         r.sname.push_back(200);
         r.sname.push_back(4);
     }, Outcome::dropped, kOpt},
    {"overload nested in sname", R, DHCP_ACK, [](Reply &r) {
         r.options = cat({opt(DHCP_OPTION_OVERLOAD, {2}), server_options(DHCP_ACK)});
         // An overload option counts only in the main area. Found inside sname it makes the reply
         // malformed, even though its value 1 would be valid there.
         r.sname = cat({opt(DHCP_OPTION_OVERLOAD, {1}), end_opt()});
     }, Outcome::dropped, kOpt},
    {"invalid overload value", R, DHCP_ACK, [](Reply &r) {
         r.options = cat({opt(DHCP_OPTION_OVERLOAD, {9}), server_options(DHCP_ACK)});
         // With an overload value outside 1 to 3, file must not be parsed at all. Were it read,
         // code 200 with length 200 would overrun the 128 bytes and the reply would be dropped
         // instead of binding.
         r.file = Bytes{200, 200};
     }, Outcome::bound},
    // Offered values.
    {"yiaddr 0.0.0.0", R, DHCP_ACK, [](Reply &r) { r.yiaddr = ip4(0, 0, 0, 0); }, Outcome::dropped, kVal},
    {"yiaddr 0/8", R, DHCP_ACK, [](Reply &r) { r.yiaddr = ip4(0, 1, 2, 3); }, Outcome::dropped, kVal},
    {"yiaddr loopback", R, DHCP_ACK, [](Reply &r) { r.yiaddr = ip4(127, 0, 0, 1); }, Outcome::dropped, kVal},
    {"yiaddr multicast", R, DHCP_ACK, [](Reply &r) { r.yiaddr = ip4(224, 0, 0, 1); }, Outcome::dropped, kVal},
    {"yiaddr 240/4", R, DHCP_ACK, [](Reply &r) { r.yiaddr = ip4(240, 0, 0, 1); }, Outcome::dropped, kVal},
    {"yiaddr limited broadcast", R, DHCP_ACK, [](Reply &r) { r.yiaddr = ip4(255, 255, 255, 255); }, Outcome::dropped, kVal},
    {"yiaddr subnet broadcast", R, DHCP_ACK, [](Reply &r) { r.yiaddr = ip4(198, 18, 0, 255); }, Outcome::dropped, kVal},
    {"yiaddr network address", R, DHCP_ACK, [](Reply &r) { r.yiaddr = ip4(198, 18, 0, 0); }, Outcome::dropped, kVal},
    {"offer yiaddr multicast", S, DHCP_OFFER, [](Reply &r) { r.yiaddr = ip4(239, 1, 1, 1); }, Outcome::dropped, kVal},
    {"offer server id 0.0.0.0", S, DHCP_OFFER, [](Reply &r) { r.options = cat({opt(DHCP_OPTION_MESSAGE_TYPE, {DHCP_OFFER}), opt(DHCP_OPTION_SERVER_ID, addr_bytes(ip4(0, 0, 0, 0))), end_opt()}); }, Outcome::dropped, kVal},
    {"offer server id broadcast", S, DHCP_OFFER, [](Reply &r) { r.options = cat({opt(DHCP_OPTION_MESSAGE_TYPE, {DHCP_OFFER}), opt(DHCP_OPTION_SERVER_ID, addr_bytes(ip4(255, 255, 255, 255))), end_opt()}); }, Outcome::dropped, kVal},
    {"offer server id multicast", S, DHCP_OFFER, [](Reply &r) { r.options = cat({opt(DHCP_OPTION_MESSAGE_TYPE, {DHCP_OFFER}), opt(DHCP_OPTION_SERVER_ID, addr_bytes(ip4(224, 0, 0, 9))), end_opt()}); }, Outcome::dropped, kVal},
    {"offer without server id", S, DHCP_OFFER, [](Reply &r) { r.options = cat({opt(DHCP_OPTION_MESSAGE_TYPE, {DHCP_OFFER}), end_opt()}); }, Outcome::ignored, kIgn},
    {"good offer", S, DHCP_OFFER, [](Reply &) {}, Outcome::offered},
    {"mask with a hole", R, DHCP_ACK, [](Reply &r) { r.options = ack_with({opt(DHCP_OPTION_SUBNET_MASK, addr_bytes(ip4(255, 0, 255, 0))), end_opt()}); }, Outcome::dropped, kVal},
    {"mask 0.0.0.0", R, DHCP_ACK, [](Reply &r) { r.options = ack_with({opt(DHCP_OPTION_SUBNET_MASK, addr_bytes(ip4(0, 0, 0, 0))), end_opt()}); }, Outcome::dropped, kVal},
    {"repeated router: the first counts", R, DHCP_ACK, [](Reply &r) { r.options = ack_plus(router_opt(ip4(0, 0, 0, 0))); }, Outcome::bound, nullptr, kRouter},
    {"router multicast first", R, DHCP_ACK, [](Reply &r) { r.options = cat({ack_with({lease_opt(3600), mask_opt(), router_opt(ip4(224, 0, 0, 1)), dns_opt({kDns1})}), end_opt()}); }, Outcome::bound, nullptr, kNone},
    {"router off the subnet", R, DHCP_ACK, [](Reply &r) { r.options = cat({ack_with({lease_opt(3600), mask_opt(), router_opt(ip4(198, 19, 0, 1)), dns_opt({kDns1})}), end_opt()}); }, Outcome::bound, nullptr, kNone},
    {"router is our address", R, DHCP_ACK, [](Reply &r) { r.options = cat({ack_with({lease_opt(3600), mask_opt(), router_opt(kOffered), dns_opt({kDns1})}), end_opt()}); }, Outcome::bound, nullptr, kNone},
    {"DNS broadcast then good", R, DHCP_ACK, [](Reply &r) { r.options = cat({ack_with({lease_opt(3600), mask_opt(), router_opt(kRouter), dns_opt({ip4(255, 255, 255, 255), kDns2})}), end_opt()}); }, Outcome::bound, nullptr, kRouter, kDns2},
    {"DNS loopback only", R, DHCP_ACK, [](Reply &r) { r.options = cat({ack_with({lease_opt(3600), mask_opt(), router_opt(kRouter), dns_opt({ip4(127, 0, 0, 1)})}), end_opt()}); }, Outcome::bound, nullptr, kRouter, kNone},
    // Lease times.
    {"lease 0", R, DHCP_ACK, [](Reply &r) { leases(r, 0, -1, -1); }, Outcome::bound, nullptr, kRouter, kDns1, 1, 0, 1},
    {"lease 1", R, DHCP_ACK, [](Reply &r) { leases(r, 1, -1, -1); }, Outcome::bound, nullptr, kRouter, kDns1, 1, 0, 1},
    {"lease 1 with T1 and T2", R, DHCP_ACK, [](Reply &r) { leases(r, 1, 5, 9); }, Outcome::bound, nullptr, kRouter, kDns1, 1, 0, 1},
    {"lease 0xFFFFFFFE", R, DHCP_ACK, [](Reply &r) { leases(r, 0xFFFFFFFEu, -1, -1); }, Outcome::bound, nullptr, kRouter, kDns1, 65535, 65533, 65534},
    {"lease 0xFFFFFFFE, T1 T2 infinite", R, DHCP_ACK, [](Reply &r) { leases(r, 0xFFFFFFFEu, -2, -2); }, Outcome::bound, nullptr, kRouter, kDns1, 65535, 65533, 65534},
    {"lease infinite", R, DHCP_ACK, [](Reply &r) { leases(r, 0xFFFFFFFFu, -1, -1); }, Outcome::bound, nullptr, kRouter, kDns1, 0, 0, 0},
    {"lease infinite with T1 T2", R, DHCP_ACK, [](Reply &r) { leases(r, 0xFFFFFFFFu, 100, 200); }, Outcome::bound, nullptr, kRouter, kDns1, 0, 0, 0},
    {"lease 3600 with T1 T2", R, DHCP_ACK, [](Reply &r) { leases(r, 3600, 1000, 2000); }, Outcome::bound, nullptr, kRouter, kDns1, 60, 17, 33},
    {"T2 above the lease", R, DHCP_ACK, [](Reply &r) { leases(r, 3600, -1, 7200); }, Outcome::bound, nullptr, kRouter, kDns1, 60, 30, 53},
    {"T1 above T2", R, DHCP_ACK, [](Reply &r) { leases(r, 3600, 3000, 2000); }, Outcome::bound, nullptr, kRouter, kDns1, 60, 17, 33},
    // Servers.
    {"ACK from a foreign server", R, DHCP_ACK, [](Reply &r) { r.options = ack_plus({}); std::memcpy(&r.options[5], &kOtherServer.addr, 4); }, Outcome::ignored, kIgn},
    {"ACK without server id", R, DHCP_ACK, [](Reply &r) { r.options = cat({opt(DHCP_OPTION_MESSAGE_TYPE, {DHCP_ACK}), lease_opt(3600), end_opt()}); }, Outcome::ignored, kIgn},
    {"NAK from a foreign server", R, DHCP_NAK, [](Reply &r) { r.options = cat({opt(DHCP_OPTION_MESSAGE_TYPE, {DHCP_NAK}), opt(DHCP_OPTION_SERVER_ID, addr_bytes(kOtherServer)), end_opt()}); }, Outcome::ignored, kIgn},
    {"NAK from the server", R, DHCP_NAK, [](Reply &) {}, Outcome::nak},
    {"OFFER while requesting", R, DHCP_OFFER, [](Reply &) {}, Outcome::ignored, kIgn},
    {"ACK while selecting", S, DHCP_ACK, [](Reply &) {}, Outcome::ignored, kIgn},
};
// clang-format on
constexpr int kNumRows = sizeof kRows / sizeof kRows[0];

// The client is in the row's start state; `p` is the row's frame.
void check_row(const Row &row, pbuf *p, std::size_t cut) {
    // State and counters are taken before the frame goes in, since the checks are on differences:
    // the counters run on across all cuts of a row.
    const std::uint8_t state_before = client()->state;
    const dhcp_stats before = *dhcp_get_stats();
    // Forgets the start-up DISCOVER and REQUEST, so that the messages examined below are answers
    // to this frame alone.
    test_if.sent.clear();
    feed(p);
    const dhcp_stats after = *dhcp_get_stats();
    const auto m = messages();
    const std::string where = std::string(row.name) + ", cut at " + std::to_string(cut);
    switch (row.outcome) {
    case Outcome::dropped:
    case Outcome::ignored:
        // Holds for rows that start in selecting or requesting, where no address is set yet. A row
        // starting in the bound state would fail the zero address check.
        ck_assert_msg(client()->state == state_before, "%s: state %d", where.c_str(),
                      client()->state);
        ck_assert_msg(netif_ip4_addr(&nif)->addr == 0, "%s: address installed", where.c_str());
        ck_assert_msg(m.empty(), "%s: %zu messages sent", where.c_str(), m.size());
        // Exactly one more: a reply counted twice fails as well as one not counted.
        ck_assert_msg(after.*row.counter == before.*row.counter + 1, "%s: not counted",
                      where.c_str());
        // A dropped reply raises the general drop counter along with its reason. For ignored rows
        // the drop counter is left unchecked.
        if (row.outcome == Outcome::dropped) {
            ck_assert_msg(after.drop == before.drop + 1, "%s: drop not counted", where.c_str());
        }
        break;
    case Outcome::offered:
        ck_assert_msg(client()->state == DHCP_STATE_REQUESTING, "%s: state %d", where.c_str(),
                      client()->state);
        ck_assert_msg(m.size() == 1 && m[0].type == DHCP_REQUEST, "%s: no REQUEST", where.c_str());
        break;
    case Outcome::bound:
        ck_assert_msg(client()->state == DHCP_STATE_BOUND, "%s: state %d", where.c_str(),
                      client()->state);
        ck_assert_msg(netif_ip4_addr(&nif)->addr == kOffered.addr, "%s: address", where.c_str());
        ck_assert_msg(netif_ip4_netmask(&nif)->addr == kMask.addr, "%s: mask", where.c_str());
        ck_assert_msg(netif_ip4_gw(&nif)->addr == row.gw.addr, "%s: gateway %08x", where.c_str(),
                      netif_ip4_gw(&nif)->addr);
        ck_assert_msg(client()->offered_dns[0].addr == row.dns0.addr, "%s: DNS %08x", where.c_str(),
                      client()->offered_dns[0].addr);
        // The remaining counts must equal the full ones, which shows that the bind reloaded both
        // countdowns and no coarse tick has passed.
        ck_assert_msg(client()->t0_ticks == row.t0 && client()->t1_ticks == row.t1 &&
                          client()->t2_ticks == row.t2 && client()->t1_left == row.t1 &&
                          client()->t2_left == row.t2,
                      "%s: ticks %u %u %u left %u %u", where.c_str(), client()->t0_ticks,
                      client()->t1_ticks, client()->t2_ticks, client()->t1_left, client()->t2_left);
        break;
    case Outcome::nak:
        // The NAK is the first of this run, so the client rediscovers without waiting. The waits
        // after repeated NAKs have their own test below.
        ck_assert_msg(client()->state == DHCP_STATE_SELECTING, "%s: state %d", where.c_str(),
                      client()->state);
        ck_assert_msg(m.size() == 1 && m[0].type == DHCP_DISCOVER, "%s: no DISCOVER",
                      where.c_str());
        break;
    }
    // Shuts the client down for the caller, which compares memory use right after. The client's
    // record is gone when this function returns.
    remove_interface();
}

// Ethernet and IPv4 want their own headers in the first buffer; UDP reads
// its header wherever the chain holds it.
constexpr std::size_t kLowerHeaders = 14 + 20;

// Runs once per table row, with _i supplied by the loop test as the row's index.
START_TEST(bad_reply_whole_and_split) {
    const Row &row = kRows[_i];
    // Taken before the interface and client exist, so the later comparison also covers blocks they
    // allocate and not just the frame's buffers.
    const Usage idle = Usage::now();
    // Each run draws a new transaction id: the frame is built for it.
    std::size_t size = 1;
    // The frame's size is unknown until the first one is built, so size starts at 1 to let cut 0
    // run and is then set to the real value. Cut 0 stands for the whole frame; cuts 1 to size - 1
    // put that many bytes in the first buffer.
    for (std::size_t cut = 0; cut < size; cut++) {
        bring_to(row.start);
        Reply r = reply_for(row.type);
        row.bend(r);
        const Bytes f = frame(r);
        size = f.size();
        Chains chains;
        pbuf *p = cut == 0 ? chains.make(f) : chains.split_at(f, {cut});
        // The limit is 34 bytes. At 33 the IPv4 header is split and the frame stops below the
        // client; at 34 the first buffer holds both headers exactly, and the row's normal outcome
        // is expected.
        if (cut != 0 && cut < kLowerHeaders) {
            // Ethernet and IPv4 drop the frame themselves: the client sees
            // nothing.
            const std::uint8_t state = client()->state;
            const std::uint32_t recv = dhcp_get_stats()->recv;
            feed(p);
            // The receive counter is checked besides the state, because for a dropped or ignored
            // row the state would be the same even if the client had seen the frame.
            ck_assert_msg(client()->state == state && dhcp_get_stats()->recv == recv,
                          "%s, cut at %zu: reached the client", row.name, cut);
            remove_interface();
        } else {
            check_row(row, p, cut == 0 ? f.size() : cut);
        }
        // Compared only after the interface has been removed in both branches. Any earlier, the
        // client's own record would count as a leftover.
        ck_assert_msg(Usage::now() == idle, "%s, cut at %zu: blocks left", row.name, cut);
    }
}
END_TEST

// ---- behaviours ---------------------------------------------------------------------

void fine_ticks(int n) {
    // Fine ticks are half a second apart, so a wait of w seconds is 2 * w ticks.
    for (int i = 0; i < n; i++)
        dhcp_fine_tmr();
}

START_TEST(always_nak_server_backs_off) {
    bring_to(Start::requesting);
    // First NAK: discover at once.
    test_if.sent.clear();
    feed(frame(reply_for(DHCP_NAK)));
    ck_assert_uint_eq(messages().size(), 1);
    // Each further NAK waits twice as long before the next DISCOVER, up
    // to a minute: 2, 4, 8, 16, 32, 60, 60 s.
    const int waits_s[] = {2, 4, 8, 16, 32, 60, 60};
    for (int w : waits_s) {
        // An offer is accepted even though the last round ended in a NAK, and it does not reset
        // the back-off: the next wait is still doubled. Only a bind does that.
        feed(frame(reply_for(DHCP_OFFER)));
        ck_assert_int_eq(client()->state, DHCP_STATE_REQUESTING);
        test_if.sent.clear();
        feed(frame(reply_for(DHCP_NAK)));
        ck_assert_int_eq(client()->state, DHCP_STATE_NAK_BACKOFF);
        ck_assert(messages().empty());
        // One tick short of the wait, then one more, pins the DISCOVER to its exact tick. For 2 s
        // that is 3 silent ticks and a message on the fourth.
        fine_ticks(2 * w - 1);
        ck_assert_msg(messages().empty(), "DISCOVER before %d s", w);
        fine_ticks(1);
        const auto m = messages();
        ck_assert_msg(m.size() == 1 && m[0].type == DHCP_DISCOVER, "no DISCOVER after %d s", w);
    }
    // A bind ends the back-off: the next NAK rediscovers at once.
    feed(frame(reply_for(DHCP_OFFER)));
    feed(frame(reply_for(DHCP_ACK)));
    ck_assert_int_eq(client()->state, DHCP_STATE_BOUND);
    feed(arp_frame(ARP_REPLY, kClientMac, kServerMac, kServer, kClientMac, kOffered));
    // A bound client has no request outstanding, so a renewal is started to give the NAK something
    // to answer.
    ck_assert_int_eq(dhcp_renew(&nif), ERR_OK);
    test_if.sent.clear();
    feed(frame(reply_for(DHCP_NAK)));
    ck_assert_uint_eq(messages().size(), 1);
    remove_interface();
}
END_TEST

START_TEST(rebinding_adopts_the_answering_server) {
    bring_to(Start::bound);
    // T2 passes: 53 coarse ticks.
    for (int i = 0; i < 53; i++)
        dhcp_coarse_tmr();
    ck_assert_int_eq(client()->state, DHCP_STATE_REBINDING);
    Reply r = reply_for(DHCP_ACK);
    // Replaces the address in the server id option, after 3 bytes of message type and 2 of code
    // and length. While requesting, such an ACK is ignored; while rebinding, any server may
    // answer.
    std::memcpy(&r.options[5], &kOtherServer.addr, 4);
    feed(frame(r, kOtherServer));
    ck_assert_int_eq(client()->state, DHCP_STATE_BOUND);
    ck_assert_uint_eq(ip_2_ip4(&client()->server_ip)->addr, kOtherServer.addr);
    // Renewing now goes to the new server.
    feed(arp_frame(ARP_REPLY, kClientMac, kServerMac, kOtherServer, kClientMac, kOffered));
    test_if.sent.clear();
    ck_assert_int_eq(dhcp_renew(&nif), ERR_OK);
    const auto m = messages();
    ck_assert_uint_eq(m.size(), 1);
    // The destination shows that the new server's address is really used for sending, not merely
    // stored in the record.
    ck_assert_uint_eq(m[0].ip_dst, kOtherServer.addr);
    remove_interface();
}
END_TEST

START_TEST(infinite_lease_is_never_renewed) {
    bring_to(Start::requesting);
    // The table expects all three tick counts to be 0 for this lease. Running the timer shows that
    // 0 means never, not due at once.
    feed(frame(reply_for(DHCP_ACK, 0xFFFFFFFFu)));
    ck_assert_int_eq(client()->state, DHCP_STATE_BOUND);
    test_if.sent.clear();
    // 70000 minutes: past the 16-bit tick counter, no renew, rebind or end.
    for (int i = 0; i < 70000; i++)
        dhcp_coarse_tmr();
    ck_assert_int_eq(client()->state, DHCP_STATE_BOUND);
    ck_assert(messages().empty());
    ck_assert_uint_eq(netif_ip4_addr(&nif)->addr, kOffered.addr);
    remove_interface();
}
END_TEST

START_TEST(lease_expires_after_renew_and_rebind) {
    bring_to(Start::bound);
    // T1 at 30 min renews; T2 at 53 rebinds; at 60 the lease ends and the
    // client starts over. Nothing wraps on the way.
    int renews = 0, rebinds = 0;
    for (int i = 1; i <= 60; i++) {
        // Cleared each minute so that a message is counted in the minute it was sent and not again
        // later.
        test_if.sent.clear();
        dhcp_coarse_tmr();
        for (const Sent &s : messages()) {
            // Destination tells the two phases apart: renewals go to the leasing server, rebinding
            // requests to the broadcast address. The DISCOVER after expiry is broadcast too, but
            // the type check keeps it out.
            if (s.type == DHCP_REQUEST && s.ip_dst == kServer.addr) renews++;
            if (s.type == DHCP_REQUEST && s.ip_dst == 0xFFFFFFFFu) rebinds++;
        }
        if (i < 30) ck_assert_int_eq(client()->state, DHCP_STATE_BOUND);
        if (i >= 30 && i < 53) ck_assert_int_eq(client()->state, DHCP_STATE_RENEWING);
        if (i >= 53 && i < 60) ck_assert_int_eq(client()->state, DHCP_STATE_REBINDING);
    }
    // At least two of each means that an unanswered request is repeated within its phase, not sent
    // once at T1 or T2.
    ck_assert_int_ge(renews, 2);
    ck_assert_int_ge(rebinds, 2);
    ck_assert_int_eq(client()->state, DHCP_STATE_SELECTING);
    ck_assert_uint_eq(netif_ip4_addr(&nif)->addr, 0);
    remove_interface();
}
END_TEST

// ---- conflict detection inside the client -------------------------------------------

void to_address_check() {
    // Unlike bring_to() this leaves conflict detection on, so the ACK leads to ADDR_CHECK, not
    // BOUND.
    add_interface();
    ck_assert_int_eq(dhcp_start(&nif), ERR_OK);
    feed(frame(reply_for(DHCP_OFFER)));
    feed(frame(reply_for(DHCP_ACK)));
    ck_assert_int_eq(client()->state, DHCP_STATE_ADDR_CHECK);
}

// Conflict detection ticks every 100 ms: 10 ticks are one second, 100 are ten, long enough for an
// unopposed check to end in a bind.
void acd_ticks(int n) {
    for (int i = 0; i < n; i++)
        acd_tmr();
}

Bytes arp_from(const eth_addr &mac, ip4_addr_t sender, ip4_addr_t target) {
    return arp_frame(ARP_REQUEST, ethbroadcast, mac, sender, eth_addr{}, target);
}

START_TEST(own_probe_looped_back_is_no_conflict) {
    to_address_check();
    acd_ticks(10); // the first probe is out
    // The looped frames are the client's own probes, unchanged. Their sender hardware address is
    // what sets them apart from another host's probe, which the test another_prober_is_a_conflict
    // feeds with a different one.
    for (const Frame &f : test_if.sent) {
        if (f.type() == ETHTYPE_ARP) feed(Bytes(f));
    }
    // An announcement of ours looped back is none either.
    feed(arp_from(kClientMac, kOffered, kOffered));
    acd_ticks(100);
    ck_assert_int_eq(client()->state, DHCP_STATE_BOUND);
    remove_interface();
}
END_TEST

START_TEST(probe_conflict_declines_and_restarts) {
    to_address_check();
    acd_ticks(10);
    test_if.sent.clear();
    // Another host answers for the address while it is probed.
    feed(arp_frame(ARP_REPLY, kClientMac, mac_of(0x99), kOffered, kClientMac, ip4(0, 0, 0, 0)));
    auto m = messages();
    ck_assert_uint_eq(m.size(), 1);
    ck_assert_int_eq(m[0].type, DHCP_DECLINE);
    ck_assert_uint_eq(m[0].addr_option(DHCP_OPTION_REQUESTED_IP), kOffered.addr);
    ck_assert_uint_eq(m[0].addr_option(DHCP_OPTION_SERVER_ID), kServer.addr);
    ck_assert_uint_eq(m[0].ip_src, 0);
    // A conflict shares the waiting state with repeated NAKs but uses a fixed 10 s, which is the
    // 20 fine ticks below.
    ck_assert_int_eq(client()->state, DHCP_STATE_NAK_BACKOFF);
    ck_assert_uint_eq(netif_ip4_addr(&nif)->addr, 0);
    // Ten seconds later, discovery again.
    test_if.sent.clear();
    fine_ticks(20);
    m = messages();
    ck_assert_uint_eq(m.size(), 1);
    ck_assert_int_eq(m[0].type, DHCP_DISCOVER);
    remove_interface();
}
END_TEST

START_TEST(another_prober_is_a_conflict) {
    to_address_check();
    acd_ticks(10);
    test_if.sent.clear();
    // A probe with no sender address claims nothing yet, but two hosts probing for the same
    // address at once would both take it, so it must count as a conflict.
    feed(arp_from(mac_of(0x98), ip4(0, 0, 0, 0), kOffered));
    ck_assert_int_eq(client()->state, DHCP_STATE_NAK_BACKOFF);
    remove_interface();
}
END_TEST

START_TEST(ten_conflicts_rate_limit_the_next_try) {
    add_interface();
    ck_assert_int_eq(dhcp_start(&nif), ERR_OK);
    for (int i = 1; i <= 10; i++) {
        feed(frame(reply_for(DHCP_OFFER)));
        feed(frame(reply_for(DHCP_ACK)));
        ck_assert_int_eq(client()->state, DHCP_STATE_ADDR_CHECK);
        // One second lets probing begin, so the reply below meets an active check.
        acd_ticks(10);
        feed(arp_frame(ARP_REPLY, kClientMac, mac_of(0x99), kOffered, kClientMac, kOffered));
        ck_assert_int_eq(client()->state, DHCP_STATE_NAK_BACKOFF);
        if (i < 10) {
            // 20 half-second ticks. Running them returns the client to SELECTING with a new
            // transaction, ready for the next round's offer.
            ck_assert_uint_eq(client()->request_timeout, 20);
            fine_ticks(20);
            ck_assert_int_eq(client()->state, DHCP_STATE_SELECTING);
        }
    }
    // The tenth: no restart for 60 s, then the usual 10 s back-off.
    ck_assert_uint_eq(client()->request_timeout, 0);
    ck_assert_int_eq(client()->acd.state, ACD_RATE_LIMIT);
    // 599 ticks of 100 ms are 59.9 s and must change nothing. The 600th ends the rate limit and
    // starts the ordinary back-off.
    acd_ticks(599);
    ck_assert_uint_eq(client()->request_timeout, 0);
    acd_ticks(1);
    ck_assert_uint_eq(client()->request_timeout, 20);
    remove_interface();
}
END_TEST

START_TEST(bound_address_defended_once_then_given_up) {
    to_address_check();
    acd_ticks(100);
    ck_assert_int_eq(client()->state, DHCP_STATE_BOUND);
    test_if.sent.clear();
    // Another host announcing the bound address as its own. The same frame is fed twice, so only
    // the time since the first one changes the reaction.
    const Bytes claim = arp_from(mac_of(0x97), kOffered, kOffered);
    feed(claim);
    ck_assert_int_eq(arp_frames(test_if.sent), 1); // the defence
    ck_assert_int_eq(client()->state, DHCP_STATE_BOUND);
    // Five seconds, which is inside the ten-second defence interval of RFC 5227, so the second
    // claim may not be answered with another defence.
    acd_ticks(50);
    test_if.sent.clear();
    feed(claim);
    ck_assert_int_eq(client()->state, DHCP_STATE_NAK_BACKOFF);
    ck_assert_uint_eq(netif_ip4_addr(&nif)->addr, 0);
    const auto m = messages();
    ck_assert(m.size() == 1 && m[0].type == DHCP_DECLINE);
    remove_interface();
}
END_TEST

// Restart, release, stop and cleanup all halt detection; cleanup unlinks
// the record before freeing it, so the timer never touches freed memory
// (the sanitized build sees it if it did).
START_TEST(detection_lifecycle_follows_the_client) {
    to_address_check();
    // The detection record is embedded in the client's record, so the interface's list points into
    // memory that dhcp_cleanup() frees.
    ck_assert_ptr_eq(nif.acd_list, &client()->acd);
    ck_assert_int_eq(dhcp_start(&nif), ERR_OK); // restart
    ck_assert_int_eq(client()->acd.state, ACD_OFF);
    ck_assert_ptr_eq(nif.acd_list, &client()->acd);
    ck_assert_ptr_null(client()->acd.next); // attached once
    feed(frame(reply_for(DHCP_OFFER)));
    feed(frame(reply_for(DHCP_ACK)));
    // Stop turns detection off but keeps the client's record, which is why it can still be read on
    // the next line.
    dhcp_stop(&nif);
    ck_assert_int_eq(client()->acd.state, ACD_OFF);
    ck_assert_int_eq(dhcp_start(&nif), ERR_OK);
    feed(frame(reply_for(DHCP_OFFER)));
    feed(frame(reply_for(DHCP_ACK)));
    ck_assert_int_ne(client()->acd.state, ACD_OFF);
    // Cleanup is called without a stop while a check is running, so it alone has to end the check
    // and take the record off the list.
    dhcp_cleanup(&nif);
    ck_assert_ptr_null(nif.acd_list);
    acd_ticks(100);
    // Not remove_interface(), as that would stop and clean up a client that is already gone.
    netif_remove(&nif);
    test_if.sent.clear();
}
END_TEST

Suite *make_suite() {
    Suite *s = suite_create("dhcp_input");
    TCase *table = tcase_create("bad_replies");
    // Check's default limit is a few seconds, but each row here starts and tears down a client
    // once for every byte of its frame. The table has its own case so that the longer limit does
    // not apply to the behaviour tests.
    tcase_set_timeout(table, 120);
    // The upper bound is exclusive, so _i runs from 0 to kNumRows - 1. Each row is a separate
    // test: one failing row does not keep the others from running.
    tcase_add_loop_test(table, bad_reply_whole_and_split, 0, kNumRows);
    suite_add_tcase(s, table);
    TCase *tc = tcase_create("behaviour");
    tcase_add_test(tc, always_nak_server_backs_off);
    tcase_add_test(tc, rebinding_adopts_the_answering_server);
    tcase_add_test(tc, infinite_lease_is_never_renewed);
    tcase_add_test(tc, lease_expires_after_renew_and_rebind);
    tcase_add_test(tc, own_probe_looped_back_is_no_conflict);
    tcase_add_test(tc, probe_conflict_declines_and_restarts);
    tcase_add_test(tc, another_prober_is_a_conflict);
    tcase_add_test(tc, ten_conflicts_rate_limit_the_next_try);
    tcase_add_test(tc, bound_address_defended_once_then_given_up);
    tcase_add_test(tc, detection_lifecycle_follows_the_client);
    suite_add_tcase(s, tc);
    return s;
}

// Constructed during static initialisation, so it is handed the function and not a finished suite.
SuiteRegistrar reg(make_suite);

} // namespace
