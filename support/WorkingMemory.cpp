#include "support/WorkingMemory.h"

#include "support/Error.h"
#include "support/PageMemory.h"

#include <cstdlib>

namespace vexa {

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool ownPagesAllowed = false;
#else
constexpr bool ownPagesAllowed = true;
#endif

bool hasOwnPages(std::size_t size) {
  return ownPagesAllowed && size >= workingMemoryThreshold;
}

std::size_t roundedToPages(std::size_t size) {
  std::size_t page = sys::reservationGranularity();
  if (size > ~std::size_t(0) - (page - 1))
    fatalOutOfMemory("Allocation failed");
  return (size + page - 1) & ~(page - 1);
}

} // namespace

void *allocateWorkingMemory(std::size_t size) {
  if (!hasOwnPages(size))
    return allocateOrAbort(size);
  unsigned errorNumber = 0;
  void *block = sys::allocatePages(roundedToPages(size),
                                   sys::PageReadable | sys::PageWritable, {}, errorNumber);
  if (!block)
    fatalOutOfMemory("Allocation failed");
  return block;
}

void releaseWorkingMemory(void *block, std::size_t size) {
  if (!block)
    return;
  if (!hasOwnPages(size)) {
    std::free(block);
    return;
  }
  unsigned errorNumber = 0;
  (void)sys::releasePages(block, roundedToPages(size), errorNumber);
}

void prefaultWorkingMemory(void *block, std::size_t blockSize, void *address,
                           std::size_t size) {
  (void)block;
  if (hasOwnPages(blockSize))
    sys::prefaultForWriting(address, size);
}

} // namespace vexa
