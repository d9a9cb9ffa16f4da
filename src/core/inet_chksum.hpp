// Internal side of the checksum module: the two summing routines behind
// oryn_standard_chksum and a switch that pins one of them, so that tests
// can check both on any machine and benchmarks can compare them.
#pragma once

#include <cstddef>
#include <cstdint>

namespace oryn::chksum {

// Folded 16-bit one's-complement sum of `len` bytes, 16-bit words paired
// from the start of the range in machine byte order (not complemented).
std::uint16_t sum_portable(const void *data, std::size_t len);
// The same with 256-bit vector adds; only call it when cpu_has_avx2().
std::uint16_t sum_avx2(const void *data, std::size_t len);
bool cpu_has_avx2();

enum class SumPath : int { automatic, portable, avx2 };
// Pins the routine oryn_standard_chksum uses (avx2 falls back to portable
// on a machine without it). For tests and benchmarks.
void select_sum_path(SumPath path);

} // namespace oryn::chksum
