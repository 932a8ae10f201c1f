// Page memory straight from the operating system: address space reserved,
// committed, protected and released in whole pages.
//
// This is the one place that calls mmap/mprotect/munmap or
// VirtualAlloc/VirtualProtect/VirtualFree; the loader's section memory and
// the JIT's name pool are built on it. One implementation per OS in
// unix/PageMemory.cpp and windows/PageMemory.cpp.
//
// Sizes and addresses handed to these functions are multiples of the page
// size (reservations: of reservationGranularity()); the callers round. Every
// failure answers false or null and leaves the operating system's error
// number in `errorNumber` (errno, or the thread's last error on Windows), for
// mapSystemErrorCode.
#pragma once

#include <cstddef>

namespace vexa::sys {

enum PageAccess : unsigned {
  PageNoAccess = 0,
  PageReadable = 1,
  PageWritable = 2,
  PageExecutable = 4,
};

constexpr PageAccess operator|(PageAccess a, PageAccess b) {
  return PageAccess(unsigned(a) | unsigned(b));
}

// Where a new reservation may go.
struct PagePlacement {
  // Exactly here, or nowhere: a range that overlaps an existing mapping is
  // never replaced, the call fails instead. Null lets the system choose.
  void *at = nullptr;
  // Below 2 GiB: for code that holds 32-bit absolute addresses of itself.
  bool belowTwoGiB = false;
  // Backed by large pages; the size must be a multiple of largePageSize().
  bool largePages = false;
};

// The page size of the virtual-memory system.
std::size_t systemPageSize();
// The unit in which address space is reserved: the larger of the page size
// and the system's allocation granularity (64 KiB on Windows).
std::size_t reservationGranularity();
// The size of a large page when this process may allocate them (on Windows,
// once the lock-memory privilege could be enabled), else 0. Computed once.
std::size_t largePageSize();

// Reserves address space without access; commitPages makes parts usable.
void *reservePages(std::size_t size, const PagePlacement &placement,
                   unsigned &errorNumber);
// Makes reserved pages usable with the given access. They read as zero
// bytes until written.
bool commitPages(void *address, std::size_t size, PageAccess access,
                 unsigned &errorNumber);
// Reserve and commit in one step.
void *allocatePages(std::size_t size, PageAccess access,
                    const PagePlacement &placement, unsigned &errorNumber);
// Reserve and commit `size` bytes starting at a multiple of `alignment` (a
// power of two, for example a large page, so the system can back the block
// with large pages on its own). Released with releasePages(address, size).
void *allocateAlignedPages(std::size_t size, std::size_t alignment,
                           PageAccess access, unsigned &errorNumber);
bool protectPages(void *address, std::size_t size, PageAccess access,
                  unsigned &errorNumber);
// Releases a whole reservation made by reservePages or allocatePages.
bool releasePages(void *address, std::size_t size, unsigned &errorNumber);
// Tells the system that a block is worth backing with large pages where it
// can do so on its own (advice only; nothing happens where it cannot).
void adviseLargePages(void *address, std::size_t size);
// Backs the whole pages inside [address, address + size) with memory now,
// ready for writing, for a caller about to write every byte of the range:
// one request instead of a fault per page. Advice only: pages only partly
// inside the range are left alone, and nothing happens where the system
// cannot do it (the writes then fault the pages in as usual).
void prefaultForWriting(void *address, std::size_t size);
// Makes instructions written to [address, address + size) visible to
// execution in this process.
void flushInstructionCache(const void *address, std::size_t size);

} // namespace vexa::sys
