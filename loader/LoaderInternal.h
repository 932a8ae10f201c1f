// Arithmetic, limits and message pieces shared by the loader's files.
// Internal to loader/.
#pragma once

#include "support/CheckedArithmetic.h"

#include <cstdint>
#include <optional>
#include <string>

namespace vexa::loader_detail {

// The largest section (data, padding and stubs) and the largest alignment
// a load accepts. Sizes and alignments come from the file; beyond these they
// are taken as malformed rather than handed to the memory manager.
constexpr std::uint64_t maxSectionBytes = std::uint64_t(1) << 40;
constexpr std::uint64_t maxAlignment = std::uint64_t(1) << 24;

constexpr bool isPowerOfTwo(std::uint64_t value) {
  return value != 0 && (value & (value - 1)) == 0;
}

// `value` rounded up to a multiple of the power of two `alignment`; callers
// keep `value` far below 2^64 (at most maxSectionBytes).
constexpr std::uint64_t alignUp(std::uint64_t value, std::uint64_t alignment) {
  return (value + alignment - 1) & ~(alignment - 1);
}

// "0x1c": lower-case hexadecimal with its prefix.
std::string hexText(std::uint64_t value);

} // namespace vexa::loader_detail
