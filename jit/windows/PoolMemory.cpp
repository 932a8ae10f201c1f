#include "jit/PoolMemory.h"

#include <malloc.h>

namespace vexa::dud::detail {

// Large pages need a privilege ordinary processes lack: plain blocks here.
void *allocatePoolBlock(std::size_t bytes) {
  std::size_t rounded = (bytes + 63) & ~std::size_t(63);
  if (rounded < bytes)
    return nullptr;
  return _aligned_malloc(rounded, 64);
}

void freePoolBlock(void *block) { _aligned_free(block); }

} // namespace vexa::dud::detail
