// The DNS resolver (RFC 1035 over UDP): four table entries that cache
// answers until their TTL runs out, four request slots, four source control
// blocks on random ports. Read dns_recv and find_asking_entry first: every
// check a response passes before it may touch an entry (RFC 5452), then
// the bounded name reader that every name of a response goes through.
#include "oryn/dns.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "core/dns_priv.hpp"
#include "core/wire.hpp"
#include "oryn/debug.h"
#include "oryn/def.h"
#include "oryn/pbuf.h"
#include "oryn/sys.h"
#include "oryn/udp.h"
#if !ORYN_SELFCHECK
#include "oryn/oryn_cfg.h"
#endif

#if ORYN_DNS

namespace {

using namespace oryn;

constexpr unsigned kDnsDebug = ORYN_MODULE_DEBUG;

// Message layout (RFC 1035 4.1).
constexpr uint16_t kOffId = 0;
constexpr uint16_t kOffFlags1 = 2;
constexpr uint16_t kOffFlags2 = 3;
constexpr uint16_t kOffQdCount = 4;
constexpr uint16_t kOffAnCount = 6;
constexpr uint16_t kHeaderLen = 12;
constexpr uint8_t kFlag1Response = 0x80;
constexpr uint8_t kFlag1Truncated = 0x02;
constexpr uint8_t kFlag1RecursionDesired = 0x01;
constexpr uint8_t kFlag2RcodeMask = 0x0f;
constexpr uint16_t kTypeA = 1;
constexpr uint16_t kTypeCname = 5;
constexpr uint16_t kTypeAaaa = 28;
constexpr uint16_t kClassIn = 1;
constexpr uint16_t kRecordFixedLen = 10; // type, class, TTL, data length

// Names as sent (RFC 1035 2.3.4, RFC 1123 2.1): labels of 1 to 63 bytes,
// at most 253 characters without a trailing dot, so the wire form is at
// most 255 bytes.
constexpr size_t kMaxNameText = 253;
constexpr size_t kMaxLabel = 63;
constexpr size_t kMaxWireName = 255;
// Compression pointers followed while reading one name; each must point
// before the last one, so this only bounds the work of a hostile message.
constexpr int kMaxPointerJumps = 16;
// CNAME records followed from the question name to the address owner.
constexpr int kMaxCnameHops = 8;

constexpr uint8_t kRetriesPerServer = 4;
constexpr uint32_t kMaxTtl = 604800; // a week
constexpr uint32_t kTtlSignBit = 0x80000000u;
constexpr uint16_t kFirstSourcePort = 1024;

struct Entry {
    uint32_t ttl;
    ip_addr_t ipaddr;
    uint16_t txid;
    uint8_t state;
    uint8_t server_idx;
    uint8_t tmr;
    uint8_t retries;
    uint8_t seqno;
    uint8_t pcb_idx;
    char name[DNS_MAX_NAME_LENGTH];
    uint8_t family;
};

struct Request {
    dns_found_callback found;
    void *arg;
    uint8_t entry_idx;
    uint8_t family;
};

// A name in wire form without compression: length-prefixed labels ending
// with the zero byte.
struct WireName {
    uint8_t bytes[kMaxWireName];
    uint8_t len;
};

struct DnsState {
    ip_addr_t servers[DNS_MAX_SERVERS];
    Entry table[DNS_TABLE_SIZE];
    Request requests[DNS_MAX_REQUESTS];
    udp_pcb *pcbs[DNS_MAX_SOURCE_PORTS];
    uint8_t last_pcb;
    uint8_t seqno;
    uint32_t dropped;
};

DnsState dns;

const ip_addr_t kZeroAddr{};

bool family_wants_v4(uint8_t family) {
    return family == DNS_FAMILY_V4 || family == DNS_FAMILY_V4_V6;
}

uint16_t query_type(uint8_t family) {
    return (family == DNS_FAMILY_V6 || family == DNS_FAMILY_V6_V4) ? kTypeAaaa : kTypeA;
}

char ascii_lower(uint8_t c) {
    return static_cast<char>((c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c);
}

bool wire_names_equal(const WireName &a, const WireName &b) {
    if (a.len != b.len) return false;
    // Length bytes are below 64, so folding cannot change them: equal after
    // folding means the same labels, cut the same way.
    for (uint8_t i = 0; i < a.len; i++)
        if (ascii_lower(a.bytes[i]) != ascii_lower(b.bytes[i])) return false;
    return true;
}

// The length of `name` without one trailing dot.
size_t name_length(const char *name) {
    size_t len = std::strlen(name);
    if (len > 0 && name[len - 1] == '.') len--;
    return len;
}

// The wire form of the first `len` characters of `name`, or nothing when
// it breaks the label rules.
std::optional<WireName> encode_name(const char *name, size_t len) {
    if (len == 0 || len > kMaxNameText) return std::nullopt;
    WireName out{};
    size_t label_start = 0;
    for (size_t i = 0; i <= len; i++) {
        if (i < len && name[i] != '.') continue;
        const size_t label = i - label_start;
        if (label == 0 || label > kMaxLabel) return std::nullopt;
        out.bytes[out.len++] = static_cast<uint8_t>(label);
        std::memcpy(out.bytes + out.len, name + label_start, label);
        out.len = static_cast<uint8_t>(out.len + label);
        label_start = i + 1;
    }
    out.bytes[out.len++] = 0;
    return out;
}

// A received message read through bounds checks only, wherever its bytes
// lie in the pbuf chain.
class Message {
  public:
    explicit Message(const pbuf *p) : p_(p), size_(p->tot_len) {}
    uint16_t size() const { return size_; }

    std::optional<uint8_t> u8(size_t off) const {
        if (off >= size_) return std::nullopt;
        return pbuf_get_at(p_, static_cast<uint16_t>(off));
    }
    std::optional<uint16_t> u16(size_t off) const {
        uint8_t b[2];
        if (!copy(off, b, sizeof b)) return std::nullopt;
        return load_be<uint16_t>(b, 0);
    }
    std::optional<uint32_t> u32(size_t off) const {
        uint8_t b[4];
        if (!copy(off, b, sizeof b)) return std::nullopt;
        return load_be<uint32_t>(b, 0);
    }
    bool copy(size_t off, void *out, size_t n) const {
        if (off > size_ || n > static_cast<size_t>(size_) - off) return false;
        return pbuf_copy_partial(p_, out, static_cast<uint16_t>(n), static_cast<uint16_t>(off)) ==
               n;
    }

  private:
    const pbuf *p_;
    uint16_t size_;
};

// Reads the name at `off` into `out`, following compression pointers
// (RFC 1035 4.1.4). A pointer must point into the message after the header
// and before the start of the labels it interrupts, so every jump goes
// strictly backwards and no loop is possible; the jumps and the length are
// bounded besides. Yields the offset after the name's bytes at `off`.
std::optional<uint16_t> read_name(const Message &m, uint16_t off, WireName &out) {
    out.len = 0;
    size_t pos = off;
    size_t run_start = off; // a pointer must point before this
    std::optional<size_t> end;
    int jumps = 0;
    for (;;) {
        const auto b = m.u8(pos);
        if (!b) return std::nullopt;
        if ((*b & 0xc0) == 0xc0) {
            const auto lo = m.u8(pos + 1);
            if (!lo) return std::nullopt;
            const size_t target = (static_cast<size_t>(*b & 0x3f) << 8) | *lo;
            if (target < kHeaderLen || target >= run_start || ++jumps > kMaxPointerJumps)
                return std::nullopt;
            if (!end) end = pos + 2;
            pos = run_start = target;
            continue;
        }
        if ((*b & 0xc0) != 0) return std::nullopt; // label types 01 and 10 are not used
        if (*b == 0) {
            out.bytes[out.len++] = 0;
            if (!end) end = pos + 1;
            return static_cast<uint16_t>(*end);
        }
        const size_t label = *b;
        if (out.len + 1 + label + 1 > kMaxWireName) return std::nullopt;
        out.bytes[out.len] = static_cast<uint8_t>(label);
        if (!m.copy(pos + 1, out.bytes + out.len + 1, label)) return std::nullopt;
        out.len = static_cast<uint8_t>(out.len + 1 + label);
        pos += 1 + label;
    }
}

struct Record {
    WireName owner;
    uint16_t type;
    uint16_t cls;
    uint32_t ttl;
    uint16_t rdata;
    uint16_t rdlength;
};

// The record at `off`, or nothing when it does not fit the message or its
// data does not fit its type; `next` is the offset after it.
std::optional<Record> read_record(const Message &m, uint16_t off, uint16_t &next) {
    Record r;
    const auto fixed = read_name(m, off, r.owner);
    if (!fixed) return std::nullopt;
    uint8_t f[kRecordFixedLen];
    if (!m.copy(*fixed, f, sizeof f)) return std::nullopt;
    r.type = load_be<uint16_t>(f, 0);
    r.cls = load_be<uint16_t>(f, 2);
    r.ttl = load_be<uint32_t>(f, 4);
    r.rdlength = load_be<uint16_t>(f, 8);
    r.rdata = static_cast<uint16_t>(*fixed + kRecordFixedLen);
    if (static_cast<size_t>(r.rdata) + r.rdlength > m.size()) return std::nullopt;
    if (r.cls == kClassIn) {
        if (r.type == kTypeA && r.rdlength != 4) return std::nullopt;
        if (r.type == kTypeAaaa && r.rdlength != 16) return std::nullopt;
    }
    next = static_cast<uint16_t>(r.rdata + r.rdlength);
    return r;
}

// The target of a CNAME record; its name must end exactly at the data's end.
std::optional<WireName> cname_target(const Message &m, const Record &r) {
    WireName target;
    const auto end = read_name(m, r.rdata, target);
    if (!end || *end != r.rdata + r.rdlength) return std::nullopt;
    return target;
}

// RFC 2181 8: a TTL with the top bit set counts as 0.
uint32_t effective_ttl(uint32_t ttl) {
    return (ttl & kTtlSignBit) != 0 ? 0 : ttl;
}

void free_entry(Entry &e) {
    e.state = DNS_ENTRY_FREE;
}

uint8_t index_of(const Entry &e) {
    return static_cast<uint8_t>(&e - dns.table);
}

bool entry_uses_pcb(uint8_t pcb_idx, const Entry *except) {
    for (const Entry &e : dns.table)
        if (&e != except && e.state == DNS_ENTRY_ASKING && e.pcb_idx == pcb_idx) return true;
    return false;
}

// Ends the entry's query: its source block is let go unless another
// query uses it, the entry is freed unless `keep`, and every request that
// waits for it gets one callback with `addr` (NULL: failure). Callbacks run
// last, on copies, so one may start the next lookup, even in this entry.
void dns_report(Entry &e, const ip_addr_t *addr, bool keep) {
    const uint8_t i = index_of(e);
    if (addr != nullptr) {
        const uint8_t found = IP_IS_V6_VAL(*addr) ? DNS_FAMILY_V6 : DNS_FAMILY_V4;
        ORYN_ASSERT("invalid response",
                    found == DNS_FAMILY_V6 ? e.family != DNS_FAMILY_V4 : e.family != DNS_FAMILY_V6);
        e.family = found;
    }
    if (e.pcb_idx < DNS_MAX_SOURCE_PORTS) {
        if (!entry_uses_pcb(e.pcb_idx, &e) && dns.pcbs[e.pcb_idx] != nullptr) {
            udp_remove(dns.pcbs[e.pcb_idx]);
            dns.pcbs[e.pcb_idx] = nullptr;
        }
        e.pcb_idx = dns_detail::kNoPcb;
    }
    char name[DNS_MAX_NAME_LENGTH];
    std::memcpy(name, e.name, sizeof name);
    ip_addr_t result{};
    if (addr != nullptr) result = *addr;
    Request due[DNS_MAX_REQUESTS];
    int n = 0;
    for (Request &r : dns.requests) {
        if (r.found == nullptr || r.entry_idx != i) continue;
        due[n++] = r;
        r.found = nullptr;
    }
    if (!keep) free_entry(e);
    for (int k = 0; k < n; k++)
        due[k].found(name, addr != nullptr ? &result : nullptr, due[k].arg);
}

// Failure: one callback with NULL per waiting request, nothing cached.
void report_failure(Entry &e) {
    dns_report(e, nullptr, false);
}

err_t dns_send(Entry &e) {
    ORYN_DEBUGF(kDnsDebug, ("dns_send: dns_servers[%hu] \"%s\": request\n",
                            static_cast<unsigned short>(e.server_idx), e.name));
    ORYN_ASSERT("dns server out of array", e.server_idx < DNS_MAX_SERVERS);
    const ip_addr_t &server = dns.servers[e.server_idx];
    if (ip_addr_isany(&server)) {
        report_failure(e);
        return ERR_OK;
    }
    const auto qname = encode_name(e.name, std::strlen(e.name));
    if (!qname) return ERR_VAL; // refused before it was queued; kept as a guard
    const uint16_t len = static_cast<uint16_t>(kHeaderLen + qname->len + 4);
    pbuf *p = pbuf_alloc(PBUF_LAYER_TRANSPORT, len, PBUF_HEAP);
    if (p == nullptr) return ERR_NOMEM;
    auto *q = static_cast<uint8_t *>(p->payload);
    std::memset(q, 0, kHeaderLen);
    store_be<uint16_t>(q, kOffId, e.txid);
    q[kOffFlags1] = kFlag1RecursionDesired;
    store_be<uint16_t>(q, kOffQdCount, 1);
    std::memcpy(q + kHeaderLen, qname->bytes, qname->len);
    store_be<uint16_t>(q, kHeaderLen + qname->len, query_type(e.family));
    store_be<uint16_t>(q, kHeaderLen + qname->len + 2, kClassIn);
    ORYN_DEBUGF(kDnsDebug, ("sending DNS request ID %d for name \"%s\" to server %d\r\n",
                            static_cast<int>(e.txid), e.name, static_cast<int>(e.server_idx)));
    const err_t err = udp_sendto(dns.pcbs[e.pcb_idx], p, &server, DNS_SERVER_PORT);
    pbuf_free(p);
    return err;
}

void send_and_note(Entry &e) {
    const err_t err = dns_send(e);
    if (err != ERR_OK) ORYN_DEBUGF(kDnsDebug, ("dns_send returned error: %s\n", oryn_strerr(err)));
}

uint16_t fresh_txid() {
    for (;;) {
        const auto id = static_cast<uint16_t>(oryn_port_rand());
        bool used = false;
        for (const Entry &e : dns.table)
            used = used || (e.state == DNS_ENTRY_ASKING && e.txid == id);
        if (!used) return id;
    }
}

void dns_check_entry(uint8_t i) {
    ORYN_ASSERT("array index out of bounds", i < DNS_TABLE_SIZE);
    Entry &e = dns.table[i];
    switch (e.state) {
    case DNS_ENTRY_NEW:
        e.txid = fresh_txid();
        e.state = DNS_ENTRY_ASKING;
        e.server_idx = 0;
        e.tmr = 1;
        e.retries = 0;
        send_and_note(e);
        break;
    case DNS_ENTRY_ASKING:
        if (--e.tmr != 0) break;
        if (++e.retries == kRetriesPerServer) {
            if (e.server_idx == 0 && !ip_addr_isany(&dns.servers[1])) {
                e.server_idx = 1;
                e.tmr = 1;
                e.retries = 0;
            } else {
                ORYN_DEBUGF(kDnsDebug, ("dns_check_entry: \"%s\": timeout\n", e.name));
                report_failure(e);
                break;
            }
        } else {
            e.tmr = e.retries;
        }
        send_and_note(e);
        break;
    case DNS_ENTRY_DONE:
        if (e.ttl == 0 || --e.ttl == 0) {
            ORYN_DEBUGF(kDnsDebug, ("dns_check_entry: \"%s\": flush\n", e.name));
            free_entry(e);
        }
        break;
    case DNS_ENTRY_FREE:
        break;
    default:
        ORYN_ASSERT("unknown dns_table entry state:", false);
    }
}

// The server could not answer (an error code, or a truncated answer we
// cannot use over UDP): the other server when there is one, else failure.
void server_failed(Entry &e) {
    if (e.server_idx == 0 && !ip_addr_isany(&dns.servers[1])) {
        e.tmr = 1;
        e.retries = kRetriesPerServer - 1;
        dns_check_entry(index_of(e));
    } else {
        report_failure(e);
    }
}

void dns_accept_answer(Entry &e, uint32_t ttl) {
    e.state = DNS_ENTRY_DONE;
    ORYN_DEBUGF(kDnsDebug, ("dns_recv: \"%s\": response = %s\n", e.name, ipaddr_ntoa(&e.ipaddr)));
    e.ttl = std::min(ttl, kMaxTtl);
    // A TTL of 0 is delivered but not cached.
    dns_report(e, &e.ipaddr, e.ttl != 0);
}

// RFC 5452 9.1: the entry asking this server, from port 53, on this
// source block, with this identifier; else nothing.
Entry *find_asking_entry(const udp_pcb *pcb, uint16_t txid, const ip_addr_t *addr, uint16_t port) {
    if (port != DNS_SERVER_PORT) return nullptr;
    for (Entry &e : dns.table) {
        if (e.state != DNS_ENTRY_ASKING || e.txid != txid) continue;
        if (e.pcb_idx >= DNS_MAX_SOURCE_PORTS || dns.pcbs[e.pcb_idx] != pcb) continue;
        if (!ip_addr_cmp(addr, &dns.servers[e.server_idx])) continue;
        return &e;
    }
    return nullptr;
}

// The whole question: our name label by label (ASCII case aside), our type,
// class IN. Yields the offset after it.
std::optional<uint16_t> match_question(const Message &m, const Entry &e) {
    const auto ours = encode_name(e.name, std::strlen(e.name));
    WireName theirs;
    const auto end = read_name(m, kHeaderLen, theirs);
    if (!ours || !end || !wire_names_equal(*ours, theirs)) return std::nullopt;
    const auto qtype = m.u16(*end);
    const auto qclass = m.u16(*end + 2);
    if (!qtype || !qclass || *qtype != query_type(e.family) || *qclass != kClassIn)
        return std::nullopt;
    return static_cast<uint16_t>(*end + 4);
}

enum class Answer { Malformed, None, Taken };

// Looks through the answers for an address of the entry's family owned by
// the question name or the name its CNAME chain ends at; every record must
// fit the message.
Answer take_answer(const Message &m, Entry &e, uint16_t first, uint16_t ancount,
                   const WireName &qname) {
    // Every record read once: all of them must be well formed.
    uint16_t off = first;
    for (uint16_t n = 0; n < ancount; n++) {
        const auto r = read_record(m, off, off);
        if (!r) return Answer::Malformed;
        if (r->cls == kClassIn && r->type == kTypeCname && !cname_target(m, *r))
            return Answer::Malformed;
    }
    // Follow the chain from the question name; records may come in any order.
    WireName owner = qname;
    uint32_t ttl = UINT32_MAX;
    for (int hop = 0; hop < kMaxCnameHops; hop++) {
        bool moved = false;
        off = first;
        for (uint16_t n = 0; n < ancount && !moved; n++) {
            const auto r = read_record(m, off, off);
            if (r->cls != kClassIn || r->type != kTypeCname || !wire_names_equal(r->owner, owner))
                continue;
            owner = *cname_target(m, *r);
            ttl = std::min(ttl, effective_ttl(r->ttl));
            moved = true;
        }
        if (!moved) break;
    }
    const bool v4 = family_wants_v4(e.family);
    off = first;
    for (uint16_t n = 0; n < ancount; n++) {
        const auto r = read_record(m, off, off);
        if (r->cls != kClassIn || r->type != (v4 ? kTypeA : kTypeAaaa) ||
            !wire_names_equal(r->owner, owner))
            continue;
        if (v4) {
            ip_addr_set_zero_ip4(&e.ipaddr);
            m.copy(r->rdata, &e.ipaddr.u_addr.ip4.addr, 4);
        } else {
            ip_addr_set_zero_ip6(&e.ipaddr);
            m.copy(r->rdata, e.ipaddr.u_addr.ip6.addr, 16);
        }
        dns_accept_answer(e, std::min(ttl, effective_ttl(r->ttl)));
        return Answer::Taken;
    }
    return Answer::None;
}

void drop_response(pbuf *p) {
    dns.dropped++;
    pbuf_free(p);
}

void dns_recv(void *, udp_pcb *pcb, pbuf *p, const ip_addr_t *addr, uint16_t port) {
    const Message m(p);
    uint8_t hdr[kHeaderLen];
    if (m.size() < 16) {
        ORYN_DEBUGF(kDnsDebug, ("dns_recv: pbuf too small\n"));
        return drop_response(p);
    }
    if (!m.copy(0, hdr, sizeof hdr)) return drop_response(p);
    Entry *found = find_asking_entry(pcb, load_be<uint16_t>(hdr, kOffId), addr, port);
    if (found == nullptr) return drop_response(p);
    Entry &e = *found;
    if ((hdr[kOffFlags1] & kFlag1Response) == 0) {
        ORYN_DEBUGF(kDnsDebug, ("dns_recv: \"%s\": not a response\n", e.name));
        return drop_response(p);
    }
    const auto answers_at =
        load_be<uint16_t>(hdr, kOffQdCount) == 1 ? match_question(m, e) : std::optional<uint16_t>();
    if (!answers_at) {
        ORYN_DEBUGF(kDnsDebug, ("dns_recv: \"%s\": response not match to query\n", e.name));
        return drop_response(p);
    }
    // A truncated answer is never final (RFC 1035 4.2.1): we have no TCP
    // retry, so it counts like an error of this server.
    if ((hdr[kOffFlags2] & kFlag2RcodeMask) != 0 || (hdr[kOffFlags1] & kFlag1Truncated) != 0) {
        ORYN_DEBUGF(kDnsDebug, ("dns_recv: \"%s\": error in flags\n", e.name));
        pbuf_free(p);
        return server_failed(e);
    }
    WireName qname;
    read_name(m, kHeaderLen, qname);
    switch (take_answer(m, e, *answers_at, load_be<uint16_t>(hdr, kOffAnCount), qname)) {
    case Answer::Malformed:
        return drop_response(p);
    case Answer::Taken:
        pbuf_free(p);
        return;
    case Answer::None:
        break;
    }
    pbuf_free(p);
    if (e.family == DNS_FAMILY_V4_V6 || e.family == DNS_FAMILY_V6_V4) {
        e.family = e.family == DNS_FAMILY_V4_V6 ? DNS_FAMILY_V6 : DNS_FAMILY_V4;
        e.state = DNS_ENTRY_NEW;
        dns_check_entry(index_of(e));
        return;
    }
    ORYN_DEBUGF(kDnsDebug, ("dns_recv: \"%s\": error in response\n", e.name));
    report_failure(e);
}

bool name_equal(const Entry &e, const char *name, size_t len) {
    return oryn_strnicmp(e.name, name, len) == 0 && e.name[len] == '\0';
}

err_t dns_lookup(const char *name, size_t len, ip_addr_t *addr, uint8_t family) {
    const bool v4 = family_wants_v4(family);
    for (const Entry &e : dns.table) {
        if (e.state != DNS_ENTRY_DONE || !name_equal(e, name, len)) continue;
        if (IP_IS_V4_VAL(e.ipaddr) != v4) continue;
        ORYN_DEBUGF(kDnsDebug,
                    ("dns_lookup: \"%s\": found = %s\n", e.name, ipaddr_ntoa(&e.ipaddr)));
        *addr = e.ipaddr;
        return ERR_OK;
    }
    return ERR_ARG;
}

// A new source block on a random port of 1024 or above (RFC 5452 10).
udp_pcb *new_source_pcb() {
    udp_pcb *pcb = udp_new_ip_type(IPADDR_KIND_ANY);
    if (pcb == nullptr) return nullptr;
    for (;;) {
        uint16_t port;
        do {
            port = static_cast<uint16_t>(oryn_port_rand());
        } while (port < kFirstSourcePort);
        const err_t err = udp_bind(pcb, IP_ANY_TYPE, port);
        if (err == ERR_OK) break;
        if (err != ERR_USE) {
            udp_remove(pcb);
            return nullptr;
        }
    }
    udp_recv(pcb, dns_recv, nullptr);
    return pcb;
}

std::optional<uint8_t> choose_pcb() {
    for (uint8_t i = 0; i < DNS_MAX_SOURCE_PORTS; i++) {
        if (dns.pcbs[i] != nullptr) continue;
        dns.pcbs[i] = new_source_pcb();
        if (dns.pcbs[i] != nullptr) return i;
        break;
    }
    for (uint8_t step = 1; step <= DNS_MAX_SOURCE_PORTS; step++) {
        const auto i = static_cast<uint8_t>((dns.last_pcb + step) % DNS_MAX_SOURCE_PORTS);
        if (dns.pcbs[i] != nullptr) return i;
    }
    return std::nullopt;
}

err_t dns_enqueue(const char *name, size_t len, dns_found_callback found, void *arg,
                  uint8_t family) {
    for (uint8_t i = 0; i < DNS_TABLE_SIZE; i++) {
        const Entry &e = dns.table[i];
        if (e.state != DNS_ENTRY_ASKING || e.family != family || !name_equal(e, name, len))
            continue;
        for (Request &r : dns.requests) {
            if (r.found != nullptr) continue;
            ORYN_DEBUGF(kDnsDebug, ("dns_enqueue: \"%s\": duplicate request\n", name));
            r = Request{found, arg, i, family};
            return ERR_PROGRESS;
        }
    }
    Entry *chosen = nullptr;
    for (Entry &e : dns.table) {
        if (e.state == DNS_ENTRY_FREE) {
            chosen = &e;
            break;
        }
    }
    if (chosen == nullptr) {
        uint8_t oldest_age = 0;
        for (Entry &e : dns.table) {
            const auto age = static_cast<uint8_t>(dns.seqno - e.seqno);
            if (e.state == DNS_ENTRY_DONE && age > oldest_age) {
                oldest_age = age;
                chosen = &e;
            }
        }
    }
    if (chosen == nullptr) {
        ORYN_DEBUGF(kDnsDebug, ("dns_enqueue: \"%s\": DNS entries table is full\n", name));
        return ERR_NOMEM;
    }
    Request *slot = nullptr;
    for (Request &r : dns.requests) {
        if (r.found == nullptr) {
            slot = &r;
            break;
        }
    }
    if (slot == nullptr) {
        ORYN_DEBUGF(kDnsDebug, ("dns_enqueue: \"%s\": DNS request entries table is full\n", name));
        return ERR_NOMEM;
    }
    Entry &e = *chosen;
    const uint8_t i = index_of(e);
    ORYN_DEBUGF(kDnsDebug,
                ("dns_enqueue: \"%s\": use DNS entry %hu\n", name, static_cast<unsigned short>(i)));
    e = Entry{};
    e.state = DNS_ENTRY_NEW;
    e.seqno = dns.seqno;
    e.family = family;
    std::memcpy(e.name, name, len);
    e.name[len] = '\0';
    *slot = Request{found, arg, i, family};
    const auto pcb = choose_pcb();
    if (!pcb) {
        e.pcb_idx = dns_detail::kNoPcb;
        ORYN_DEBUGF(kDnsDebug, ("dns_enqueue: \"%s\": failed to allocate a pcb\n", name));
        free_entry(e);
        slot->found = nullptr;
        return ERR_NOMEM;
    }
    e.pcb_idx = *pcb;
    dns.last_pcb = *pcb;
    ORYN_DEBUGF(kDnsDebug, ("dns_enqueue: \"%s\": use DNS pcb %hu\n", name,
                            static_cast<unsigned short>(*pcb)));
    dns.seqno++;
    dns_check_entry(i);
    return ERR_PROGRESS;
}

} // namespace

extern "C" {

const ip_addr_t dns_mquery_v4group = IPADDR4_INIT_BYTES(224, 0, 0, 251);
const ip_addr_t dns_mquery_v6group =
    IPADDR6_INIT(PP_HTONL(0xff020000UL), 0, 0, PP_HTONL(0x000000fbUL));

void dns_init(void) {
    ORYN_DEBUGF(kDnsDebug, ("dns_init: initializing\n"));
    dns = DnsState{};
    for (Entry &e : dns.table)
        e.pcb_idx = dns_detail::kNoPcb;
#if !ORYN_SELFCHECK
    // The configured default; a server learnt later (DHCP) replaces it.
    if (oryn_cfg.ip4_nameserver.addr != 0) {
        ip_addr_t server;
        ip_addr_copy_from_ip4(server, oryn_cfg.ip4_nameserver);
        dns_setserver(0, &server);
    }
#endif
}

void dns_tmr(void) {
    ORYN_DEBUGF(kDnsDebug, ("dns_tmr: dns_check_entries\n"));
    for (uint8_t i = 0; i < DNS_TABLE_SIZE; i++)
        dns_check_entry(i);
}

void dns_setserver(uint8_t numdns, const ip_addr_t *dnsserver) {
    if (numdns >= DNS_MAX_SERVERS) return;
    if (dnsserver != nullptr) {
        dns.servers[numdns] = *dnsserver;
    } else {
        dns.servers[numdns] = kZeroAddr;
    }
}

const ip_addr_t *dns_getserver(uint8_t numdns) {
    return numdns < DNS_MAX_SERVERS ? &dns.servers[numdns] : &kZeroAddr;
}

err_t dns_gethostbyname(const char *hostname, ip_addr_t *addr, dns_found_callback found,
                        void *callback_arg) {
    return dns_gethostbyname_addrtype(hostname, addr, found, callback_arg, DNS_FAMILY_V4_V6);
}

err_t dns_gethostbyname_addrtype(const char *hostname, ip_addr_t *addr, dns_found_callback found,
                                 void *callback_arg, uint8_t dns_addrtype) {
    if (hostname == nullptr || addr == nullptr || hostname[0] == '\0') return ERR_ARG;
    const size_t len = name_length(hostname);
    if (len >= DNS_MAX_NAME_LENGTH) {
        ORYN_DEBUGF(kDnsDebug, ("dns_gethostbyname: name too long to resolve"));
        return ERR_ARG;
    }
    if (dns_addrtype > DNS_FAMILY_V6_V4) return ERR_ARG;
    const bool v6_first = dns_addrtype == DNS_FAMILY_V6 || dns_addrtype == DNS_FAMILY_V6_V4;
    if constexpr (ORYN_SELFCHECK) {
        if (std::strcmp(hostname, "localhost") == 0) {
            if (v6_first) {
                *addr = IPADDR6_INIT(0, 0, 0, PP_HTONL(1UL));
            } else {
                ip_addr_set_ip4_u32(addr, PP_HTONL(0x7f000001UL));
            }
            return ERR_OK;
        }
    }
    ip_addr_t literal;
    if (ipaddr_aton(hostname, &literal) != 0) {
        const bool excluded = (IP_IS_V6_VAL(literal) && dns_addrtype == DNS_FAMILY_V4) ||
                              (IP_IS_V4_VAL(literal) && dns_addrtype == DNS_FAMILY_V6);
        if (!excluded) {
            *addr = literal;
            return ERR_OK;
        }
    }
    if (dns_lookup(hostname, len, addr, dns_addrtype) == ERR_OK) return ERR_OK;
    if (dns_addrtype == DNS_FAMILY_V4_V6 &&
        dns_lookup(hostname, len, addr, DNS_FAMILY_V6) == ERR_OK)
        return ERR_OK;
    if (dns_addrtype == DNS_FAMILY_V6_V4 &&
        dns_lookup(hostname, len, addr, DNS_FAMILY_V4) == ERR_OK)
        return ERR_OK;
    // Only a name that can be sent is asked for.
    if (!encode_name(hostname, len)) return ERR_ARG;
    if (ip_addr_isany(&dns.servers[0])) return ERR_VAL;
    if (found == nullptr) return ERR_ARG;
    return dns_enqueue(hostname, len, found, callback_arg, dns_addrtype);
}

} // extern "C"

namespace oryn::dns_detail {

EntryView entry(uint8_t index) {
    const Entry &e = dns.table[index % DNS_TABLE_SIZE];
    return {e.state, e.family, e.server_idx, e.pcb_idx, e.txid, e.ttl, e.ipaddr, e.name};
}

udp_pcb *source_pcb(uint8_t index) {
    return index < DNS_MAX_SOURCE_PORTS ? dns.pcbs[index] : nullptr;
}

int pending_requests() {
    return static_cast<int>(std::count_if(std::begin(dns.requests), std::end(dns.requests),
                                          [](const Request &r) { return r.found != nullptr; }));
}

uint32_t dropped_responses() {
    return dns.dropped;
}

void reset() {
    for (udp_pcb *&pcb : dns.pcbs) {
        if (pcb != nullptr) udp_remove(pcb);
        pcb = nullptr;
    }
    for (Entry &e : dns.table) {
        e = Entry{};
        e.pcb_idx = kNoPcb;
    }
    for (Request &r : dns.requests)
        r = Request{};
    dns.dropped = 0;
}

} // namespace oryn::dns_detail

#endif // ORYN_DNS
