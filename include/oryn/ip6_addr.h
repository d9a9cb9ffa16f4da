/* IPv6 addresses: four words in network byte order and a zone, the class
 * and scope tests every IPv6 module uses, zones, the states of an
 * interface's address slots and the text forms. The tests work on the
 * stored (network order) words, like the IPv4 ones. */
#ifndef ORYN_IP6_ADDR_H
#define ORYN_IP6_ADDR_H

#include "oryn/arch.h"
#include "oryn/def.h"

ORYN_EXTERN_C_BEGIN

/* addr[0] carries the first four bytes; zone is 0 (none) or an interface
 * index (interface number + 1). */
typedef struct ip6_addr {
    uint32_t addr[4];
    uint8_t zone;
} ip6_addr_t;

#define IP6_NO_ZONE 0

/* The longest text: eight full groups, or six and a dotted IPv4 tail,
 * "%" and a zone name, and the terminator. */
#define IP6ADDR_STRLEN_MAX 46

/* ---- building and copying ---------------------------------------------- */

/* Word `index` from its four bytes, first byte first. */
#define IP6_ADDR_PART(ip6addr, index, a, b, c, d)                                                  \
    ((ip6addr)->addr[index] =                                                                      \
         PP_HTONL((((uint32_t)((a)&0xff)) << 24) | (((uint32_t)((b)&0xff)) << 16) |                \
                  (((uint32_t)((c)&0xff)) << 8) | ((uint32_t)((d)&0xff))))
/* All four words from host-order values; the zone becomes none. */
#define IP6_ADDR(ip6addr, i0, i1, i2, i3)                                                          \
    do {                                                                                           \
        (ip6addr)->addr[0] = PP_HTONL(i0);                                                         \
        (ip6addr)->addr[1] = PP_HTONL(i1);                                                         \
        (ip6addr)->addr[2] = PP_HTONL(i2);                                                         \
        (ip6addr)->addr[3] = PP_HTONL(i3);                                                         \
        (ip6addr)->zone = IP6_NO_ZONE;                                                             \
    } while (0)
/* The 16-bit group n (1..8, 1 first on the wire) in host order. */
#define IP6_ADDR_BLOCK(ip6addr, n)                                                                 \
    ((uint16_t)((n) % 2 != 0 ? (oryn_ntohl((ip6addr)->addr[((n)-1) / 2]) >> 16)                    \
                             : (oryn_ntohl((ip6addr)->addr[((n)-1) / 2]) & 0xffffU)))

#define ip6_addr_set_zero(ip6addr)                                                                 \
    do {                                                                                           \
        (ip6addr)->addr[0] = 0;                                                                    \
        (ip6addr)->addr[1] = 0;                                                                    \
        (ip6addr)->addr[2] = 0;                                                                    \
        (ip6addr)->addr[3] = 0;                                                                    \
        (ip6addr)->zone = IP6_NO_ZONE;                                                             \
    } while (0)
#define ip6_addr_set_any(ip6addr) ip6_addr_set_zero(ip6addr)
#define ip6_addr_set_loopback(ip6addr) IP6_ADDR((ip6addr), 0, 0, 0, 0x00000001UL)
#define ip6_addr_copy(dest, src) ((dest) = (src))
/* A missing source clears the destination. */
static inline void ip6_addr_set(ip6_addr_t *dest, const ip6_addr_t *src) {
    if (src == NULL) {
        ip6_addr_set_zero(dest);
    } else {
        *dest = *src;
    }
}
/* To and from the 16 bytes of a header (no zone there). */
static inline void ip6_addr_copy_from_packed(ip6_addr_t *dest, const void *packed16) {
    const uint8_t *b = (const uint8_t *)packed16;
    int i;
    for (i = 0; i < 4; i++) {
        dest->addr[i] = PP_HTONL(((uint32_t)b[4 * i] << 24) | ((uint32_t)b[4 * i + 1] << 16) |
                                 ((uint32_t)b[4 * i + 2] << 8) | (uint32_t)b[4 * i + 3]);
    }
    dest->zone = IP6_NO_ZONE;
}
static inline void ip6_addr_copy_to_packed(void *packed16, const ip6_addr_t *src) {
    uint8_t *b = (uint8_t *)packed16;
    int i;
    for (i = 0; i < 4; i++) {
        const uint32_t w = oryn_ntohl(src->addr[i]);
        b[4 * i] = (uint8_t)(w >> 24);
        b[4 * i + 1] = (uint8_t)(w >> 16);
        b[4 * i + 2] = (uint8_t)(w >> 8);
        b[4 * i + 3] = (uint8_t)w;
    }
}

