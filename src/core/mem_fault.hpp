// Allocation-failure switch of the self-check configuration: makes the heap
// or one pool fail on the Nth request from now, so that the out-of-memory
// paths of the modules can be driven by tests. A failure made here looks
// exactly like exhaustion: NULL is returned and the record's `err` counts it.
// The library configuration has no such switch.
#pragma once

#include "oryn/memp.h"

#include <cstdint>

namespace oryn {

enum class FaultMode : uint8_t {
    once,         // only the Nth request fails
    from_then_on, // the Nth and every later request fails until cleared
};

// One armed failure: the request number that fails (1 = the next one).
struct AllocFault {
    uint32_t countdown = 0; // 0: disarmed
    FaultMode mode = FaultMode::once;
    bool failing = false; // from_then_on has fired

    // Counts one request; true when this request must fail.
    bool fires() {
        if (failing) return true;
        if (countdown == 0) return false;
        if (--countdown != 0) return false;
        failing = (mode == FaultMode::from_then_on);
        return true;
    }
    void arm(uint32_t nth, FaultMode m) { *this = AllocFault{nth, m, false}; }
};

#if ORYN_SELFCHECK
// The heap: counts mem_malloc requests that would otherwise search the heap
// (mem_calloc included; 0-byte and oversize requests are refused before).
// `nth` 1 fails the next request; 0 disarms.
void mem_fault_arm(uint32_t nth, FaultMode mode = FaultMode::once);
// One pool: counts memp_malloc and memp_malloc_pool requests on `type`.
void memp_fault_arm(memp_t type, uint32_t nth, FaultMode mode = FaultMode::once);
// Disarms the heap and every pool.
void mem_fault_clear();

// Asked by the heap on each request.
bool mem_fault_fires();
#endif

} // namespace oryn
