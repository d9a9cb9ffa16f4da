/* IPv4 addresses: the one-word record, class tests on the stored (network
 * order) form, netmask and broadcast checks, and text conversion. */
#ifndef ORYN_IP4_ADDR_H
#define ORYN_IP4_ADDR_H

#include "oryn/arch.h"
#include "oryn/def.h"

ORYN_EXTERN_C_BEGIN

/* One 32-bit word in network byte order: the first octet is the
 * lowest-addressed byte. */
typedef struct ip4_addr {
    uint32_t addr;
} ip4_addr_t;

struct netif;

/* Well-known words, in host order (convert with PP_HTONL before storing). */
#define IPADDR_NONE ((uint32_t)0xffffffffUL)
#define IPADDR_LOOPBACK ((uint32_t)0x7f000001UL)
#define IPADDR_ANY ((uint32_t)0x00000000UL)
#define IPADDR_BROADCAST ((uint32_t)0xffffffffUL)

/* "255.255.255.255" and its terminator. */
#define IP4ADDR_STRLEN_MAX 16

/* Builds an address from its four octets, first octet first. */
#define IP4_ADDR(ipaddr, a, b, c, d)                                                               \
    (ipaddr)->addr = PP_HTONL((((uint32_t)((a)&0xff)) << 24) | (((uint32_t)((b)&0xff)) << 16) |    \
                              (((uint32_t)((c)&0xff)) << 8) | ((uint32_t)((d)&0xff)))
#define IP4_ADDR_INIT_BYTES(a, b, c, d)                                                            \
    {                                                                                              \
        PP_HTONL((((uint32_t)((a)&0xff)) << 24) | (((uint32_t)((b)&0xff)) << 16) |                 \
                 (((uint32_t)((c)&0xff)) << 8) | ((uint32_t)((d)&0xff)))                           \
    }

/* Octets 1..4 of an address (1 is the first on the wire). */
#define ip4_addr1(ipaddr) (((const uint8_t *)(&(ipaddr)->addr))[0])
#define ip4_addr2(ipaddr) (((const uint8_t *)(&(ipaddr)->addr))[1])
#define ip4_addr3(ipaddr) (((const uint8_t *)(&(ipaddr)->addr))[2])
#define ip4_addr4(ipaddr) (((const uint8_t *)(&(ipaddr)->addr))[3])
/* The same as 16-bit values, for "%hu" in traces. */
#define ip4_addr1_16(ipaddr) ((uint16_t)ip4_addr1(ipaddr))
#define ip4_addr2_16(ipaddr) ((uint16_t)ip4_addr2(ipaddr))
#define ip4_addr3_16(ipaddr) ((uint16_t)ip4_addr3(ipaddr))
#define ip4_addr4_16(ipaddr) ((uint16_t)ip4_addr4(ipaddr))
/* Arguments for a "%hu.%hu.%hu.%hu" trace; a missing address prints 0. */
#define ip4_addr1_16_val(a) ((uint16_t)(((a).addr) & 0xff))
#define ip4_addr2_16_val(a) ((uint16_t)(((a).addr >> 8) & 0xff))
#define ip4_addr3_16_val(a) ((uint16_t)(((a).addr >> 16) & 0xff))
#define ip4_addr4_16_val(a) ((uint16_t)(((a).addr >> 24) & 0xff))

#define ip4_addr_get_u32(src_ipaddr) ((src_ipaddr)->addr)
#define ip4_addr_set_u32(dest_ipaddr, src_u32) ((dest_ipaddr)->addr = (src_u32))
#define ip4_addr_copy(dest, src) ((dest).addr = (src).addr)
#define ip4_addr_set(dest, src) ((dest)->addr = ((src) == NULL ? 0 : (src)->addr))
#define ip4_addr_set_zero(ipaddr) ((ipaddr)->addr = 0)
#define ip4_addr_set_any(ipaddr) ((ipaddr)->addr = PP_HTONL(IPADDR_ANY))
#define ip4_addr_set_loopback(ipaddr) ((ipaddr)->addr = PP_HTONL(IPADDR_LOOPBACK))
#define ip4_addr_get_network(target, host, netmask)                                                \
    ((target)->addr = ((host)->addr) & ((netmask)->addr))

/* Same subnet: both addresses agree under the mask. */
#define ip4_addr_netcmp(addr1, addr2, mask)                                                        \
    (((addr1)->addr & (mask)->addr) == ((addr2)->addr & (mask)->addr))
#define ip4_addr_cmp(addr1, addr2) ((addr1)->addr == (addr2)->addr)

/* Address classes, on the stored form. */
#define ip4_addr_isany_val(addr1) ((addr1).addr == IPADDR_ANY)
#define ip4_addr_isany(addr1) ((addr1) == NULL || ip4_addr_isany_val(*(addr1)))
#define ip4_addr_islimitedbroadcast(addr1) ((addr1)->addr == PP_HTONL(IPADDR_BROADCAST))
#define ip4_addr_isloopback(addr1)                                                                 \
    (((addr1)->addr & PP_HTONL(0xff000000UL)) == PP_HTONL(0x7f000000UL))
#define ip4_addr_ismulticast(addr1)                                                                \
    (((addr1)->addr & PP_HTONL(0xf0000000UL)) == PP_HTONL(0xe0000000UL))
#define ip4_addr_islinklocal(addr1)                                                                \
    (((addr1)->addr & PP_HTONL(0xffff0000UL)) == PP_HTONL(0xa9fe0000UL))
/* Above 239.255.255.255: the reserved range and the limited broadcast. */
#define ip4_addr_isabovemulticast(addr1) (oryn_ntohl((addr1)->addr) > 0xefffffffUL)
#define ip4_addr_isallsystems(addr1) ((addr1)->addr == PP_HTONL(0xe0000001UL))

/* Broadcast for this interface: 0.0.0.0, 255.255.255.255, or the directed
 * broadcast of its subnet when it can broadcast. */
ORYN_API uint8_t ip4_addr_isbroadcast_u32(uint32_t addr, const struct netif *netif);
#define ip4_addr_isbroadcast(addr1, netif) ip4_addr_isbroadcast_u32((addr1)->addr, (netif))

/* 1 when the ones of the mask form one unbroken run from the top. */
ORYN_API uint8_t ip4_addr_netmask_valid(uint32_t netmask);

/* Text conversion. ip4addr_aton returns 1 on success, 0 for bad text; the
 * out-parameter may be NULL. ip4addr_ntoa writes into one static buffer
 * that the next call overwrites; ip4addr_ntoa_r returns NULL when the text
 * does not fit the caller's buffer. */
ORYN_API int ip4addr_aton(const char *cp, ip4_addr_t *addr);
ORYN_API char *ip4addr_ntoa(const ip4_addr_t *addr);
ORYN_API char *ip4addr_ntoa_r(const ip4_addr_t *addr, char *buf, int buflen);
/* The address in network byte order, or IPADDR_NONE for bad text. */
ORYN_API uint32_t ipaddr_addr(const char *cp);

ORYN_EXTERN_C_END

#endif
