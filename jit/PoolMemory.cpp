// The name pool's blocks: small ones from the heap, large ones straight
// from page memory, aligned to a large page and offered to the system for
// large-page backing.
#include "jit/PoolMemory.h"

#include "support/PageMemory.h"

#include <mutex>
#include <new>
#include <utility>
#include <vector>

namespace vexa::dud::detail {

namespace {

// The pool frees a block by its address alone; the sizes that releasing
// page memory needs are kept here. The record is never destroyed, since a
// pool may be destroyed during the process's own static destruction.
struct LargeBlocks {
  std::mutex mutex;
  std::vector<std::pair<void *, std::size_t>> blocks;
};

LargeBlocks &largeBlocks() {
  static LargeBlocks *blocks = new LargeBlocks;
  return *blocks;
}

constexpr std::align_val_t lineAlignment{64};

void *allocateLargeBlock(std::size_t rounded) {
  unsigned errorNumber = 0;
  std::size_t largePage = sys::largePageSize();
  if (largePage != 0 && rounded % largePage == 0) {
    sys::PagePlacement placement;
    placement.largePages = true;
    if (void *block = sys::allocatePages(rounded, sys::PageReadable | sys::PageWritable,
                                         placement, errorNumber))
      return block;
  }
  void *block = sys::allocateAlignedPages(rounded, LargePoolBlock,
                                          sys::PageReadable | sys::PageWritable, errorNumber);
  if (block)
    sys::adviseLargePages(block, rounded);
  return block;
}

} // namespace

void *allocatePoolBlock(std::size_t bytes) {
  if (bytes < LargePoolBlock) {
    std::size_t rounded = (bytes + 63) & ~std::size_t(63);
    return ::operator new(rounded, lineAlignment, std::nothrow);
  }
  if (bytes > SIZE_MAX - (LargePoolBlock - 1))
    return nullptr;
  // Whole large pages, aligned to one, so that large pages can back it.
  std::size_t rounded = (bytes + LargePoolBlock - 1) & ~(LargePoolBlock - 1);
  void *block = allocateLargeBlock(rounded);
  if (!block)
    return nullptr;
  LargeBlocks &large = largeBlocks();
  std::lock_guard<std::mutex> guard(large.mutex);
  large.blocks.emplace_back(block, rounded);
  return block;
}

void freePoolBlock(void *block) {
  if (!block)
    return;
  {
    LargeBlocks &large = largeBlocks();
    std::lock_guard<std::mutex> guard(large.mutex);
    for (auto it = large.blocks.begin(); it != large.blocks.end(); ++it) {
      if (it->first != block)
        continue;
      unsigned errorNumber = 0;
      (void)sys::releasePages(block, it->second, errorNumber);
      large.blocks.erase(it);
      return;
    }
  }
  ::operator delete(block, lineAlignment);
}

} // namespace vexa::dud::detail
