// Memory for large arrays that live for one piece of work and are then
// freed (a load's relocation records, symbol targets and name tables).
//
// A block of `workingMemoryThreshold` bytes or more gets fresh pages of its
// own instead of heap memory: the heap hands such blocks out from its top
// and gives the pages back to the system when they are freed, so every
// piece of work faulted the same pages in again, one page at a time. Own
// pages are backed for writing with one request (prefaultWorkingMemory).
// Released, a block is kept backed for the next request of the same page
// count (up to 32 blocks and 16 MiB in all; beyond that its pages go back to
// the system). Smaller blocks, and every block in the sanitizer builds
// (whose checks see heap blocks only), come from the heap.
//
// Like allocateOrAbort, running out of memory ends the process. Blocks hold
// plain data only: memory outside the heap is not searched for pointers by
// leak checkers.
#pragma once

#include "support/Error.h"

#include <cstddef>
#include <new>
#include <type_traits>

namespace vexa {

inline constexpr std::size_t workingMemoryThreshold = 16 * 1024;

// `size` bytes, suitably aligned for any type, holding no particular
// values: own pages may be fresh (unbacked, reading as zero) or a block of
// the same page count released earlier and kept for reuse, bytes and all.
void *allocateWorkingMemory(std::size_t size);
// Frees a block; `size` is the one it was allocated with.
void releaseWorkingMemory(void *block, std::size_t size);
// Backs [address, address + size) inside a block for writing now, when the
// block has pages of its own (a heap block is left alone).
void prefaultWorkingMemory(void *block, std::size_t blockSize, void *address,
                           std::size_t size);

// A fixed number of default-made elements of plain data in working memory,
// backed and made at once.
template <class T> class WorkingArray {
  static_assert(std::is_trivially_destructible_v<T>, "elements are never destroyed");

public:
  WorkingArray() = default;
  WorkingArray(const WorkingArray &) = delete;
  WorkingArray &operator=(const WorkingArray &) = delete;
  ~WorkingArray() { clear(); }

  // Replaces the elements by `count` default-made ones.
  void assign(std::size_t count) {
    clear();
    if (count == 0)
      return;
    if (count > ~std::size_t(0) / sizeof(T))
      fatalOutOfMemory("Allocation failed");
    std::size_t bytes = count * sizeof(T);
    void *block = allocateWorkingMemory(bytes);
    prefaultWorkingMemory(block, bytes, block, bytes);
    elements_ = static_cast<T *>(block);
    for (std::size_t i = 0; i < count; ++i)
      ::new (static_cast<void *>(elements_ + i)) T();
    size_ = count;
  }
  void clear() {
    releaseWorkingMemory(elements_, size_ * sizeof(T));
    elements_ = nullptr;
    size_ = 0;
  }
  std::size_t size() const { return size_; }
  T &operator[](std::size_t index) { return elements_[index]; }
  const T &operator[](std::size_t index) const { return elements_[index]; }

private:
  T *elements_ = nullptr;
  std::size_t size_ = 0;
};

} // namespace vexa
