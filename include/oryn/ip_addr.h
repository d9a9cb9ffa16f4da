/* Tagged address of either family (24 bytes): the IPv6 words and zone, of
 * which IPv4 uses the first word, and the type tag. */
#ifndef ORYN_IP_ADDR_H
#define ORYN_IP_ADDR_H

#include "oryn/arch.h"
#include "oryn/ip4_addr.h"
#include "oryn/ip6_addr.h"

ORYN_EXTERN_C_BEGIN

enum oryn_ip_addr_type {
    IPADDR_KIND_V4 = 0,
    IPADDR_KIND_V6 = 6,
    IPADDR_KIND_ANY = 46
};

typedef struct ip_addr {
    union {
        ip6_addr_t ip6;
        ip4_addr_t ip4;
    } u_addr;
    uint8_t type; /* IPADDR_KIND_* */
} ip_addr_t;

ORYN_EXTERN_C_END

#endif
