// Test helpers for the IPv4 layer: a capture interface that records every
// datagram the stack hands to its output, a builder for IPv4 datagrams with
// an independent checksum, and packets whose data lies in exactly-sized host
// buffers (PBUF_REF), so that the sanitizer sees any read past the packet.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "oryn/ip4.h"
#include "oryn/ip_addr.h"
#include "oryn/netif.h"
#include "oryn/pbuf.h"

namespace ip4test {

using Bytes = std::vector<uint8_t>;

// RFC 1071, byte by byte: the reference the stack's checksums are held to.
inline uint16_t ref_chksum(const uint8_t *data, size_t len) {
    uint32_t sum = 0;
    for (size_t i = 0; i + 1 < len; i += 2)
        sum += static_cast<uint32_t>(data[i] << 8 | data[i + 1]);
    if (len & 1) sum += static_cast<uint32_t>(data[len - 1] << 8);
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}

inline ip4_addr_t addr4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
    ip4_addr_t x;
    IP4_ADDR(&x, a, b, c, d);
    return x;
}

inline uint16_t be16(const uint8_t *p) {
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}
inline void put16(uint8_t *p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}
inline uint32_t raw32(const uint8_t *p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

struct Datagram {
    ip4_addr_t src{};
    ip4_addr_t dest{};
    uint8_t proto = IP_PROTO_ICMP;
    uint8_t ttl = 64;
    uint8_t tos = 0;
    uint16_t id = 0x1234;
    uint16_t offset_field = 0; // flags and fragment offset
    Bytes options;             // a multiple of 4 bytes
    Bytes payload;
};

// The datagram's bytes with a correct header checksum.
inline Bytes build(const Datagram &d) {
    const size_t hlen = IP_HLEN + d.options.size();
    Bytes b(hlen + d.payload.size(), 0);
    b[0] = static_cast<uint8_t>(0x40 | (hlen / 4));
    b[1] = d.tos;
    put16(&b[2], static_cast<uint16_t>(b.size()));
    put16(&b[4], d.id);
    put16(&b[6], d.offset_field);
    b[8] = d.ttl;
    b[9] = d.proto;
    std::memcpy(&b[12], &d.src.addr, 4);
    std::memcpy(&b[16], &d.dest.addr, 4);
    if (!d.options.empty()) std::memcpy(&b[IP_HLEN], d.options.data(), d.options.size());
    if (!d.payload.empty()) std::memcpy(&b[hlen], d.payload.data(), d.payload.size());
    put16(&b[10], ref_chksum(b.data(), hlen));
    return b;
}

// Recomputes the header checksum after a test has bent a field.
inline void fix_chksum(Bytes &b) {
    size_t hlen = static_cast<size_t>(b[0] & 0x0f) * 4;
    if (hlen > b.size()) hlen = b.size();
    put16(&b[10], 0);
    put16(&b[10], ref_chksum(b.data(), hlen));
}

// An ICMP echo request message with `data_len` bytes of data.
inline Bytes echo_request(size_t data_len, uint16_t ident = 0xabcd, uint16_t seq = 1) {
    Bytes m(8 + data_len, 0);
    m[0] = 8;
    put16(&m[4], ident);
    put16(&m[6], seq);
    for (size_t i = 0; i < data_len; i++)
        m[8 + i] = static_cast<uint8_t>(i * 7 + 3);
    put16(&m[2], ref_chksum(m.data(), m.size()));
    return m;
}

// A packet in a pool or heap pbuf, with `room` bytes reserved in front.
inline struct pbuf *to_pbuf(const Bytes &b, pbuf_layer room = PBUF_LAYER_LINK,
                            pbuf_type type = PBUF_POOL) {
    struct pbuf *p = pbuf_alloc(room, static_cast<uint16_t>(b.size()), type);
    if (p != nullptr && !b.empty()) pbuf_take(p, b.data(), static_cast<uint16_t>(b.size()));
    return p;
}

// Packets over host buffers of exactly the packet's size, split into
// pieces (each a PBUF_REF) at the given lengths; the buffers live as long
// as the holder.
class RefPacket {
  public:
    RefPacket() = default;
    RefPacket(const RefPacket &) = delete;
    RefPacket &operator=(const RefPacket &) = delete;
    ~RefPacket() {
        for (uint8_t *b : buffers_)
            delete[] b;
    }

    struct pbuf *make(const Bytes &b, std::vector<size_t> pieces = {}) {
        if (pieces.empty()) pieces.push_back(b.size());
        struct pbuf *head = nullptr;
        size_t off = 0;
        for (size_t n : pieces) {
            // A zero-sized piece still gets a buffer of its own, one byte
            // long, so that its payload pointer is valid but nothing in it.
            auto *buf = new uint8_t[n == 0 ? 1 : n];
            buffers_.push_back(buf);
            if (n != 0) std::memcpy(buf, b.data() + off, n);
            off += n;
            struct pbuf *q = pbuf_alloc_reference(buf, static_cast<uint16_t>(n), PBUF_REF);
            if (head == nullptr) {
                head = q;
            } else {
                pbuf_cat(head, q);
            }
        }
        return head;
    }

  private:
    std::vector<uint8_t *> buffers_;
};

// A test interface whose output records every datagram it is given.
struct CaptureNetif {
    struct netif nif {};
    std::vector<Bytes> sent;
    std::vector<ip4_addr_t> next_hops;
    char name[2] = {'t', 'e'};
    uint16_t mtu = 1500;
    uint8_t flags = NETIF_FLAG_BROADCAST;

    static err_t output(struct netif *netif, struct pbuf *p, const ip4_addr_t *dest) {
        auto *self = static_cast<CaptureNetif *>(netif->state);
        Bytes b(p->tot_len);
        pbuf_copy_partial(p, b.data(), p->tot_len, 0);
        self->sent.push_back(std::move(b));
        self->next_hops.push_back(*dest);
        return ERR_OK;
    }
    static err_t linkoutput(struct netif *, struct pbuf *) { return ERR_OK; }
    static err_t init(struct netif *netif) {
        auto *self = static_cast<CaptureNetif *>(netif->state);
        netif->name[0] = self->name[0];
        netif->name[1] = self->name[1];
        netif->output = output;
        netif->linkoutput = linkoutput;
        netif->mtu = self->mtu;
        netif->flags = self->flags;
        netif->hwaddr_len = 6;
        return ERR_OK;
    }

    // Registers the interface with an address and sets it up (link too).
    struct netif *add(ip4_addr_t ip, ip4_addr_t mask, ip4_addr_t gw) {
        struct netif *n = netif_add(&nif, &ip, &mask, &gw, this, init, netif_input);
        if (n != nullptr) {
            netif_set_up(n);
            netif_set_link_up(n);
        }
        return n;
    }
};

} // namespace ip4test
