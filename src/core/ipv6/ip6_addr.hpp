// Internal text form of IPv6 addresses for the socket calls: the canonical
// form of RFC 5952, as the POSIX inet_ntop of other systems prints it.
#pragma once

#include "oryn/ip6_addr.h"

namespace oryn {

// Lower-case groups, the longest run of two or more zero groups (the first
// of equal runs) as "::", and a dotted IPv4 tail for ::a.b.c.d and
// ::ffff:a.b.c.d. nullptr when the text and its terminator do not fit.
char *ip6addr_ntoa_canonical(const ip6_addr_t *addr, char *buf, int buflen);

// The address of `text` without a zone: what ip6addr_aton accepts, less a
// "%zone" (the socket calls carry the zone apart from the address).
bool ip6addr_aton_nozone(const char *text, ip6_addr_t *addr);

} // namespace oryn
