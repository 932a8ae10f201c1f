// The ELF side of the loader, shared by its architecture files
// (ElfX86_64.cpp, ElfI386.cpp, ElfAArch64.cpp, ElfOtherArchitectures.cpp).
// Internal to loader/.
//
// ElfLoader does what every ELF architecture does alike: it turns a
// relocation record's symbol into a target (a section of this object, or a
// name to resolve), hands out GOT entries, allocates the GOT at the end of
// the load and registers ".eh_frame". Each architecture derives from it and
// supplies its constants, its relocation processing and its arithmetic.
#pragma once

#include "loader/LoaderInternal.h"
#include "loader/RuntimeDyld.h"
#include "object/ElfObjectView.h"
#include "object/RecordLayouts.h"
#include "support/SmallVector.h"

#include <cstring>

namespace vexa {

// What one symbol of the object stands for as a relocation target, worked
// out at its first relocation and kept for the others.
struct ElfSymbolTarget {
  std::string_view name;
  std::uint64_t offset = 0;
  std::uint32_t sectionId = 0;
  // The hash of `name` (LoaderNameMap::hashOf), for external names.
  std::uint32_t nameHash = 0;
  // The number of the name's relocation list, once a relocation was added
  // to it.
  std::uint32_t externalIndex = noExternalIndex;
  static constexpr std::uint32_t noExternalIndex = ~std::uint32_t(0);
  bool known = false;
  bool external = false;
  // `name` and `nameHash` were set by the symbol walk, before the target
  // is known; `sectionId` and `offset` too when the walk defined the name.
  bool named = false;
  bool defined = false;
};

// What a relocation refers to. A section target (no name) is a section of
// this object plus an offset; an external one is a name whose value comes
// from resolution (the empty name: the value 0).
struct ElfTarget {
  StubKey key;
  std::string_view name;
  bool external = false;
  // The symbol's remembered target, when it has one.
  ElfSymbolTarget *symbol = nullptr;

  std::int64_t addend() const { return key.addend; }
  std::uint64_t offset() const { return key.offset; }
  std::uint32_t sectionId() const { return key.sectionId; }
};

// One relocation record as the architecture files see it.
struct ElfRelocationRecord {
  std::uint32_t sectionId = 0; // the section patched (S)
  std::uint64_t offset = 0;    // O
  std::uint32_t type = 0;      // T
  std::int64_t addend = 0;     // A (0 for relocations without addends)
  // The record after this one, for the types that come in pairs; null
  // when the batch ends here.
  const RelocationEntry *next = nullptr;
  // The table ends with this record: there is no next one at all.
  bool lastInTable = false;
};

// A relocation table of 64-bit little-endian records with addends (what
// x86-64 and AArch64 objects hold), read where it lies in the object: each
// record is r_offset, r_info (the symbol's index in the upper half, the
// type in the lower) and r_addend.
struct ElfInPlaceRelocations {
  static constexpr const detail::ElfRelocationLayout &layout = detail::elf64Layout.relocation;
  static constexpr std::size_t recordSize = layout.relaSize;
  const std::uint8_t *records = nullptr;
  std::size_t count = 0;
  // The view's handle of the first record; it numbers the others by their
  // position, a record apart.
  std::uint64_t firstHandle = 0;

  template <detail::RecordField field> std::uint64_t word(std::size_t record) const {
    static_assert(field.size == 8);
    std::uint64_t value;
    std::memcpy(&value, records + record * recordSize + field.offset, 8);
    return value;
  }
  std::uint64_t offset(std::size_t record) const { return word<layout.offset>(record); }
  std::uint32_t type(std::size_t record) const {
    return std::uint32_t(word<layout.info>(record) & layout.typeMask);
  }
  std::uint64_t symbol(std::size_t record) const {
    return word<layout.info>(record) >> layout.symbolShift;
  }
  std::int64_t addend(std::size_t record) const {
    return std::int64_t(word<layout.addend>(record));
  }
};

// The object's symbol table of 64-bit little-endian records, read where it
// lies: st_info and st_shndx of each record, which the load asks of every
// symbol.
struct ElfInPlaceSymbols {
  static constexpr const detail::ElfSymbolLayout &layout = detail::elf64Layout.symbol;
  static constexpr std::size_t recordSize = layout.recordSize;
  const std::uint8_t *records = nullptr;
  std::size_t count = 0;

