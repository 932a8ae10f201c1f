// The COFF side of the loader, shared by its machine files (CoffX86_64.cpp,
// CoffI386.cpp, CoffThumb.cpp, CoffArm64.cpp). Internal to loader/.
//
// CoffLoader does what every COFF machine does alike: the section tests of
// the format, weak externals whose default lies in the object, the target
// of a relocation record (a section of this object plus an offset, or a
// name to resolve), and import slots, the pointer cells that stand for
// "__imp_" names. Each machine derives from it and supplies its constants,
// its relocation processing and its arithmetic.
#pragma once

#include "loader/LoaderInternal.h"
#include "loader/RuntimeDyld.h"
#include "object/CoffObjectView.h"

namespace vexa {

// What a relocation refers to: a section of this object plus an offset,
// or (external) a name whose value comes from resolution.
struct CoffTarget {
  bool external = false;
  std::string_view name;          // external targets
  std::uint32_t sectionId = 0;    // section targets
  std::uint64_t offset = 0;       // within that section
  // The "__imp_" form: the target is an import slot of the patched section
  // (a section target), holding the address of the name without the prefix.
  bool importSlot = false;
  // The symbol says it is a function (COFF type: complex type function).
  bool function = false;
};

// What relocations need of a symbol, read from the view once per symbol.
// A part that could not be read is marked so; asking the view again gives
// its failure.
struct CoffSymbolFacts {
  std::string_view name;
  // The symbol's section (the view's end for none), when it could be read.
  ObjectSection section;
  bool sectionRead = false;
  // The symbol's value, read only for a symbol with a section.
  std::uint64_t value = 0;
  bool valueRead = false;
  // The symbol says it is a function (COFF type: complex type function).
  bool function = false;
  // Its section is a COMDAT section.
  bool comdat = false;
  std::uint8_t storageClass = 0;
};

// One relocation record.
struct CoffRelocationRecord {
  std::uint32_t sectionId = 0; // the section patched (S)
  std::uint64_t offset = 0;    // O
  std::uint32_t type = 0;      // T
  ObjectRelocation position;
};

class CoffLoader : public RuntimeDyldImpl {
public:
  CoffLoader(LoaderMemoryManager &memory, LoaderSymbolResolver &resolver,
             std::uint32_t pointerSize, std::uint32_t pointerRelocationType)
      : RuntimeDyldImpl(memory, resolver), pointerSize_(pointerSize),
        pointerRelocationType_(pointerRelocationType) {}

  bool isCompatible(const ObjectView &view) const override { return view.isCoff(); }
  void setAbiFromObject(const ObjectView &view) override;
  // The symbol facts kept are the previous object's (its view may even
  // have lain where this one lies).
  void beginObject(const ObjectView &) override { factsView_ = nullptr; }
  ValueOrError<SectionTraits> sectionTraits(const ObjectSection &section) const override;
  std::string relocationTypeName(std::uint32_t type) const override;
  // Symbols of COMDAT sections (C++ inline functions, template instances,
  // type information) are one of several copies of which the program uses
  // one: for loading they are weak.
  ValueOrError<ObjectSymbolFlags> objectFlagsOf(const ObjectSymbol &symbol) const override;
  ValueOrError<SymbolFlags> symbolFlagsFor(const ObjectSymbol &symbol) override;
  SymbolFlags symbolFlagsFor(const SymbolEntry &entry, ObjectSymbolKind kind) override;
  using RuntimeDyldImpl::objectFlagsOf;
  ValueOrError<ObjectSymbol> definitionOf(const ObjectSymbol &symbol) const override;

