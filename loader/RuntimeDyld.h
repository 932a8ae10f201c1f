// The in-memory dynamic loader: one relocatable object file placed into this
// process, relocated and made runnable.
//
// The pieces
// ----------
// - RuntimeDyld: the front door. `load` creates the format implementation
//   for the view (ELF or COFF, by architecture), runs the load and keeps
//   its error text; `symbolTable` reports where the object's symbols went.
// - RuntimeDyldImpl: the format-independent work (the "common load") and
//   the table of operations each format and architecture supplies: how a
//   relocation record becomes PendingRelocations, stubs and GOT entries, and
//   how a relocation is written. One file per format (ElfLoader.cpp,
//   CoffLoader.cpp) and one per architecture (ElfX86_64.cpp, ...).
// - LoaderMemoryManager: where the section copies live. The loader asks it
//   for code and data blocks, registers unwind data with it and finally
//   asks it to give the memory its final protection (SectionMemoryManager).
// - LoaderSymbolResolver: answers the names the object uses but does not
//   define, possibly later and on another thread (the JIT session, or the
//   process's own symbols through HostMemoryManager).
// - LoadedObjectRecord: what a caller may ask about a finished load (the
//   load address of each recorded section).
//
// The order of a load
// -------------------
// 1. Record the architecture and byte order; size and reserve memory when
//    the manager wants it.
// 2. Ask the resolver which weak and common names this object must define.
// 3. Walk the symbols: each defined symbol's section is emitted (copied into
//    fresh memory, with room for stubs after its data) on first use, and the
//    symbol enters the global symbol table as (section id, offset). Common
//    symbols get one zeroed block.
// 4. Walk the relocation sections: the format turns each record into
//    pending relocations, either against a section of this object
//    (section relocations) or against a name (external relocations), and
//    writes stubs and GOT slots as it goes.
// 5. finishLoad (the format's last word: GOT memory, unwind sections).
// Then, in finalizeLoadedObject (possibly on another thread, once the
// resolver answers): apply the external relocations, apply the section
// relocations, register unwind data and set the final protections. The
// on-finished callback of linkObjectIntoProcess runs exactly once, with the
// failure if any step failed.
//
// Who owns what
// -------------
// The caller owns the object (view and bytes) until it hands it to
// linkObjectIntoProcess, which gives it back through on-finished. The memory
// manager owns every byte the loader wrote and outlives the implementation;
// destroying it releases the memory (and deregisters unwind frames). The
// implementation is owned by RuntimeDyld until finalization takes it, and
// dies when finalization ends. The resolver and the memory manager are
// referenced, never owned.
//
// Failures
// --------
// Nothing an object file contains ends the process: every malformed or
// unsupported input becomes a load failure carrying a clear text. Every
// place a relocation patches is checked against its section (relocation
// offsets come from the file), every size and alignment from the file is
// checked before it is used, and every narrowing write reports a value that
// does not fit, naming the relocation.
#pragma once

#include "jit/MoveOnlyFunction.h"
#include "jit/SymbolName.h"
#include "object/ObjectView.h"
#include "support/CheckedArithmetic.h"
#include "support/Error.h"
#include "support/HashTable.h"
#include "support/WorkingMemory.h"
#include "support/Triple.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <type_traits>
#include <utility>
#include <vector>

namespace vexa {

class RuntimeDyld;
class RuntimeDyldImpl;

using dud::ResolvedSymbol;
using dud::SymbolFlags;

// --- Errors ----------------------------------------------------------------

// "runtimedyld": code 1, "Generic RuntimeDyld error". A LazyGlobal.
const ErrorCategory &runtimeDyldErrorCategory();

// The failure of a load: a text; converts to code 1 of "runtimedyld" and
// logs as its text.
class LoaderError : public PayloadInfo<LoaderError> {
public:
  explicit LoaderError(std::string text) : text_(std::move(text)) {}
  void log(OutputStream &os) const override;
  ErrorCode toErrorCode() const override;
  const std::string &text() const { return text_; }

private:
  std::string text_;
};

ErrorValue loaderError(std::string text);

// --- Loaded state ----------------------------------------------------------

// Stands for "no section": a symbol with it has an absolute value.
constexpr std::uint32_t absoluteSectionId = 0xFFFFFFFF;

struct LoadedSection {
  std::string name;
  // Where the copy lives in this process; null when it was not loaded.
  std::uint8_t *hostAddress = nullptr;
  // Bytes of section data plus padding, before the stub area.
  std::uint64_t size = 0;
  // The address the code sees: the host address, 0 for sections not needed
  // for execution, the thread-local offset for thread-local sections.
  std::uint64_t loadAddress = 0;
  // Where the next stub goes; starts at `size`.
  std::uint64_t stubOffset = 0;
  // Bytes obtained from the memory manager; nothing is written past them.
  std::uint64_t allocationSize = 0;
  // The section's bytes inside the object buffer; null without contents.
  const std::uint8_t *objectAddress = nullptr;
  // The bytes the object itself defines (its size in the file or its
  // zero-fill size): relocations from the file patch only these.
  std::uint64_t dataSize = 0;
  // Zero-fill: no contents in the file, so no relocation may patch it.
  bool zeroFill = false;

  bool isLoaded() const { return hostAddress != nullptr; }
};

struct LoadedSymbol {
  std::uint64_t offset = 0;
  std::uint32_t sectionId = absoluteSectionId;
  SymbolFlags flags;
};

// One patch to make once the target's address is known.
struct PendingRelocation {
  std::uint32_t sectionId = 0; // the section patched
  std::uint64_t offset = 0;    // within it
  std::uint32_t type = 0;      // the format's relocation type
  std::int64_t addend = 0;
  // Either a symbol offset or two section ids A (low half) and B (high
  // half); A = 0xFFFFFFFF marks a relocation that is not section-relative.
  std::uint64_t symbolOffset = 0;
  bool pcRelative = false;
  std::uint32_t size = 0; // log2 of the patched width
  bool thumbTarget = false;

  PendingRelocation() = default;
  PendingRelocation(std::uint32_t sectionId, std::uint64_t offset,
                    std::uint32_t type, std::int64_t addend,
                    std::uint64_t symbolOffset = 0)
      : sectionId(sectionId), offset(offset), type(type), addend(addend),
        symbolOffset(symbolOffset) {}

  std::uint32_t sectionA() const { return std::uint32_t(symbolOffset); }
  std::uint32_t sectionB() const { return std::uint32_t(symbolOffset >> 32); }
  void setSections(std::uint32_t a, std::uint32_t b) {
    symbolOffset = std::uint64_t(a) | (std::uint64_t(b) << 32);
  }
};

// What a stub (or a GOT entry) stands for. The name points into the object
// buffer: two keys with the same text in different storage differ.
struct StubKey {
  std::uint32_t sectionId = 0;
  std::uint64_t offset = 0;
  std::int64_t addend = 0;
  const char *name = nullptr;
  bool thumb = false;

  friend bool operator<(const StubKey &a, const StubKey &b) {
    if (a.sectionId != b.sectionId)
      return a.sectionId < b.sectionId;
    if (a.offset != b.offset)
      return a.offset < b.offset;
    if (a.addend != b.addend)
      return a.addend < b.addend;
    if (a.thumb != b.thumb)
      return a.thumb < b.thumb;
    return std::less<const char *>()(a.name, b.name);
  }
};

// Stub key -> stub offset within the section. One fresh map per section
// whose relocations are processed. Hashed, for it is asked once per call
// site; `ordered` gives the entries in key order. The address of an entry
// stays valid until the next emplace.
class StubMap {
public:
  struct Entry {
    StubKey first;
    std::uint64_t second = 0;
  };
  using iterator = Entry *;

