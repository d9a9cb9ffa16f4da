// Internal calls of the IPv4 layer for the interface registry.
#pragma once

struct netif;

namespace oryn {

// An interface leaves the list: IPv4 keeps no pointer to it afterwards.
void ip4_netif_removed(struct netif *netif);

} // namespace oryn
