// Blocks for the name pool's entries and slot table.
//
// The pool is read at random (one slot, then one entry per interned name),
// so for large blocks the cost of a lookup is mostly address translation and
// cache misses. Where the system offers it, large blocks are placed so that
// the system may back them with large pages.
#pragma once

#include <cstddef>

namespace vexa::dud::detail {

// Size from which a block is worth backing with large pages.
constexpr std::size_t LargePoolBlock = std::size_t(2) << 20;

// At least `bytes` bytes aligned to 64, contents unspecified; null when the
// memory cannot be had.
void *allocatePoolBlock(std::size_t bytes);
void freePoolBlock(void *block);

} // namespace vexa::dud::detail
