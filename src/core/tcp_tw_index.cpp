// The TIME_WAIT index (tcp_tw_index.hpp): building, growing and shrinking
// the table, and keeping each entry's link true as blocks are pushed on and
// unlinked from tcp_tw_pcbs.
#include "core/tcp_tw_index.hpp"

#include <algorithm>
#include <cstring>

#include "core/siphash.hpp"
#include "core/wire.hpp"
#include "oryn/debug.h"
#include "oryn/mem.h"
#include "oryn/sys.h"

namespace oryn::tcp {

TwIndex tw_index;

namespace {

constexpr std::uint32_t kMinSlots = 64;
constexpr std::uint32_t kRetryAfterPushes = 64; // a failed build is tried again after these
std::uint64_t tw_key[2];
bool tw_key_set = false;

std::uint32_t capacity() {
    return tw_index.mask + 1;
}

TwEntry *slot_of(const tcp_pcb *pcb) {
    const std::uint32_t hash =
        tw_tuple_hash(&pcb->local_ip, pcb->lport, &pcb->remote_ip, pcb->rport);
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
}

// Builds the table from the list (every block, with the link to it).
bool build() {
    std::uint32_t n = 0;
    for (const tcp_pcb *p = tcp_tw_pcbs; p != nullptr; p = p->next)
        n++;
    std::uint32_t slots = kMinSlots;
    while (slots < 2 * n + 2)
        slots *= 2;
    if (!rehash(slots)) return false;
    tcp_pcb **link = &tcp_tw_pcbs;
    for (tcp_pcb *p = tcp_tw_pcbs; p != nullptr; link = &p->next, p = p->next)
        place(tw_index.slots, tw_index.mask,
              {p, link, tw_tuple_hash(&p->local_ip, p->lport, &p->remote_ip, p->rport)});
    tw_index.count = n;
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

void tw_index_pushed(tcp_pcb *pcb) {
    if constexpr (!kTwIndex) {
        (void)pcb;
        return;
    } else {
        if (tw_index.slots == nullptr) {
            // Built on the first push, and again some pushes after a failure.
            if (tw_index.pushes_unbuilt++ % kRetryAfterPushes == 0 && build())
                tw_index.pushes_unbuilt = 0;
            return;
        }
        if (2 * (tw_index.count + 1) > capacity() && !rehash(2 * capacity()) &&
            tw_index.count + 1 >= capacity()) {
            drop_table(); // full and cannot grow: walk the list until it can
            tw_index.pushes_unbuilt = 1;
            return;
        }
        if (pcb->next != nullptr) entry_of(pcb->next).link = &pcb->next;
        place(tw_index.slots, tw_index.mask,
              {pcb, &tcp_tw_pcbs,
               tw_tuple_hash(&pcb->local_ip, pcb->lport, &pcb->remote_ip, pcb->rport)});
        tw_index.count++;
    }
}

bool tw_index_unlink(tcp_pcb *pcb) {
    if (!tw_index_built()) return false;
    TwEntry *e = slot_of(pcb);
    if (e == nullptr) { // not on the list
        pcb->next = nullptr;
        return true;
    }
    tcp_pcb **link = e->link;
    *link = pcb->next;
    erase(e);
    if (pcb->next != nullptr) entry_of(pcb->next).link = link;
    pcb->next = nullptr;
    if (tw_index.count == 0) {
        drop_table();
    } else if (capacity() > kMinSlots && 8 * tw_index.count < capacity()) {
        (void)rehash(std::max(kMinSlots, capacity() / 4)); // without memory the larger one stays
    }
    return true;
}

} // namespace oryn::tcp
