// Heap blocks for records that hold pointers. The libc heap returns
// aligned blocks; the self-check heap's blocks start at any byte, so there
// the record goes to the next boundary of its alignment inside the block,
// with the distance kept in the byte in front of it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "oryn/mem.h"

namespace oryn {

// `total` bytes for a record of type T (or nullptr).
template <class T> T *heap_alloc_aligned(std::size_t total) {
    constexpr bool aligned = ORYN_MEM_LIBC != 0;
    constexpr std::size_t lead = aligned ? 0 : alignof(T);
    static_assert(lead < 256, "the distance is kept in one byte");
    total += lead;
    if constexpr (sizeof(mem_size_t) < sizeof(std::size_t)) {
        if (total > static_cast<mem_size_t>(-1)) return nullptr; // the heap counts in mem_size_t
    }
    auto *block = static_cast<std::uint8_t *>(mem_malloc(static_cast<mem_size_t>(total)));
    if (block == nullptr || aligned) return reinterpret_cast<T *>(block);
    const auto gap =
        static_cast<std::uint8_t>(lead - (reinterpret_cast<std::uintptr_t>(block) & (lead - 1)));
    block[gap - 1] = gap;
    return reinterpret_cast<T *>(block + gap);
}

// The heap block a record of heap_alloc_aligned lies in.
template <class T> void *heap_block_of(T *rec) {
    if constexpr (ORYN_MEM_LIBC != 0) {
        return rec;
    } else {
        auto *b = reinterpret_cast<std::uint8_t *>(rec);
        return b - b[-1];
    }
}

} // namespace oryn
