// The open-addressed hash table behind every identity and uniquing map of
// the library: the IR's type, constant and name tables, the JIT's symbol
// tables and name sets, and the loader's symbol maps.
//
// Buckets are records that a traits class describes: which bucket is empty
// or a tombstone, how to hash a bucket's key and how to compare a bucket
// with a lookup key, so one table serves integer widths, type keys, strings,
// pointers and interned names alike. The bucket count is zero or a power of
// two, and probing adds 1, 2, 3, ... cumulatively to the start index, which
// visits every bucket of a power-of-two table.
//
// Growth rule, applied before an insertion that misses: when (entries + 1) *
// 4 reaches three times the buckets the table doubles (an empty table starts
// at 64 buckets unless it asks for fewer); otherwise, when the buckets left
// empty after the insertion, counting tombstones as used, would be at most an
// eighth of the table, it is rebuilt at the same size to drop the tombstones.
//
// A table starts with no storage at all; lookups on it never index. Erasing
// only turns a bucket into a tombstone: nothing moves, so erasing while
// walking the buckets is safe. Inserting may rebuild the table and
// invalidates pointers to buckets.
//
// Trivially copyable buckets move with memcpy. Other buckets are moved by
// Traits::relocate(to, from), which leaves `from` ready to be destroyed, and
// the values of used buckets are destroyed by Traits::destroyValue before
// the buckets themselves.
#pragma once

#include "support/Error.h"
#include "support/WorkingMemory.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <type_traits>
#include <utility>

