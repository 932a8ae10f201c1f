#include "loader/SectionMemoryManager.h"

#include "support/Host.h"
#include "support/PageMemory.h"

#include <map>
#include <mutex>
#include <optional>

namespace vexa {

PageMapper::~PageMapper() = default;

PageBlock SystemPageMapper::mapPages(PoolKind, std::size_t size, const PageBlock *nearBlock,
                                     std::uint32_t flags, ErrorCode &error) {
  return ProcessMemory::allocatePages(size, nearBlock, flags, error);
}

ErrorCode SystemPageMapper::protectMappedPages(const PageBlock &block,
                                               std::uint32_t flags) {
  return ProcessMemory::protectPages(block, flags);
}

ErrorCode SystemPageMapper::unmapPages(PageBlock &block) {
  return ProcessMemory::releasePages(block);
}

SystemPageMapper &systemPageMapper() {
  // Stateless, so it needs no destruction order.
  static SystemPageMapper mapper;
  return mapper;
}

namespace {

std::uintptr_t alignUp(std::uintptr_t value, std::uintptr_t alignment) {
  return (value + alignment - 1) / alignment * alignment;
}

std::size_t pageSizeOnce() {
  static const std::size_t size = [] {
    ValueOrError<std::uint32_t> page = pageSize();
    return page ? std::size_t(*page) : std::size_t(4096);
  }();
  return size;
}

// Blocks go just below the program image, where the program's own data
// lives and where the static linker copies the C library's data that the
// program uses: code compiled as a position-independent executable reads
// such data with 32-bit pc-relative references, as it reads its own. The
// arena hands out that range downwards and takes back what managers
// release, so it serves any number of loads over a process's life; when it
// has no room, blocks go after their pool's last block, or wherever the
// system puts them.
class HomeArena {
public:
  // Where a block of `size` bytes (a whole number of units) should go, or
  // none when the window has no room for it.
  std::optional<std::uintptr_t> candidate(std::size_t size) {
    std::lock_guard<std::mutex> guard(mutex_);
    if (!initialized_)
      initialize();
    if (cursor_ == 0)
      return std::nullopt;
    for (auto range = free_.begin(); range != free_.end(); ++range) {
      if (range->second < size)
        continue;
      // The top of the range, so the rest stays where it was.
      range->second -= size;
      std::uintptr_t at = range->first + range->second;
      if (range->second == 0)
        free_.erase(range);
      return at;
    }
    if (cursor_ - bottom_ < size)
      return std::nullopt;
    cursor_ -= size;
    return cursor_;
  }

  // A block of a manager was released; ranges inside the window can be
  // handed out again.
  void released(std::uintptr_t address, std::size_t size) {
    std::lock_guard<std::mutex> guard(mutex_);
    if (!initialized_ || cursor_ == 0 || address < bottom_ || address + size > top_)
      return;
    auto next = free_.lower_bound(address);
    if (next != free_.end() && address + size == next->first) {
      size += next->second;
      next = free_.erase(next);
    }
    if (next != free_.begin()) {
      auto previous = std::prev(next);
      if (previous->first + previous->second == address) {
        previous->second += size;
        return;
      }
    }
    free_.emplace(address, size);
  }

private:
  void initialize() {
    initialized_ = true;
    // This code is part of the program (or of the library holding the
    // loader, which then is where the data lives).
    auto anchor = reinterpret_cast<std::uintptr_t>(&systemPageMapper);
    std::size_t unit = ProcessMemory::granularity();
    anchor -= anchor % unit;
    if (anchor < window)
      return;
    top_ = firstFreeBelow(anchor);
    bottom_ = anchor - window;
    cursor_ = top_;
  }

  // The top of the highest free unit below the image that holds the
  // anchor, found by probing ever further down (the image is as large as
  // the program); 0 when none is free within the window.
  static std::uintptr_t firstFreeBelow(std::uintptr_t anchor) {
    std::size_t unit = ProcessMemory::granularity();
    for (std::uintptr_t distance = std::uintptr_t(1) << 20; distance < window;
         distance *= 2) {
      void *at = reinterpret_cast<void *>(anchor - distance);
      unsigned errorNumber = 0;
      sys::PagePlacement placement;
      placement.at = at;
      if (void *probe = sys::reservePages(unit, placement, errorNumber)) {
        (void)sys::releasePages(probe, unit, errorNumber);
        return anchor - distance + unit;
      }
    }
    return 0;
  }

  static constexpr std::uintptr_t window = std::uintptr_t(1) << 30;

