/** @file
 * Datagram buffers: one datagram (a pbuf chain the netbuf owns) with the
 * remote address and port, as the connection API hands it to and takes it
 * from applications, plus a cursor for walking the chain piece by piece.
 *
 * Threads: a netbuf belongs to one thread at a time; these calls take no
 * lock (the pools are safe from any thread). An argument check that fails
 * stops the process in the library (a NULL buffer where one is needed). */
#ifndef ORYN_NETBUF_H
#define ORYN_NETBUF_H

#include "oryn/arch.h"
#include "oryn/err.h"
#include "oryn/ip_addr.h"
#include "oryn/pbuf.h"

ORYN_EXTERN_C_BEGIN

/** An element of MEMP_NETBUF; zero-filled when created. */
struct netbuf {
    struct pbuf *p;   /**< the datagram; NULL when empty */
    struct pbuf *ptr; /**< cursor: the chain element netbuf_data reports */
    ip_addr_t addr;   /**< remote address: source when received, destination to send */
    uint16_t port;    /**< remote port in host order; raw IP: the protocol number */
#if ORYN_SELFCHECK
    ip_addr_t toaddr; /**< destination of a received datagram (NCF_PKTINFO) */
#endif
};

/** A new, empty datagram buffer (address 0.0.0.0, port 0).
 * @return the buffer, or NULL when MEMP_NETBUF is exhausted. */
ORYN_API struct netbuf *netbuf_new(void);

/** Frees the buffer and the datagram it holds.
 * @param buf the buffer; NULL does nothing. */
ORYN_API void netbuf_delete(struct netbuf *buf);

/** Gives the buffer a fresh datagram of `size` bytes in one piece (with
 * room for the headers in front), releasing the one it held.
 * @param buf the buffer; @param size the payload length.
 * @return the payload to fill, or NULL when no memory is left. */
ORYN_API void *netbuf_alloc(struct netbuf *buf, uint16_t size);

/** Releases the datagram the buffer holds; the buffer stays, empty.
 * @param buf the buffer. */
ORYN_API void netbuf_free(struct netbuf *buf);

/** Makes the buffer's datagram refer to the caller's bytes without a copy,
 * releasing the one it held; the bytes must stay valid and unchanged until
 * the datagram is sent and the buffer freed.
 * @param buf the buffer; @param dataptr the bytes; @param size their length.
 * @return ERR_OK, or ERR_NOMEM (the buffer is then empty). */
ORYN_API err_t netbuf_ref(struct netbuf *buf, const void *dataptr, uint16_t size);

/** Appends `tail`'s datagram to `head`'s and frees `tail`.
 * @param head the buffer that keeps both; @param tail freed by the call. */
ORYN_API void netbuf_chain(struct netbuf *head, struct netbuf *tail);

/** The piece of the datagram the cursor is at.
 * @param buf the buffer; @param dataptr receives the piece's bytes;
 * @param len receives its length.
 * @return ERR_OK, or ERR_BUFFER when the buffer holds nothing (ERR_ARG for
 *         a NULL argument in the self-check configuration). */
ORYN_API err_t netbuf_data(struct netbuf *buf, void **dataptr, uint16_t *len);

/** Moves the cursor to the next piece of the datagram.
 * @param buf the buffer.
 * @return 0 when moved, 1 when moved to the last piece, -1 when already at
 *         the last piece (or empty): the cursor stays. */
ORYN_API int8_t netbuf_next(struct netbuf *buf);

/** Moves the cursor back to the first piece.
 * @param buf the buffer. */
ORYN_API void netbuf_first(struct netbuf *buf);

/** The datagram's length in bytes (the buffer must hold one). */
#define netbuf_len(buf) ((buf)->p->tot_len)
/** The remote address: the source of a received datagram. */
#define netbuf_fromaddr(buf) (&((buf)->addr))
/** The remote port (host order): the source port of a received datagram. */
#define netbuf_fromport(buf) ((buf)->port)
/** Sets the remote address. */
#define netbuf_set_fromaddr(buf, fromaddr) ((buf)->addr = *(fromaddr))
/** Copies at most `len` bytes from `offset` on to `dataptr`; the count copied. */
#define netbuf_copy_partial(buf, dataptr, len, offset)                                             \
    pbuf_copy_partial((buf)->p, (dataptr), (len), (offset))
/** Copies at most `len` bytes from the start to `dataptr`; the count copied. */
#define netbuf_copy(buf, dataptr, len) netbuf_copy_partial(buf, dataptr, len, 0)
/** Copies `len` bytes into the datagram from the start; ERR_OK. A datagram
 * shorter than `len` is a misuse (the library stops; the self-check
 * configuration returns ERR_NOMEM). */
#define netbuf_take(buf, dataptr, len) pbuf_take((buf)->p, dataptr, len)

ORYN_EXTERN_C_END

#endif
