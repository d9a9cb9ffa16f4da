/** @file
 * The DNS resolver: host names to one IPv4 or IPv6 address through up to
 * two configured servers (RFC 1035 over UDP port 53), with a small cache,
 * merged requests and a random source port and identifier per query.
 * Everything here runs under the core lock; callbacks run in the core. */
#ifndef ORYN_DNS_H
#define ORYN_DNS_H

#include "oryn/arch.h"
#include "oryn/err.h"
#include "oryn/ip_addr.h"

ORYN_EXTERN_C_BEGIN

/** Configured servers at most. */
#define DNS_MAX_SERVERS 2
/** Entries of the name table (cached answers and lookups under way). */
#define DNS_TABLE_SIZE 4
/** Callers waiting on lookups at once (requests for one name are merged). */
#define DNS_MAX_REQUESTS 4
/** UDP blocks with random source ports used for queries. */
#define DNS_MAX_SOURCE_PORTS 4
/** Longest name, with its terminator. */
#define DNS_MAX_NAME_LENGTH 256
/** UDP port of the servers. */
#define DNS_SERVER_PORT 53

/** Lookup preference: IPv4 only. */
#define DNS_FAMILY_V4 0
/** IPv6 only. */
#define DNS_FAMILY_V6 1
/** IPv4 first, IPv6 when there is no IPv4 answer. */
#define DNS_FAMILY_V4_V6 2
/** IPv6 first, IPv4 when there is no IPv6 answer. */
#define DNS_FAMILY_V6_V4 3

/** Name table entry state: unused. */
#define DNS_ENTRY_FREE 0
/** A lookup about to be sent. */
#define DNS_ENTRY_NEW 1
/** A query sent, waiting for the answer. */
#define DNS_ENTRY_ASKING 2
/** An answer held until its TTL runs out. */
#define DNS_ENTRY_DONE 3

/** A lookup's result: the address, or NULL when the name did not resolve.
 * Core thread, core lock held. */
typedef void (*dns_found_callback)(const char *name, const ip_addr_t *ipaddr, void *callback_arg);

/** 224.0.0.251, the multicast DNS group. */
ORYN_API extern const ip_addr_t dns_mquery_v4group;
/** ff02::fb, the multicast DNS group. */
ORYN_API extern const ip_addr_t dns_mquery_v6group;

/** Clears the resolver; the library takes server 0 from ip4.nameserver.
 * Called by the stack's start; core lock. */
ORYN_API void dns_init(void);
/** Retries, server fail-over, time-outs and TTL ageing; once a second. Core
 * lock. */
ORYN_API void dns_tmr(void);
/** Sets a server (DHCP does so from a lease).
 * @param numdns 0 or 1 (above 1: ignored); @param dnsserver the address,
 *        NULL unsets it. Core lock. */
ORYN_API void dns_setserver(uint8_t numdns, const ip_addr_t *dnsserver);
/** A configured server.
 * @param numdns 0 or 1.
 * @return never NULL: an unset server or an index above 1 gives the all-zero
 *         address. Core lock. */
ORYN_API const ip_addr_t *dns_getserver(uint8_t numdns);
/** dns_gethostbyname_addrtype with DNS_FAMILY_V4_V6.
 * @param hostname the name; @param addr receives a known address;
 * @param found the callback for a later answer; @param callback_arg its
 *        argument.
 * @return as dns_gethostbyname_addrtype. Core lock. */
ORYN_API err_t dns_gethostbyname(const char *hostname, ip_addr_t *addr, dns_found_callback found,
                                 void *callback_arg);
/** Resolves a name: address text and cached answers at once, else a query.
 * @param hostname the name (not empty, shorter than DNS_MAX_NAME_LENGTH);
 * @param addr receives the address when it is known now; @param found called
 *        later with the answer; @param callback_arg its argument;
 * @param dns_addrtype a DNS_FAMILY_* preference.
 * @return ERR_OK with *addr filled; ERR_PROGRESS when `found` will be called;
 *         ERR_ARG (bad arguments or name, or no callback), ERR_VAL (no server
 *         set), ERR_NOMEM (no table entry, request slot or UDP block).
 *         Core lock. */
ORYN_API err_t dns_gethostbyname_addrtype(const char *hostname, ip_addr_t *addr,
                                          dns_found_callback found, void *callback_arg,
                                          uint8_t dns_addrtype);

ORYN_EXTERN_C_END

#endif