  iterator find(const StubKey &key) const {
    Bucket *bucket = table_.find(key);
    return bucket ? &bucket->entry : nullptr;
  }
  iterator end() const { return nullptr; }
  std::pair<iterator, bool> emplace(const StubKey &key, std::uint64_t offset) {
    auto [bucket, inserted] = table_.insert(key);
    if (inserted) {
      bucket->entry.first = key;
      bucket->entry.second = offset;
      bucket->state = Used;
    }
    return {&bucket->entry, inserted};
  }
  std::size_t size() const { return table_.size(); }
  bool empty() const { return table_.empty(); }
  void reserve(std::uint32_t entries) { table_.reserve(entries); }
  // Every entry, in key order.
  std::vector<const Entry *> ordered() const;

private:
  enum State : std::uint8_t { Empty, Used, Removed };
  struct Bucket {
    Entry entry;
    State state;
  };
  struct Traits {
    // One map per relocation table, freed when the table is done.
    static constexpr bool workingMemory = true;
    static bool isEmpty(const Bucket &b) { return b.state == Empty; }
    static bool isTombstone(const Bucket &b) { return b.state == Removed; }
    static void setEmpty(Bucket &b) { b.state = Empty; }
    static void setTombstone(Bucket &b) { b.state = Removed; }
    static std::uint32_t hash(const StubKey &key) {
      std::uint64_t h = combineHash(key.sectionId, key.offset);
      h = combineHash(h, std::uint64_t(key.addend));
      h = combineHash(h, reinterpret_cast<std::uintptr_t>(key.name));
      return hashWord(combineHash(h, key.thumb));
    }
    static std::uint32_t hashBucket(const Bucket &b) { return hash(b.entry.first); }
    static bool matches(const Bucket &b, const StubKey &key) {
      const StubKey &k = b.entry.first;
      return k.sectionId == key.sectionId && k.offset == key.offset &&
             k.addend == key.addend && k.name == key.name && k.thumb == key.thumb;
    }
  };
  OpenHashTable<Bucket, Traits> table_;
};

// Section handles ordered by the bytes of their raw positions, lowest
// address first (the order the unwind-section walks follow).
struct SectionHandleOrder {
  bool operator()(const ObjectSection &a, const ObjectSection &b) const;
};
using SectionIdMap = std::map<ObjectSection, std::uint32_t, SectionHandleOrder>;

// Names the loader asks for, and the answers.
using LoaderNameSet = std::set<std::string, std::less<>>;
using LoaderSymbolMap = std::map<std::string, ResolvedSymbol, std::less<>>;

// A map keyed by names the table does not own (they point into the
// object's bytes, which outlive every use): each bucket keeps the name's
// hash, so probing compares hashes before bytes and growing never rehashes
// a name. Nothing is ever erased.
template <class Value> class LoaderNameMap {
public:
  LoaderNameMap() = default;
  LoaderNameMap(const LoaderNameMap &) = delete;
  LoaderNameMap &operator=(const LoaderNameMap &) = delete;
  LoaderNameMap(LoaderNameMap &&other) noexcept
      : slots_(std::move(other.slots_)), entries_(std::exchange(other.entries_, nullptr)),
        count_(std::exchange(other.count_, 0)), capacity_(std::exchange(other.capacity_, 0)),
        nameBytes_(std::exchange(other.nameBytes_, 0)) {}
  LoaderNameMap &operator=(LoaderNameMap &&other) noexcept {
    if (this != &other) {
      releaseEntries();
      slots_ = std::move(other.slots_);
      entries_ = std::exchange(other.entries_, nullptr);
      count_ = std::exchange(other.count_, 0);
      capacity_ = std::exchange(other.capacity_, 0);
      nameBytes_ = std::exchange(other.nameBytes_, 0);
    }
    return *this;
  }
  ~LoaderNameMap() { releaseEntries(); }

  // The hash every such map keeps for `name`.
  static std::uint32_t hashOf(std::string_view name) {
    return hashBytes(name.data(), name.size());
  }
  const Value *find(std::string_view name) const { return findHashed(name, hashOf(name)); }
  Value *find(std::string_view name) {
    return const_cast<Value *>(std::as_const(*this).findHashed(name, hashOf(name)));
  }
  // The same for a name whose hash (hashOf) is known.
  const Value *findHashed(std::string_view name, std::uint32_t hash) const {
    const Slot *slot = slots_.find(Key{name, hash, entries_});
    return slot ? &entries_[slot->index].value : nullptr;
  }
  // The value of `name`, made from `initial` when the name is new (then
  // the second member is true).
  std::pair<Value *, bool> insert(std::string_view name, const Value &initial) {
    return insertHashed(name, hashOf(name), initial);
  }
  // The same for a name whose hash is known (from another such map).
  std::pair<Value *, bool> insertHashed(std::string_view name, std::uint32_t hash,
                                        const Value &initial) {
    auto [slot, inserted] = slots_.insert(Key{name, hash, entries_});
    if (inserted) {
      slot->hash = hash;
      slot->index = append(name, hash, initial);
    }
    return {&entries_[slot->index].value, inserted};
  }
  // Adds a name the map does not hold (taken from another map, whose names
  // are unique), with its known hash: no search for it first.
  void insertAbsent(std::string_view name, std::uint32_t hash, const Value &value) {
    Slot *slot = slots_.insertAbsent(hash);
    slot->hash = hash;
    slot->index = append(name, hash, value);
  }
  std::uint32_t size() const { return slots_.size(); }
  bool empty() const { return slots_.empty(); }
  void reserve(std::uint32_t entries) {
    slots_.reserve(entries);
    if (entries > capacity_)
      growEntries(entries);
  }
  // The bytes of every name together.
  std::size_t nameBytes() const { return nameBytes_; }
  // Copies every name to `storage` (nameBytes() of room), one after the
  // other, and keys the entries by the copies from then on: for a table
  // that outlives the bytes its names point into. `update(value)` may
  // change each value on the way.
  template <class Update> void moveNamesTo(char *storage, Update &&update) {
    for (std::uint32_t i = 0; i < count_; ++i) {
      Entry &entry = entries_[i];
      if (entry.length != 0)
        std::memcpy(storage, entry.name, entry.length);
      entry.name = storage;
      storage += entry.length;
      update(entry.value);
    }
  }
  void moveNamesTo(char *storage) {
    moveNamesTo(storage, [](Value &) {});
  }
  // Calls visit(name, value) for every entry, in the order they were added.
  template <class Visit> void forEach(Visit &&visit) const {
    for (std::uint32_t i = 0; i < count_; ++i)
      visit(std::string_view(entries_[i].name, entries_[i].length), entries_[i].value);
  }
  // Calls visit(name, hash, value) for every entry, in the order they were
  // added.
  template <class Visit> void forEachHashed(Visit &&visit) const {
    for (std::uint32_t i = 0; i < count_; ++i)
      visit(std::string_view(entries_[i].name, entries_[i].length), entries_[i].hash,
            entries_[i].value);
  }

private:
  // The entries lie in the order they were added, one after the other; the
  // hash table holds only each entry's hash and number, so probing touches
  // a small array and reaches an entry's name only when the hashes agree.
  struct Entry {
    const char *name;
    std::size_t length;
    std::uint32_t hash;
    Value value;
  };
  static_assert(std::is_trivially_copyable_v<Value> &&
                    std::is_trivially_destructible_v<Value>,
                "entries move with memcpy and are never destroyed");
  struct Slot {
    std::uint32_t index;
    std::uint32_t hash;
  };
  struct Key {
    std::string_view text;
    std::uint32_t hash;
    const Entry *entries;
  };
  struct Traits {
    // Tables of a large object's names are built for one load.
    static constexpr bool workingMemory = true;
    static constexpr std::uint32_t emptyIndex = ~std::uint32_t(0);
    static constexpr std::uint32_t tombstoneIndex = ~std::uint32_t(1);
    static bool isEmpty(const Slot &s) { return s.index == emptyIndex; }
    static bool isTombstone(const Slot &s) { return s.index == tombstoneIndex; }
    static void setEmpty(Slot &s) { s.index = emptyIndex; }
    static void setTombstone(Slot &s) { s.index = tombstoneIndex; }
    static std::uint32_t hash(const Key &key) { return key.hash; }
    static std::uint32_t hashBucket(const Slot &s) { return s.hash; }
    static bool matches(const Slot &s, const Key &key) {
      if (s.hash != key.hash)
        return false;
      const Entry &entry = key.entries[s.index];
      return entry.length == key.text.size() &&
             (entry.length == 0 || std::memcmp(entry.name, key.text.data(), entry.length) == 0);
    }
  };
  std::uint32_t append(std::string_view name, std::uint32_t hash, const Value &value) {
    if (count_ == capacity_) [[unlikely]]
      growEntries(capacity_ == 0 ? 16 : std::uint64_t(capacity_) * 2);
    ::new (static_cast<void *>(&entries_[count_])) Entry{name.data(), name.size(), hash, value};
    nameBytes_ += name.size();
    return count_++;
  }
  [[gnu::noinline]] void growEntries(std::uint64_t capacity) {
    // The table's own limit on entries holds their numbers below the
    // markers.
    if (capacity > (std::uint64_t(1) << 31))
      fatalOutOfMemory("Allocation failed");
    auto *grown = static_cast<Entry *>(allocateWorkingMemory(sizeof(Entry) * capacity));
    if (count_ != 0)
      std::memcpy(static_cast<void *>(grown), entries_, sizeof(Entry) * count_);
    releaseEntries();
    entries_ = grown;
    capacity_ = std::uint32_t(capacity);
  }
  void releaseEntries() {
    releaseWorkingMemory(entries_, sizeof(Entry) * std::size_t(capacity_));
  }
  OpenHashTable<Slot, Traits> slots_;
  Entry *entries_ = nullptr;
  std::uint32_t count_ = 0;
  std::uint32_t capacity_ = 0;
  std::size_t nameBytes_ = 0;
};

// --- Collaborators ---------------------------------------------------------

// Where a thread-local section's initialization image goes, and the offset
// the code uses for it.
struct ThreadLocalBlock {
  std::uint8_t *initializationImage = nullptr;
  std::uint64_t offset = 0;
};

class LoaderMemoryManager {
public:
  virtual ~LoaderMemoryManager();
  // Null when the memory cannot be had. Memory is fresh: zero-filled (the
  // loader relies on it for zero-fill data, padding and unused stub space)
  // and read-write until finalizePermissions.
  virtual std::uint8_t *allocateCode(std::uint64_t size, std::uint32_t alignment,
                                     std::uint32_t sectionId,
                                     std::string_view sectionName) = 0;
  virtual std::uint8_t *allocateData(std::uint64_t size, std::uint32_t alignment,
                                     std::uint32_t sectionId,
                                     std::string_view sectionName,
                                     bool readOnly) = 0;
  // Fails with "allocation of TLS not implemented" unless a manager knows
  // how to place thread-local data.
  virtual ValueOrError<ThreadLocalBlock>
  allocateThreadLocal(std::uint64_t size, std::uint32_t alignment,
                      std::uint32_t sectionId, std::string_view sectionName);
  virtual ErrorValue reserveSpace(std::uint64_t codeSize,
                                  std::uint32_t codeAlignment,
                                  std::uint64_t readOnlySize,
                                  std::uint32_t readOnlyAlignment,
                                  std::uint64_t readWriteSize,
                                  std::uint32_t readWriteAlignment);
  virtual bool wantsReservation() const { return false; }
  virtual bool allowsStubs() const { return true; }
  virtual void registerUnwindFrames(std::uint8_t *hostAddress,
                                    std::uint64_t loadAddress,
                                    std::uint64_t size) = 0;
  virtual void deregisterUnwindFrames() = 0;
  // An x86-64 function table (12-byte records of image-relative begin, end
  // and unwind-data addresses, as in a ".pdata" section) for the operating
  // system's unwinder, relative to `imageBase`. The manager keeps its own
  // copy and removes the registration in deregisterUnwindFrames. Managers
  // that do not load into this process ignore it.
  virtual void registerFunctionTable(const std::uint8_t *entries, std::uint64_t size,
                                     std::uint64_t imageBase);
  // True when it failed; the message then goes to `message` (when given).
  virtual bool finalizePermissions(std::string *message) = 0;
  virtual void objectLoaded(RuntimeDyld &loader, const ObjectView &view);
  // Asks that every later allocation lie below 2 GiB, for code that holds
  // 32-bit absolute addresses of its own sections. False when the manager
  // cannot promise it (the relocations then fail their range checks with a
  // clear message if the memory lands higher).
  virtual bool restrictToLowAddresses() { return false; }
};

using LookupContinuation =
    dud::MoveOnlyFunction<void(ValueOrError<LoaderSymbolMap>)>;
// The answers of a lookup by list, one per name in the list's order (an
// address of 0 for a name the resolver does not know).
using NameListContinuation =
    dud::MoveOnlyFunction<void(ValueOrError<std::vector<ResolvedSymbol>>)>;

class LoaderSymbolResolver {
public:
  virtual ~LoaderSymbolResolver();
  // Answers every name, or fails; `done` may run later, on another thread.
  virtual void lookupNames(const LoaderNameSet &names,
                           LookupContinuation done) = 0;
  // The same, where the names in `weak` (weak references of the object)
  // may be missing: the answer leaves them out and the loader takes them
  // as address 0, as a linker does. By default every name is required.
  virtual void lookupNamesWithWeak(const LoaderNameSet &names, const LoaderNameSet &weak,
                                   LookupContinuation done) {
    (void)weak;
    lookupNames(names, std::move(done));
  }
  // The same lookup for names the loader holds as a list (each name once,
  // in no particular order; the names stay valid until `done` has run).
  // By default it asks lookupNames with the names as a set; a resolver
  // that can answer names as they come overrides it and saves the loader
  // building the set and searching the answer.
  virtual void lookupNameList(std::span<const std::string_view> names,
                              NameListContinuation done);
  // The weak or common names among `names` that the caller must define.
  virtual ValueOrError<LoaderNameSet> ownedSubset(const LoaderNameSet &names) = 0;
  virtual bool allowsZeroAddress() const { return false; }
};

// What a finished load can tell: the load address of each recorded section.
// Valid until the on-finished callback returns (it refers to the
// implementation).
class LoadedObjectRecord {
public:
  LoadedObjectRecord(const RuntimeDyldImpl &impl, SectionIdMap sections)
      : impl_(&impl), sections_(std::move(sections)) {}
  // A record that may also hand the symbol table over (takeSymbols).
  LoadedObjectRecord(RuntimeDyldImpl &impl, SectionIdMap sections)
      : impl_(&impl), owner_(&impl), sections_(std::move(sections)) {}

