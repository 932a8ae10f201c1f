// The byte-string hash shared by the string-keyed tables.
//
// Names are short (most symbol names fit in 32 bytes) and are hashed once
// each, right before the table is probed, so the hash is built for latency:
// a name of up to 16 bytes is two overlapping words folded by two
// full-width multiplications, and longer names take 16 or 32 bytes per
// multiplication, with two chains running side by side.
#include "support/HashTable.h"

namespace vexa {

namespace {

constexpr std::uint64_t secret0 = 0xa0761d6478bd642fULL;
constexpr std::uint64_t secret1 = 0xe7037ed1a0b428dbULL;
constexpr std::uint64_t secret2 = 0x8ebc6af09c88c6e3ULL;

// The 128-bit product of a and b, its halves folded together.
inline std::uint64_t fold(std::uint64_t a, std::uint64_t b) {
#if defined(__SIZEOF_INT128__)
  unsigned __int128 product = static_cast<unsigned __int128>(a) * b;
  return std::uint64_t(product) ^ std::uint64_t(product >> 64);
#else
  std::uint64_t aLow = a & 0xFFFFFFFF, aHigh = a >> 32;
  std::uint64_t bLow = b & 0xFFFFFFFF, bHigh = b >> 32;
  std::uint64_t low = aLow * bLow, middle1 = aHigh * bLow, middle2 = aLow * bHigh;
  std::uint64_t high = aHigh * bHigh;
  std::uint64_t carry = ((low >> 32) + (middle1 & 0xFFFFFFFF) + (middle2 & 0xFFFFFFFF)) >> 32;
  std::uint64_t productLow = low + (middle1 << 32) + (middle2 << 32);
  std::uint64_t productHigh = high + (middle1 >> 32) + (middle2 >> 32) + carry;
  return productLow ^ productHigh;
#endif
}

inline std::uint64_t word8(const char *at) {
  std::uint64_t value;
  std::memcpy(&value, at, 8);
  return value;
}
inline std::uint64_t word4(const char *at) {
  std::uint32_t value;
  std::memcpy(&value, at, 4);
  return value;
}

} // namespace

std::uint32_t hashBytes(const char *bytes, std::size_t length) {
  std::uint64_t seed = 0x9ae16a3b2f90404fULL;
  std::uint64_t a = 0, b = 0;
  if (length <= 16) {
    // Every byte is read, none outside the name.
    if (length >= 8) {
      a = word8(bytes);
      b = word8(bytes + length - 8);
    } else if (length >= 4) {
      a = word4(bytes);
      b = word4(bytes + length - 4);
    } else if (length > 0) {
      a = std::uint64_t(std::uint8_t(bytes[0])) << 16 |
          std::uint64_t(std::uint8_t(bytes[length >> 1])) << 8 | std::uint8_t(bytes[length - 1]);
    }
  } else {
    const char *at = bytes;
    std::size_t left = length;
    if (left > 32) {
      std::uint64_t other = seed;
      do {
        seed = fold(word8(at) ^ secret1, word8(at + 8) ^ seed);
        other = fold(word8(at + 16) ^ secret2, word8(at + 24) ^ other);
        at += 32;
        left -= 32;
      } while (left > 32);
      seed ^= other;
    }
    if (left > 16) {
      seed = fold(word8(at) ^ secret1, word8(at + 8) ^ seed);
      at += 16;
      left -= 16;
    }
    // The last 16 bytes of the name, overlapping what came before.
    a = word8(at + left - 16);
    b = word8(at + left - 8);
  }
  std::uint64_t hash = fold(a ^ secret1, b ^ seed);
  hash = fold(hash ^ secret0, std::uint64_t(length) ^ secret1);
  return std::uint32_t(hash ^ (hash >> 32));
}

} // namespace vexa
