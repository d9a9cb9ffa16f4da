/** @file
 * IPv6 addresses: four words in network byte order and a zone, the class
 * and scope tests every IPv6 module uses, zones, the states of an
 * interface's address slots and the text forms. The tests work on the
 * stored (network order) words, like the IPv4 ones. */
#ifndef ORYN_IP6_ADDR_H
#define ORYN_IP6_ADDR_H

#include "oryn/arch.h"
#include "oryn/def.h"

ORYN_EXTERN_C_BEGIN

/** An IPv6 address: addr[0] carries the first four bytes (network order);
 * zone is 0 (none) or an interface index (interface number + 1). */
typedef struct ip6_addr {
    uint32_t addr[4]; /**< the address words, network order */
    uint8_t zone;     /**< IP6_NO_ZONE or the interface index of a link-scoped address */
} ip6_addr_t;

/** No zone. */
#define IP6_NO_ZONE 0

/** The longest text: eight full groups, or six and a dotted IPv4 tail, "%"
 * and a zone name, and the terminator. */
#define IP6ADDR_STRLEN_MAX 46

/* ---- building and copying ---------------------------------------------- */

/** Sets word `index` from its four bytes, first byte first. */
#define IP6_ADDR_PART(ip6addr, index, a, b, c, d)                                                  \
    ((ip6addr)->addr[index] =                                                                      \
         PP_HTONL((((uint32_t)((a)&0xff)) << 24) | (((uint32_t)((b)&0xff)) << 16) |                \
                  (((uint32_t)((c)&0xff)) << 8) | ((uint32_t)((d)&0xff))))
/** Sets all four words from host-order values; the zone becomes none. */
#define IP6_ADDR(ip6addr, i0, i1, i2, i3)                                                          \
    do {                                                                                           \
        (ip6addr)->addr[0] = PP_HTONL(i0);                                                         \
        (ip6addr)->addr[1] = PP_HTONL(i1);                                                         \
        (ip6addr)->addr[2] = PP_HTONL(i2);                                                         \
        (ip6addr)->addr[3] = PP_HTONL(i3);                                                         \
        (ip6addr)->zone = IP6_NO_ZONE;                                                             \
    } while (0)
/** The 16-bit group n (1..8, 1 first on the wire) in host order. */
#define IP6_ADDR_BLOCK(ip6addr, n)                                                                 \
    ((uint16_t)((n) % 2 != 0 ? (oryn_ntohl((ip6addr)->addr[((n)-1) / 2]) >> 16)                    \
                             : (oryn_ntohl((ip6addr)->addr[((n)-1) / 2]) & 0xffffU)))

/** Sets :: with no zone. */
#define ip6_addr_set_zero(ip6addr)                                                                 \
    do {                                                                                           \
        (ip6addr)->addr[0] = 0;                                                                    \
        (ip6addr)->addr[1] = 0;                                                                    \
        (ip6addr)->addr[2] = 0;                                                                    \
        (ip6addr)->addr[3] = 0;                                                                    \
        (ip6addr)->zone = IP6_NO_ZONE;                                                             \
    } while (0)
/** Sets the unspecified address ::. */
#define ip6_addr_set_any(ip6addr) ip6_addr_set_zero(ip6addr)
/** Sets ::1. */
#define ip6_addr_set_loopback(ip6addr) IP6_ADDR((ip6addr), 0, 0, 0, 0x00000001UL)
/** Copies value `src` into `dest` (with the zone). */
#define ip6_addr_copy(dest, src) ((dest) = (src))
/** Copies `*src` into `*dest`; a missing source clears the destination.
 * @param dest the target; @param src the address, or NULL. */
static inline void ip6_addr_set(ip6_addr_t *dest, const ip6_addr_t *src) {
    if (src == NULL) {
        ip6_addr_set_zero(dest);
    } else {
        *dest = *src;
    }
}
/** Reads the 16 bytes of a header into an address (no zone there).
 * @param dest the address; @param packed16 the bytes. */
