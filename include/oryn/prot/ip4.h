/** @file
 * IPv4 header layout: offsets, flag bits and protocol numbers. The header
 * record is bytes only (alignment 1); the stack reads it through its wire
 * helpers, never through a cast of the fields. */
#ifndef ORYN_PROT_IP4_H
#define ORYN_PROT_IP4_H

#include "oryn/arch.h"

ORYN_EXTERN_C_BEGIN

/** IPv4 header without options. */
#define IP_HLEN 20
/** The longest IPv4 header (15 words). */
#define IP_HLEN_MAX 60

/** Offset of version and header length. */
#define IP_HDR_OFF_VHL 0
/** Offset of the type of service. */
#define IP_HDR_OFF_TOS 1
/** Offset of the total length. */
#define IP_HDR_OFF_LEN 2
/** Offset of the identification. */
#define IP_HDR_OFF_ID 4
/** Offset of flags and fragment offset. */
#define IP_HDR_OFF_OFFSET 6
/** Offset of the time to live. */
#define IP_HDR_OFF_TTL 8
/** Offset of the protocol. */
#define IP_HDR_OFF_PROTO 9
/** Offset of the header checksum. */
#define IP_HDR_OFF_CHKSUM 10
/** Offset of the source address. */
#define IP_HDR_OFF_SRC 12
/** Offset of the destination address. */
#define IP_HDR_OFF_DEST 16

/** Reserved flag of the 16-bit field at offset 6. */
#define IP_RF 0x8000U
/** Don't-fragment flag. */
#define IP_DF 0x4000U
/** More-fragments flag. */
#define IP_MF 0x2000U
/** Fragment offset bits (in 8-byte units). */
#define IP_OFFMASK 0x1fffU

/** Protocol number of ICMP. */
#define IP_PROTO_ICMP 1
/** Protocol number of IGMP. */
#define IP_PROTO_IGMP 2
/** Protocol number of TCP. */
#define IP_PROTO_TCP 6
/** Protocol number of UDP. */
#define IP_PROTO_UDP 17
/** Protocol number of UDP-Lite. */
#define IP_PROTO_UDPLITE 136

/** The 20-byte header as it lies on the wire, network byte order. */
struct ip_hdr {
    uint8_t v_hl;      /**< version (high 4 bits), header length in words (low 4) */
    uint8_t tos;       /**< type of service */
    uint8_t len[2];    /**< total length */
    uint8_t id[2];     /**< identification */
    uint8_t offset[2]; /**< flags and fragment offset in 8-byte units */
    uint8_t ttl;       /**< time to live */
    uint8_t proto;     /**< protocol */
    uint8_t chksum[2]; /**< header checksum */
    uint8_t src[4];    /**< source address */
    uint8_t dest[4];   /**< destination address */
};

ORYN_EXTERN_C_END

#endif
