// Page blocks of this process's memory for the loader, over the page-memory
// facility of support/PageMemory.h.
//
// Blocks are reserved and committed in one step, in units of the
// reservation granularity (64 KiB on Windows, a page elsewhere), near an
// earlier block when asked so that 32-bit relative references can reach
// between them; a near placement that cannot be had falls back to anywhere.
#pragma once

#include "support/Error.h"

#include <cstddef>
#include <cstdint>

namespace vexa {

// Page flags. Only the read/write/execute bits reach the system.
enum PageFlags : std::uint32_t {
  PageRead = 0x1000000,
  PageWrite = 0x2000000,
  PageExec = 0x4000000,
  // Back the block with large pages when the process may use them.
  LargePageHint = 0x1,
  // Place the block below 2 GiB when the system can.
  LowAddressHint = 0x2,
};

// A block of pages: null and 0 bytes when empty.
struct PageBlock {
  void *address = nullptr;
  std::size_t allocatedSize = 0;
  std::uint32_t flags = 0;

  bool empty() const { return address == nullptr; }
  std::uintptr_t end() const {
    return reinterpret_cast<std::uintptr_t>(address) + allocatedSize;
  }
};

class ProcessMemory {
public:
  // The unit of every block: the larger of the page size and the system's
  // allocation granularity.
  static std::size_t granularity();
  // 0 unless the process may allocate large pages.
  static std::size_t largePageSize();

  // A fresh block of at least `size` bytes (zero-filled): right after
  // `nearBlock` when that range is free, else right before it (unless the
  // near block has no size: then only at its address), else anywhere.
  // 0 bytes give an empty block.
  static PageBlock allocatePages(std::size_t size, const PageBlock *nearBlock,
                                 std::uint32_t flags, ErrorCode &error);
  // Gives every page the range touches the protection of `flags`.
  static ErrorCode protectPages(const PageBlock &block, std::uint32_t flags);
  // Releases the block's whole reservation and empties it.
  static ErrorCode releasePages(PageBlock &block);
  static void flushCodeCache(const void *address, std::size_t length);
};

} // namespace vexa
