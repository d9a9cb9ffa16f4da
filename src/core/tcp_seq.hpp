// TCP sequence numbers: 32-bit values compared modulo 2^32 (RFC 9293 3.4).
// a precedes b when the 32-bit difference a - b, read as signed, is
// negative. Every sequence and window comparison in TCP goes through these
// functions; a plain < on sequence numbers is wrong at the wrap point.
#pragma once

#include <cstdint>

namespace oryn {

constexpr bool seq_lt(std::uint32_t a, std::uint32_t b) {
    return static_cast<std::int32_t>(a - b) < 0;
}
constexpr bool seq_leq(std::uint32_t a, std::uint32_t b) {
    return static_cast<std::int32_t>(a - b) <= 0;
}
constexpr bool seq_gt(std::uint32_t a, std::uint32_t b) {
    return static_cast<std::int32_t>(a - b) > 0;
}
constexpr bool seq_geq(std::uint32_t a, std::uint32_t b) {
    return static_cast<std::int32_t>(a - b) >= 0;
}
// lo <= x <= hi, in sequence space.
constexpr bool seq_between(std::uint32_t x, std::uint32_t lo, std::uint32_t hi) {
    return seq_geq(x, lo) && seq_leq(x, hi);
}
// The later / earlier of two sequence numbers.
constexpr std::uint32_t seq_max(std::uint32_t a, std::uint32_t b) {
    return seq_lt(a, b) ? b : a;
}
constexpr std::uint32_t seq_min(std::uint32_t a, std::uint32_t b) {
    return seq_lt(a, b) ? a : b;
}
// Distance from `from` forward to `to` (the octets in [from, to)); the
// caller knows `to` does not precede `from`.
constexpr std::uint32_t seq_diff(std::uint32_t to, std::uint32_t from) {
    return to - from;
}

// A sequence number as a type, for code that keeps one in a local: the
// comparison operators are the wrap-safe ones above, and there is no
// conversion to a plain integer that a < could pick up by accident.
class Seq {
  public:
    constexpr Seq() = default;
    constexpr explicit Seq(std::uint32_t v) : v_(v) {}
    constexpr std::uint32_t value() const { return v_; }

    friend constexpr bool operator==(Seq a, Seq b) { return a.v_ == b.v_; }
    friend constexpr bool operator<(Seq a, Seq b) { return seq_lt(a.v_, b.v_); }
    friend constexpr bool operator<=(Seq a, Seq b) { return seq_leq(a.v_, b.v_); }
    friend constexpr bool operator>(Seq a, Seq b) { return seq_gt(a.v_, b.v_); }
    friend constexpr bool operator>=(Seq a, Seq b) { return seq_geq(a.v_, b.v_); }
    friend constexpr Seq operator+(Seq a, std::uint32_t n) { return Seq(a.v_ + n); }
    friend constexpr Seq operator-(Seq a, std::uint32_t n) { return Seq(a.v_ - n); }
    // Octets from b up to a.
    friend constexpr std::uint32_t operator-(Seq a, Seq b) { return a.v_ - b.v_; }

  private:
    std::uint32_t v_ = 0;
};

static_assert(seq_lt(0xFFFFFFF0U, 0x10U), "wrap: 2^32 - 16 precedes 16");
static_assert(!seq_lt(0x10U, 0xFFFFFFF0U));
static_assert(seq_between(0U, 0xFFFFFFFFU, 1U));

} // namespace oryn