  // 0 when the section was not recorded.
  std::uint64_t sectionLoadAddress(const ObjectSection &section) const;
  // Every symbol of the object with its address and flags, in no
  // particular order.
  void forEachSymbol(
      const std::function<void(std::string_view, const ResolvedSymbol &)> &visit) const;
  // The same as the loader keeps them: visit(name, hash of the name,
  // address and flags).
  template <class Visit> void forEachHashedSymbol(Visit &&visit) const;
  std::size_t symbolCount() const;
  // The load address of a section id (0 for absoluteSectionId and for ids
  // past the last).
  std::uint64_t sectionLoadAddress(std::uint32_t sectionId) const;
  // The loader's symbol table itself, for a caller that keeps the symbols
  // once the load is finished (its keys still point into the object's
  // bytes); none when this record cannot hand it over. Afterwards the
  // record, and the loader, know no symbols.
  std::optional<LoaderNameMap<LoadedSymbol>> takeSymbols();
  const SectionIdMap &sectionIds() const { return sections_; }
  std::unique_ptr<LoadedObjectRecord> clone() const {
    return std::make_unique<LoadedObjectRecord>(*impl_, sections_);
  }

private:
  const RuntimeDyldImpl *impl_;
  RuntimeDyldImpl *owner_ = nullptr;
  SectionIdMap sections_;
};

// Called for every stub of a processed section: (buffer identifier, section
// name, symbol name, section id, stub offset).
using StubNotifier =
    std::function<void(std::string_view, std::string_view, std::string_view,
                       std::uint32_t, std::uint64_t)>;

// A relocation waiting for its value, as the loader keeps it: the fields of
// PendingRelocation packed into 40 bytes, and the number of what gives the
// value (a name of the external relocations, or a section id).
struct StoredRelocation {
  std::uint64_t offset;
  std::int64_t addend;
  std::uint64_t symbolOffset;
  std::uint32_t sectionId;
  std::uint32_t type;
  std::uint32_t target;
  // log2 of the patched width: 0 to 3.
  std::uint8_t size;
  bool pcRelative;
  bool thumbTarget;

