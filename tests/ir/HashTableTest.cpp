// The open-addressed table behind the IR's uniquing maps: empty tables,
// growth, rebuilding to drop tombstones, and string tables.
#include "support/HashTable.h"
#include "ir/StringTable.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

using namespace vexa;
using namespace vexa::detail;

namespace {

const void *key(uintptr_t n) { return reinterpret_cast<const void *>(n * 16); }

TEST(OpenHashTable, EmptyTableHasNoStorageAndFindsNothing) {
  IdentityMap<int> map;
  EXPECT_EQ(map.bucketCount(), 0u);
  EXPECT_EQ(map.find(key(1)), nullptr);
  EXPECT_EQ(map.find(nullptr), nullptr);
  int visited = 0;
  map.forEach([&](const IdentityBucket<int> &) { ++visited; });
  EXPECT_EQ(visited, 0);
  StringTable<int> strings;
  EXPECT_EQ(strings.find("anything"), nullptr);
  EXPECT_EQ(strings.find(""), nullptr);
}

TEST(OpenHashTable, FirstInsertionAllocatesSixtyFourBuckets) {
  IdentityMap<int> map;
  auto [bucket, inserted] = map.insert(key(1));
  ASSERT_TRUE(inserted);
  bucket->key = key(1);
  bucket->value = 7;
  EXPECT_EQ(map.bucketCount(), 64u);
  EXPECT_EQ(map.size(), 1u);
  ASSERT_NE(map.find(key(1)), nullptr);
  EXPECT_EQ(map.find(key(1))->value, 7);
  auto again = map.insert(key(1));
  EXPECT_FALSE(again.second);
  EXPECT_EQ(again.first->value, 7);
  EXPECT_EQ(map.size(), 1u);
}

TEST(OpenHashTable, GrowsAtThreeQuartersAndKeepsEverything) {
  IdentityMap<uintptr_t> map;
  for (uintptr_t i = 1; i <= 5000; ++i) {
    auto [bucket, inserted] = map.insert(key(i));
    ASSERT_TRUE(inserted);
    bucket->key = key(i);
    bucket->value = i;
    // Never more than three quarters full.
    EXPECT_LT(uint64_t(map.size()) * 4, uint64_t(map.bucketCount()) * 3 + 4);
    EXPECT_EQ(map.bucketCount() & (map.bucketCount() - 1), 0u);
  }
  for (uintptr_t i = 1; i <= 5000; ++i) {
    auto *bucket = map.find(key(i));
    ASSERT_NE(bucket, nullptr);
    EXPECT_EQ(bucket->value, i);
  }
  EXPECT_EQ(map.find(key(5001)), nullptr);
}

// Keys known to be new go in without a search, under the same growth rule,
// and also into a bucket an erased key left.
TEST(OpenHashTable, AbsentKeysGoInWithoutASearch) {
  IdentityMap<uintptr_t> map;
  for (uintptr_t i = 1; i <= 1000; ++i) {
    IdentityBucket<uintptr_t> *bucket = map.insertAbsent(IdentityTraits<uintptr_t>::hash(key(i)));
    bucket->key = key(i);
    bucket->value = i;
    EXPECT_LT(uint64_t(map.size()) * 4, uint64_t(map.bucketCount()) * 3 + 4);
  }
  map.erase(map.find(key(500)));
  IdentityBucket<uintptr_t> *bucket = map.insertAbsent(IdentityTraits<uintptr_t>::hash(key(2000)));
  bucket->key = key(2000);
  bucket->value = 2000;
  EXPECT_EQ(map.size(), 1000u);
  EXPECT_EQ(map.find(key(500)), nullptr);
  for (uintptr_t i : {uintptr_t(1), uintptr_t(499), uintptr_t(501), uintptr_t(1000),
                      uintptr_t(2000)}) {
    ASSERT_NE(map.find(key(i)), nullptr) << i;
    EXPECT_EQ(map.find(key(i))->value, i);
  }
}

TEST(OpenHashTable, TombstonesAreDroppedByASameSizeRebuild) {
  IdentityMap<int> map;
  // Churn: insert and erase so the table fills with tombstones while the
  // entry count stays small. Lookups of absent keys must still end, which
  // they only do while some bucket stays empty.
  for (uintptr_t i = 1; i <= 10000; ++i) {
    auto [bucket, inserted] = map.insert(key(i));
    ASSERT_TRUE(inserted);
    bucket->key = key(i);
    bucket->value = int(i);
    if (i > 4)
      map.erase(map.find(key(i - 4)));
    EXPECT_EQ(map.bucketCount(), 64u);
    EXPECT_GT(map.bucketCount() - map.size() - map.tombstoneCount(), 0u);
    EXPECT_EQ(map.find(key(100000 + i)), nullptr);
  }
  EXPECT_EQ(map.size(), 4u);
  for (uintptr_t i = 9997; i <= 10000; ++i)
    EXPECT_NE(map.find(key(i)), nullptr);
}

TEST(OpenHashTable, ReusesATombstoneForTheSameKey) {
  IdentityMap<int> map;
  auto first = map.insert(key(9));
  first.first->key = key(9);
  map.erase(first.first);
  EXPECT_EQ(map.find(key(9)), nullptr);
  EXPECT_EQ(map.tombstoneCount(), 1u);
  auto second = map.insert(key(9));
  EXPECT_TRUE(second.second);
  second.first->key = key(9);
  EXPECT_EQ(map.tombstoneCount(), 0u);
  EXPECT_EQ(map.size(), 1u);
}

TEST(StringTable, KeysWithAnyBytes) {
  StringTable<int> table;
  std::vector<std::string> keys = {"",  "a", "ab", "abcdefgh", "abcdefghi",
                                   std::string("nul\0inside", 10),
                                   std::string(300, 'x'), "\xff\xfe"};
  for (size_t i = 0; i < keys.size(); ++i) {
    auto [entry, inserted] = table.insert(keys[i], int(i));
    EXPECT_TRUE(inserted) << i;
    EXPECT_EQ(entry->text(), keys[i]);
    EXPECT_EQ(entry->chars()[keys[i].size()], '\0');
  }
  for (size_t i = 0; i < keys.size(); ++i) {
    auto *entry = table.find(keys[i]);
    ASSERT_NE(entry, nullptr) << i;
    EXPECT_EQ(entry->value, int(i));
  }
  EXPECT_EQ(table.find(std::string("nul", 3)), nullptr);
  EXPECT_EQ(table.find(std::string(299, 'x')), nullptr);
  table.destroyEntries();
}

TEST(StringTable, RemoveEntryRemovesOnlyThatEntry) {
  StringTable<int> table;
  auto *owned = table.insert("name", 1).first;
  auto *stranger = StringEntry<int>::create("name", 2);
  EXPECT_FALSE(table.insertEntry(stranger));
  EXPECT_FALSE(table.removeEntry(stranger));
  EXPECT_EQ(table.find("name"), owned);
  EXPECT_TRUE(table.removeEntry(owned));
  EXPECT_EQ(table.find("name"), nullptr);
  EXPECT_TRUE(table.insertEntry(stranger));
  EXPECT_EQ(table.find("name"), stranger);
  StringEntry<int>::destroy(owned);
  table.destroyEntries();
}

} // namespace

