// The page-memory facility: whole units, exact placement that never
// replaces a mapping, low placement, reserve then commit, release.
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

} // namespace
} // namespace vexa::sys
