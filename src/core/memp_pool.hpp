// Defining a pool. Each pool of oryn/memp_std.h is defined once, by the
// module that owns its record, at namespace scope in the module's source:
//
//     ORYN_MEMPOOL_DEFINE(UDP_PCB, sizeof(struct udp_pcb))
//
// so that the pool code (memp.cpp) names no module's record. The pools of
// a module this configuration does not build are defined with a
// placeholder size among its stand-ins (module_hooks.cpp). A pool defined
// twice, or by nobody, fails to link.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "oryn/memp.h"
#include "oryn/stats.h"

namespace oryn::memp_detail {

// Self-check elements lie back to back, so each one's spacing is rounded up
// to keep every element aligned for any record. Library elements are
// separate heap blocks and keep their exact size (the overflow guard sits
// right behind the last byte).
constexpr std::size_t element_size(std::size_t record) {
    if constexpr (ORYN_MEMP_GUARDED) {
        return record;
    } else {
        constexpr std::size_t a = alignof(std::max_align_t);
        return (record + a - 1) / a * a;
    }
}

constexpr std::array<const char *, MEMP_MAX> kPoolNames = {
#define ORYN_MEMPOOL(name, display) display,
#include "oryn/memp_std.h"
#undef ORYN_MEMPOOL
};

} // namespace oryn::memp_detail

namespace oryn {

// Library configuration: the heap blocks the pools keep for reuse are
// counted in oryn_stats.mem_cached, not in mem.used (what is in use).
// mem_count_cached moves a block's bytes there as it is kept;
// mem_count_uncached moves them back as it is handed out again (reused)
// or on its way back to the heap.
void mem_count_cached(mem_size_t bytes);
void mem_count_uncached(mem_size_t bytes, bool reused);

// Returns every block the pools keep for reuse to the heap: called when an
// interface goes away, so the figures after the stack stops are what is
// still in use. Nothing to do where pools are static storage.
void memp_release_cached();

} // namespace oryn

#define MEMP_NUM_PBUF_POOL PBUF_POOL_SIZE

#define ORYN_MEMPOOL_CHECK_SIZE_(name, record_size)                                                \
    static_assert(oryn::memp_detail::element_size(record_size) <=                                  \
                      std::numeric_limits<uint16_t>::max(),                                        \
                  "pool element size must fit 16 bits");

#if ORYN_MEMP_GUARDED
#define ORYN_MEMPOOL_DEFINE(name, record_size)                                                     \
    ORYN_MEMPOOL_CHECK_SIZE_(name, record_size)                                                    \
    namespace {                                                                                    \
    stats_mem memp_stats_##name;                                                                   \
    }                                                                                              \
    extern "C" const struct memp_desc memp_##name = {                                              \
        oryn::memp_detail::kPoolNames[MEMP_##name], &memp_stats_##name,                            \
        static_cast<uint16_t>(oryn::memp_detail::element_size(record_size))};
#else
extern "C" {
#define ORYN_MEMPOOL(name, display) extern const struct memp_desc memp_##name;
#include "oryn/memp_std.h"
#undef ORYN_MEMPOOL
}
#define ORYN_MEMPOOL_DEFINE(name, record_size)                                                     \
    ORYN_MEMPOOL_CHECK_SIZE_(name, record_size)                                                    \
    namespace {                                                                                    \
    stats_mem memp_stats_##name;                                                                   \
    alignas(std::max_align_t) uint8_t memp_memory_                                                 \
        ##name[MEMP_NUM_##name * oryn::memp_detail::element_size(record_size)];                    \
    memp *memp_tab_##name;                                                                         \
    }                                                                                              \
    extern "C" const struct memp_desc memp_##name = {                                              \
        oryn::memp_detail::kPoolNames[MEMP_##name],                                                \
        &memp_stats_##name,                                                                        \
        static_cast<uint16_t>(oryn::memp_detail::element_size(record_size)),                       \
        static_cast<uint16_t>(MEMP_NUM_##name),                                                    \
        memp_memory_##name,                                                                        \
        &memp_tab_##name};
#endif
