// The page-memory facility: whole units, exact placement that never
// replaces a mapping, low placement, reserve then commit, prefaulting,
// release.
#include "support/PageMemory.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

namespace vexa::sys {
namespace {

std::uintptr_t at(const void *pointer) { return reinterpret_cast<std::uintptr_t>(pointer); }

TEST(PageMemory, GranularityIsWholePages) {
  EXPECT_GT(systemPageSize(), 0u);
  EXPECT_EQ(reservationGranularity() % systemPageSize(), 0u);
}

TEST(PageMemory, ExactPlacementNeverReplacesAMapping) {
  std::size_t unit = reservationGranularity();
  unsigned error = 0;
  void *first = allocatePages(2 * unit, PageReadable | PageWritable, {}, error);
  ASSERT_NE(first, nullptr) << error;
  std::memset(first, 0x5A, 2 * unit);

  // The same place again, and a range overlapping its second half, fail.
  PagePlacement same;
  same.at = first;
  EXPECT_EQ(allocatePages(unit, PageReadable | PageWritable, same, error), nullptr);
  EXPECT_NE(error, 0u);
  PagePlacement overlapping;
  overlapping.at = static_cast<char *>(first) + unit;
  EXPECT_EQ(allocatePages(2 * unit, PageReadable | PageWritable, overlapping, error), nullptr);
  EXPECT_EQ(static_cast<unsigned char *>(first)[unit], 0x5A);

  // Released, the place is free for an exact placement.
  ASSERT_TRUE(releasePages(first, 2 * unit, error));
  void *again = allocatePages(unit, PageReadable | PageWritable, same, error);
  EXPECT_EQ(again, first);
  EXPECT_EQ(static_cast<unsigned char *>(again)[0], 0);
  ASSERT_TRUE(releasePages(again, unit, error));
}

TEST(PageMemory, LowPlacementStaysBelowTwoGiB) {
  unsigned error = 0;
  PagePlacement low;
  low.belowTwoGiB = true;
  std::size_t size = 4 * reservationGranularity();
  void *block = allocatePages(size, PageReadable | PageWritable, low, error);
  ASSERT_NE(block, nullptr) << error;
  EXPECT_LE(at(block) + size, std::uintptr_t(1) << 31);
  ASSERT_TRUE(releasePages(block, size, error));
}

TEST(PageMemory, ReservedPagesBecomeUsableWhenCommitted) {
  std::size_t unit = reservationGranularity();
  unsigned error = 0;
  void *reserved = reservePages(2 * unit, {}, error);
  ASSERT_NE(reserved, nullptr) << error;
  ASSERT_TRUE(commitPages(reserved, unit, PageReadable | PageWritable, error)) << error;
  static_cast<char *>(reserved)[unit - 1] = 7;
  EXPECT_TRUE(protectPages(reserved, unit, PageReadable, error));
  EXPECT_EQ(static_cast<char *>(reserved)[unit - 1], 7);
  adviseLargePages(reserved, 2 * unit);
  flushInstructionCache(reserved, unit);
  ASSERT_TRUE(releasePages(reserved, 2 * unit, error));
}

TEST(PageMemory, AlignedBlocksStartOnTheirAlignment) {
  unsigned error = 0;
  for (std::size_t alignment : {systemPageSize(), std::size_t(2) << 20, std::size_t(16) << 20}) {
    std::size_t size = 3 * reservationGranularity();
    void *block = allocateAlignedPages(size, alignment, PageReadable | PageWritable, error);
    ASSERT_NE(block, nullptr) << error;
    EXPECT_EQ(at(block) % alignment, 0u);
    std::memset(block, 1, size);
    ASSERT_TRUE(releasePages(block, size, error));
  }
}

// Prefaulting is advice about whole pages inside the range: the contents
// stay zero and writable, the neighbouring bytes and pages are untouched,
// and ranges it cannot help with (read-only, reserved only, empty) are
// left as they are.
TEST(PageMemory, PrefaultingLeavesContentsAndNeighboursAlone) {
  std::size_t page = systemPageSize();
  unsigned error = 0;
  std::size_t size = 6 * page;
  auto *block = static_cast<unsigned char *>(
      allocatePages(size, PageReadable | PageWritable, {}, error));
  ASSERT_NE(block, nullptr) << error;
  block[page - 1] = 0x11;
  prefaultForWriting(block + page - 1, 3 * page);
  for (std::size_t i = 0; i < size; ++i)
    ASSERT_EQ(block[i], i == page - 1 ? 0x11 : 0) << i;
  std::memset(block + page, 0x22, 3 * page);
  prefaultForWriting(block, 0);
  prefaultForWriting(block + 10, 100);
  ASSERT_TRUE(protectPages(block + 4 * page, 2 * page, PageReadable, error));
  prefaultForWriting(block + 4 * page, 2 * page);
  EXPECT_EQ(block[4 * page], 0);
  EXPECT_EQ(block[page], 0x22);
  ASSERT_TRUE(releasePages(block, size, error));

  void *reserved = reservePages(reservationGranularity(), {}, error);
  ASSERT_NE(reserved, nullptr) << error;
  prefaultForWriting(reserved, reservationGranularity());
  ASSERT_TRUE(releasePages(reserved, reservationGranularity(), error));
}

} // namespace
} // namespace vexa::sys
