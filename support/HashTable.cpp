// The byte-string hash shared by the string-keyed tables.
#include "support/HashTable.h"

namespace vexa {

std::uint32_t hashBytes(const char *bytes, std::size_t length) {
  std::uint64_t hash = 0x9ae16a3b2f90404fULL ^ (length * 0xc3a5c85c97cb3127ULL);
  while (length >= 8) {
    std::uint64_t word;
    std::memcpy(&word, bytes, 8);
    hash = (hash ^ word) * 0x9ddfea08eb382d69ULL;
    hash ^= hash >> 29;
    bytes += 8;
    length -= 8;
  }
  if (length > 0) {
    std::uint64_t word = 0;
    std::memcpy(&word, bytes, length);
    hash = (hash ^ word) * 0x9ddfea08eb382d69ULL;
  }
  return hashWord(hash);
}

} // namespace vexa
