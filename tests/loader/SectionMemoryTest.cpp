// Process memory and the section memory manager: page blocks, the carving
// rules, final permissions as the system reports them, and the host
// manager's frame registration and process lookups. Runs on both platforms.
#include "LoaderTestSupport.h"

#include "loader/SectionMemoryManager.h"
#include "support/Host.h"

#include <cerrno>
#include <cstring>
#include <vector>

namespace vexa {
namespace {

using test::protectionAt;

std::uintptr_t at(const void *pointer) { return reinterpret_cast<std::uintptr_t>(pointer); }

TEST(ProcessMemory, BlocksComeInWholeUnits) {
  ErrorCode error = genericCode(EINVAL);
  PageBlock empty = ProcessMemory::allocatePages(0, nullptr, PageRead | PageWrite, error);
  EXPECT_TRUE(empty.empty());
  EXPECT_FALSE(error);

  PageBlock one = ProcessMemory::allocatePages(1, nullptr, PageRead | PageWrite, error);
  ASSERT_FALSE(one.empty());
  EXPECT_FALSE(error);
  EXPECT_EQ(one.allocatedSize, ProcessMemory::granularity());
  EXPECT_EQ(at(one.address) % ProcessMemory::granularity(), 0u);
  EXPECT_EQ(one.flags, std::uint32_t(PageRead | PageWrite));
  static_cast<char *>(one.address)[one.allocatedSize - 1] = 1;
  EXPECT_FALSE(ProcessMemory::releasePages(one));
  EXPECT_TRUE(one.empty());
  EXPECT_EQ(one.allocatedSize, 0u);
}

TEST(ProcessMemory, NearBlocksAreAdjacentWhenTheyCanBe) {
  std::size_t unit = ProcessMemory::granularity();
  ErrorCode error;
  // Both neighbours of a fresh block can be taken already (by mappings
  // the system or a sanitizer made meanwhile), so a pair that is not
  // adjacent is kept, to push the next try elsewhere, and tried again.
  PageBlock first, second;
  std::vector<PageBlock> missed;
  for (int attempt = 0; attempt < 8; ++attempt) {
    first = ProcessMemory::allocatePages(unit, nullptr, PageRead | PageWrite, error);
    ASSERT_FALSE(first.empty());
    second = ProcessMemory::allocatePages(unit, &first, PageRead | PageWrite, error);
    ASSERT_FALSE(second.empty());
    if (at(second.address) == first.end() || second.end() == at(first.address))
      break;
    missed.push_back(first);
    missed.push_back(second);
  }
  EXPECT_TRUE(at(second.address) == first.end() || second.end() == at(first.address));
  for (PageBlock &block : missed)
    EXPECT_FALSE(ProcessMemory::releasePages(block));

  // Both neighbours taken: the hint cannot be honoured and the block goes
  // elsewhere, without a failure.
  PageBlock low = second.end() == at(first.address) ? second : first;
  PageBlock high = second.end() == at(first.address) ? first : second;
  PageBlock middle = ProcessMemory::allocatePages(unit, &low, PageRead | PageWrite, error);
  ASSERT_FALSE(middle.empty());
  EXPECT_FALSE(error);
  EXPECT_NE(at(middle.address), at(high.address));
  for (PageBlock *block : {&first, &second, &middle})
    EXPECT_FALSE(ProcessMemory::releasePages(*block));
}

TEST(ProcessMemory, LowBlocksLieBelowTwoGiB) {
  ErrorCode error;
  PageBlock low = ProcessMemory::allocatePages(1, nullptr, PageRead | PageWrite | LowAddressHint, error);
  ASSERT_FALSE(low.empty());
  EXPECT_LE(low.end(), std::uintptr_t(1) << 31);
  EXPECT_FALSE(ProcessMemory::releasePages(low));
}

TEST(ProcessMemory, ProtectionReachesTheSystem) {
  ErrorCode error;
  EXPECT_FALSE(ProcessMemory::protectPages(PageBlock(), PageRead));
  PageBlock block = ProcessMemory::allocatePages(1, nullptr, PageRead | PageWrite, error);
  ASSERT_FALSE(block.empty());
  EXPECT_EQ(protectionAt(at(block.address)), "rw-");
  EXPECT_FALSE(ProcessMemory::protectPages(block, PageRead | PageExec));
  EXPECT_EQ(protectionAt(at(block.address)), "r-x");
  EXPECT_FALSE(ProcessMemory::protectPages(block, PageRead));
  EXPECT_EQ(protectionAt(at(block.address)), "r--");
  // A large-page request without large pages is an ordinary block.
  PageBlock large = ProcessMemory::allocatePages(1, nullptr, PageRead | PageWrite | LargePageHint, error);
  ASSERT_FALSE(large.empty());
  if (ProcessMemory::largePageSize() == 0) {
    EXPECT_EQ(large.flags & LargePageHint, 0u);
  }
  EXPECT_FALSE(ProcessMemory::releasePages(large));
  EXPECT_FALSE(ProcessMemory::releasePages(block));
}

// Maps through the system and records what it is asked.
class RecordingMapper final : public PageMapper {
public:
  PageBlock mapPages(PoolKind kind, std::size_t size, const PageBlock *nearBlock, std::uint32_t flags,
                     ErrorCode &error) override {
    if (failMapping) {
      error = genericCode(ENOMEM);
      return PageBlock();
    }
    PageBlock block = systemPageMapper().mapPages(kind, size, nearBlock, flags, error);
    maps.push_back({kind, size, nearBlock != nullptr, flags, block.address});
    return block;
  }
  ErrorCode protectMappedPages(const PageBlock &block, std::uint32_t flags) override {
    if (failProtection)
      return genericCode(EACCES);
    ++protections;
    return systemPageMapper().protectMappedPages(block, flags);
  }
  ErrorCode unmapPages(PageBlock &block) override {
    unmapped.push_back(block.address);
    return systemPageMapper().unmapPages(block);
  }

