#include "loader/ProcessMemory.h"

#include "support/PageMemory.h"

#include <cerrno>

namespace vexa {

namespace {

// No access at all is not something loaded memory ever wants; it maps to
// read-write, as "write" alone and "read and write" do.
sys::PageAccess accessOf(std::uint32_t flags) {
  bool read = flags & PageRead;
  bool write = flags & PageWrite;
  bool execute = flags & PageExec;
  if (execute) {
    if (write)
      return sys::PageReadable | sys::PageWritable | sys::PageExecutable;
    return read ? sys::PageReadable | sys::PageExecutable : sys::PageExecutable;
  }
  if (read && !write)
    return sys::PageReadable;
  return sys::PageReadable | sys::PageWritable;
}

ErrorCode outOfMemory() { return genericCode(ENOMEM); }

} // namespace

std::size_t ProcessMemory::granularity() { return sys::reservationGranularity(); }

std::size_t ProcessMemory::largePageSize() { return sys::largePageSize(); }

PageBlock ProcessMemory::allocatePages(std::size_t size, const PageBlock *nearBlock,
                                       std::uint32_t flags, ErrorCode &error) {
  error = ErrorCode();
  if (size == 0)
    return PageBlock();
  std::size_t unit = granularity();
  bool large = (flags & LargePageHint) && largePageSize() > 0;
  if (large)
    unit = largePageSize();
  if (size > SIZE_MAX - (unit - 1)) {
    error = outOfMemory();
    return PageBlock();
  }
  std::size_t rounded = (size + unit - 1) / unit * unit;

  sys::PagePlacement placement;
  placement.largePages = large;
  placement.belowTwoGiB = (flags & LowAddressHint) != 0;
  if (nearBlock && !nearBlock->empty()) {
    std::uintptr_t hint = nearBlock->end();
    if (hint % unit != 0)
      hint += unit - hint % unit;
    placement.at = reinterpret_cast<void *>(hint);
  }
  unsigned errorNumber = 0;
  void *address = sys::allocatePages(rounded, accessOf(flags), placement, errorNumber);
  if (!address && placement.at && nearBlock->allocatedSize != 0) {
    // Right before the near block is as near as right after it. (A near
    // block of no size asks for exactly its address.)
    std::uintptr_t before = reinterpret_cast<std::uintptr_t>(nearBlock->address);
    before -= before % unit;
    if (before >= rounded + unit) {
      placement.at = reinterpret_cast<void *>(before - rounded);
      address = sys::allocatePages(rounded, accessOf(flags), placement, errorNumber);
    }
  }
  if (!address) {
    if (placement.at || large)
      return allocatePages(size, nullptr, flags & ~std::uint32_t(LargePageHint), error);
    if (placement.belowTwoGiB) {
      // Code that needs low addresses fails its relocations' range checks
      // with a clear message if it lands higher; memory elsewhere is better
      // than none.
      return allocatePages(size, nullptr, flags & ~std::uint32_t(LowAddressHint),
                           error);
    }
    error = mapSystemErrorCode(errorNumber);
    return PageBlock();
  }
  PageBlock block;
  block.address = address;
  block.allocatedSize = rounded;
  block.flags = (flags & ~std::uint32_t(LargePageHint)) | (large ? std::uint32_t(LargePageHint) : 0u);
  if (flags & PageExec)
    flushCodeCache(address, rounded);
  return block;
}

ErrorCode ProcessMemory::protectPages(const PageBlock &block, std::uint32_t flags) {
  if (block.empty() || block.allocatedSize == 0)
    return ErrorCode();
  // The system protects whole pages: round the range out to them.
  std::uintptr_t page = sys::systemPageSize();
  std::uintptr_t start = reinterpret_cast<std::uintptr_t>(block.address) / page * page;
  std::uintptr_t end = block.end();
  if (end % page != 0)
    end += page - end % page;
  unsigned errorNumber = 0;
  if (!sys::protectPages(reinterpret_cast<void *>(start), end - start,
                         accessOf(flags), errorNumber))
    return mapSystemErrorCode(errorNumber);
  if (flags & PageExec)
    flushCodeCache(block.address, block.allocatedSize);
  return ErrorCode();
}

ErrorCode ProcessMemory::releasePages(PageBlock &block) {
  if (block.empty())
    return ErrorCode();
  unsigned errorNumber = 0;
  if (!sys::releasePages(block.address, block.allocatedSize, errorNumber))
    return mapSystemErrorCode(errorNumber);
  block = PageBlock();
  return ErrorCode();
}

void ProcessMemory::flushCodeCache(const void *address, std::size_t length) {
  sys::flushInstructionCache(address, length);
}

} // namespace vexa