  std::uint32_t pointerSize() const { return pointerSize_; }
  std::uint32_t pointerRelocationType() const { return pointerRelocationType_; }

protected:
  // The target of a record. "__imp_" names get (or share) an import slot in
  // the patched section, whose pointer relocation carries section id A =
  // 0xFFFFFFFF when `notSectionRelative` is set. A name the object defines
  // (a common symbol, an absolute one, a weak external's default) is a
  // section target like any symbol with a section.
  ValueOrError<CoffTarget> targetOf(const CoffRelocationRecord &record,
                                    const ObjectView &view, SectionIdMap &sections,
                                    StubMap &stubs, bool notSectionRelative);
  // The slot for full name F in section S's stub area (one per name per
  // section): its offset.
  ValueOrError<std::uint64_t> importSlotFor(std::uint32_t sectionId, StubMap &stubs,
                                            std::string_view fullName,
                                            bool notSectionRelative);
  // The bytes a relocation type patches; none for a type the machine does
  // not know (which fails the load when it patches a loaded section).
  virtual std::optional<unsigned> placeWidth(std::uint32_t type) const = 0;
  // The type that does nothing (IMAGE_REL_*_ABSOLUTE is 0 on every machine).
  static constexpr std::uint32_t absoluteType = 0;
  // Checks a record's type and place; false when there is nothing to do
  // (a section that was not loaded, or the no-op type).
  ValueOrError<bool> checkRecord(const CoffRelocationRecord &record);
  // The first steps of every machine's processing: the record at
  // `position`, checked, and its target (see targetOf); false when the
  // record patches nothing.
  ValueOrError<bool> startRecord(std::uint32_t sectionId, const ObjectRelocation &position,
                                 const ObjectView &view, SectionIdMap &sections,
                                 StubMap &stubs, bool notSectionRelative,
                                 CoffRelocationRecord &record, CoffTarget &target);
  // A SECTION relocation names its target's section, which a name outside
  // the object does not have.
  ErrorValue outsideObjectError(const CoffRelocationRecord &record,
                                std::string_view name) const;
  // Files a relocation whose target is a section of this object: the
  // target's offset joins the addend.
  void addSectionTargetRelocation(PendingRelocation &relocation, const CoffTarget &target);
  // Is "__imp_" + X: the name of the pointer that an import library keeps
  // for X.
  static bool isImportName(std::string_view name) {
    return name.size() > 6 && name.substr(0, 6) == "__imp_";
  }
  // Whether a relocation names an "__imp_" symbol (sizing of import slots;
  // a name that cannot be read counts as none here and fails later).
  static bool refersToImportName(const ObjectRelocation &relocation);
  // Whether section id `id` holds code, from the load's section map.
  bool isCodeSection(std::uint32_t id, const SectionIdMap &sections) const;
  // The facts of `symbol` of `view` (the object being loaded), read at its
  // first use and kept for the later ones; fails as the symbol's name does.
  ValueOrError<CoffSymbolFacts> symbolFacts(const ObjectView &view,
                                            const ObjectSymbol &symbol) const;

  std::uint16_t machine_ = 0;

private:
  std::uint32_t pointerSize_;
  std::uint32_t pointerRelocationType_;
  // What isCodeSection learnt of each section id from the map: 0 not yet
  // known, 1 code, 2 other. An id keeps its section for the whole load.
  mutable std::vector<std::uint8_t> codeById_;
  // symbolFacts' memory, by symbol index, for the view it was made for.
  mutable const ObjectView *factsView_ = nullptr;
  mutable std::uint64_t firstSymbol_ = 0;
  mutable std::uint64_t symbolEntrySize_ = 0;
  mutable std::vector<CoffSymbolFacts> facts_;
  mutable std::vector<std::uint8_t> factsKnown_;
};

// The default of a weak external (a symbol of storage class 105) when it is
// defined in a section of the same object: the object defines the weak name
// there unless another definition wins.
std::optional<ObjectSymbol> coffWeakDefault(const ObjectSymbol &symbol);

// The machine files' constructors.
std::unique_ptr<RuntimeDyldImpl> createCoffX86_64Loader(LoaderMemoryManager &memory,
                                                        LoaderSymbolResolver &resolver);
std::unique_ptr<RuntimeDyldImpl> createCoffI386Loader(LoaderMemoryManager &memory,
                                                      LoaderSymbolResolver &resolver);
std::unique_ptr<RuntimeDyldImpl> createCoffThumbLoader(LoaderMemoryManager &memory,
                                                       LoaderSymbolResolver &resolver);
std::unique_ptr<RuntimeDyldImpl> createCoffArm64Loader(LoaderMemoryManager &memory,
                                                       LoaderSymbolResolver &resolver);

} // namespace vexa
