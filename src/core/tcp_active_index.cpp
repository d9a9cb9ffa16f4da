// The 4-tuple index of the active connections (tcp_active_index.hpp).
#include "core/tcp_active_index.hpp"

#include <cstring>

#include "core/tcp_priv.hpp"
#include "core/tcp_tw_index.hpp"
#include "oryn/mem.h"

namespace oryn::tcp {

ActiveIndex active_index;

namespace {

constexpr std::uint32_t kMinSlots = 64;
constexpr std::uint32_t kRetryAfterAdds = 64; // a failed build is tried again after these

std::uint32_t hash_of(const tcp_pcb *pcb) {
    return active_tuple_hash(&pcb->remote_ip, pcb->lport, pcb->rport);
}

void place(ActiveEntry *slots, std::uint32_t mask, const ActiveEntry &e) {
    std::uint32_t i = e.hash & mask;
    while (slots[i].pcb != nullptr)
        i = (i + 1) & mask;
    slots[i] = e;
}

void drop_table() {
    if (active_index.slots != nullptr) mem_free(active_index.slots);
    active_index.slots = nullptr;
    active_index.mask = 0;
    active_index.count = 0;
}

// A table of `slots` slots holding every block on the list. False: no
// memory (the old table, if any, is gone too).
bool build(std::uint32_t slots) {
    auto *table = static_cast<ActiveEntry *>(
        mem_malloc(static_cast<mem_size_t>(slots * sizeof(ActiveEntry))));
    drop_table();
    if (table == nullptr) return false;
    std::memset(table, 0, slots * sizeof(ActiveEntry));
    std::uint32_t count = 0;
    for (tcp_pcb *pcb = tcp_active_pcbs; pcb != nullptr; pcb = pcb->next, count++)
        place(table, slots - 1, ActiveEntry{pcb, hash_of(pcb)});
    active_index.slots = table;
    active_index.mask = slots - 1;
    active_index.count = count;
    return true;
}

} // namespace

std::uint32_t active_tuple_hash(const ip_addr_t *remote, std::uint16_t lport, std::uint16_t rport) {
    // The TIME_WAIT index's keyed hash, the remote address in the local
    // one's place.
    return tw_tuple_hash(remote, lport, remote, rport);
}

void active_index_add(tcp_pcb *pcb) {
    if constexpr (!kActiveIndex) return;
    if (active_index.slots == nullptr) {
        if (active_index.adds_unbuilt++ % kRetryAfterAdds != 0) return;
        std::uint32_t slots = kMinSlots, blocks = 0;
        for (tcp_pcb *p = tcp_active_pcbs; p != nullptr; p = p->next)
            blocks++;
        while (slots < 2 * blocks)
            slots *= 2;
        if (build(slots)) active_index.adds_unbuilt = 0;
        return; // the build took `pcb` from the list
    }
    if (2 * (active_index.count + 1) > active_index.mask + 1) {
        // The list already holds `pcb`: the new table takes it from there.
        if (!build(2 * (active_index.mask + 1))) active_index.adds_unbuilt = 1;
        return;
    }
    place(active_index.slots, active_index.mask, ActiveEntry{pcb, hash_of(pcb)});
    active_index.count++;
}

void active_index_remove(tcp_pcb *pcb) {
    if (!active_index_built()) return;
    const std::uint32_t mask = active_index.mask;
    ActiveEntry *slots = active_index.slots;
    std::uint32_t i = hash_of(pcb) & mask;
    while (slots[i].pcb != pcb) {
        if (slots[i].pcb == nullptr) return; // not indexed (cannot happen while built)
        i = (i + 1) & mask;
    }
    // Backward shift: an entry after the hole moves into it unless its home
    // slot lies cyclically in (hole, entry].
    for (std::uint32_t j = (i + 1) & mask;; j = (j + 1) & mask) {
        if (slots[j].pcb == nullptr) break;
        const std::uint32_t home = slots[j].hash & mask;
        if (((j - home) & mask) >= ((j - i) & mask)) {
            slots[i] = slots[j];
            i = j;
        }
    }
    slots[i] = ActiveEntry{nullptr, 0};
    // The last one gone: the table goes too (a stack with no connections
    // holds nothing of the heap); the next registration builds it again.
    if (--active_index.count == 0) drop_table();
}

} // namespace oryn::tcp