  // Blocks of them are not cleared before use.
  StoredRelocation() = default;
  StoredRelocation(const PendingRelocation &relocation, std::uint32_t target)
      : offset(relocation.offset), addend(relocation.addend),
        symbolOffset(relocation.symbolOffset), sectionId(relocation.sectionId),
        type(relocation.type), target(target), size(std::uint8_t(relocation.size)),
        pcRelative(relocation.pcRelative), thumbTarget(relocation.thumbTarget) {}
  // One of the plain kind: no width, no pc-relative or Thumb mark.
  static StoredRelocation plain(std::uint64_t offset, std::int64_t addend,
                                std::uint64_t symbolOffset, std::uint32_t sectionId,
                                std::uint32_t type, std::uint32_t target) {
    StoredRelocation stored;
    stored.offset = offset;
    stored.addend = addend;
    stored.symbolOffset = symbolOffset;
    stored.sectionId = sectionId;
    stored.type = type;
    stored.target = target;
    stored.size = 0;
    stored.pcRelative = false;
    stored.thumbTarget = false;
    return stored;
  }
  PendingRelocation relocation() const {
    PendingRelocation unpacked(sectionId, offset, type, addend, symbolOffset);
    unpacked.pcRelative = pcRelative;
    unpacked.size = size;
    unpacked.thumbTarget = thumbTarget;
    return unpacked;
  }
};

// Stored relocations in the order they were added, in blocks that never
// move: growing copies nothing, and memory grows with what is kept. The
// first block is small (most objects are); later ones are large blocks of
// working memory, backed a step at a time as they fill.
//
// Each is kept in 16 bytes when its fields allow (the common case: an
// offset and addend of 32 bits, a small type and section id), and 8 more
// when it has a symbol offset (or section pair); any other
// is kept whole beside, and its place in the order holds its number there.
// The visits hand out the relocations whole.
class StoredRelocationList {
public:
  struct Packed {
    std::uint32_t offset;
    std::int32_t addend;
    std::uint32_t target;
    // From the low bits: the type (8 bits; `whole`: a relocation kept
    // whole, `target` being its number), the log2 width (2), the
    // pc-relative and Thumb marks (1 each), the section id (19), and the
    // flag `extended` when the symbol offset follows in 8 more bytes.
    std::uint32_t fields;
  };
  static constexpr std::uint32_t whole = 0xFF;
  static constexpr std::uint32_t extended = std::uint32_t(1) << 31;
  static constexpr std::size_t firstBlockBytes = 8 * 1024;
  static constexpr std::size_t blockBytes = 256 * 1024;
  // Bytes of a large block backed at once.
  static constexpr std::size_t backingStep = 32 * 1024;
  // Relocations a block visit hands out at a time.
  static constexpr std::size_t visitBatch = 128;

  StoredRelocationList() = default;
  StoredRelocationList(const StoredRelocationList &) = delete;
  StoredRelocationList &operator=(const StoredRelocationList &) = delete;
  ~StoredRelocationList() { clear(); }

  void push_back(const StoredRelocation &relocation) {
    bool fits = (relocation.offset >> 32) == 0 &&
                std::int64_t(std::int32_t(relocation.addend)) == relocation.addend &&
                relocation.size < 4 && relocation.type < whole &&
                (relocation.sectionId >> 19) == 0;
    if (!fits) [[unlikely]]
      return pushWhole(relocation);
    bool withOffset = relocation.symbolOffset != 0;
    std::size_t bytes = withOffset ? sizeof(Packed) + 8 : sizeof(Packed);
    if (used_ + bytes > backed_) [[unlikely]]
      grow(bytes);
    Packed packed{std::uint32_t(relocation.offset), std::int32_t(relocation.addend),
                  relocation.target,
                  relocation.type | std::uint32_t(relocation.size) << 8 |
                      std::uint32_t(relocation.pcRelative) << 10 |
                      std::uint32_t(relocation.thumbTarget) << 11 | relocation.sectionId << 12 |
                      (withOffset ? extended : 0)};
    std::uint8_t *at = blocks_.back().bytes + used_;
    std::memcpy(at, &packed, sizeof packed);
    if (withOffset)
      std::memcpy(at + sizeof packed, &relocation.symbolOffset, 8);
    used_ += bytes;
    ++count_;
  }
  // push_back of a relocation without a symbol offset, width or marks.
  void pushSimple(std::uint64_t offset, std::int64_t addend, std::uint32_t target,
                  std::uint32_t type, std::uint32_t sectionId) {
    if ((offset >> 32) != 0 || std::int64_t(std::int32_t(addend)) != addend || type >= whole ||
        (sectionId >> 19) != 0 || used_ + sizeof(Packed) > backed_) [[unlikely]]
      return push_back(StoredRelocation::plain(offset, addend, 0, sectionId, type, target));
    Packed packed{std::uint32_t(offset), std::int32_t(addend), target, type | sectionId << 12};
    std::memcpy(blocks_.back().bytes + used_, &packed, sizeof packed);
    used_ += sizeof packed;
    ++count_;
  }
  std::size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  void clear() {
    for (const Block &block : blocks_)
      releaseWorkingMemory(block.bytes, block.capacity);
    blocks_.clear();
    whole_.clear();
    used_ = backed_ = count_ = 0;
  }
  // Calls visit(block) for the relocations in order, a span of them at a
  // time; stops at the first failure it answers.
  template <class Visit> ErrorValue forEachBlock(Visit &&visit) const {
    StoredRelocation batch[visitBatch];
    std::size_t n = 0;
    for (std::size_t block = 0; block < blocks_.size(); ++block) {
      const std::uint8_t *at = blocks_[block].bytes;
      const std::uint8_t *end = at + usedIn(block);
      while (at < end) {
        at = unpack(at, batch[n]);
        if (++n == visitBatch) {
          VEXA_TRY(visit(std::span<const StoredRelocation>(batch, n)));
          n = 0;
        }
      }
    }
    if (n != 0)
      VEXA_TRY(visit(std::span<const StoredRelocation>(batch, n)));
    return ErrorValue::success();
  }
  // Hands each relocation in order to `fast` as its compact record when it
  // has one without a symbol offset, and to `slow` whole otherwise, or when
  // `fast` answers false (it then must have written nothing). Stops at the
  // first failure `slow` answers.
  template <class Fast, class Slow> ErrorValue forEachCompact(Fast &&fast, Slow &&slow) const {
    StoredRelocation relocation;
    for (std::size_t block = 0; block < blocks_.size(); ++block) {
      const std::uint8_t *at = blocks_[block].bytes;
      const std::uint8_t *end = at + usedIn(block);
      while (at < end) {
        Packed packed;
        std::memcpy(&packed, at, sizeof packed);
        if ((packed.fields & 0xFF) != whole && !(packed.fields & extended) && fast(packed))
          [[likely]] {
          at += sizeof packed;
          continue;
        }
        at = unpack(at, relocation);
        if (ErrorValue error = slow(relocation)) [[unlikely]]
          return error;
      }
    }
    return ErrorValue::success();
  }
  // Calls visit(relocation) for each in order; stops at the first failure
  // it answers.
  template <class Visit> ErrorValue forEach(Visit &&visit) const {
    StoredRelocation relocation;
    for (std::size_t block = 0; block < blocks_.size(); ++block) {
      const std::uint8_t *at = blocks_[block].bytes;
      const std::uint8_t *end = at + usedIn(block);
      while (at < end) {
        at = unpack(at, relocation);
        if (ErrorValue error = visit(relocation)) [[unlikely]]
          return error;
      }
    }
    return ErrorValue::success();
  }

private:
  struct Block {
    std::uint8_t *bytes;
    std::size_t capacity;
    // Bytes of records, once the block is no longer the last.
    std::size_t used;
  };
  // Reads the record at `at` into `relocation`; answers where the next
  // one starts.
  const std::uint8_t *unpack(const std::uint8_t *at, StoredRelocation &relocation) const {
    Packed packed;
    std::memcpy(&packed, at, sizeof packed);
    at += sizeof packed;
    std::uint32_t type = packed.fields & 0xFF;
    if (type == whole) [[unlikely]] {
      relocation = whole_[packed.target];
      return at;
    }
    relocation.offset = packed.offset;
    relocation.addend = packed.addend;
    relocation.symbolOffset = 0;
    if (packed.fields & extended) {
      std::memcpy(&relocation.symbolOffset, at, 8);
      at += 8;
    }
    relocation.sectionId = (packed.fields & ~extended) >> 12;
    relocation.type = type;
    relocation.target = packed.target;
    relocation.size = std::uint8_t((packed.fields >> 8) & 3);
    relocation.pcRelative = (packed.fields >> 10) & 1;
    relocation.thumbTarget = (packed.fields >> 11) & 1;
    return at;
  }
  std::size_t usedIn(std::size_t block) const {
    return block + 1 == blocks_.size() ? used_ : blocks_[block].used;
  }
  [[gnu::noinline]] void pushWhole(const StoredRelocation &relocation) {
    if (used_ + sizeof(Packed) > backed_)
      grow(sizeof(Packed));
    Packed packed{0, 0, std::uint32_t(whole_.size()), whole};
    std::memcpy(blocks_.back().bytes + used_, &packed, sizeof packed);
    used_ += sizeof(Packed);
    ++count_;
    whole_.push_back(relocation);
  }
  // Room for `bytes` more: the next step of the last block, or a new block.
  [[gnu::noinline]] void grow(std::size_t bytes) {
    if (!blocks_.empty() && used_ + bytes <= blocks_.back().capacity) {
      backStep();
      return;
    }
    std::size_t capacity = blocks_.empty() ? firstBlockBytes : blockBytes;
    void *memory = allocateWorkingMemory(capacity);
    if (!blocks_.empty())
      blocks_.back().used = used_;
    blocks_.push_back({static_cast<std::uint8_t *>(memory), capacity, 0});
    used_ = backed_ = 0;
    backStep();
  }
  void backStep() {
    const Block &block = blocks_.back();
    std::size_t end = std::min(block.capacity, backed_ + backingStep);
    prefaultWorkingMemory(block.bytes, block.capacity, block.bytes + backed_, end - backed_);
    backed_ = end;
  }