  struct Map {
    PoolKind kind;
    std::size_t size;
    bool nearBlock;
    std::uint32_t flags;
    void *address;
  };
  std::vector<Map> maps;
  std::vector<void *> unmapped;
  int protections = 0;
  bool failMapping = false;
  bool failProtection = false;
};

TEST(SectionMemory, ThreeSmallCodeSectionsShareOneBlock) {
  RecordingMapper mapper;
  SectionMemoryManager memory(&mapper);
  std::uint8_t *first = memory.allocateCode(100, 16, 0, ".text");
  std::uint8_t *second = memory.allocateCode(100, 16, 1, ".text.a");
  std::uint8_t *third = memory.allocateCode(100, 16, 2, ".text.b");
  ASSERT_EQ(mapper.maps.size(), 1u);
  EXPECT_EQ(mapper.maps[0].size, 128u);
  EXPECT_EQ(mapper.maps[0].flags & (PageRead | PageWrite | PageExec), std::uint32_t(PageRead | PageWrite));
  std::uintptr_t base = at(mapper.maps[0].address);
  EXPECT_EQ(at(first), base);
  EXPECT_EQ(at(second), base + 112);
  EXPECT_EQ(at(third), base + 224);
  const SectionMemoryManager::MemoryPool &code = memory.pool(PoolKind::Code);
  ASSERT_EQ(code.pending.size(), 2u);
  EXPECT_EQ(code.pending[0].address, base);
  EXPECT_EQ(code.pending[0].size, 100u);
  EXPECT_EQ(code.pending[1].address, base + 112);
  EXPECT_EQ(code.pending[1].end(), base + 324);
}

TEST(SectionMemory, AlignmentZeroMeansSixteen) {
  SectionMemoryManager memory;
  ASSERT_TRUE(memory.allocateData(3, 1, 0, ".a", false));
  std::uint8_t *data = memory.allocateData(8, 0, 1, ".b", false);
  ASSERT_TRUE(data);
  EXPECT_EQ(at(data) % 16, 0u);
  std::uint8_t *wide = memory.allocateData(8, 4096, 2, ".c", true);
  ASSERT_TRUE(wide);
  EXPECT_EQ(at(wide) % 4096, 0u);
}

TEST(SectionMemory, FinalPermissionsAreWriteXorExecute) {
  SectionMemoryManager memory;
  EXPECT_FALSE(memory.finalizePermissions(nullptr));
  std::uint8_t *code = memory.allocateCode(64, 16, 0, ".text");
  std::uint8_t *readOnly = memory.allocateData(64, 16, 1, ".rodata", true);
  std::uint8_t *readWrite = memory.allocateData(64, 16, 2, ".data", false);
  ASSERT_TRUE(code && readOnly && readWrite);
  for (std::uint8_t *block : {code, readOnly, readWrite}) {
    EXPECT_EQ(block[0], 0); // fresh memory reads as zero
    EXPECT_EQ(protectionAt(at(block)), "rw-");
  }
  std::string message;
  EXPECT_FALSE(memory.finalizePermissions(&message));
  EXPECT_EQ(protectionAt(at(code)), "r-x");
  EXPECT_EQ(protectionAt(at(readOnly)), "r--");
  EXPECT_EQ(protectionAt(at(readWrite)), "rw-");
}

TEST(SectionMemory, FinalizedPagesAreNeverHandedOutAgain) {
  SectionMemoryManager memory;
  std::size_t page = std::size_t(*pageSize());
  std::uint8_t *first = memory.allocateCode(100, 16, 0, ".text");
  ASSERT_TRUE(first);
  ASSERT_FALSE(memory.finalizePermissions(nullptr));
  // The free rest of the block now starts on the next page.
  const SectionMemoryManager::MemoryPool &code = memory.pool(PoolKind::Code);
  for (const SectionMemoryManager::FreeBlock &free : code.free) {
    EXPECT_EQ(free.range.address % page, 0u);
    EXPECT_EQ(free.range.size % page, 0u);
    EXPECT_EQ(free.pendingIndex, SectionMemoryManager::noPending);
  }
  std::uint8_t *second = memory.allocateCode(100, 16, 1, ".text.more");
  ASSERT_TRUE(second);
  EXPECT_NE(at(second) / page, at(first) / page);
  EXPECT_EQ(protectionAt(at(second)), "rw-");
  EXPECT_EQ(protectionAt(at(first)), "r-x");
  // Only what is pending is protected by the next finalization.
  ASSERT_FALSE(memory.finalizePermissions(nullptr));
  EXPECT_EQ(protectionAt(at(second)), "r-x");
}

TEST(SectionMemory, FailuresComeBackAsNullOrAMessage) {
  RecordingMapper mapper;
  SectionMemoryManager memory(&mapper);
  mapper.failMapping = true;
  EXPECT_EQ(memory.allocateCode(10, 16, 0, ".text"), nullptr);
  mapper.failMapping = false;
  ASSERT_TRUE(memory.allocateCode(10, 16, 0, ".text"));
  mapper.failProtection = true;
  std::string message;
  EXPECT_TRUE(memory.finalizePermissions(&message));
  EXPECT_EQ(message, genericCode(EACCES).message());
  // An absurd request is refused without asking the mapper.
  std::size_t maps = mapper.maps.size();
  EXPECT_EQ(memory.allocateData(~std::uint64_t(0) - 8, 16, 1, ".big", false), nullptr);
  EXPECT_EQ(mapper.maps.size(), maps);
}

TEST(SectionMemory, DestructionReleasesEveryBlockPoolByPool) {
  RecordingMapper mapper;
  {
    SectionMemoryManager memory(&mapper);
    ASSERT_TRUE(memory.allocateData(10, 16, 0, ".rodata", true));
    ASSERT_TRUE(memory.allocateData(10, 16, 1, ".data", false));
    ASSERT_TRUE(memory.allocateCode(10, 16, 2, ".text"));
    ASSERT_TRUE(memory.allocateCode(1 << 20, 16, 3, ".text.big"));
  }
  ASSERT_EQ(mapper.maps.size(), 4u);
  // Code, then read-write, then read-only.
  EXPECT_EQ(mapper.unmapped,
            (std::vector<void *>{mapper.maps[2].address, mapper.maps[3].address,
                                 mapper.maps[1].address, mapper.maps[0].address}));
}

TEST(HostMemory, FramesAreRecordedAndDeregistered) {
  // A frame list that starts with its terminator: the unwinder (where the
  // process has one) accepts it and finds nothing in it.
  static std::uint32_t noFrames[2] = {0, 0};
  SectionMemoryManager memory;
  memory.registerUnwindFrames(reinterpret_cast<std::uint8_t *>(noFrames), 0, 8);
  ASSERT_EQ(memory.registeredFrames().size(), 1u);
  EXPECT_EQ(memory.registeredFrames()[0].second, 8u);
  memory.deregisterUnwindFrames();
  EXPECT_TRUE(memory.registeredFrames().empty());
  memory.deregisterUnwindFrames();
}

TEST(HostMemory, ProcessLookups) {
  SectionMemoryManager memory;
  EXPECT_EQ(memory.addressOrAbort("no_such_symbol_in_any_module_xyz", false), 0u);
  std::uint64_t noOp = memory.processSymbolAddress("__main");
  ASSERT_NE(noOp, 0u);
  EXPECT_EQ(reinterpret_cast<int (*)()>(std::uintptr_t(noOp))(), 0);

  std::string failure;
  LoaderSymbolMap answer;
  memory.lookupNames({"__main"}, [&](ValueOrError<LoaderSymbolMap> result) {
    if (result)
      answer = *result;
    else
      failure = describeError(result.takeError());
  });
  EXPECT_EQ(failure, "");
  ASSERT_EQ(answer.count("__main"), 1u);
  EXPECT_EQ(answer.at("__main").address, noOp);
  EXPECT_EQ(answer.at("__main").flags, SymbolFlags(SymbolFlags::Exported));

  memory.lookupNames({"__main", "no_such_symbol_in_any_module_xyz"},
                     [&](ValueOrError<LoaderSymbolMap> result) {
                       failure = result ? "" : describeError(result.takeError());
                     });
  EXPECT_EQ(failure, "Symbol not found: no_such_symbol_in_any_module_xyz");

  ValueOrError<LoaderNameSet> owned = memory.ownedSubset({"a", "b"});
  ASSERT_TRUE(owned);
  EXPECT_EQ(*owned, (LoaderNameSet{"a", "b"}));
}

TEST(HostMemoryDeath, UnknownNameEndsTheProcessWhenAsked) {
  SectionMemoryManager memory;
  EXPECT_DEATH(memory.addressOrAbort("no_such_symbol_in_any_module_xyz"),
               "Program used external function 'no_such_symbol_in_any_module_xyz' which "
               "could not be resolved!");
}

} // namespace
} // namespace vexa
