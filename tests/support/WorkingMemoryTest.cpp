// Working memory: blocks on either side of the threshold are usable to
// their last byte and released by the path they came from, backing parts of
// a block changes nothing a caller can see, arrays come default-made, and a
// hash table kept there grows from heap buckets to own pages and back.
#include "support/HashTable.h"
#include "support/WorkingMemory.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

namespace vexa {
namespace {

TEST(WorkingMemory, BlocksOfEverySizeHoldWhatIsWritten) {
  const std::size_t sizes[] = {1,
                               100,
                               workingMemoryThreshold - 1,
                               workingMemoryThreshold,
                               workingMemoryThreshold + 1,
                               3 * 1024 * 1024 + 5};
  for (std::size_t size : sizes) {
    SCOPED_TRACE(size);
    auto *block = static_cast<std::uint8_t *>(allocateWorkingMemory(size));
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block) % alignof(std::max_align_t), 0u);
    // A part backed ahead (unaligned at both ends), then every byte.
    if (size > 10)
      prefaultWorkingMemory(block, size, block + 3, size - 10);
    for (std::size_t i = 0; i < size; ++i)
      block[i] = std::uint8_t(i * 7 + 1);
    bool intact = true;
    for (std::size_t i = 0; i < size; ++i)
      intact = intact && block[i] == std::uint8_t(i * 7 + 1);
    EXPECT_TRUE(intact);
    releaseWorkingMemory(block, size);
  }
  releaseWorkingMemory(nullptr, 0);
  releaseWorkingMemory(nullptr, workingMemoryThreshold);
}

TEST(WorkingMemory, ReleasedBlocksComeBackForTheSamePageCount) {
  // A block released is handed out again for a request of the same page
  // count, usable to its last byte; a request of another size never gets it.
  constexpr std::size_t size = 5 * workingMemoryThreshold + 3;
  auto *first = static_cast<std::uint8_t *>(allocateWorkingMemory(size));
  std::memset(first, 0x5A, size);
  releaseWorkingMemory(first, size);
  auto *other = static_cast<std::uint8_t *>(allocateWorkingMemory(size * 3));
  auto *again = static_cast<std::uint8_t *>(allocateWorkingMemory(size - 2));
  EXPECT_NE(other, first);
  for (std::size_t i = 0; i < size - 2; ++i)
    again[i] = std::uint8_t(i);
  EXPECT_EQ(again[size - 3], std::uint8_t(size - 3));
  releaseWorkingMemory(again, size - 2);
  releaseWorkingMemory(other, size * 3);
  // Many more blocks than are kept: every one is released without a trace.
  std::uint8_t *blocks[100];
  for (auto *&block : blocks) {
    block = static_cast<std::uint8_t *>(allocateWorkingMemory(size));
    block[0] = 1;
    block[size - 1] = 2;
  }
  for (auto *block : blocks)
    releaseWorkingMemory(block, size);
}

struct Defaults {
  std::uint64_t offset = 0;
  std::uint32_t index = ~std::uint32_t(0);
  bool known = false;
};

TEST(WorkingMemory, ArraysComeDefaultMade) {
  WorkingArray<Defaults> array;
  EXPECT_EQ(array.size(), 0u);
  for (std::size_t count : {std::size_t(3), std::size_t(100000), std::size_t(10)}) {
    SCOPED_TRACE(count);
    array.assign(count);
    ASSERT_EQ(array.size(), count);
    bool fresh = true;
    for (std::size_t i = 0; i < count; ++i)
      fresh = fresh && array[i].offset == 0 && array[i].index == ~std::uint32_t(0) &&
              !array[i].known;
    EXPECT_TRUE(fresh);
    // Written, then replaced by the next assignment.
    for (std::size_t i = 0; i < count; ++i)
      array[i] = {i, std::uint32_t(i), true};
    EXPECT_EQ(array[count - 1].offset, count - 1);
  }
  array.assign(0);
  EXPECT_EQ(array.size(), 0u);
}

struct WorkingBucket {
  std::uint64_t key;
  std::uint64_t value;
};
struct WorkingTraits {
  static constexpr bool workingMemory = true;
  static bool isEmpty(const WorkingBucket &b) { return b.key == ~std::uint64_t(0); }
  static bool isTombstone(const WorkingBucket &b) { return b.key == ~std::uint64_t(1); }
  static void setEmpty(WorkingBucket &b) { b.key = ~std::uint64_t(0); }
  static void setTombstone(WorkingBucket &b) { b.key = ~std::uint64_t(1); }
  static std::uint32_t hash(std::uint64_t key) { return hashWord(key); }
  static std::uint32_t hashBucket(const WorkingBucket &b) { return hashWord(b.key); }
  static bool matches(const WorkingBucket &b, std::uint64_t key) { return b.key == key; }
};

TEST(WorkingMemory, HashTablesGrowThroughTheThresholdAndShrinkBack) {
  OpenHashTable<WorkingBucket, WorkingTraits> table;
  constexpr std::uint64_t count = 50000;
  for (std::uint64_t key = 0; key < count; ++key) {
    auto [bucket, inserted] = table.insert(key);
    ASSERT_TRUE(inserted);
    bucket->key = key;
    bucket->value = key * 3;
  }
  EXPECT_GE(table.bucketCount() * sizeof(WorkingBucket), workingMemoryThreshold);
  bool found = true;
  for (std::uint64_t key = 0; key < count; ++key) {
    WorkingBucket *bucket = table.find(key);
    found = found && bucket && bucket->value == key * 3;
  }
  EXPECT_TRUE(found);
  EXPECT_EQ(table.find(count), nullptr);
  // Moved out, cleared, and small again: each storage freed as it came.
  OpenHashTable<WorkingBucket, WorkingTraits> moved(std::move(table));
  EXPECT_EQ(moved.size(), count);
  moved.clear();
  auto [bucket, inserted] = moved.insert(7);
  ASSERT_TRUE(inserted);
  bucket->key = 7;
  bucket->value = 1;
  EXPECT_EQ(moved.bucketCount(), (OpenHashTable<WorkingBucket, WorkingTraits>::MinimumBuckets));
}

} // namespace
} // namespace vexa