  std::vector<Block> blocks_;
  std::vector<StoredRelocation> whole_;
  // Bytes of records in the last block, and how many of its bytes are
  // backed.
  std::size_t used_ = 0;
  std::size_t backed_ = 0;
  std::size_t count_ = 0;
};

// --- The format-independent implementation ---------------------------------

class RuntimeDyldImpl {
public:
  RuntimeDyldImpl(LoaderMemoryManager &memory, LoaderSymbolResolver &resolver)
      : memory_(memory), resolver_(resolver) {}
  RuntimeDyldImpl(const RuntimeDyldImpl &) = delete;
  RuntimeDyldImpl &operator=(const RuntimeDyldImpl &) = delete;

  // The operations each format may replace, in dispatch order.
  virtual std::uint32_t maxStubSize() const = 0;
  virtual std::uint32_t stubAlignment() const = 0;
  virtual void setAbiFromObject(const ObjectView &view);
  // Each object's load starts here: a format forgets what it learnt of the
  // previous object's symbols and tables (one loader may take several).
  virtual void beginObject(const ObjectView &) {}
  virtual ValueOrError<SymbolFlags> symbolFlagsFor(const ObjectSymbol &symbol);
  virtual std::uint64_t adjustAddressForFlags(std::uint64_t address,
                                              SymbolFlags flags) const;
  // Writes one relocation for the target value `value`. The place is
  // checked against the section; a value that does not fit its field, or a
  // type the architecture does not apply, is a failure.
  virtual ErrorValue applyRelocation(const PendingRelocation &relocation,
                                     std::uint64_t value) = 0;
  // Applies a block of stored relocations in order, each with the value
  // values[its target] (0 for a target past the values), leaving out those
  // whose target is marked in `leftOut` and those that patch a section
  // that was not loaded; stops at the first failure. By default through
  // applyRelocation; a format may apply its common types in one loop.
  virtual ErrorValue applyStoredRelocations(std::span<const StoredRelocation> block,
                                            std::span<const std::uint64_t> values,
                                            std::span<const std::uint8_t> leftOut);
  // The same for a whole list, a block at a time by default; a format may
  // read the compact records itself.
  virtual ErrorValue applyStoredList(const StoredRelocationList &list,
                                     std::span<const std::uint64_t> values,
                                     std::span<const std::uint8_t> leftOut) {
    return list.forEachBlock([&](std::span<const StoredRelocation> block) {
      return applyStoredRelocations(block, values, leftOut);
    });
  }
  // Turns the relocation at `position` (listed by a section that patches
  // section `sectionId`) into pending relocations, stubs and GOT entries;
  // answers the position of the next relocation to process.
  virtual ValueOrError<ObjectRelocation>
  processRelocation(std::uint32_t sectionId, ObjectRelocation position,
                    const ObjectView &view, SectionIdMap &sections,
                    StubMap &stubs) = 0;
  virtual std::uint64_t gotEntrySize() const { return 0; }
  virtual bool needsGotEntry(const ObjectRelocation &) const { return false; }
  virtual bool needsStub(const ObjectRelocation &) const { return true; }
  virtual ~RuntimeDyldImpl();
  // The common load; on failure the error flag and text are set and none
  // is returned.
  virtual std::unique_ptr<LoadedObjectRecord> loadSections(const ObjectView &view);
  virtual bool isCompatible(const ObjectView &view) const = 0;
  virtual void registerUnwindInfo() {}
  virtual ErrorValue finishLoad(const ObjectView &view, SectionIdMap &sections);

  // Hooks beyond the table, with defaults for formats that need nothing.
  // What the format's section tests say of one section.
  struct SectionTraits {
    bool required = false;    // needed for execution: loaded
    bool zeroFill = false;    // no contents in the file
    bool readOnly = false;
    bool threadLocal = false;
  };
  virtual ValueOrError<SectionTraits> sectionTraits(const ObjectSection &section) const = 0;
  // Runs before any section is emitted, after setAbiFromObject: the place
  // to inspect the relocations for placement needs (for example asking the
  // memory manager for low addresses).
  virtual ErrorValue prepareLoad(const ObjectView &) { return ErrorValue::success(); }
  // The name of a relocation type, for messages.
  virtual std::string relocationTypeName(std::uint32_t type) const;
  // Stub bytes to reserve for one relocation of a section (sizing only;
  // it may overestimate): maxStubSize when needsStub holds.
  virtual std::uint64_t stubSpaceFor(const ObjectRelocation &relocation) const;
  // Stub bytes a section needs for relocations listed by other sections
  // (a format that keeps every stub in executable memory puts those of its
  // data sections into a code section).
  virtual std::uint64_t extraStubSpace(const ObjectSection &) const { return 0; }
  // The object flags the common load goes by (a format may know that a
  // symbol the reader calls undefined has a definition in the object).
  virtual ValueOrError<ObjectSymbolFlags> objectFlagsOf(const ObjectSymbol &symbol) const;
  // The symbol whose section and address locate a defined symbol's
  // definition: itself, unless the format says another one stands in.
  virtual ValueOrError<ObjectSymbol> definitionOf(const ObjectSymbol &symbol) const;
  // The same for a decoded record; formats that read records in batches
  // answer from the entry without asking the view again.
  virtual std::uint64_t stubSpaceFor(const RelocationEntry &entry) const {
    return stubSpaceFor(entry.handle);
  }
  // The object flags of a decoded symbol (objectFlagsOf of its handle,
  // unless a format answers from the entry), and its flags by the base rule
  // from those and its kind; a format with rules of its own replaces both
  // forms.
  virtual ValueOrError<ObjectSymbolFlags> objectFlagsOf(const SymbolEntry &entry) const;
  virtual SymbolFlags symbolFlagsFor(const SymbolEntry &entry, ObjectSymbolKind kind);
  // The kind of a decoded symbol (its handle's, unless the format reads it
  // more cheaply).
  virtual ValueOrError<ObjectSymbolKind> symbolKindOf(const SymbolEntry &entry) const;
  // What a format can tell of the symbols before they are walked: whether
  // any may be weak or common (when none can, the walk that collects their
  // names for the resolver is left out) and how many there are (0 when it
  // does not know).
  struct SymbolSurvey {
    bool mayBeWeakOrCommon = true;
    std::size_t count = 0;
    // The format adds nothing to a decoded entry's flags: objectFlagsOf
    // answers them as decoded, symbolFlagsFor as this class makes them.
    bool plainFlags = false;
  };
  virtual SymbolSurvey surveySymbols(const ObjectView &) { return {}; }
  // The walk over the symbols tells the format each name it read and its
  // hash (LoaderNameMap::hashOf), and for a definition what it put in the
  // global table, so that relocations naming the symbol need not read,
  // hash and look it up again.
  virtual void noteSymbolName(const ObjectSymbol &, std::string_view, std::uint32_t,
                              const LoadedSymbol * /*definition*/) {}
  // Whether a definition in the global table was ever replaced by another
  // of the same name (then what noteSymbolName was told may be stale).
  bool symbolReplaced() const { return symbolReplaced_; }