/* ---- comparisons ------------------------------------------------------- */

#define ip6_addr_cmp_zoneless(a, b)                                                                \
    ((a)->addr[0] == (b)->addr[0] && (a)->addr[1] == (b)->addr[1] &&                               \
     (a)->addr[2] == (b)->addr[2] && (a)->addr[3] == (b)->addr[3])
#define ip6_addr_cmp_zone(a, b) ((a)->zone == (b)->zone)
/* Equal only when the four words and the zone are. */
#define ip6_addr_cmp(a, b) (ip6_addr_cmp_zoneless((a), (b)) && ip6_addr_cmp_zone((a), (b)))
/* The same 64-bit network prefix, with or without the zone. */
#define ip6_addr_netcmp_zoneless(a, b)                                                             \
    ((a)->addr[0] == (b)->addr[0] && (a)->addr[1] == (b)->addr[1])
#define ip6_addr_netcmp(a, b) (ip6_addr_netcmp_zoneless((a), (b)) && ip6_addr_cmp_zone((a), (b)))
/* `a` against the 16 bytes `packed` of a header read under `zone`. */
static inline int ip6_addr_packed_eq(const ip6_addr_t *a, const void *packed, uint8_t zone) {
    ip6_addr_t b;
    ip6_addr_copy_from_packed(&b, packed);
    return ip6_addr_cmp_zoneless(a, &b) && a->zone == zone;
}

/* ---- classes (tests on the bytes b0 b1 ... of the address) ------------- */

#define ip6_addr_isany_val(a) (((a).addr[0] | (a).addr[1] | (a).addr[2] | (a).addr[3]) == 0)
#define ip6_addr_isany(a) ((a) == NULL || ip6_addr_isany_val(*(a)))
#define ip6_addr_isloopback(a)                                                                     \
    ((a)->addr[0] == 0 && (a)->addr[1] == 0 && (a)->addr[2] == 0 &&                                \
     (a)->addr[3] == PP_HTONL(0x00000001UL))
/* ::ffff:a.b.c.d; the IPv4 address is the last word. */
#define ip6_addr_isipv4mappedipv6(a)                                                               \
    ((a)->addr[0] == 0 && (a)->addr[1] == 0 && (a)->addr[2] == PP_HTONL(0x0000ffffUL))
#define ip6_addr_isglobal(a) (((a)->addr[0] & PP_HTONL(0xe0000000UL)) == PP_HTONL(0x20000000UL))
#define ip6_addr_islinklocal(a) (((a)->addr[0] & PP_HTONL(0xffc00000UL)) == PP_HTONL(0xfe800000UL))
#define ip6_addr_issitelocal(a) (((a)->addr[0] & PP_HTONL(0xffc00000UL)) == PP_HTONL(0xfec00000UL))
#define ip6_addr_isuniquelocal(a)                                                                  \
    (((a)->addr[0] & PP_HTONL(0xfe000000UL)) == PP_HTONL(0xfc000000UL))
#define ip6_addr_ismulticast(a) (((a)->addr[0] & PP_HTONL(0xff000000UL)) == PP_HTONL(0xff000000UL))

/* Scope values: the multicast scope numbers (RFC 4291 2.7); unicast classes
 * map onto them for source selection. */
#define IP6_MULTICAST_SCOPE_RESERVED 0x0
#define IP6_MULTICAST_SCOPE_RESERVED0 0x0
#define IP6_MULTICAST_SCOPE_INTERFACE_LOCAL 0x1
#define IP6_MULTICAST_SCOPE_LINK_LOCAL 0x2
#define IP6_MULTICAST_SCOPE_RESERVED3 0x3
#define IP6_MULTICAST_SCOPE_ADMIN_LOCAL 0x4
#define IP6_MULTICAST_SCOPE_SITE_LOCAL 0x5
#define IP6_MULTICAST_SCOPE_ORGANIZATION_LOCAL 0x8
#define IP6_MULTICAST_SCOPE_GLOBAL 0xe
#define IP6_MULTICAST_SCOPE_RESERVEDF 0xf

