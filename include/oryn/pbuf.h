/** @file
 * Packet buffers: a small record pointing at a stretch of packet data.
 * Packets longer than one buffer are chains linked through `next`; several
 * packets linked the same way form a queue. Headers are added and stripped
 * by moving `payload` inside the space reserved in front of it.
 * Allocation, reference counting and release work from any thread (the pools
 * and the heap are protected); a chain itself is used by one thread at a
 * time, its owner. */
#ifndef ORYN_PBUF_H
#define ORYN_PBUF_H

#include "oryn/arch.h"
#include "oryn/err.h"

ORYN_EXTERN_C_BEGIN

/** Transport header room of PBUF_LAYER_TRANSPORT (a TCP header without
 * options). The library keeps 2 more bytes in front of the Ethernet header
 * (PBUF_LINK_HLEN) than the self-check configuration. */
#define PBUF_TRANSPORT_HLEN 20
/** IP header room: the larger of IPv4 (20) and IPv6 (40). */
#define PBUF_IP_HLEN 40

/** Bytes left free in front of the payload for the headers of lower layers. */
typedef enum {
    PBUF_LAYER_TRANSPORT =
        PBUF_LINK_HLEN + PBUF_IP_HLEN +
        PBUF_TRANSPORT_HLEN, /**< room for link, IP and transport headers (UDP, TCP data) */
    PBUF_LAYER_IP = PBUF_LINK_HLEN + PBUF_IP_HLEN, /**< room for link and IP headers (ICMP, raw) */
    PBUF_LAYER_LINK = PBUF_LINK_HLEN, /**< room for the link header (IP packets built whole) */
    PBUF_LAYER_RAW = 0                /**< no room (frames built whole, received frames) */
} pbuf_layer;

/** Bits of the pbuf type saying where the record was allocated. */
#define PBUF_TYPE_SRC_MASK 0x0FU
/** Allocated as one heap block. */
#define PBUF_TYPE_SRC_HEAP 0x00U
/** A MEMP_PBUF element (record only; data referenced). */
#define PBUF_TYPE_SRC_PBUF 0x01U
/** A MEMP_PBUF_POOL element. */
#define PBUF_TYPE_SRC_POOL 0x02U
/** The data is only referenced and may change: queue a copy, not the pbuf. */
#define PBUF_TYPE_FL_VOLATILE 0x40U
/** Record and data in one allocation, so headers may grow into it. */
#define PBUF_TYPE_FL_ONE_BLOCK 0x80U
/** Allocated for reception (not stored in type_bits). */
#define PBUF_TYPE_FL_RX 0x100U
/** The data is contiguous (not stored in type_bits). */
#define PBUF_TYPE_FL_CONTIGUOUS 0x200U

/** The kinds of pbuf pbuf_alloc makes. */
typedef enum {
    PBUF_HEAP = PBUF_TYPE_FL_CONTIGUOUS | PBUF_TYPE_FL_ONE_BLOCK |
                PBUF_TYPE_SRC_HEAP, /**< one heap block, record and contiguous data (0x280) */
    PBUF_POOL = PBUF_TYPE_FL_RX | PBUF_TYPE_FL_ONE_BLOCK |
                PBUF_TYPE_SRC_POOL, /**< a chain of pool buffers, for reception (0x182) */
    PBUF_ROM = PBUF_TYPE_SRC_PBUF,  /**< a record pointing at constant data that outlives the packet
                                       (0x01) */
    PBUF_REF =
        PBUF_TYPE_FL_VOLATILE | PBUF_TYPE_SRC_PBUF /**< a record pointing at data that may change;
                                                      copied before queueing (0x41) */
} pbuf_type;

/** flags: TCP data that carried the push flag. */
#define PBUF_FL_PUSH 0x01U
/** flags: released through custom_free_function. */
#define PBUF_FL_CUSTOM 0x02U
/** flags: a multicast send to be looped back. */
#define PBUF_FL_MCAST_LOOP 0x04U
/** flags: received as link-layer broadcast. */
#define PBUF_FL_LL_BCAST 0x08U
/** flags: received as link-layer multicast. */
#define PBUF_FL_LL_MCAST 0x10U
/** flags: the last TCP data before a FIN. */
#define PBUF_FL_TCP_FIN 0x20U

