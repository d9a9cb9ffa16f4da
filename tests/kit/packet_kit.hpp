// The test packet kit of every test program and fuzz target: builders for
// frames with correct checksums (Ethernet, ARP, IPv4 with options, ICMP,
// UDP, TCP), a recording test interface, and packets split at
// chosen points into buffers of exactly their size, so that the sanitizer
// sees a read past any of them. Header-only; it uses only the public C
// interface, and computes its checksums itself (RFC 1071, byte by byte)
// so that the stack's own sums are checked against an independent one.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "oryn/etharp.h"
#include "oryn/ethernet.h"
#include "oryn/ip4.h"
#include "oryn/ip4_addr.h"
#include "oryn/netif.h"
#include "oryn/pbuf.h"

namespace kit {

using Bytes = std::vector<std::uint8_t>;

// ---- bytes and addresses ------------------------------------------------------

inline std::uint16_t be16(const std::uint8_t *p) {
    return static_cast<std::uint16_t>(p[0] << 8 | p[1]);
}
inline void put16(std::uint8_t *p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 8);
    p[1] = static_cast<std::uint8_t>(v);
}
// Four bytes in memory order, as ip4_addr_t keeps an address.
inline std::uint32_t raw32(const std::uint8_t *p) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

inline ip4_addr_t ip4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
    ip4_addr_t x;
    IP4_ADDR(&x, a, b, c, d);
    return x;
}

// A locally administered MAC address ending in `last`.
inline eth_addr mac_of(std::uint8_t last) {
    return eth_addr{{0x02, 0x00, 0x5e, 0x10, 0x00, last}};
}

// ---- checksums ----------------------------------------------------------------

// Ones'-complement sum of 16-bit big-endian words, not yet folded.
inline std::uint32_t ref_sum(const std::uint8_t *data, std::size_t len, std::uint32_t sum = 0) {
    for (std::size_t i = 0; i + 1 < len; i += 2)
        sum += static_cast<std::uint32_t>(data[i] << 8 | data[i + 1]);
    if (len & 1) sum += static_cast<std::uint32_t>(data[len - 1] << 8);
    return sum;
}

inline std::uint16_t ref_fold(std::uint32_t sum) {
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<std::uint16_t>(~sum);
}

inline std::uint16_t ref_chksum(const std::uint8_t *data, std::size_t len) {
    return ref_fold(ref_sum(data, len));
}

// The IPv4 pseudo-header sum of a transport segment (RFC 768, RFC 9293).
inline std::uint32_t pseudo_sum(ip4_addr_t src, ip4_addr_t dst, std::uint8_t proto,
                                std::size_t len) {
    std::uint8_t ph[12] = {};
    std::memcpy(ph, &src.addr, 4);
    std::memcpy(ph + 4, &dst.addr, 4);
    ph[9] = proto;
    put16(ph + 10, static_cast<std::uint16_t>(len));
    return ref_sum(ph, sizeof ph);
}

// ---- builders -----------------------------------------------------------------

// An IPv4 datagram: header fields, options (a multiple of 4 bytes) and the
// payload; build() gives its bytes with a correct header checksum.
struct Datagram {
    ip4_addr_t src{};
    ip4_addr_t dest{};
    std::uint8_t proto = IP_PROTO_ICMP;
    std::uint8_t ttl = 64;
    std::uint8_t tos = 0;
    std::uint16_t id = 0x1234;
    std::uint16_t offset_field = 0; // flags and fragment offset
    Bytes options;
    Bytes payload;
};

inline Bytes build(const Datagram &d) {
    const std::size_t hlen = 20 + d.options.size();
    Bytes b(hlen + d.payload.size(), 0);
    b[0] = static_cast<std::uint8_t>(0x40 | (hlen / 4));
    b[1] = d.tos;
    put16(&b[2], static_cast<std::uint16_t>(b.size()));
    put16(&b[4], d.id);
    put16(&b[6], d.offset_field);
    b[8] = d.ttl;
    b[9] = d.proto;
    std::memcpy(&b[12], &d.src.addr, 4);
    std::memcpy(&b[16], &d.dest.addr, 4);
    if (!d.options.empty()) std::memcpy(&b[20], d.options.data(), d.options.size());
    if (!d.payload.empty()) std::memcpy(&b[hlen], d.payload.data(), d.payload.size());
    put16(&b[10], ref_chksum(b.data(), hlen));
    return b;
}

// Recomputes the header checksum after a test has bent a field.
inline void fix_chksum(Bytes &b) {
    std::size_t hlen = static_cast<std::size_t>(b[0] & 0x0f) * 4;
    if (hlen > b.size()) hlen = b.size();
    put16(&b[10], 0);
    put16(&b[10], ref_chksum(b.data(), hlen));
}

