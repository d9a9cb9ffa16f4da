/* IPv4 header layout: offsets, flag bits and protocol numbers. The header
 * record is bytes only (alignment 1); the stack reads it through its wire
 * helpers, never through a cast of the fields. */
#ifndef ORYN_PROT_IP4_H
#define ORYN_PROT_IP4_H

#include "oryn/arch.h"

ORYN_EXTERN_C_BEGIN

#define IP_HLEN 20     /* header without options */
#define IP_HLEN_MAX 60 /* 15 words */

/* Field offsets */
#define IP_HDR_OFF_VHL 0
#define IP_HDR_OFF_TOS 1
#define IP_HDR_OFF_LEN 2
#define IP_HDR_OFF_ID 4
#define IP_HDR_OFF_OFFSET 6
#define IP_HDR_OFF_TTL 8
#define IP_HDR_OFF_PROTO 9
#define IP_HDR_OFF_CHKSUM 10
#define IP_HDR_OFF_SRC 12
#define IP_HDR_OFF_DEST 16

/* Flags and offset of the 16-bit field at offset 6 */
#define IP_RF 0x8000U
#define IP_DF 0x4000U
#define IP_MF 0x2000U
#define IP_OFFMASK 0x1fffU

#define IP_PROTO_ICMP 1
#define IP_PROTO_IGMP 2
#define IP_PROTO_TCP 6
#define IP_PROTO_UDP 17
#define IP_PROTO_UDPLITE 136

/* The 20-byte header as it lies on the wire, network byte order. */
struct ip_hdr {
    uint8_t v_hl; /* version (high 4 bits), header length in words (low 4) */
    uint8_t tos;
    uint8_t len[2]; /* total length */
    uint8_t id[2];
    uint8_t offset[2]; /* flags and fragment offset in 8-byte units */
    uint8_t ttl;
    uint8_t proto;
    uint8_t chksum[2];
    uint8_t src[4];
    uint8_t dest[4];
};

ORYN_EXTERN_C_END

#endif
