// The name pool's blocks: small ones line-aligned, large ones aligned to a
// large page; both writable to the last byte and freed by address alone.
#include "jit/PoolMemory.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

namespace vexa::dud::detail {
namespace {

TEST(PoolMemory, BlocksOfEverySizeAreAlignedAndWritable) {
  for (std::size_t bytes : {std::size_t(1), std::size_t(4096), LargePoolBlock - 1, LargePoolBlock,
                            LargePoolBlock + 1, 3 * LargePoolBlock}) {
    SCOPED_TRACE(bytes);
    void *block = allocatePoolBlock(bytes);
    ASSERT_NE(block, nullptr);
    std::uintptr_t address = reinterpret_cast<std::uintptr_t>(block);
    EXPECT_EQ(address % (bytes < LargePoolBlock ? 64 : LargePoolBlock), 0u);
    std::memset(block, 0xA5, bytes);
    freePoolBlock(block);
  }
  freePoolBlock(nullptr);
}

TEST(PoolMemory, AbsurdSizesAreRefused) {
  EXPECT_EQ(allocatePoolBlock(SIZE_MAX - 16), nullptr);
}

} // namespace
} // namespace vexa::dud::detail