// An ICMP message with a correct checksum.
inline Bytes icmp_message(std::uint8_t type, std::uint8_t code, std::uint32_t rest,
                          const Bytes &body) {
    Bytes m(8 + body.size(), 0);
    m[0] = type;
    m[1] = code;
    put16(&m[4], static_cast<std::uint16_t>(rest >> 16));
    put16(&m[6], static_cast<std::uint16_t>(rest));
    if (!body.empty()) std::memcpy(&m[8], body.data(), body.size());
    put16(&m[2], ref_chksum(m.data(), m.size()));
    return m;
}

// An ICMP echo request with `data_len` bytes of data.
inline Bytes echo_request(std::size_t data_len, std::uint16_t ident = 0xabcd,
                          std::uint16_t seq = 1) {
    Bytes data(data_len);
    for (std::size_t i = 0; i < data_len; i++)
        data[i] = static_cast<std::uint8_t>(i * 7 + 3);
    return icmp_message(8, 0, static_cast<std::uint32_t>(ident) << 16 | seq, data);
}

// A UDP segment from `src` to `dst` with a correct checksum over the
// pseudo-header; `length` and `chksum` (host order) override the fields
// when not negative.
inline Bytes udp_segment(ip4_addr_t src, ip4_addr_t dst, std::uint16_t sport, std::uint16_t dport,
                         const Bytes &payload, int length = -1, int chksum = -1,
                         std::uint8_t proto = IP_PROTO_UDP) {
    Bytes u(8 + payload.size(), 0);
    put16(&u[0], sport);
    put16(&u[2], dport);
    put16(&u[4], static_cast<std::uint16_t>(u.size()));
    if (!payload.empty()) std::memcpy(&u[8], payload.data(), payload.size());
    std::uint16_t sum =
        ref_fold(ref_sum(u.data(), u.size(), pseudo_sum(src, dst, proto, u.size())));
    if (sum == 0) sum = 0xffff;
    put16(&u[6], chksum >= 0 ? static_cast<std::uint16_t>(chksum) : sum);
    if (length >= 0) put16(&u[4], static_cast<std::uint16_t>(length));
    return u;
}

// A UDP-Lite segment (RFC 3828): the length field is the checksum
// coverage (0: all of it), the pseudo-header carries the whole length.
inline Bytes udplite_segment(ip4_addr_t src, ip4_addr_t dst, std::uint16_t sport,
                             std::uint16_t dport, const Bytes &payload, std::uint16_t coverage) {
    Bytes u(8 + payload.size(), 0);
    put16(&u[0], sport);
    put16(&u[2], dport);
    put16(&u[4], coverage);
    if (!payload.empty()) std::memcpy(&u[8], payload.data(), payload.size());
    const std::size_t covered = std::min(u.size(), coverage == 0 ? u.size() : coverage);
    std::uint16_t sum =
        ref_fold(ref_sum(u.data(), covered, pseudo_sum(src, dst, IP_PROTO_UDPLITE, u.size())));
    put16(&u[6], sum == 0 ? 0xffff : sum);
    return u;
}

// A TCP segment (RFC 9293 3.1): options padded to whole words with
// end-of-list bytes; `offset_words`, when not negative, is written as the
// header-length field in place of the real one.
struct TcpSpec {
    std::uint16_t sport = 0;
    std::uint16_t dport = 0;
    std::uint32_t seq = 0;
    std::uint32_t ack = 0;
    std::uint8_t flags = 0;
    std::uint16_t wnd = 0xffff;
    Bytes options;
    Bytes data;
    int offset_words = -1;
};

inline void put32(std::uint8_t *p, std::uint32_t v) {
    put16(p, static_cast<std::uint16_t>(v >> 16));
    put16(p + 2, static_cast<std::uint16_t>(v));
}

// The segment from `src` to `dst` with a correct checksum over the
// pseudo-header.
inline Bytes tcp_segment(ip4_addr_t src, ip4_addr_t dst, const TcpSpec &s) {
    Bytes opts = s.options;
    while (opts.size() % 4 != 0)
        opts.push_back(0);
    Bytes t(20 + opts.size() + s.data.size(), 0);
    put16(&t[0], s.sport);
    put16(&t[2], s.dport);
    put32(&t[4], s.seq);
    put32(&t[8], s.ack);
    const int words = s.offset_words >= 0 ? s.offset_words : static_cast<int>(5 + opts.size() / 4);
    t[12] = static_cast<std::uint8_t>(words << 4);
    t[13] = s.flags;
    put16(&t[14], s.wnd);
    if (!opts.empty()) std::memcpy(&t[20], opts.data(), opts.size());
    if (!s.data.empty()) std::memcpy(&t[20 + opts.size()], s.data.data(), s.data.size());
    put16(&t[16],
          ref_fold(ref_sum(t.data(), t.size(), pseudo_sum(src, dst, IP_PROTO_TCP, t.size()))));
    return t;
}

