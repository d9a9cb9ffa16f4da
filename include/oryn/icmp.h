/** @file
 * ICMP for IPv4: echo replies, and the destination-unreachable and
 * time-exceeded errors sent for IPv4 input, forwarding, reassembly and UDP. */
#ifndef ORYN_ICMP_H
#define ORYN_ICMP_H

#include "oryn/arch.h"
#include "oryn/err.h"

ORYN_EXTERN_C_BEGIN

struct pbuf;
struct netif;

/** Type, code, checksum and 4 type-dependent bytes. */
#define ICMP_HLEN 8
/** Errors and echo replies leave with this TTL. */
#define ICMP_TTL 255

/** Type echo reply. */
#define ICMP_ER 0
/** Type destination unreachable. */
#define ICMP_DUR 3
/** Type source quench. */
#define ICMP_SQ 4
/** Type redirect. */
#define ICMP_RD 5
/** Type echo. */
#define ICMP_ECHO 8
/** Type time exceeded. */
#define ICMP_TE 11
/** Type parameter problem. */
#define ICMP_PP 12
/** Type timestamp. */
#define ICMP_TS 13
/** Type timestamp reply. */
#define ICMP_TSR 14
/** Type address mask request. */
#define ICMP_AM 17
/** Type address mask reply. */
#define ICMP_AMR 18

/** Codes of destination unreachable. */
enum icmp_dur_type {
    ICMP_DUR_NET = 0,   /**< net unreachable */
    ICMP_DUR_HOST = 1,  /**< host unreachable */
    ICMP_DUR_PROTO = 2, /**< protocol unreachable */
    ICMP_DUR_PORT = 3,  /**< port unreachable */
    ICMP_DUR_FRAG = 4,  /**< fragmentation needed and DF set */
    ICMP_DUR_SR = 5     /**< source route failed */
};

/** Codes of time exceeded. */
enum icmp_te_type {
    ICMP_TE_TTL = 0, /**< TTL exceeded in transit */
    ICMP_TE_FRAG = 1 /**< fragment reassembly time exceeded */
};

/** ICMP input from IPv4 (IP header hidden, ip_data set): answers echo
 * requests to our addresses, hands errors to the transports; bad messages
 * are counted and dropped.
 * @param p the message, consumed; @param inp the receiving interface.
 * Core lock. */
ORYN_API void icmp_input(struct pbuf *p, struct netif *inp);
/** Sends destination unreachable about a datagram, quoting its header and
 * first 8 data bytes. Never about an ICMP error, a link-level broadcast or
 * multicast, a fragment other than the first or a source that is not one
 * host (RFC 1122 3.2.2); errors are rate limited.
 * @param p the offending datagram from its IPv4 header; the caller keeps it.
 * @param t the code. Core lock. */
ORYN_API void icmp_dest_unreach(struct pbuf *p, enum icmp_dur_type t);
/** Sends time exceeded about a datagram, with the rules of
 * icmp_dest_unreach.
 * @param p the offending datagram from its IPv4 header; the caller keeps it.
 * @param t the code. Core lock. */
ORYN_API void icmp_time_exceeded(struct pbuf *p, enum icmp_te_type t);

ORYN_EXTERN_C_END

#endif
