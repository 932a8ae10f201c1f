#include "jit/PoolMemory.h"

#include <sys/mman.h>

#include <cstdlib>

namespace vexa::dud::detail {

void *allocatePoolBlock(std::size_t bytes) {
  if (bytes < LargePoolBlock)
    return std::aligned_alloc(64, (bytes + 63) & ~std::size_t(63));
  // Whole large pages, aligned to one, so the advice can take effect.
  std::size_t rounded = (bytes + LargePoolBlock - 1) & ~(LargePoolBlock - 1);
  if (rounded < bytes)
    return nullptr;
  void *block = std::aligned_alloc(LargePoolBlock, rounded);
#ifdef MADV_HUGEPAGE
  if (block)
    (void)madvise(block, rounded, MADV_HUGEPAGE); // advice only
#endif
  return block;
}

void freePoolBlock(void *block) { std::free(block); }

} // namespace vexa::dud::detail
