// Range-checked reads of little- and big-endian integers from an object
// buffer. Internal to the object readers and the loader.
//
// Readers never cast a pointer into the buffer: every field goes through
// these helpers, which copy the bytes out and put them in host order (so
// host alignment and byte order do not matter). `fits` is the one place that
// decides "within the buffer", computed without overflow.
//
// Two tiers of reads, both for fields that the caller has already placed
// inside the buffer (a record whose whole extent it checked):
// - `u8At` ... `u64At`, `fieldAt`: still check, and yield 0 out of range, so
//   a slip in a caller's reasoning reads nothing outside the buffer. Debug
//   builds assert instead, because such a read is a fault of the reader.
// - `u8In` ... `u64In`, `hostIn`: no check of their own (debug builds
//   assert); for the per-record paths whose table was checked once.
// Anything that comes straight from the file is checked with `fits` first.
#pragma once

#include "object/RecordLayouts.h"
#include "support/CheckedArithmetic.h"

#include <bit>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>

namespace vexa::detail {

class ByteReader {
public:
  ByteReader() = default;
  ByteReader(const std::uint8_t *start, std::size_t size, bool bigEndian)
      : start_(start), size_(size), bigEndian_(bigEndian) {}

  std::size_t size() const { return size_; }
  const std::uint8_t *start() const { return start_; }
  bool bigEndian() const { return bigEndian_; }
  bool fits(std::uint64_t offset, std::uint64_t length) const {
    return rangeFits(size_, offset, length);
  }

  // --- Checked tier: 0 out of range (an assertion in debug builds) ---------
  std::uint8_t u8At(std::uint64_t offset) const {
    return checked(offset, 1) ? start_[offset] : 0;
  }
  std::uint16_t u16At(std::uint64_t offset) const {
    return checked(offset, 2) ? load<std::uint16_t>(offset) : 0;
  }
  std::uint32_t u32At(std::uint64_t offset) const {
    return checked(offset, 4) ? load<std::uint32_t>(offset) : 0;
  }
  std::uint64_t u64At(std::uint64_t offset) const {
    return checked(offset, 8) ? load<std::uint64_t>(offset) : 0;
  }
  // A 4- or 8-byte word, by the file's class (64-bit files are the
  // common case).
  std::uint64_t wordAt(std::uint64_t offset, bool is64) const {
    if (is64) [[likely]]
      return u64At(offset);
    return u32At(offset);
  }
  // The field `field` of the record at `record`, widened to 64 bits.
  std::uint64_t fieldAt(std::uint64_t record, RecordField field) const {
    switch (field.size) {
    case 1:
      return u8At(record + field.offset);
    case 2:
      return u16At(record + field.offset);
    case 4:
      return u32At(record + field.offset);
    default:
      return u64At(record + field.offset);
    }
  }

  // --- Unchecked tier: the extent was checked once, with the table ---------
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
  // A field of a file known to be in the host's byte order.
  template <class T> T hostIn(std::uint64_t offset) const {
    assert(fits(offset, sizeof(T)));
    T value;
    std::memcpy(&value, start_ + offset, sizeof value);
    return value;
  }
  std::uint64_t wordIn(std::uint64_t offset, bool is64) const {
    if (is64) [[likely]]
      return u64In(offset);
    return u32In(offset);
  }
  // A field whose width and byte order are known at compile time: `foreign`
  // when the file's order is not the host's. For loops over many records.
  template <RecordField field, bool foreign>
  std::uint64_t fieldInOrder(std::uint64_t record) const {
    assert(fits(record + field.offset, field.size));
    const std::uint8_t *at = start_ + record + field.offset;
    if constexpr (field.size == 1) {
      return *at;
    } else if constexpr (field.size == 2) {
      std::uint16_t value;
      std::memcpy(&value, at, sizeof value);
      return foreign ? __builtin_bswap16(value) : value;
    } else if constexpr (field.size == 4) {
      std::uint32_t value;
      std::memcpy(&value, at, sizeof value);
      return foreign ? __builtin_bswap32(value) : value;
    } else {
      std::uint64_t value;
      std::memcpy(&value, at, sizeof value);
      return foreign ? __builtin_bswap64(value) : value;
    }
  }
  // True when the file's byte order is not the host's.
  bool foreignOrder() const {
    return bigEndian_ != (std::endian::native == std::endian::big);
  }

  // A field whose width is known at compile time, in the file's order.
  template <RecordField field> std::uint64_t fieldIn(std::uint64_t record) const {
    if constexpr (field.size == 1)
      return u8In(record + field.offset);
    else if constexpr (field.size == 2)
      return u16In(record + field.offset);
    else if constexpr (field.size == 4)
      return u32In(record + field.offset);
    else
      return u64In(record + field.offset);
  }

  // --- Ranges and texts ----------------------------------------------------
  // The bytes [offset, offset + length), or an empty range when they leave
  // the buffer.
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
    return std::memcmp(start_ + offset, expected.data(), expected.size()) == 0;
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
  bool checked(std::uint64_t offset, std::uint64_t length) const {
    bool inside = fits(offset, length);
    assert(inside && "object field read outside the buffer");
    return inside;
  }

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

} // namespace vexa::detail