  std::uint8_t info(std::size_t record) const {
    static_assert(layout.info.size == 1);
    return records[record * recordSize + layout.info.offset];
  }
  std::uint16_t sectionIndex(std::size_t record) const {
    static_assert(layout.sectionIndex.size == 2);
    std::uint16_t value;
    std::memcpy(&value, records + record * recordSize + layout.sectionIndex.offset, 2);
    return value;
  }
};

class ElfLoader : public RuntimeDyldImpl {
public:
  ElfLoader(LoaderMemoryManager &memory, LoaderSymbolResolver &resolver)
      : RuntimeDyldImpl(memory, resolver) {}

  void setAbiFromObject(const ObjectView &view) override;
  void beginObject(const ObjectView &view) override;
  ValueOrError<ObjectRelocation>
  processRelocation(std::uint32_t sectionId, ObjectRelocation position,
                    const ObjectView &view, SectionIdMap &sections,
                    StubMap &stubs) override;
  bool processesRelocationEntries() const override { return true; }
  // ELF's object flags are the reader's (answered from the decoded entry),
  // except that STB_GNU_UNIQUE symbols count as weak (below).
  ValueOrError<ObjectSymbolFlags> objectFlagsOf(const SymbolEntry &entry) const override;
  SymbolFlags symbolFlagsFor(const SymbolEntry &entry, ObjectSymbolKind kind) override;
  // The kind from st_info, and whether any binding or section index makes
  // a symbol weak or common, from the symbol table read in place.
  ValueOrError<ObjectSymbolKind> symbolKindOf(const SymbolEntry &entry) const override;
  SymbolSurvey surveySymbols(const ObjectView &view) override;
  void noteSymbolName(const ObjectSymbol &symbol, std::string_view name, std::uint32_t hash,
                      const LoadedSymbol *definition) override;
  ValueOrError<std::size_t>
  processRelocationEntries(std::uint32_t sectionId,
                           std::span<const RelocationEntry> entries, bool endsTable,
                           const ObjectView &view, SectionIdMap &sections,
                           StubMap &stubs) override;
  // Tables that can be read in place are sized and processed without the
  // view's decoding; every record still goes through the same checks and
  // the same processing as one the view decodes.
  std::optional<TableStubSpace> stubSpaceForTable(const ObjectSection &table) override;
  ValueOrError<bool> processWholeTable(std::uint32_t sectionId, const ObjectSection &table,
                                       const ObjectView &view, SectionIdMap &sections,
                                       StubMap &stubs) override;
  bool isCompatible(const ObjectView &view) const override { return view.isElf(); }
  void registerUnwindInfo() override;
  ErrorValue finishLoad(const ObjectView &view, SectionIdMap &sections) override;
  ValueOrError<SectionTraits> sectionTraits(const ObjectSection &section) const override;
  std::string relocationTypeName(std::uint32_t type) const override;
  // STB_GNU_UNIQUE symbols (the static locals of C++ inline functions, the
  // static members of templates) are defined by every object that uses
  // them, and the process must use one copy: for loading they are weak.
  ValueOrError<ObjectSymbolFlags> objectFlagsOf(const ObjectSymbol &symbol) const override;
  ValueOrError<SymbolFlags> symbolFlagsFor(const ObjectSymbol &symbol) override;

protected:
  // The architecture's part of processRelocation: records `record` against
  // `target` and answers how many records it consumed (2 for a pair; 0
  // when the pair's second record lies past the batch).
  virtual ValueOrError<std::size_t>
  processTarget(const ElfRelocationRecord &record, ElfTarget &target,
                const ObjectView &view, SectionIdMap &sections,
                StubMap &stubs) = 0;
  // Bytes a relocation type patches (0 for none or unknown): every place is
  // checked against its section before it is processed.
  virtual unsigned placeWidth(std::uint32_t type) const = 0;

