/** @file
 * Heap: variable-size blocks. The library configuration wraps the platform
 * allocator with a length word; the self-check configuration has its own
 * first-fit heap of MEM_SIZE bytes. */
#ifndef ORYN_MEM_H
#define ORYN_MEM_H

#include "oryn/arch.h"

ORYN_EXTERN_C_BEGIN

#if ORYN_MEM_LIBC
/** A heap block size (library configuration: size_t). */
typedef size_t mem_size_t;
#else
/** A heap block size (self-check configuration: its heap is under 64 KiB). */
typedef uint16_t mem_size_t;
/** The self-check heap's size. */
#define MEM_SIZE_ALIGNED MEM_SIZE
#endif

/** `size` rounded up to MEM_ALIGNMENT. */
#define MEM_ALIGN_SIZE(size) (((size) + MEM_ALIGNMENT - 1U) & ~(MEM_ALIGNMENT - 1U))
/** `addr` rounded up to MEM_ALIGNMENT. */
#define MEM_ALIGN(addr)                                                                            \
    ((void *)(((uintptr_t)(addr) + MEM_ALIGNMENT - 1) & ~(uintptr_t)(MEM_ALIGNMENT - 1)))

/** Guard bytes in front of each pool element in the library configuration. */
#define MEM_SANITY_REGION_BEFORE 16
/** Guard bytes behind each pool element in the library configuration. */
#define MEM_SANITY_REGION_AFTER 16

/** Sets up the heap (the self-check heap and its mutex; nothing for the
 * platform allocator). Called by the stack's start. */
ORYN_API void mem_init(void);
/** Shrinks a block to `size` bytes in place (the library's platform blocks
 * stay as they are).
 * @param mem the block; @param size the new size, not larger.
 * @return `mem`, or NULL when `size` exceeds the self-check heap. Any thread. */
ORYN_API void *mem_trim(void *mem, mem_size_t size);
/** A heap block of `size` bytes, aligned to MEM_ALIGNMENT; failures are
 * counted in the heap statistics.
 * @param size the bytes (self-check: 0 gives NULL).
 * @return the block, or NULL when the heap has no room. Any thread. */
ORYN_API void *mem_malloc(mem_size_t size);
/** A zeroed block of `count` x `size` bytes.
 * @param count the elements; @param size each one's bytes.
 * @return the block, or NULL (also when the product overflows). Any thread. */
ORYN_API void *mem_calloc(mem_size_t count, mem_size_t size);
/** Returns a block to the heap.
 * @param mem the block, or NULL (nothing happens). Any thread. */
ORYN_API void mem_free(void *mem);

/** Writes the guard bytes around an element of `size` bytes at `p`.
 * @param p the element; @param size its bytes. */
ORYN_API void mem_overflow_init_raw(void *p, size_t size);
/** Checks the guard bytes around an element; damaged ones stop the process
 * with "detected mem overflow in ..." (or underflow).
 * @param p the element; @param size its bytes; @param descr1, descr2 the
 *        element's description in the message. */
ORYN_API void mem_overflow_check_raw(void *p, size_t size, const char *descr1, const char *descr2);

ORYN_EXTERN_C_END

#endif