static inline void ip6_addr_copy_from_packed(ip6_addr_t *dest, const void *packed16) {
    const uint8_t *b = (const uint8_t *)packed16;
    int i;
    for (i = 0; i < 4; i++) {
        dest->addr[i] = PP_HTONL(((uint32_t)b[4 * i] << 24) | ((uint32_t)b[4 * i + 1] << 16) |
                                 ((uint32_t)b[4 * i + 2] << 8) | (uint32_t)b[4 * i + 3]);
    }
    dest->zone = IP6_NO_ZONE;
}
/** Writes an address as the 16 bytes of a header (the zone is dropped).
 * @param packed16 the room; @param src the address. */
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

/** The four words are equal (zones not compared). */
#define ip6_addr_cmp_zoneless(a, b)                                                                \
    ((a)->addr[0] == (b)->addr[0] && (a)->addr[1] == (b)->addr[1] &&                               \
     (a)->addr[2] == (b)->addr[2] && (a)->addr[3] == (b)->addr[3])
/** The zones are equal. */
#define ip6_addr_cmp_zone(a, b) ((a)->zone == (b)->zone)
/** Equal only when the four words and the zone are. */
#define ip6_addr_cmp(a, b) (ip6_addr_cmp_zoneless((a), (b)) && ip6_addr_cmp_zone((a), (b)))
/** The same 64-bit network prefix. */
#define ip6_addr_netcmp_zoneless(a, b)                                                             \
    ((a)->addr[0] == (b)->addr[0] && (a)->addr[1] == (b)->addr[1])
/** The same 64-bit network prefix and zone. */
#define ip6_addr_netcmp(a, b) (ip6_addr_netcmp_zoneless((a), (b)) && ip6_addr_cmp_zone((a), (b)))
/** `a` against the 16 bytes `packed` of a header read under `zone`.
 * @param a the address; @param packed the bytes; @param zone their zone.
 * @return 1 when equal, 0 otherwise. */
static inline int ip6_addr_packed_eq(const ip6_addr_t *a, const void *packed, uint8_t zone) {
    ip6_addr_t b;
    ip6_addr_copy_from_packed(&b, packed);
    return ip6_addr_cmp_zoneless(a, &b) && a->zone == zone;
}

/* ---- classes (tests on the bytes b0 b1 ... of the address) ------------- */

/** The value is ::. */
#define ip6_addr_isany_val(a) (((a).addr[0] | (a).addr[1] | (a).addr[2] | (a).addr[3]) == 0)
/** NULL or ::. */
#define ip6_addr_isany(a) ((a) == NULL || ip6_addr_isany_val(*(a)))
/** ::1. */
#define ip6_addr_isloopback(a)                                                                     \
    ((a)->addr[0] == 0 && (a)->addr[1] == 0 && (a)->addr[2] == 0 &&                                \
     (a)->addr[3] == PP_HTONL(0x00000001UL))
/** \::ffff:a.b.c.d; the IPv4 address is the last word. */
#define ip6_addr_isipv4mappedipv6(a)                                                               \
    ((a)->addr[0] == 0 && (a)->addr[1] == 0 && (a)->addr[2] == PP_HTONL(0x0000ffffUL))
/** Global unicast, 2000::/3. */
#define ip6_addr_isglobal(a) (((a)->addr[0] & PP_HTONL(0xe0000000UL)) == PP_HTONL(0x20000000UL))
/** Link-local unicast, fe80::/10. */
#define ip6_addr_islinklocal(a) (((a)->addr[0] & PP_HTONL(0xffc00000UL)) == PP_HTONL(0xfe800000UL))
/** Site-local unicast (deprecated), fec0::/10. */
#define ip6_addr_issitelocal(a) (((a)->addr[0] & PP_HTONL(0xffc00000UL)) == PP_HTONL(0xfec00000UL))
/** Unique local, fc00::/7. */
#define ip6_addr_isuniquelocal(a)                                                                  \
    (((a)->addr[0] & PP_HTONL(0xfe000000UL)) == PP_HTONL(0xfc000000UL))
/** Multicast, ff00::/8. */
#define ip6_addr_ismulticast(a) (((a)->addr[0] & PP_HTONL(0xff000000UL)) == PP_HTONL(0xff000000UL))

