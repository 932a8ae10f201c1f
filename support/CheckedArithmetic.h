// Arithmetic on sizes, offsets and values that come from outside (file
// headers, relocation records, section tables): sums and products that say
// when they overflow instead of wrapping, and range tests written so that
// they cannot overflow themselves. The object readers and the loader share
// them.
#pragma once

#include <cstdint>
#include <optional>

namespace vexa {

// a + b, or nothing when the sum does not fit in 64 bits.
constexpr std::optional<std::uint64_t> checkedAdd(std::uint64_t a, std::uint64_t b) {
  if (b > UINT64_MAX - a)
    return std::nullopt;
  return a + b;
}

// a * b, or nothing when the product does not fit in 64 bits.
constexpr std::optional<std::uint64_t> checkedMul(std::uint64_t a, std::uint64_t b) {
  if (a != 0 && b > UINT64_MAX / a)
    return std::nullopt;
  return a * b;
}

// True when [offset, offset + length) lies inside `size` bytes.
constexpr bool rangeFits(std::uint64_t size, std::uint64_t offset, std::uint64_t length) {
  return offset <= size && length <= size - offset;
}

// Whether a value fits a field of `width` bytes read as signed, or as
// unsigned.
constexpr bool fitsSignedBytes(std::int64_t value, unsigned width) {
  if (width >= 8)
    return true;
  std::int64_t limit = std::int64_t(1) << (8 * width - 1);
  return value >= -limit && value < limit;
}
constexpr bool fitsUnsignedBytes(std::uint64_t value, unsigned width) {
  return width >= 8 || value < (std::uint64_t(1) << (8 * width));
}

} // namespace vexa
