/** @file
 * BSD-style name resolution over the resolver (oryn/dns.h): gethostbyname,
 * its reentrant form and getaddrinfo, one address per answer. They block
 * the calling thread; call them from application threads only. The
 * records carry an oryn_ prefix on their tags for the reason given in
 * oryn/sockets.h; do not include the host's netdb.h in the same unit. */
#ifndef ORYN_NETDB_H
#define ORYN_NETDB_H

#include "oryn/arch.h"
#include "oryn/sockets.h"

ORYN_EXTERN_C_BEGIN

/** getaddrinfo: no such name (or no name and no service, or numeric text
 * that is not an address of the family). */
#define EAI_NONAME 200
/** getaddrinfo: the service is not a port number. */
#define EAI_SERVICE 201
/** getaddrinfo: the lookup failed (or `res` is NULL, or the name is too
 * long). */
#define EAI_FAIL 202
/** getaddrinfo: no MEMP_NETDB record free. */
#define EAI_MEMORY 203
/** getaddrinfo: ai_family is not AF_UNSPEC, AF_INET or AF_INET6. */
#define EAI_FAMILY 204
/** h_errno: the name did not resolve. */
#define HOST_NOT_FOUND 210
/** h_errno: the name has no address (not set by the stack so far). */
#define NO_DATA 211
/** h_errno: a server failure (not set by the stack so far). */
#define NO_RECOVERY 212
/** h_errno: a temporary failure (not set by the stack so far). */
#define TRY_AGAIN 213

/** Hints flag: without a node name, the any address (for bind) instead of
 * the loopback. */
#define AI_PASSIVE 0x01
/** Hints flag, accepted and ignored (ai_canonname is always the name given). */
#define AI_CANONNAME 0x02
/** Hints flag: the node name is address text; no lookup. */
#define AI_NUMERICHOST 0x04
/** Hints flag, accepted and ignored (the service is always numeric). */
#define AI_NUMERICSERV 0x08
/** Hints flag, accepted and ignored. */
#define AI_V4MAPPED 0x10
/** Hints flag, accepted and ignored. */
#define AI_ALL 0x20
/** Hints flag, accepted and ignored. */
#define AI_ADDRCONFIG 0x40

/** One address: h_addrtype AF_INET with h_length 4, or AF_INET6 with 16;
 * h_addr_list[0] points at the address bytes in network order. */
struct oryn_hostent {
    char *h_name;       /**< the name asked for */
    char **h_aliases;   /**< always empty */
    int h_addrtype;     /**< AF_INET or AF_INET6 */
    int h_length;       /**< 4 or 16 */
    char **h_addr_list; /**< the one address, then NULL */
};

/** One result of oryn_getaddrinfo: ai_addr is a struct oryn_sockaddr_in
 * (ai_addrlen 16) or a struct oryn_sockaddr_in6 (ai_addrlen 28), ready for
 * oryn_connect. */
struct oryn_addrinfo {
    int ai_flags;                  /**< 0 */
    int ai_family;                 /**< AF_INET or AF_INET6 */
    int ai_socktype;               /**< from the hints (0 without) */
    int ai_protocol;               /**< from the hints (0 without) */
    oryn_socklen_t ai_addrlen;     /**< 16 or 28 */
    struct oryn_sockaddr *ai_addr; /**< the address and port */
    char *ai_canonname;            /**< the node name given, or NULL */
    struct oryn_addrinfo *ai_next; /**< always NULL: one address per answer */
};

/** The error of the last oryn_gethostbyname; one for all threads. */
ORYN_API extern int h_errno;

/** Resolves a name (IPv4 preferred) and blocks until the answer.
 * @param name the name or address text.
 * @return static storage, overwritten by the next call; NULL with h_errno
 *         HOST_NOT_FOUND. Application threads; not thread-safe (use
 *         oryn_gethostbyname_r). */
ORYN_API struct oryn_hostent *oryn_gethostbyname(const char *name);
/** oryn_gethostbyname into the caller's storage.
 * @param name the name; @param ret the record to fill; @param buf room for
 *        the address, the lists and the name (at least strlen(name) + 52
 *        bytes); @param buflen its size; @param result receives `ret` on
 *        success, NULL otherwise; @param h_errnop receives the error, may be
 *        NULL.
 * @return 0, or -1 with *h_errnop EINVAL (NULL arguments), ERANGE (`buf` too
 *         small) or HOST_NOT_FOUND. Application threads. */
ORYN_API int oryn_gethostbyname_r(const char *name, struct oryn_hostent *ret, char *buf,
                                  size_t buflen, struct oryn_hostent **result, int *h_errnop);
/** Resolves a node and service into one record. Without a node: the loopback
 * address, or the any address with AI_PASSIVE.
 * @param nodename the name or address text, or NULL; @param servname a port
 *        number in text, or NULL (port 0); @param hints family (AF_UNSPEC
 *        prefers IPv4), socket type, protocol and flags, or NULL;
 * @param res receives the record.
 * @return 0 with one record in *res (free it with oryn_freeaddrinfo), or
 *         EAI_*. Application threads. */
ORYN_API int oryn_getaddrinfo(const char *nodename, const char *servname,
                              const struct oryn_addrinfo *hints, struct oryn_addrinfo **res);
/** Frees a record of oryn_getaddrinfo.
 * @param ai the record, or NULL. Application threads. */
ORYN_API void oryn_freeaddrinfo(struct oryn_addrinfo *ai);

ORYN_EXTERN_C_END

#endif