/** Multicast scope 0, reserved (RFC 4291 2.7); unicast classes map onto the
 * scope numbers for source selection. */
#define IP6_MULTICAST_SCOPE_RESERVED 0x0
/** Scope 0, reserved. */
#define IP6_MULTICAST_SCOPE_RESERVED0 0x0
/** Scope 1, interface-local. */
#define IP6_MULTICAST_SCOPE_INTERFACE_LOCAL 0x1
/** Scope 2, link-local. */
#define IP6_MULTICAST_SCOPE_LINK_LOCAL 0x2
/** Scope 3, reserved. */
#define IP6_MULTICAST_SCOPE_RESERVED3 0x3
/** Scope 4, admin-local. */
#define IP6_MULTICAST_SCOPE_ADMIN_LOCAL 0x4
/** Scope 5, site-local. */
#define IP6_MULTICAST_SCOPE_SITE_LOCAL 0x5
/** Scope 8, organization-local. */
#define IP6_MULTICAST_SCOPE_ORGANIZATION_LOCAL 0x8
/** Scope 14, global. */
#define IP6_MULTICAST_SCOPE_GLOBAL 0xe
/** Scope 15, reserved. */
#define IP6_MULTICAST_SCOPE_RESERVEDF 0xf

/** Nonzero when the T flag of a multicast address is set (not permanent). */
#define ip6_addr_multicast_transient_flag(a) ((a)->addr[0] & PP_HTONL(0x00100000UL))
/** Nonzero when the P flag is set (prefix-based). */
#define ip6_addr_multicast_prefix_flag(a) ((a)->addr[0] & PP_HTONL(0x00200000UL))
/** Nonzero when the R flag is set (embedded rendezvous point). */
#define ip6_addr_multicast_rendezvous_flag(a) ((a)->addr[0] & PP_HTONL(0x00400000UL))
/** The scope of a multicast address (its low 4 bits of byte 1). */
#define ip6_addr_multicast_scope(a) ((oryn_ntohl((a)->addr[0]) >> 16) & 0xfU)
/** Multicast with scope `scope`; the reserved high flag bit must be clear as
 * well (b1 & 0x8f). */
#define ip6_addr_multicast_scope_is(a, scope)                                                      \
    (((a)->addr[0] & PP_HTONL(0xff8f0000UL)) == PP_HTONL(0xff000000UL | ((uint32_t)(scope) << 16)))
/** Interface-local multicast. */
#define ip6_addr_ismulticast_iflocal(a)                                                            \
    ip6_addr_multicast_scope_is((a), IP6_MULTICAST_SCOPE_INTERFACE_LOCAL)
/** Link-local multicast. */
#define ip6_addr_ismulticast_linklocal(a)                                                          \
    ip6_addr_multicast_scope_is((a), IP6_MULTICAST_SCOPE_LINK_LOCAL)
/** Admin-local multicast. */
#define ip6_addr_ismulticast_adminlocal(a)                                                         \
    ip6_addr_multicast_scope_is((a), IP6_MULTICAST_SCOPE_ADMIN_LOCAL)
/** Site-local multicast. */
#define ip6_addr_ismulticast_sitelocal(a)                                                          \
    ip6_addr_multicast_scope_is((a), IP6_MULTICAST_SCOPE_SITE_LOCAL)
/** Organization-local multicast. */
#define ip6_addr_ismulticast_orglocal(a)                                                           \
    ip6_addr_multicast_scope_is((a), IP6_MULTICAST_SCOPE_ORGANIZATION_LOCAL)
/** Global multicast. */
#define ip6_addr_ismulticast_global(a) ip6_addr_multicast_scope_is((a), IP6_MULTICAST_SCOPE_GLOBAL)

/** ff01::1. */
#define ip6_addr_isallnodes_iflocal(a)                                                             \
    ((a)->addr[0] == PP_HTONL(0xff010000UL) && (a)->addr[1] == 0 && (a)->addr[2] == 0 &&           \
     (a)->addr[3] == PP_HTONL(0x00000001UL))