/** A packet buffer record; the data is `len` bytes at `payload`. */
struct pbuf {
    struct pbuf *next; /**< next pbuf of this packet, or first of the next one */
    void *payload;     /**< first byte of this pbuf's data */
    uint16_t tot_len;  /**< len of this pbuf and all following ones of the packet */
    uint16_t len;      /**< length of this pbuf's data */
    uint8_t type_bits; /**< low byte of the pbuf type */
    uint8_t flags;     /**< PBUF_FL_* */
    uint8_t ref;       /**< reference count, 1 after allocation */
    uint8_t if_index;  /**< input interface index, 0 for none */
};

/** Releases a custom pbuf whose last reference was dropped (any thread that
 * freed it). */
typedef void (*pbuf_free_custom_fn)(struct pbuf *p);

/** A pbuf over a buffer its owner provides; custom_free_function receives
 * the pbuf when the last reference is dropped. */
struct custom_pbuf {
    struct pbuf pbuf;                         /**< the pbuf (first, so the record casts) */
    pbuf_free_custom_fn custom_free_function; /**< called instead of a pool or heap release */
};

/** Set while a call of pbuf_free_ooseq is posted to the core thread and has
 * not run yet; read and written only under protection. */
ORYN_API extern uint8_t pbuf_free_ooseq_pending;
/** Frees out-of-order TCP data to refill an empty receive pool (posted when
 * pbuf_alloc finds PBUF_POOL empty). Core lock. */
ORYN_API void pbuf_free_ooseq(void);

/** A new pbuf: PBUF_HEAP and PBUF_POOL get `length` bytes of data after the
 * `layer` room (POOL as a chain of pool buffers); PBUF_ROM and PBUF_REF get a
 * record whose payload the caller sets.
 * @param layer the room in front; @param length the data bytes;
 * @param type PBUF_HEAP, PBUF_POOL, PBUF_ROM or PBUF_REF.
 * @return the pbuf (ref 1), or NULL when the heap or pool is exhausted (an
 *         empty PBUF_POOL also asks the core to free out-of-order data). */
ORYN_API struct pbuf *pbuf_alloc(pbuf_layer layer, uint16_t length, pbuf_type type);
/** A PBUF_ROM or PBUF_REF record over `payload`.
 * @param payload the data; @param length its bytes; @param type PBUF_ROM or
 *        PBUF_REF.
 * @return the pbuf, or NULL when MEMP_PBUF is empty. */
ORYN_API struct pbuf *pbuf_alloc_reference(void *payload, uint16_t length, pbuf_type type);
/** Sets up the caller's custom_pbuf over `payload_mem`, the payload after the
 * `layer` room.
 * @param layer the room; @param length the data bytes; @param type the type
 *        to record; @param p the caller's record (custom_free_function set by
 *        the caller); @param payload_mem the buffer (NULL: payload NULL);
 * @param payload_mem_len its size.
 * @return &p->pbuf, or NULL when the room and data do not fit the buffer. */
ORYN_API struct pbuf *pbuf_alloced_custom(pbuf_layer layer, uint16_t length, pbuf_type type,
                                          struct custom_pbuf *p, void *payload_mem,
                                          uint16_t payload_mem_len);
/** Shrinks the packet to `new_len` bytes: later pbufs are freed, a heap
 * block is trimmed. Growing is not supported (nothing happens).
 * @param p the packet; @param new_len the new length. */
ORYN_API void pbuf_realloc(struct pbuf *p, uint16_t new_len);
/** Drops one reference from each pbuf of the chain, front to back, freeing
 * those that reach 0 and stopping at the first that stays referenced.
 * @param p the chain (NULL is a misuse).
 * @return the number of pbufs freed. */
ORYN_API uint8_t pbuf_free(struct pbuf *p);
/** Adds a reference to the pbuf (one more pbuf_free is needed).
 * @param p the pbuf, or NULL. */
ORYN_API void pbuf_ref(struct pbuf *p);

