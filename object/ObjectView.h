// The format-independent view of one object file in memory.
//
// A reader lays an ObjectView over a caller's buffer and answers questions
// about its sections, symbols and relocations without copying anything:
// names, contents and records all point into that buffer, which must outlive
// the view and every handle taken from it. A view never changes once it is
// built (apart from prepareContent, which must run before the view is shared),
// so any number of threads may read one view at once.
//
// Handles (ObjectSection, ObjectSymbol, ObjectRelocation) are the view plus one
// raw position whose meaning belongs to the format: a byte offset into the
// buffer for COFF records and ELF section headers, a (table, entry) pair for
// ELF symbols, a (table, record offset) pair for ELF relocations. Handles
// compare and order by that position.
#pragma once

#include "support/Error.h"
#include "support/Triple.h"

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vexa {

class OutputStream;

using ByteRange = std::span<const std::uint8_t>;

// The bytes of one object file and a name for its origin (used in messages).
struct BufferRef {
  const std::uint8_t *start = nullptr;
  std::size_t size = 0;
  std::string_view identifier;

  BufferRef() = default;
  BufferRef(const std::uint8_t *start, std::size_t size,
            std::string_view identifier = {})
      : start(start), size(size), identifier(identifier) {}
  BufferRef(ByteRange bytes, std::string_view identifier = {})
      : start(bytes.data()), size(bytes.size()), identifier(identifier) {}
  BufferRef(std::string_view bytes, std::string_view identifier = {})
      : start(reinterpret_cast<const std::uint8_t *>(bytes.data())),
        size(bytes.size()), identifier(identifier) {}

  ByteRange bytes() const { return {start, size}; }
};

// --- Errors ----------------------------------------------------------------

enum class ObjectErrorCode : int {
  NoObjectForArch = 1,
  NotAnObjectFile = 2,
  MalformedObject = 3,
  TruncatedObject = 4,
  UnterminatedStringTable = 5,
  BadSectionIndex = 6,
  NoBitcodeSection = 7,
  BadSymbolIndex = 8,
};

// "vexa.object". A LazyGlobal.
const ErrorCategory &objectErrorCategory();
ErrorCode makeErrorCode(ObjectErrorCode code);
// A CodeError of the category: its message is the code's text.
ErrorValue objectError(ObjectErrorCode code);
// A message failure carrying MalformedObject.
ErrorValue malformedObject(std::string text);

// --- File kinds ------------------------------------------------------------

enum class FileKind {
  Unknown,
  Bitcode,
  Archive,
  Elf,
  ElfRelocatable,
  ElfExecutable,
  ElfSharedObject,
  ElfCore,
  Goff,
  MachOObject,
  MachOExecutable,
  MachOFixedVirtualMemorySharedLib,
  MachOCore,
  MachOPreloadExecutable,
  MachODynamicallyLinkedSharedLib,
  MachODynamicLinker,
  MachOBundle,
  MachODynamicallyLinkedSharedLibStub,
  MachODsymCompanion,
  MachOKextBundle,
  MachOUniversalBinary,
  Minidump,
  CoffCompilerIntermediate,
  CoffObject,
  CoffImportLibrary,
  PeExecutable,
  WindowsResource,
  Xcoff32,
  Xcoff64,
  WasmObject,
  Pdb,
  TextLibraryStub,
};

FileKind identifyFileKind(ByteRange bytes);
// A short name of the kind, for messages and tests.
std::string_view fileKindName(FileKind kind);

// --- Views -----------------------------------------------------------------

enum class ObjectViewKind {
  Coff,
  Xcoff32,
  Xcoff64,
  Elf32LE,
  Elf32BE,
  Elf64LE,
  Elf64BE,
  MachO32LE,
  MachO32BE,
  MachO64LE,
  MachO64BE,
  Wasm,
};

inline bool isBigEndianKind(ObjectViewKind kind) {
  switch (kind) {
  case ObjectViewKind::Xcoff32:
  case ObjectViewKind::Xcoff64:
  case ObjectViewKind::Elf32BE:
  case ObjectViewKind::Elf64BE:
  case ObjectViewKind::MachO32BE:
  case ObjectViewKind::MachO64BE:
    return true;
  default:
    return false;
  }
}

enum class ObjectSymbolFlags : std::uint32_t {
  None = 0,
  Undefined = 0x01,
  Global = 0x02,
  Weak = 0x04,
  Absolute = 0x08,
  Common = 0x10,
  Exported = 0x40,
  FormatSpecific = 0x80,
  Thumb = 0x100,
  Hidden = 0x200,
};

constexpr ObjectSymbolFlags operator|(ObjectSymbolFlags a, ObjectSymbolFlags b) {
  return ObjectSymbolFlags(std::uint32_t(a) | std::uint32_t(b));
}
constexpr ObjectSymbolFlags operator&(ObjectSymbolFlags a, ObjectSymbolFlags b) {
  return ObjectSymbolFlags(std::uint32_t(a) & std::uint32_t(b));
}
constexpr ObjectSymbolFlags &operator|=(ObjectSymbolFlags &a,
                                        ObjectSymbolFlags b) {
  return a = a | b;
}
constexpr bool hasFlag(ObjectSymbolFlags flags, ObjectSymbolFlags flag) {
  return (std::uint32_t(flags) & std::uint32_t(flag)) != 0;
}

enum class ObjectSymbolKind {
  Unknown = 0,
  Data = 1,
  Debug = 2,
  File = 3,
  Function = 4,
  Other = 5,
};

class ObjectView;
class ObjectSection;
class ObjectSymbol;
class ObjectRelocation;

// The common part of the three handle kinds.
class ObjectHandle {
public:
  ObjectHandle() = default;
  ObjectHandle(const ObjectView *view, std::uint64_t raw)
      : view_(view), raw_(raw) {}
  const ObjectView *view() const { return view_; }
  std::uint64_t raw() const { return raw_; }

protected:
  const ObjectView *view_ = nullptr;
  std::uint64_t raw_ = 0;
};

class ObjectSection : public ObjectHandle {
public:
  using ObjectHandle::ObjectHandle;
  friend bool operator==(const ObjectSection &a, const ObjectSection &b) {
    return a.view_ == b.view_ && a.raw_ == b.raw_;
  }
  friend bool operator<(const ObjectSection &a, const ObjectSection &b) {
    return a.raw_ < b.raw_;
  }

  ObjectSection next() const;
  ValueOrError<std::string_view> name() const;
  std::uint64_t address() const;
  std::uint64_t index() const;
  std::uint64_t size() const;
  ValueOrError<ByteRange> contents() const;
  std::uint64_t alignment() const;
  bool isText() const;
  bool isData() const;
  bool isZeroFill() const;
  bool isVirtual() const;
  ObjectRelocation relocationsBegin() const;
  ObjectRelocation relocationsEnd() const;
  ValueOrError<ObjectSection> relocatedSection() const;
};

class ObjectSymbol : public ObjectHandle {
public:
  using ObjectHandle::ObjectHandle;
  friend bool operator==(const ObjectSymbol &a, const ObjectSymbol &b) {
    return a.view_ == b.view_ && a.raw_ == b.raw_;
  }
  friend bool operator<(const ObjectSymbol &a, const ObjectSymbol &b) {
    return a.raw_ < b.raw_;
  }

  ObjectSymbol next() const;
  ValueOrError<std::string_view> name() const;
  ValueOrError<ObjectSymbolFlags> flags() const;
  ValueOrError<std::uint64_t> address() const;
  ValueOrError<std::uint64_t> value() const;
  ValueOrError<ObjectSymbolKind> kind() const;
  ValueOrError<ObjectSection> section() const;
};

class ObjectRelocation : public ObjectHandle {
public:
  using ObjectHandle::ObjectHandle;
  friend bool operator==(const ObjectRelocation &a, const ObjectRelocation &b) {
    return a.view_ == b.view_ && a.raw_ == b.raw_;
  }
  friend bool operator<(const ObjectRelocation &a, const ObjectRelocation &b) {
    return a.raw_ < b.raw_;
  }

  ObjectRelocation next() const;
  std::uint64_t offset() const;
  ObjectSymbol symbol() const;
  std::uint64_t type() const;
};

// Forward iteration from a first handle to an end handle through next().
template <class Handle> class HandleIterator {
public:
  using value_type = Handle;
  using difference_type = std::ptrdiff_t;
  using iterator_category = std::forward_iterator_tag;
  using reference = const Handle &;
  using pointer = const Handle *;

  HandleIterator() = default;
  explicit HandleIterator(Handle handle) : handle_(handle) {}
  const Handle &operator*() const { return handle_; }
  const Handle *operator->() const { return &handle_; }
  HandleIterator &operator++() {
    handle_ = handle_.next();
    return *this;
  }
  HandleIterator operator++(int) {
    HandleIterator old = *this;
    ++*this;
    return old;
  }
  friend bool operator==(const HandleIterator &a, const HandleIterator &b) {
    return a.handle_ == b.handle_;
  }

private:
  Handle handle_;
};

// One relocation record, decoded once: the answers of the per-relocation
// queries, for walks that look at every record.
struct RelocationEntry {
  ObjectRelocation handle;
  std::uint64_t offset = 0;
  std::uint64_t type = 0;
  // The end-of-symbols handle when the record names no symbol.
  ObjectSymbol symbol;
  // The record's own addend (ELF relocations with addends); 0 without one.
  std::int64_t addend = 0;
  bool hasAddend = false;
};

// One symbol record, decoded once: the answers of the per-symbol queries
// name, flags, address and section. A query that fails for the symbol
// leaves its field empty and sets its bit in `failed`; asking the query
// itself for that symbol then yields the failure.
struct SymbolEntry {
  enum Failure : std::uint8_t {
    NameFailed = 1,
    FlagsFailed = 2,
    AddressFailed = 4,
    SectionFailed = 8,
  };
  ObjectSymbol handle;
  std::string_view name;
  ObjectSymbolFlags flags = ObjectSymbolFlags::None;
  std::uint64_t address = 0;
  // The end-of-sections handle when the symbol has no section.
  ObjectSection section;
  std::uint8_t failed = 0;

  bool ok() const { return failed == 0; }

  // Keeps a query's answer in `field`, or marks `failure` (the failure
  // itself is dropped: the query gives it again when asked).
  template <class T, class Field>
  void take(ValueOrError<T> answer, Field &field, Failure failure) {
    if (answer) {
      field = *answer;
      return;
    }
    discardError(answer.takeError());
    failed |= failure;
  }
};

template <class Handle> class HandleRange {
public:
  HandleRange(Handle begin, Handle end) : begin_(begin), end_(end) {}
  HandleIterator<Handle> begin() const { return HandleIterator<Handle>(begin_); }
  HandleIterator<Handle> end() const { return HandleIterator<Handle>(end_); }
  bool empty() const { return begin_ == end_; }

private:
  Handle begin_;
  Handle end_;
};

class ObjectView {
public:
  ObjectView(ObjectViewKind kind, BufferRef buffer)
      : kind_(kind), buffer_(buffer) {}
  ObjectView(const ObjectView &) = delete;
  ObjectView &operator=(const ObjectView &) = delete;
  virtual ~ObjectView();

  ObjectViewKind kind() const { return kind_; }
  const BufferRef &buffer() const { return buffer_; }
  bool isCoff() const { return kind_ == ObjectViewKind::Coff; }
  bool isElf() const {
    return kind_ >= ObjectViewKind::Elf32LE && kind_ <= ObjectViewKind::Elf64BE;
  }
  bool isMachO() const {
    return kind_ >= ObjectViewKind::MachO32LE &&
           kind_ <= ObjectViewKind::MachO64BE;
  }
  bool isLittleEndian() const { return !isBigEndianKind(kind_); }

  // Reads what the other operations need. Runs before the view is shared.
  virtual ErrorValue prepareContent() = 0;

  // --- Symbols -----------------------------------------------------------
  virtual ObjectSymbol nextSymbol(ObjectSymbol symbol) const = 0;
  virtual ErrorValue printSymbolName(OutputStream &os,
                                     ObjectSymbol symbol) const;
  virtual ValueOrError<ObjectSymbolFlags>
  symbolFlags(ObjectSymbol symbol) const = 0;
  virtual ObjectSymbol symbolsBegin() const = 0;
  virtual ObjectSymbol symbolsEnd() const = 0;

  virtual ValueOrError<std::string_view>
  symbolName(ObjectSymbol symbol) const = 0;
  virtual ValueOrError<std::uint64_t>
  symbolAddress(ObjectSymbol symbol) const = 0;
  virtual std::uint64_t symbolRawValue(ObjectSymbol symbol) const = 0;
  virtual std::uint32_t symbolAlignment(ObjectSymbol symbol) const = 0;
  virtual std::uint64_t symbolCommonSize(ObjectSymbol symbol) const = 0;
  virtual ValueOrError<ObjectSymbolKind>
  symbolKind(ObjectSymbol symbol) const = 0;
  // The end-of-sections handle when the symbol has no section.
  virtual ValueOrError<ObjectSection>
  symbolSection(ObjectSymbol symbol) const = 0;

  // --- Sections ----------------------------------------------------------
  virtual ObjectSection nextSection(ObjectSection section) const = 0;
  virtual ValueOrError<std::string_view>
  sectionName(ObjectSection section) const = 0;
  virtual std::uint64_t sectionAddress(ObjectSection section) const = 0;
  // 0-based position in the section table.
  virtual std::uint64_t sectionIndex(ObjectSection section) const = 0;
  virtual std::uint64_t sectionSize(ObjectSection section) const = 0;
  virtual ValueOrError<ByteRange>
  sectionContents(ObjectSection section) const = 0;
  virtual std::uint64_t sectionAlignment(ObjectSection section) const = 0;
  virtual bool isSectionCompressed(ObjectSection section) const = 0;
  virtual bool isSectionText(ObjectSection section) const = 0;
  virtual bool isSectionData(ObjectSection section) const = 0;
  virtual bool isSectionZeroFill(ObjectSection section) const = 0;
  virtual bool isSectionVirtual(ObjectSection section) const = 0;
  virtual bool isSectionBitcode(ObjectSection section) const = 0;
  virtual bool isSectionStripped(ObjectSection section) const = 0;
  virtual bool isSectionTextForSize(ObjectSection section) const {
    return isSectionText(section);
  }
  virtual bool isSectionDataForSize(ObjectSection section) const {
    return isSectionData(section);
  }
  virtual bool isDebugSection(ObjectSection section) const = 0;

  // --- Relocations -------------------------------------------------------
  virtual ObjectRelocation relocationsBegin(ObjectSection section) const = 0;
  virtual ObjectRelocation relocationsEnd(ObjectSection section) const = 0;
  // The section the relocations listed by `section` apply to. Fails when the
  // relocation table itself cannot be read, so a loader never mistakes a
  // broken table for an empty one.
  virtual ValueOrError<ObjectSection>
  relocatedSection(ObjectSection section) const = 0;
  virtual ObjectRelocation
  nextRelocation(ObjectRelocation relocation) const = 0;
  virtual std::uint64_t relocationOffset(ObjectRelocation relocation) const = 0;
  // The end-of-symbols handle when the relocation names no symbol.
  virtual ObjectSymbol relocationSymbol(ObjectRelocation relocation) const = 0;
  virtual std::uint64_t relocationType(ObjectRelocation relocation) const = 0;
  virtual void relocationTypeName(ObjectRelocation relocation,
                                  std::string &out) const = 0;
  virtual std::vector<ObjectSection> dynamicRelocationSections() const = 0;

  // --- The file ----------------------------------------------------------
  virtual ObjectSection sectionsBegin() const = 0;
  virtual ObjectSection sectionsEnd() const = 0;
  virtual std::uint8_t bytesInAddress() const = 0;
  virtual std::string_view formatName() const = 0;
  virtual ArchKind architecture() const = 0;
  virtual std::vector<std::string> features() const = 0;
  virtual std::optional<std::string_view> cpuName() const = 0;
  virtual void setArmSubArchitecture(Triple &triple) const = 0;
  virtual ValueOrError<std::uint64_t> startAddress() const = 0;
  virtual std::string_view mapDebugSectionName(std::string_view name) const = 0;
  virtual bool isRelocatableObject() const = 0;

  // --- Shared helpers ----------------------------------------------------
  // 0 for undefined symbols, the common size for common ones, else the raw
  // value.
  ValueOrError<std::uint64_t> symbolValue(ObjectSymbol symbol) const;
  Triple makeTriple() const;

  HandleRange<ObjectSection> sections() const {
    return {sectionsBegin(), sectionsEnd()};
  }
  HandleRange<ObjectSymbol> symbols() const {
    return {symbolsBegin(), symbolsEnd()};
  }
  HandleRange<ObjectRelocation> relocations(ObjectSection section) const {
    return {relocationsBegin(section), relocationsEnd(section)};
  }

  // --- Decoded walks ------------------------------------------------------
  // Decode the records from `from` up to `end` (both of one list the view
  // handed out), at most out.size() of them, each once; return how many
  // were written. Continue from the next handle after the last one.
  virtual std::size_t readRelocations(ObjectRelocation from,
                                      ObjectRelocation end,
                                      std::span<RelocationEntry> out) const;
  virtual std::size_t readSymbols(ObjectSymbol from, ObjectSymbol end,
                                  std::span<SymbolEntry> out) const;

  // Range-for over decoded records, read in batches:
  //   for (const RelocationEntry &r : view.relocationEntries(section)) ...
  template <class Entry, class Handle> class EntryRange;
  EntryRange<RelocationEntry, ObjectRelocation>
  relocationEntries(ObjectSection section) const;
  EntryRange<SymbolEntry, ObjectSymbol> symbolEntries() const;

protected:
  // One symbol's entry through the per-symbol queries: the way every record
  // that a reader's own batch decoding does not cover is read.
  void readSymbolEntry(ObjectSymbol symbol, SymbolEntry &entry) const;
  void readRelocationEntry(ObjectRelocation relocation,
                           RelocationEntry &entry) const;

private:
  ObjectViewKind kind_;
  BufferRef buffer_;
};

// A single pass over decoded records, refilled a batch at a time. The range
// owns the batch, so it is neither copied nor moved; an entry stays valid
// until the iterator moves past the end of its batch.
template <class Entry, class Handle> class ObjectView::EntryRange {
public:
  static constexpr std::size_t batchSize = 64;

  EntryRange(const ObjectView &view, Handle begin, Handle end)
      : view_(view), next_(begin), end_(end) {
    refill();
  }
  EntryRange(const EntryRange &) = delete;
  EntryRange &operator=(const EntryRange &) = delete;

  class Iterator {
  public:
    using value_type = Entry;
    using difference_type = std::ptrdiff_t;
    using iterator_concept = std::input_iterator_tag;

    Iterator() = default;
    explicit Iterator(EntryRange *range)
        : range_(range), at_(range->batch_), last_(range->batch_ + range->count_) {}
    const Entry &operator*() const { return *at_; }
    const Entry *operator->() const { return at_; }
    Iterator &operator++() {
      if (++at_ == last_) {
        range_->refill();
        at_ = range_->batch_;
        last_ = at_ + range_->count_;
      }
      return *this;
    }
    void operator++(int) { ++*this; }
    // An empty batch is the end.
    bool operator==(std::default_sentinel_t) const { return at_ == last_; }

  private:
    EntryRange *range_ = nullptr;
    const Entry *at_ = nullptr;
    const Entry *last_ = nullptr;
  };

  Iterator begin() { return Iterator(this); }
  std::default_sentinel_t end() const { return {}; }

private:
  void refill();

  const ObjectView &view_;
  Handle next_;
  Handle end_;
  std::size_t count_ = 0;
  Entry batch_[batchSize];
};

template <>
inline void
ObjectView::EntryRange<RelocationEntry, ObjectRelocation>::refill() {
  count_ = next_ == end_ ? 0 : view_.readRelocations(next_, end_, batch_);
  if (count_ != 0)
    next_ = view_.nextRelocation(batch_[count_ - 1].handle);
}

template <>
inline void ObjectView::EntryRange<SymbolEntry, ObjectSymbol>::refill() {
  count_ = next_ == end_ ? 0 : view_.readSymbols(next_, end_, batch_);
  if (count_ != 0)
    next_ = view_.nextSymbol(batch_[count_ - 1].handle);
}

inline ObjectView::EntryRange<RelocationEntry, ObjectRelocation>
ObjectView::relocationEntries(ObjectSection section) const {
  return {*this, relocationsBegin(section), relocationsEnd(section)};
}

inline ObjectView::EntryRange<SymbolEntry, ObjectSymbol>
ObjectView::symbolEntries() const {
  return {*this, symbolsBegin(), symbolsEnd()};
}

// Opens the reader for the buffer's format. Without a kind the kind is
// identified first. ELF views prepare their content now when asked to.
ValueOrError<std::unique_ptr<ObjectView>>
openObjectView(BufferRef buffer, std::optional<FileKind> kind = std::nullopt,
               bool prepareContent = true);

// --- Handle conveniences ---------------------------------------------------

inline ObjectSection ObjectSection::next() const {
  return view_->nextSection(*this);
}
inline ValueOrError<std::string_view> ObjectSection::name() const {
  return view_->sectionName(*this);
}
inline std::uint64_t ObjectSection::address() const {
  return view_->sectionAddress(*this);
}
inline std::uint64_t ObjectSection::index() const {
  return view_->sectionIndex(*this);
}
inline std::uint64_t ObjectSection::size() const {
  return view_->sectionSize(*this);
}
inline ValueOrError<ByteRange> ObjectSection::contents() const {
  return view_->sectionContents(*this);
}
inline std::uint64_t ObjectSection::alignment() const {
  return view_->sectionAlignment(*this);
}
inline bool ObjectSection::isText() const { return view_->isSectionText(*this); }
inline bool ObjectSection::isData() const { return view_->isSectionData(*this); }
inline bool ObjectSection::isZeroFill() const {
  return view_->isSectionZeroFill(*this);
}
inline bool ObjectSection::isVirtual() const {
  return view_->isSectionVirtual(*this);
}
inline ObjectRelocation ObjectSection::relocationsBegin() const {
  return view_->relocationsBegin(*this);
}
inline ObjectRelocation ObjectSection::relocationsEnd() const {
  return view_->relocationsEnd(*this);
}
inline ValueOrError<ObjectSection> ObjectSection::relocatedSection() const {
  return view_->relocatedSection(*this);
}

inline ObjectSymbol ObjectSymbol::next() const {
  return view_->nextSymbol(*this);
}
inline ValueOrError<std::string_view> ObjectSymbol::name() const {
  return view_->symbolName(*this);
}
inline ValueOrError<ObjectSymbolFlags> ObjectSymbol::flags() const {
  return view_->symbolFlags(*this);
}
inline ValueOrError<std::uint64_t> ObjectSymbol::address() const {
  return view_->symbolAddress(*this);
}
inline ValueOrError<std::uint64_t> ObjectSymbol::value() const {
  return view_->symbolValue(*this);
}
inline ValueOrError<ObjectSymbolKind> ObjectSymbol::kind() const {
  return view_->symbolKind(*this);
}
inline ValueOrError<ObjectSection> ObjectSymbol::section() const {
  return view_->symbolSection(*this);
}

inline ObjectRelocation ObjectRelocation::next() const {
  return view_->nextRelocation(*this);
}
inline std::uint64_t ObjectRelocation::offset() const {
  return view_->relocationOffset(*this);
}
inline ObjectSymbol ObjectRelocation::symbol() const {
  return view_->relocationSymbol(*this);
}
inline std::uint64_t ObjectRelocation::type() const {
  return view_->relocationType(*this);
}

} // namespace vexa
