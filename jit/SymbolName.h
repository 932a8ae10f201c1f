// Interned symbol names, symbol flags and the name collections of the JIT.
//
// Every symbol the JIT talks about is named by a PooledName: a one-pointer
// handle to the single interned copy of the name's bytes. Two names are equal
// exactly when their handles are, so the symbol tables, lookup sets and
// dependency maps hash and compare plain addresses and never touch the text
// after interning.
#pragma once

#include "ir/Linkage.h"
#include "support/PointerMap.h"
#include "support/Error.h"
#include "support/OutputStream.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vexa::dud {

using TargetAddress = std::uint64_t;

class SymbolNamePool;

// A counted handle to a pool entry. Entries are laid out as the name length
// (u64), the reference count (atomic u64), then the bytes and a NUL. Only
// "real" handles are counted: null and the 31 highest values are reserved,
// and tables use two of them as slot markers.
class PooledName {
public:
  PooledName() = default;
  PooledName(const PooledName &other) : raw_(other.raw_) { retain(); }
  PooledName(PooledName &&other) noexcept : raw_(other.raw_) {
    other.raw_ = 0;
  }
  PooledName &operator=(const PooledName &other) {
    if (raw_ != other.raw_) {
      PooledName copy(other);
      std::swap(raw_, copy.raw_);
    }
    return *this;
  }
  PooledName &operator=(PooledName &&other) noexcept {
    if (this != &other) {
      release();
      raw_ = other.raw_;
      other.raw_ = 0;
    }
    return *this;
  }
  ~PooledName() { release(); }

  // The handle without a count; for markers and for table internals.
  static PooledName fromMarker(std::uintptr_t raw) {
    PooledName name;
    name.raw_ = raw;
    return name;
  }

  static bool isRealValue(std::uintptr_t raw) {
    return std::uint64_t(raw) - 1 < std::uint64_t(-32);
  }
  bool isReal() const { return isRealValue(raw_); }
  explicit operator bool() const { return isReal(); }
  std::uintptr_t raw() const { return raw_; }

  // The stored bytes (empty for a handle that is not real).
  std::string_view text() const;
  std::string str() const { return std::string(text()); }
  // The entry's current count (0 for a handle that is not real).
  std::uint64_t referenceCount() const;

  friend bool operator==(const PooledName &a, const PooledName &b) {
    return a.raw_ == b.raw_;
  }
  friend bool operator!=(const PooledName &a, const PooledName &b) {
    return a.raw_ != b.raw_;
  }
  friend bool operator<(const PooledName &a, const PooledName &b) {
    return a.raw_ < b.raw_;
  }

private:
  friend class SymbolNamePool;
  struct Header {
    std::uint64_t length;
    std::atomic<std::uint64_t> count;
  };
  static_assert(sizeof(Header) == 16, "pool entries are length+17 bytes");

  Header *header() const { return reinterpret_cast<Header *>(raw_); }
  void retain() {
    if (isReal())
      header()->count.fetch_add(1, std::memory_order_relaxed);
  }
  void release() {
    if (isReal())
      header()->count.fetch_sub(1, std::memory_order_relaxed);
  }

  std::uintptr_t raw_ = 0;
};

} // namespace vexa::dud

template <> struct vexa::KeyTraits<vexa::dud::PooledName> {
  static std::uintptr_t raw(const dud::PooledName &key) { return key.raw(); }
  static dud::PooledName fromMarker(std::uintptr_t marker) {
    return dud::PooledName::fromMarker(marker);
  }
  static constexpr std::uintptr_t emptyMarker = std::uintptr_t(-8);
  static constexpr std::uintptr_t removedMarker = std::uintptr_t(-16);
};