namespace vexa {

// 64-bit mixers used by the tables' hash functions.
inline std::uint32_t hashWord(std::uint64_t value) {
  value ^= value >> 33;
  value *= 0xff51afd7ed558ccdULL;
  value ^= value >> 33;
  value *= 0xc4ceb9fe1a85ec53ULL;
  value ^= value >> 33;
  return std::uint32_t(value);
}
// The start slot of an address: its low four bits are mostly alignment.
inline std::uint32_t hashPointerBits(std::uintptr_t bits) {
  return std::uint32_t(bits >> 4) ^ std::uint32_t(bits >> 9);
}
inline std::uint32_t hashPointer(const void *pointer) {
  return hashPointerBits(reinterpret_cast<std::uintptr_t>(pointer));
}
// Folds one more key field into a running hash. Every step mixes fully:
// keys made of a few neighbouring pointers or small numbers would otherwise
// meet on equal hashes and form long probe chains.
inline std::uint64_t combineHash(std::uint64_t seed, std::uint64_t value) {
  std::uint64_t mixed = (seed ^ value) * 0x9e3779b97f4a7c15ULL;
  return mixed ^ (mixed >> 32) ^ (seed << 7);
}
// Hash of a byte string (built for the latency of short names).
std::uint32_t hashBytes(const char *bytes, std::size_t length);

// `Minimum` is the bucket count of the first storage: tables that usually
// stay small (a function's value names) start below the default. Traits
// that declare `static constexpr bool workingMemory = true` keep their
// buckets in working memory (support/WorkingMemory.h): for large tables of
// plain data that are built for one piece of work and then freed.
template <class Bucket, class Traits, std::uint32_t Minimum = 64> class OpenHashTable {
  static constexpr bool Trivial = std::is_trivially_copyable_v<Bucket>;
  static_assert(Minimum >= 4 && (Minimum & (Minimum - 1)) == 0,
                "the first bucket count is a power of two");

public:
  static constexpr std::uint32_t MinimumBuckets = Minimum;

  OpenHashTable() = default;
  OpenHashTable(const OpenHashTable &) = delete;
  OpenHashTable &operator=(const OpenHashTable &) = delete;
  OpenHashTable(OpenHashTable &&other) noexcept { swap(other); }
  OpenHashTable &operator=(OpenHashTable &&other) noexcept {
    if (this != &other) {
      OpenHashTable taken(std::move(other));
      swap(taken);
    }
    return *this;
  }
  ~OpenHashTable() { release(); }

  void swap(OpenHashTable &other) noexcept {
    std::swap(buckets_, other.buckets_);
    std::swap(bucketCount_, other.bucketCount_);
    std::swap(entries_, other.entries_);
    std::swap(tombstones_, other.tombstones_);
  }

  std::uint32_t size() const { return entries_; }
  std::uint32_t bucketCount() const { return bucketCount_; }
  std::uint32_t tombstoneCount() const { return tombstones_; }
  bool empty() const { return entries_ == 0; }

  // Every bucket, used or not, for walks that skip the free ones.
  Bucket *bucketsBegin() const { return buckets_; }
  Bucket *bucketsEnd() const { return buckets_ + bucketCount_; }
  static bool isUsed(const Bucket &bucket) {
    return !Traits::isEmpty(bucket) && !Traits::isTombstone(bucket);
  }

  // The bucket holding `key`, or null.
  template <class Key> Bucket *find(const Key &key) const {
    if (bucketCount_ == 0)
      return nullptr;
    std::uint32_t mask = bucketCount_ - 1;
    std::uint32_t index = Traits::hash(key) & mask;
    for (std::uint32_t step = 1;; ++step) {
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

  // A free bucket for a key the caller knows the table does not hold (one
  // taken from a table with unique keys): no search for it first. Filled
  // and counted as for insert.
  Bucket *insertAbsent(std::uint32_t hash) {
    prepareForInsertion();
    Bucket *slot = freeSlotFor(hash);
    if (Traits::isTombstone(*slot))
      --tombstones_;
    ++entries_;
    return slot;
  }

  // Marks a bucket returned by find or insert as removed. The caller has
  // destroyed whatever value the bucket held.
  void erase(Bucket *bucket) {
    Traits::setTombstone(*bucket);
    --entries_;
    ++tombstones_;
  }

  template <class Function> void forEach(Function &&function) const {
    for (std::uint32_t i = 0; i < bucketCount_; ++i)
      if (isUsed(buckets_[i]))
        function(buckets_[i]);
  }

  // Makes room for `count` entries in all: inserting up to that many then
  // rebuilds nothing. The bucket count is the one the growth rule reaches
  // for that many insertions, so a reserved table ends up as large as one
  // that grew.
  void reserve(std::uint32_t count) {
    if (count == 0)
      return;
    std::uint64_t buckets = bucketCount_ ? bucketCount_ : MinimumBuckets;
    while (std::uint64_t(count) * 4 >= buckets * 3)
      buckets *= 2;
    if (buckets > (std::uint64_t(1) << 31))
      fatalOutOfMemory("Allocation failed");
    if (buckets > bucketCount_)
      rebuild(std::uint32_t(buckets));
  }

  // Destroys every value and frees the storage: back to no buckets.
  void clear() {
    release();
    buckets_ = nullptr;
    bucketCount_ = entries_ = tombstones_ = 0;
  }

private:
  void prepareForInsertion() {
    std::uint64_t buckets = bucketCount_;
    if ((std::uint64_t(entries_) + 1) * 4 >= buckets * 3) {
      if (bucketCount_ > (std::uint32_t(1) << 30))
        fatalOutOfMemory("Allocation failed");
      rebuild(bucketCount_ == 0 ? MinimumBuckets : bucketCount_ * 2);
    } else if (buckets - (std::uint64_t(entries_) + tombstones_ + 1) <=
               buckets / 8) {
      rebuild(bucketCount_);
    }
  }

  Bucket *freeSlotFor(std::uint32_t hash) {
    std::uint32_t mask = bucketCount_ - 1;
    std::uint32_t index = hash & mask;
    Bucket *firstTombstone = nullptr;
    for (std::uint32_t step = 1;; ++step) {
      Bucket &bucket = buckets_[index];
      if (Traits::isEmpty(bucket))
        return firstTombstone ? firstTombstone : &bucket;
      if (Traits::isTombstone(bucket) && !firstTombstone)
        firstTombstone = &bucket;
      index = (index + step) & mask;
    }
  }

  static constexpr bool InWorkingMemory = [] {
    if constexpr (requires { Traits::workingMemory; })
      return Traits::workingMemory;
    else
      return false;
  }();
  static Bucket *allocateBuckets(std::uint32_t count) {
    std::size_t bytes = sizeof(Bucket) * std::size_t(count);
    if constexpr (InWorkingMemory) {
      void *block = allocateWorkingMemory(bytes);
      // Every bucket is written right away.
      prefaultWorkingMemory(block, bytes, block, bytes);
      return static_cast<Bucket *>(block);
    } else {
      return static_cast<Bucket *>(allocateOrAbort(bytes));
    }
  }
  static void freeBuckets(Bucket *buckets, std::uint32_t count) {
    if constexpr (InWorkingMemory)
      releaseWorkingMemory(buckets, sizeof(Bucket) * std::size_t(count));
    else
      std::free(buckets);
  }

  void rebuild(std::uint32_t newCount) {
    Bucket *old = buckets_;
    std::uint32_t oldCount = bucketCount_;
    buckets_ = allocateBuckets(newCount);
    bucketCount_ = newCount;
    tombstones_ = 0;
    for (std::uint32_t i = 0; i < newCount; ++i) {
      ::new (static_cast<void *>(&buckets_[i])) Bucket;
      Traits::setEmpty(buckets_[i]);
    }
    for (std::uint32_t i = 0; i < oldCount; ++i) {
      Bucket &bucket = old[i];
      if (isUsed(bucket)) {
        Bucket *slot = freeSlotFor(Traits::hashBucket(bucket));
        if constexpr (Trivial)
          std::memcpy(static_cast<void *>(slot), &bucket, sizeof(Bucket));
        else
          Traits::relocate(*slot, bucket);
      }
      if constexpr (!Trivial)
        bucket.~Bucket();
    }
    freeBuckets(old, oldCount);
  }

  void release() {
    if constexpr (!Trivial) {
      for (std::uint32_t i = 0; i < bucketCount_; ++i) {
        if (isUsed(buckets_[i]))
          Traits::destroyValue(buckets_[i]);
        buckets_[i].~Bucket();
      }
    }
    freeBuckets(buckets_, bucketCount_);
  }

  Bucket *buckets_ = nullptr;
  std::uint32_t bucketCount_ = 0;
  std::uint32_t entries_ = 0;
  std::uint32_t tombstones_ = 0;
};

// A map from a pointer to a small trivially copyable value, keyed by
// identity. The reserved keys are addresses no object can have.
template <class Value> struct IdentityBucket {
  const void *key;
  Value value;
};
template <class Value> struct IdentityTraits {
  using Bucket = IdentityBucket<Value>;
  static const void *emptyKey() {
    return reinterpret_cast<const void *>(std::uintptr_t(-4096));
  }
  static const void *tombstoneKey() {
    return reinterpret_cast<const void *>(std::uintptr_t(-8192));
  }
  static bool isEmpty(const Bucket &b) { return b.key == emptyKey(); }
  static bool isTombstone(const Bucket &b) { return b.key == tombstoneKey(); }
  static void setEmpty(Bucket &b) { b.key = emptyKey(); }
  static void setTombstone(Bucket &b) { b.key = tombstoneKey(); }
  static std::uint32_t hash(const void *key) { return hashPointer(key); }
  static std::uint32_t hashBucket(const Bucket &b) { return hashPointer(b.key); }
  static bool matches(const Bucket &b, const void *key) { return b.key == key; }
};
template <class Value>
using IdentityMap = OpenHashTable<IdentityBucket<Value>, IdentityTraits<Value>>;

} // namespace vexa
