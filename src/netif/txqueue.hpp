// Link transmit queues: frames made under the core lock wait in bounded
// per-interface rings and leave after the outermost unlock, sent by the
// thread that releases the lock, so a driver's send (which on a veth pair
// runs the peer's whole receive path) never lengthens the lock's hold time.
// One ring per hash of a frame's addresses and ports keeps each flow's order;
// different rings drain on different threads at once. A frame that finds its
// ring full is dropped and counted. The self-check configuration (one
// thread, simulated) and callers that do not hold the core lock send at once.
#pragma once

#include <atomic>
#include <cstdint>

#include "oryn/err.h"

struct netif;
struct pbuf;

namespace oryn::txq {

// A ring holds more than one connection's send buffer of full segments
// and their ACKs, so that a burst one thread makes while another is still
// sending the ring's earlier frames fits. The storage is static (untouched
// slots cost address space only) and taken by an interface on its first
// frame.
inline constexpr unsigned kRings = 8;        // per interface
inline constexpr unsigned kRingSlots = 256;  // frames per ring
inline constexpr unsigned kInterfaces = 2;   // interfaces with queues; others send at once
inline constexpr unsigned kSlotBytes = 1536; // a full Ethernet frame and then some

// Hands a framed packet to netif->linkoutput now or later (see above). The
// caller keeps `p`: a queued frame is a copy.
err_t output(struct netif *netif, struct pbuf *p);

// Sends what the rings hold, skipping rings another thread is draining (that
// thread sends what they hold, including what arrives meanwhile). Called by
// the port after the outermost unlock of the core lock; a no-op when nothing
// waits, and inside a driver's send (no nested draining).
void drain();

// True while frames wait (a hint for the core thread's loop).
bool pending();

// Drops the interface's queued frames and waits until no thread is sending
// one of them; called under the core lock before an interface goes away.
void forget(struct netif *netif);

struct Counts {
    std::uint64_t queued;  // frames put into a ring
    std::uint64_t sent;    // frames handed to the driver from a ring
    std::uint64_t dropped; // frames refused by a full ring
};
// The interface's counts since it got queues (all 0 while it has none).
Counts counts(const struct netif *netif);

// For drivers: frames leave from whichever threads drain the rings, several
// at once, so the counters a driver's send path shares are updated
// atomically, on its receive path too.
template <typename T, typename N = T> void count_add(T &counter, N n = 1) {
    std::atomic_ref<T>(counter).fetch_add(static_cast<T>(n), std::memory_order_relaxed);
}

} // namespace oryn::txq
