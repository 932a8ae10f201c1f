// Open-addressed hash tables keyed by pointer-sized handles.
//
// The JIT core keys almost every table by an interned name or by an object's
// address, so hashing and comparison are plain integer operations on the
// handle's bits. Slots are a power of two in number; the start slot of key
// value v is ((v >> 4) ^ (v >> 9)) & mask, and collisions probe with growing
// steps (slot + 1, + 2, + 3, ...), which visits every slot of a power-of-two
// table. Two handle values that no real key can take mark empty and removed
// slots, so a slot needs no separate state byte.
//
// Removing an entry only turns its slot into a removed marker: nothing moves,
// so erasing while iterating is safe. Inserting may rebuild the table and
// invalidates iterators and pointers to values.
#pragma once

#include "support/Error.h"

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <new>
#include <type_traits>
#include <utility>

namespace vexa::dud {

// KeyTraits<Key> describes how a key type maps to its raw handle value:
//   static std::uintptr_t raw(const Key &);
//   static Key fromMarker(std::uintptr_t);   // an uncounted marker key
//   static constexpr std::uintptr_t emptyMarker, removedMarker;
template <class Key> struct KeyTraits;

// Raw object pointers (responsibilities and the like) use the same markers as
// library pointers.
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

namespace detail {
inline std::size_t pointerStartSlot(std::uintptr_t v) {
  return std::size_t((v >> 4) ^ (v >> 9));
}
} // namespace detail

template <class Key, class Value> class PointerMap {
  using Traits = KeyTraits<Key>;

public:
  // A slot: `first` is the key (a marker when the slot is free), `second`
  // exists only while the key is real.
  struct Slot {
    Key first;
    union {
      Value second;
    };
    Slot() : first(Traits::fromMarker(Traits::emptyMarker)) {}
    ~Slot() {}
    bool used() const {
      std::uintptr_t k = Traits::raw(first);
      return k != Traits::emptyMarker && k != Traits::removedMarker;
    }
  };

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
  ~PointerMap() { destroyAll(); }

  void swap(PointerMap &other) noexcept {
    std::swap(slots_, other.slots_);
    std::swap(slotCount_, other.slotCount_);
    std::swap(entries_, other.entries_);
    std::swap(removed_, other.removed_);
  }

  std::size_t size() const { return entries_; }
  bool empty() const { return entries_ == 0; }
  std::size_t slotCount() const { return slotCount_; }

  iterator begin() { return iterator(slots_, slots_ + slotCount_); }
  iterator end() { return iterator(slots_ + slotCount_, slots_ + slotCount_); }
  const_iterator begin() const {
    return const_iterator(slots_, slots_ + slotCount_);
  }
  const_iterator end() const {
    return const_iterator(slots_ + slotCount_, slots_ + slotCount_);
  }

  Value *find(const Key &key) { return findRaw(Traits::raw(key)); }
  const Value *find(const Key &key) const {
    return const_cast<PointerMap *>(this)->findRaw(Traits::raw(key));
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
    std::uintptr_t raw = Traits::raw(key);
    if (isMarker(raw))
      fatalError("a hash table's slot marker cannot be stored as a key");
    if (Slot *slot = locate(raw))
      return {&slot->second, false};
    reserveForOneMore();
    Slot *slot = freeSlotFor(raw);
    if (Traits::raw(slot->first) == Traits::removedMarker)
      --removed_;
    slot->first = std::forward<K>(key);
    ::new (static_cast<void *>(&slot->second))
        Value(std::forward<Args>(args)...);
    ++entries_;
    return {&slot->second, true};
  }
  Value &operator[](const Key &key) { return *tryEmplace(key).first; }

  bool erase(const Key &key) { return eraseRaw(Traits::raw(key)); }
  bool eraseRaw(std::uintptr_t key) {
    Slot *slot = locate(key);
    if (!slot)
      return false;
    eraseSlot(*slot);
    return true;
  }
  void eraseSlot(Slot &slot) {
    slot.second.~Value();
    slot.first = Traits::fromMarker(Traits::removedMarker);
    --entries_;
    ++removed_;
  }

  void clear() {
    destroyAll();
    slots_ = nullptr;
    slotCount_ = entries_ = removed_ = 0;
  }

private:
  static bool isMarker(std::uintptr_t key) {
    return key == Traits::emptyMarker || key == Traits::removedMarker;
  }

  // A marker is never a key: looking one up would match a free slot.
  Slot *locate(std::uintptr_t key) const {
    if (slotCount_ == 0 || isMarker(key))
      return nullptr;
    std::size_t mask = slotCount_ - 1;
    std::size_t index = detail::pointerStartSlot(key) & mask;
    for (std::size_t step = 1;; ++step) {
      std::uintptr_t here = Traits::raw(slots_[index].first);
      if (here == key)
        return &slots_[index];
      if (here == Traits::emptyMarker)
        return nullptr;
      index = (index + step) & mask;
    }
  }

  // The slot a new key goes into: the first removed slot on its probe path,
  // else the empty slot that ends it.
  Slot *freeSlotFor(std::uintptr_t key) {
    std::size_t mask = slotCount_ - 1;
    std::size_t index = detail::pointerStartSlot(key) & mask;
    Slot *reusable = nullptr;
    for (std::size_t step = 1;; ++step) {
      std::uintptr_t here = Traits::raw(slots_[index].first);
      if (here == Traits::emptyMarker)
        return reusable ? reusable : &slots_[index];
      if (here == Traits::removedMarker && !reusable)
        reusable = &slots_[index];
      index = (index + step) & mask;
    }
  }

  void reserveForOneMore() {
    if ((entries_ + 1) * 4 >= slotCount_ * 3)
      rebuild(slotCount_ * 2);
    else if (entries_ + 1 + removed_ >= slotCount_ - slotCount_ / 8)
      rebuild(slotCount_); // too few never-used slots left: drop the markers
  }

  void rebuild(std::size_t wanted) {
    std::size_t count = 64;
    while (count < wanted)
      count *= 2;
    Slot *old = slots_;
    std::size_t oldCount = slotCount_;
    slots_ = allocateSlots(count);
    slotCount_ = count;
    removed_ = 0;
    for (std::size_t i = 0; i < oldCount; ++i) {
      Slot &from = old[i];
      if (!from.used())
        continue;
      Slot *to = freeSlotFor(Traits::raw(from.first));
      to->first = std::move(from.first);
      ::new (static_cast<void *>(&to->second)) Value(std::move(from.second));
      from.second.~Value();
      from.~Slot();
    }
    ::operator delete(old);
  }

  // Free slots hold marker keys, whose destruction does nothing, so only the
  // used slots are destroyed and an empty table is released in one step.
  static Slot *allocateSlots(std::size_t count) {
    Slot *slots = static_cast<Slot *>(::operator new(count * sizeof(Slot)));
    for (std::size_t i = 0; i < count; ++i)
      ::new (static_cast<void *>(&slots[i])) Slot();
    return slots;
  }

  void destroyAll() {
    for (std::size_t i = 0, left = entries_; left != 0; ++i)
      if (slots_[i].used()) {
        slots_[i].second.~Value();
        slots_[i].~Slot();
        --left;
      }
    ::operator delete(slots_);
  }

  Slot *slots_ = nullptr;
  std::size_t slotCount_ = 0;
  std::size_t entries_ = 0;
  std::size_t removed_ = 0;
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

} // namespace vexa::dud
