// Which IPv4 source addresses name a single host that may be answered or
// forwarded for (RFC 1122 3.2.1.3, 3.2.2; RFC 1812 5.3.7). Shared by ICMP
// and forwarding; defined with the other address classes in ip4_addr.cpp.
#pragma once

#include "oryn/ip4_addr.h"

struct netif;
struct pbuf;

namespace oryn {

// False for 0/8, broadcast (limited, or directed for any of our interfaces),
// multicast, 240/4, and 127/8 unless the datagram was looped back by this
// host (`arrival` is the loopback interface).
bool ip4_addr_is_unicast_source(const ip4_addr_t &src, const struct netif *arrival);

// The interface a received datagram came in on: the one IPv4 input is
// working for, else the one the link layer marked in the packet; none when
// neither is known.
const struct netif *ip4_arrival_netif(const struct pbuf *p);

} // namespace oryn
