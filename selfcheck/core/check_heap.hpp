// CHECK_HEAP(): fails the case, at the caller's line, when the self-check
// heap breaks one of its invariants (core/mem_check.hpp).
#pragma once

#include <check.h>

#include "core/mem_check.hpp"

#define CHECK_HEAP()                                                                               \
    do {                                                                                           \
        const oryn::HeapCheck hc_ = oryn::mem_check_heap();                                        \
        ck_assert_msg(hc_.ok, "heap inconsistent: %s (block at %zu)", hc_.problem, hc_.offset);    \
    } while (0)