  std::mutex mutex_;
  bool initialized_ = false;
  std::uintptr_t top_ = 0;
  std::uintptr_t bottom_ = 0;
  // Fresh room lies between the bottom and the cursor; 0 when there is no
  // window at all.
  std::uintptr_t cursor_ = 0;
  // Released ranges: start -> size, neighbours merged.
  std::map<std::uintptr_t, std::size_t> free_;
};

HomeArena &homeArena() {
  // Never destroyed: managers may be destroyed during static destruction.
  static HomeArena *arena = new HomeArena;
  return *arena;
}

} // namespace

SectionMemoryManager::~SectionMemoryManager() {
  // The unwinder must forget the frames before their memory goes.
  deregisterUnwindFrames();
  for (MemoryPool *pool : {&code_, &readWrite_, &readOnly_}) {
    for (PageBlock &block : pool->allocated) {
      PageBlock released = block;
      if (!mapper_.unmapPages(block))
        homeArena().released(reinterpret_cast<std::uintptr_t>(released.address),
                             released.allocatedSize);
    }
  }
}

SectionMemoryManager::MemoryPool &SectionMemoryManager::poolOf(PoolKind kind) {
  switch (kind) {
  case PoolKind::Code:
    return code_;
  case PoolKind::ReadOnlyData:
    return readOnly_;
  case PoolKind::ReadWriteData:
    break;
  }
  return readWrite_;
}

const SectionMemoryManager::MemoryPool &SectionMemoryManager::pool(PoolKind kind) const {
  return const_cast<SectionMemoryManager *>(this)->poolOf(kind);
}

std::uint8_t *SectionMemoryManager::allocateCode(std::uint64_t size,
                                                 std::uint32_t alignment,
                                                 std::uint32_t, std::string_view) {
  return allocate(PoolKind::Code, size, alignment);
}

std::uint8_t *SectionMemoryManager::allocateData(std::uint64_t size,
                                                 std::uint32_t alignment,
                                                 std::uint32_t, std::string_view,
                                                 bool readOnly) {
  return allocate(readOnly ? PoolKind::ReadOnlyData : PoolKind::ReadWriteData, size,
                  alignment);
}

bool SectionMemoryManager::restrictToLowAddresses() {
  lowAddresses_ = true;
  return true;
}

std::uint8_t *SectionMemoryManager::allocate(PoolKind kind, std::uint64_t size,
                                             std::uint32_t alignment) {
  std::uint64_t align = alignment ? alignment : 16;
  // Room to align the start inside any block of `required` bytes.
  std::uint64_t units = size / align + (size % align != 0) + 1;
  if (units > SIZE_MAX / align)
    return nullptr;
  std::uint64_t required = align * units;
  MemoryPool &memory = poolOf(kind);

  for (FreeBlock &free : memory.free) {
    if (free.range.size < required)
      continue;
    std::uintptr_t start = alignUp(free.range.address, std::uintptr_t(align));
    if (free.pendingIndex == noPending) {
      memory.pending.push_back(Range{start, std::size_t(size)});
      free.pendingIndex = memory.pending.size() - 1;
    } else {
      Range &pending = memory.pending[free.pendingIndex];
      pending.size = std::size_t(start + size - pending.address);
    }
    std::uintptr_t end = free.range.end();
    free.range.address = std::uintptr_t(start + size);
    free.range.size = std::size_t(end - free.range.address);
    return reinterpret_cast<std::uint8_t *>(start);
  }

  std::uint32_t flags = PageRead | PageWrite | (lowAddresses_ ? std::uint32_t(LowAddressHint) : 0u);
  ErrorCode error;
  // Below the program while there is room there (which keeps this
  // manager's blocks within reach of one another too), else after the
  // pool's last block.
  const PageBlock *nearBlock = memory.nearBlock.empty() ? nullptr : &memory.nearBlock;
  PageBlock home;
  if (!lowAddresses_ && required <= (std::uint64_t(1) << 40)) {
    std::size_t unit = ProcessMemory::granularity();
    if (std::optional<std::uintptr_t> at =
            homeArena().candidate((std::size_t(required) + unit - 1) / unit * unit)) {
      // A near block of no size: the new block starts where it starts.
      home.address = reinterpret_cast<void *>(*at);
      nearBlock = &home;
    }
  }
  PageBlock block = mapper_.mapPages(kind, std::size_t(required), nearBlock, flags, error);
  if (block.empty())
    return nullptr;
  memory.nearBlock = block;
  for (MemoryPool *other : {&code_, &readWrite_, &readOnly_})
    if (other->nearBlock.empty())
      other->nearBlock = block;
  memory.allocated.push_back(block);
  std::uintptr_t start =
      alignUp(reinterpret_cast<std::uintptr_t>(block.address), std::uintptr_t(align));
  memory.pending.push_back(Range{start, std::size_t(size)});
  // The leftover of a large block can exceed 4 GiB: kept at full width.
  std::size_t leftover = std::size_t(block.end() - start - size);
  if (leftover > 16)
    memory.free.push_back(FreeBlock{Range{std::uintptr_t(start + size), leftover}, noPending});
  return reinterpret_cast<std::uint8_t *>(start);
}

ErrorCode SectionMemoryManager::applyPoolPermissions(MemoryPool &memory,
                                                     std::uint32_t flags) {
  for (const Range &range : memory.pending) {
    PageBlock block;
    block.address = reinterpret_cast<void *>(range.address);
    block.allocatedSize = range.size;
    if (ErrorCode error = mapper_.protectMappedPages(block, flags))
      return error;
  }
  memory.pending.clear();
  // What is left free starts on a page of its own, so a later allocation
  // never shares a page with memory that was just re-protected. A free
  // block ends where its mapped block ends, on a page boundary.
  std::size_t page = pageSizeOnce();
  for (FreeBlock &free : memory.free) {
    std::size_t overlap = (page - free.range.address % page) % page;
    std::size_t rest = overlap < free.range.size ? free.range.size - overlap : 0;
    free.range.address += overlap;
    free.range.size = rest - rest % page;
    free.pendingIndex = noPending;
  }
  SmallVector<FreeBlock, 16> kept;
  for (const FreeBlock &free : memory.free)
    if (free.range.size != 0)
      kept.push_back(free);
  memory.free = kept;
  return ErrorCode();
}

bool SectionMemoryManager::finalizePermissions(std::string *message) {
  if (ErrorCode error = applyPoolPermissions(code_, PageRead | PageExec)) {
    if (message)
      *message = error.message();
    return true;
  }
  if (ErrorCode error = applyPoolPermissions(readOnly_, PageRead)) {
    if (message)
      *message = error.message();
    return true;
  }
  flushPendingCode();
  return false;
}

void SectionMemoryManager::flushPendingCode() {
  for (const Range &range : code_.pending)
    ProcessMemory::flushCodeCache(reinterpret_cast<const void *>(range.address),
                                  range.size);
}

} // namespace vexa
