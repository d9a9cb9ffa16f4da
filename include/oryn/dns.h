/* The DNS resolver: host names to one IPv4 or IPv6 address through up to
 * two configured servers (RFC 1035 over UDP port 53), with a small cache,
 * merged requests and a random source port and identifier per query.
 * Everything here runs under the core lock; callbacks run in the core. */
#ifndef ORYN_DNS_H
#define ORYN_DNS_H

#include "oryn/arch.h"
#include "oryn/err.h"
#include "oryn/ip_addr.h"

ORYN_EXTERN_C_BEGIN

#define DNS_MAX_SERVERS 2
#define DNS_TABLE_SIZE 4
#define DNS_MAX_REQUESTS 4
#define DNS_MAX_SOURCE_PORTS 4
#define DNS_MAX_NAME_LENGTH 256
#define DNS_SERVER_PORT 53

/* Address-family preference of a lookup. */
#define DNS_FAMILY_V4 0
#define DNS_FAMILY_V6 1
#define DNS_FAMILY_V4_V6 2 /* IPv4 first, IPv6 when there is no IPv4 answer */
#define DNS_FAMILY_V6_V4 3

/* State of a dns_table entry. */
#define DNS_ENTRY_FREE 0
#define DNS_ENTRY_NEW 1
#define DNS_ENTRY_ASKING 2
#define DNS_ENTRY_DONE 3

/* A lookup's result: the address, or NULL when the name did not resolve. */
typedef void (*dns_found_callback)(const char *name, const ip_addr_t *ipaddr, void *callback_arg);

ORYN_API extern const ip_addr_t dns_mquery_v4group; /* 224.0.0.251 */
ORYN_API extern const ip_addr_t dns_mquery_v6group; /* ff02::fb */

ORYN_API void dns_init(void);
ORYN_API void dns_tmr(void);
/* Server 0 or 1; NULL unsets it, an index above 1 is ignored. */
ORYN_API void dns_setserver(uint8_t numdns, const ip_addr_t *dnsserver);
/* Never NULL: an unset server or an index above 1 gives the all-zero address. */
ORYN_API const ip_addr_t *dns_getserver(uint8_t numdns);
/* ERR_OK with *addr filled when known now; ERR_PROGRESS when `found` will
 * be called later; ERR_ARG, ERR_VAL or ERR_NOMEM without a callback. */
ORYN_API err_t dns_gethostbyname(const char *hostname, ip_addr_t *addr, dns_found_callback found,
                                 void *callback_arg);
ORYN_API err_t dns_gethostbyname_addrtype(const char *hostname, ip_addr_t *addr,
                                          dns_found_callback found, void *callback_arg,
                                          uint8_t dns_addrtype);

ORYN_EXTERN_C_END

#endif