/** Moves the payload back by `header_size_increment` bytes into the room in
 * front (only pbufs whose data follows their record).
 * @param p the first pbuf; @param header_size_increment the bytes.
 * @return 0, or 1 when there is no room or tot_len would pass 65535. */
ORYN_API uint8_t pbuf_add_header(struct pbuf *p, size_t header_size_increment);
/** pbuf_add_header that also moves the payload of a referencing pbuf (the
 * caller knows the bytes in front are the packet's).
 * @param p the first pbuf; @param header_size_increment the bytes.
 * @return 0, or 1. */
ORYN_API uint8_t pbuf_add_header_force(struct pbuf *p, size_t header_size_increment);
/** Moves the payload forward by `header_size_decrement` bytes of the first
 * pbuf.
 * @param p the first pbuf; @param header_size_decrement at most p->len.
 * @return 0, or 1 (more than the first pbuf holds is a misuse). */
ORYN_API uint8_t pbuf_remove_header(struct pbuf *p, size_t header_size_decrement);
/** pbuf_add_header for a positive increment, pbuf_remove_header for a
 * negative one.
 * @param p the pbuf; @param header_size_increment the signed bytes.
 * @return 0, or 1. */
ORYN_API uint8_t pbuf_header(struct pbuf *p, int16_t header_size_increment);
/** pbuf_header with pbuf_add_header_force.
 * @param p the pbuf; @param header_size_increment the signed bytes.
 * @return 0, or 1. */
ORYN_API uint8_t pbuf_header_force(struct pbuf *p, int16_t header_size_increment);
/** Drops the first `size` bytes of the packet, freeing pbufs that become
 * empty.
 * @param q the packet; @param size the bytes.
 * @return the rest of the packet (NULL when nothing is left). */
ORYN_API struct pbuf *pbuf_free_header(struct pbuf *q, uint16_t size);

/** The number of pbufs in the chain.
 * @param p the chain, or NULL. @return the count. */
ORYN_API uint16_t pbuf_clen(const struct pbuf *p);
/** Appends chain `tail` to packet `head`; the caller's reference to `tail`
 * passes to the chain.
 * @param head the packet; @param tail the part to append. */
ORYN_API void pbuf_cat(struct pbuf *head, struct pbuf *tail);
/** pbuf_cat, keeping the caller's reference to `tail` (it adds one).
 * @param head the packet; @param tail the part to append. */
ORYN_API void pbuf_chain(struct pbuf *head, struct pbuf *tail);
/** Splits the first pbuf off its chain.
 * @param p the first pbuf.
 * @return the rest, or NULL when there was none or it was freed because
 *         nobody else referenced it. */
ORYN_API struct pbuf *pbuf_dechain(struct pbuf *p);
/** Cuts a chain whose pbufs add up to more than 65535 bytes after the last
 * pbuf that keeps the front within it (a FIN flag goes with the rest).
 * @param p the chain; @param rest receives the rest, NULL when it all fits. */
ORYN_API void pbuf_split_64k(struct pbuf *p, struct pbuf **rest);
/** The pbuf that holds byte `in_offset` of the packet.
 * @param in the packet; @param in_offset the byte; @param out_offset
 *        receives the byte's offset inside the found pbuf, may be NULL.
 * @return the pbuf, NULL beyond the end. */
ORYN_API struct pbuf *pbuf_skip(struct pbuf *in, uint16_t in_offset, uint16_t *out_offset);

/** Copies all of `p_from` into the start of `p_to`, across both chains.
 * @param p_to the target, at least as long; @param p_from the source.
 * @return ERR_OK; misuses as pbuf_copy_partial_pbuf. */
ORYN_API err_t pbuf_copy(struct pbuf *p_to, const struct pbuf *p_from);
/** Copies the first `copy_len` bytes of `p_from` into `p_to` from byte
 * `offset` of the target on, across both chains.
 * @param p_to the target; @param p_from the source; @param copy_len the
 *        bytes; @param offset where in the target.
 * @return ERR_OK. A source or target too short or a packet queue is a
 *         misuse (the self-check build returns ERR_ARG, for a queue
 *         ERR_VAL). */
