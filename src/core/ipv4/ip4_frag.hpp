// What reassembly holds, for the checks that it lets everything go.
#pragma once

#include <cstdint>

namespace oryn {

// Buffers held by incomplete datagrams (at most IP_REASS_MAX_PBUFS).
std::uint16_t ip4_reass_pbufs_held();
// Incomplete datagrams held.
std::uint16_t ip4_reass_datagrams_held();

} // namespace oryn