namespace vexa::dud {

// Owns the interned names of one session. Entries never move and are freed
// only with the pool, so a handle stays valid as long as the pool lives, and
// a name whose count fell to zero is simply found again by the next intern.
class SymbolNamePool {
public:
  SymbolNamePool() = default;
  SymbolNamePool(const SymbolNamePool &) = delete;
  SymbolNamePool &operator=(const SymbolNamePool &) = delete;
  ~SymbolNamePool();

  // The handle for `text`, counted for the caller.
  PooledName intern(std::string_view text);
  // Number of distinct names ever interned.
  std::size_t size() const;

private:
  // Eight bytes per slot, so that the table of a large pool stays as small
  // as possible: 32 bits of the name's hash, which settles almost every
  // mismatch and lets the table grow without reading the entries, and the
  // entry's place as a chunk number (from 1, so 0 marks an empty slot) and
  // an offset in 8-byte units within the chunk.
  struct Slot {
    std::uint32_t hash;
    std::uint32_t place;
  };
  static constexpr unsigned OffsetBits = 18; // chunks up to 2 MiB
  static constexpr std::uint32_t OffsetMask = (std::uint32_t(1) << OffsetBits) - 1;

  PooledName::Header *entryAt(std::uint32_t place) const {
    return reinterpret_cast<PooledName::Header *>(
        chunks_[(place >> OffsetBits) - 1] + std::size_t(place & OffsetMask) * 8);
  }
  // Room for one entry of `bytes` bytes; its place goes to `place`.
  void *allocateEntry(std::size_t bytes, std::uint32_t &place);
  void grow();

  mutable std::mutex mutex_; // guards everything below, not the counts
  Slot *slots_ = nullptr;
  std::size_t slotCount_ = 0;
  std::size_t entries_ = 0;
  // Entries live in chunks that never move and are freed with the pool.
  std::vector<char *> chunks_;
  // The standard chunk new entries go to (a number as in Slot::place) and
  // its unused rest.
  std::uint32_t currentChunk_ = 0;
  char *chunkFree_ = nullptr;
  std::size_t chunkLeft_ = 0;
  std::size_t nextChunkSize_ = 4096;
};

// --- Intrusive counted references ------------------------------------------

// A counted reference to an object with its own atomic count (libraries,
// trackers). The object type provides free functions retainReference(T *)
// and releaseReference(T *), found by argument-dependent lookup. As with
// PooledName, only real pointers are counted, so the same type can hold a
// table's slot markers.
template <class T> class RefPtr {
public:
  RefPtr() = default;
  RefPtr(std::nullptr_t) {}
  explicit RefPtr(T *object) : raw_(reinterpret_cast<std::uintptr_t>(object)) {
    retain();
  }
  RefPtr(const RefPtr &other) : raw_(other.raw_) { retain(); }
  RefPtr(RefPtr &&other) noexcept : raw_(other.raw_) { other.raw_ = 0; }
  RefPtr &operator=(const RefPtr &other) {
    RefPtr copy(other);
    std::swap(raw_, copy.raw_);
    return *this;
  }
  RefPtr &operator=(RefPtr &&other) noexcept {
    if (this != &other) {
      RefPtr taken(std::move(other));
      std::swap(raw_, taken.raw_);
    }
    return *this;
  }
  ~RefPtr() { release(); }

  static RefPtr fromMarker(std::uintptr_t raw) {
    RefPtr ref;
    ref.raw_ = raw;
    return ref;
  }
  static bool isRealValue(std::uintptr_t raw) {
    return std::uint64_t(raw) - 1 < std::uint64_t(-8193);
  }

  T *get() const { return isRealValue(raw_) ? reinterpret_cast<T *>(raw_) : nullptr; }
  T *operator->() const { return reinterpret_cast<T *>(raw_); }
  T &operator*() const { return *reinterpret_cast<T *>(raw_); }
  explicit operator bool() const { return isRealValue(raw_); }
  std::uintptr_t raw() const { return raw_; }

  friend bool operator==(const RefPtr &a, const RefPtr &b) {
    return a.raw_ == b.raw_;
  }
  friend bool operator!=(const RefPtr &a, const RefPtr &b) {
    return a.raw_ != b.raw_;
  }

private:
  void retain() {
    if (isRealValue(raw_))
      retainReference(reinterpret_cast<T *>(raw_));
  }
  void release() {
    if (isRealValue(raw_))
      releaseReference(reinterpret_cast<T *>(raw_));
  }

  std::uintptr_t raw_ = 0;
};

} // namespace vexa::dud