// Every byte of a name takes part in its hash, at every length the hash
// reads differently (up to 3, 4 to 7, 8 to 16 bytes, one, two and more
// steps beyond), and the same bytes always hash alike.
TEST(HashBytes, EveryByteAtEveryLengthMatters) {
  for (std::size_t length = 1; length <= 100; ++length) {
    std::string name(length, '\0');
    for (std::size_t i = 0; i < length; ++i)
      name[i] = char('a' + (i * 7 + length) % 26);
    std::uint32_t hash = vexa::hashBytes(name.data(), name.size());
    EXPECT_EQ(hash, vexa::hashBytes(std::string(name).data(), length));
    for (std::size_t i = 0; i < length; ++i) {
      std::string changed = name;
      changed[i] ^= 0x01;
      EXPECT_NE(vexa::hashBytes(changed.data(), length), hash)
          << "length " << length << ", byte " << i;
    }
    // A longer name with the same start is another name.
    std::string longer = name + '\0';
    EXPECT_NE(vexa::hashBytes(longer.data(), longer.size()), hash) << "length " << length;
  }
  EXPECT_NE(vexa::hashBytes("", 0), vexa::hashBytes("\0", 1));
}

// Names alike but for a number, as generated code has them, spread over a
// power-of-two table's low bits.
TEST(HashBytes, NumberedNamesSpreadOverLowBits) {
  constexpr std::uint32_t buckets = 4096;
  std::vector<unsigned> used(buckets, 0);
  for (unsigned i = 0; i < 3072; ++i) {
    std::string name = "generated_function_" + std::to_string(i);
    ++used[vexa::hashBytes(name.data(), name.size()) & (buckets - 1)];
  }
  unsigned crowded = 0;
  for (unsigned count : used)
    crowded += count > 4;
  // Random placement puts more than four in a bucket about 4 times in 4096.
  EXPECT_LT(crowded, 40u);
}