/* The four flag bits and the scope of a multicast address (b1). */
#define ip6_addr_multicast_transient_flag(a) ((a)->addr[0] & PP_HTONL(0x00100000UL))
#define ip6_addr_multicast_prefix_flag(a) ((a)->addr[0] & PP_HTONL(0x00200000UL))
#define ip6_addr_multicast_rendezvous_flag(a) ((a)->addr[0] & PP_HTONL(0x00400000UL))
#define ip6_addr_multicast_scope(a) ((oryn_ntohl((a)->addr[0]) >> 16) & 0xfU)
/* The reserved high flag bit must be clear as well (b1 & 0x8f). */
#define ip6_addr_multicast_scope_is(a, scope)                                                      \
    (((a)->addr[0] & PP_HTONL(0xff8f0000UL)) == PP_HTONL(0xff000000UL | ((uint32_t)(scope) << 16)))
#define ip6_addr_ismulticast_iflocal(a)                                                            \
    ip6_addr_multicast_scope_is((a), IP6_MULTICAST_SCOPE_INTERFACE_LOCAL)
#define ip6_addr_ismulticast_linklocal(a)                                                          \
    ip6_addr_multicast_scope_is((a), IP6_MULTICAST_SCOPE_LINK_LOCAL)
#define ip6_addr_ismulticast_adminlocal(a)                                                         \
    ip6_addr_multicast_scope_is((a), IP6_MULTICAST_SCOPE_ADMIN_LOCAL)
#define ip6_addr_ismulticast_sitelocal(a)                                                          \
    ip6_addr_multicast_scope_is((a), IP6_MULTICAST_SCOPE_SITE_LOCAL)
#define ip6_addr_ismulticast_orglocal(a)                                                           \
    ip6_addr_multicast_scope_is((a), IP6_MULTICAST_SCOPE_ORGANIZATION_LOCAL)
#define ip6_addr_ismulticast_global(a) ip6_addr_multicast_scope_is((a), IP6_MULTICAST_SCOPE_GLOBAL)

/* ff01::1, ff02::1, ff02::2. */
#define ip6_addr_isallnodes_iflocal(a)                                                             \
    ((a)->addr[0] == PP_HTONL(0xff010000UL) && (a)->addr[1] == 0 && (a)->addr[2] == 0 &&           \
     (a)->addr[3] == PP_HTONL(0x00000001UL))
#define ip6_addr_isallnodes_linklocal(a)                                                           \
    ((a)->addr[0] == PP_HTONL(0xff020000UL) && (a)->addr[1] == 0 && (a)->addr[2] == 0 &&           \
     (a)->addr[3] == PP_HTONL(0x00000001UL))
#define ip6_addr_isallrouters_linklocal(a)                                                         \
    ((a)->addr[0] == PP_HTONL(0xff020000UL) && (a)->addr[1] == 0 && (a)->addr[2] == 0 &&           \
     (a)->addr[3] == PP_HTONL(0x00000002UL))
/* ff02::1:ffXX:XXXX, any last three bytes (RFC 4291 2.7.1). */
#define ip6_addr_issolicitednode(a)                                                                \
    ((a)->addr[0] == PP_HTONL(0xff020000UL) && (a)->addr[1] == 0 &&                                \
     (a)->addr[2] == PP_HTONL(0x00000001UL) &&                                                     \
     ((a)->addr[3] & PP_HTONL(0xff000000UL)) == PP_HTONL(0xff000000UL))

#define ip6_addr_set_allnodes_linklocal(a) IP6_ADDR((a), 0xff020000UL, 0, 0, 0x00000001UL)
#define ip6_addr_set_allrouters_linklocal(a) IP6_ADDR((a), 0xff020000UL, 0, 0, 0x00000002UL)
/* The solicited-node group of an address whose last word (network order)
 * is `last_word`: ff02::1:ff00:0/104 and its last three bytes. */
#define ip6_addr_set_solicitednode(a, last_word)                                                   \
    do {                                                                                           \
        const uint32_t ip6_sn_last_ = (last_word);                                                 \
        IP6_ADDR((a), 0xff020000UL, 0, 0x00000001UL, 0);                                           \
        (a)->addr[3] = PP_HTONL(0xff000000UL) | (ip6_sn_last_ & PP_HTONL(0x00ffffffUL));           \
    } while (0)
/* fe80::/64 with a 64-bit interface identifier given as its two words in
 * network order; the zone becomes none (assign it for the interface). */
#define ip6_addr_set_linklocal_from_id(a, id_hi, id_lo)                                            \
    do {                                                                                           \
        const uint32_t ip6_ll_hi_ = (id_hi), ip6_ll_lo_ = (id_lo);                                 \
        IP6_ADDR((a), 0xfe800000UL, 0, 0, 0);                                                      \
        (a)->addr[2] = ip6_ll_hi_;                                                                 \
        (a)->addr[3] = ip6_ll_lo_;                                                                 \
    } while (0)

/* ---- zones ------------------------------------------------------------- */