template <class T> struct vexa::KeyTraits<vexa::dud::RefPtr<T>> {
  static std::uintptr_t raw(const dud::RefPtr<T> &key) { return key.raw(); }
  static dud::RefPtr<T> fromMarker(std::uintptr_t marker) {
    return dud::RefPtr<T>::fromMarker(marker);
  }
  static constexpr std::uintptr_t emptyMarker = std::uintptr_t(-4096);
  static constexpr std::uintptr_t removedMarker = std::uintptr_t(-8192);
};

namespace vexa::dud {

class JitLibrary;
void retainReference(JitLibrary *library);
void releaseReference(JitLibrary *library);
using LibraryRef = RefPtr<JitLibrary>;

// --- Flags and addresses ---------------------------------------------------

class SymbolFlags {
public:
  enum Flag : std::uint8_t {
    None = 0,
    Failed = 0x01,
    Weak = 0x02,
    Common = 0x04,
    Exported = 0x10,
    Callable = 0x20,
    SideEffectsOnly = 0x40,
  };

  constexpr SymbolFlags() = default;
  constexpr SymbolFlags(unsigned generic, std::uint8_t target = 0)
      : target_(target), generic_(std::uint8_t(generic)) {}

  constexpr std::uint8_t generic() const { return generic_; }
  constexpr std::uint8_t target() const { return target_; }
  constexpr bool has(Flag flag) const { return (generic_ & flag) != 0; }
  constexpr void set(Flag flag) { generic_ = std::uint8_t(generic_ | flag); }
  constexpr void clear(Flag flag) {
    generic_ = std::uint8_t(generic_ & ~unsigned(flag));
  }
  constexpr SymbolFlags without(unsigned flags) const {
    return SymbolFlags(generic_ & ~flags, target_);
  }
  // Neither weak nor common: another definition of the name is a duplicate.
  constexpr bool isStrong() const { return (generic_ & (Weak | Common)) == 0; }

  friend constexpr bool operator==(SymbolFlags a, SymbolFlags b) {
    return a.generic_ == b.generic_ && a.target_ == b.target_;
  }
  friend constexpr bool operator!=(SymbolFlags a, SymbolFlags b) {
    return !(a == b);
  }

private:
  std::uint8_t target_ = 0; // opaque, copied along, never interpreted
  std::uint8_t generic_ = 0;
};

struct ResolvedSymbol {
  TargetAddress address = 0;
  SymbolFlags flags;

  friend bool operator==(const ResolvedSymbol &a, const ResolvedSymbol &b) {
    return a.address == b.address && a.flags == b.flags;
  }
};

enum class LibraryMatch : std::uint8_t { ExportedOnly = 0, AllSymbols = 1 };
enum class SymbolRequirement : std::uint8_t { Required = 0, Optional = 1 };
enum class LookupMode : std::uint8_t { Static = 0, Dynamic = 1 };

// --- Collections -----------------------------------------------------------

using NameSet = PointerSet<PooledName>;
using NameList = std::vector<PooledName>;
using ResolvedMap = PointerMap<PooledName, ResolvedSymbol>;
using FlagsMap = PointerMap<PooledName, SymbolFlags>;
using DependencyMap = PointerMap<LibraryRef, NameSet>;
using SearchOrder = std::vector<std::pair<LibraryRef, LibraryMatch>>;

// The names a lookup still has to find, with their requirements. Removal
// moves the last pair into the hole, so it does not keep the order.
class LookupList {
public:
  using Pair = std::pair<PooledName, SymbolRequirement>;

