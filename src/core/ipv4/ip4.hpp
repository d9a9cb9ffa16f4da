// Internal calls of the IPv4 layer for the interface registry.
#pragma once

#include <cstdint>

struct netif;

namespace oryn {

// An interface leaves the list: IPv4 keeps no pointer to it afterwards.
void ip4_netif_removed(struct netif *netif);

// The identification of the next datagram built here (used, then advanced):
// raw IP fills a zero one of a header it was given.
std::uint16_t ip4_take_id();

} // namespace oryn
