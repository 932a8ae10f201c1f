// Arithmetic, limits and message pieces shared by the loader's files.
// Internal to loader/.
#pragma once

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

constexpr std::optional<std::uint64_t> checkedAdd(std::uint64_t a,
                                                  std::uint64_t b) {
  if (b > UINT64_MAX - a)
    return std::nullopt;
  return a + b;
}

// True when [offset, offset + length) lies inside `size` bytes.
constexpr bool fits(std::uint64_t size, std::uint64_t offset,
                    std::uint64_t length) {
  return offset <= size && length <= size - offset;
}

// Whether a value fits a field of `width` bytes read as signed or unsigned.
constexpr bool fitsSigned(std::int64_t value, unsigned width) {
  if (width >= 8)
    return true;
  std::int64_t limit = std::int64_t(1) << (8 * width - 1);
  return value >= -limit && value < limit;
}
constexpr bool fitsUnsigned(std::uint64_t value, unsigned width) {
  return width >= 8 || value < (std::uint64_t(1) << (8 * width));
}

// "0x1c": lower-case hexadecimal with its prefix.
std::string hexText(std::uint64_t value);

} // namespace vexa::loader_detail
