// The active connections of the library configuration, indexed by 4-tuple:
// with traffic spread over thousands of connections, a walk of
// tcp_active_pcbs for every segment made each one cost in proportion to
// their number. tcp_active_pcbs stays the list every other walk uses.
//
// Open addressing with linear probing over a keyed hash (a peer cannot pile
// its connections onto one probe run), grown at half load from the stack's
// heap, entries removed by shifting back the rest of their run. The hash
// leaves the local address out: a block may take its source address on
// its first output, after it is on the list; the lookup compares all four
// fields. Without memory the table is dropped and the list is walked until
// a later registration can build it again; it is freed with the last
// connection. The self-check configuration
// builds none of this (its pool bounds the list).
#pragma once

#include <cstdint>

#include "oryn/ip_addr.h"
#include "oryn/opts.h"
#include "oryn/tcp.h"

namespace oryn::tcp {

inline constexpr bool kActiveIndex = ORYN_TCP_TW_INDEX != 0;
// Up to this many connections a walk of the list is cheaper than the keyed
// hash of a lookup.
inline constexpr std::uint32_t kActiveWalkMax = 4;

struct ActiveEntry {
    tcp_pcb *pcb; // nullptr: empty slot
    std::uint32_t hash;
};

struct ActiveIndex {
    ActiveEntry *slots = nullptr; // nullptr: not built, find by walking the list
    std::uint32_t mask = 0;       // capacity - 1, a power of two
    std::uint32_t count = 0;
    std::uint32_t adds_unbuilt = 0; // registrations since a build last failed
};
extern ActiveIndex active_index;

std::uint32_t active_tuple_hash(const ip_addr_t *remote, std::uint16_t lport, std::uint16_t rport);

// After `pcb` went onto tcp_active_pcbs / before it leaves it.
void active_index_add(tcp_pcb *pcb);
void active_index_remove(tcp_pcb *pcb);

inline bool active_index_built() {
    return kActiveIndex && active_index.slots != nullptr;
}

// The first block on the probe run of `hash` that `match` accepts.
template <typename Match> tcp_pcb *active_index_find(std::uint32_t hash, Match match) {
    for (std::uint32_t i = hash & active_index.mask;; i = (i + 1) & active_index.mask) {
        const ActiveEntry &e = active_index.slots[i];
        if (e.pcb == nullptr) return nullptr;
        if (e.hash == hash && match(e.pcb)) return e.pcb;
    }
}

} // namespace oryn::tcp
