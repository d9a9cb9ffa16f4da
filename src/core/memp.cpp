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

// Freed pool pbufs kept for the next ones: every received frame takes one,
// and a fresh heap block of PBUF_POOL_BUFSIZE bytes each time costs more
// than the frame's own work. A kept block had its guards checked when it
// was freed and gets them written again when it is handed out, as a fresh
// one does. Touched only inside the protection region.
struct ReuseList {
    memp *head = nullptr;
    std::size_t count = 0;
};
constexpr std::size_t kReusedPbufsMax = 32;
ReuseList reused_pool_pbufs;

ReuseList *reuse_list(const struct memp_desc *desc) {
    return desc == &memp_PBUF_POOL ? &reused_pool_pbufs : nullptr;
}

// Hands out `block`; inside the protection region.
void *hand_out(const struct memp_desc *desc, memp *block, const char *file, int line) {
    block->file = file;
    block->line = line;
    uint8_t *element = reinterpret_cast<uint8_t *>(block) + kElementOffset;
    mem_overflow_init_raw(element, desc->size);
    ORYN_ASSERT("memp_malloc: memp properly aligned", block == MEM_ALIGN(block));
    count_alloc(desc->stats);
    return element;
}

} // namespace

extern "C" void *memp_malloc_pool_fn(const struct memp_desc *desc, const char *file,
                                     const int line) {
    ORYN_ASSERT("invalid pool desc", desc != nullptr);
    {
        oryn::ProtectGuard guard;
        if (ReuseList *reuse = reuse_list(desc); reuse != nullptr && reuse->head != nullptr) {
            memp *block = reuse->head;
            reuse->head = block->next;
            reuse->count--;
            return hand_out(desc, block, file, line);
        }
    }
    auto *block = static_cast<memp *>(mem_malloc(block_size(desc->size)));
    if (block == nullptr) {
        {
            oryn::ProtectGuard guard;
            desc->stats->err++;
        }
        // Printed outside the protection region: output may block.
        ORYN_DEBUGF(MEMP_DEBUG | ORYN_DBG_LEVEL_SERIOUS,
                    ("memp_malloc: out of memory in pool %s\n", desc->desc));
        return nullptr;
    }
    oryn::ProtectGuard guard;
    return hand_out(desc, block, file, line);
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
    {
        oryn::ProtectGuard guard;
        mem_overflow_check_raw(mem, desc->size, "pool ", desc->desc);
        desc->stats->used--;
        if (ReuseList *reuse = reuse_list(desc);
            reuse != nullptr && reuse->count < kReusedPbufsMax) {
            auto *block = reinterpret_cast<memp *>(static_cast<uint8_t *>(mem) - kElementOffset);
            block->next = reuse->head;
            reuse->head = block;
            reuse->count++;
            return;
        }
    }
    mem_free(static_cast<uint8_t *>(mem) - kElementOffset);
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
