// Maps and sets keyed by pointer-sized handles: object addresses, counted
// references, interned names.
//
// Hashing and comparison are plain integer operations on the handle's bits:
// the start slot of key value v is ((v >> 4) ^ (v >> 9)) masked to the table.
// Two handle values that no real key can take mark empty and removed slots,
// so a slot needs no separate state byte; a marker is never found as a key
// and can never be stored as one.
//
// The tables are OpenHashTable underneath, with its growth rule; removing an
// entry only turns its slot into a removed marker, so erasing while
// iterating is safe, and inserting invalidates iterators and pointers to
// values.
#pragma once

#include "support/HashTable.h"

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <new>
#include <type_traits>
#include <utility>

namespace vexa {

// KeyTraits<Key> describes how a key type maps to its raw handle value:
//   static std::uintptr_t raw(const Key &);
//   static Key fromMarker(std::uintptr_t);   // an uncounted marker key
//   static constexpr std::uintptr_t emptyMarker, removedMarker;
template <class Key> struct KeyTraits;

// Raw object pointers use values no object can have as markers.
template <class T> struct KeyTraits<T *> {
  static std::uintptr_t raw(T *key) {
    return reinterpret_cast<std::uintptr_t>(key);
  }
  static T *fromMarker(std::uintptr_t marker) {
    return reinterpret_cast<T *>(marker);
  }
  static constexpr std::uintptr_t emptyMarker = std::uintptr_t(-4096);
  static constexpr std::uintptr_t removedMarker = std::uintptr_t(-8192);
};

template <class Key, class Value> class PointerMap {
  using Keys = KeyTraits<Key>;

public:
  // A slot: `first` is the key (a marker when the slot is free), `second`
  // exists only while the key is real.
  struct Slot {
    Key first;
    union {
      Value second;
    };
    Slot() : first(Keys::fromMarker(Keys::emptyMarker)) {}
    ~Slot() {}
    bool used() const {
      std::uintptr_t k = Keys::raw(first);
      return k != Keys::emptyMarker && k != Keys::removedMarker;
    }
  };

private:
  struct SlotTraits {
    static bool isEmpty(const Slot &s) {
      return Keys::raw(s.first) == Keys::emptyMarker;
    }
    static bool isTombstone(const Slot &s) {
      return Keys::raw(s.first) == Keys::removedMarker;
    }
    static void setEmpty(Slot &s) { s.first = Keys::fromMarker(Keys::emptyMarker); }
    static void setTombstone(Slot &s) {
      s.first = Keys::fromMarker(Keys::removedMarker);
    }
    static std::uint32_t hash(std::uintptr_t key) { return hashPointerBits(key); }
    static std::uint32_t hashBucket(const Slot &s) {
      return hashPointerBits(Keys::raw(s.first));
    }
    static bool matches(const Slot &s, std::uintptr_t key) {
      return Keys::raw(s.first) == key;
    }
    static void relocate(Slot &to, Slot &from) {
      to.first = std::move(from.first);
      ::new (static_cast<void *>(&to.second)) Value(std::move(from.second));
      from.second.~Value();
    }
    static void destroyValue(Slot &s) { s.second.~Value(); }
  };
  using Table = OpenHashTable<Slot, SlotTraits>;

public:
  template <bool Const> class IteratorBase {
    using SlotPtr = std::conditional_t<Const, const Slot *, Slot *>;

  public:
    IteratorBase(SlotPtr at, SlotPtr end) : at_(at), end_(end) { skip(); }
    auto &operator*() const { return *at_; }
    auto *operator->() const { return at_; }
    IteratorBase &operator++() {
      ++at_;
      skip();
      return *this;
    }
    bool operator==(const IteratorBase &other) const {
      return at_ == other.at_;
    }
    bool operator!=(const IteratorBase &other) const {
      return at_ != other.at_;
    }

  private:
    void skip() {
      while (at_ != end_ && !at_->used())
        ++at_;
    }
    SlotPtr at_;
    SlotPtr end_;
  };
  using iterator = IteratorBase<false>;
  using const_iterator = IteratorBase<true>;

  PointerMap() = default;
  PointerMap(const PointerMap &other) {
    for (const Slot &slot : other)
      tryEmplace(slot.first, slot.second);
  }
  PointerMap(PointerMap &&other) noexcept { swap(other); }
  PointerMap &operator=(const PointerMap &other) {
    if (this != &other) {
      PointerMap copy(other);
      swap(copy);
    }
    return *this;
  }
  PointerMap &operator=(PointerMap &&other) noexcept {
    if (this != &other) {
      PointerMap taken(std::move(other));
      swap(taken);
    }
    return *this;
  }

  void swap(PointerMap &other) noexcept { table_.swap(other.table_); }

  std::size_t size() const { return table_.size(); }
  bool empty() const { return table_.empty(); }
  std::size_t slotCount() const { return table_.bucketCount(); }

  iterator begin() { return iterator(table_.bucketsBegin(), table_.bucketsEnd()); }
  iterator end() { return iterator(table_.bucketsEnd(), table_.bucketsEnd()); }
  const_iterator begin() const {
    return const_iterator(table_.bucketsBegin(), table_.bucketsEnd());
  }
  const_iterator end() const {
    return const_iterator(table_.bucketsEnd(), table_.bucketsEnd());
  }

  Value *find(const Key &key) { return findRaw(Keys::raw(key)); }
  const Value *find(const Key &key) const {
    return const_cast<PointerMap *>(this)->findRaw(Keys::raw(key));
  }
  Value *findRaw(std::uintptr_t key) {
    Slot *slot = locate(key);
    return slot ? &slot->second : nullptr;
  }
  bool contains(const Key &key) const { return find(key) != nullptr; }

  // Inserts (key, Value(args...)) unless the key is present; returns the
  // value and whether it was inserted.
  template <class K, class... Args>
  std::pair<Value *, bool> tryEmplace(K &&key, Args &&...args) {
    std::uintptr_t raw = Keys::raw(key);
    if (isMarker(raw))
      fatalError("a hash table's slot marker cannot be stored as a key");
    auto [slot, inserted] = table_.insert(raw);
    if (!inserted)
      return {&slot->second, false};
    slot->first = std::forward<K>(key);
    ::new (static_cast<void *>(&slot->second))
        Value(std::forward<Args>(args)...);
    return {&slot->second, true};
  }
  Value &operator[](const Key &key) { return *tryEmplace(key).first; }

  bool erase(const Key &key) { return eraseRaw(Keys::raw(key)); }
  bool eraseRaw(std::uintptr_t key) {
    Slot *slot = locate(key);
    if (!slot)
      return false;
    eraseSlot(*slot);
    return true;
  }
  void eraseSlot(Slot &slot) {
    slot.second.~Value();
    table_.erase(&slot);
  }

  void clear() { table_.clear(); }
  // Room for `count` entries in all (see OpenHashTable::reserve).
  void reserve(std::size_t count) {
    table_.reserve(count > 0xFFFFFFFFu ? 0xFFFFFFFFu : std::uint32_t(count));
  }

private:
  static bool isMarker(std::uintptr_t key) {
    return key == Keys::emptyMarker || key == Keys::removedMarker;
  }
  // A marker is never a key: looking one up would match a free slot.
  Slot *locate(std::uintptr_t key) const {
    return isMarker(key) ? nullptr : table_.find(key);
  }

  Table table_;
};

// A set on the same table; iteration yields the keys.
template <class Key> class PointerSet {
  struct Nothing {};
  using Map = PointerMap<Key, Nothing>;

public:
  class const_iterator {
  public:
    explicit const_iterator(typename Map::const_iterator at) : at_(at) {}
    const Key &operator*() const { return at_->first; }
    const Key *operator->() const { return &at_->first; }
    const_iterator &operator++() {
      ++at_;
      return *this;
    }
    bool operator==(const const_iterator &other) const {
      return at_ == other.at_;
    }
    bool operator!=(const const_iterator &other) const {
      return at_ != other.at_;
    }

  private:
    typename Map::const_iterator at_;
  };

  PointerSet() = default;
  PointerSet(std::initializer_list<Key> keys) {
    for (const Key &key : keys)
      insert(key);
  }

  std::size_t size() const { return map_.size(); }
  bool empty() const { return map_.empty(); }
  std::size_t slotCount() const { return map_.slotCount(); }
  const_iterator begin() const { return const_iterator(map_.begin()); }
  const_iterator end() const { return const_iterator(map_.end()); }

  template <class K> bool insert(K &&key) {
    return map_.tryEmplace(std::forward<K>(key)).second;
  }
  bool contains(const Key &key) const { return map_.contains(key); }
  bool erase(const Key &key) { return map_.erase(key); }
  void clear() { map_.clear(); }

  friend bool operator==(const PointerSet &a, const PointerSet &b) {
    if (a.size() != b.size())
      return false;
    for (const Key &key : a)
      if (!b.contains(key))
        return false;
    return true;
  }

private:
  Map map_;
};

} // namespace vexa
