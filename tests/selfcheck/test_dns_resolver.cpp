// The DNS resolver in the self-check configuration: a table of hostile and
// well-formed responses, each delivered whole and split into two exactly
// sized buffers at every byte (the sanitized build catches a read past
// either), with the callback count, the entry's state and the heap checked
// after each; then retries, server fail-over, merging, caching and the
// names the resolver refuses to send.
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "core/dns_priv.hpp"
#include "oryn/dns.h"
#include "oryn/etharp.h"
#include "oryn/mem.h"
#include "oryn/memp.h"
#include "oryn/pbuf.h"
#include "oryn/stats.h"
#include "oryn/udp.h"
#include "eth_peer_fixture.hpp"
#include "packet_kit.hpp"
#include "test_registry.h"

namespace {

using namespace kit;
using namespace kit::eth_peer;
namespace dd = oryn::dns_detail;

// The second server has its own address and, in setup, its own static ARP entry, so a query that
// fails over goes out as a frame at once and can be told apart by its destination.
const ip4_addr_t kServer1Ip = ip4(198, 18, 0, 3);
constexpr const char *kName = "www.example.com";

// What the resolver reported through on_found. addr means something only when got_addr is true; a
// count above 1 shows a caller told twice.
struct Callbacks {
    int count = 0;
    bool got_addr = false;
    ip_addr_t addr{};
    std::string name;
};
Callbacks cb;

// arg must point to a Callbacks that outlives the lookup. Name and address are copied, so tests
// can check them after the callback has returned; a null address is the resolver's report of
// failure.
void on_found(const char *name, const ip_addr_t *addr, void *arg) {
    auto *c = static_cast<Callbacks *>(arg);
    c->count++;
    c->name = name;
    c->got_addr = addr != nullptr;
    if (addr != nullptr) c->addr = *addr;
}

ip_addr_t v4(ip4_addr_t a) {
    ip_addr_t r;
    ip_addr_set_ip4_u32(&r, a.addr);
    return r;
}

mem_size_t heap_at_start;

void setup() {
    add_interface();
    netif_set_default(&nif);
    eth_addr peer = kPeerMac;
    ck_assert_int_eq(etharp_add_static_entry(&kPeerIp, &peer), ERR_OK);
    eth_addr peer1 = mac_of(0x43);
    ck_assert_int_eq(etharp_add_static_entry(&kServer1Ip, &peer1), ERR_OK);
    const ip_addr_t s0 = v4(kPeerIp);
    dns_setserver(0, &s0);
    dns_setserver(1, nullptr);
    cb = Callbacks{};
    // Taken after the interface and the ARP entries are in place, so run_row's comparison against
    // it covers only what a lookup allocates.
    heap_at_start = oryn_stats.mem.used;
    sent().clear();
}

void teardown() {
    // Some tests end with lookups still open, for example b.example and c.example in the merging
    // test, so these are dropped before the servers and the interface go.
    dd::reset();
    dns_setserver(0, nullptr);
    dns_setserver(1, nullptr);
    etharp_remove_static_entry(&kPeerIp);
    etharp_remove_static_entry(&kServer1Ip);
    remove_interface();
}

// ---- what went out -------------------------------------------------------------

struct Query {
    ip4_addr_t dst;
    std::uint16_t sport, dport;
    Bytes dns; // the DNS message
};

// Picks the UDP datagrams out of the captured frames and cuts the DNS message from each. Tests
// clear sent() beforehand when they want only the queries of one step.
std::vector<Query> queries() {
    std::vector<Query> out;
    for (const Frame &f : sent()) {
        if (f.type() != 0x0800 || f.ip_proto() != IP_PROTO_UDP) continue;
        const std::uint8_t *ip = f.payload();
        // The low four bits of the first IP byte count the header in 32-bit words: 0x45 gives 5 *
        // 4 = 20 bytes.
        const std::size_t ihl = (ip[0] & 0x0f) * 4u;
        const std::uint8_t *udp = ip + ihl;
        Query q;
        q.dst.addr = f.ip_dest();
        q.sport = be16(udp);
        q.dport = be16(udp + 2);
        q.dns.assign(udp + 8, udp + be16(udp + 4));
        out.push_back(q);
    }
    return out;
}

// ---- building responses --------------------------------------------------------

Bytes wire_name(const std::string &name) {
    Bytes out;
    std::size_t start = 0;
    while (start <= name.size()) {
        std::size_t dot = name.find('.', start);
        if (dot == std::string::npos) dot = name.size();
        out.push_back(static_cast<std::uint8_t>(dot - start));
        out.insert(out.end(), name.begin() + static_cast<long>(start),
                   name.begin() + static_cast<long>(dot));
        // After the last label this is one more than the name's size, which ends the loop.
        start = dot + 1;
    }
    out.push_back(0);
    return out;
}

// Writes the high byte first, as DNS fields are on the wire; put32 builds on it by writing the
// upper half before the lower.
void put16(Bytes &b, std::uint16_t v) {
    b.push_back(static_cast<std::uint8_t>(v >> 8));
    b.push_back(static_cast<std::uint8_t>(v));
}
void put32(Bytes &b, std::uint32_t v) {
    put16(b, static_cast<std::uint16_t>(v >> 16));
    put16(b, static_cast<std::uint16_t>(v));
}

struct Rr {
    // A compression pointer to offset 12, the first byte after the fixed 12-byte header, where the
    // question name starts.
    Bytes owner = {0xc0, 0x0c}; // the question name
    std::uint16_t type = 1, cls = 1;
    std::uint32_t ttl = 300;
    Bytes rdata = {198, 18, 5, 5};
    // Any other value is written as it stands while the data keeps its real size, so a record can
    // announce more or less than it carries.
    int rdlength = -1; // -1: the data's size
};

// Unedited, this is a response the resolver accepts. A row changes only what it is about, so its
// outcome can be put down to that change.
struct Response {
    std::uint16_t id = 0; // 0: the entry's identifier
    // 0x81 sets QR (a response) and RD; 0x80 sets RA with response code 0. The rows use 0x83 in
    // flags1 to add TC, and the low four bits of flags2 for the response code.
    std::uint8_t flags1 = 0x81, flags2 = 0x80;
    int qdcount = 1, ancount = -1;
    Bytes qname = wire_name(kName);
    std::uint16_t qtype = 1, qclass = 1;
    std::vector<Rr> answers = {Rr{}};
    std::size_t cut = 0; // bytes taken off the end
    Bytes extra;         // appended after the question, before the answers
};

// Counts and lengths are written from the fields without a check against the contents, which is
// how the malformed rows are made.
Bytes build(const Response &r, std::uint16_t id) {
    Bytes b;
    put16(b, r.id != 0 ? r.id : id);
    b.push_back(r.flags1);
    b.push_back(r.flags2);
    put16(b, static_cast<std::uint16_t>(r.qdcount));
    put16(b, static_cast<std::uint16_t>(r.ancount >= 0 ? r.ancount : r.answers.size()));
    put16(b, 0);
    put16(b, 0);
    b.insert(b.end(), r.qname.begin(), r.qname.end());
    put16(b, r.qtype);
    put16(b, r.qclass);
    b.insert(b.end(), r.extra.begin(), r.extra.end());
    for (const Rr &a : r.answers) {
        b.insert(b.end(), a.owner.begin(), a.owner.end());
        put16(b, a.type);
        put16(b, a.cls);
        put32(b, a.ttl);
        put16(b, static_cast<std::uint16_t>(a.rdlength >= 0 ? a.rdlength : a.rdata.size()));
        b.insert(b.end(), a.rdata.begin(), a.rdata.end());
    }
    // Shortens the message after everything is written, so the counts still describe the full one.
    // The cut must not exceed the size, or the unsigned subtraction wraps.
    b.resize(b.size() - r.cut);
    return b;
}

// The two top bits mark a pointer and the other 14 hold the offset, so off can be at most 0x3fff.
// ptr(45) gives 0xc0 0x2d.
Bytes ptr(std::size_t off) {
    return {static_cast<std::uint8_t>(0xc0 | (off >> 8)), static_cast<std::uint8_t>(off)};
}

// Offset of the first answer of a response without `extra`.
std::size_t answers_offset() {
    return 12 + wire_name(kName).size() + 4;
}

// ---- starting a lookup and answering it -------------------------------------------

// Index of the entry asking for `name` (kept without a trailing dot), or -1.
int asking(const char *name) {
    std::string stored = name;
    if (!stored.empty() && stored.back() == '.') stored.pop_back();
    for (std::uint8_t i = 0; i < DNS_TABLE_SIZE; i++) {
        // Any entry that is not free matches, so a cached name is found as well as one being asked
        // for. The comparison is case-sensitive because the resolver keeps the name as the caller
        // spelt it.
        const dd::EntryView e = dd::entry(i);
        if (e.state != DNS_ENTRY_FREE && stored == e.name) return i;
    }
    return -1;
}

// Begins a lookup that must go to the network and returns its entry's index. The result comes
// through the callback, so the local addr is never read.
int start(const char *name = kName, std::uint8_t family = DNS_FAMILY_V4, Callbacks *c = &cb) {
    ip_addr_t addr;
    ck_assert_int_eq(dns_gethostbyname_addrtype(name, &addr, on_found, c, family), ERR_PROGRESS);
    const int i = asking(name);
    ck_assert_int_ge(i, 0);
    ck_assert_int_eq(dd::entry(static_cast<std::uint8_t>(i)).state, DNS_ENTRY_ASKING);
    return i;
}

struct From {
    ip4_addr_t addr = kPeerIp;
    std::uint16_t port = 53;
    int pcb_of = -1; // deliver on this entry's block instead
};

// Hands the message straight to the receive function of the entry's UDP block, without going
// through IP or UDP input, so the source is whatever `from` says. The entry must still have a
// block, that is, still be asking. Empty pieces deliver the message in one buffer.
void deliver(int entry, const Bytes &msg, std::vector<std::size_t> pieces, From from = {}) {
    // Only the block changes here; the identifier is already in the message, so a response made
    // for one entry can arrive on another's block.
    const int on = from.pcb_of >= 0 ? from.pcb_of : entry;
    udp_pcb *pcb = dd::source_pcb(dd::entry(static_cast<std::uint8_t>(on)).pcb);
    ck_assert_ptr_nonnull(pcb);
    Chains chains;
    pbuf *p = chains.make(msg, std::move(pieces));
    ck_assert_ptr_nonnull(p);
    const ip_addr_t src = v4(from.addr);
    pcb->recv(pcb->recv_arg, pcb, p, &src, from.port);
}

// ---- the table ---------------------------------------------------------------------

enum class Outcome {
    goes_on,  // dropped: no callback, the entry still asking
    answered, // one callback with the address, the entry cached
    // One callback with the address, as for answered, but a TTL that counts as 0 leaves the entry
    // free.
    answered_uncached,
    failed, // one callback with NULL, the entry free
};

struct Row {
    const char *what;
    Response r;
    Outcome outcome;
    From from = {};
    std::uint16_t id_delta = 0; // added to the entry's identifier
};

std::vector<Row> rows() {
    std::vector<Row> t;
    // Edits a fresh good response for each row, so no row inherits a change from the one before.
    auto add = [&](const char *what, Outcome o, std::function<void(Response &)> edit,
                   From from = {}, std::uint16_t id_delta = 0) {
        Response r;
        edit(r);
        t.push_back({what, r, o, from, id_delta});
    };
    auto same = [](Response &) {};
    add("plain answer", Outcome::answered, same);
    add("question in other case", Outcome::answered,
        [](Response &r) { r.qname = wire_name("WWW.Example.COM"); });
    add("owner spelt out", Outcome::answered,
        [](Response &r) { r.answers[0].owner = wire_name("www.EXAMPLE.com"); });
    add("CNAME chain", Outcome::answered, [](Response &r) {
        Rr c1{ptr(12), 5, 1, 300, wire_name("a.example.net")};
        Rr c2{wire_name("a.example.net"), 5, 1, 300, wire_name("b.example.org")};
        Rr a{wire_name("b.example.org")};
        r.answers = {c1, c2, a};
    });
    // The question's alias comes last and the address first, so following the chain takes more
    // than one forward pass over the records: www to c1, back to c2, back again to the address.
    add("CNAME chain out of order", Outcome::answered, [](Response &r) {
        Rr a{wire_name("b.example.org")};
        Rr c2{wire_name("a.example.net"), 5, 1, 300, wire_name("b.example.org")};
        Rr c1{ptr(12), 5, 1, 300, wire_name("a.example.net")};
        r.answers = {a, c2, c1};
    });
    add("other records first", Outcome::answered, [](Response &r) {
        Rr txt{ptr(12), 16, 1, 300, {3, 'a', 'b', 'c'}};
        Rr aaaa{ptr(12), 28, 1, 300, Bytes(16, 1)};
        r.answers = {txt, aaaa, Rr{}};
    });
    add("8 nested pointers", Outcome::answered, [](Response &r) {
        // A TXT record holding pointers, each to the one before, the first
        // to the question; the address's owner points at the last.
        Bytes chain;
        // The TXT record starts at 33; its owner takes 2 bytes and its type, class, TTL and length
        // 10, so its data is at 45. The pointer at 45 goes to 12, the one at 47 to 45, and the
        // eighth, at 59, to 57. The address's owner points at 59.
        const std::size_t rdata_at = answers_offset() + 2 + 10;
        for (int k = 0; k < 8; k++) {
            const Bytes p = ptr(k == 0 ? 12 : rdata_at + 2 * (k - 1));
            chain.insert(chain.end(), p.begin(), p.end());
        }
        Rr txt{ptr(12), 16, 1, 300, chain};
        Rr a{ptr(rdata_at + 2 * 7)};
        r.answers = {txt, a};
    });
    add("TTL of 2^31 counts as 0", Outcome::answered_uncached,
        [](Response &r) { r.answers[0].ttl = 0x80000000u; });
    add("TTL 0", Outcome::answered_uncached, [](Response &r) { r.answers[0].ttl = 0; });

    // From here on, a response that does not belong to the query is dropped and the query stays
    // open, so that the real answer can still arrive.
    add("wrong identifier", Outcome::goes_on, same, {}, 1);
    add("wrong address", Outcome::goes_on, same, From{ip4(198, 18, 0, 9)});
    add("wrong port", Outcome::goes_on, same, From{kPeerIp, 5353});
    add("QR clear", Outcome::goes_on, [](Response &r) { r.flags1 = 0x01; });
    add("two questions", Outcome::goes_on, [](Response &r) { r.qdcount = 2; });
    add("no question", Outcome::goes_on, [](Response &r) { r.qdcount = 0; });
    add("question a prefix of ours", Outcome::goes_on,
        [](Response &r) { r.qname = wire_name("www.example"); });
    add("question an extension of ours", Outcome::goes_on,
        [](Response &r) { r.qname = wire_name("www.example.com.evil"); });
    add("labels cut differently", Outcome::goes_on,
        [](Response &r) { r.qname = wire_name("www.exa.ple.com"); });
    // Run together, the letters are the same as ours, wwwexamplecom; only the label lengths
    // differ, 2 and 1 in place of 3. A comparison that ignored the lengths would accept it.
    add("labels cut differently, same bytes", Outcome::goes_on,
        [](Response &r) { r.qname = wire_name("www.example.co.m"); });
    add("question of another type", Outcome::goes_on, [](Response &r) { r.qtype = 28; });
    add("question of another class", Outcome::goes_on, [](Response &r) { r.qclass = 3; });
    // The name at offset 12 is a pointer to offset 12, so following it would never reach an end.
    add("question compressed to itself", Outcome::goes_on, [](Response &r) {
        r.qname = {0xc0, 0x0c};
        r.answers.clear();
    });
    // The question matches and the message can be read, but it yields no address, so the lookup
    // ends instead of waiting. This holds with one server; with a second one, a truncated answer
    // moves the query on, as error_or_truncation_fails_over_to_server_1 checks.
    add("TC set", Outcome::failed, [](Response &r) { r.flags1 = 0x83; });
    add("foreign owner", Outcome::failed,
        [](Response &r) { r.answers[0].owner = wire_name("evil.example.org"); });
    add("CNAME to a name with no address", Outcome::failed, [](Response &r) {
        Rr c{ptr(12), 5, 1, 300, wire_name("a.example.net")};
        Rr a{wire_name("b.example.net")};
        r.answers = {c, a};
    });
    // Each alias leads back to the other, so the search for an address has to give up by itself.
    add("CNAME loop", Outcome::failed, [](Response &r) {
        Rr c1{ptr(12), 5, 1, 300, wire_name("a.example.net")};
        Rr c2{wire_name("a.example.net"), 5, 1, 300, ptr(12)};
        r.answers = {c1, c2};
    });
    add("no answers", Outcome::failed, [](Response &r) { r.answers.clear(); });
    add("rdlength 5 for A", Outcome::goes_on, [](Response &r) {
        r.answers[0].rdata = {198, 18, 5, 5, 0};
    });
    add("rdlength 3 for A", Outcome::goes_on, [](Response &r) { r.answers[0].rdata = {1, 2, 3}; });
    // A good A record follows the bad AAAA, and the lookup asks only for IPv4. That the query goes
    // on shows the whole message is refused, not just the one record.
    add("rdlength 4 for AAAA", Outcome::goes_on, [](Response &r) {
        Rr aaaa{ptr(12), 28, 1, 300, {1, 2, 3, 4}};
        r.answers.insert(r.answers.begin(), aaaa);
    });
    // The owner sits at offset 33 and points to 33, that is, to itself.
    add("owner pointer loop", Outcome::goes_on,
        [](Response &r) { r.answers[0].owner = ptr(answers_offset()); });
    // Offset 35 holds the record's own type, 0x00 0x01. Followed, the zero would read as the empty
    // name and the row would end as a foreign owner, so going on shows that the pointer itself was
    // refused.
    add("owner pointer forward", Outcome::goes_on,
        [](Response &r) { r.answers[0].owner = ptr(answers_offset() + 2); });
    add("owner pointer past the end", Outcome::goes_on,
        [](Response &r) { r.answers[0].owner = ptr(0x3fff); });
    // Offset 4 is the question count, 0x00 0x01, which would also read as the empty name if the
    // pointer were followed.
    add("owner pointer into the header", Outcome::goes_on,
        [](Response &r) { r.answers[0].owner = ptr(4); });
    // Built like the row with 8, with the last pointer at 45 + 2 * 127 = 299. Every pointer goes
    // backwards and the chain does end, so a check for direction alone would let it through; the
    // number of jumps has to be limited too.
    add("128 nested pointers", Outcome::goes_on, [](Response &r) {
        Bytes chain;
        const std::size_t rdata_at = answers_offset() + 2 + 10;
        for (int k = 0; k < 128; k++) {
            const Bytes p = ptr(k == 0 ? 12 : rdata_at + 2 * (k - 1));
            chain.insert(chain.end(), p.begin(), p.end());
        }
        Rr txt{ptr(12), 16, 1, 300, chain};
        Rr a{ptr(rdata_at + 2 * 127)};
        r.answers = {txt, a};
    });
    // The top bits of 0x41 are 01, which is neither a plain length (00) nor a pointer (11).
    add("label type 01", Outcome::goes_on, [](Response &r) { r.answers[0].owner = {0x41, 0}; });
    // Each label is within the limit of 63, but together they take 5 * 64 + 1 = 321 bytes.
    add("owner name longer than 255", Outcome::goes_on, [](Response &r) {
        Bytes n;
        for (int k = 0; k < 5; k++) {
            n.push_back(63);
            n.insert(n.end(), 63, 'a');
        }
        n.push_back(0);
        r.answers[0].owner = n;
    });
    // The target takes 15 bytes and the record announces 5, so the name crosses the end of its own
    // data although the bytes are there in the message.
    add("CNAME target past its data", Outcome::goes_on, [](Response &r) {
        Rr c{ptr(12), 5, 1, 300, wire_name("a.example.net"), 5};
        r.answers = {c, Rr{wire_name("a.example.net")}};
    });
    add("record runs past the message", Outcome::goes_on, [](Response &r) { r.cut = 1; });
    add("record data length past the message", Outcome::goes_on,
        [](Response &r) { r.answers[0].rdlength = 40; });
    add("more answers announced than sent", Outcome::goes_on, [](Response &r) { r.ancount = 2; });
    // Header, an empty name, type and class make 12 + 1 + 4 = 17 bytes, and the cut leaves 15.
    add("shorter than 16 bytes", Outcome::goes_on, [](Response &r) {
        r.qname = {0};
        r.answers.clear();
        r.cut = 2;
    });
    // Each of these still carries the good address, so a failure shows that the response code
    // outweighs the answers.
    for (std::uint8_t rcode = 1; rcode < 16; rcode++) {
        // Row keeps only a pointer to its description, so these strings must live as long as the
        // table.
        static std::string names[16];
        names[rcode] = "response code " + std::to_string(rcode);
        add(names[rcode].c_str(), Outcome::failed,
            [rcode](Response &r) { r.flags2 = static_cast<std::uint8_t>(0x80 | rcode); });
    }
    return t;
}

// Built once, so the row count given to the loop test and the rows looked up by index come from
// the same table.
const std::vector<Row> &table() {
    static const std::vector<Row> t = rows();
    return t;
}

void check_outcome(const Row &row, int entry, const char *how) {
    const dd::EntryView e = dd::entry(static_cast<std::uint8_t>(entry));
    switch (row.outcome) {
    case Outcome::goes_on:
        ck_assert_msg(cb.count == 0, "%s (%s): callback while the query goes on", row.what, how);
        ck_assert_msg(e.state == DNS_ENTRY_ASKING, "%s (%s): entry state %d", row.what, how,
                      e.state);
        break;
    case Outcome::answered:
    case Outcome::answered_uncached: {
        ck_assert_msg(cb.count == 1 && cb.got_addr, "%s (%s): %d callbacks, address %d", row.what,
                      how, cb.count, cb.got_addr);
        const ip_addr_t want = v4(ip4(198, 18, 5, 5));
        ck_assert_msg(ip_addr_cmp(&cb.addr, &want), "%s (%s): wrong address", row.what, how);
        // The name is reported as the caller asked for it, also in the rows whose response spells
        // it in another case.
        ck_assert_str_eq(cb.name.c_str(), kName);
        const std::uint8_t state =
            row.outcome == Outcome::answered ? DNS_ENTRY_DONE : DNS_ENTRY_FREE;
        ck_assert_msg(e.state == state, "%s (%s): entry state %d", row.what, how, e.state);
        ck_assert_ptr_null(dd::source_pcb(0)); // the only query is over
        break;
    }
    case Outcome::failed:
        ck_assert_msg(cb.count == 1 && !cb.got_addr, "%s (%s): %d callbacks, address %d", row.what,
                      how, cb.count, cb.got_addr);
        ck_assert_msg(e.state == DNS_ENTRY_FREE, "%s (%s): entry state %d", row.what, how, e.state);
        ck_assert_ptr_null(dd::source_pcb(0));
        break;
    }
    // A dropped response must leave the caller's request registered, and a finished lookup must
    // have released it.
    ck_assert_int_eq(dd::pending_requests(), row.outcome == Outcome::goes_on ? 1 : 0);
}

// One full lookup: ask, answer, check the outcome, then check that nothing is left allocated. The
// response is built after start() because it needs the identifier the entry was given.
void run_row(const Row &row, std::vector<std::size_t> pieces, const char *how) {
    cb = Callbacks{};
    const int i = start();
    const dd::EntryView e = dd::entry(static_cast<std::uint8_t>(i));
    const Bytes msg = build(row.r, static_cast<std::uint16_t>(e.txid + row.id_delta));
    deliver(i, msg, std::move(pieces), row.from);
    check_outcome(row, i, how);
    // Frees cached and still open entries first; the memory checks below would otherwise count
    // what those rightly hold.
    dd::reset();
    ck_assert_uint_eq(oryn_stats.mem.used, heap_at_start);
    ck_assert_uint_eq(oryn_stats.memp[MEMP_UDP_PCB]->used, 0);
    ck_assert_uint_eq(oryn_stats.memp[MEMP_PBUF]->used, 0);
    sent().clear();
}

START_TEST(response_table_whole_and_split) {
    const Row &row = table()[static_cast<std::size_t>(_i)];
    run_row(row, {}, "whole");
    // Built only for its length, which does not depend on the identifier. The plain answer is 33 +
    // 16 = 49 bytes, so it runs once whole and 48 times split.
    const Bytes probe = build(row.r, 0);
    for (std::size_t cut = 1; cut < probe.size(); cut++) {
        const std::string how = "split at " + std::to_string(cut);
        run_row(row, {cut, probe.size() - cut}, how.c_str());
    }
}
END_TEST

// Item of the table that needs two queries: a right answer on the block of
// another query is nobody's answer.
START_TEST(answer_on_another_querys_block_is_dropped) {
    Callbacks other;
    const int a = start(kName);
    const int b = start("mail.example.com", DNS_FAMILY_V4, &other);
    // The test needs two separate blocks; on a shared one, the delivery below would be an ordinary
    // answer.
    ck_assert_int_ne(dd::entry(static_cast<std::uint8_t>(a)).pcb,
                     dd::entry(static_cast<std::uint8_t>(b)).pcb);
    const Bytes msg = build(Response{}, dd::entry(static_cast<std::uint8_t>(a)).txid);
    const auto dropped = dd::dropped_responses();
    // Identifier, question, address and port are all right for the first query, and only the block
    // is the other's, so the drop can have no other cause.
    deliver(a, msg, {}, From{kPeerIp, 53, b});
    ck_assert_int_eq(cb.count, 0);
    ck_assert_int_eq(other.count, 0);
    ck_assert_uint_eq(dd::dropped_responses(), dropped + 1);
    ck_assert_int_eq(dd::entry(static_cast<std::uint8_t>(a)).state, DNS_ENTRY_ASKING);
    ck_assert_int_eq(dd::entry(static_cast<std::uint8_t>(b)).state, DNS_ENTRY_ASKING);
    // On its own block it is taken.
    deliver(a, msg, {});
    ck_assert_int_eq(cb.count, 1);
    ck_assert(cb.got_addr);
}
END_TEST

// ---- the query on the wire ------------------------------------------------------------

START_TEST(query_format_port_and_identifier) {
    const int i = start("WWW.Example.com.", DNS_FAMILY_V4);
    const std::vector<Query> q = queries();
    ck_assert_uint_eq(q.size(), 1);
    ck_assert_uint_eq(q[0].dst.addr, kPeerIp.addr);
    ck_assert_uint_eq(q[0].dport, 53);
    ck_assert_uint_ge(q[0].sport, 1024);
    const dd::EntryView e = dd::entry(static_cast<std::uint8_t>(i));
    ck_assert_uint_eq(q[0].sport, dd::source_pcb(e.pcb)->local_port);
    Bytes want;
    put16(want, e.txid);
    // Flags with only RD set, one question, and no answer, authority or additional records.
    want.insert(want.end(), {0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0});
    const Bytes n = wire_name("WWW.Example.com");
    want.insert(want.end(), n.begin(), n.end());
    want.insert(want.end(), {0, 1, 0, 1});
    ck_assert_msg(q[0].dns == want, "query bytes differ");
    // The name is kept without its dot, and asked for in its own case.
    ck_assert_str_eq(e.name, "WWW.Example.com");
}
END_TEST

// ---- names ------------------------------------------------------------------------------

START_TEST(names_refused_before_any_query) {
    const std::string l63(63, 'a'), l64(64, 'a');
    // 253 characters: three labels of 63, one of 61, dots between.
    const std::string n253 = l63 + "." + l63 + "." + l63 + "." + std::string(61, 'b');
    struct Case {
        std::string name;
        err_t err;
    };
    // A label may have 63 characters and a name 253, not counting one final dot: n253 plus "c" is
    // refused while n253 plus "." is sent. On the wire, 253 characters take 255 bytes with the
    // first length and the closing zero.
    const Case cases[] = {
        {"", ERR_ARG},
        {".", ERR_ARG},
        {"a..b", ERR_ARG},
        {".a", ERR_ARG},
        {"a.b..", ERR_ARG},
        {l64 + ".com", ERR_ARG},
        {"x." + l64, ERR_ARG},
        {n253 + "c", ERR_ARG},
        {n253 + ".", ERR_PROGRESS},
        {n253, ERR_PROGRESS},
        {l63 + ".com", ERR_PROGRESS},
        {std::string(255, 'a') + ".", ERR_ARG},
        {std::string(256, 'a'), ERR_ARG},
    };
    for (const Case &c : cases) {
        // Names accepted earlier in the loop would still be pending and spoil the count of exactly
        // one request.
        dd::reset();
        sent().clear();
        ip_addr_t addr;
        const err_t err =
            dns_gethostbyname_addrtype(c.name.c_str(), &addr, on_found, &cb, DNS_FAMILY_V4);
        ck_assert_msg(err == c.err, "\"%s\": %d, want %d", c.name.c_str(), err, c.err);
        ck_assert_uint_eq(queries().size(), c.err == ERR_PROGRESS ? 1 : 0);
        ck_assert_int_eq(dd::pending_requests(), c.err == ERR_PROGRESS ? 1 : 0);
    }
    // A refusal is reported by the return value alone, and dropping the accepted lookups with
    // reset() calls nobody back.
    ck_assert_int_eq(cb.count, 0);
    ip_addr_t addr;
    ck_assert_int_eq(dns_gethostbyname(nullptr, &addr, on_found, &cb), ERR_ARG);
    ck_assert_int_eq(dns_gethostbyname(kName, nullptr, on_found, &cb), ERR_ARG);
}
END_TEST

START_TEST(literals_and_localhost_answered_at_once) {
    struct Case {
        const char *name;
        std::uint8_t family;
        err_t err;
        const char *addr; // expected text, when ERR_OK
    };
    // The family decides whether a literal is used: an IPv4 address cannot satisfy an IPv6-only
    // request, so its text goes out as a name.
    const Case cases[] = {
        {"192.0.2.1", DNS_FAMILY_V4_V6, ERR_OK, "192.0.2.1"},
        {"192.0.2.1", DNS_FAMILY_V4, ERR_OK, "192.0.2.1"},
        {"192.0.2.1", DNS_FAMILY_V6, ERR_PROGRESS, nullptr}, // looked up as a name
        {"localhost", DNS_FAMILY_V4, ERR_OK, "127.0.0.1"},
        {"localhost", DNS_FAMILY_V4_V6, ERR_OK, "127.0.0.1"},
    };
    for (const Case &c : cases) {
        dd::reset();
        ip_addr_t addr{};
        const err_t err = dns_gethostbyname_addrtype(c.name, &addr, on_found, &cb, c.family);
        ck_assert_msg(err == c.err, "%s/%d: %d", c.name, c.family, err);
        if (c.addr != nullptr) ck_assert_str_eq(ipaddr_ntoa(&addr), c.addr);
    }
    // localhost for an IPv6 preference is ::1, tagged IPv6.
    ip_addr_t addr{};
    ck_assert_int_eq(
        dns_gethostbyname_addrtype("localhost", &addr, on_found, &cb, DNS_FAMILY_V6_V4), ERR_OK);
    ck_assert(IP_IS_V6_VAL(addr));
    ck_assert_uint_eq(addr.u_addr.ip6.addr[3], PP_HTONL(1UL));
    // No server: nothing to ask.
    dd::reset();
    dns_setserver(0, nullptr);
    ck_assert_int_eq(dns_gethostbyname(kName, &addr, on_found, &cb), ERR_VAL);
    // Answers given at once come back through addr and the return value, without a callback as
    // well.
    ck_assert_int_eq(cb.count, 0);
}
END_TEST

// ---- retries and servers -------------------------------------------------------------------

// Ticks of dns_tmr after the first transmission at which each query went
// out, and the tick of the failure callback.
struct Schedule {
    // sent_at and to run in parallel, one element per query; failed_at stays -1 if no callback
    // came within the ticks allowed.
    std::vector<int> sent_at;
    std::vector<std::uint32_t> to;
    int failed_at = -1;
};

Schedule run_silent(int ticks) {
    Schedule s;
    start();
    for (const Query &q : queries()) {
        s.sent_at.push_back(0);
        s.to.push_back(q.dst.addr);
    }
    for (int t = 1; t <= ticks && cb.count == 0; t++) {
        // Cleared before each tick, so what queries() finds afterwards was sent by that tick.
        sent().clear();
        dns_tmr();
        for (const Query &q : queries()) {
            s.sent_at.push_back(t);
            s.to.push_back(q.dst.addr);
        }
        if (cb.count != 0) s.failed_at = t;
    }
    return s;
}

START_TEST(one_silent_server_gives_up_at_tick_7) {
    const Schedule s = run_silent(20);
    // Four transmissions with waits of 1, 1, 2 and 3 ticks after them: sent at 0, 1, 2 and 4,
    // given up at 4 + 3 = 7.
    ck_assert(s.sent_at == (std::vector<int>{0, 1, 2, 4}));
    ck_assert_int_eq(s.failed_at, 7);
    ck_assert_int_eq(cb.count, 1);
    ck_assert(!cb.got_addr);
    ck_assert_int_eq(asking(kName), -1);
    ck_assert_ptr_null(dd::source_pcb(0));
}
END_TEST

START_TEST(two_silent_servers_give_up_at_tick_14) {
    const ip_addr_t s1 = v4(kServer1Ip);
    dns_setserver(1, &s1);
    const Schedule s = run_silent(30);
    // The second server gets the same schedule shifted by 7, starting at the tick where a single
    // server would have failed: 7, 8, 9 and 11, with the end at 14.
    ck_assert(s.sent_at == (std::vector<int>{0, 1, 2, 4, 7, 8, 9, 11}));
    for (std::size_t k = 0; k < s.to.size(); k++)
        ck_assert_uint_eq(s.to[k], k < 4 ? kPeerIp.addr : kServer1Ip.addr);
    ck_assert_int_eq(s.failed_at, 14);
    ck_assert_int_eq(cb.count, 1);
}
END_TEST

// An error code or a truncated answer from server 0 sends the query to
// server 1 at once; server 1's answer must come from server 1.
START_TEST(error_or_truncation_fails_over_to_server_1) {
    const ip_addr_t s1 = v4(kServer1Ip);
    dns_setserver(1, &s1);
    for (std::uint8_t bad : {std::uint8_t{0}, std::uint8_t{1}}) {
        // Drops the lookup of the pass before but has to leave the servers set, since they are
        // configured once ahead of the loop.
        dd::reset();
        cb = Callbacks{};
        const int i = start();
        sent().clear();
        Response r;
        if (bad == 0) {
            r.flags2 = 0x83; // NXDOMAIN
        } else {
            r.flags1 = 0x83; // TC
        }
        deliver(i, build(r, dd::entry(static_cast<std::uint8_t>(i)).txid), {});
        ck_assert_int_eq(cb.count, 0);
        const std::vector<Query> q = queries();
        ck_assert_uint_eq(q.size(), 1);
        ck_assert_uint_eq(q[0].dst.addr, kServer1Ip.addr);
        // Read after the fail-over, so the responses below carry the identifier now in use and the
        // first of them can be dropped only for its source address.
        const dd::EntryView e = dd::entry(static_cast<std::uint8_t>(i));
        ck_assert_int_eq(e.server, 1);
        // Server 0 can no longer answer it.
        deliver(i, build(Response{}, e.txid), {});
        ck_assert_int_eq(cb.count, 0);
        deliver(i, build(Response{}, e.txid), {}, From{kServer1Ip});
        ck_assert_int_eq(cb.count, 1);
        ck_assert(cb.got_addr);
    }
}
END_TEST

// ---- families, merging, cache ---------------------------------------------------------------

START_TEST(no_a_record_asks_for_aaaa) {
    const int i = start(kName, DNS_FAMILY_V4_V6);
    const std::uint16_t first_id = dd::entry(static_cast<std::uint8_t>(i)).txid;
    Response r;
    // No error and no records: the name exists without an IPv4 address, which for this family
    // starts a second query instead of a failure.
    r.answers.clear();
    sent().clear();
    deliver(i, build(r, first_id), {});
    ck_assert_int_eq(cb.count, 0);
    const std::vector<Query> q = queries();
    ck_assert_uint_eq(q.size(), 1);
    const Bytes &m = q[0].dns;
    // The query ends with type and class, two bytes each, so the type is four bytes from the end.
    ck_assert_uint_eq(be16(m.data() + m.size() - 4), 28); // AAAA
    const dd::EntryView e = dd::entry(static_cast<std::uint8_t>(i));
    ck_assert_int_eq(e.family, DNS_FAMILY_V6);
    // An A record in the answer to the AAAA query is skipped.
    Response a;
    a.qtype = 28;
    Rr aaaa{ptr(12), 28, 1, 300, {0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7}};
    a.answers = {Rr{}, aaaa};
    deliver(i, build(a, e.txid), {});
    ck_assert_int_eq(cb.count, 1);
    ck_assert(cb.got_addr);
    ck_assert(IP_IS_V6_VAL(cb.addr));
    ck_assert_uint_eq(cb.addr.u_addr.ip6.addr[3], PP_HTONL(7UL));
    // Cached: the IPv6 answer serves a V4_V6 lookup at once.
    ip_addr_t addr;
    ck_assert_int_eq(dns_gethostbyname(kName, &addr, on_found, &cb), ERR_OK);
    ck_assert(IP_IS_V6_VAL(addr));
}
END_TEST

START_TEST(same_name_merged_fifth_request_refused) {
    Callbacks second;
    const int i = start();
    ip_addr_t addr;
    ck_assert_int_eq(dns_gethostbyname_addrtype(kName, &addr, on_found, &second, DNS_FAMILY_V4),
                     ERR_PROGRESS);
    ck_assert_uint_eq(queries().size(), 1);
    Callbacks more[2];
    // With the two callers merged above, these bring the open requests to four over three names.
    // The fifth is refused, so the limit counts callers, not queries.
    ck_assert_int_eq(dns_gethostbyname_addrtype("b.example", &addr, on_found, &more[0], 0),
                     ERR_PROGRESS);
    ck_assert_int_eq(dns_gethostbyname_addrtype("c.example", &addr, on_found, &more[1], 0),
                     ERR_PROGRESS);
    Callbacks fifth;
    ck_assert_int_eq(dns_gethostbyname_addrtype("d.example", &addr, on_found, &fifth, 0),
                     ERR_NOMEM);
    deliver(i, build(Response{}, dd::entry(static_cast<std::uint8_t>(i)).txid), {});
    ck_assert_int_eq(cb.count, 1);
    ck_assert_int_eq(second.count, 1);
    ck_assert(second.got_addr);
    ck_assert_int_eq(fifth.count, 0);
}
END_TEST

START_TEST(cache_ttl_cap_and_expiry) {
    struct Case {
        std::uint32_t ttl;
        std::uint32_t cached; // 0: not cached
    };
    // TTLs are capped at 604800 seconds, which is 7 days, so 604801 is stored as 604800. A value
    // with the top bit set, such as 0xffffffff, counts as 0 and is not cached.
    const Case cases[] = {{0, 0},           {1, 1},           {300, 300},
                          {604800, 604800}, {604801, 604800}, {0x7fffffffu, 604800},
                          {0xffffffffu, 0}};
    for (const Case &c : cases) {
        dd::reset();
        cb = Callbacks{};
        const int i = start();
        Response r;
        r.answers[0].ttl = c.ttl;
        deliver(i, build(r, dd::entry(static_cast<std::uint8_t>(i)).txid), {});
        ck_assert_int_eq(cb.count, 1);
        // Taken before the second lookup, which for an uncached name opens a new query and may use
        // this entry again.
        const dd::EntryView e = dd::entry(static_cast<std::uint8_t>(i));
        sent().clear();
        ip_addr_t addr;
        const err_t again = dns_gethostbyname_addrtype(kName, &addr, on_found, &cb, 0);
        if (c.cached == 0) {
            ck_assert_int_eq(e.state, DNS_ENTRY_FREE);
            ck_assert_int_eq(again, ERR_PROGRESS);
            ck_assert_uint_eq(queries().size(), 1);
        } else {
            ck_assert_int_eq(e.state, DNS_ENTRY_DONE);
            ck_assert_uint_eq(e.ttl, c.cached);
            ck_assert_int_eq(again, ERR_OK);
            ck_assert_uint_eq(queries().size(), 0);
        }
    }
    // A one-second answer is gone after one tick.
    dd::reset();
    const int i = start();
    Response r;
    r.answers[0].ttl = 1;
    deliver(i, build(r, dd::entry(static_cast<std::uint8_t>(i)).txid), {});
    dns_tmr();
    ck_assert_int_eq(dd::entry(static_cast<std::uint8_t>(i)).state, DNS_ENTRY_FREE);
}
END_TEST

// A callback that asks again for the same name, from inside the failure
// report, gets a query of its own and a callback of its own.
Callbacks again_cb;
void ask_again(const char *name, const ip_addr_t *addr, void *arg) {
    on_found(name, addr, arg);
    ip_addr_t out;
    // ERR_PROGRESS shows that the failed lookup is already out of the way: the new request is
    // neither refused nor answered from the one being reported.
    ck_assert_int_eq(dns_gethostbyname_addrtype(name, &out, on_found, &again_cb, 0), ERR_PROGRESS);
}

START_TEST(callback_may_ask_again) {
    ip_addr_t addr;
    ck_assert_int_eq(dns_gethostbyname_addrtype(kName, &addr, ask_again, &cb, 0), ERR_PROGRESS);
    const int i = asking(kName);
    Response r;
    r.flags2 = 0x82; // SERVFAIL
    // The first query is removed from the capture, so the single one counted below is the one sent
    // from inside the callback.
    sent().clear();
    deliver(i, build(r, dd::entry(static_cast<std::uint8_t>(i)).txid), {});
    ck_assert_int_eq(cb.count, 1);
    // The failure being reported must not reach the request made during the report, which still
    // waits for its own answer.
    ck_assert_int_eq(again_cb.count, 0);
    ck_assert_uint_eq(queries().size(), 1);
    // Looked up afresh, because the new query need not use the entry of the old one.
    const int j = asking(kName);
    ck_assert_int_ge(j, 0);
    ck_assert_int_eq(dd::entry(static_cast<std::uint8_t>(j)).state, DNS_ENTRY_ASKING);
    ck_assert_int_eq(dd::pending_requests(), 1);
    deliver(j, build(Response{}, dd::entry(static_cast<std::uint8_t>(j)).txid), {});
    ck_assert_int_eq(again_cb.count, 1);
    ck_assert(again_cb.got_addr);
}
END_TEST

Suite *make_suite() {
    Suite *s = suite_create("dns_resolver");
    TCase *hostile = tcase_create("responses");
    // A checked fixture runs around every test and every pass of the loop test, so each table row
    // starts with a fresh interface and server list.
    tcase_add_checked_fixture(hostile, setup, teardown);
    tcase_add_loop_test(hostile, response_table_whole_and_split, 0,
                        static_cast<int>(table().size()));
    tcase_add_test(hostile, answer_on_another_querys_block_is_dropped);
    suite_add_tcase(s, hostile);

    TCase *tc = tcase_create("behaviour");
    tcase_add_checked_fixture(tc, setup, teardown);
    tcase_add_test(tc, query_format_port_and_identifier);
    tcase_add_test(tc, names_refused_before_any_query);
    tcase_add_test(tc, literals_and_localhost_answered_at_once);
    tcase_add_test(tc, one_silent_server_gives_up_at_tick_7);
    tcase_add_test(tc, two_silent_servers_give_up_at_tick_14);
    tcase_add_test(tc, error_or_truncation_fails_over_to_server_1);
    tcase_add_test(tc, no_a_record_asks_for_aaaa);
    tcase_add_test(tc, same_name_merged_fifth_request_refused);
    tcase_add_test(tc, cache_ttl_cap_and_expiry);
    tcase_add_test(tc, callback_may_ask_again);
    suite_add_tcase(s, tc);
    return s;
}

// Constructed during static initialisation, which hands over make_suite without a call from
// anywhere else in these tests.
SuiteRegistrar reg(make_suite);

} // namespace
