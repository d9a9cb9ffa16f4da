/** @file
 * Pools: fixed-size records of one type each, addressed by MEMP_* index. */
#ifndef ORYN_MEMP_H
#define ORYN_MEMP_H

#include "oryn/arch.h"
#include "oryn/debug.h"

ORYN_EXTERN_C_BEGIN

/** The pools, one MEMP_<name> value each in the order of oryn/memp_std.h
 * (pools of features the configuration lacks are absent), then MEMP_MAX. */
typedef enum {
/** Turns each entry of the pool table into its memp_t value (undefined
 * again right after the table). */
#define ORYN_MEMPOOL(name, display) MEMP_##name,
#include "oryn/memp_std.h"
#undef ORYN_MEMPOOL
    MEMP_MAX /**< the number of pools */
} memp_t;

struct stats_mem;

/** Free-list link of a self-check pool element; unset header word of a
 * library pool element. */
struct memp {
    struct memp *next; /**< next free element */
#if ORYN_MEMP_GUARDED
    const char *file; /**< library: the source file that took the element */
    int32_t line;     /**< library: its line */
#endif
};

/** A pool's description. */
struct memp_desc {
    const char *desc;        /**< display name */
    struct stats_mem *stats; /**< the pool's statistics record */
    uint16_t size;           /**< element size */
#if !ORYN_MEMP_GUARDED
    uint16_t num;      /**< self-check: element count */
    uint8_t *base;     /**< self-check: static storage of num x size bytes */
    struct memp **tab; /**< self-check: head of the free list */
#endif
};

/** Every pool's description, by memp_t. */
ORYN_API extern const struct memp_desc *const memp_pools[MEMP_MAX];

#if ORYN_MEMP_GUARDED
/** Library: declares each pool's description, memp_<name> (undefined again
 * right after the table). */
#define ORYN_MEMPOOL(name, display) ORYN_API extern const struct memp_desc memp_##name;
#include "oryn/memp_std.h"
#undef ORYN_MEMPOOL
#endif

/** Sets up every pool and links its statistics. Called by the stack's start. */
ORYN_API void memp_init(void);
/** Sets up one pool (self-check: threads its elements onto the free list).
 * @param desc the pool. */
ORYN_API void memp_init_pool(const struct memp_desc *desc);

#if ORYN_MEMP_GUARDED
/** Library: memp_malloc recording the caller's file and line.
 * @param type the pool; @param file, line the caller.
 * @return the element, or NULL. Any thread. */
ORYN_API void *memp_malloc_fn(memp_t type, const char *file, const int line);
/** Library: memp_malloc_pool recording the caller's file and line.
 * @param desc the pool; @param file, line the caller.
 * @return the element, or NULL. Any thread. */
ORYN_API void *memp_malloc_pool_fn(const struct memp_desc *desc, const char *file, const int line);
/** An element of pool `t`: library, a guarded heap block (freed ones of the
 * busiest pools are kept for reuse); self-check, the next of the pool's
 * fixed elements. NULL when none is left (counted in the pool's err).
 * Any thread. */
#define memp_malloc(t) memp_malloc_fn((t), ORYN_FILE, __LINE__)
/** memp_malloc by pool description `d`. */
#define memp_malloc_pool(d) memp_malloc_pool_fn((d), ORYN_FILE, __LINE__)
#else
/** An element of pool `type`, NULL when none is left. Any thread.
 * @param type the pool. */
ORYN_API void *memp_malloc(memp_t type);
/** An element of pool `desc`, NULL when none is left. Any thread.
 * @param desc the pool. */
ORYN_API void *memp_malloc_pool(const struct memp_desc *desc);
#endif
/** Returns an element to pool `type` (library: its guards are checked first;
 * damage stops the process).
 * @param type the pool; @param mem the element, or NULL. Any thread. */
ORYN_API void memp_free(memp_t type, void *mem);
/** memp_free by pool description.
 * @param desc the pool; @param mem the element, or NULL. Any thread. */
ORYN_API void memp_free_pool(const struct memp_desc *desc, void *mem);

ORYN_EXTERN_C_END

#endif
