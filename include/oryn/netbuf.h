/* Datagram buffers: one datagram (a pbuf chain the netbuf owns) with the
 * remote address and port, as the connection API hands it to and takes it
 * from applications, plus a cursor for walking the chain piece by piece. */
#ifndef ORYN_NETBUF_H
#define ORYN_NETBUF_H

#include "oryn/arch.h"
#include "oryn/err.h"
#include "oryn/ip_addr.h"
#include "oryn/pbuf.h"

ORYN_EXTERN_C_BEGIN

/* An element of MEMP_NETBUF; zero-filled when created. */
struct netbuf {
    struct pbuf *p;   /* the datagram; NULL when empty */
    struct pbuf *ptr; /* cursor: the chain element netbuf_data reports */
    ip_addr_t addr;   /* remote address: source when received, destination to send */
    uint16_t port;    /* remote port in host order; raw IP: the protocol number */
#if ORYN_SELFCHECK
    ip_addr_t toaddr; /* destination of a received datagram (NCF_PKTINFO) */
#endif
};

ORYN_API struct netbuf *netbuf_new(void);
ORYN_API void netbuf_delete(struct netbuf *buf);
ORYN_API void *netbuf_alloc(struct netbuf *buf, uint16_t size);
ORYN_API void netbuf_free(struct netbuf *buf);
ORYN_API err_t netbuf_ref(struct netbuf *buf, const void *dataptr, uint16_t size);
ORYN_API void netbuf_chain(struct netbuf *head, struct netbuf *tail);
ORYN_API err_t netbuf_data(struct netbuf *buf, void **dataptr, uint16_t *len);
ORYN_API int8_t netbuf_next(struct netbuf *buf);
ORYN_API void netbuf_first(struct netbuf *buf);

#define netbuf_len(buf) ((buf)->p->tot_len)
#define netbuf_fromaddr(buf) (&((buf)->addr))
#define netbuf_fromport(buf) ((buf)->port)
#define netbuf_set_fromaddr(buf, fromaddr) ((buf)->addr = *(fromaddr))
#define netbuf_copy_partial(buf, dataptr, len, offset)                                             \
    pbuf_copy_partial((buf)->p, (dataptr), (len), (offset))
#define netbuf_copy(buf, dataptr, len) netbuf_copy_partial(buf, dataptr, len, 0)
#define netbuf_take(buf, dataptr, len) pbuf_take((buf)->p, dataptr, len)

ORYN_EXTERN_C_END

#endif