/** ff02::1. */
#define ip6_addr_isallnodes_linklocal(a)                                                           \
    ((a)->addr[0] == PP_HTONL(0xff020000UL) && (a)->addr[1] == 0 && (a)->addr[2] == 0 &&           \
     (a)->addr[3] == PP_HTONL(0x00000001UL))
/** ff02::2. */
#define ip6_addr_isallrouters_linklocal(a)                                                         \
    ((a)->addr[0] == PP_HTONL(0xff020000UL) && (a)->addr[1] == 0 && (a)->addr[2] == 0 &&           \
     (a)->addr[3] == PP_HTONL(0x00000002UL))
/** A solicited-node group ff02::1:ffXX:XXXX, any last three bytes (RFC 4291
 * 2.7.1). */
#define ip6_addr_issolicitednode(a)                                                                \
    ((a)->addr[0] == PP_HTONL(0xff020000UL) && (a)->addr[1] == 0 &&                                \
     (a)->addr[2] == PP_HTONL(0x00000001UL) &&                                                     \
     ((a)->addr[3] & PP_HTONL(0xff000000UL)) == PP_HTONL(0xff000000UL))

/** Sets ff02::1. */
#define ip6_addr_set_allnodes_linklocal(a) IP6_ADDR((a), 0xff020000UL, 0, 0, 0x00000001UL)
/** Sets ff02::2. */
#define ip6_addr_set_allrouters_linklocal(a) IP6_ADDR((a), 0xff020000UL, 0, 0, 0x00000002UL)
/** Sets the solicited-node group of an address whose last word (network
 * order) is `last_word`: ff02::1:ff00:0/104 and its last three bytes. */
#define ip6_addr_set_solicitednode(a, last_word)                                                   \
    do {                                                                                           \
        const uint32_t ip6_sn_last_ = (last_word);                                                 \
        IP6_ADDR((a), 0xff020000UL, 0, 0x00000001UL, 0);                                           \
        (a)->addr[3] = PP_HTONL(0xff000000UL) | (ip6_sn_last_ & PP_HTONL(0x00ffffffUL));           \
    } while (0)
/** Sets fe80::/64 with a 64-bit interface identifier given as its two words
 * in network order; the zone becomes none (assign it for the interface). */
#define ip6_addr_set_linklocal_from_id(a, id_hi, id_lo)                                            \
    do {                                                                                           \
        const uint32_t ip6_ll_hi_ = (id_hi), ip6_ll_lo_ = (id_lo);                                 \
        IP6_ADDR((a), 0xfe800000UL, 0, 0, 0);                                                      \
        (a)->addr[2] = ip6_ll_hi_;                                                                 \
        (a)->addr[3] = ip6_ll_lo_;                                                                 \
    } while (0)

/* ---- zones ------------------------------------------------------------- */

/** What the caller knows about an address when asking whether it needs a
 * zone. */
enum ip6_zone_type {
    IP6_UNKNOWN = 0,  /**< unicast or multicast */
    IP6_UNICAST = 1,  /**< a unicast address */
    IP6_MULTICAST = 2 /**< a multicast address */
};

/** The address carries a zone. */
#define ip6_addr_has_zone(a) ((a)->zone != IP6_NO_ZONE)
/** Sets the zone to interface index `zone_idx`. */
#define ip6_addr_set_zone(a, zone_idx) ((a)->zone = (uint8_t)(zone_idx))
/** Removes the zone. */
#define ip6_addr_clear_zone(a) ((a)->zone = IP6_NO_ZONE)
/** Copies the zone of value `src` to value `dest`. */
#define ip6_addr_copy_zone(dest, src) ((dest).zone = (src).zone)
/** The zone is interface `netif`'s. */
#define ip6_addr_equals_zone(a, netif) ((a)->zone == netif_get_index(netif))
/** Link-scoped addresses need a zone: link-local unicast, interface-local and
 * link-local multicast.
 * @param a the address; @param type what is known of it (IP6_UNKNOWN: either).
 * @return 1 when it needs a zone, else 0. */
