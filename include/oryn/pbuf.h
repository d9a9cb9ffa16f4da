/* Packet buffers: a small record pointing at a stretch of packet data.
 * Packets longer than one buffer are chains linked through `next`; several
 * packets linked the same way form a queue. Headers are added and stripped
 * by moving `payload` inside the space reserved in front of it. */
#ifndef ORYN_PBUF_H
#define ORYN_PBUF_H

#include "oryn/arch.h"
#include "oryn/err.h"

ORYN_EXTERN_C_BEGIN

/* Header lengths the reservations are built from. The library keeps 2 more
 * bytes in front of the Ethernet header than the self-check configuration. */
#define PBUF_TRANSPORT_HLEN 20
#define PBUF_IP_HLEN 40 /* the larger of IPv4 (20) and IPv6 (40) */

/* Bytes left free in front of the payload for the headers of lower layers. */
typedef enum {
    PBUF_LAYER_TRANSPORT = PBUF_LINK_HLEN + PBUF_IP_HLEN + PBUF_TRANSPORT_HLEN,
    PBUF_LAYER_IP = PBUF_LINK_HLEN + PBUF_IP_HLEN,
    PBUF_LAYER_LINK = PBUF_LINK_HLEN,
    PBUF_LAYER_RAW = 0
} pbuf_layer;

/* Bits of the 16-bit pbuf type; the low byte is kept in `type_bits`. */
#define PBUF_TYPE_SRC_MASK 0x0FU       /* where the record was allocated: */
#define PBUF_TYPE_SRC_HEAP 0x00U       /*   one heap block */
#define PBUF_TYPE_SRC_PBUF 0x01U       /*   a MEMP_PBUF element */
#define PBUF_TYPE_SRC_POOL 0x02U       /*   a MEMP_PBUF_POOL element */
#define PBUF_TYPE_FL_VOLATILE 0x40U    /* data only referenced, may change */
#define PBUF_TYPE_FL_ONE_BLOCK 0x80U   /* record and data in one allocation */
#define PBUF_TYPE_FL_RX 0x100U         /* allocated for reception (not stored) */
#define PBUF_TYPE_FL_CONTIGUOUS 0x200U /* data contiguous (not stored) */

typedef enum {
    PBUF_HEAP = PBUF_TYPE_FL_CONTIGUOUS | PBUF_TYPE_FL_ONE_BLOCK | PBUF_TYPE_SRC_HEAP, /* 0x280 */
    PBUF_POOL = PBUF_TYPE_FL_RX | PBUF_TYPE_FL_ONE_BLOCK | PBUF_TYPE_SRC_POOL,         /* 0x182 */
    PBUF_ROM = PBUF_TYPE_SRC_PBUF,                                                     /* 0x01 */
    PBUF_REF = PBUF_TYPE_FL_VOLATILE | PBUF_TYPE_SRC_PBUF                              /* 0x41 */
} pbuf_type;

/* Flag bits (`flags`). */
#define PBUF_FL_PUSH 0x01U       /* TCP data that carried the push flag */
#define PBUF_FL_CUSTOM 0x02U     /* released through custom_free_function */
#define PBUF_FL_MCAST_LOOP 0x04U /* multicast send to be looped back */
#define PBUF_FL_LL_BCAST 0x08U   /* received as link-layer broadcast */
#define PBUF_FL_LL_MCAST 0x10U   /* received as link-layer multicast */
#define PBUF_FL_TCP_FIN 0x20U    /* last TCP data before a FIN */

struct pbuf {
    struct pbuf *next; /* next pbuf of this packet, or first of the next one */
    void *payload;     /* first byte of this pbuf's data */
    uint16_t tot_len;  /* len of this pbuf and all following ones of the packet */
    uint16_t len;      /* length of this pbuf's data */
    uint8_t type_bits; /* low byte of the pbuf type */
    uint8_t flags;     /* PBUF_FL_* */
    uint8_t ref;       /* reference count, 1 after allocation */
    uint8_t if_index;  /* input interface index, 0 for none */
};

typedef void (*pbuf_free_custom_fn)(struct pbuf *p);

/* A pbuf over a buffer its owner provides; custom_free_function receives
 * the pbuf when the last reference is dropped. */
