/** @file
 * IPv6 addresses: four words in network byte order and a zone. The class
 * tests, zones and text forms join this header with the IPv6 layer. */
#ifndef ORYN_IP6_ADDR_H
#define ORYN_IP6_ADDR_H

#include "oryn/arch.h"

ORYN_EXTERN_C_BEGIN

/** An IPv6 address: addr[0] carries the first four bytes (network order);
 * zone is 0 (none) or an interface index (interface number + 1). */
typedef struct ip6_addr {
    uint32_t addr[4]; /**< the address words, network order */
    uint8_t zone;     /**< IP6_NO_ZONE or the interface index of a scoped address */
} ip6_addr_t;

/** No zone. */
#define IP6_NO_ZONE 0

/** Slot state: no address. */
#define ADDR6_STATE_INVALID 0x00U
/** Slot state: duplicate address detection runs (a probe counter in 0x07). */
#define ADDR6_STATE_TENTATIVE 0x08U
/** The probe counter of a tentative state. */
#define ADDR6_STATE_TENTATIVE_COUNT_MASK 0x07U
/** Slot state bit: usable (set in preferred and deprecated). */
#define ADDR6_STATE_VALID 0x10U
/** Slot state: valid and preferred for new traffic. */
#define ADDR6_STATE_PREFERRED 0x30U
/** Slot state: valid, not chosen for new traffic. */
#define ADDR6_STATE_DEPRECATED 0x10U
/** Slot state: duplicate address detection found it in use. */
#define ADDR6_STATE_DUPLICATED 0x40U

/* Text forms (1 on success / the buffer, 0 / NULL on failure). Exported
 * with the IPv6 module; until then they are internal stand-ins that fail. */
#if ORYN_IPV6
/** Parses IPv6 text (exported with the IPv6 module).
 * @param cp the text; @param addr receives the address.
 * @return 1 on success, 0 for bad text. Any thread. */
ORYN_API int ip6addr_aton(const char *cp, ip6_addr_t *addr);
/** Writes IPv6 text into the caller's buffer (exported with the IPv6 module).
 * @param addr the address; @param buf the room; @param buflen its size.
 * @return `buf`, or NULL when it does not fit. Any thread. */
ORYN_API char *ip6addr_ntoa_r(const ip6_addr_t *addr, char *buf, int buflen);
#else
/** Without the IPv6 module: an internal stand-in (not exported) that fails.
 * @param cp the text; @param addr untouched. @return 0. */
int ip6addr_aton(const char *cp, ip6_addr_t *addr);
/** Without the IPv6 module: an internal stand-in (not exported) that fails.
 * @param addr the address; @param buf the room; @param buflen its size.
 * @return NULL. */
char *ip6addr_ntoa_r(const ip6_addr_t *addr, char *buf, int buflen);
#endif

ORYN_EXTERN_C_END

#endif