  // Sizing a whole relocation table at once, for formats that read tables
  // their own way: the stub bytes its relocations need and how many records
  // it holds. None leaves it to the common walk (stubSpaceFor per record).
  struct TableStubSpace {
    std::uint64_t bytes = 0;
    std::uint64_t records = 0;
  };
  virtual std::optional<TableStubSpace> stubSpaceForTable(const ObjectSection &) {
    return std::nullopt;
  }
  // Processes the relocation table `table` of section `sectionId` as a
  // whole, for formats that read tables their own way; false leaves it to
  // the common walk.
  virtual ValueOrError<bool> processWholeTable(std::uint32_t, const ObjectSection &,
                                               const ObjectView &, SectionIdMap &,
                                               StubMap &) {
    return false;
  }

  // Formats that take their relocation records decoded in batches answer
  // true and implement processRelocationEntries; the common load then never
  // calls processRelocation.
  virtual bool processesRelocationEntries() const { return false; }
  // Processes `entries[0]` (and its successors when a record comes with a
  // partner) and answers how many entries it consumed. 0 asks for the
  // batch to be read again from `entries[0]`, because the partner lies past
  // the batch's end; `endsTable` says the last entry is the table's last.
  virtual ValueOrError<std::size_t>
  processRelocationEntries(std::uint32_t sectionId,
                           std::span<const RelocationEntry> entries, bool endsTable,
                           const ObjectView &view, SectionIdMap &sections,
                           StubMap &stubs);

  // --- State the front door and finalization use -----------------------
  bool hasError() const { return hasError_; }
  const std::string &errorText() const { return errorText_; }
  void setProcessAllSections(bool value) { processAllSections_ = value; }
  void setStubNotifier(StubNotifier notifier) { stubNotifier_ = std::move(notifier); }
  LoaderMemoryManager &memoryManager() const { return memory_; }
  LoaderSymbolResolver &resolver() const { return resolver_; }
  ArchKind architecture() const { return arch_; }
  bool isLittleEndian() const { return littleEndian_; }
  // Stubs and slots placed in the sections' stub areas so far.
  std::size_t stubCount() const { return stubCount_; }

  const std::deque<LoadedSection> &sections() const { return sections_; }
  // The global symbol table: every symbol the object defines, by name (a
  // later symbol of a name replaces an earlier one).
  const LoaderNameMap<LoadedSymbol> &globalSymbols() const { return globalSymbols_; }
  const LoadedSymbol *findSymbol(std::string_view name) const {
    return globalSymbols_.find(name);
  }
  // The same with the name's hash (LoaderNameMap::hashOf) known.
  const LoadedSymbol *findSymbol(std::string_view name, std::uint32_t hash) const {
    return globalSymbols_.findHashed(name, hash);
  }
  std::size_t symbolCount() const { return globalSymbols_.size(); }
  // Hands the global symbol table over, for a load that is finished: the
  // loader knows no symbols afterwards.
  LoaderNameMap<LoadedSymbol> takeGlobalSymbols() {
    LoaderNameMap<LoadedSymbol> taken(std::move(globalSymbols_));
    globalSymbols_ = LoaderNameMap<LoadedSymbol>();
    return taken;
  }
  // Calls `visit` (name, address and flags) for every symbol, in no
  // particular order.
  void forEachSymbol(
      const std::function<void(std::string_view, const ResolvedSymbol &)> &visit) const;
  // The load address of a section id (0 for absoluteSectionId).
  std::uint64_t sectionLoadAddress(std::uint32_t sectionId) const {
    return sectionId < sectionAt_.size() ? sectionAt_[sectionId]->loadAddress : 0;
  }
  // name -> address and flags of every global symbol.
  LoaderSymbolMap symbolTable() const;

  // Applies the external relocations with the resolver's answer, then the
  // section relocations; registers unwind data. Does not protect memory.
  ErrorValue resolveRelocations(const LoaderSymbolMap &answer);
  // The same with the answers of a lookup by list: one per name of
  // externalLookupList, in its order.
  ErrorValue resolveRelocations(std::span<const ResolvedSymbol> answers);
  // The non-empty names of the external relocations, each once, in the
  // order they were first met.
  const std::vector<std::string_view> &externalLookupList() const { return lookupList_; }
  // The non-empty names of the external relocations.
  LoaderNameSet externalNames() const;
  // The names the object refers to only weakly (undefined weak symbols).
  const LoaderNameSet &weakExternalNames() const { return weakExternals_; }
  // Whether some relocation refers to `name`, a name the object does not
  // define.
  bool refersToExternal(std::string_view name) const {
    return externalIndex_.find(name) != nullptr;
  }

  // --- Helpers for the format files -------------------------------------
  // Relocation arithmetic. The terms follow the ABIs: S + A is the target,
  // P the place (its address as the code sees it).
  std::uint64_t placeAddress(const PendingRelocation &relocation) const {
    return sectionLoadAddress(relocation.sectionId) + relocation.offset;
  }

  // Writes the fixed part of a stub for the recorded architecture at `at`
  // (inside a section's stub area) and returns the address where the target
  // address goes.
  std::uint8_t *writeStub(std::uint8_t *at, unsigned abiVariant = 0) const;
  // Unaligned accesses in the recorded byte order; n <= 8.
  std::uint64_t readTargetBytes(const std::uint8_t *at, unsigned n) const {
    if (littleEndian_ && hostIsLittleEndian && n <= 8) {
      std::uint64_t value = 0;
      std::memcpy(&value, at, n);
      return value;
    }
    return readTargetBytesInOrder(at, n);
  }
  void writeTargetBytes(std::uint64_t value, std::uint8_t *at, unsigned n) const {
    if (littleEndian_ && hostIsLittleEndian && n <= 8) {
      std::memcpy(at, &value, n);
      return;
    }
    writeTargetBytesInOrder(value, at, n);
  }

protected:
  // The checked places and writes below are the inner loop of every load:
  // their common case is inline, and each failure is made out of line.

