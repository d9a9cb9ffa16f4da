// Link transmit queues of the library configuration (see netif/txqueue.hpp).
//
// Each ring has one producer at a time (whoever holds the core lock) and one
// consumer at a time (whoever claimed its `draining` flag), so the indices
// are plain atomics: the producer fills a slot and then publishes `tail`, the
// consumer sends the slot and then publishes `head`.
#include "netif/txqueue.hpp"

#include <atomic>
#include <cstring>
#include <thread>

#include "core/wire.hpp"
#include "oryn/netif.h"
#include "oryn/pbuf.h"
#include "oryn/stats.h"
#include "sys_arch.hpp"

namespace oryn::txq {
namespace {

struct Slot {
    struct netif *netif;
    std::uint16_t len;
    alignas(8) std::uint8_t data[kSlotBytes];
};

struct Ring {
    std::atomic<std::uint32_t> head{0}; // next slot to send
    std::atomic<std::uint32_t> tail{0}; // next slot to fill
    std::atomic<bool> draining{false};
    Slot slots[kRingSlots];
};

struct Queues {
    // Written under the core lock only; read by drainers after they saw
    // `frames_waiting` (acquire), so a block is complete before it is used.
    std::atomic<struct netif *> owner{nullptr};
    std::atomic<std::uint64_t> queued{0}, sent{0}, dropped{0};
    Ring rings[kRings];
};

Queues table[kInterfaces];
// Frames in all rings; lets an unlock with nothing queued return at once.
std::atomic<std::uint32_t> frames_waiting{0};
// Set while this thread sends a ring's frames: a driver that takes and
// releases the core lock inside its send must not start another drain.
ORYN_TLS_INITIAL_EXEC thread_local bool in_drain = false;

Queues *queues_of(const struct netif *netif) {
    for (auto &q : table)
        if (q.owner.load(std::memory_order_relaxed) == netif) return &q;
    return nullptr;
}

// Under the core lock: the interface's block, given one if a block is free.
Queues *claim(struct netif *netif) {
    if (Queues *q = queues_of(netif)) return q;
    for (auto &q : table) {
        if (q.owner.load(std::memory_order_relaxed) != nullptr) continue;
        q.queued.store(0, std::memory_order_relaxed);
        q.sent.store(0, std::memory_order_relaxed);
        q.dropped.store(0, std::memory_order_relaxed);
        q.owner.store(netif, std::memory_order_release);
        return &q;
    }
    return nullptr;
}

std::uint32_t mix(std::uint32_t h, std::uint32_t v) {
    h ^= v + 0x9e3779b9u + (h << 6) + (h >> 2);
    return h;
}

// Reads of the frame's first bytes; a field past the end reads as 0, which
// at worst puts the frame in another ring.
struct Bounded {
    const std::uint8_t *bytes;
    std::size_t len;
    template <typename T> T be(std::size_t at) const {
        return at + sizeof(T) <= len ? load_be<T>(bytes, at) : T{0};
    }
};

// The ring of a frame: a hash of its IP addresses, protocol and (for a
// first or only fragment of TCP/UDP) ports; other frames use ring 0.
unsigned ring_of(const std::uint8_t *f, std::size_t len) {
    const Bounded r{f, len};
    std::size_t at = 12;
    std::uint16_t type = r.be<std::uint16_t>(at);
    if (type == 0x8100) { // one VLAN tag
        at += 4;
        type = r.be<std::uint16_t>(at);
    }
    at += 2;
    std::uint32_t h = 0;
    std::size_t ports = 0; // offset of the ports, 0 for none
    std::uint8_t proto = 0;
    if (type == 0x0800) {
        const std::uint8_t vihl = r.be<std::uint8_t>(at);
        const std::size_t ihl = static_cast<std::size_t>(vihl & 0x0f) * 4;
        proto = r.be<std::uint8_t>(at + 9);
        for (std::size_t i = 0; i < 8; i += 4)
            h = mix(h, r.be<std::uint32_t>(at + 12 + i));
        const std::uint16_t frag = r.be<std::uint16_t>(at + 6);
        if ((frag & 0x3fff) == 0 && ihl >= 20) ports = at + ihl;
    } else if (type == 0x86dd) {
        proto = r.be<std::uint8_t>(at + 6);
        for (std::size_t i = 0; i < 32; i += 4)
            h = mix(h, r.be<std::uint32_t>(at + 8 + i));
        ports = at + 40; // without extension headers only
    } else {
        return 0;
    }
    h = mix(h, proto);
    if (ports != 0 && (proto == 6 || proto == 17)) h = mix(h, r.be<std::uint32_t>(ports));
    return h % kRings;
}

// Sends what `ring` holds, the caller having claimed it.
void send_ring(Queues &q, Ring &ring) {
    std::uint32_t head = ring.head.load(std::memory_order_relaxed);
    for (;;) {
        const std::uint32_t tail = ring.tail.load(std::memory_order_acquire);
        if (head == tail) return;
        Slot &s = ring.slots[head % kRingSlots];
        // The driver reads the frame during the call only (it keeps
        // nothing of a pbuf it is handed), so one on the stack will do.
        struct pbuf frame {};
        frame.payload = s.data;
        frame.len = frame.tot_len = s.len;
        frame.type_bits = PBUF_REF;
        frame.ref = 1;
        (void)s.netif->linkoutput(s.netif, &frame);
        q.sent.fetch_add(1, std::memory_order_relaxed);
        head++;
        ring.head.store(head, std::memory_order_release);
        frames_waiting.fetch_sub(1, std::memory_order_acq_rel);
    }
}

bool ring_empty(const Ring &ring) {
    return ring.head.load(std::memory_order_acquire) == ring.tail.load(std::memory_order_acquire);
}

} // namespace

err_t output(struct netif *netif, struct pbuf *p) {
    Queues *q = nullptr;
    if (port::core_lock_held() && !in_drain && p->tot_len <= kSlotBytes) q = claim(netif);
    if (q == nullptr) return netif->linkoutput(netif, p);
    std::uint8_t head[64];
    const std::uint16_t seen = pbuf_copy_partial(p, head, sizeof head, 0);
    Ring &ring = q->rings[ring_of(head, seen)];
    const std::uint32_t tail = ring.tail.load(std::memory_order_relaxed);
    if (tail - ring.head.load(std::memory_order_acquire) >= kRingSlots) {
        q->dropped.fetch_add(1, std::memory_order_relaxed);
        // Drivers count outside the lock too: these updates are atomic.
        std::atomic_ref<decltype(oryn_stats.link.drop)>(oryn_stats.link.drop)
            .fetch_add(1, std::memory_order_relaxed);
        std::atomic_ref<std::uint32_t>(netif->mib2_counts.ifoutdiscards)
            .fetch_add(1, std::memory_order_relaxed);
        return ERR_OK; // as a driver's full queue: the frame is lost, not the call
    }
    Slot &s = ring.slots[tail % kRingSlots];
    s.netif = netif;
    s.len = pbuf_copy_partial(p, s.data, kSlotBytes, 0);
    q->queued.fetch_add(1, std::memory_order_relaxed);
    frames_waiting.fetch_add(1, std::memory_order_seq_cst);
    ring.tail.store(tail + 1, std::memory_order_seq_cst);
    return ERR_OK;
}

void drain() {
    if (frames_waiting.load(std::memory_order_seq_cst) == 0 || in_drain) return;
    in_drain = true;
    for (auto &q : table) {
        if (q.owner.load(std::memory_order_acquire) == nullptr) continue;
        for (auto &ring : q.rings) {
            // A ring another thread drains is left to it; it looks again
            // after letting go, so no frame stays behind.
            while (!ring_empty(ring) && !ring.draining.exchange(true, std::memory_order_seq_cst)) {
                send_ring(q, ring);
                ring.draining.store(false, std::memory_order_seq_cst);
            }
        }
    }
    in_drain = false;
}

bool pending() {
    return frames_waiting.load(std::memory_order_relaxed) != 0;
}

void forget(struct netif *netif) {
    Queues *q = queues_of(netif);
    if (q == nullptr) return;
    for (auto &ring : q->rings) {
        // Wait out a thread sending from this ring, then keep it: the core
        // lock, held here, keeps producers away.
        while (ring.draining.exchange(true, std::memory_order_seq_cst))
            std::this_thread::yield();
        const std::uint32_t tail = ring.tail.load(std::memory_order_relaxed);
        std::uint32_t head = ring.head.load(std::memory_order_relaxed);
        for (; head != tail; head++) {
            ring.head.store(head + 1, std::memory_order_release);
            frames_waiting.fetch_sub(1, std::memory_order_acq_rel);
        }
        ring.draining.store(false, std::memory_order_seq_cst);
    }
    q->owner.store(nullptr, std::memory_order_release);
}

Counts counts(const struct netif *netif) {
    const Queues *q = queues_of(netif);
    if (q == nullptr) return {};
    return {q->queued.load(std::memory_order_relaxed), q->sent.load(std::memory_order_relaxed),
            q->dropped.load(std::memory_order_relaxed)};
}

} // namespace oryn::txq