  // The table read in place, or none when it is of another kind or its
  // symbols are not those of the object's symbol table (the view's batch
  // decoding then reads it).
  std::optional<ElfInPlaceRelocations> inPlaceRelocations(const ObjectView &view,
                                                          const ObjectSection &table);
  // Record `index` of such a table as the view would decode it.
  RelocationEntry inPlaceEntry(const ObjectView &view, const ElfInPlaceRelocations &table,
                               std::size_t index) const;
  // Record `index` of such a table (and its successor, for the types that
  // come in pairs) through processRelocationEntries; answers how many
  // records it consumed.
  ValueOrError<std::size_t> processInPlace(std::uint32_t sectionId,
                                           const ElfInPlaceRelocations &table,
                                           std::size_t index, const ObjectView &view,
                                           SectionIdMap &sections, StubMap &stubs);
  // The remembered target of the symbol with index `symbol` in the
  // object's symbol table (0 or past its end: no symbol), worked out at its
  // first use.
  ValueOrError<ElfSymbolTarget *> inPlaceTarget(const ObjectView &view, std::uint64_t symbol,
                                                const ElfRelocationRecord &record,
                                                SectionIdMap &sections) {
    ElfSymbolTarget *found =
        symbol != 0 && symbol < symbolTargets_.size() ? &symbolTargets_[symbol] : &noSymbol_;
    if (!found->known) [[unlikely]]
      VEXA_TRY(findTarget(view,
                          ObjectSymbol(&view, ElfObjectView::packSymbol(symbolTable_, symbol)),
                          record, sections, *found));
    return found;
  }
  // The same when it was worked out already, else null.
  ElfSymbolTarget *knownInPlaceTarget(std::uint64_t symbol) {
    ElfSymbolTarget *found =
        symbol != 0 && symbol < symbolTargets_.size() ? &symbolTargets_[symbol] : &noSymbol_;
    return found->known ? found : nullptr;
  }
  // Whether `found` stands for "no symbol" (the value 0).
  bool isNoSymbol(const ElfSymbolTarget *found) const { return found == &noSymbol_; }
  // What a relocation with addend `addend` refers to through `found`.
  ElfTarget targetOf(ElfSymbolTarget &found, std::int64_t addend) {
    ElfTarget target;
    target.external = found.external;
    target.name = found.name;
    target.key.sectionId = found.sectionId;
    target.key.offset = found.offset;
    target.key.addend = std::int64_t(found.offset) + addend;
    if (target.external) {
      target.key.name = target.name.data();
      if (&found != &noSymbol_)
        target.symbol = &found;
    }
    return target;
  }

