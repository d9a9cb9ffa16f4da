/** @file
 * The Internet checksum (RFC 1071) over flat memory, over pbuf chains and
 * over a chain plus the IPv4 or IPv6 pseudo-header. Sums are taken over the
 * data as it lies in memory; the 16-bit result stored the same way is the
 * checksum in network byte order. */
#ifndef ORYN_INET_CHKSUM_H
#define ORYN_INET_CHKSUM_H

#include "oryn/arch.h"
#include "oryn/ip4_addr.h"
#include "oryn/ip6_addr.h"
#include "oryn/ip_addr.h"
#include "oryn/pbuf.h"

ORYN_EXTERN_C_BEGIN

/** Folded 16-bit one's-complement sum of `len` bytes, not complemented.
 * @param dataptr the bytes; @param len their count. @return the sum.
 * Any thread. */
ORYN_API uint16_t oryn_standard_chksum(const void *dataptr, int len);
/** Complement of the sum: the value to store in a header; 0 when verifying a
 * correct header that includes its checksum field.
 * @param dataptr the bytes; @param len their count. @return the checksum.
 * Any thread. */
ORYN_API uint16_t inet_chksum(const void *dataptr, uint16_t len);
/** Complement of the sum over every byte of a chain.
 * @param p the chain. @return the checksum. Any thread. */
ORYN_API uint16_t inet_chksum_pbuf(struct pbuf *p);

/** Transport checksum over the chain and the IPv4 pseudo-header; `proto_len`
 * is the full transport length and, like `proto`, in host byte order.
 * @param p the transport header and data; @param proto the protocol;
 * @param proto_len the length; @param src, dest the addresses.
 * @return the checksum. Any thread. */
ORYN_API uint16_t inet_chksum_pseudo(struct pbuf *p, uint8_t proto, uint16_t proto_len,
                                     const ip4_addr_t *src, const ip4_addr_t *dest);
/** inet_chksum_pseudo over the first `chksum_len` bytes only (UDP-Lite).
 * @param p the data; @param proto the protocol; @param proto_len the full
 *        length; @param chksum_len the covered bytes; @param src, dest the
 *        addresses. @return the checksum. Any thread. */
ORYN_API uint16_t inet_chksum_pseudo_partial(struct pbuf *p, uint8_t proto, uint16_t proto_len,
                                             uint16_t chksum_len, const ip4_addr_t *src,
                                             const ip4_addr_t *dest);
/** Transport checksum with the IPv6 pseudo-header.
 * @param p the data; @param proto the next header; @param proto_len the
 *        length; @param src, dest the addresses. @return the checksum.
 * Any thread. */
ORYN_API uint16_t ip6_chksum_pseudo(struct pbuf *p, uint8_t proto, uint16_t proto_len,
                                    const ip6_addr_t *src, const ip6_addr_t *dest);
/** ip6_chksum_pseudo over the first `chksum_len` bytes only.
 * @param p the data; @param proto the next header; @param proto_len the full
 *        length; @param chksum_len the covered bytes; @param src, dest the
 *        addresses. @return the checksum. Any thread. */
ORYN_API uint16_t ip6_chksum_pseudo_partial(struct pbuf *p, uint8_t proto, uint16_t proto_len,
                                            uint16_t chksum_len, const ip6_addr_t *src,
                                            const ip6_addr_t *dest);
/** Dispatch on the type of `dest`: IPv6 uses the IPv6 form, anything else
 * the IPv4 form.
 * @param p the data; @param proto the protocol; @param proto_len the length;
 * @param src, dest the addresses. @return the checksum. Any thread. */
ORYN_API uint16_t ip_chksum_pseudo(struct pbuf *p, uint8_t proto, uint16_t proto_len,
                                   const ip_addr_t *src, const ip_addr_t *dest);
/** ip_chksum_pseudo over the first `chksum_len` bytes only.
 * @param p the data; @param proto the protocol; @param proto_len the full
 *        length; @param chksum_len the covered bytes; @param src, dest the
 *        addresses. @return the checksum. Any thread. */
ORYN_API uint16_t ip_chksum_pseudo_partial(struct pbuf *p, uint8_t proto, uint16_t proto_len,
                                           uint16_t chksum_len, const ip_addr_t *src,
                                           const ip_addr_t *dest);

#if ORYN_CHECKSUM_ON_COPY
/** Copies `len` bytes and returns oryn_standard_chksum of the copy.
 * @param dst the target; @param src the bytes; @param len their count.
 * @return the sum. Any thread. */
ORYN_API uint16_t checksum_copy(void *dst, const void *src, uint16_t len);
#endif

ORYN_EXTERN_C_END

#endif
