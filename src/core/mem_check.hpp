// Consistency walk of the self-check heap, for tests: checks every invariant
// the first-fit heap keeps between operations.
#pragma once

#include "oryn/opts.h"

#include <cstddef>

namespace oryn {

#if !ORYN_MEM_LIBC
struct HeapCheck {
    bool ok;
    const char *problem;     // nullptr when ok, else which invariant broke
    std::size_t offset;      // offset of the block where it broke
    std::size_t used_bytes;  // sum of the used blocks' sizes, headers included
    std::size_t free_blocks; // number of free blocks
};

// Walks the heap from its first block to the end sentinel and checks:
// blocks tile the area in address order, every `prev` and `next` link
// agrees with its neighbour, no two free blocks are adjacent, `lfree` is the
// lowest free block (or the sentinel), the sentinel is intact and the
// statistics' `used` equals the sum of the used blocks.
HeapCheck mem_check_heap();

// Offset of a payload address from the start of the heap area (tests use it
// to reason about block placement).
std::size_t mem_offset_of(const void *payload);
#endif

} // namespace oryn
