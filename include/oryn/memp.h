/* Pools: fixed-size records of one type each, addressed by MEMP_* index. */
#ifndef ORYN_MEMP_H
#define ORYN_MEMP_H

#include "oryn/arch.h"
#include "oryn/debug.h"

ORYN_EXTERN_C_BEGIN

typedef enum {
#define ORYN_MEMPOOL(name, display) MEMP_##name,
#include "oryn/memp_std.h"
#undef ORYN_MEMPOOL
    MEMP_MAX
} memp_t;

struct stats_mem;

/* Free-list link of a self-check pool element; unset header word of a
 * library pool element. */
struct memp {
    struct memp *next;
#if ORYN_MEMP_GUARDED
    const char *file;
    int32_t line;
#endif
};

struct memp_desc {
    const char *desc;        /* display name */
    struct stats_mem *stats; /* the pool's statistics record */
    uint16_t size;           /* element size */
#if !ORYN_MEMP_GUARDED
    uint16_t num;      /* element count */
    uint8_t *base;     /* static storage of num x size bytes */
    struct memp **tab; /* head of the free list */
#endif
};

ORYN_API extern const struct memp_desc *const memp_pools[MEMP_MAX];

#if ORYN_MEMP_GUARDED
#define ORYN_MEMPOOL(name, display) ORYN_API extern const struct memp_desc memp_##name;
#include "oryn/memp_std.h"
#undef ORYN_MEMPOOL
#endif

ORYN_API void memp_init(void);
ORYN_API void memp_init_pool(const struct memp_desc *desc);

#if ORYN_MEMP_GUARDED
ORYN_API void *memp_malloc_fn(memp_t type, const char *file, const int line);
ORYN_API void *memp_malloc_pool_fn(const struct memp_desc *desc, const char *file, const int line);
#define memp_malloc(t) memp_malloc_fn((t), ORYN_FILE, __LINE__)
#define memp_malloc_pool(d) memp_malloc_pool_fn((d), ORYN_FILE, __LINE__)
#else
ORYN_API void *memp_malloc(memp_t type);
ORYN_API void *memp_malloc_pool(const struct memp_desc *desc);
#endif
ORYN_API void memp_free(memp_t type, void *mem);
ORYN_API void memp_free_pool(const struct memp_desc *desc, void *mem);

ORYN_EXTERN_C_END

#endif
