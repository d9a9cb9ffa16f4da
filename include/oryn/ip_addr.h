/* The tagged address shared by IPv4 and IPv6: four words, the IPv6 zone and
 * a type tag, 24 bytes. The wildcard tag binds to either family. */
#ifndef ORYN_IP_ADDR_H
#define ORYN_IP_ADDR_H

#include "oryn/arch.h"
#include "oryn/ip4_addr.h"
#include "oryn/ip6_addr.h"

ORYN_EXTERN_C_BEGIN

enum oryn_ip_addr_type { IPADDR_KIND_V4 = 0, IPADDR_KIND_V6 = 6, IPADDR_KIND_ANY = 46 };

typedef struct ip_addr {
    union {
        ip6_addr_t ip6;
        ip4_addr_t ip4;
    } u_addr;
    uint8_t type; /* IPADDR_KIND_* */
} ip_addr_t;

typedef ip_addr_t ipaddr_t;

#if defined(__cplusplus)
static_assert(sizeof(ip_addr_t) == 24, "ip_addr_t is 24 bytes");
#else
_Static_assert(sizeof(ip_addr_t) == 24, "ip_addr_t is 24 bytes");
#endif

/* Text forms: "255.255.255.255" or a full IPv6 text with zone. */
#define IPADDR_STRLEN_MAX 46

#define IPADDR4_INIT(u32val)                                                                       \
    { {{{u32val, 0UL, 0UL, 0UL}, 0}}, IPADDR_KIND_V4 }
#define IPADDR4_INIT_BYTES(a, b, c, d)                                                             \
    IPADDR4_INIT(PP_HTONL((((uint32_t)((a)&0xff)) << 24) | (((uint32_t)((b)&0xff)) << 16) |        \
                          (((uint32_t)((c)&0xff)) << 8) | ((uint32_t)((d)&0xff))))
#define IPADDR6_INIT(a, b, c, d)                                                                   \
    { {{{a, b, c, d}, 0}}, IPADDR_KIND_V6 }
#define IPADDR_ANY_TYPE_INIT                                                                       \
    { {{{0UL, 0UL, 0UL, 0UL}, 0}}, IPADDR_KIND_ANY }

#define IP_GET_TYPE(ipaddr) ((ipaddr)->type)
#define IP_SET_TYPE_VAL(ipaddr, iptype) ((ipaddr).type = (iptype))
#define IP_SET_TYPE(ipaddr, iptype)                                                                \
    do {                                                                                           \
        if ((ipaddr) != NULL) IP_SET_TYPE_VAL(*(ipaddr), iptype);                                  \
    } while (0)
#define IP_IS_V4_VAL(ipaddr) ((ipaddr).type == IPADDR_KIND_V4)
#define IP_IS_V6_VAL(ipaddr) ((ipaddr).type == IPADDR_KIND_V6)
#define IP_IS_ANY_TYPE_VAL(ipaddr) ((ipaddr).type == IPADDR_KIND_ANY)
#define IP_IS_V4(ipaddr) (((ipaddr) == NULL) || IP_IS_V4_VAL(*(ipaddr)))
#define IP_IS_V6(ipaddr) (((ipaddr) != NULL) && IP_IS_V6_VAL(*(ipaddr)))

/* The family part of a tagged address. */
#define ip_2_ip4(ipaddr) (&((ipaddr)->u_addr.ip4))
#define ip_2_ip6(ipaddr) (&((ipaddr)->u_addr.ip6))

/* The IPv4 address of a tagged address, as a word. */
#define ip_addr_get_ip4_u32(ipaddr)                                                                \
    (((ipaddr) != NULL && IP_IS_V4(ipaddr)) ? ip4_addr_get_u32(ip_2_ip4(ipaddr)) : 0)

/* Zeroes the four words and the zone and sets the tag. */
static inline void ip_addr_set_zero_type(ip_addr_t *ipaddr, uint8_t type) {
    ipaddr->u_addr.ip6.addr[0] = 0;
    ipaddr->u_addr.ip6.addr[1] = 0;
    ipaddr->u_addr.ip6.addr[2] = 0;
    ipaddr->u_addr.ip6.addr[3] = 0;
    ipaddr->u_addr.ip6.zone = 0;
    ipaddr->type = type;
}
#define ip_addr_set_zero(ipaddr) ip_addr_set_zero_type((ipaddr), IPADDR_KIND_V4)
#define ip_addr_set_zero_ip4(ipaddr) ip_addr_set_zero_type((ipaddr), IPADDR_KIND_V4)
#define ip_addr_set_zero_ip6(ipaddr) ip_addr_set_zero_type((ipaddr), IPADDR_KIND_V6)
#define ip_addr_set_any_type(ipaddr) ip_addr_set_zero_type((ipaddr), IPADDR_KIND_ANY)

