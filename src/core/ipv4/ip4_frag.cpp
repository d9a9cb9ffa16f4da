// IPv4 reassembly (ip4_reass, aged by ip_reass_tmr) and fragmentation
// (ip4_frag). Reassembly keeps the received buffers: each fragment's spent
// IP header carries its span and the link to the next fragment, so one
// record per datagram is all it allocates. Read ip4_reass first; the
// rules a fragment must keep are in check_fragment and place_fragment.
//
// Overlaps (RFC 5722 practice, applied to IPv4 as RFC 8900 advises): a
// fragment that covers exactly the span of a held one with the same bytes
// is a duplicate and dropped alone; any other overlap, a second last
// fragment with another end, or data past the known end discards the
// whole datagram. So the bytes delivered never depend on arrival order.
#include "oryn/ip4_frag.h"

#include "core/ipv4/ip4_frag.hpp"
#include "core/ipv4/ip4_wire.hpp"
#include "core/memp_pool.hpp"
#include "core/module_hooks.hpp"
#include "core/pbuf_bytes.hpp"
#include "oryn/debug.h"
#include "oryn/icmp.h"
#include "oryn/inet_chksum.h"
#include "oryn/ip.h"
#include "oryn/memp.h"
#include "oryn/netif.h"
#include "oryn/pbuf.h"
#include "oryn/stats.h"
#include "oryn/sys.h"

#include <algorithm>
#include <cstring>
#include <optional>

#if ORYN_IP4_FRAG