// An IPv4 datagram carrying UDP.
struct UdpSpec {
    ip4_addr_t src, dst;
    std::uint16_t sport, dport;
    Bytes payload;
    int udp_len = -1;    // -1: header + payload
    int udp_chksum = -1; // -1: computed; else stored as given (host order)
    std::uint8_t proto = IP_PROTO_UDP;
};

inline Bytes ip4_udp(const UdpSpec &s) {
    Datagram d;
    d.src = s.src;
    d.dest = s.dst;
    d.proto = s.proto;
    d.payload = udp_segment(s.src, s.dst, s.sport, s.dport, s.payload, s.udp_len, s.udp_chksum);
    return build(d);
}

inline void put_eth(Bytes &f, const eth_addr &dst, const eth_addr &src, std::uint16_t type) {
    f.insert(f.end(), dst.addr, dst.addr + 6);
    f.insert(f.end(), src.addr, src.addr + 6);
    f.push_back(static_cast<std::uint8_t>(type >> 8));
    f.push_back(static_cast<std::uint8_t>(type));
}

inline Bytes eth_frame(const eth_addr &dst, const eth_addr &src, std::uint16_t type,
                       const Bytes &payload) {
    Bytes f;
    put_eth(f, dst, src, type);
    f.insert(f.end(), payload.begin(), payload.end());
    return f;
}

inline Bytes eth_wrap(const eth_addr &dst, const eth_addr &src, const Bytes &ip) {
    return eth_frame(dst, src, ETHTYPE_IP, ip);
}

// An ARP frame for IPv4 over Ethernet (Ethernet header included).
inline Bytes arp_frame(std::uint16_t opcode, const eth_addr &eth_dst, const eth_addr &sender_mac,
                       ip4_addr_t sender_ip, const eth_addr &target_mac, ip4_addr_t target_ip) {
    Bytes a(28, 0);
    put16(&a[0], 1);
    put16(&a[2], ETHTYPE_IP);
    a[4] = 6;
    a[5] = 4;
    put16(&a[6], opcode);
    std::memcpy(&a[8], sender_mac.addr, 6);
    std::memcpy(&a[14], &sender_ip.addr, 4);
    std::memcpy(&a[18], target_mac.addr, 6);
    std::memcpy(&a[24], &target_ip.addr, 4);
    return eth_frame(eth_dst, sender_mac, ETHTYPE_ARP, a);
}

// ---- where the headers of a packet end ---------------------------------------

enum class Layer { ethernet, ip };

// The bytes of `b` that are headers, read as a packet starting at `first`:
// Ethernet, then ARP or IPv4 with its options, then the first 8 bytes of
// ICMP or UDP, or TCP's header with its options. Clipped to what
// `b` holds; for malformed bytes, as far as they can be read.
inline std::size_t header_len(const Bytes &b, Layer first) {
    std::size_t end = 0;
    if (first == Layer::ethernet) {
        if (b.size() < 14) return b.size();
        const std::uint16_t type = be16(&b[12]);
        end = 14;
        if (type == ETHTYPE_ARP) return std::min(b.size(), end + 28);
        if (type != ETHTYPE_IP) return end;
    }
    if (b.size() < end + 20) return b.size();
    const std::size_t hlen = static_cast<std::size_t>(b[end] & 0x0f) * 4;
    const std::uint8_t proto = b[end + 9];
    end += hlen < 20 ? 20 : hlen;
    if (proto == IP_PROTO_UDP || proto == IP_PROTO_UDPLITE || proto == IP_PROTO_ICMP) end += 8;
    if (proto == IP_PROTO_TCP) {
        const std::size_t offset =
            b.size() > end + 12 ? static_cast<std::size_t>(b[end + 12] >> 4) * 4 : 0;
        end += offset < 20 ? 20 : offset;
    }
    return std::min(b.size(), end);
}

// ---- packets in exactly-sized buffers ----------------------------------------

// Packets over host buffers of exactly their pieces' sizes (each piece a
// PBUF_REF), so a read past a piece is a heap overflow the sanitizer sees.
// The buffers live as long as the holder.
class Chains {
  public:
    Chains() = default;
    Chains(const Chains &) = delete;
    Chains &operator=(const Chains &) = delete;
    ~Chains() {
        for (std::uint8_t *b : buffers_)
            delete[] b;
    }

