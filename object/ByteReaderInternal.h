// Range-checked reads of little- and big-endian integers from an object
// buffer. Internal to the object readers.
//
// Readers never cast a pointer into the buffer: every field goes through
// these helpers, which copy the bytes out and put them in host order (so
// host alignment and byte order do not matter) and refuse any offset whose field would end past
// the buffer. `fits` is the one place that decides "within the buffer",
// computed without overflow.
#pragma once

#include <bit>
#include <cassert>
#include <cstddef>
#include <cstring>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace vexa::object_detail {

// True when [offset, offset + length) lies inside a buffer of `size` bytes.
constexpr bool fits(std::uint64_t size, std::uint64_t offset,
                    std::uint64_t length) {
  return offset <= size && length <= size - offset;
}

// a * b, or nothing when the product does not fit in 64 bits.
constexpr std::optional<std::uint64_t> checkedMul(std::uint64_t a,
                                                  std::uint64_t b) {
  if (a != 0 && b > UINT64_MAX / a)
    return std::nullopt;
  return a * b;
}

constexpr std::optional<std::uint64_t> checkedAdd(std::uint64_t a,
                                                  std::uint64_t b) {
  if (b > UINT64_MAX - a)
    return std::nullopt;
  return a + b;
}

class ByteReader {
public:
  ByteReader() = default;
  ByteReader(const std::uint8_t *start, std::size_t size, bool bigEndian)
      : start_(start), size_(size), bigEndian_(bigEndian) {}

  std::size_t size() const { return size_; }
  const std::uint8_t *start() const { return start_; }
  bool bigEndian() const { return bigEndian_; }
  bool fits(std::uint64_t offset, std::uint64_t length) const {
    return object_detail::fits(size_, offset, length);
  }

  // Each read returns nothing when the field leaves the buffer.
  std::optional<std::uint8_t> u8(std::uint64_t offset) const {
    if (!fits(offset, 1))
      return std::nullopt;
    return start_[offset];
  }
  std::optional<std::uint16_t> u16(std::uint64_t offset) const {
    if (!fits(offset, 2))
      return std::nullopt;
    return load<std::uint16_t>(offset);
  }
  std::optional<std::uint32_t> u32(std::uint64_t offset) const {
    if (!fits(offset, 4))
      return std::nullopt;
    return load<std::uint32_t>(offset);
  }
  std::optional<std::uint64_t> u64(std::uint64_t offset) const {
    if (!fits(offset, 8))
      return std::nullopt;
    return load<std::uint64_t>(offset);
  }

  // The reads below are for fields already known to lie in the buffer (a
  // record whose whole extent was checked); out of range they still check,
  // and yield 0.
  std::uint8_t u8At(std::uint64_t offset) const {
    return fits(offset, 1) ? start_[offset] : 0;
  }
  std::uint16_t u16At(std::uint64_t offset) const {
    return fits(offset, 2) ? load<std::uint16_t>(offset) : 0;
  }
  std::uint32_t u32At(std::uint64_t offset) const {
    return fits(offset, 4) ? load<std::uint32_t>(offset) : 0;
  }
  std::uint64_t u64At(std::uint64_t offset) const {
    return fits(offset, 8) ? load<std::uint64_t>(offset) : 0;
  }
  // A 4- or 8-byte word, by the file's class (64-bit files are the
  // common case).
  std::uint64_t wordAt(std::uint64_t offset, bool is64) const {
    if (is64) [[likely]]
      return u64At(offset);
    return u32At(offset);
  }

  // Fields of a record whose whole extent was checked against the buffer
  // once, when its table was prepared: per-record reads then need no check
  // of their own. Debug builds still assert the extent.
  std::uint8_t u8In(std::uint64_t offset) const {
    assert(fits(offset, 1));
    return start_[offset];
  }
  std::uint16_t u16In(std::uint64_t offset) const {
    assert(fits(offset, 2));
    return load<std::uint16_t>(offset);
  }
  std::uint32_t u32In(std::uint64_t offset) const {
    assert(fits(offset, 4));
    return load<std::uint32_t>(offset);
  }
  std::uint64_t u64In(std::uint64_t offset) const {
    assert(fits(offset, 8));
    return load<std::uint64_t>(offset);
  }
  // A checked field of a file known to be in the host's byte order.
  template <class T> T hostIn(std::uint64_t offset) const {
    assert(fits(offset, sizeof(T)));
    T value;
    std::memcpy(&value, start_ + offset, sizeof value);
    return value;
  }
  std::uint64_t hostU64In(std::uint64_t offset) const {
    return hostIn<std::uint64_t>(offset);
  }
  std::uint64_t wordIn(std::uint64_t offset, bool is64) const {
    if (is64) [[likely]]
      return u64In(offset);
    return u32In(offset);
  }

  std::span<const std::uint8_t> bytes(std::uint64_t offset,
                                      std::uint64_t length) const {
    if (!fits(offset, length))
      return {};
    return {start_ + offset, std::size_t(length)};
  }
  // Compares the bytes at `offset` with `expected`; false when out of range.
  bool matches(std::uint64_t offset, std::string_view expected) const {
    if (!fits(offset, expected.size()))
      return false;
    for (std::size_t i = 0; i < expected.size(); ++i)
      if (start_[offset + i] != std::uint8_t(expected[i]))
        return false;
    return true;
  }
  // The text from `offset` up to (not including) the first NUL, bounded by
  // `limit`, the first offset that must not be read.
  std::string_view cString(std::uint64_t offset, std::uint64_t limit) const {
    if (limit > size_)
      limit = size_;
    if (offset >= limit)
      return {};
    const char *text = reinterpret_cast<const char *>(start_ + offset);
    std::size_t room = std::size_t(limit - offset);
    const void *end = std::memchr(text, 0, room);
    std::size_t length =
        end ? std::size_t(static_cast<const char *>(end) - text) : room;
    return {text, length};
  }

private:
  // Copies the bytes out (never a cast into the buffer, so alignment does
  // not matter) and swaps them when the file's order is not the host's.
  template <class T> T load(std::uint64_t offset) const {
    T value;
    std::memcpy(&value, start_ + offset, sizeof value);
    // Files in the host's order are the common case.
    if (bigEndian_ != (std::endian::native == std::endian::big)) [[unlikely]] {
      if constexpr (sizeof(T) == 2)
        value = T(__builtin_bswap16(value));
      else if constexpr (sizeof(T) == 4)
        value = T(__builtin_bswap32(value));
      else
        value = T(__builtin_bswap64(value));
    }
    return value;
  }

  const std::uint8_t *start_ = nullptr;
  std::size_t size_ = 0;
  bool bigEndian_ = false;
};

} // namespace vexa::object_detail
