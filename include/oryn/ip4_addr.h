/** @file
 * IPv4 addresses: the one-word record, class tests on the stored (network
 * order) form, netmask and broadcast checks, and text conversion. */
#ifndef ORYN_IP4_ADDR_H
#define ORYN_IP4_ADDR_H

#include "oryn/arch.h"
#include "oryn/def.h"

ORYN_EXTERN_C_BEGIN

/** One 32-bit word in network byte order: the first octet is the
 * lowest-addressed byte. */
typedef struct ip4_addr {
    uint32_t addr; /**< the address, network order */
} ip4_addr_t;

struct netif;

/** 255.255.255.255 as the result of a failed conversion (host order). */
#define IPADDR_NONE ((uint32_t)0xffffffffUL)
/** 127.0.0.1, host order (PP_HTONL before storing). */
#define IPADDR_LOOPBACK ((uint32_t)0x7f000001UL)
/** 0.0.0.0. */
#define IPADDR_ANY ((uint32_t)0x00000000UL)
/** 255.255.255.255. */
#define IPADDR_BROADCAST ((uint32_t)0xffffffffUL)

/** "255.255.255.255" and its terminator. */
#define IP4ADDR_STRLEN_MAX 16

/** Sets `*ipaddr` from its four octets, first octet first. */
#define IP4_ADDR(ipaddr, a, b, c, d)                                                               \
    (ipaddr)->addr = PP_HTONL((((uint32_t)((a)&0xff)) << 24) | (((uint32_t)((b)&0xff)) << 16) |    \
                              (((uint32_t)((c)&0xff)) << 8) | ((uint32_t)((d)&0xff)))
/** An ip4_addr_t initializer from four octets. */
#define IP4_ADDR_INIT_BYTES(a, b, c, d)                                                            \
    {                                                                                              \
        PP_HTONL((((uint32_t)((a)&0xff)) << 24) | (((uint32_t)((b)&0xff)) << 16) |                 \
                 (((uint32_t)((c)&0xff)) << 8) | ((uint32_t)((d)&0xff)))                           \
    }

/** Octet 1 (the first on the wire). */
#define ip4_addr1(ipaddr) (((const uint8_t *)(&(ipaddr)->addr))[0])
/** Octet 2. */
#define ip4_addr2(ipaddr) (((const uint8_t *)(&(ipaddr)->addr))[1])
/** Octet 3. */
#define ip4_addr3(ipaddr) (((const uint8_t *)(&(ipaddr)->addr))[2])
/** Octet 4. */
#define ip4_addr4(ipaddr) (((const uint8_t *)(&(ipaddr)->addr))[3])
/** Octet 1 as a 16-bit value, for "%hu" in traces. */
#define ip4_addr1_16(ipaddr) ((uint16_t)ip4_addr1(ipaddr))
/** Octet 2 as a 16-bit value. */
#define ip4_addr2_16(ipaddr) ((uint16_t)ip4_addr2(ipaddr))
/** Octet 3 as a 16-bit value. */
#define ip4_addr3_16(ipaddr) ((uint16_t)ip4_addr3(ipaddr))
/** Octet 4 as a 16-bit value. */
#define ip4_addr4_16(ipaddr) ((uint16_t)ip4_addr4(ipaddr))
/** Octet 1 of an address value, for a "%hu.%hu.%hu.%hu" trace. */
#define ip4_addr1_16_val(a) ((uint16_t)(((a).addr) & 0xff))
/** Octet 2 of an address value. */
#define ip4_addr2_16_val(a) ((uint16_t)(((a).addr >> 8) & 0xff))
/** Octet 3 of an address value. */
#define ip4_addr3_16_val(a) ((uint16_t)(((a).addr >> 16) & 0xff))
/** Octet 4 of an address value. */
#define ip4_addr4_16_val(a) ((uint16_t)(((a).addr >> 24) & 0xff))

/** The address word (network order). */
#define ip4_addr_get_u32(src_ipaddr) ((src_ipaddr)->addr)
/** Sets the address word (network order). */
#define ip4_addr_set_u32(dest_ipaddr, src_u32) ((dest_ipaddr)->addr = (src_u32))
/** Copies address value `src` into `dest`. */
#define ip4_addr_copy(dest, src) ((dest).addr = (src).addr)
/** Copies `*src` into `*dest`; NULL `src` gives 0.0.0.0. */
#define ip4_addr_set(dest, src) ((dest)->addr = ((src) == NULL ? 0 : (src)->addr))
/** Sets 0.0.0.0. */
#define ip4_addr_set_zero(ipaddr) ((ipaddr)->addr = 0)
/** Sets 0.0.0.0 (the any address). */
#define ip4_addr_set_any(ipaddr) ((ipaddr)->addr = PP_HTONL(IPADDR_ANY))
/** Sets 127.0.0.1. */
#define ip4_addr_set_loopback(ipaddr) ((ipaddr)->addr = PP_HTONL(IPADDR_LOOPBACK))
/** `*target` = the network of `host` under `netmask`. */
#define ip4_addr_get_network(target, host, netmask)                                                \
    ((target)->addr = ((host)->addr) & ((netmask)->addr))