struct custom_pbuf {
    struct pbuf pbuf;
    pbuf_free_custom_fn custom_free_function;
};

/* Set while a call of pbuf_free_ooseq is posted to the core thread and has
 * not run yet; read and written only under protection. */
ORYN_API extern uint8_t pbuf_free_ooseq_pending;
ORYN_API void pbuf_free_ooseq(void);

/* Allocation and release */
ORYN_API struct pbuf *pbuf_alloc(pbuf_layer layer, uint16_t length, pbuf_type type);
ORYN_API struct pbuf *pbuf_alloc_reference(void *payload, uint16_t length, pbuf_type type);
ORYN_API struct pbuf *pbuf_alloced_custom(pbuf_layer layer, uint16_t length, pbuf_type type,
                                          struct custom_pbuf *p, void *payload_mem,
                                          uint16_t payload_mem_len);
ORYN_API void pbuf_realloc(struct pbuf *p, uint16_t new_len);
ORYN_API uint8_t pbuf_free(struct pbuf *p);
ORYN_API void pbuf_ref(struct pbuf *p);

/* Headers; 0 on success, 1 on failure */
ORYN_API uint8_t pbuf_add_header(struct pbuf *p, size_t header_size_increment);
ORYN_API uint8_t pbuf_add_header_force(struct pbuf *p, size_t header_size_increment);
ORYN_API uint8_t pbuf_remove_header(struct pbuf *p, size_t header_size_decrement);
ORYN_API uint8_t pbuf_header(struct pbuf *p, int16_t header_size_increment);
ORYN_API uint8_t pbuf_header_force(struct pbuf *p, int16_t header_size_increment);
ORYN_API struct pbuf *pbuf_free_header(struct pbuf *q, uint16_t size);

/* Chains */
ORYN_API uint16_t pbuf_clen(const struct pbuf *p);
ORYN_API void pbuf_cat(struct pbuf *head, struct pbuf *tail);
ORYN_API void pbuf_chain(struct pbuf *head, struct pbuf *tail);
ORYN_API struct pbuf *pbuf_dechain(struct pbuf *p);
ORYN_API void pbuf_split_64k(struct pbuf *p, struct pbuf **rest);
ORYN_API struct pbuf *pbuf_skip(struct pbuf *in, uint16_t in_offset, uint16_t *out_offset);

/* Copying and access */
ORYN_API err_t pbuf_copy(struct pbuf *p_to, const struct pbuf *p_from);
ORYN_API err_t pbuf_copy_partial_pbuf(struct pbuf *p_to, const struct pbuf *p_from,
                                      uint16_t copy_len, uint16_t offset);
ORYN_API uint16_t pbuf_copy_partial(const struct pbuf *p, void *dataptr, uint16_t len,
                                    uint16_t offset);
ORYN_API void *pbuf_get_contiguous(const struct pbuf *p, void *buffer, size_t bufsize, uint16_t len,
                                   uint16_t offset);
ORYN_API err_t pbuf_take(struct pbuf *buf, const void *dataptr, uint16_t len);
ORYN_API err_t pbuf_take_at(struct pbuf *buf, const void *dataptr, uint16_t len, uint16_t offset);
ORYN_API struct pbuf *pbuf_coalesce(struct pbuf *p, pbuf_layer layer);
ORYN_API struct pbuf *pbuf_clone(pbuf_layer layer, pbuf_type type, struct pbuf *p);
ORYN_API uint8_t pbuf_get_at(const struct pbuf *p, uint16_t offset);
ORYN_API int pbuf_try_get_at(const struct pbuf *p, uint16_t offset);
ORYN_API void pbuf_put_at(struct pbuf *p, uint16_t offset, uint8_t data);
ORYN_API uint16_t pbuf_memcmp(const struct pbuf *p, uint16_t offset, const void *s2, uint16_t n);
ORYN_API uint16_t pbuf_memfind(const struct pbuf *p, const void *mem, uint16_t mem_len,
                               uint16_t start_offset);
ORYN_API uint16_t pbuf_strstr(const struct pbuf *p, const char *substr);

ORYN_EXTERN_C_END

#endif