  LookupList() = default;
  LookupList(std::initializer_list<PooledName> names,
             SymbolRequirement requirement = SymbolRequirement::Required);

  void add(PooledName name,
           SymbolRequirement requirement = SymbolRequirement::Required) {
    pairs_.emplace_back(std::move(name), requirement);
  }
  // Appends every pair of `other` and empties it.
  void append(LookupList &other);

  template <class Predicate> void removeWhere(Predicate &&predicate) {
    for (std::size_t i = 0; i < pairs_.size();) {
      if (predicate(pairs_[i].first, pairs_[i].second))
        removeAt(i);
      else
        ++i;
    }
  }

  // The body answers true (remove), false (keep) or a failure, which stops
  // the walk with the pairs examined so far already handled.
  template <class Body> ErrorValue filterEach(Body &&body) {
    for (std::size_t i = 0; i < pairs_.size();) {
      ValueOrError<bool> remove = body(pairs_[i].first, pairs_[i].second);
      if (!remove)
        return remove.takeError();
      if (*remove)
        removeAt(i);
      else
        ++i;
    }
    return ErrorValue::success();
  }

  NameList names() const;

  // Hands each pair to body(name, requirement), the name moved out, in list
  // order, and empties the list.
  template <class Body> void takeEach(Body &&body) {
    for (Pair &pair : pairs_)
      body(std::move(pair.first), pair.second);
    pairs_.clear();
  }

  std::size_t size() const { return pairs_.size(); }
  bool empty() const { return pairs_.empty(); }
  const Pair &operator[](std::size_t index) const { return pairs_[index]; }
  std::vector<Pair>::const_iterator begin() const { return pairs_.begin(); }
  std::vector<Pair>::const_iterator end() const { return pairs_.end(); }
  void clear() { pairs_.clear(); }
  void reserve(std::size_t count) { pairs_.reserve(count); }

private:
  void removeAt(std::size_t index) {
    if (index + 1 != pairs_.size())
      pairs_[index] = std::move(pairs_.back());
    pairs_.pop_back();
  }

  std::vector<Pair> pairs_;
};

// --- Flags of module-level definitions -------------------------------------

// The IR's own linkage and visibility kinds describe module-level definitions.
using GlobalLinkage = vexa::Linkage;
using GlobalVisibility = vexa::Visibility;

// What flagsForGlobal needs to know about a module-level definition.
struct GlobalDescription {
  std::string_view name;
  GlobalLinkage linkage = GlobalLinkage::External;
  GlobalVisibility visibility = GlobalVisibility::Default;
  // A function, or an alias whose aliasee is a function.
  bool callable = false;
  // The module's data layout mangles for Mach-O (linker-private prefix "l").
  bool machOMangling = false;
};

SymbolFlags flagsForGlobal(const GlobalDescription &global);

// --- Printed forms ---------------------------------------------------------

OutputStream &operator<<(OutputStream &os, const PooledName &name);
// "[ a, b ]", empty "[ ]".
OutputStream &operator<<(OutputStream &os, const NameList &names);
// "{ a, b }" in table order, empty "{ }".
OutputStream &operator<<(OutputStream &os, const NameSet &names);
// "{ (main, { x }), (other, { y }) }".
OutputStream &operator<<(OutputStream &os, const DependencyMap &map);

// The printed form as a string, for messages and tests.
template <class T> std::string printed(const T &value);

} // namespace vexa::dud

template <> struct std::hash<vexa::dud::PooledName> {
  std::size_t operator()(const vexa::dud::PooledName &name) const {
    return std::hash<std::uintptr_t>()(name.raw());
  }
};

template <class T> std::string vexa::dud::printed(const T &value) {
  std::string text;
  {
    StringOutputStream os(text);
    os << value;
  }
  return text;
}
