// The TIME_WAIT list in the library configuration: blocks indexed by
// 4-tuple and kept in age order. A server that closes first keeps one block
// per connection for 2 MSL (thousands at a few thousand connections a
// second); every SYN of a new connection must learn that none of them holds
// its 4-tuple, the timer must free the expired ones, and a cap recycles the
// oldest: walking tcp_tw_pcbs for each of those made every connection cost
// more than the last. tcp_tw_pcbs stays the one list that every other walk
// uses.
//
// Age order: the list runs from the newest `tmr` at the head to the oldest
// at the tail, so the timer frees from the tail and stops at the first
// block not yet expired. A block does not always enter with the newest
// `tmr` (a receive side closed early keeps the time of the last segment
// before the close), so each slow tick of the last 2 MSL has an anchor, the
// headmost block of that tick, and a block goes in before the anchor of the
// first tick at or before its own: at most one step per tick, never a walk.
// Blocks that enter already expired wait in a group at the tail.
//
// The index: open addressing with linear probing over a keyed hash (a peer
// cannot pile its connections onto one probe run), each entry holding its
// block's predecessor, grown at half load from the stack's heap. Without
// memory it is dropped and the list is walked (and kept in order by
// walking) until a later push can build it again. The self-check
// configuration builds none of this: its pool bounds the list, which is
// pushed at the head and walked.
#pragma once

#include <array>
#include <cstdint>

#include "oryn/ip_addr.h"
#include "oryn/opts.h"
#include "oryn/tcp.h"

namespace oryn::tcp {

inline constexpr bool kTwIndex = ORYN_TCP_TW_INDEX != 0;
// Most TIME_WAIT blocks at once; at the cap the oldest is recycled (0: no
// cap of its own, the block pool bounds the list).
inline constexpr std::uint32_t kTwMax = TCP_TIME_WAIT_MAX;
static_assert(kTwMax == 0 || kTwIndex, "the cap counts blocks through the TIME_WAIT index");
static_assert(!kTwIndex || (kTwMax > 0 && kTwMax <= 0xFFFF),
              "per-port counts are 16-bit: the cap bounds them");

inline constexpr std::uint32_t kTwTicks = 256; // anchors: a power of two above 2 MSL in ticks
inline constexpr std::uint32_t kTwPorts = 65536 - 49152; // ephemeral local ports counted

struct TwEntry {
    tcp_pcb *pcb;  // nullptr: empty slot
    tcp_pcb *prev; // the block before it on tcp_tw_pcbs, nullptr at the head
    std::uint32_t hash;
};

struct TwIndex {
    TwEntry *slots = nullptr; // nullptr: not built, find by walking the list
    std::uint32_t mask = 0;   // capacity - 1, a power of two
    std::uint32_t count = 0;
    std::uint32_t pushes_unbuilt = 0; // pushes since a build last failed
    // While built: the tail, the headmost block of each recent tick
    // (indexed by tmr modulo kTwTicks, valid when its tmr matches), and the
    // headmost of the blocks that entered already expired.
    tcp_pcb *oldest = nullptr;
    std::array<tcp_pcb *, kTwIndex ? kTwTicks : 0> tick_first{};
    tcp_pcb *first_expired = nullptr;
    // Always kept: blocks on the list, blocks recycled at the cap, and how
    // many blocks hold each ephemeral local port (the port choice asks).
    std::uint32_t blocks = 0;
    std::uint32_t recycled = 0;
    std::array<std::uint16_t, kTwIndex ? kTwPorts : 0> port_users{};
};
extern TwIndex tw_index;

std::uint32_t tw_tuple_hash(const ip_addr_t *local, std::uint16_t lport, const ip_addr_t *remote,
                            std::uint16_t rport);

// Links a block that has just entered TIME_WAIT into tcp_tw_pcbs (pushed at
// the head without the index built, else at its place by age).
void tw_link(tcp_pcb *pcb);
// Unlinks `pcb` from tcp_tw_pcbs; a block not on it only loses its `next`.
// `link`, when the caller's walk holds it, points to `pcb` and saves a walk
// without the index.
void tw_unlink(tcp_pcb *pcb, tcp_pcb **link = nullptr);
// A FIN in TIME_WAIT restarts the period: `tmr` := tcp_ticks, and with the
// index the block moves to the newest end.
void tw_restart(tcp_pcb *pcb);

inline bool tw_index_built() {
    return kTwIndex && tw_index.slots != nullptr;
}

// The oldest block (the largest idle time, the later one on a tie) while
// the index is built, else nullptr: the caller walks.
inline tcp_pcb *tw_oldest() {
    return tw_index_built() ? tw_index.oldest : nullptr;
}

inline constexpr std::uint16_t kTwFirstPort = 65536 - kTwPorts;

// True when a TIME_WAIT block holds local port `port`, at least kTwFirstPort.
inline bool tw_port_used(std::uint16_t port) {
    if constexpr (kTwIndex) return tw_index.port_users[port - kTwFirstPort] != 0;
    return false;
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
