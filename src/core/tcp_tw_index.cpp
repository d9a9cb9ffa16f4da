// The TIME_WAIT list of the library configuration (tcp_tw_index.hpp): the
// index table (built, grown, shrunk, dropped), the age order with its tick
// anchors, and the counts kept as blocks come and go.
#include "core/tcp_tw_index.hpp"

#include <algorithm>
#include <cstring>

#include "core/siphash.hpp"
#include "core/tcp_priv.hpp"
#include "core/wire.hpp"
#include "oryn/debug.h"
#include "oryn/mem.h"
#include "oryn/sys.h"

namespace oryn::tcp {

TwIndex tw_index;

namespace {

constexpr std::uint32_t kMinSlots = 64;
constexpr std::uint32_t kRetryAfterPushes = 64; // a failed build is tried again after these
static_assert(kTimeWaitTimeout < kTwTicks, "an anchor's tick is not reused while it can hold one");
std::uint64_t tw_key[2];
bool tw_key_set = false;

std::uint32_t idle(const tcp_pcb *pcb) {
    return tcp_ticks - pcb->tmr;
}

bool expired(const tcp_pcb *pcb) {
    return idle(pcb) > kTimeWaitTimeout;
}

tcp_pcb **link_after(tcp_pcb *prev) {
    return prev != nullptr ? &prev->next : &tcp_tw_pcbs;
}

tcp_pcb *&tick_anchor(std::uint32_t tmr) {
    return tw_index.tick_first[tmr % kTwTicks];
}

std::uint32_t hash_of(const tcp_pcb *pcb) {
    return tw_tuple_hash(&pcb->local_ip, pcb->lport, &pcb->remote_ip, pcb->rport);
}

std::uint32_t capacity() {
    return tw_index.mask + 1;
}

TwEntry *slot_of(const tcp_pcb *pcb) {
    const std::uint32_t hash = hash_of(pcb);
    for (std::uint32_t i = hash & tw_index.mask;; i = (i + 1) & tw_index.mask) {
        TwEntry &e = tw_index.slots[i];
        if (e.pcb == pcb || e.pcb == nullptr) return e.pcb == nullptr ? nullptr : &e;
    }
}

// The entry of a block on the list (a block's 4-tuple does not change
// while it is in TIME_WAIT).
TwEntry &entry_of(const tcp_pcb *pcb) {
    TwEntry *e = slot_of(pcb);
    ORYN_ASSERT("TIME_WAIT block missing from its index", e != nullptr);
    return *e;
}

void place(TwEntry *slots, std::uint32_t mask, const TwEntry &e) {
    std::uint32_t i = e.hash & mask;
    while (slots[i].pcb != nullptr)
        i = (i + 1) & mask;
    slots[i] = e;
}

// Moves the entries into a table of `slots` slots. False: no memory.
bool rehash(std::uint32_t slots) {
    auto *table =
        static_cast<TwEntry *>(mem_malloc(static_cast<mem_size_t>(slots * sizeof(TwEntry))));
    if (table == nullptr) return false;
    std::memset(table, 0, slots * sizeof(TwEntry));
    for (std::uint32_t i = 0; tw_index.slots != nullptr && i < capacity(); i++)
        if (tw_index.slots[i].pcb != nullptr) place(table, slots - 1, tw_index.slots[i]);
    if (tw_index.slots != nullptr) mem_free(tw_index.slots);
    tw_index.slots = table;
    tw_index.mask = slots - 1;
    return true;
}

void drop_table() {
    if (tw_index.slots != nullptr) mem_free(tw_index.slots);
    tw_index.slots = nullptr;
    tw_index.mask = 0;
    tw_index.count = 0;
    tw_index.oldest = nullptr;
    tw_index.tick_first.fill(nullptr);
    tw_index.first_expired = nullptr;
}

// Builds the table and the anchors from the list, which the walks without
// it kept in age order.
bool build() {
    std::uint32_t slots = kMinSlots;
    while (slots < 2 * tw_index.blocks + 2)
        slots *= 2;
    if (!rehash(slots)) return false;
    tcp_pcb *prev = nullptr;
    for (tcp_pcb *p = tcp_tw_pcbs; p != nullptr; prev = p, p = p->next) {
        place(tw_index.slots, tw_index.mask, {p, prev, hash_of(p)});
        if (tw_index.first_expired == nullptr && expired(p)) tw_index.first_expired = p;
        if (tw_index.first_expired == nullptr && (prev == nullptr || prev->tmr != p->tmr))
            tick_anchor(p->tmr) = p;
    }
    tw_index.oldest = prev;
    tw_index.count = tw_index.blocks;
    return true;
}

// Linear-probing deletion without tombstones: later entries of the run move
// back into the hole when their home slot does not lie after it.
void erase(TwEntry *e) {
    std::uint32_t hole = static_cast<std::uint32_t>(e - tw_index.slots);
    for (std::uint32_t j = (hole + 1) & tw_index.mask; tw_index.slots[j].pcb != nullptr;
         j = (j + 1) & tw_index.mask) {
        const std::uint32_t home = tw_index.slots[j].hash & tw_index.mask;
        // Distance from home to j against distance from home to the hole.
        if (((j - home) & tw_index.mask) >= ((j - hole) & tw_index.mask)) {
            tw_index.slots[hole] = tw_index.slots[j];
            hole = j;
        }
    }
    tw_index.slots[hole] = {};
    tw_index.count--;
}

void count_block(const tcp_pcb *pcb, int delta) {
    tw_index.blocks += static_cast<std::uint32_t>(delta);
    if (pcb->lport >= kTwFirstPort)
        tw_index.port_users[pcb->lport - kTwFirstPort] =
            static_cast<std::uint16_t>(tw_index.port_users[pcb->lport - kTwFirstPort] + delta);
}

// Where `pcb` goes in age order: before the first block at least as idle
// (nullptr: at the tail). A block of the newest tick goes at the head; one
// of an older tick before that tick's anchor, or the anchor of the first
// older tick that has one; an expired one at the head of the expired group.
tcp_pcb *place_before(const tcp_pcb *pcb) {
    const std::uint32_t d = idle(pcb);
    if (d > kTimeWaitTimeout) return tw_index.first_expired;
    if (tcp_tw_pcbs == nullptr || idle(tcp_tw_pcbs) >= d) return tcp_tw_pcbs;
    for (std::uint32_t k = d; k <= kTimeWaitTimeout; k++) {
        const std::uint32_t tick = tcp_ticks - k;
        tcp_pcb *anchor = tick_anchor(tick);
        if (anchor != nullptr && anchor->tmr == tick) return anchor;
    }
    return tw_index.first_expired;
}

void link_indexed(tcp_pcb *pcb) {
    tcp_pcb *before = place_before(pcb);
    TwEntry *be = before != nullptr ? &entry_of(before) : nullptr;
    tcp_pcb *prev = be != nullptr ? be->prev : tw_index.oldest;
    pcb->next = before;
    *link_after(prev) = pcb;
    if (be != nullptr) {
        be->prev = pcb;
    } else {
        tw_index.oldest = pcb;
    }
    place(tw_index.slots, tw_index.mask, {pcb, prev, hash_of(pcb)});
    tw_index.count++;
    if (expired(pcb)) {
        tw_index.first_expired = pcb;
    } else {
        tick_anchor(pcb->tmr) = pcb;
    }
}

// Without the table: in age order by a walk from the head.
void link_walking(tcp_pcb *pcb) {
    const std::uint32_t d = idle(pcb);
    tcp_pcb **link = &tcp_tw_pcbs;
    while (*link != nullptr && idle(*link) < d)
        link = &(*link)->next;
    pcb->next = *link;
    *link = pcb;
}

// Unlinks `pcb` through its entry.
void unlink_indexed(TwEntry *e) {
    tcp_pcb *pcb = e->pcb;
    tcp_pcb *prev = e->prev;
    tcp_pcb *next = pcb->next;
    *link_after(prev) = next;
    erase(e);
    if (next != nullptr) {
        entry_of(next).prev = prev;
    } else {
        tw_index.oldest = prev;
    }
    tcp_pcb *&anchor = tick_anchor(pcb->tmr);
    if (anchor == pcb)
        anchor = next != nullptr && next != tw_index.first_expired && next->tmr == pcb->tmr
                     ? next
                     : nullptr;
    if (tw_index.first_expired == pcb) tw_index.first_expired = next;
    if (tw_index.count == 0) {
        drop_table();
    } else if (capacity() > kMinSlots && 8 * tw_index.count < capacity()) {
        (void)rehash(std::max(kMinSlots, capacity() / 4)); // without memory the larger one stays
    }
}

void link_block(tcp_pcb *pcb) {
    count_block(pcb, 1);
    if (tw_index.slots != nullptr && 2 * (tw_index.count + 1) > capacity() &&
        !rehash(2 * capacity()) && tw_index.count + 1 >= capacity()) {
        drop_table(); // full and cannot grow: walk the list until it can
        tw_index.pushes_unbuilt = 1;
    }
    if (tw_index.slots != nullptr) {
        link_indexed(pcb);
        return;
    }
    link_walking(pcb);
    // Built on the first push, and again some pushes after a failure.
    if (tw_index.pushes_unbuilt++ % kRetryAfterPushes == 0 && build()) tw_index.pushes_unbuilt = 0;
}

} // namespace

std::uint32_t tw_tuple_hash(const ip_addr_t *local, std::uint16_t lport, const ip_addr_t *remote,
                            std::uint16_t rport) {
    if (!tw_key_set) {
        tw_key[0] = (std::uint64_t{oryn_port_rand()} << 32) | oryn_port_rand();
        tw_key[1] = (std::uint64_t{oryn_port_rand()} << 32) | oryn_port_rand();
        tw_key_set = true;
    }
    std::uint8_t tuple[1 + 2 * 16 + 4];
    const bool v6 = IP_IS_V6(remote);
    const std::size_t alen = v6 ? 16 : 4;
    tuple[0] = v6 ? 6 : 4;
    std::memcpy(tuple + 1,
                v6 ? static_cast<const void *>(local->u_addr.ip6.addr)
                   : static_cast<const void *>(&local->u_addr.ip4.addr),
                alen);
    std::memcpy(tuple + 1 + alen,
                v6 ? static_cast<const void *>(remote->u_addr.ip6.addr)
                   : static_cast<const void *>(&remote->u_addr.ip4.addr),
                alen);
    store_be<std::uint16_t>(tuple, 1 + 2 * alen, lport);
    store_be<std::uint16_t>(tuple, 1 + 2 * alen + 2, rport);
    return static_cast<std::uint32_t>(siphash24(tw_key, tuple, 1 + 2 * alen + 4));
}

void tw_link(tcp_pcb *pcb) {
    if constexpr (kTwIndex) {
        link_block(pcb);
    } else {
        tcp_reg(&tcp_tw_pcbs, pcb);
    }
}

void tw_unlink(tcp_pcb *pcb, tcp_pcb **link) {
    if (tw_index_built()) {
        if (TwEntry *e = slot_of(pcb)) {
            unlink_indexed(e);
            count_block(pcb, -1);
        }
        pcb->next = nullptr;
        return;
    }
    if (link == nullptr)
        for (link = &tcp_tw_pcbs; *link != nullptr && *link != pcb; link = &(*link)->next) {
        }
    if (*link == pcb) {
        *link = pcb->next;
        if constexpr (kTwIndex) count_block(pcb, -1);
    }
    pcb->next = nullptr;
}

void tw_restart(tcp_pcb *pcb) {
    if constexpr (kTwIndex) {
        tw_unlink(pcb);
        pcb->tmr = tcp_ticks;
        link_block(pcb);
    } else {
        pcb->tmr = tcp_ticks;
    }
}

} // namespace oryn::tcp
