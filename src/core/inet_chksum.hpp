// Internal side of the checksum module: the summing routines behind
// oryn_standard_chksum and a switch that pins one of them, so that tests
// can check each of them and benchmarks can compare them.
#pragma once

#include <cstddef>
#include <cstdint>

namespace oryn::chksum {

// Folded 16-bit one's-complement sum of `len` bytes, 16-bit words paired
// from the start of the range in machine byte order (not complemented).
std::uint16_t sum_portable(const void *data, std::size_t len);
// The same with 256-bit vectors; only call it when cpu_has_avx2().
std::uint16_t sum_avx2(const void *data, std::size_t len);
bool cpu_has_avx2();

// automatic: AVX2 from 128 bytes on where the processor has it, else the
// portable routine.
enum class SumPath : int { automatic, portable };
// Pins the routine oryn_standard_chksum uses. For tests and benchmarks.
void select_sum_path(SumPath path);

} // namespace oryn::chksum
