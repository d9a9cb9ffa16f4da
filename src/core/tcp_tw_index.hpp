// Index of the TIME_WAIT blocks by 4-tuple. A server that closes first
// keeps one block per connection for 2 MSL (thousands at a few thousand
// connections a second), and every SYN of a new connection must learn that
// none of them holds its 4-tuple: walking tcp_tw_pcbs for that made each
// new connection cost more than the last. tcp_tw_pcbs stays the list that
// every other walk uses; the index finds a block and unlinks it without a
// walk (each entry keeps the link that points to its block).
//
// Open addressing with linear probing over a keyed hash (a peer cannot pile
// its connections onto one probe run), grown at half load from the stack's
// heap. Without memory it is dropped and the list is walked until a later
// push can build it again. Built in the library configuration only.
#pragma once

#include <cstdint>

#include "oryn/ip_addr.h"
#include "oryn/opts.h"
#include "oryn/tcp.h"

namespace oryn::tcp {

inline constexpr bool kTwIndex = ORYN_TCP_TW_INDEX != 0;

struct TwEntry {
    tcp_pcb *pcb;   // nullptr: empty slot
    tcp_pcb **link; // the pointer to pcb: &tcp_tw_pcbs or the predecessor's next
    std::uint32_t hash;
};

struct TwIndex {
    TwEntry *slots = nullptr; // nullptr: not built, find by walking the list
    std::uint32_t mask = 0;   // capacity - 1, a power of two
    std::uint32_t count = 0;
    std::uint32_t pushes_unbuilt = 0; // pushes since a build last failed
};
extern TwIndex tw_index;

std::uint32_t tw_tuple_hash(const ip_addr_t *local, std::uint16_t lport, const ip_addr_t *remote,
                            std::uint16_t rport);

// After `pcb` was pushed at the head of tcp_tw_pcbs.
void tw_index_pushed(tcp_pcb *pcb);
// Unlinks `pcb` from tcp_tw_pcbs and the index. False: the index is not
// built and the caller walks the list.
bool tw_index_unlink(tcp_pcb *pcb);

inline bool tw_index_built() {
    return kTwIndex && tw_index.slots != nullptr;
}

// The first block on the probe run of `hash` that `match` accepts.
template <typename Match> tcp_pcb *tw_index_find(std::uint32_t hash, Match match) {
    for (std::uint32_t i = hash & tw_index.mask;; i = (i + 1) & tw_index.mask) {
        const TwEntry &e = tw_index.slots[i];
        if (e.pcb == nullptr) return nullptr;
        if (e.hash == hash && match(e.pcb)) return e.pcb;
    }
}

} // namespace oryn::tcp
