// Maps and sets keyed by pointer-sized handles: values that own resources
// survive growth, rebuilding and copies and are destroyed exactly once;
// marker values are never keys.
#include "support/PointerMap.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

using namespace vexa;

namespace {

int *key(std::uintptr_t n) { return reinterpret_cast<int *>(n * 16); }

// Counts its live copies, so a value constructed or destroyed too often or
// not at all shows as a wrong count.
struct Tracked {
  static inline int live = 0;
  std::string text;
  explicit Tracked(std::string t = {}) : text(std::move(t)) { ++live; }
  Tracked(const Tracked &other) : text(other.text) { ++live; }
  Tracked(Tracked &&other) noexcept : text(std::move(other.text)) { ++live; }
  ~Tracked() { --live; }
};

TEST(PointerMap, ValuesLiveExactlyAsLongAsTheirEntries) {
  Tracked::live = 0;
  {
    PointerMap<int *, Tracked> map;
    EXPECT_EQ(map.slotCount(), 0u);
    EXPECT_EQ(map.find(key(1)), nullptr);
    // Enough to double the table several times.
    for (std::uintptr_t i = 1; i <= 1000; ++i)
      map.tryEmplace(key(i), std::to_string(i));
    EXPECT_EQ(Tracked::live, 1000);
    EXPECT_EQ(map.size(), 1000u);
    EXPECT_EQ(map.slotCount(), 2048u);
    // Erasing and inserting again and again makes removed markers pile up
    // until the table is rebuilt at its size.
    for (std::uintptr_t round = 0; round < 5000; ++round) {
      std::uintptr_t k = 2000 + round;
      map.tryEmplace(key(k), "churn");
      ASSERT_TRUE(map.erase(key(k)));
    }
    EXPECT_EQ(map.slotCount(), 2048u);
    EXPECT_EQ(Tracked::live, 1000);
    for (std::uintptr_t i = 1; i <= 1000; ++i) {
      const Tracked *value = map.find(key(i));
      ASSERT_NE(value, nullptr) << i;
      EXPECT_EQ(value->text, std::to_string(i));
    }
    EXPECT_FALSE(map.tryEmplace(key(7), "again").second);
    EXPECT_EQ(map.find(key(7))->text, "7");

    PointerMap<int *, Tracked> copy = map;
    EXPECT_EQ(Tracked::live, 2000);
    PointerMap<int *, Tracked> moved = std::move(copy);
    EXPECT_EQ(Tracked::live, 2000);
    EXPECT_TRUE(copy.empty());
    moved.clear();
    EXPECT_EQ(Tracked::live, 1000);
    EXPECT_EQ(moved.slotCount(), 0u);
  }
  EXPECT_EQ(Tracked::live, 0);
}

TEST(PointerMap, ErasingWhileIteratingVisitsEveryEntryOnce) {
  PointerMap<int *, int> map;
  for (std::uintptr_t i = 1; i <= 100; ++i)
    map[key(i)] = int(i);
  std::set<int> seen;
  for (auto &slot : map) {
    EXPECT_TRUE(seen.insert(slot.second).second);
    if (slot.second % 2)
      map.eraseSlot(slot);
  }
  EXPECT_EQ(seen.size(), 100u);
  EXPECT_EQ(map.size(), 50u);
  for (std::uintptr_t i = 1; i <= 100; ++i)
    EXPECT_EQ(map.contains(key(i)), i % 2 == 0) << i;
}

// The empty and removed markers name no entry, in an empty table, a full
// one and one with removed slots, and cannot be stored.
TEST(PointerMap, MarkersAreNeverKeys) {
  const std::uintptr_t markers[] = {KeyTraits<int *>::emptyMarker,
                                    KeyTraits<int *>::removedMarker};
  PointerMap<int *, int> map;
  for (int stage = 0; stage < 3; ++stage) {
    if (stage == 1)
      for (std::uintptr_t i = 1; i <= 10; ++i)
        map[key(i)] = 1;
    if (stage == 2)
      map.erase(key(3));
    for (std::uintptr_t marker : markers) {
      EXPECT_EQ(map.findRaw(marker), nullptr) << stage;
      EXPECT_FALSE(map.eraseRaw(marker)) << stage;
    }
  }
  EXPECT_EQ(map.size(), 9u);
  EXPECT_DEATH(map.tryEmplace(reinterpret_cast<int *>(markers[0])),
               "VEXA ERROR: a hash table's slot marker cannot be stored");
  PointerSet<int *> set{key(1), key(2)};
  EXPECT_FALSE(set.contains(reinterpret_cast<int *>(markers[1])));
}

TEST(PointerSet, EqualityIgnoresTableOrder) {
  PointerSet<int *> forwards, backwards;
  for (std::uintptr_t i = 1; i <= 200; ++i) {
    forwards.insert(key(i));
    backwards.insert(key(201 - i));
  }
  EXPECT_TRUE(forwards == backwards);
  backwards.erase(key(5));
  EXPECT_FALSE(forwards == backwards);
  backwards.insert(key(500));
  EXPECT_FALSE(forwards == backwards);
}

} // namespace