/* An IPv4 tagged address from a word in network order (rest zeroed). */
static inline void ip_addr_set_ip4_u32(ip_addr_t *ipaddr, uint32_t val) {
    ip_addr_set_zero_type(ipaddr, IPADDR_KIND_V4);
    ipaddr->u_addr.ip4.addr = val;
}
#define ip_addr_copy_from_ip4(dest, src) ip_addr_set_ip4_u32(&(dest), (src).addr)
#define ip_addr_copy(dest, src) ((dest) = (src))

/* Equal family, words and (for IPv6) zone. */
static inline int ip_addr_cmp(const ip_addr_t *a, const ip_addr_t *b) {
    if (a->type != b->type) return 0;
    if (a->type == IPADDR_KIND_V6) {
        return a->u_addr.ip6.addr[0] == b->u_addr.ip6.addr[0] &&
               a->u_addr.ip6.addr[1] == b->u_addr.ip6.addr[1] &&
               a->u_addr.ip6.addr[2] == b->u_addr.ip6.addr[2] &&
               a->u_addr.ip6.addr[3] == b->u_addr.ip6.addr[3] &&
               a->u_addr.ip6.zone == b->u_addr.ip6.zone;
    }
    return a->u_addr.ip4.addr == b->u_addr.ip4.addr;
}

/* Unspecified (or missing) in either family; the wildcard counts as any. */
static inline int ip_addr_isany(const ip_addr_t *a) {
    if (a == NULL) return 1;
    if (a->type == IPADDR_KIND_V4) return a->u_addr.ip4.addr == 0;
    return (a->u_addr.ip6.addr[0] | a->u_addr.ip6.addr[1] | a->u_addr.ip6.addr[2] |
            a->u_addr.ip6.addr[3]) == 0;
}
#define ip_addr_isany_val(a) ip_addr_isany(&(a))

#define ip_addr_ismulticast_ip4(a) (IP_IS_V4_VAL(*(a)) && ip4_addr_ismulticast(ip_2_ip4(a)))
#define ip_addr_isloopback_ip4(a) (IP_IS_V4_VAL(*(a)) && ip4_addr_isloopback(ip_2_ip4(a)))
#define ip_addr_isbroadcast(a, netif)                                                              \
    (IP_IS_V4_VAL(*(a)) && ip4_addr_isbroadcast(ip_2_ip4(a), (netif)))

/* Exported constants. */
ORYN_API extern const ip_addr_t ip_addr_any;       /* 0.0.0.0, IPv4 */
ORYN_API extern const ip_addr_t ip_addr_broadcast; /* 255.255.255.255, IPv4 */
ORYN_API extern const ip_addr_t ip_addr_any_type;  /* all zero, wildcard tag */
ORYN_API extern const ip_addr_t ip6_addr_any;      /* ::, IPv6, zone 0 */

#define IP_ADDR_ANY (&ip_addr_any)
#define IP4_ADDR_ANY (&ip_addr_any)
#define IP4_ADDR_ANY4 (ip_2_ip4(&ip_addr_any))
#define IP_ADDR_BROADCAST (&ip_addr_broadcast)
#define IP4_ADDR_BROADCAST (ip_2_ip4(&ip_addr_broadcast))
#define IP_ANY_TYPE (&ip_addr_any_type)
#define IP6_ADDR_ANY (&ip6_addr_any)
#define IP6_ADDR_ANY6 (ip_2_ip6(&ip6_addr_any))

/* Text of either family: a ':' before the first '.' means IPv6. The tag is
 * set before parsing, even when parsing fails. */
ORYN_API int ipaddr_aton(const char *cp, ip_addr_t *addr);
/* NULL for a missing address; IPv6 tags print as IPv6, all others as IPv4. */
ORYN_API char *ipaddr_ntoa(const ip_addr_t *addr);
ORYN_API char *ipaddr_ntoa_r(const ip_addr_t *addr, char *buf, int buflen);

ORYN_EXTERN_C_END

#endif
