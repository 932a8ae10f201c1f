#include "support/WorkingMemory.h"

#include "support/Error.h"
#include "support/PageMemory.h"

#include <cstdlib>
#include <mutex>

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

// Released blocks of own pages are kept, still backed, for the next piece
// of work: a load after a load wants tables of the same sizes again, and
// backing fresh pages costs more than the work on them. Only blocks of the
// same page count are reused; a bounded number and total are kept, and the
// rest go back to the system at once.
//
// A block handed out again is remembered while it is in use: what its last
// user backed is backed still, so requests to back it are not passed on
// (pages its last user left unbacked are backed on first touch instead).
class BlockCache {
public:
  void *take(std::size_t bytes) {
    std::lock_guard<std::mutex> guard(lock_);
    for (std::size_t i = count_; i-- > 0;)
      if (blocks_[i].bytes == bytes) {
        void *address = blocks_[i].address;
        blocks_[i] = blocks_[--count_];
        total_ -= bytes;
        if (reusedCount_ < slots)
          reused_[reusedCount_++] = address;
        return address;
      }
    return nullptr;
  }
  bool keep(void *address, std::size_t bytes) {
    std::lock_guard<std::mutex> guard(lock_);
    forget(address);
    if (count_ == slots || bytes > limit - total_)
      return false;
    blocks_[count_++] = {address, bytes};
    total_ += bytes;
    return true;
  }
  bool isReused(void *address) {
    std::lock_guard<std::mutex> guard(lock_);
    for (std::size_t i = 0; i < reusedCount_; ++i)
      if (reused_[i] == address)
        return true;
    return false;
  }

private:
  static constexpr std::size_t slots = 32;
  static constexpr std::size_t limit = 16 * 1024 * 1024;
  struct Block {
    void *address;
    std::size_t bytes;
  };
  void forget(void *address) {
    for (std::size_t i = 0; i < reusedCount_; ++i)
      if (reused_[i] == address) {
        reused_[i] = reused_[--reusedCount_];
        return;
      }
  }
  std::mutex lock_;
  Block blocks_[slots] = {};
  std::size_t count_ = 0;
  std::size_t total_ = 0;
  // Blocks in use that were handed out again.
  void *reused_[slots] = {};
  std::size_t reusedCount_ = 0;
};

// Never destroyed: blocks may be released while the process shuts down.
BlockCache &blockCache() {
  static BlockCache *cache = new BlockCache();
  return *cache;
}

} // namespace

void *allocateWorkingMemory(std::size_t size) {
  if (!hasOwnPages(size))
    return allocateOrAbort(size);
  std::size_t bytes = roundedToPages(size);
  if (void *kept = blockCache().take(bytes))
    return kept;
  unsigned errorNumber = 0;
  void *block =
      sys::allocatePages(bytes, sys::PageReadable | sys::PageWritable, {}, errorNumber);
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
  std::size_t bytes = roundedToPages(size);
  if (blockCache().keep(block, bytes))
    return;
  unsigned errorNumber = 0;
  (void)sys::releasePages(block, bytes, errorNumber);
}

void prefaultWorkingMemory(void *block, std::size_t blockSize, void *address,
                           std::size_t size) {
  if (hasOwnPages(blockSize) && !blockCache().isReused(block))
    sys::prefaultForWriting(address, size);
}

} // namespace vexa
