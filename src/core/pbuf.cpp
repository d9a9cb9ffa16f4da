// Packet buffers: allocation from the heap and the two pbuf pools, reference
// counting, header movement, chains and copies. Read include/oryn/pbuf.h
// first for the record, the type bits and the header reservations.
#include "oryn/pbuf.h"

#include <cstdint>
#include <cstring>

#include "core/guards.hpp"
#include "core/heap_aligned.hpp"
#include "core/memp_pool.hpp"
#include "core/module_hooks.hpp"
#include "oryn/debug.h"
#include "oryn/mem.h"
#include "oryn/memp.h"
#include "oryn/tcpip.h"

namespace {

// Pool and heap payloads start at this distance from the record at the earliest; add_header_impl
// uses the same figure as the lowest address a payload may move back to.
constexpr std::size_t kRecordSize = MEM_ALIGN_SIZE(sizeof(struct pbuf));
// Must round exactly as the PBUF_POOL element size does at the end of the file, or pbuf_alloc
// would hand out lengths that run past the element.
constexpr std::size_t kPoolBufSize = MEM_ALIGN_SIZE(PBUF_POOL_BUFSIZE);

// Reservations: 76/56/16 in the library, 74/54/14 in the self-check build.
static_assert(ORYN_SELFCHECK
                  ? (PBUF_LAYER_TRANSPORT == 74 && PBUF_LAYER_IP == 54 && PBUF_LAYER_LINK == 14)
                  : (PBUF_LAYER_TRANSPORT == 76 && PBUF_LAYER_IP == 56 && PBUF_LAYER_LINK == 16));
// init_fields keeps just the low byte of a type, so the source and one-block bits must lie there;
// these values pin that.
static_assert((PBUF_HEAP & 0xFF) == 0x80 && (PBUF_POOL & 0xFF) == 0x82 && PBUF_ROM == 0x01 &&
              PBUF_REF == 0x41);
static_assert(PBUF_POOL_BUFSIZE > PBUF_LAYER_TRANSPORT,
              "pool buffer below the largest reservation");

constexpr std::size_t align_size(std::size_t n) {
    return MEM_ALIGN_SIZE(n);
}

inline std::uint8_t *bytes(void *p) {
    return static_cast<std::uint8_t *>(p);
}
inline const std::uint8_t *bytes(const void *p) {
    return static_cast<const std::uint8_t *>(p);
}

// Names the allocator a record came from; pbuf_free picks the matching release by it. It means
// nothing for a custom pbuf, so callers look at PBUF_FL_CUSTOM as well.
inline unsigned alloc_src(const struct pbuf *p) {
    return p->type_bits & PBUF_TYPE_SRC_MASK;
}

// Starts a record as a chain of one with a single reference, which belongs to whoever asked for
// it. The payload bytes themselves are not touched.
void init_fields(struct pbuf *p, void *payload, std::uint16_t tot_len, std::uint16_t len,
                 unsigned type_bits, std::uint8_t flags) {
    p->next = nullptr;
    p->payload = payload;
    p->tot_len = tot_len;
    p->len = len;
    p->type_bits = static_cast<std::uint8_t>(type_bits);
    p->flags = flags;
    p->ref = 1;
    p->if_index = 0;
}

// A heap pbuf record holds pointers: aligned even in the self-check heap,
// whose blocks start at any byte.
struct pbuf *heap_record_alloc(std::size_t total) {
    // The record need not sit at the start of its block, so mem_trim and mem_free must be given
    // heap_block_of(p), not p.
    return oryn::heap_alloc_aligned<struct pbuf>(total);
}

void free_ooseq_callback(void *) {
    pbuf_free_ooseq();
}

// A pool shortage: ask the core thread once to release queued out-of-order
// TCP data; a second shortage while that call is pending posts nothing.
void pool_is_empty() {
    std::uint8_t queued;
    {
        // Reading and setting the flag under one guard keeps two contexts that run short together
        // from both seeing 0 and posting twice.
        oryn::ProtectGuard guard;
        queued = pbuf_free_ooseq_pending;
        pbuf_free_ooseq_pending = 1;
    }
    // If the post fails, no callback will come to clear the flag, so it is cleared here; left at 1
    // it would silence later shortages.
    if (!queued && tcpip_try_callback(free_ooseq_callback, nullptr) != ERR_OK) {
        oryn::ProtectGuard guard;
        pbuf_free_ooseq_pending = 0;
    }
}

// Moves the payload back by n bytes. Returns 0 when done and 1 when refused, and a refusal leaves
// p unchanged. Only p's own lengths grow, so p should be the head of its chain: pbufs in front of
// it would keep a stale tot_len.
std::uint8_t add_header_impl(struct pbuf *p, std::size_t n, bool force) {
    ORYN_ASSERT("p != NULL", p != nullptr);
    if (n > 0xFFFF) return 1;
    if (n == 0) return 0;
    // Summed in 32 bits because tot_len is a 16-bit field: 65530 + 10 gives 65540 and is refused,
    // where a 16-bit sum would wrap to 4.
    const std::uint32_t grown = static_cast<std::uint32_t>(p->tot_len) + n;
    if (grown > 0xFFFF) return 1;

    std::uint8_t *payload;
    if (p->type_bits & PBUF_TYPE_FL_ONE_BLOCK) {
        // The new payload must stay behind the record in the same block;
        // compare addresses as integers, the pointer may not be formed.
        const auto room = reinterpret_cast<std::uintptr_t>(p->payload) -
                          (reinterpret_cast<std::uintptr_t>(p) + kRecordSize);
        // room is unsigned and wraps to a huge value if the payload lies below the end of the
        // record, so that case needs its own test. With the payload 16 bytes past the record, n =
        // 14 fits and leaves 2, while n = 20 is refused.
        if (reinterpret_cast<std::uintptr_t>(p->payload) <
                reinterpret_cast<std::uintptr_t>(p) + kRecordSize ||
            room < n) {
            ORYN_DEBUGF(PBUF_DEBUG | ORYN_DBG_TRACE | ORYN_DBG_LEVEL_SERIOUS,
                        ("pbuf_add_header: failed as %p < %p (not enough space for new header "
                         "size)\n",
                         reinterpret_cast<void *>(reinterpret_cast<std::uintptr_t>(p->payload) - n),
                         static_cast<void *>(bytes(p) + kRecordSize)));
            return 1;
        }
        payload = bytes(p->payload) - n;
    } else {
        // Referenced data: the bytes in front belong to the owner.
        if (!force) return 1;
        // With force the caller vouches that n readable bytes of the same buffer precede the
        // payload; nothing here can check it.
        payload = bytes(p->payload) - n;
    }
    ORYN_DEBUGF(PBUF_DEBUG | ORYN_DBG_TRACE,
                ("pbuf_add_header: old %p new %p (%hu)\n", p->payload, static_cast<void *>(payload),
                 static_cast<unsigned short>(n)));
    p->payload = payload;
    p->len = static_cast<std::uint16_t>(p->len + n);
    p->tot_len = static_cast<std::uint16_t>(grown);
    return 0;
}

std::uint8_t header_impl(struct pbuf *p, std::int16_t delta, bool force) {
    // The minus is computed as int, so even -32768 turns into 32768 without overflow. force has no
    // part in removal.
    if (delta < 0) return pbuf_remove_header(p, static_cast<std::size_t>(-delta));
    return add_header_impl(p, static_cast<std::size_t>(delta), force);
}

// Finds the pbuf that holds a byte offset, and the offset within it. For lengths 100 and 50,
// offset 120 gives the second pbuf and 20; offset 150 gives null and 0. out_offset is written in
// either case.
const struct pbuf *skip_const(const struct pbuf *in, std::uint16_t in_offset,
                              std::uint16_t *out_offset) {
    std::uint16_t left = in_offset;
    const struct pbuf *q = in;
    // Equality moves on too: an offset equal to len is the first byte of the next pbuf. This also
    // steps over empty pbufs.
    while (q != nullptr && q->len <= left) {
        left = static_cast<std::uint16_t>(left - q->len);
        q = q->next;
    }
    if (out_offset != nullptr) *out_offset = left;
    return q;
}

// Compares `n` bytes of the packet from (q, start) with `s2`; returns 0 or
// 1 + the index of the first difference. The caller has checked that the
// packet holds the range.
std::uint16_t compare_from(const struct pbuf *q, std::uint16_t start, const std::uint8_t *s2,
                           std::uint16_t n) {
    std::uint32_t i = 0;
    while (i < n && q != nullptr) {
        const std::uint8_t *data = bytes(q->payload);
        for (std::uint32_t k = start; k < q->len && i < n; k++, i++) {
            if (data[k] != s2[i])
                return static_cast<std::uint16_t>(i + 1 > 0xFFFF ? 0xFFFF : i + 1);
        }
        // The start offset applies to the first pbuf alone; later ones are compared from their
        // first byte.
        start = 0;
        q = q->next;
    }
    return 0;
}

} // namespace