  // A relocation place: `width` bytes at `offset` of a loaded section,
  // checked to lie inside what was allocated for it.
  ValueOrError<std::uint8_t *> placeOf(const PendingRelocation &relocation,
                                       unsigned width) const {
    if (relocation.sectionId < sectionAt_.size()) [[likely]] {
      const LoadedSection &target = *sectionAt_[relocation.sectionId];
      if (target.isLoaded() && rangeFits(target.allocationSize, relocation.offset, width))
        [[likely]]
        return target.hostAddress + relocation.offset;
    }
    return placeError(relocation, width);
  }
  // The same place in the object's own (unrelocated) bytes: inside the
  // section's data, and the section must have contents.
  ValueOrError<std::uint64_t> readObjectPlace(std::uint32_t sectionId,
                                              std::uint64_t offset,
                                              unsigned width,
                                              std::uint32_t type) const {
    if (isObjectPlace(sectionId, offset, width)) [[likely]]
      return readTargetBytes(sectionAt_[sectionId]->objectAddress + offset, width);
    return objectPlaceError(sectionId, offset, width, type);
  }
  // Fails unless [offset, offset + width) lies inside the data the object
  // gives section `sectionId` (and it has contents): checked for every
  // relocation record, since its offset comes from the file.
  ErrorValue checkObjectPlace(std::uint32_t sectionId, std::uint64_t offset,
                              unsigned width, std::uint32_t type) const {
    if (isObjectPlace(sectionId, offset, width)) [[likely]]
      return ErrorValue::success();
    return objectPlaceError(sectionId, offset, width, type);
  }
  bool isObjectPlace(std::uint32_t sectionId, std::uint64_t offset,
                     unsigned width) const {
    if (sectionId >= sectionAt_.size())
      return false;
    const LoadedSection &target = *sectionAt_[sectionId];
    return !target.zeroFill && target.objectAddress &&
           rangeFits(target.dataSize, offset, width);
  }
  // `length` bytes of a loaded section's copy (its data and padding).
  ValueOrError<std::uint8_t *> loadedBytes(std::uint32_t sectionId,
                                           std::uint64_t offset,
                                           std::uint64_t length) const;
  // Checked writes: `width` bytes of `value` at the relocation's place.
  // The signed form fails unless the value fits a signed field of that
  // width, the unsigned form unless it fits an unsigned one, the bit-field
  // form unless it fits either; the plain form writes the low bytes.
  ErrorValue writePlain(const PendingRelocation &relocation, unsigned width,
                        std::uint64_t value) const {
    ValueOrError<std::uint8_t *> at = placeOf(relocation, width);
    if (!at) [[unlikely]]
      return at.takeError();
    writeTargetBytes(value, *at, width);
    return ErrorValue::success();
  }
  ErrorValue writeSigned(const PendingRelocation &relocation, unsigned width,
                         std::int64_t value) const {
    if (!fitsSignedBytes(value, width)) [[unlikely]]
      return overflow(relocation, width, value, true);
    return writePlain(relocation, width, std::uint64_t(value));
  }
  ErrorValue writeUnsigned(const PendingRelocation &relocation, unsigned width,
                           std::uint64_t value) const {
    if (!fitsUnsignedBytes(value, width)) [[unlikely]]
      return overflow(relocation, width, std::int64_t(value), false);
    return writePlain(relocation, width, value);
  }
  ErrorValue writeBitField(const PendingRelocation &relocation, unsigned width,
                           std::uint64_t value) const {
    if (!fitsUnsignedBytes(value, width) && !fitsSignedBytes(std::int64_t(value), width))
      [[unlikely]]
      return overflow(relocation, width, std::int64_t(value), true);
    return writePlain(relocation, width, value);
  }
  // A value that does not fit a field of `width` bytes.
  ErrorValue overflow(const PendingRelocation &relocation, unsigned width,
                      std::int64_t value, bool showSigned) const;
  // "Relocation type not implemented yet!".
  ErrorValue unsupportedRelocation(const PendingRelocation &relocation) const;
  // "relocation <type> at offset 0x.. of section '..'" for messages.
  std::string describe(const PendingRelocation &relocation) const;
  std::string describe(std::uint32_t sectionId, std::uint64_t offset,
                       std::uint32_t type) const;

  // Reserves `size` bytes aligned to `alignment` in the stub area of a
  // loaded section; fails when the section's allocation has no room left.
  ValueOrError<std::uint64_t> reserveStubSpace(std::uint32_t sectionId,
                                               std::uint64_t size,
                                               std::uint64_t alignment);

  ValueOrError<std::uint32_t> sectionIdFor(const ObjectSection &section,
                                           bool isCode, SectionIdMap &sections);
  // The same, asking whether the section holds code only when it is
  // emitted.
  ValueOrError<std::uint32_t> sectionIdFor(const ObjectSection &section,
                                           SectionIdMap &sections);
  void addSymbolRelocation(PendingRelocation relocation, std::string_view name);
  // The number of the relocation list of `name`, a name the global symbol
  // table does not have; it stays the same for the rest of the load, so a
  // format may keep it and append to the list directly.
  std::uint32_t externalIndex(std::string_view name) {
    return externalIndex(name, LoaderNameMap<std::uint32_t>::hashOf(name));
  }
  // The same with the name's hash known.
  std::uint32_t externalIndex(std::string_view name, std::uint32_t hash);
  void addExternalRelocation(std::uint32_t index, const PendingRelocation &relocation) {
    externalRelocations_.push_back(StoredRelocation(relocation, index));
  }
  void addSectionRelocation(const PendingRelocation &relocation,
                            std::uint32_t sectionId) {
    sectionRelocations_.push_back(StoredRelocation(relocation, sectionId));
  }
  // The same two for relocations made in their stored form, whose target
  // is the section id or the name's number.
  void addStoredSectionRelocation(const StoredRelocation &relocation) {
    sectionRelocations_.push_back(relocation);
  }
  void addStoredExternalRelocation(const StoredRelocation &relocation) {
    externalRelocations_.push_back(relocation);
  }
  // Room for `count` names to resolve, ahead of the relocations that name
  // them.
  void reserveExternalNames(std::size_t count) {
    count = std::min<std::size_t>(count, std::size_t(1) << 24);
    externalIndex_.reserve(std::uint32_t(count));
    externalNames_.reserve(count);
    lookupList_.reserve(count);
    lookupIndex_.reserve(count);
    lookupHashes_.reserve(count);
  }
  // An external relocation without a symbol offset, width or marks.
  void addSimpleExternalRelocation(std::uint64_t offset, std::int64_t addend,
                                   std::uint32_t target, std::uint32_t type,
                                   std::uint32_t sectionId) {
    externalRelocations_.pushSimple(offset, addend, target, type, sectionId);
  }
  // Appends a section the format makes itself (a GOT); returns its id.
  std::uint32_t addSyntheticSection(LoadedSection section);
  LoadedSection &section(std::uint32_t id) { return *sectionAt_[id]; }
  const LoadedSection &section(std::uint32_t id) const { return *sectionAt_[id]; }
  std::uint32_t sectionCount() const { return std::uint32_t(sectionAt_.size()); }
  // The end of the relocation table being processed (formats whose records
  // come in pairs look ahead with it).
  ObjectRelocation currentRelocationsEnd() const { return relocationsEnd_; }
  // Counts the relocation tables processed so far (from 1): what a format
  // remembers for the current table's stub map is valid while it holds.
  std::uint64_t currentTableNumber() const { return tableNumber_; }

  LoaderMemoryManager &memory_;
  LoaderSymbolResolver &resolver_;

private:
  ValueOrError<SectionIdMap> commonLoad(const ObjectView &view);
  ErrorValue computeAndReserveSpace(const ObjectView &view);
  ValueOrError<std::uint32_t> emitSection(const ObjectSection &section,
                                          bool isCode);
  ValueOrError<std::uint64_t> stubBufferSize(const ObjectSection &section,
                                             std::uint64_t dataSize,
                                             std::uint64_t alignment);
  ErrorValue indexRelocationSections(const ObjectView &view);
  ErrorValue processRelocationTable(const ObjectView &view, const ObjectSection &table,
                                    std::uint32_t sectionId, SectionIdMap &sections,
                                    StubMap &stubs);
  ErrorValue emitCommonSymbols(const std::vector<ObjectSymbol> &commons,
                               std::uint64_t commonSize,
                               std::uint64_t commonAlignment);
  void notifyStubs(const ObjectView &view, std::uint32_t sectionId,
                   const StubMap &stubs) const;
  ValueOrError<std::uint64_t> commonAlignmentOf(const ObjectView &view,
                                                const ObjectSymbol &symbol,
                                                std::string_view name) const;
  enum class NameState : std::uint8_t { Resolved, Unresolved, LeftAlone };
protected:
  // Whether a stored relocation's place lies in a loaded section.
  bool patchesLoadedSection(const StoredRelocation &relocation) const {
    return relocation.sectionId == absoluteSectionId ||
           (relocation.sectionId < sectionAt_.size() &&
            sectionAt_[relocation.sectionId]->isLoaded());
  }
  // For applyStoredRelocations: whether a relocation is left as it is (its
  // name is left out, or its place is not loaded), and the value it gets.
  bool skipsStored(const StoredRelocation &relocation,
                   std::span<const std::uint8_t> leftOut) const {
    return (relocation.target < leftOut.size() && leftOut[relocation.target]) ||
           !patchesLoadedSection(relocation);
  }
  static std::uint64_t storedValue(const StoredRelocation &relocation,
                                   std::span<const std::uint64_t> values) {
    return relocation.target < values.size() ? values[relocation.target] : 0;
  }
private:
  ErrorValue applyExternalInOrder(const std::vector<std::uint64_t> &values,
                                  const std::vector<NameState> &states);
  ErrorValue applyOne(const StoredRelocation &stored, std::uint64_t value,
                      std::string_view name);

