// The memory manager the JIT uses: one per loaded object.
//
// Three pools (code, read-only data, read-write data) are carved out of page
// blocks obtained through a PageMapper. Everything is handed out read-write
// and zero-filled; finalizePermissions then makes the code read-execute and
// the read-only data read-only, so no page is ever writable and executable
// at once. Memory that was handed out once is never handed out again, and
// after a finalization no later allocation shares a page with re-protected
// memory. New blocks go just below the program image while there is room
// there (within reach of the program's data for 32-bit relative
// references), else right after the pool's previous block (the near
// block), so a manager's sections stay close enough for 32-bit relative
// references between them.
#pragma once

#include "loader/HostMemoryManager.h"
#include "loader/ProcessMemory.h"
#include "support/SmallVector.h"

namespace vexa {

enum class PoolKind { Code, ReadOnlyData, ReadWriteData };

class PageMapper {
public:
  virtual ~PageMapper();
  virtual PageBlock mapPages(PoolKind kind, std::size_t size, const PageBlock *nearBlock,
                             std::uint32_t flags, ErrorCode &error) = 0;
  virtual ErrorCode protectMappedPages(const PageBlock &block, std::uint32_t flags) = 0;
  virtual ErrorCode unmapPages(PageBlock &block) = 0;
};

// Forwards to ProcessMemory; the pool kind does not matter to it.
class SystemPageMapper final : public PageMapper {
public:
  PageBlock mapPages(PoolKind kind, std::size_t size, const PageBlock *nearBlock,
                     std::uint32_t flags, ErrorCode &error) override;
  ErrorCode protectMappedPages(const PageBlock &block, std::uint32_t flags) override;
  ErrorCode unmapPages(PageBlock &block) override;
};

// The process's one SystemPageMapper.
SystemPageMapper &systemPageMapper();

class SectionMemoryManager : public HostMemoryManager {
public:
  explicit SectionMemoryManager(PageMapper *mapper = nullptr)
      : mapper_(mapper ? *mapper : systemPageMapper()) {}
  // Deregisters the frames, then releases every block (code, read-write,
  // read-only), ignoring release failures.
  ~SectionMemoryManager() override;

  std::uint8_t *allocateCode(std::uint64_t size, std::uint32_t alignment,
                             std::uint32_t sectionId,
                             std::string_view sectionName) override;
  std::uint8_t *allocateData(std::uint64_t size, std::uint32_t alignment,
                             std::uint32_t sectionId, std::string_view sectionName,
                             bool readOnly) override;
  bool finalizePermissions(std::string *message) override;
  bool restrictToLowAddresses() override;
  // Flushes the instruction cache over the code pool's pending blocks.
  virtual void flushPendingCode();

  // A handed-out range: the start and its size.
  struct Range {
    std::uintptr_t address = 0;
    std::size_t size = 0;
    std::uintptr_t end() const { return address + size; }
  };
  // The unused rest of a mapped block, and the pending range that ends
  // where it starts (so the next allocation from it extends that range).
  struct FreeBlock {
    Range range;
    std::size_t pendingIndex = noPending;
  };
  static constexpr std::size_t noPending = ~std::size_t(0);

  struct MemoryPool {
    // Handed out, not yet given their final protection.
    SmallVector<Range, 16> pending;
    SmallVector<FreeBlock, 16> free;
    // Every block obtained from the mapper; released with the manager.
    SmallVector<PageBlock, 16> allocated;
    // The last block mapped for this pool (empty at first).
    PageBlock nearBlock;
  };
  const MemoryPool &pool(PoolKind kind) const;

private:
  std::uint8_t *allocate(PoolKind kind, std::uint64_t size, std::uint32_t alignment);
  ErrorCode applyPoolPermissions(MemoryPool &pool, std::uint32_t flags);
  MemoryPool &poolOf(PoolKind kind);

  MemoryPool code_;
  MemoryPool readWrite_;
  MemoryPool readOnly_;
  PageMapper &mapper_;
  bool lowAddresses_ = false;
};

} // namespace vexa