namespace {

using oryn::ip4w::Ip4View;

constexpr uint8_t kReassLastFrag = 0x01; // the fragment without MF is held
// RFC 791: the reassembled datagram must fit a 16-bit total length.
constexpr uint32_t kMaxPayloadEnd = 0xFFFFu - IP_HLEN;

struct ip_reassdata {
    ip_reassdata *next;
    struct pbuf *frags; // in offset order
    uint8_t saved_hdr[IP_HLEN];
    uint16_t total_len; // payload length, once the last fragment is held
    uint8_t flags;
    uint8_t timer;
    uint16_t pbufs; // buffers held by this datagram's fragments
};

// Written over the first bytes of each held fragment's IP header, which
// lies whole in its first pbuf (IPv4 input checked that).
struct FragSpan {
    struct pbuf *next;
    uint16_t start;
    uint16_t end;
};
static_assert(sizeof(FragSpan) <= IP_HLEN, "the span fits in the spent header");

// A header this module copied out of a checked view.
Ip4View saved_view(const uint8_t *h) {
    return *Ip4View::from({h, IP_HLEN}, 0xFFFF);
}

FragSpan span_of(const struct pbuf *p) {
    FragSpan s;
    std::memcpy(&s, p->payload, sizeof s);
    return s;
}

void set_span(struct pbuf *p, const FragSpan &s) {
    std::memcpy(p->payload, &s, sizeof s);
}

struct ReassState {
    ip_reassdata *list = nullptr; // newest first
    uint16_t pbufcount = 0;
};
ReassState reass;

// Source, destination, identification and protocol (RFC 791 3.2) name a
// datagram; the protocol keeps two transports' datagrams with the same id
// apart.
bool same_datagram(const ip_reassdata &r, const Ip4View &h) {
    const Ip4View saved = saved_view(r.saved_hdr);
    return saved.src().addr == h.src().addr && saved.dest().addr == h.dest().addr &&
           saved.id() == h.id() && saved.proto() == h.proto();
}

// RFC 1122 3.2.2: no ICMP error about a datagram to a broadcast or
// multicast address.
bool to_group_or_broadcast(const ip4_addr_t &dest) {
    if (ip4_addr_ismulticast(&dest) || dest.addr == IPADDR_BROADCAST) return true;
    struct netif *n;
    NETIF_FOREACH(n) {
        if (ip4_addr_isbroadcast(&dest, n)) return true;
    }
    return false;
}

void unlink_record(ip_reassdata *r) {
    ip_reassdata **link = &reass.list;
    while (*link != nullptr && *link != r)
        link = &(*link)->next;
    ORYN_ASSERT("sanity check linked list", *link == r);
    *link = r->next;
}

// Frees an incomplete datagram. Only a timed-out one tells its sender
// (RFC 792 time exceeded, code 1), and only when its first fragment came
// and it was not sent to a group or broadcast; eviction and discard are
// silent.
void free_datagram(ip_reassdata *r, bool timed_out) {
    MIB2_STATS_INC(ipreasmfails);
    struct pbuf *q = r->frags;
    if (q != nullptr && span_of(q).start == 0) {
        struct pbuf *next = span_of(q).next;
        std::memcpy(q->payload, r->saved_hdr, IP_HLEN);
        const ip4_addr_t dest = saved_view(r->saved_hdr).dest();
        if (timed_out && !to_group_or_broadcast(dest)) icmp_time_exceeded(q, ICMP_TE_FRAG);
        pbuf_free(q);
        q = next;
    }
    while (q != nullptr) {
        struct pbuf *next = span_of(q).next;
        pbuf_free(q);
        q = next;
    }
    ORYN_ASSERT("ip_reass_pbufcount >= pbufs_freed", reass.pbufcount >= r->pbufs);
    reass.pbufcount = static_cast<uint16_t>(reass.pbufcount - r->pbufs);
    unlink_record(r);
    memp_free(MEMP_REASSDATA, r);
}

// Frees the oldest datagrams other than `keep` (lowest timer, the later
// one in the list among equals) until `needed` buffers came free or none
// is left; the number freed.
uint16_t evict_oldest(const ip_reassdata *keep, uint16_t needed) {
    uint16_t freed = 0;
    while (freed < needed) {
        ip_reassdata *oldest = nullptr;
        for (ip_reassdata *r = reass.list; r != nullptr; r = r->next) {
            if (r != keep && (oldest == nullptr || r->timer <= oldest->timer)) oldest = r;
        }
        if (oldest == nullptr) break;
        freed = static_cast<uint16_t>(freed + oldest->pbufs);
        free_datagram(oldest, false);
    }
    return freed;
}

ip_reassdata *new_record(const Ip4View &h, uint16_t clen) {
    auto *r = static_cast<ip_reassdata *>(memp_malloc(MEMP_REASSDATA));
    if (r == nullptr) {
        if (evict_oldest(nullptr, clen) >= clen) {
            r = static_cast<ip_reassdata *>(memp_malloc(MEMP_REASSDATA));
        }
        if (r == nullptr) {
            ORYN_DEBUGF(IP_DEBUG | ORYN_DBG_LEVEL_SERIOUS, ("Failed to alloc reassdata struct\n"));
            return nullptr;
        }
    }
    std::memset(r, 0, sizeof *r);
    r->timer = IP_REASS_MAXAGE;
    std::memcpy(r->saved_hdr, h.bytes().data(), IP_HLEN);
    r->next = reass.list;
    reass.list = r;
    return r;
}

// True when the `len` payload bytes of fragments `a` and `b` (both behind
// their 20-byte headers) are the same.
bool same_bytes(const struct pbuf *a, const struct pbuf *b, uint16_t len) {
    uint8_t chunk[64];
    for (uint16_t done = 0; done < len;) {
        const auto n = static_cast<uint16_t>(std::min<uint32_t>(sizeof chunk, len - done));
        const auto off = static_cast<uint16_t>(IP_HLEN + done);
        if (pbuf_copy_partial(a, chunk, n, off) != n) return false;
        if (pbuf_memcmp(b, off, chunk, n) != 0) return false;
        done = static_cast<uint16_t>(done + n);
    }
    return true;
}

enum class Placement { placed, duplicate, discard_datagram };

// Puts fragment `p` with span [start, end) into the offset-ordered chain
// under the rules above.
Placement place_fragment(ip_reassdata &r, struct pbuf *p, uint16_t start, uint16_t end, bool last) {
    if ((r.flags & kReassLastFrag) != 0) {
        // The end is known: nothing may lie past it, and a last fragment
        // must end there.
        if (end > r.total_len || (last && end != r.total_len)) return Placement::discard_datagram;
    }
    struct pbuf *prev = nullptr;
    struct pbuf *q = r.frags;
    while (q != nullptr) {
        const FragSpan s = span_of(q);
        if (s.start == start && s.end == end) {
            return same_bytes(q, p, static_cast<uint16_t>(end - start))
                       ? Placement::duplicate
                       : Placement::discard_datagram;
        }
        if (start < s.end && s.start < end) return Placement::discard_datagram;
        if (s.start > start) break;
        prev = q;
        q = s.next;
    }
    // A last fragment that arrives after data past its end.
    if (last) {
        struct pbuf *tail = prev;
        for (struct pbuf *t = q; t != nullptr; t = span_of(t).next)
            tail = t;
        if (tail != nullptr && span_of(tail).end > end) return Placement::discard_datagram;
    }
    set_span(p, FragSpan{q, start, end});
    if (prev == nullptr) {
        r.frags = p;
    } else {
        FragSpan ps = span_of(prev);
        ps.next = p;
        set_span(prev, ps);
    }
    return Placement::placed;
}

bool complete(const ip_reassdata &r) {
    if ((r.flags & kReassLastFrag) == 0 || r.frags == nullptr) return false;
    uint16_t reached = 0;
    for (const struct pbuf *q = r.frags; q != nullptr; q = span_of(q).next) {
        const FragSpan s = span_of(q);
        if (s.start != reached) return false;
        reached = s.end;
    }
    return reached == r.total_len;
}

// The whole datagram: the saved header back in front of the first
// fragment, the others behind it without their headers.
struct pbuf *assemble(ip_reassdata *r) {
    struct pbuf *first = r->frags;
    struct pbuf *q = span_of(first).next;
    std::memcpy(first->payload, r->saved_hdr, IP_HLEN);
    while (q != nullptr) {
        struct pbuf *next = span_of(q).next;
        // The header lies in q's first pbuf; a pbuf it filled goes.
        pbuf_cat(first, pbuf_free_header(q, IP_HLEN));
        q = next;
    }
    oryn::ip4w::Fields f = oryn::ip4w::fields_of(saved_view(r->saved_hdr));
    f.total_len = static_cast<uint16_t>(r->total_len + IP_HLEN);
    f.offset_field = 0;
    oryn::ip4w::emit(static_cast<uint8_t *>(first->payload), IP_HLEN, f);

