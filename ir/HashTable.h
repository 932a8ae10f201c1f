// The open-addressed hash table behind every uniquing map of the IR.
//
// Buckets are plain trivially-copyable records; a traits class says which
// bucket is empty or a tombstone, how to hash a bucket's key and how to
// compare a bucket with a lookup key, so one table serves integer widths,
// type keys, pointer maps and constant maps alike. The bucket count is zero
// or a power of two, and probing adds 1, 2, 3, ... cumulatively to the start
// index, which visits every bucket of a power-of-two table.
//
// Growth rule, applied before an insertion that misses: when (entries + 1) * 4
// reaches three quarters of the buckets the table doubles (an empty table
// starts at 64 buckets); otherwise, when the buckets left empty after the
// insertion, counting tombstones as used, would be at most an eighth of the
// table, it is rebuilt at the same size to drop the tombstones.
//
// A table starts with no storage at all; lookups on it never index.
#pragma once

#include "ir/Allocation.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <utility>

namespace vexa::ir_detail {

// 64-bit mixers used by the tables' hash functions.
inline uint32_t hashWord(uint64_t value) {
  value ^= value >> 33;
  value *= 0xff51afd7ed558ccdULL;
  value ^= value >> 33;
  value *= 0xc4ceb9fe1a85ec53ULL;
  value ^= value >> 33;
  return uint32_t(value);
}
inline uint32_t hashPointer(const void *pointer) {
  uintptr_t bits = reinterpret_cast<uintptr_t>(pointer);
  return uint32_t(bits >> 4) ^ uint32_t(bits >> 9);
}
// Folds one more key field into a running hash. Every step mixes fully:
// keys made of a few neighbouring pointers or small numbers would otherwise
// meet on equal hashes and form long probe chains.
inline uint64_t combineHash(uint64_t seed, uint64_t value) {
  uint64_t mixed = (seed ^ value) * 0x9e3779b97f4a7c15ULL;
  return mixed ^ (mixed >> 32) ^ (seed << 7);
}
// Hash of a byte string, eight bytes at a time.
uint32_t hashBytes(const char *bytes, size_t length);

template <class Bucket, class Traits> class OpenHashTable {
  static_assert(std::is_trivially_copyable_v<Bucket>,
                "buckets are moved with memcpy");

public:
  static constexpr uint32_t MinimumBuckets = 64;

  OpenHashTable() = default;
  OpenHashTable(const OpenHashTable &) = delete;
  OpenHashTable &operator=(const OpenHashTable &) = delete;
  ~OpenHashTable() { std::free(buckets_); }

  uint32_t size() const { return entries_; }
  uint32_t bucketCount() const { return bucketCount_; }
  uint32_t tombstoneCount() const { return tombstones_; }
  bool empty() const { return entries_ == 0; }

  // The bucket holding `key`, or null.
  template <class Key> Bucket *find(const Key &key) const {
    if (bucketCount_ == 0)
      return nullptr;
    uint32_t mask = bucketCount_ - 1;
    uint32_t index = Traits::hash(key) & mask;
    for (uint32_t step = 1;; ++step) {
      Bucket &bucket = buckets_[index];
      if (Traits::isEmpty(bucket))
        return nullptr;
      if (!Traits::isTombstone(bucket) && Traits::matches(bucket, key))
        return &bucket;
      index = (index + step) & mask;
    }
  }

  // The bucket holding `key` and false, or a free bucket and true. A free
  // bucket must be filled by the caller before the table is used again; it
  // is already counted as an entry.
  template <class Key> std::pair<Bucket *, bool> insert(const Key &key) {
    if (Bucket *found = find(key))
      return {found, false};
    prepareForInsertion();
    Bucket *slot = freeSlotFor(Traits::hash(key));
    if (Traits::isTombstone(*slot))
      --tombstones_;
    ++entries_;
    return {slot, true};
  }

  // Marks a bucket returned by find or insert as removed.
  void erase(Bucket *bucket) {
    Traits::setTombstone(*bucket);
    --entries_;
    ++tombstones_;
  }

  template <class Function> void forEach(Function &&function) const {
    for (uint32_t i = 0; i < bucketCount_; ++i)
      if (!Traits::isEmpty(buckets_[i]) && !Traits::isTombstone(buckets_[i]))
        function(buckets_[i]);
  }

private:
  void prepareForInsertion() {
    uint64_t buckets = bucketCount_;
    if ((uint64_t(entries_) + 1) * 4 >= buckets * 3) {
      rebuild(bucketCount_ == 0 ? MinimumBuckets : bucketCount_ * 2);
    } else if (buckets - (uint64_t(entries_) + tombstones_ + 1) <=
               buckets / 8) {
      rebuild(bucketCount_);
    }
  }

  Bucket *freeSlotFor(uint32_t hash) {
    uint32_t mask = bucketCount_ - 1;
    uint32_t index = hash & mask;
    Bucket *firstTombstone = nullptr;
    for (uint32_t step = 1;; ++step) {
      Bucket &bucket = buckets_[index];
      if (Traits::isEmpty(bucket))
        return firstTombstone ? firstTombstone : &bucket;
      if (Traits::isTombstone(bucket) && !firstTombstone)
        firstTombstone = &bucket;
      index = (index + step) & mask;
    }
  }

  void rebuild(uint32_t newCount) {
    Bucket *old = buckets_;
    uint32_t oldCount = bucketCount_;
    buckets_ = static_cast<Bucket *>(
        allocateOrDie(sizeof(Bucket) * size_t(newCount)));
    bucketCount_ = newCount;
    tombstones_ = 0;
    for (uint32_t i = 0; i < newCount; ++i)
      Traits::setEmpty(buckets_[i]);
    for (uint32_t i = 0; i < oldCount; ++i) {
      Bucket &bucket = old[i];
      if (Traits::isEmpty(bucket) || Traits::isTombstone(bucket))
        continue;
      Bucket *slot = freeSlotFor(Traits::hashBucket(bucket));
      std::memcpy(static_cast<void *>(slot), &bucket, sizeof(Bucket));
    }
    std::free(old);
  }

  Bucket *buckets_ = nullptr;
  uint32_t bucketCount_ = 0;
  uint32_t entries_ = 0;
  uint32_t tombstones_ = 0;
};

// A map from a pointer to a pointer-sized value, keyed by identity. The
// reserved keys are addresses no object can have.
template <class Value> struct PointerBucket {
  const void *key;
  Value value;
};
template <class Value> struct PointerTraits {
  using Bucket = PointerBucket<Value>;
  static const void *emptyKey() {
    return reinterpret_cast<const void *>(uintptr_t(-4096));
  }
  static const void *tombstoneKey() {
    return reinterpret_cast<const void *>(uintptr_t(-8192));
  }
  static bool isEmpty(const Bucket &b) { return b.key == emptyKey(); }
  static bool isTombstone(const Bucket &b) { return b.key == tombstoneKey(); }
  static void setEmpty(Bucket &b) { b.key = emptyKey(); }
  static void setTombstone(Bucket &b) { b.key = tombstoneKey(); }
  static uint32_t hash(const void *key) { return hashPointer(key); }
  static uint32_t hashBucket(const Bucket &b) { return hashPointer(b.key); }
  static bool matches(const Bucket &b, const void *key) { return b.key == key; }
};
template <class Value>
using PointerMap = OpenHashTable<PointerBucket<Value>, PointerTraits<Value>>;

} // namespace vexa::ir_detail