static inline int ip6_addr_has_scope(const ip6_addr_t *a, enum ip6_zone_type type) {
    if (type == IP6_UNICAST) return ip6_addr_islinklocal(a);
    if (type == IP6_MULTICAST)
        return ip6_addr_ismulticast_iflocal(a) || ip6_addr_ismulticast_linklocal(a);
    return ip6_addr_islinklocal(a) || ip6_addr_ismulticast_iflocal(a) ||
           ip6_addr_ismulticast_linklocal(a);
}
/** Sets the zone to the interface's index when the address needs one, else
 * none. */
#define ip6_addr_assign_zone(a, type, netif)                                                       \
    ip6_addr_set_zone((a), ip6_addr_has_scope((a), (type)) ? netif_get_index(netif) : IP6_NO_ZONE)
/** Needs a zone and has none. */
#define ip6_addr_lacks_zone(a, type) (!ip6_addr_has_zone(a) && ip6_addr_has_scope((a), (type)))

/* ---- slot states ------------------------------------------------------- */

/** Slot state: no address. */
#define ADDR6_STATE_INVALID 0x00U
/** Slot state: duplicate address detection runs (a probe counter in 0x07). */
#define ADDR6_STATE_TENTATIVE 0x08U
/** Tentative, one probe sent. */
#define ADDR6_STATE_TENTATIVE_1 0x09U
/** Tentative, two probes sent. */
#define ADDR6_STATE_TENTATIVE_2 0x0aU
/** Tentative, three probes sent. */
#define ADDR6_STATE_TENTATIVE_3 0x0bU
/** Tentative, four probes sent. */
#define ADDR6_STATE_TENTATIVE_4 0x0cU
/** Tentative, five probes sent. */
#define ADDR6_STATE_TENTATIVE_5 0x0dU
/** Tentative, six probes sent. */
#define ADDR6_STATE_TENTATIVE_6 0x0eU
/** Tentative, seven probes sent. */
#define ADDR6_STATE_TENTATIVE_7 0x0fU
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

/** The slot state is ADDR6_STATE_INVALID. */
#define ip6_addr_isinvalid(state) ((state) == ADDR6_STATE_INVALID)
/** The slot state is tentative. */
#define ip6_addr_istentative(state) (((state)&ADDR6_STATE_TENTATIVE) != 0)
/** The slot state is usable. */
#define ip6_addr_isvalid(state) (((state)&ADDR6_STATE_VALID) != 0)
/** The slot state is preferred. */
#define ip6_addr_ispreferred(state) ((state) == ADDR6_STATE_PREFERRED)
/** The slot state is deprecated. */
#define ip6_addr_isdeprecated(state) ((state) == ADDR6_STATE_DEPRECATED)
/** The slot state is duplicated. */
#define ip6_addr_isduplicated(state) ((state) == ADDR6_STATE_DUPLICATED)

/* ---- text forms -------------------------------------------------------- */

/** Parses IPv6 text: groups of one to four hex digits, one "::", an optional
 * dotted IPv4 tail as the last 32 bits, then the end or "%" and an interface
 * name, which sets the zone of a link-scoped address when such an interface
 * exists (an unknown name leaves it without a zone).
 * @param cp the text; @param addr receives the address; NULL only checks
 *        the text.
 * @return 1 when `cp` is an IPv6 address, else 0. Any thread; text with a
 *         "%" name looks the interface up like netif_find, so once the core
 *         thread runs the caller holds the core lock. */
ORYN_API int ip6addr_aton(const char *cp, ip6_addr_t *addr);
/** Writes IPv6 text: upper-case groups, the first run of two or more zero
 * groups as "::", IPv4-mapped addresses as "\::FFFF:a.b.c.d"; the zone is not
 * printed.
 * @param addr the address; @param buf the room; @param buflen its size
 *        (IP6ADDR_STRLEN_MAX suffices).
 * @return `buf`, or NULL when the text and its terminator do not fit.
 * Any thread. */
ORYN_API char *ip6addr_ntoa_r(const ip6_addr_t *addr, char *buf, int buflen);
/** ip6addr_ntoa_r into one static buffer that the next call overwrites.
 * @param addr the address. @return the text. Not thread-safe; use
 *        ip6addr_ntoa_r. */
ORYN_API char *ip6addr_ntoa(const ip6_addr_t *addr);

ORYN_EXTERN_C_END

#endif
