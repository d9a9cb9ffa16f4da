// Datagram buffers: a netbuf owns one pbuf chain and carries the remote
// address and port of the datagram; `ptr` is a cursor over the chain for
// applications that read a datagram piece by piece.
#include "oryn/netbuf.h"

#include "core/memp_pool.hpp"
#include "oryn/debug.h"
#include "oryn/memp.h"
#include "oryn/pbuf.h"

namespace {

void release_chain(netbuf *buf) {
    if (buf->p != nullptr) pbuf_free(buf->p);
    buf->p = nullptr;
    buf->ptr = nullptr;
}

} // namespace

extern "C" {

struct netbuf *netbuf_new(void) {
    auto *buf = static_cast<netbuf *>(memp_malloc(MEMP_NETBUF));
    if (buf != nullptr) *buf = netbuf{}; // address 0.0.0.0 (IPv4), port 0
    return buf;
}

void netbuf_delete(struct netbuf *buf) {
    if (buf == nullptr) return;
    release_chain(buf);
    memp_free(MEMP_NETBUF, buf);
}

void *netbuf_alloc(struct netbuf *buf, uint16_t size) {
    ORYN_ERROR("netbuf_alloc: invalid buf", buf != nullptr, return nullptr);
    release_chain(buf);
    buf->p = pbuf_alloc(PBUF_LAYER_TRANSPORT, size, PBUF_HEAP);
    if (buf->p == nullptr) return nullptr;
    ORYN_ASSERT("check that first pbuf can hold size", buf->p->len >= size);
    buf->ptr = buf->p;
    return buf->p->payload;
}

void netbuf_free(struct netbuf *buf) {
    ORYN_ERROR("netbuf_free: invalid buf", buf != nullptr, return );
    release_chain(buf);
}

err_t netbuf_ref(struct netbuf *buf, const void *dataptr, uint16_t size) {
    ORYN_ERROR("netbuf_ref: invalid buf", buf != nullptr, return ERR_ARG);
    release_chain(buf);
    // The stack never writes through a reference pbuf it sends.
    buf->p = pbuf_alloc_reference(const_cast<void *>(dataptr), size, PBUF_REF);
    if (buf->p == nullptr) return ERR_NOMEM;
    buf->ptr = buf->p;
    return ERR_OK;
}

void netbuf_chain(struct netbuf *head, struct netbuf *tail) {
    ORYN_ERROR("netbuf_chain: invalid head", head != nullptr, return );
    ORYN_ERROR("netbuf_chain: invalid tail", tail != nullptr, return );
    if (head->p == nullptr) {
        head->p = tail->p;
    } else if (tail->p != nullptr) {
        pbuf_cat(head->p, tail->p);
    }
    head->ptr = head->p;
    tail->p = nullptr; // the chain belongs to the head now
    tail->ptr = nullptr;
    memp_free(MEMP_NETBUF, tail);
}

err_t netbuf_data(struct netbuf *buf, void **dataptr, uint16_t *len) {
    ORYN_ERROR("netbuf_data: invalid buf", buf != nullptr, return ERR_ARG);
    ORYN_ERROR("netbuf_data: invalid dataptr", dataptr != nullptr, return ERR_ARG);
    ORYN_ERROR("netbuf_data: invalid len", len != nullptr, return ERR_ARG);
    if (buf->ptr == nullptr) return ERR_BUFFER;
    *dataptr = buf->ptr->payload;
    *len = buf->ptr->len;
    return ERR_OK;
}

int8_t netbuf_next(struct netbuf *buf) {
    ORYN_ERROR("netbuf_next: invalid buf", buf != nullptr, return -1);
    if (buf->ptr == nullptr || buf->ptr->next == nullptr) return -1;
    buf->ptr = buf->ptr->next;
    return buf->ptr->next == nullptr ? 1 : 0;
}

void netbuf_first(struct netbuf *buf) {
    ORYN_ERROR("netbuf_first: invalid buf", buf != nullptr, return );
    buf->ptr = buf->p;
}

} // extern "C"

ORYN_MEMPOOL_DEFINE(NETBUF, sizeof(struct netbuf))