extern "C" {

// 1 from the moment a release call is requested until it runs or fails to be posted. This file
// changes it only under ProtectGuard.
uint8_t pbuf_free_ooseq_pending;

void pbuf_free_ooseq(void) {
    {
        oryn::ProtectGuard guard;
        // Cleared before the release, so that a shortage arising while the release runs can post a
        // new call instead of being taken as already served.
        pbuf_free_ooseq_pending = 0;
    }
    oryn::tcp_free_first_ooseq();
}

// Allocates only a record that points at the caller's data. Nothing is copied, so the data must
// outlive the last reference to the pbuf.
struct pbuf *pbuf_alloc_reference(void *payload, uint16_t length, pbuf_type type) {
    ORYN_ASSERT("invalid pbuf_type", type == PBUF_ROM || type == PBUF_REF);
    auto *p = static_cast<struct pbuf *>(memp_malloc(MEMP_PBUF));
    if (p == nullptr) {
        ORYN_DEBUGF(PBUF_DEBUG | ORYN_DBG_LEVEL_SERIOUS,
                    ("pbuf_alloc_reference: Could not allocate MEMP_PBUF for PBUF_%s.\n",
                     type == PBUF_ROM ? "ROM" : "REF"));
        return nullptr;
    }
    init_fields(p, payload, length, length, type, 0);
    return p;
}

// The numeric value of layer is the number of bytes kept free in front of the payload, which
// pbuf_add_header later uses up. The result carries one reference for the caller; null means the
// allocation failed.
struct pbuf *pbuf_alloc(pbuf_layer layer, uint16_t length, pbuf_type type) {
    // Rounding up keeps the payload aligned: with an alignment of 4, a reservation of 14 becomes
    // 16.
    const std::size_t offset = align_size(static_cast<std::uint16_t>(layer));
    ORYN_DEBUGF(PBUF_DEBUG | ORYN_DBG_TRACE,
                ("pbuf_alloc(length=%hu)\n", static_cast<unsigned short>(length)));

    struct pbuf *p = nullptr;
    switch (type) {
    case PBUF_REF:
    case PBUF_ROM:
        // There is no buffer, so layer has no effect, and the payload stays null until the caller
        // sets it.
        p = pbuf_alloc_reference(nullptr, length, type);
        break;
    case PBUF_POOL: {
        // A reservation that fills the whole buffer would leave a first pbuf
        // of length 0 and a chain that never ends; one beyond it would put
        // the payload outside the element.
        ORYN_ASSERT("PBUF_POOL_BUFSIZE must be bigger than MEM_ALIGNMENT", offset < kPoolBufSize);
        struct pbuf *last = nullptr;
        std::uint16_t rem_len = length;
        std::size_t this_offset = offset;
        // The body runs at least once, so length 0 still yields one empty pbuf rather than null.
        do {
            auto *q = static_cast<struct pbuf *>(memp_malloc(MEMP_PBUF_POOL));
            if (q == nullptr) {
                pool_is_empty();
                // Each element got one reference and a null next from init_fields, so freeing the
                // head returns the whole partial chain to the pool.
                if (p != nullptr) pbuf_free(p);
                return nullptr;
            }
            const std::size_t room = kPoolBufSize - this_offset;
            // With 1000-byte buffers, an offset of 76 and length 1500, the first pbuf takes 924
            // bytes and the second the remaining 576.
            const auto qlen = static_cast<std::uint16_t>(rem_len < room ? rem_len : room);
            // rem_len still includes this pbuf's share here, which gives the chain rule: tot_len
            // is a pbuf's own len plus that of its successors, 1500 and then 576 in the example
            // above.
            init_fields(q, bytes(q) + kRecordSize + this_offset, rem_len, qlen, type, 0);
            if (p == nullptr) {
                p = q;
            } else {
                last->next = q;
            }
            last = q;
            rem_len = static_cast<std::uint16_t>(rem_len - qlen);
            // Headers are only put in front of the first pbuf, so the others use their full
            // buffer.
            this_offset = 0;
        } while (rem_len > 0);
        break;
    }
    case PBUF_HEAP: {
        // Record, reservation and data share one block, which lets pbuf_add_header move back
        // within it. The sum is in size_t, so a length near 65535 does not wrap.
        p = heap_record_alloc(kRecordSize + offset + align_size(length));
        if (p == nullptr) return nullptr;
        init_fields(p, bytes(p) + kRecordSize + offset, length, length, type, 0);
        break;
    }
    default:
        ORYN_ASSERT("pbuf_alloc: erroneous type", false);
        return nullptr;
    }
    if (p != nullptr) {
        ORYN_DEBUGF(PBUF_DEBUG | ORYN_DBG_TRACE,
                    ("pbuf_alloc(length=%hu) == %p\n", static_cast<unsigned short>(length),
                     static_cast<void *>(p)));
    }
    return p;
}

// Sets up a pbuf in a record and memory that the caller supplies. custom_free_function is not set
// here; it must be in place before the last reference goes, since pbuf_free calls it instead of an
// allocator.
struct pbuf *pbuf_alloced_custom(pbuf_layer layer, uint16_t length, pbuf_type type,
                                 struct custom_pbuf *p, void *payload_mem,
                                 uint16_t payload_mem_len) {
    const std::size_t offset = align_size(static_cast<std::uint16_t>(layer));
    ORYN_DEBUGF(PBUF_DEBUG | ORYN_DBG_TRACE,
                ("pbuf_alloced_custom(length=%hu)\n", static_cast<unsigned short>(length)));
    // The reservation counts against the buffer: an offset of 16 with length 1500 needs at least
    // 1516 bytes.
    if (offset + length > payload_mem_len) {
        ORYN_DEBUGF(PBUF_DEBUG | ORYN_DBG_LEVEL_WARNING,
                    ("pbuf_alloced_custom(length=%hu) buffer too short\n",
                     static_cast<unsigned short>(length)));
        return nullptr;
    }
    void *payload = payload_mem != nullptr ? bytes(payload_mem) + offset : nullptr;
    init_fields(&p->pbuf, payload, length, length, static_cast<unsigned>(type) & 0xFF,
                PBUF_FL_CUSTOM);
    // pbuf_free casts this address straight back to custom_pbuf, so pbuf must remain the first
    // member of that struct.
    return &p->pbuf;
}

// Cuts the packet at its end. With three pbufs of 100 bytes and new_len 150, cut is 150: the first
// pbuf's tot_len falls from 300 to 150, the second ends with len and tot_len 50, and the third is
// released.
void pbuf_realloc(struct pbuf *p, uint16_t new_len) {
    ORYN_ASSERT("pbuf_realloc: p != NULL", p != nullptr);
    if (new_len >= p->tot_len) return; // only shrinking is supported

    const std::uint16_t cut = static_cast<std::uint16_t>(p->tot_len - new_len);
    std::uint16_t rem_len = new_len;
    struct pbuf *q = p;
    // Strictly greater, so a cut on a boundary makes the pbuf before it the last one. new_len 0
    // keeps the first pbuf, with length 0.
    while (rem_len > q->len) {
        rem_len = static_cast<std::uint16_t>(rem_len - q->len);
        q->tot_len = static_cast<std::uint16_t>(q->tot_len - cut);
        q = q->next;
        ORYN_ASSERT("pbuf_realloc: q != NULL", q != nullptr);
    }
    // q holds the new end; rem_len bytes of it stay.
    if (alloc_src(q) == PBUF_TYPE_SRC_HEAP && rem_len != q->len &&
        (q->flags & PBUF_FL_CUSTOM) == 0) {
        void *block = oryn::heap_block_of(q);
        // Measured from the start of the block, so the record and any header room before the
        // payload are kept along with the rem_len data bytes.
        const std::size_t keep =
            static_cast<std::size_t>(bytes(q->payload) - bytes(block)) + rem_len;
        void *r = mem_trim(block, static_cast<mem_size_t>(keep));
        ORYN_ASSERT("mem_trim returned r == NULL", r != nullptr);
        // The block must shrink in place, because the previous pbuf and the callers hold pointers
        // into it.
        ORYN_ASSERT("mem_trim returned r != q", r == block);
    }
    q->len = rem_len;
    q->tot_len = rem_len;
    if (q->next != nullptr) pbuf_free(q->next);
    q->next = nullptr;
}

// Drops one reference and goes on to the next pbuf only if this one was freed, as each pbuf holds
// one reference to its successor. For counts 1, 2, 1 the first is freed, the second drops to 1 and
// the walk stops, so the result is 1, the number of pbufs freed.
uint8_t pbuf_free(struct pbuf *p) {
    ORYN_ASSERT("p != NULL", p != nullptr);
    ORYN_DEBUGF(PBUF_DEBUG | ORYN_DBG_TRACE, ("pbuf_free(%p)\n", static_cast<void *>(p)));

    std::uint8_t count = 0;
    while (p != nullptr) {
        std::uint8_t ref;
        {
            // The decision below uses the local copy taken under the guard; rereading p->ref later
            // could see another context's change and free twice or not at all.
            oryn::ProtectGuard guard;
            ORYN_ASSERT("pbuf_free: p->ref > 0", p->ref > 0);
            ref = --p->ref;
        }
        if (ref != 0) {
            // Still referenced: so is the rest of the chain, through p.
            ORYN_DEBUGF(PBUF_DEBUG | ORYN_DBG_TRACE,
                        ("pbuf_free: %p has ref %hu, ending here.\n", static_cast<void *>(p),
                         static_cast<unsigned short>(ref)));
            break;
        }
        // Must be read before the release, after which the record is no longer ours.
        struct pbuf *next = p->next;
        ORYN_DEBUGF(PBUF_DEBUG | ORYN_DBG_TRACE,
                    ("pbuf_free: deallocating %p\n", static_cast<void *>(p)));
        // Tested before the source bits, since a custom pbuf may carry an ordinary type while its
        // memory came from elsewhere.
        if (p->flags & PBUF_FL_CUSTOM) {
            auto *pc = reinterpret_cast<struct custom_pbuf *>(p);
            ORYN_ASSERT("pc->custom_free_function != NULL", pc->custom_free_function != nullptr);
            pc->custom_free_function(p);
        } else {
            switch (alloc_src(p)) {
            case PBUF_TYPE_SRC_POOL:
                memp_free(MEMP_PBUF_POOL, p);
                break;
            case PBUF_TYPE_SRC_PBUF:
                memp_free(MEMP_PBUF, p);
                break;
            case PBUF_TYPE_SRC_HEAP:
                mem_free(oryn::heap_block_of(p));
                break;
            default:
                ORYN_ASSERT("invalid pbuf type", false);
            }
        }
        count++;
        p = next;
    }
    return count;
}

// Adds a reference to p alone; its successors are held through p. The counter has 8 bits, so a
// reference on top of 255 wraps to 0, which the assertion catches.
void pbuf_ref(struct pbuf *p) {
    if (p == nullptr) return;
    oryn::ProtectGuard guard;
    p->ref = static_cast<std::uint8_t>(p->ref + 1);
    ORYN_ASSERT("pbuf ref overflow", p->ref > 0);
}

uint8_t pbuf_add_header(struct pbuf *p, size_t header_size_increment) {
    return add_header_impl(p, header_size_increment, false);
}

uint8_t pbuf_add_header_force(struct pbuf *p, size_t header_size_increment) {
    return add_header_impl(p, header_size_increment, true);
}

// Moves the payload forward past a header. The bytes stay in memory, so pbuf_add_header can
// uncover them again in a one-block pbuf.
uint8_t pbuf_remove_header(struct pbuf *p, size_t header_size_decrement) {
    ORYN_ASSERT("p != NULL", p != nullptr);
    if (header_size_decrement > 0xFFFF) return 1;
    if (header_size_decrement == 0) return 0;
    const auto n = static_cast<std::uint16_t>(header_size_decrement);
    // Removal stops at the end of p even if later pbufs hold more; pbuf_free_header is the call
    // that crosses pbufs.
    ORYN_ERROR("increment_magnitude <= p->len", n <= p->len, return 1);
    void *old = p->payload;
    p->payload = bytes(p->payload) + n;
    p->len = static_cast<std::uint16_t>(p->len - n);
    p->tot_len = static_cast<std::uint16_t>(p->tot_len - n);
    ORYN_DEBUGF(PBUF_DEBUG | ORYN_DBG_TRACE, ("pbuf_remove_header: old %p new %p (%hu)\n", old,
                                              p->payload, static_cast<unsigned short>(n)));
    ORYN_UNUSED_ARG(old);
    return 0;
}

uint8_t pbuf_header(struct pbuf *p, int16_t header_size_increment) {
    return header_impl(p, header_size_increment, false);
}

uint8_t pbuf_header_force(struct pbuf *p, int16_t header_size_increment) {
    return header_impl(p, header_size_increment, true);
}

// Removes size bytes from the front, releasing pbufs that are used up. For lengths 20 and 100 and
// size 50, the first is released and the second keeps 70. The caller must go on with the returned
// head, which is null once the chain is consumed.
struct pbuf *pbuf_free_header(struct pbuf *q, uint16_t size) {
    struct pbuf *p = q;
    std::uint16_t free_left = size;
    while (free_left != 0 && p != nullptr) {
        if (free_left < p->len) {
            pbuf_remove_header(p, free_left);
            free_left = 0;
        } else {
            struct pbuf *f = p;
            free_left = static_cast<std::uint16_t>(free_left - p->len);
            p = p->next;
            // Unlinked first, or pbuf_free would follow next and drop the rest of the chain, which
            // is still wanted.
            f->next = nullptr;
            pbuf_free(f);
        }
    }
    return p;
}

uint16_t pbuf_clen(const struct pbuf *p) {
    std::uint16_t len = 0;
    for (; p != nullptr; p = p->next)
        len++;
    return len;
}

// Appends t and brings each tot_len of h up to date: h with lengths 100 and 50 and a t of 30 end
// up with totals 180, 80 and 30. The caller must not free t separately afterwards.
void pbuf_cat(struct pbuf *h, struct pbuf *t) {
    ORYN_ERROR("(h != NULL) && (t != NULL) (programmer violates API)", h != nullptr && t != nullptr,
               return );
    struct pbuf *p = h;
    for (; p->next != nullptr; p = p->next) {
        p->tot_len = static_cast<std::uint16_t>(p->tot_len + t->tot_len);
    }
    // Holds only if h is a single packet; in a queue of packets the totals added above would be
    // wrong.
    ORYN_ASSERT("p->tot_len == p->len (of last pbuf in chain)", p->tot_len == p->len);
    p->tot_len = static_cast<std::uint16_t>(p->tot_len + t->tot_len);
    p->next = t;
    // The caller's reference to t now belongs to the chain.
}

void pbuf_chain(struct pbuf *h, struct pbuf *t) {
    pbuf_cat(h, t);
    // pbuf_cat hands the caller's reference to the chain, so this extra one lets the caller keep
    // using t, and obliges it to free t later.
    pbuf_ref(t);
    ORYN_DEBUGF(PBUF_DEBUG | ORYN_DBG_TRACE,
                ("pbuf_chain: %p references %p\n", static_cast<void *>(h), static_cast<void *>(t)));
}

// Detaches the first pbuf from the rest. The rest is returned only if someone besides p still
// holds it; otherwise it is freed and the result is null.
struct pbuf *pbuf_dechain(struct pbuf *p) {
    struct pbuf *q = p->next;
    if (q != nullptr) {
        ORYN_ASSERT("p->tot_len == p->len + q->tot_len", q->tot_len == p->tot_len - p->len);
        q->tot_len = static_cast<std::uint16_t>(p->tot_len - p->len);
        p->next = nullptr;
        p->tot_len = p->len;
        ORYN_DEBUGF(PBUF_DEBUG | ORYN_DBG_TRACE,
                    ("pbuf_dechain: unreferencing %p\n", static_cast<void *>(q)));
        // pbuf_free starts at q, so any count above 0 means that q itself is gone.
        if (pbuf_free(q) > 0) {
            ORYN_DEBUGF(PBUF_DEBUG | ORYN_DBG_TRACE,
                        ("pbuf_dechain: deallocated %p (as it is no longer referenced)\n",
                         static_cast<void *>(q)));
            q = nullptr;
        }
    }
    ORYN_ASSERT("p->tot_len == p->len", p->tot_len == p->len);
    return q;
}

// Splits a chain of more than 65535 bytes, whose 16-bit totals have wrapped, at the last pbuf
// boundary that still fits. No reference count changes: the link's reference to the second part
// passes to the caller through rest.
void pbuf_split_64k(struct pbuf *p, struct pbuf **rest) {
    *rest = nullptr;
    if (p == nullptr || p->next == nullptr) return;

    std::uint32_t tot_len_front = p->len;
    struct pbuf *i = p;
    struct pbuf *r = p->next;
    while (r != nullptr && tot_len_front + r->len <= 0xFFFF) {
        tot_len_front += r->len;
        i = r;
        r = r->next;
    }
    if (r == nullptr) return; // the whole chain fits
    // Cut before the loop below, which relies on this null to stop at the end of the front part.
    i->next = nullptr;
    for (i = p; i != nullptr; i = i->next) {
        // Subtraction modulo 65536 undoes the wrap. Lengths 40000, 20000 and 30000 carry totals
        // 24464, 50000 and 30000; taking off 30000 leaves 60000 and 20000, the true totals of the
        // front part.
        i->tot_len = static_cast<std::uint16_t>(i->tot_len - r->tot_len);
        ORYN_ASSERT("tot_len/len mismatch in last pbuf",
                    i->next != nullptr || i->tot_len == i->len);
    }
    // The rest becomes a chain with its own head, so a FIN mark on the old head has to be carried
    // over to it.
    if (p->flags & PBUF_FL_TCP_FIN) r->flags |= PBUF_FL_TCP_FIN;
    *rest = r;
}

struct pbuf *pbuf_skip(struct pbuf *in, uint16_t in_offset, uint16_t *out_offset) {
    // Casting const away is fine here because the chain came in through a non-const pointer.
    return const_cast<struct pbuf *>(skip_const(in, in_offset, out_offset));
}

// Copies from the start of p_from to offset in p_to, with one cursor in each chain. Each step
// moves the smallest of what the target pbuf, the source pbuf and the request have left: 150 bytes
// from 100 + 50 into 60 + 90 go as 60, 40 and 50.
err_t pbuf_copy_partial_pbuf(struct pbuf *p_to, const struct pbuf *p_from, uint16_t copy_len,
                             uint16_t offset) {
    ORYN_DEBUGF(PBUF_DEBUG | ORYN_DBG_TRACE,
                ("pbuf_copy_partial_pbuf(%p, %p, %hu, %hu)\n", static_cast<void *>(p_to),
                 static_cast<const void *>(p_from), static_cast<unsigned short>(copy_len),
                 static_cast<unsigned short>(offset)));
    ORYN_ERROR("pbuf_copy_partial_pbuf: copy_len bigger than source",
               p_from != nullptr && p_from->tot_len >= copy_len, return ERR_ARG);
    ORYN_ERROR("pbuf_copy_partial_pbuf: target not big enough",
               p_to != nullptr && p_to->tot_len >= static_cast<std::uint32_t>(offset) + copy_len,
               return ERR_ARG);
    if (copy_len == 0) return ERR_OK;

    // Start in the target pbuf that holds `offset`, so that no step writes
    // past the end of the first target pbuf.
    std::uint16_t start = 0;
    p_to = pbuf_skip(p_to, offset, &start);
    ORYN_ERROR("p_to != NULL", p_to != nullptr, return ERR_ARG);
    std::size_t offset_to = start;
    std::size_t offset_from = 0;
    do {
        std::size_t len = p_to->len - offset_to;
        const std::size_t from_left = p_from->len - offset_from;
        if (from_left < len) len = from_left;
        if (copy_len < len) len = copy_len;
        // An empty pbuf gives a step of 0 bytes, which only moves its cursor on; its payload may
        // be null and must not reach memcpy.
        if (len > 0) {
            std::memcpy(bytes(p_to->payload) + offset_to, bytes(p_from->payload) + offset_from,
                        len);
        }
        offset_to += len;
        offset_from += len;
        copy_len = static_cast<std::uint16_t>(copy_len - len);
        ORYN_ASSERT("offset_to <= p_to->len", offset_to <= p_to->len);
        ORYN_ASSERT("offset_from <= p_from->len", offset_from <= p_from->len);
        if (offset_from >= p_from->len) {
            offset_from = 0;
            p_from = p_from->next;
            // Running off the chain is normal when the last byte has just been copied and an error
            // otherwise.
            ORYN_ERROR("p_from != NULL", p_from != nullptr || copy_len == 0, return ERR_ARG);
        }
        if (offset_to == p_to->len) {
            offset_to = 0;
            p_to = p_to->next;
            ORYN_ERROR("p_to != NULL", p_to != nullptr || copy_len == 0, return ERR_ARG);
        }
        // Only one packet is copied: a pbuf that ends its packet but still
        // has a successor belongs to a queue.
        if (p_from != nullptr && p_from->len == p_from->tot_len) {
            ORYN_ERROR("pbuf_copy_partial_pbuf() does not allow packet queues!",
                       p_from->next == nullptr, return ERR_VAL);
        }
        if (p_to != nullptr && p_to->len == p_to->tot_len) {
            ORYN_ERROR("pbuf_copy_partial_pbuf() does not allow packet queues!",
                       p_to->next == nullptr, return ERR_VAL);
        }
    } while (copy_len != 0);
    ORYN_DEBUGF(PBUF_DEBUG | ORYN_DBG_TRACE, ("pbuf_copy_partial_pbuf: copy complete.\n"));
    return ERR_OK;
}

err_t pbuf_copy(struct pbuf *p_to, const struct pbuf *p_from) {
    ORYN_DEBUGF(PBUF_DEBUG | ORYN_DBG_TRACE, ("pbuf_copy(%p, %p)\n", static_cast<void *>(p_to),
                                              static_cast<const void *>(p_from)));
    // Checked here because the next line reads p_from->tot_len before the callee can test the
    // pointer.
    ORYN_ERROR("pbuf_copy: invalid source", p_from != nullptr, return ERR_ARG);
    return pbuf_copy_partial_pbuf(p_to, p_from, p_from->tot_len, 0);
}

// Copies out as much as the packet has and returns that count, which may be below len: from
// lengths 100 and 50, asking for 80 at offset 90 gives 10 + 50 = 60.
uint16_t pbuf_copy_partial(const struct pbuf *buf, void *dataptr, uint16_t len, uint16_t offset) {
    ORYN_ERROR("pbuf_copy_partial: invalid buf", buf != nullptr, return 0);
    ORYN_ERROR("pbuf_copy_partial: invalid dataptr", dataptr != nullptr, return 0);
    std::uint16_t copied = 0;
    for (const struct pbuf *p = buf; len != 0 && p != nullptr; p = p->next) {
        if (offset != 0 && offset >= p->len) {
            offset = static_cast<std::uint16_t>(offset - p->len);
            continue;
        }
        std::uint16_t n = static_cast<std::uint16_t>(p->len - offset);
        if (n > len) n = len;
        // An empty pbuf may have no data at all (payload NULL).
        if (n > 0) std::memcpy(bytes(dataptr) + copied, bytes(p->payload) + offset, n);
        copied = static_cast<std::uint16_t>(copied + n);
        len = static_cast<std::uint16_t>(len - n);
        offset = 0;
    }
    return copied;
}

// Returns a pointer into the packet when one pbuf holds the whole range, and otherwise gathers the
// bytes in buffer. Callers must read through the returned pointer, as buffer may be untouched, and
// must keep the packet alive while they do.
void *pbuf_get_contiguous(const struct pbuf *p, void *buffer, size_t bufsize, uint16_t len,
                          uint16_t offset) {
    ORYN_ERROR("pbuf_get_contiguous: invalid buf", p != nullptr, return nullptr);
    ORYN_ERROR("pbuf_get_contiguous: invalid dataptr", buffer != nullptr && bufsize >= len,
               return nullptr);
    std::uint16_t out_offset;
    const struct pbuf *q = skip_const(p, offset, &out_offset);
    if (q == nullptr) return nullptr;
    if (q->len >= static_cast<std::uint32_t>(out_offset) + len) {
        return bytes(q->payload) + out_offset;
    }
    if (pbuf_copy_partial(q, buffer, len, out_offset) != len) return nullptr;
    return buffer;
}

// Overwrites the first len bytes of an existing packet. Lengths do not change, and data beyond len
// stays as it was.
err_t pbuf_take(struct pbuf *buf, const void *dataptr, uint16_t len) {
    ORYN_ERROR("pbuf_take: invalid buf", buf != nullptr, return ERR_ARG);
    ORYN_ERROR("pbuf_take: invalid dataptr", dataptr != nullptr, return ERR_ARG);
    ORYN_ERROR("pbuf_take: buf not large enough", buf->tot_len >= len, return ERR_NOMEM);
    std::uint16_t left = len;
    std::size_t copied = 0;
    for (struct pbuf *p = buf; left != 0; p = p->next) {
        ORYN_ASSERT("pbuf_take: invalid pbuf", p != nullptr);
        const std::uint16_t n = left < p->len ? left : p->len;
        if (n > 0) std::memcpy(p->payload, bytes(dataptr) + copied, n); // see pbuf_copy_partial
        left = static_cast<std::uint16_t>(left - n);
        copied += n;
    }
    ORYN_ASSERT("did not copy all data", left == 0 && copied == len);
    return ERR_OK;
}

err_t pbuf_take_at(struct pbuf *buf, const void *dataptr, uint16_t len, uint16_t offset) {
    std::uint16_t target_offset;
    struct pbuf *q = pbuf_skip(buf, offset, &target_offset);
    // q->tot_len counts from q onward, so it is compared with the offset inside q, not the one in
    // the packet. An offset at the very end finds no pbuf and fails, even for len 0.
    if (q == nullptr || q->tot_len < static_cast<std::uint32_t>(target_offset) + len) {
        return ERR_NOMEM;
    }
    // For two pbufs of 100, offset 90 and len 30, the first piece is 10 bytes and pbuf_take writes
    // the other 20 from the start of the next pbuf.
    const std::uint16_t room = static_cast<std::uint16_t>(q->len - target_offset);
    const std::uint16_t first = len < room ? len : room;
    if (first > 0) std::memcpy(bytes(q->payload) + target_offset, dataptr, first);
    if (len > first) {
        return pbuf_take(q->next, bytes(dataptr) + first, static_cast<std::uint16_t>(len - first));
    }
    return ERR_OK;
}

// Makes a separate copy; p keeps its references. type must be one that brings its own buffer,
// because PBUF_ROM and PBUF_REF start with a null payload.
struct pbuf *pbuf_clone(pbuf_layer layer, pbuf_type type, struct pbuf *p) {
    struct pbuf *q = pbuf_alloc(layer, p->tot_len, type);
    if (q == nullptr) return nullptr;
    const err_t err = pbuf_copy(q, p);
    ORYN_ASSERT("pbuf_copy failed", err == ERR_OK);
    ORYN_UNUSED_ARG(err);
    return q;
}

// Turns a chain into one heap pbuf. On success the caller's reference to p is used up; on failure
// p comes back as it was, so the caller goes on with the result either way.
struct pbuf *pbuf_coalesce(struct pbuf *p, pbuf_layer layer) {
    if (p->next == nullptr) return p;
    struct pbuf *q = pbuf_clone(layer, PBUF_HEAP, p);
    if (q == nullptr) return p; // the chain stays usable
    pbuf_free(p);
    return q;
}

// Returns int so that -1, for an offset past the end, stays distinct from the byte values 0 to
// 255.
int pbuf_try_get_at(const struct pbuf *p, uint16_t offset) {
    std::uint16_t q_idx;
    const struct pbuf *q = skip_const(p, offset, &q_idx);
    if (q != nullptr && q->len > q_idx) return bytes(q->payload)[q_idx];
    return -1;
}

uint8_t pbuf_get_at(const struct pbuf *p, uint16_t offset) {
    const int ret = pbuf_try_get_at(p, offset);
    // Past the end this gives 0, which looks like a real zero byte; pbuf_try_get_at tells the two
    // apart.
    return ret >= 0 ? static_cast<std::uint8_t>(ret) : 0;
}

void pbuf_put_at(struct pbuf *p, uint16_t offset, uint8_t data) {
    std::uint16_t q_idx;
    struct pbuf *q = pbuf_skip(p, offset, &q_idx);
    // A write past the end is dropped silently; the packet never grows.
    if (q != nullptr && q->len > q_idx) bytes(q->payload)[q_idx] = data;
}

// Returns 0 on a match, 1 + the index of the first difference otherwise, and 0xFFFF if the range
// does not fit in the packet. Comparing "abXd" with "abcd" gives 3.
uint16_t pbuf_memcmp(const struct pbuf *p, uint16_t offset, const void *s2, uint16_t n) {
    if (p->tot_len < static_cast<std::uint32_t>(offset) + n) return 0xFFFF;
    std::uint16_t start;
    const struct pbuf *q = skip_const(p, offset, &start);
    return compare_from(q, start, bytes(s2), n);
}

uint16_t pbuf_memfind(const struct pbuf *p, const void *mem, uint16_t mem_len,
                      uint16_t start_offset) {
    if (p->tot_len < static_cast<std::uint32_t>(start_offset) + mem_len) return 0xFFFF;
    // The last position where a match still fits: 10 bytes with a pattern of 4 give 6. The 32-bit
    // index lets the loop end even when this is 65535.
    const std::uint32_t last = static_cast<std::uint32_t>(p->tot_len) - mem_len;
    for (std::uint32_t i = start_offset; i <= last; i++) {
        // Each try walks the chain again from p, so the cost grows with the position as well as
        // the pattern. A pattern of length 0 matches at start_offset.
        if (pbuf_memcmp(p, static_cast<std::uint16_t>(i), mem, mem_len) == 0) {
            return static_cast<std::uint16_t>(i);
        }
    }
    return 0xFFFF;
}

uint16_t pbuf_strstr(const struct pbuf *p, const char *substr) {
    if (substr == nullptr || substr[0] == 0 || p->tot_len == 0xFFFF) return 0xFFFF;
    // The terminating zero is not part of the pattern, so the text may be followed by anything in
    // the packet.
    const std::size_t substr_len = std::strlen(substr);
    if (substr_len >= 0xFFFF) return 0xFFFF;
    return pbuf_memfind(p, substr, static_cast<std::uint16_t>(substr_len), 0);
}

} // extern "C"

// Elements hold a bare record, for the ROM and REF types, whose data lies elsewhere.
ORYN_MEMPOOL_DEFINE(PBUF, sizeof(struct pbuf))
// A pool pbuf: the record, then its buffer (the payload starts at the
// aligned end of the record).
ORYN_MEMPOOL_DEFINE(PBUF_POOL,
                    MEM_ALIGN_SIZE(sizeof(struct pbuf)) + MEM_ALIGN_SIZE(PBUF_POOL_BUFSIZE))