/* What the caller knows about an address when asking whether it needs a
 * zone. */
enum ip6_zone_type { IP6_UNKNOWN = 0, IP6_UNICAST = 1, IP6_MULTICAST = 2 };

#define ip6_addr_has_zone(a) ((a)->zone != IP6_NO_ZONE)
#define ip6_addr_set_zone(a, zone_idx) ((a)->zone = (uint8_t)(zone_idx))
#define ip6_addr_clear_zone(a) ((a)->zone = IP6_NO_ZONE)
#define ip6_addr_copy_zone(dest, src) ((dest).zone = (src).zone)
#define ip6_addr_equals_zone(a, netif) ((a)->zone == netif_get_index(netif))
/* Link-scoped addresses need a zone: link-local unicast, interface-local
 * and link-local multicast. */
static inline int ip6_addr_has_scope(const ip6_addr_t *a, enum ip6_zone_type type) {
    if (type == IP6_UNICAST) return ip6_addr_islinklocal(a);
    if (type == IP6_MULTICAST)
        return ip6_addr_ismulticast_iflocal(a) || ip6_addr_ismulticast_linklocal(a);
    return ip6_addr_islinklocal(a) || ip6_addr_ismulticast_iflocal(a) ||
           ip6_addr_ismulticast_linklocal(a);
}
/* The interface's index when the address needs a zone, else none. */
#define ip6_addr_assign_zone(a, type, netif)                                                       \
    ip6_addr_set_zone((a), ip6_addr_has_scope((a), (type)) ? netif_get_index(netif) : IP6_NO_ZONE)
/* Needs a zone and has none. */
#define ip6_addr_lacks_zone(a, type) (!ip6_addr_has_zone(a) && ip6_addr_has_scope((a), (type)))

/* ---- slot states ------------------------------------------------------- */

/* State byte of an interface's IPv6 address slot. */
#define ADDR6_STATE_INVALID 0x00U
#define ADDR6_STATE_TENTATIVE 0x08U /* plus a probe counter in 0x07 */
#define ADDR6_STATE_TENTATIVE_1 0x09U
#define ADDR6_STATE_TENTATIVE_2 0x0aU
#define ADDR6_STATE_TENTATIVE_3 0x0bU
#define ADDR6_STATE_TENTATIVE_4 0x0cU
#define ADDR6_STATE_TENTATIVE_5 0x0dU
#define ADDR6_STATE_TENTATIVE_6 0x0eU
#define ADDR6_STATE_TENTATIVE_7 0x0fU
#define ADDR6_STATE_TENTATIVE_COUNT_MASK 0x07U
#define ADDR6_STATE_VALID 0x10U /* bit: set in preferred and deprecated */
#define ADDR6_STATE_PREFERRED 0x30U
#define ADDR6_STATE_DEPRECATED 0x10U
#define ADDR6_STATE_DUPLICATED 0x40U

#define ip6_addr_isinvalid(state) ((state) == ADDR6_STATE_INVALID)
#define ip6_addr_istentative(state) (((state)&ADDR6_STATE_TENTATIVE) != 0)
#define ip6_addr_isvalid(state) (((state)&ADDR6_STATE_VALID) != 0)
#define ip6_addr_ispreferred(state) ((state) == ADDR6_STATE_PREFERRED)
#define ip6_addr_isdeprecated(state) ((state) == ADDR6_STATE_DEPRECATED)
#define ip6_addr_isduplicated(state) ((state) == ADDR6_STATE_DUPLICATED)

/* ---- text forms -------------------------------------------------------- */

/* 1 when `cp` is an IPv6 address, else 0; with a NULL `addr` the text is
 * only checked. Groups of one to four hex digits, one "::", an optional
 * dotted IPv4 tail as the last 32 bits, then the end or "%" and an
 * interface name, which sets the zone of a link-scoped address when such an
 * interface exists (the name is looked up like netif_find, under the core
 * lock once the core thread runs). */
ORYN_API int ip6addr_aton(const char *cp, ip6_addr_t *addr);
/* Upper-case groups, the first run of two or more zero groups as "::",
 * IPv4-mapped addresses as "::FFFF:a.b.c.d"; the zone is not printed.
 * NULL when the text and its terminator do not fit in `buflen`. */
ORYN_API char *ip6addr_ntoa_r(const ip6_addr_t *addr, char *buf, int buflen);
/* The same into one static buffer that the next call overwrites. */
ORYN_API char *ip6addr_ntoa(const ip6_addr_t *addr);

ORYN_EXTERN_C_END

#endif
