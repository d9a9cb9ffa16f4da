/** @file
 * The tagged address shared by IPv4 and IPv6: four words, the IPv6 zone and
 * a type tag, 24 bytes. The wildcard tag binds to either family. */
#ifndef ORYN_IP_ADDR_H
#define ORYN_IP_ADDR_H

#include "oryn/arch.h"
#include "oryn/ip4_addr.h"
#include "oryn/ip6_addr.h"

ORYN_EXTERN_C_BEGIN

/** The type tag of an ip_addr_t. */
enum oryn_ip_addr_type {
    IPADDR_KIND_V4 = 0,  /**< IPv4 */
    IPADDR_KIND_V6 = 6,  /**< IPv6 */
    IPADDR_KIND_ANY = 46 /**< the wildcard: binds to either family */
};

/** A tagged IPv4 or IPv6 address (24 bytes). */
typedef struct ip_addr {
    union {
        ip6_addr_t ip6; /**< IPv6 (also holds the zeroed words of the other tags) */
        ip4_addr_t ip4; /**< IPv4, in the first word */
    } u_addr;           /**< the address of the tagged family */
    uint8_t type;       /**< IPADDR_KIND_* */
} ip_addr_t;

/** Another name of ip_addr_t. */
typedef ip_addr_t ipaddr_t;

#if defined(__cplusplus)
static_assert(sizeof(ip_addr_t) == 24, "ip_addr_t is 24 bytes");
#else
_Static_assert(sizeof(ip_addr_t) == 24, "ip_addr_t is 24 bytes");
#endif

/** Room for the text of either family with its terminator: "255.255.255.255"
 * or a full IPv6 text with zone. */
#define IPADDR_STRLEN_MAX 46

/** An IPv4 ip_addr_t initializer from a word in network order. */
#define IPADDR4_INIT(u32val)                                                                       \
    { {{{u32val, 0UL, 0UL, 0UL}, 0}}, IPADDR_KIND_V4 }
/** An IPv4 ip_addr_t initializer from four octets. */
#define IPADDR4_INIT_BYTES(a, b, c, d)                                                             \
    IPADDR4_INIT(PP_HTONL((((uint32_t)((a)&0xff)) << 24) | (((uint32_t)((b)&0xff)) << 16) |        \
                          (((uint32_t)((c)&0xff)) << 8) | ((uint32_t)((d)&0xff))))
/** An IPv6 ip_addr_t initializer from four words in network order. */
#define IPADDR6_INIT(a, b, c, d)                                                                   \
    { {{{a, b, c, d}, 0}}, IPADDR_KIND_V6 }
/** The wildcard initializer (all zero, either family). */
#define IPADDR_ANY_TYPE_INIT                                                                       \
    { {{{0UL, 0UL, 0UL, 0UL}, 0}}, IPADDR_KIND_ANY }

/** The tag of `*ipaddr`. */
#define IP_GET_TYPE(ipaddr) ((ipaddr)->type)
/** Sets the tag of value `ipaddr`. */
#define IP_SET_TYPE_VAL(ipaddr, iptype) ((ipaddr).type = (iptype))
/** Sets the tag of `*ipaddr` (NULL: nothing). */
#define IP_SET_TYPE(ipaddr, iptype)                                                                \
    do {                                                                                           \
        if ((ipaddr) != NULL) IP_SET_TYPE_VAL(*(ipaddr), iptype);                                  \
    } while (0)
/** Value `ipaddr` is IPv4. */
#define IP_IS_V4_VAL(ipaddr) ((ipaddr).type == IPADDR_KIND_V4)
/** Value `ipaddr` is IPv6. */
#define IP_IS_V6_VAL(ipaddr) ((ipaddr).type == IPADDR_KIND_V6)
/** Value `ipaddr` carries the wildcard tag. */
#define IP_IS_ANY_TYPE_VAL(ipaddr) ((ipaddr).type == IPADDR_KIND_ANY)
/** `*ipaddr` is IPv4, or ipaddr is NULL. */
#define IP_IS_V4(ipaddr) (((ipaddr) == NULL) || IP_IS_V4_VAL(*(ipaddr)))
/** `*ipaddr` is IPv6 (not NULL). */
#define IP_IS_V6(ipaddr) (((ipaddr) != NULL) && IP_IS_V6_VAL(*(ipaddr)))

/** The IPv4 part of a tagged address. */
#define ip_2_ip4(ipaddr) (&((ipaddr)->u_addr.ip4))
/** The IPv6 part of a tagged address. */
#define ip_2_ip6(ipaddr) (&((ipaddr)->u_addr.ip6))

/** The IPv4 word of a tagged address; 0 for NULL or another family. */
#define ip_addr_get_ip4_u32(ipaddr)                                                                \
    (((ipaddr) != NULL && IP_IS_V4(ipaddr)) ? ip4_addr_get_u32(ip_2_ip4(ipaddr)) : 0)

/** Zeroes the four words and the zone and sets the tag.
 * @param ipaddr the address; @param type IPADDR_KIND_*. */
