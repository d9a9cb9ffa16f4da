/* IPv6 addresses: four words in network byte order and a zone. The class
 * tests, zones and text forms join this header with the IPv6 layer. */
#ifndef ORYN_IP6_ADDR_H
#define ORYN_IP6_ADDR_H

#include "oryn/arch.h"

ORYN_EXTERN_C_BEGIN

/* addr[0] carries the first four bytes; zone is 0 (none) or an interface
 * index (interface number + 1). */
typedef struct ip6_addr {
    uint32_t addr[4];
    uint8_t zone;
} ip6_addr_t;

#define IP6_NO_ZONE 0

/* State byte of an interface's IPv6 address slot. */
#define ADDR6_STATE_INVALID 0x00U
#define ADDR6_STATE_TENTATIVE 0x08U /* plus a probe counter in 0x07 */
#define ADDR6_STATE_TENTATIVE_COUNT_MASK 0x07U
#define ADDR6_STATE_VALID 0x10U /* bit: set in preferred and deprecated */
#define ADDR6_STATE_PREFERRED 0x30U
#define ADDR6_STATE_DEPRECATED 0x10U
#define ADDR6_STATE_DUPLICATED 0x40U

/* Text forms (1 on success / the buffer, 0 / NULL on failure). Exported
 * with the IPv6 module; until then they are internal stand-ins that fail. */
#if ORYN_IPV6
ORYN_API int ip6addr_aton(const char *cp, ip6_addr_t *addr);
ORYN_API char *ip6addr_ntoa_r(const ip6_addr_t *addr, char *buf, int buflen);
#else
int ip6addr_aton(const char *cp, ip6_addr_t *addr);
char *ip6addr_ntoa_r(const ip6_addr_t *addr, char *buf, int buflen);
#endif

ORYN_EXTERN_C_END

#endif
