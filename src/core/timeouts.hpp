// Wrap-safe arithmetic on the 32-bit millisecond clock. Due times are
// compared by the sign of their 32-bit difference, which is valid while no
// two compared times lie more than a quarter of the range apart (the limit
// sys_timeout enforces, with margin).
#pragma once

#include <cstdint>

namespace oryn {

// Signed distance from `from` to `to`: positive when `to` is later.
constexpr std::int32_t time_diff(std::uint32_t to, std::uint32_t from) {
    return static_cast<std::int32_t>(to - from);
}
constexpr bool time_lt(std::uint32_t a, std::uint32_t b) {
    return time_diff(a, b) < 0;
}
constexpr bool time_le(std::uint32_t a, std::uint32_t b) {
    return time_diff(a, b) <= 0;
}
// A timeout due at `due` has expired at `now`.
constexpr bool time_reached(std::uint32_t due, std::uint32_t now) {
    return time_le(due, now);
}

static_assert(time_lt(0xFFFFFFF0U, 0x00000005U), "ordering must hold across the wrap");
static_assert(!time_lt(0x00000005U, 0xFFFFFFF0U));
static_assert(time_diff(0x00000005U, 0xFFFFFFF0U) == 0x15);
static_assert(time_reached(5U, 5U) && !time_reached(6U, 5U));

} // namespace oryn

namespace oryn {
// Called by the timeout list, with the core lock held, when a newly entered
// or shifted timeout became the first one due, so that a core thread
// sleeping on a later deadline wakes and recomputes its sleep. Defined by
// the core-thread module (src/api/tcpip.cpp).
void tcpip_timeouts_head_changed();
} // namespace oryn

namespace oryn {
// Removes every pending timeout, the cyclic timers too, returning their
// records to MEMP_SYS_TIMEOUT; for the stack's stop, core lock held.
void sys_timeouts_clear();
} // namespace oryn