    // `b` in pieces of the given lengths (which add up to its size); no
    // pieces: one piece. nullptr when the pbuf pool is out.
    struct pbuf *make(const Bytes &b, std::vector<std::size_t> pieces = {}) {
        if (pieces.empty()) pieces.push_back(b.size());
        struct pbuf *head = nullptr;
        std::size_t off = 0;
        for (std::size_t n : pieces) {
            // A zero-sized piece still gets a buffer of its own, one byte
            // long, so that its payload pointer is valid but nothing in it.
            auto *buf = new std::uint8_t[n == 0 ? 1 : n];
            buffers_.push_back(buf);
            if (n != 0) std::memcpy(buf, b.data() + off, n);
            off += n;
            struct pbuf *q = pbuf_alloc_reference(buf, static_cast<std::uint16_t>(n), PBUF_REF);
            if (q == nullptr) {
                if (head != nullptr) pbuf_free(head);
                return nullptr;
            }
            if (head == nullptr) {
                head = q;
            } else {
                pbuf_cat(head, q);
            }
        }
        return head;
    }

    // `b` cut at each of the given offsets: strictly ascending and below its
    // size, since two empty pbufs in a row would read as a packet queue.
    struct pbuf *split_at(const Bytes &b, const std::vector<std::size_t> &cuts) {
        std::vector<std::size_t> pieces;
        std::size_t from = 0;
        for (std::size_t c : cuts) {
            pieces.push_back(c - from);
            from = c;
        }
        pieces.push_back(b.size() - from);
        return make(b, pieces);
    }

  private:
    std::vector<std::uint8_t *> buffers_;
};

// How a table runs each input: whole (no cut), then cut in two after every
// byte of its headers (see header_len) that leaves something behind.
inline std::vector<std::vector<std::size_t>> header_splits(const Bytes &b, Layer first) {
    std::vector<std::vector<std::size_t>> ways{{}};
    const std::size_t h = header_len(b, first);
    for (std::size_t cut = 1; cut <= h && cut < b.size(); cut++)
        ways.push_back({cut});
    return ways;
}

// The bytes of `b`'s headers that their layers view in place, in the
// first pbuf: all of header_len but the 8 bytes behind the IPv4 header of
// a protocol other than ICMP and TCP (UDP reads its header wherever the
// chain holds it).
inline std::size_t in_place_len(const Bytes &b, Layer first) {
    const std::size_t all = header_len(b, first);
    const std::size_t ip = first == Layer::ethernet ? 14 : 0;
    if (b.size() < ip + 20 || (ip != 0 && be16(&b[12]) != ETHTYPE_IP)) return all;
    const std::uint8_t proto = b[ip + 9];
    if (proto == IP_PROTO_ICMP || proto == IP_PROTO_TCP) return all;
    const std::size_t hlen = static_cast<std::size_t>(b[ip] & 0x0f) * 4;
    return std::min(all, ip + std::max<std::size_t>(20, hlen));
}

// header_splits, and then cut twice: after every byte of the headers and
// again one, two or three bytes later, so that a header or its options
// lie in three buffers (a small middle one among them).
inline std::vector<std::vector<std::size_t>> header_splits_twice(const Bytes &b, Layer first) {
    std::vector<std::vector<std::size_t>> ways = header_splits(b, first);
    const std::size_t h = header_len(b, first);
    for (std::size_t cut = 1; cut < h; cut++)
        for (std::size_t gap = 1; gap <= 3 && cut + gap <= h && cut + gap < b.size(); gap++)
            ways.push_back({cut, cut + gap});
    return ways;
}

// Hands `check` the packet `b` in each of the header_splits ways, as a
// fresh chain of exactly-sized pieces, with the cut (b.size() when whole)
// and whether the first pbuf holds every header its layer views in place
// (see in_place_len).
template <typename Check> void for_each_split(const Bytes &b, Layer first, Check check) {
    const std::size_t headers = in_place_len(b, first);
    for (const auto &cuts : header_splits(b, first)) {
        const std::size_t cut = cuts.empty() ? b.size() : cuts[0];
        Chains chains;
        check(chains.split_at(b, cuts), cut, cut >= headers);
    }
}

// A packet in one pool or heap pbuf, with `room` bytes reserved in front,
// as a driver would hand it over.
inline struct pbuf *to_pbuf(const Bytes &b, pbuf_layer room = PBUF_LAYER_LINK,
                            pbuf_type type = PBUF_POOL) {
    struct pbuf *p = pbuf_alloc(room, static_cast<std::uint16_t>(b.size()), type);
    if (p != nullptr && !b.empty()) pbuf_take(p, b.data(), static_cast<std::uint16_t>(b.size()));
    return p;
}