  std::uint32_t appendSection(LoadedSection section);

protected:
  static constexpr bool hostIsLittleEndian = std::endian::native == std::endian::little;
  // The failures of placeOf and of the object-place checks.
  [[gnu::cold]] ErrorValue placeError(const PendingRelocation &relocation,
                                      unsigned width) const;
  [[gnu::cold]] ErrorValue objectPlaceError(std::uint32_t sectionId, std::uint64_t offset,
                                            unsigned width, std::uint32_t type) const;

private:
  std::uint64_t readTargetBytesInOrder(const std::uint8_t *at, unsigned n) const;
  void writeTargetBytesInOrder(std::uint64_t value, std::uint8_t *at, unsigned n) const;

  // Section list: elements never move once added; `sectionAt_` indexes
  // them by id in one step.
  std::deque<LoadedSection> sections_;
  std::vector<LoadedSection *> sectionAt_;
  void setSymbol(std::string_view name, const LoadedSymbol &symbol);
  void setSymbol(std::string_view name, std::uint32_t hash, const LoadedSymbol &symbol);
  bool symbolReplaced_ = false;

  // The global symbol table. Its keys are the names as the view gives
  // them, which point into the object's bytes: the table is consulted only
  // while the object is loaded and finalized, when those bytes are alive.
  LoaderNameMap<LoadedSymbol> globalSymbols_;
  // Relocation records seen while sizing stubs: room to reserve for the
  // section relocations.
  std::uint64_t relocationsSeen_ = 0;
  // Relocations whose value is the load address of a section of this
  // object (their target, absoluteSectionId for none) plus their addend.
  // One list for all sections: the order of their application does not
  // matter, and one list grows (and is freed) at once.
  StoredRelocationList sectionRelocations_;
  // Relocations against names, in the order they were recorded, each with
  // the number of its name as target. The names are numbered as first met;
  // the empty name collects relocations against absolute values.
  StoredRelocationList externalRelocations_;
  LoaderNameMap<std::uint32_t> externalIndex_;
  std::vector<std::string_view> externalNames_;
  // The non-empty names among them, and the number of each.
  std::vector<std::string_view> lookupList_;
  std::vector<std::uint32_t> lookupIndex_;
  std::vector<std::uint32_t> lookupHashes_;
  LoaderNameSet weakExternals_;
  ArchKind arch_ = ArchKind::Unknown;
  bool littleEndian_ = true;
  bool mipsO32_ = false;
  bool mipsN32_ = false;
  bool mipsN64_ = false;
  bool processAllSections_ = false;
  std::recursive_mutex mutex_;
  StubNotifier stubNotifier_;
  bool hasError_ = false;
  std::string errorText_;

  // The relocation sections of the view by the raw position of the section
  // they patch, built once per load (stub sizing asks for every section).
  std::map<std::uint64_t, std::vector<ObjectSection>> relocationSectionsOf_;
  // Every relocation table of the view with the section it patches, in the
  // view's order.
  std::vector<std::pair<ObjectSection, ObjectSection>> relocationTables_;
  // Section ids by the section's position in the view (absoluteSectionId
  // for none yet): the common case of sectionIdFor without a map search.
  std::vector<std::uint32_t> sectionIdByIndex_;
  // The section asked for last and its id: symbols of one section mostly
  // come one after the other.
  ObjectSection lastSection_;
  std::uint32_t lastSectionId_ = absoluteSectionId;
  std::optional<std::uint32_t> knownSectionId(const ObjectSection &section);
  ValueOrError<std::uint32_t> newSectionId(const ObjectSection &section, bool isCode,
                                           SectionIdMap &sections);
  ObjectRelocation relocationsEnd_;
  std::uint64_t tableNumber_ = 0;
  std::size_t stubCount_ = 0;

protected:
  bool mipsO32() const { return mipsO32_; }
  bool mipsN32() const { return mipsN32_; }
  bool mipsN64() const { return mipsN64_; }
  void setMipsAbi(bool o32, bool n32, bool n64) {
    mipsO32_ = o32;
    mipsN32_ = n32;
    mipsN64_ = n64;
  }
};

inline std::size_t LoadedObjectRecord::symbolCount() const { return impl_->symbolCount(); }
inline std::uint64_t LoadedObjectRecord::sectionLoadAddress(std::uint32_t sectionId) const {
  return impl_->sectionLoadAddress(sectionId);
}
inline std::optional<LoaderNameMap<LoadedSymbol>> LoadedObjectRecord::takeSymbols() {
  if (!owner_)
    return std::nullopt;
  return owner_->takeGlobalSymbols();
}

template <class Visit> void LoadedObjectRecord::forEachHashedSymbol(Visit &&visit) const {
  impl_->globalSymbols().forEachHashed(
      [&](std::string_view name, std::uint32_t hash, const LoadedSymbol &symbol) {
        visit(name, hash,
              ResolvedSymbol{impl_->sectionLoadAddress(symbol.sectionId) + symbol.offset,
                             symbol.flags});
      });
}

// --- The front door --------------------------------------------------------

class RuntimeDyld {
public:
  RuntimeDyld(LoaderMemoryManager &memory, LoaderSymbolResolver &resolver)
      : memory_(memory), resolver_(resolver) {}
  ~RuntimeDyld();

  void setProcessAllSections(bool value) { processAllSections_ = value; }
  void setStubNotifier(StubNotifier notifier) { stubNotifier_ = std::move(notifier); }

  // The record of the load, or null when it failed (hasError, errorText).
  std::unique_ptr<LoadedObjectRecord> load(const ObjectView &view);
  bool hasError() const;
  std::string errorText() const;
  LoaderSymbolMap symbolTable() const;

  // Hands the implementation on (to finalization).
  std::unique_ptr<RuntimeDyldImpl> takeImplementation() { return std::move(impl_); }
  RuntimeDyldImpl *implementation() const { return impl_.get(); }

private:
  LoaderMemoryManager &memory_;
  LoaderSymbolResolver &resolver_;
  std::unique_ptr<RuntimeDyldImpl> impl_;
  bool processAllSections_ = false;
  StubNotifier stubNotifier_;
  // A failure before any implementation existed (an unsupported format).
  std::string frontError_;
};

// The owner of the bytes a view reads (a JIT object buffer, a file read
// into memory, ...).
class ObjectStorage {
public:
  virtual ~ObjectStorage();
};

// One object handed to linkObjectIntoProcess: the view and the storage it
// reads. The view is destroyed first.
struct OwnedObject {
  std::unique_ptr<ObjectStorage> storage;
  std::unique_ptr<ObjectView> view;
};

using OnLoadedCallback = dud::MoveOnlyFunction<ErrorValue(
    const ObjectView &, const LoadedObjectRecord &, const LoaderSymbolMap &)>;
using OnFinishedCallback = dud::MoveOnlyFunction<void(
    OwnedObject, std::unique_ptr<LoadedObjectRecord>, ErrorValue)>;

// Loads the object, tells on-loaded where its symbols went, resolves and
// finalizes it (perhaps later, on the thread the resolver answers on), and
// calls on-finished exactly once with the object back and the outcome.
void linkObjectIntoProcess(OwnedObject object, LoaderMemoryManager &memory,
                           LoaderSymbolResolver &resolver,
                           bool processAllSections, OnLoadedCallback onLoaded,
                           OnFinishedCallback onFinished);

void finalizeLoadedObject(std::unique_ptr<RuntimeDyldImpl> impl,
                          OnFinishedCallback onFinished, OwnedObject object,
                          std::unique_ptr<LoadedObjectRecord> record);

// --- Format implementations ------------------------------------------------
// Each returns null when the architecture has no loader yet (the load then
// fails with a clear "not supported" message).

std::unique_ptr<RuntimeDyldImpl> createElfLoader(ArchKind arch,
                                                 LoaderMemoryManager &memory,
                                                 LoaderSymbolResolver &resolver);
std::unique_ptr<RuntimeDyldImpl> createCoffLoader(ArchKind arch,
                                                  LoaderMemoryManager &memory,
                                                  LoaderSymbolResolver &resolver);

} // namespace vexa
