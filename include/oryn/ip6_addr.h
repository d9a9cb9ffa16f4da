/* IPv6 address: four 32-bit words in network byte order and the zone (the
 * interface index scope of a link-local address, 0 for none). The IPv6
 * modules extend this header with their helpers. */
#ifndef ORYN_IP6_ADDR_H
#define ORYN_IP6_ADDR_H

#include "oryn/arch.h"

ORYN_EXTERN_C_BEGIN

struct ip6_addr {
    uint32_t addr[4]; /* network byte order */
    uint8_t zone;
};
typedef struct ip6_addr ip6_addr_t;

ORYN_EXTERN_C_END

#endif
