/* ICMP for IPv4: echo replies, and the destination-unreachable and
 * time-exceeded errors sent for IPv4 input, forwarding, reassembly and UDP. */
#ifndef ORYN_ICMP_H
#define ORYN_ICMP_H

#include "oryn/arch.h"
#include "oryn/err.h"

ORYN_EXTERN_C_BEGIN

struct pbuf;
struct netif;

/* Type, code, checksum and 4 type-dependent bytes. */
#define ICMP_HLEN 8
/* Errors and echo replies leave with this TTL. */
#define ICMP_TTL 255

#define ICMP_ER 0   /* echo reply */
#define ICMP_DUR 3  /* destination unreachable */
#define ICMP_SQ 4   /* source quench */
#define ICMP_RD 5   /* redirect */
#define ICMP_ECHO 8 /* echo */
#define ICMP_TE 11  /* time exceeded */
#define ICMP_PP 12  /* parameter problem */
#define ICMP_TS 13  /* timestamp */
#define ICMP_TSR 14 /* timestamp reply */
#define ICMP_AM 17  /* address mask request */
#define ICMP_AMR 18 /* address mask reply */

enum icmp_dur_type {
    ICMP_DUR_NET = 0,
    ICMP_DUR_HOST = 1,
    ICMP_DUR_PROTO = 2,
    ICMP_DUR_PORT = 3,
    ICMP_DUR_FRAG = 4, /* fragmentation needed and DF set */
    ICMP_DUR_SR = 5
};

enum icmp_te_type {
    ICMP_TE_TTL = 0, /* TTL exceeded in transit */
    ICMP_TE_FRAG = 1 /* fragment reassembly time exceeded */
};

/* Called by IPv4 input with the IP header hidden and ip_data set;
 * consumes the packet. */
ORYN_API void icmp_input(struct pbuf *p, struct netif *inp);
/* `p` starts at the offending datagram's IPv4 header; the caller keeps it. */
ORYN_API void icmp_dest_unreach(struct pbuf *p, enum icmp_dur_type t);
ORYN_API void icmp_time_exceeded(struct pbuf *p, enum icmp_te_type t);

ORYN_EXTERN_C_END

#endif