static inline void ip_addr_set_zero_type(ip_addr_t *ipaddr, uint8_t type) {
    ipaddr->u_addr.ip6.addr[0] = 0;
    ipaddr->u_addr.ip6.addr[1] = 0;
    ipaddr->u_addr.ip6.addr[2] = 0;
    ipaddr->u_addr.ip6.addr[3] = 0;
    ipaddr->u_addr.ip6.zone = 0;
    ipaddr->type = type;
}
/** Sets IPv4 0.0.0.0. */
#define ip_addr_set_zero(ipaddr) ip_addr_set_zero_type((ipaddr), IPADDR_KIND_V4)
/** Sets IPv4 0.0.0.0. */
#define ip_addr_set_zero_ip4(ipaddr) ip_addr_set_zero_type((ipaddr), IPADDR_KIND_V4)
/** Sets IPv6 ::. */
#define ip_addr_set_zero_ip6(ipaddr) ip_addr_set_zero_type((ipaddr), IPADDR_KIND_V6)
/** Sets the wildcard. */
#define ip_addr_set_any_type(ipaddr) ip_addr_set_zero_type((ipaddr), IPADDR_KIND_ANY)

/** An IPv4 tagged address from a word in network order (rest zeroed).
 * @param ipaddr the address; @param val the word. */
static inline void ip_addr_set_ip4_u32(ip_addr_t *ipaddr, uint32_t val) {
    ip_addr_set_zero_type(ipaddr, IPADDR_KIND_V4);
    ipaddr->u_addr.ip4.addr = val;
}
/** Value `dest` = IPv4 value `src`, tagged. */
#define ip_addr_copy_from_ip4(dest, src) ip_addr_set_ip4_u32(&(dest), (src).addr)
/** Copies value `src` into `dest`. */
#define ip_addr_copy(dest, src) ((dest) = (src))

/** Equal family, words and (for IPv6) zone.
 * @param a, b the addresses. @return 1 or 0. */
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

/** Unspecified (or missing) in either family; the wildcard counts as any.
 * @param a the address, may be NULL. @return 1 or 0. */
static inline int ip_addr_isany(const ip_addr_t *a) {
    if (a == NULL) return 1;
    if (a->type == IPADDR_KIND_V4) return a->u_addr.ip4.addr == 0;
    return (a->u_addr.ip6.addr[0] | a->u_addr.ip6.addr[1] | a->u_addr.ip6.addr[2] |
            a->u_addr.ip6.addr[3]) == 0;
}
/** ip_addr_isany of a value. */
#define ip_addr_isany_val(a) ip_addr_isany(&(a))

/** An IPv4 multicast address. */
#define ip_addr_ismulticast_ip4(a) (IP_IS_V4_VAL(*(a)) && ip4_addr_ismulticast(ip_2_ip4(a)))
/** An IPv4 loopback address. */
#define ip_addr_isloopback_ip4(a) (IP_IS_V4_VAL(*(a)) && ip4_addr_isloopback(ip_2_ip4(a)))
/** An IPv4 broadcast for interface `netif` (ip4_addr_isbroadcast). */
#define ip_addr_isbroadcast(a, netif)                                                              \
    (IP_IS_V4_VAL(*(a)) && ip4_addr_isbroadcast(ip_2_ip4(a), (netif)))

/** 0.0.0.0, IPv4. */
ORYN_API extern const ip_addr_t ip_addr_any;
/** 255.255.255.255, IPv4. */
ORYN_API extern const ip_addr_t ip_addr_broadcast;
/** All zero with the wildcard tag. */
ORYN_API extern const ip_addr_t ip_addr_any_type;
/** ::, IPv6, zone 0. */
ORYN_API extern const ip_addr_t ip6_addr_any;

/** Pointer to ip_addr_any. */
#define IP_ADDR_ANY (&ip_addr_any)
/** Pointer to ip_addr_any. */
#define IP4_ADDR_ANY (&ip_addr_any)
/** Pointer to ip_addr_any's IPv4 part. */
#define IP4_ADDR_ANY4 (ip_2_ip4(&ip_addr_any))
/** Pointer to ip_addr_broadcast. */
#define IP_ADDR_BROADCAST (&ip_addr_broadcast)
/** Pointer to ip_addr_broadcast's IPv4 part. */
#define IP4_ADDR_BROADCAST (ip_2_ip4(&ip_addr_broadcast))
/** Pointer to the wildcard. */
#define IP_ANY_TYPE (&ip_addr_any_type)
/** Pointer to ip6_addr_any. */
#define IP6_ADDR_ANY (&ip6_addr_any)
/** Pointer to ip6_addr_any's IPv6 part. */
#define IP6_ADDR_ANY6 (ip_2_ip6(&ip6_addr_any))

/** Parses text of either family: a ':' before the first '.' means IPv6. The
 * tag is set before parsing, even when parsing fails.
 * @param cp the text; @param addr receives the address.
 * @return 1 on success, 0 for bad text. Any thread. */
ORYN_API int ipaddr_aton(const char *cp, ip_addr_t *addr);
/** The address as text in one static buffer that the next call overwrites;
 * IPv6 tags print as IPv6, all others as IPv4.
 * @param addr the address. @return the text, NULL for a missing address.
 * Not thread-safe; use ipaddr_ntoa_r. */
ORYN_API char *ipaddr_ntoa(const ip_addr_t *addr);
/** ipaddr_ntoa into the caller's buffer.
 * @param addr the address; @param buf the room; @param buflen its size
 *        (IPADDR_STRLEN_MAX suffices).
 * @return `buf`, or NULL (missing address, or too small). Any thread. */
ORYN_API char *ipaddr_ntoa_r(const ip_addr_t *addr, char *buf, int buflen);

ORYN_EXTERN_C_END

#endif