    ORYN_ASSERT("ip_reass_pbufcount >= clen", reass.pbufcount >= r->pbufs);
    reass.pbufcount = static_cast<uint16_t>(reass.pbufcount - r->pbufs);
    unlink_record(r);
    memp_free(MEMP_REASSDATA, r);
    MIB2_STATS_INC(ipreasmoks);
    return first;
}

struct pbuf *drop_fragment(struct pbuf *p) {
    ORYN_DEBUGF(IP_DEBUG, ("ip4_reass: nullreturn\n"));
    STATS_INC(ip_frag.drop);
    pbuf_free(p);
    return nullptr;
}

// A fragment's own rules, before any datagram is looked at. The span in
// bytes, or nothing when the fragment is dropped alone.
struct Span {
    uint16_t start;
    uint16_t end;
    bool last;
};
std::optional<Span> check_fragment(const Ip4View &h) {
    if (h.hlen() != IP_HLEN) {
        ORYN_DEBUGF(IP_DEBUG | ORYN_DBG_LEVEL_WARNING,
                    ("ip4_reass: IP options currently not supported!\n"));
        STATS_INC(ip_frag.err);
        return std::nullopt;
    }
    const uint32_t start = static_cast<uint32_t>(h.offset_field() & IP_OFFMASK) * 8;
    const uint32_t len = static_cast<uint32_t>(h.total_len() - IP_HLEN);
    const uint32_t end = start + len;
    const bool last = (h.offset_field() & IP_MF) == 0;
    // Every fragment, not only the last, must end within the largest
    // datagram; all but the last carry whole 8-byte blocks (RFC 791);
    // an empty fragment adds nothing.
    if (end > kMaxPayloadEnd || len == 0 || (!last && len % 8 != 0)) {
        ORYN_DEBUGF(IP_DEBUG | ORYN_DBG_LEVEL_WARNING,
                    ("ip4_reass: fragment span %lu..%lu refused\n",
                     static_cast<unsigned long>(start), static_cast<unsigned long>(end)));
        STATS_INC(ip_frag.lenerr);
        return std::nullopt;
    }
    return Span{static_cast<uint16_t>(start), static_cast<uint16_t>(end), last};
}

// ---- fragmentation --------------------------------------------------------------

// A reference to a stretch of the datagram being fragmented, holding its
// buffer alive while the fragment is queued (ARP, a driver).
struct frag_ref {
    struct custom_pbuf pc;
    struct pbuf *original;
};

void frag_ref_free(struct pbuf *p) {
    auto *pcr = reinterpret_cast<frag_ref *>(p);
    ORYN_ASSERT("pcr != NULL", pcr != nullptr);
    pbuf_free(pcr->original);
    memp_free(MEMP_FRAG_PBUF, pcr);
}

// A PBUF_REF over `len` bytes of `q` at `offset`, taking a reference to q.
struct pbuf *ref_piece(struct pbuf *q, uint16_t offset, uint16_t len) {
    auto *pcr = static_cast<frag_ref *>(memp_malloc(MEMP_FRAG_PBUF));
    if (pcr == nullptr) return nullptr;
    struct pbuf *r = pbuf_alloced_custom(PBUF_LAYER_RAW, len, PBUF_REF, &pcr->pc,
                                         static_cast<uint8_t *>(q->payload) + offset, len);
    if (r == nullptr) {
        memp_free(MEMP_FRAG_PBUF, pcr);
        return nullptr;
    }
    pcr->original = q;
    pcr->pc.custom_free_function = frag_ref_free;
    pbuf_ref(q);
    return r;
}

// Builds the fragment carrying `len` payload bytes from (q, qoff) on, and
// advances (q, qoff) past them. nullptr when memory ran out.
struct pbuf *build_fragment(const uint8_t *hdr, struct pbuf *&q, uint16_t &qoff, uint16_t len,
                            uint16_t offset_field) {
    struct pbuf *head = pbuf_alloc(PBUF_LAYER_LINK, IP_HLEN, PBUF_HEAP);
    if (head == nullptr) return nullptr;
    ORYN_ASSERT("this needs a pbuf in one piece!", head->len >= IP_HLEN);
    for (uint16_t left = len; left > 0;) {
        while (q != nullptr && qoff >= q->len) {
            qoff = static_cast<uint16_t>(qoff - q->len);
            q = q->next;
        }
        ORYN_ASSERT("p->len >= poff", q != nullptr);
        const auto n = static_cast<uint16_t>(std::min<uint32_t>(left, q->len - qoff));
        struct pbuf *piece = ref_piece(q, qoff, n);
        if (piece == nullptr) {
            pbuf_free(head);
            return nullptr;
        }
        pbuf_cat(head, piece);
        qoff = static_cast<uint16_t>(qoff + n);
        left = static_cast<uint16_t>(left - n);
    }
    oryn::ip4w::Fields f = oryn::ip4w::fields_of(saved_view(hdr));
    f.total_len = static_cast<uint16_t>(IP_HLEN + len);
    f.offset_field = offset_field;
    oryn::ip4w::emit(static_cast<uint8_t *>(head->payload), IP_HLEN, f);
    return head;
}

} // namespace

