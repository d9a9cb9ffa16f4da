// The pools: one descriptor per record type, in the index order of
// oryn/memp_std.h. Library configuration: every element is a heap block with
// a header and 0xCD guards on both sides, checked when it comes back.
// Self-check configuration: static storage with a fixed count and a free list
// handed out from the highest address down.
#include "oryn/memp.h"

#include "core/guards.hpp"
#include "core/mem_fault.hpp"
#include "core/memp_pool.hpp"
#include "oryn/mem.h"
#include "oryn/stats.h"
#include "oryn/sys.h"

#include <array>
#include <cstddef>

// The pools keep their blocks for reuse on the platform allocator's
// counting (mem_count_cached).
static_assert(!ORYN_MEMP_GUARDED || ORYN_MEM_LIBC);

// Each descriptor is defined by the module that owns the pool's record
// (ORYN_MEMPOOL_DEFINE, core/memp_pool.hpp); this is the index table.
extern "C" const struct memp_desc *const memp_pools[MEMP_MAX] = {
#define ORYN_MEMPOOL(name, display) &memp_##name,
#include "oryn/memp_std.h"
#undef ORYN_MEMPOOL
};

namespace {

#if ORYN_SELFCHECK
std::array<oryn::AllocFault, MEMP_MAX> pool_faults;
bool any_pool_fault;

// True when an armed failure of the pool behind `desc` hits this request.
bool pool_fault_fires(const memp_desc *desc) {
    if (!any_pool_fault) return false;
    for (std::size_t i = 0; i < MEMP_MAX; i++) {
        if (memp_pools[i] == desc) return pool_faults[i].fires();
    }
    return false;
}
#endif

void count_alloc(stats_mem *stats) {
    stats->used++;
    if (stats->used > stats->max) stats->max = stats->used;
}

} // namespace

extern "C" void memp_init_pool(const struct memp_desc *desc) {
    desc->stats->name = desc->desc;
#if !ORYN_MEMP_GUARDED
    // Each element goes on the head in address order, so the head ends up
    // at the highest address and allocation runs top-down.
    *desc->tab = nullptr;
    uint8_t *element = desc->base;
    for (uint16_t i = 0; i < desc->num; i++, element += desc->size) {
        auto *m = reinterpret_cast<memp *>(element);
        m->next = *desc->tab;
        *desc->tab = m;
    }
    desc->stats->avail = desc->num;
#endif
}

extern "C" void memp_init(void) {
    for (std::size_t i = 0; i < MEMP_MAX; i++) {
        memp_init_pool(memp_pools[i]);
        oryn_stats.memp[i] = memp_pools[i]->stats;
    }
}

#if ORYN_MEMP_GUARDED
// ---- library pools: guarded heap blocks ------------------------------------------

namespace {

// Header and underflow guard in front of each element.
constexpr std::size_t kElementOffset = sizeof(memp) + MEM_SANITY_REGION_BEFORE;

constexpr std::size_t block_size(uint16_t size) {
    return kElementOffset + MEM_ALIGN_SIZE(static_cast<std::size_t>(size)) +
           MEM_SANITY_REGION_AFTER;
}

// Freed elements of the pools that every packet uses, kept for the next
// ones (up to kReusedMax each): a received frame takes a pool pbuf, a sent
// segment a TCP_SEG and, when its data is not copied, a reference pbuf; a
// fresh heap block each time costs an allocator round trip and two more
// passes through the protection region. A kept block had its guards checked
// when it was freed and gets them written again when it is handed out, as a
// fresh one does. Touched only inside the protection region.
struct ReuseList {
    const struct memp_desc *desc;
    memp *head = nullptr;
    std::size_t count = 0;
};
constexpr std::size_t kReusedMax = 32;
std::array<ReuseList, 3> reused{{{&memp_PBUF_POOL}, {&memp_PBUF}, {&memp_TCP_SEG}}};

ReuseList *reuse_list(const struct memp_desc *desc) {
    for (ReuseList &list : reused) {
        if (list.desc == desc) return &list;
    }
    return nullptr;
}

// A kept block of the pool, counted as handed out; nullptr when none is kept.
memp *take_reused(const struct memp_desc *desc) {
    ReuseList *reuse = reuse_list(desc);
    if (reuse == nullptr) return nullptr;
    memp *block;
    {
        oryn::ProtectGuard guard;
        block = reuse->head;
        if (block == nullptr) return nullptr;
        reuse->head = block->next;
        reuse->count--;
        count_alloc(desc->stats);
        oryn::mem_count_uncached(block_size(desc->size), true);
    }
    return block;
}

// A fresh heap block, counted as handed out; nullptr (counted) when the heap
// has none.
memp *take_fresh(const struct memp_desc *desc) {
    auto *block = static_cast<memp *>(mem_malloc(block_size(desc->size)));
    oryn::ProtectGuard guard;
    if (block == nullptr) {
        desc->stats->err++;
    } else {
        count_alloc(desc->stats);
    }
    return block;
}

} // namespace

