/* IPv4 address: one 32-bit word in network byte order, as on the wire.
 * The interface and IPv4 modules extend this header with their helpers. */
#ifndef ORYN_IP4_ADDR_H
#define ORYN_IP4_ADDR_H

#include "oryn/arch.h"

ORYN_EXTERN_C_BEGIN

struct ip4_addr {
    uint32_t addr; /* network byte order */
};
typedef struct ip4_addr ip4_addr_t;

ORYN_EXTERN_C_END

#endif