ORYN_API err_t pbuf_copy_partial_pbuf(struct pbuf *p_to, const struct pbuf *p_from,
                                      uint16_t copy_len, uint16_t offset);
/** Copies up to `len` bytes from byte `offset` of the packet into a buffer.
 * @param p the packet; @param dataptr the buffer; @param len its size;
 * @param offset where to start.
 * @return the bytes copied (fewer at the packet's end; 0 for NULL arguments). */
ORYN_API uint16_t pbuf_copy_partial(const struct pbuf *p, void *dataptr, uint16_t len,
                                    uint16_t offset);
/** `len` contiguous bytes from byte `offset`: a pointer into the pbuf when
 * they lie in one, else copied into `buffer`.
 * @param p the packet; @param buffer the caller's room; @param bufsize its
 *        size (at least len); @param len the bytes; @param offset where.
 * @return the bytes, or NULL when the packet is too short. */
ORYN_API void *pbuf_get_contiguous(const struct pbuf *p, void *buffer, size_t bufsize, uint16_t len,
                                   uint16_t offset);
/** Copies `len` bytes from a buffer into the start of the packet.
 * @param buf the packet; @param dataptr the bytes; @param len their count.
 * @return ERR_OK, ERR_ARG, ERR_NOMEM (the packet is shorter). */
ORYN_API err_t pbuf_take(struct pbuf *buf, const void *dataptr, uint16_t len);
/** pbuf_take at byte `offset` of the packet.
 * @param buf the packet; @param dataptr the bytes; @param len their count;
 * @param offset where.
 * @return ERR_OK, ERR_NOMEM (does not fit). */
ORYN_API err_t pbuf_take_at(struct pbuf *buf, const void *dataptr, uint16_t len, uint16_t offset);
/** Makes the packet one contiguous PBUF_HEAP pbuf (the chain is freed).
 * @param p the packet; @param layer the room in front of the new one.
 * @return the new pbuf; `p` itself when it is one pbuf already or memory
 *         ran out (it stays usable). */
ORYN_API struct pbuf *pbuf_coalesce(struct pbuf *p, pbuf_layer layer);
/** A copy of the packet in a new pbuf of `type`.
 * @param layer the room; @param type the kind; @param p the packet.
 * @return the copy, or NULL when out of memory. */
ORYN_API struct pbuf *pbuf_clone(pbuf_layer layer, pbuf_type type, struct pbuf *p);
/** Byte `offset` of the packet, 0 beyond the end.
 * @param p the packet; @param offset the byte. @return its value. */
ORYN_API uint8_t pbuf_get_at(const struct pbuf *p, uint16_t offset);
/** Byte `offset` of the packet.
 * @param p the packet; @param offset the byte.
 * @return its value, or -1 beyond the end. */
ORYN_API int pbuf_try_get_at(const struct pbuf *p, uint16_t offset);
/** Writes byte `offset` of the packet (nothing beyond the end).
 * @param p the packet; @param offset the byte; @param data the value. */
ORYN_API void pbuf_put_at(struct pbuf *p, uint16_t offset, uint8_t data);
/** Compares `n` bytes from byte `offset` with `s2`.
 * @param p the packet; @param offset where; @param s2 the bytes;
 * @param n their count.
 * @return 0 when equal, 1 + the index of the first difference, 0xffff when
 *         the packet is too short. */
ORYN_API uint16_t pbuf_memcmp(const struct pbuf *p, uint16_t offset, const void *s2, uint16_t n);
/** The first place at or after `start_offset` where `mem` occurs.
 * @param p the packet; @param mem the bytes; @param mem_len their count;
 * @param start_offset where to start.
 * @return the offset, or 0xffff when not found. */
ORYN_API uint16_t pbuf_memfind(const struct pbuf *p, const void *mem, uint16_t mem_len,
                               uint16_t start_offset);
/** pbuf_memfind for a C string (without its terminator).
 * @param p the packet; @param substr the string (NULL or empty: not found).
 * @return the offset, or 0xffff. */
ORYN_API uint16_t pbuf_strstr(const struct pbuf *p, const char *substr);

ORYN_EXTERN_C_END

#endif