extern "C" void *memp_malloc_pool_fn(const struct memp_desc *desc, const char *file,
                                     const int line) {
    ORYN_ASSERT("invalid pool desc", desc != nullptr);
    memp *block = take_reused(desc);
    if (block == nullptr) block = take_fresh(desc);
    if (block == nullptr) {
        // Printed outside the protection region: output may block.
        ORYN_DEBUGF(MEMP_DEBUG | ORYN_DBG_LEVEL_SERIOUS,
                    ("memp_malloc: out of memory in pool %s\n", desc->desc));
        return nullptr;
    }
    // The block is nobody else's: header and guards need no region.
    ORYN_ASSERT("memp_malloc: memp properly aligned", block == MEM_ALIGN(block));
    block->file = file;
    block->line = line;
    uint8_t *element = reinterpret_cast<uint8_t *>(block) + kElementOffset;
    mem_overflow_init_raw(element, desc->size);
    return element;
}

extern "C" void *memp_malloc_fn(memp_t type, const char *file, const int line) {
    ORYN_ERROR("memp_malloc: type < MEMP_MAX", static_cast<unsigned>(type) < MEMP_MAX,
               return nullptr);
    return memp_malloc_pool_fn(memp_pools[type], file, line);
}

extern "C" void memp_free_pool(const struct memp_desc *desc, void *mem) {
    ORYN_ASSERT("invalid pool desc", desc != nullptr);
    if (mem == nullptr) return;
    ORYN_ASSERT("memp_free: mem properly aligned", mem == MEM_ALIGN(mem));
    // The guards are the caller's no longer: checked before the region.
    mem_overflow_check_raw(mem, desc->size, "pool ", desc->desc);
    ReuseList *reuse = reuse_list(desc);
    {
        oryn::ProtectGuard guard;
        desc->stats->used--;
        if (reuse != nullptr && reuse->count < kReusedMax) {
            auto *block = reinterpret_cast<memp *>(static_cast<uint8_t *>(mem) - kElementOffset);
            block->next = reuse->head;
            reuse->head = block;
            reuse->count++;
            oryn::mem_count_cached(block_size(desc->size));
            return;
        }
    }
    mem_free(static_cast<uint8_t *>(mem) - kElementOffset);
}

void oryn::memp_release_cached() {
    for (ReuseList &list : reused) {
        memp *blocks;
        {
            oryn::ProtectGuard guard;
            blocks = list.head;
            list.head = nullptr;
            list.count = 0;
        }
        while (blocks != nullptr) {
            memp *next = blocks->next;
            oryn::mem_count_uncached(block_size(list.desc->size), false);
            mem_free(blocks);
            blocks = next;
        }
    }
}

extern "C" void memp_free(memp_t type, void *mem) {
    ORYN_ERROR("memp_free: type < MEMP_MAX", static_cast<unsigned>(type) < MEMP_MAX, return );
    memp_free_pool(memp_pools[type], mem);
}

#else

// ---- self-check pools: static storage and a free list ------------------------------

extern "C" void *memp_malloc_pool(const struct memp_desc *desc) {
    ORYN_ASSERT("invalid pool desc", desc != nullptr);
    memp *m = *desc->tab;
    if (m == nullptr || pool_fault_fires(desc)) {
        desc->stats->err++;
        return nullptr;
    }
    *desc->tab = m->next;
    count_alloc(desc->stats);
    return m;
}

extern "C" void *memp_malloc(memp_t type) {
    ORYN_ERROR("memp_malloc: type < MEMP_MAX", static_cast<unsigned>(type) < MEMP_MAX,
               return nullptr);
    return memp_malloc_pool(memp_pools[type]);
}

extern "C" void memp_free_pool(const struct memp_desc *desc, void *mem) {
    ORYN_ASSERT("invalid pool desc", desc != nullptr);
    if (mem == nullptr) return;
    desc->stats->used--;
    auto *m = static_cast<memp *>(mem);
    m->next = *desc->tab;
    *desc->tab = m;
}

extern "C" void memp_free(memp_t type, void *mem) {
    ORYN_ERROR("memp_free: type < MEMP_MAX", static_cast<unsigned>(type) < MEMP_MAX, return );
    memp_free_pool(memp_pools[type], mem);
}

namespace oryn {

void memp_release_cached() {}

void memp_fault_arm(memp_t type, uint32_t nth, FaultMode mode) {
    if (static_cast<unsigned>(type) >= MEMP_MAX) return;
    pool_faults[type].arm(nth, mode);
    if (nth != 0) any_pool_fault = true;
}

void mem_fault_clear() {
    mem_fault_arm(0);
    pool_faults.fill(AllocFault{});
    any_pool_fault = false;
}

} // namespace oryn
#endif