namespace oryn {

std::uint16_t ip4_reass_pbufs_held() {
    return reass.pbufcount;
}

std::uint16_t ip4_reass_datagrams_held() {
    uint16_t n = 0;
    for (const ip_reassdata *r = reass.list; r != nullptr; r = r->next)
        n++;
    return n;
}

} // namespace oryn

extern "C" {

struct pbuf *ip4_reass(struct pbuf *p) {
    STATS_INC(ip_frag.recv);
    MIB2_STATS_INC(ipreasmreqds);
    const auto hdr = Ip4View::from(oryn::first_bytes(p), p->tot_len);
    if (!hdr) return drop_fragment(p);
    const auto span = check_fragment(*hdr);
    if (!span) return drop_fragment(p);
    // Link-level fill beyond the total length is gone (IPv4 input cut it).
    const uint16_t clen = pbuf_clen(p);

    ip_reassdata *r = reass.list;
    while (r != nullptr && !same_datagram(*r, *hdr))
        r = r->next;
    if (r != nullptr) {
        ORYN_DEBUGF(IP_DEBUG, ("ip4_reass: matching previous fragment ID=%hx\n", hdr->id()));
        STATS_INC(ip_frag.cachehit);
    }
    if (reass.pbufcount + clen > IP_REASS_MAX_PBUFS) {
        const uint16_t freed = evict_oldest(r, clen);
        if (freed == 0 || reass.pbufcount + clen > IP_REASS_MAX_PBUFS) {
            ORYN_DEBUGF(IP_DEBUG | ORYN_DBG_LEVEL_SERIOUS,
                        ("ip4_reass: Overflow condition: pbufct=%d, clen=%d, MAX=%d\n",
                         reass.pbufcount, clen, IP_REASS_MAX_PBUFS));
            STATS_INC(ip_frag.memerr);
            return drop_fragment(p);
        }
    }
    if (r == nullptr) {
        r = new_record(*hdr, clen);
        if (r == nullptr) {
            STATS_INC(ip_frag.memerr);
            return drop_fragment(p);
        }
    }
    // The header copied before the span overwrites it.
    uint8_t header[IP_HLEN];
    std::memcpy(header, hdr->bytes().data(), IP_HLEN);

    switch (place_fragment(*r, p, span->start, span->end, span->last)) {
    case Placement::duplicate:
        ORYN_DEBUGF(IP_DEBUG, ("ip4_reass: duplicate fragment dropped\n"));
        return drop_fragment(p);
    case Placement::discard_datagram:
        ORYN_DEBUGF(IP_DEBUG | ORYN_DBG_LEVEL_WARNING,
                    ("ip4_reass: inconsistent fragment, datagram discarded\n"));
        STATS_INC(ip_frag.proterr);
        free_datagram(r, false);
        return drop_fragment(p);
    case Placement::placed:
        break;
    }
    if (span->start == 0) std::memcpy(r->saved_hdr, header, IP_HLEN);
    r->pbufs = static_cast<uint16_t>(r->pbufs + clen);
    reass.pbufcount = static_cast<uint16_t>(reass.pbufcount + clen);
    if (span->last) {
        r->flags |= kReassLastFrag;
        r->total_len = span->end;
        ORYN_DEBUGF(IP_DEBUG, ("ip4_reass: last fragment seen, total len %hd\n",
                               static_cast<short>(r->total_len)));
    }
    if (!complete(*r)) {
        ORYN_DEBUGF(IP_DEBUG, ("ip_reass_pbufcount: %d out\n", reass.pbufcount));
        return nullptr;
    }
    return assemble(r);
}

void ip_reass_tmr(void) {
    ip_reassdata *r = reass.list;
    while (r != nullptr) {
        ip_reassdata *next = r->next;
        if (r->timer > 0) {
            r->timer--;
            ORYN_DEBUGF(IP_DEBUG,
                        ("ip_reass_tmr: timer dec %hu\n", static_cast<unsigned short>(r->timer)));
        } else {
            ORYN_DEBUGF(IP_DEBUG, ("ip_reass_tmr: timer timed out\n"));
            free_datagram(r, true);
        }
        r = next;
    }
}

err_t ip4_frag(struct pbuf *p, struct netif *netif, const ip4_addr_t *dest) {
    const auto hdr = Ip4View::from(oryn::first_bytes(p), p->tot_len);
    if (!hdr) {
        ORYN_DEBUGF(IP_DEBUG | ORYN_DBG_LEVEL_SERIOUS, ("ip4_frag(): pbuf too short\n"));
        MIB2_STATS_INC(ipfragfails);
        return ERR_VAL;
    }
    // Options would have to be copied by their copy flag; such datagrams
    // are not fragmented. Below 68 bytes of MTU no fragment would carry
    // a whole 8-byte block behind its header.
    if (hdr->hlen() != IP_HLEN || netif->mtu < IP_FRAG_MIN_MTU) {
        MIB2_STATS_INC(ipfragfails);
        return ERR_VAL;
    }
    uint8_t header[IP_HLEN];
    std::memcpy(header, hdr->bytes().data(), IP_HLEN);
    const uint16_t own_offset = hdr->offset_field() & IP_OFFMASK;
    const bool own_mf = (hdr->offset_field() & IP_MF) != 0;
    const auto per_fragment = static_cast<uint16_t>((netif->mtu - IP_HLEN) / 8 * 8);

    uint16_t left = static_cast<uint16_t>(hdr->total_len() - IP_HLEN);
    struct pbuf *q = p;
    uint16_t qoff = IP_HLEN;
    uint16_t units = 0; // 8-byte blocks sent so far
    while (left > 0) {
        const uint16_t len = std::min(left, per_fragment);
        const bool last = len == left;
        uint16_t offset_field = static_cast<uint16_t>((own_offset + units) & IP_OFFMASK);
        if (!last || own_mf) offset_field |= IP_MF;
        struct pbuf *frag = build_fragment(header, q, qoff, len, offset_field);
        if (frag == nullptr) {
            MIB2_STATS_INC(ipfragfails);
            return ERR_NOMEM;
        }
        const err_t err = netif->output(netif, frag, dest);
        pbuf_free(frag);
        if (err != ERR_OK) {
            MIB2_STATS_INC(ipfragfails);
            return err;
        }
        STATS_INC(ip_frag.xmit);
        left = static_cast<uint16_t>(left - len);
        units = static_cast<uint16_t>(units + len / 8);
    }
    MIB2_STATS_INC(ipfragoks);
    return ERR_OK;
}

} // extern "C"

ORYN_MEMPOOL_DEFINE(REASSDATA, sizeof(ip_reassdata))
ORYN_MEMPOOL_DEFINE(FRAG_PBUF, sizeof(frag_ref))

#endif // ORYN_IP4_FRAG
