/* Heap: variable-size blocks. The library configuration wraps the platform
 * allocator with a length word; the self-check configuration has its own
 * first-fit heap of MEM_SIZE bytes. */
#ifndef ORYN_MEM_H
#define ORYN_MEM_H

#include "oryn/arch.h"

ORYN_EXTERN_C_BEGIN

#if ORYN_MEM_LIBC
typedef size_t mem_size_t;
#else
typedef uint16_t mem_size_t;
#define MEM_SIZE_ALIGNED MEM_SIZE
#endif

#define MEM_ALIGN_SIZE(size) (((size) + MEM_ALIGNMENT - 1U) & ~(MEM_ALIGNMENT - 1U))
#define MEM_ALIGN(addr)                                                                            \
    ((void *)(((uintptr_t)(addr) + MEM_ALIGNMENT - 1) & ~(uintptr_t)(MEM_ALIGNMENT - 1)))

/* Guard bytes around pool elements in the library configuration. */
#define MEM_SANITY_REGION_BEFORE 16
#define MEM_SANITY_REGION_AFTER 16

ORYN_API void mem_init(void);
ORYN_API void *mem_trim(void *mem, mem_size_t size);
ORYN_API void *mem_malloc(mem_size_t size);
ORYN_API void *mem_calloc(mem_size_t count, mem_size_t size);
ORYN_API void mem_free(void *mem);

ORYN_API void mem_overflow_init_raw(void *p, size_t size);
ORYN_API void mem_overflow_check_raw(void *p, size_t size, const char *descr1, const char *descr2);

ORYN_EXTERN_C_END

#endif