// ---- the recording test interface ---------------------------------------------

// What a test interface sent: an Ethernet frame, or (an IP-level
// interface) the datagram handed to its output. Accessors name the fields
// tests look at; the bytes are the vector itself.
struct Frame : Bytes {
    Frame() = default;
    explicit Frame(Bytes b) : Bytes(std::move(b)) {}
    std::uint16_t type() const { return be16(data() + 12); }
    const std::uint8_t *dest() const { return data(); }
    const std::uint8_t *src() const { return data() + 6; }
    const std::uint8_t *payload() const { return data() + 14; }
    std::size_t payload_len() const { return size() - 14; }
    std::uint16_t arp_opcode() const { return be16(payload() + 6); }
    std::uint32_t arp_sender_ip() const { return raw32(payload() + 14); }
    std::uint32_t arp_target_ip() const { return raw32(payload() + 24); }
    std::uint32_t ip_dest() const { return raw32(payload() + 16); }
    std::uint8_t ip_proto() const { return payload()[9]; }
};

// Every frame any Ethernet test interface sent, oldest first.
inline std::vector<Frame> &sent() {
    static std::vector<Frame> frames;
    return frames;
}

// A test interface that records what the stack sends through it. An
// Ethernet interface (the default) resolves through ARP and records whole
// frames, in its own `sent` and in kit::sent(); an IP-level one records the
// datagrams its output is given and their next hops. `record` off
// discards instead (fuzzing).
struct TestNetif {
    enum class Kind { ethernet, ip };

    struct netif nif {};
    Kind kind = Kind::ethernet;
    std::uint8_t mac_last = 0x01;
    char name[2] = {'t', 'e'};
    std::uint16_t mtu = 1500;
    std::uint8_t flags = NETIF_FLAG_BROADCAST | NETIF_FLAG_LINK_UP;
    bool record = true;
    std::vector<Frame> sent;
    std::vector<ip4_addr_t> next_hops;

    // An IP-level interface (no ARP): what its output is handed.
    static TestNetif ip_level() {
        TestNetif t;
        t.kind = Kind::ip;
        return t;
    }

    eth_addr mac() const { return mac_of(mac_last); }

    // Registers the interface and sets it up.
    struct netif *add(ip4_addr_t ip, ip4_addr_t mask, ip4_addr_t gw,
                      netif_input_fn input = nullptr) {
        if (input == nullptr) input = kind == Kind::ethernet ? ethernet_input : netif_input;
        struct netif *n = netif_add(&nif, &ip, &mask, &gw, this, init, input);
        if (n != nullptr) {
            netif_set_up(n);
            if (kind == Kind::ip) netif_set_link_up(n);
        }
        return n;
    }

  private:
    static TestNetif *self(struct netif *n) { return static_cast<TestNetif *>(n->state); }

    static Bytes bytes_of(struct pbuf *p) {
        Bytes b(p->tot_len);
        pbuf_copy_partial(p, b.data(), p->tot_len, 0);
        return b;
    }

    static err_t linkoutput(struct netif *n, struct pbuf *p) {
        TestNetif *t = self(n);
        if (!t->record || t->kind != Kind::ethernet) return ERR_OK;
        Frame f(bytes_of(p));
        kit::sent().push_back(f);
        t->sent.push_back(std::move(f));
        return ERR_OK;
    }

    static err_t ip_output(struct netif *n, struct pbuf *p, const ip4_addr_t *dest) {
        TestNetif *t = self(n);
        if (!t->record) return ERR_OK;
        t->sent.emplace_back(bytes_of(p));
        t->next_hops.push_back(*dest);
        return ERR_OK;
    }

    static err_t init(struct netif *n) {
        TestNetif *t = self(n);
        n->name[0] = t->name[0];
        n->name[1] = t->name[1];
        n->mtu = t->mtu;
        n->hwaddr_len = ETH_HWADDR_LEN;
        const eth_addr m = t->mac();
        std::memcpy(n->hwaddr, m.addr, ETH_HWADDR_LEN);
        n->linkoutput = linkoutput;
        if (t->kind == Kind::ethernet) {
            n->output = etharp_output;
            n->flags =
                static_cast<std::uint8_t>(t->flags | NETIF_FLAG_ETHARP | NETIF_FLAG_ETHERNET);
        } else {
            n->output = ip_output;
            n->flags = t->flags;
        }
        return ERR_OK;
    }
};

} // namespace kit
