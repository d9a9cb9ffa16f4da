/* BSD-style name resolution over the resolver (oryn/dns.h): gethostbyname,
 * its reentrant form and getaddrinfo, one address per answer. They block
 * the calling thread; call them from application threads only. The
 * records carry an oryn_ prefix on their tags for the reason given in
 * oryn/sockets.h; do not include the host's netdb.h in the same unit. */
#ifndef ORYN_NETDB_H
#define ORYN_NETDB_H

#include "oryn/arch.h"
#include "oryn/sockets.h"

ORYN_EXTERN_C_BEGIN

/* getaddrinfo results */
#define EAI_NONAME 200
#define EAI_SERVICE 201
#define EAI_FAIL 202
#define EAI_MEMORY 203
#define EAI_FAMILY 204
/* h_errno and the error of oryn_gethostbyname_r (besides EINVAL, ERANGE) */
#define HOST_NOT_FOUND 210
#define NO_DATA 211
#define NO_RECOVERY 212
#define TRY_AGAIN 213

/* Hints flags; only AI_PASSIVE and AI_NUMERICHOST change anything. */
#define AI_PASSIVE 0x01
#define AI_CANONNAME 0x02
#define AI_NUMERICHOST 0x04
#define AI_NUMERICSERV 0x08
#define AI_V4MAPPED 0x10
#define AI_ALL 0x20
#define AI_ADDRCONFIG 0x40

/* One address: h_addrtype AF_INET with h_length 4, or AF_INET6 with 16;
 * h_addr_list[0] points at the address bytes in network order. */
struct oryn_hostent {
    char *h_name;
    char **h_aliases; /* always empty */
    int h_addrtype;
    int h_length;
    char **h_addr_list;
};

/* ai_addr is a struct oryn_sockaddr_in (ai_addrlen 16) or a struct
 * oryn_sockaddr_in6 (ai_addrlen 28), ready for oryn_connect. */
struct oryn_addrinfo {
    int ai_flags;
    int ai_family;
    int ai_socktype;
    int ai_protocol;
    oryn_socklen_t ai_addrlen;
    struct oryn_sockaddr *ai_addr;
    char *ai_canonname;
    struct oryn_addrinfo *ai_next;
};

/* The error of the last oryn_gethostbyname; one for all threads. */
ORYN_API extern int h_errno;

/* Static storage, overwritten by the next call; NULL with h_errno. */
ORYN_API struct oryn_hostent *oryn_gethostbyname(const char *name);
/* Fills `ret` and `buf` (at least strlen(name) + 52 bytes); 0, or -1 with
 * *h_errnop (if given) EINVAL, ERANGE or HOST_NOT_FOUND. */
ORYN_API int oryn_gethostbyname_r(const char *name, struct oryn_hostent *ret, char *buf,
                                  size_t buflen, struct oryn_hostent **result, int *h_errnop);
/* 0 with one record in *res (free it with oryn_freeaddrinfo), or EAI_*. */
ORYN_API int oryn_getaddrinfo(const char *nodename, const char *servname,
                              const struct oryn_addrinfo *hints, struct oryn_addrinfo **res);
ORYN_API void oryn_freeaddrinfo(struct oryn_addrinfo *ai);

ORYN_EXTERN_C_END

#endif