/** Same subnet: both addresses agree under the mask. */
#define ip4_addr_netcmp(addr1, addr2, mask)                                                        \
    (((addr1)->addr & (mask)->addr) == ((addr2)->addr & (mask)->addr))
/** Equal addresses. */
#define ip4_addr_cmp(addr1, addr2) ((addr1)->addr == (addr2)->addr)

/** The value is 0.0.0.0. */
#define ip4_addr_isany_val(addr1) ((addr1).addr == IPADDR_ANY)
/** NULL or 0.0.0.0. */
#define ip4_addr_isany(addr1) ((addr1) == NULL || ip4_addr_isany_val(*(addr1)))
/** 255.255.255.255. */
#define ip4_addr_islimitedbroadcast(addr1) ((addr1)->addr == PP_HTONL(IPADDR_BROADCAST))
/** In 127.0.0.0/8. */
#define ip4_addr_isloopback(addr1)                                                                 \
    (((addr1)->addr & PP_HTONL(0xff000000UL)) == PP_HTONL(0x7f000000UL))
/** In 224.0.0.0/4. */
#define ip4_addr_ismulticast(addr1)                                                                \
    (((addr1)->addr & PP_HTONL(0xf0000000UL)) == PP_HTONL(0xe0000000UL))
/** In 169.254.0.0/16. */
#define ip4_addr_islinklocal(addr1)                                                                \
    (((addr1)->addr & PP_HTONL(0xffff0000UL)) == PP_HTONL(0xa9fe0000UL))
/** Above 239.255.255.255: the reserved range and the limited broadcast. */
#define ip4_addr_isabovemulticast(addr1) (oryn_ntohl((addr1)->addr) > 0xefffffffUL)
/** 224.0.0.1, the all-systems group. */
#define ip4_addr_isallsystems(addr1) ((addr1)->addr == PP_HTONL(0xe0000001UL))

/** Broadcast for this interface: 0.0.0.0, 255.255.255.255, or the directed
 * broadcast of its subnet when it can broadcast.
 * @param addr the address word (network order); @param netif the interface.
 * @return 1 or 0. Core lock (reads the interface). */
ORYN_API uint8_t ip4_addr_isbroadcast_u32(uint32_t addr, const struct netif *netif);
/** ip4_addr_isbroadcast_u32 for an ip4_addr_t. */
#define ip4_addr_isbroadcast(addr1, netif) ip4_addr_isbroadcast_u32((addr1)->addr, (netif))

/** 1 when the ones of the mask form one unbroken run from the top.
 * @param netmask the mask word (network order). @return 1 or 0. Any thread. */
ORYN_API uint8_t ip4_addr_netmask_valid(uint32_t netmask);

/** Parses dotted text as the classic socket library does (1 to 4 parts,
 * decimal, octal with a leading 0 or hex with 0x; the last part fills the
 * remaining bits).
 * @param cp the text; @param addr receives the address, may be NULL.
 * @return 1 on success, 0 for bad text. Any thread. */
ORYN_API int ip4addr_aton(const char *cp, ip4_addr_t *addr);
/** The address as dotted text in one static buffer that the next call
 * overwrites.
 * @param addr the address. @return the text. Not thread-safe; use
 *        ip4addr_ntoa_r. */
ORYN_API char *ip4addr_ntoa(const ip4_addr_t *addr);
/** Writes the address as dotted text into the caller's buffer.
 * @param addr the address; @param buf the room; @param buflen its size
 *        (IP4ADDR_STRLEN_MAX suffices).
 * @return `buf`, or NULL when the text does not fit. Any thread. */
ORYN_API char *ip4addr_ntoa_r(const ip4_addr_t *addr, char *buf, int buflen);
/** Parses dotted text (as ip4addr_aton).
 * @param cp the text.
 * @return the address in network byte order, or IPADDR_NONE for bad text.
 * Any thread. */
ORYN_API uint32_t ipaddr_addr(const char *cp);

ORYN_EXTERN_C_END

#endif
