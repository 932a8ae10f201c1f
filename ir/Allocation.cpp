#include "ir/AllocationInternal.h"

#include "support/Error.h"

namespace vexa::detail {

void *allocateOrDie(std::size_t size) { return allocateOrAbort(size); }

void *allocateZeroedOrDie(std::size_t size) {
  return allocateZeroedOrAbort(size == 0 ? 1 : size, 1);
}

} // namespace vexa::detail