  // The GOT: entries are handed out while relocations are processed; its
  // memory exists from finishLoad on.
  ValueOrError<std::uint64_t> allocateGotEntries(std::uint32_t count);
  // One shared entry per target (the GOT entry map), filled by a relocation
  // of `type` with the target's value and addend.
  ValueOrError<std::uint64_t> gotEntryFor(const ElfTarget &target, std::uint32_t type);
  void addGotRelativeRelocation(std::uint32_t sectionId, std::uint64_t offset,
                                std::uint32_t type, std::int64_t addend);
  PendingRelocation gotEntryRelocation(std::uint64_t gotOffset,
                                       std::uint64_t symbolOffset,
                                       std::uint32_t type) const;
  void addTargetRelocation(const PendingRelocation &relocation,
                           const ElfTarget &target) {
    if (!target.external) {
      addSectionRelocation(relocation, target.sectionId());
    } else if (target.symbol) {
      // An external name is never in the global symbol table: its list is
      // where addSymbolRelocation would put the relocation.
      if (target.symbol->externalIndex == ElfSymbolTarget::noExternalIndex) [[unlikely]]
        target.symbol->externalIndex = externalIndex(target.name, target.symbol->nameHash);
      addExternalRelocation(target.symbol->externalIndex, relocation);
    } else {
      addSymbolRelocation(relocation, target.name);
    }
  }
  void addSimpleRelocation(const ElfRelocationRecord &record,
                           const ElfTarget &target) {
    addTargetRelocation(PendingRelocation(record.sectionId, record.offset, record.type,
                                          target.addend(), target.offset()),
                        target);
  }
  std::optional<std::uint32_t> gotSectionId() const { return gotSectionId_; }
  // The base of the GOT-relative values of section `sectionId`: the load
  // address of the first section named ".got" among those of the object
  // the section belongs to (its own GOT included); for a section of no
  // object, the first ".got" of all (0 without one).
  std::uint64_t gotBase(std::uint32_t sectionId) const;

  std::uint16_t machine_ = 0;
  // Undefined symbols in the object's symbol table, when the survey
  // counted them (0 otherwise).
  std::size_t undefinedSymbols_ = 0;

private:
  // The remembered target of `symbol`; `outside` for a symbol outside the
  // object's symbol table.
  ElfSymbolTarget *symbolTarget(const ObjectView &view, const ObjectSymbol &symbol,
                                ElfSymbolTarget &outside);
  // Learns the object's symbol table: its section index and size, and
  // reads it in place when it can.
  void prepareSymbolTargets(const ObjectView &view);
  // Whether a symbol's binding is STB_GNU_UNIQUE; flags with such a global
  // definition marked weak.
  bool isUniqueSymbol(const ObjectSymbol &symbol) const;
  ObjectSymbolFlags withUniqueAsWeak(ObjectSymbolFlags flags, const ObjectSymbol &symbol) const;
  std::optional<ElfInPlaceSymbols> inPlaceSymbols_;
  ErrorValue findTarget(const ObjectView &view, const ObjectSymbol &symbol,
                        const ElfRelocationRecord &record, SectionIdMap &sections,
                        ElfSymbolTarget &found);

  WorkingArray<ElfSymbolTarget> symbolTargets_;
  std::uint64_t symbolTable_ = ~std::uint64_t(0);
  ObjectSymbol symbolsEnd_;
  // The target of records that name no symbol: the value 0.
  ElfSymbolTarget noSymbol_;
  std::optional<std::uint32_t> gotSectionId_;
  std::uint64_t gotEntryCount_ = 0;
  StubMap gotEntries_;
  SmallVector<std::uint32_t, 2> unwindSections_;
  mutable std::optional<std::uint64_t> gotBase_;
  // The id of each loaded section's GOT base section, by section id.
  std::vector<std::uint32_t> gotBaseOf_;
  static constexpr std::uint32_t noGotBase = ~std::uint32_t(0);
};

// The architecture files' constructors.
std::unique_ptr<RuntimeDyldImpl> createElfX86_64Loader(LoaderMemoryManager &memory,
                                                       LoaderSymbolResolver &resolver);
std::unique_ptr<RuntimeDyldImpl> createElfI386Loader(LoaderMemoryManager &memory,
                                                     LoaderSymbolResolver &resolver);
std::unique_ptr<RuntimeDyldImpl> createElfAArch64Loader(LoaderMemoryManager &memory,
                                                        LoaderSymbolResolver &resolver);
// ARM and Thumb, MIPS, PowerPC64 and SystemZ (relocations recorded, never
// applied); null for any other architecture.
std::unique_ptr<RuntimeDyldImpl> createElfOtherLoader(ArchKind arch,
                                                      LoaderMemoryManager &memory,
                                                      LoaderSymbolResolver &resolver);

} // namespace vexa
