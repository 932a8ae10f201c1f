// COFF loading, the part every machine shares.
//
// A COFF object names its relocation targets through symbols. A symbol with
// a section (a function, a variable, a section symbol, a static label) is
// "that section plus the symbol's value", since a symbol's value in an
// object is its offset in its section. A symbol without one is a name for
// the resolver, unless the object defines the name after all: a common
// symbol (placed in the loader's common block), an absolute symbol, or a
// weak external whose default definition lies in this object.
//
// Weak externals are how GCC writes a weak definition: the weak name is an
// undefined symbol of storage class 105 whose auxiliary record names a
// default, an ordinary global symbol of the object. The name is then
// defined at the default's place unless someone else defines it (the
// resolver's owned subset decides, as for any weak symbol); without a
// default in the object it is resolved by its own name only.
//
// "__imp_X" is the import library's pointer to X (what a dllimport
// declaration reads). No import library takes part here, so the loader
// makes the pointer itself: one pointer-sized slot per name in the stub
// area of the section that refers to it, filled with X's address.
//
// Addends live in the place (the relocation records have none), so every
// machine reads them from the object's unrelocated copy of the section.
#include "loader/CoffLoaderInternal.h"

#include <cstring>

namespace vexa {

using namespace loader_detail;

namespace {

constexpr std::uint32_t LinkInfo = 0x200;
constexpr std::uint32_t LinkComdat = 0x1000;
constexpr std::uint32_t InitializedData = 0x40;
constexpr std::uint32_t UninitializedData = 0x80;
constexpr std::uint32_t Discardable = 0x2000000;
constexpr std::uint32_t MemoryRead = 0x40000000;
constexpr std::uint32_t MemoryWrite = 0x80000000;
constexpr std::uint8_t WeakExternalClass = 105;
constexpr std::uint8_t ExternalClass = 2;

const CoffObjectView &coffView(const ObjectView &view) {
  return static_cast<const CoffObjectView &>(view);
}

std::uint32_t readLE32(const std::uint8_t *at) {
  return std::uint32_t(at[0]) | std::uint32_t(at[1]) << 8 | std::uint32_t(at[2]) << 16 |
         std::uint32_t(at[3]) << 24;
}

} // namespace

std::unique_ptr<RuntimeDyldImpl> createCoffLoader(ArchKind arch,
                                                  LoaderMemoryManager &memory,
                                                  LoaderSymbolResolver &resolver) {
  switch (arch) {
  case ArchKind::I386:
    return createCoffI386Loader(memory, resolver);
  case ArchKind::Thumb:
    return createCoffThumbLoader(memory, resolver);
  case ArchKind::Aarch64:
    return createCoffArm64Loader(memory, resolver);
  default:
    return createCoffX86_64Loader(memory, resolver);
  }
}

void CoffLoader::setAbiFromObject(const ObjectView &view) {
  RuntimeDyldImpl::setAbiFromObject(view);
  machine_ = coffView(view).machine();
}

ValueOrError<RuntimeDyldImpl::SectionTraits>
CoffLoader::sectionTraits(const ObjectSection &section) const {
  const CoffObjectView &coff = coffView(*section.view());
  std::uint32_t characteristics = coff.sectionCharacteristics(section);
  bool hasContents = coff.sectionVirtualSize(section) > 0 || section.size() > 0;
  SectionTraits traits;
  traits.required = hasContents && !(characteristics & (Discardable | LinkInfo));
  traits.zeroFill = (characteristics & UninitializedData) != 0;
  traits.readOnly = (characteristics & InitializedData) && (characteristics & MemoryRead) &&
                    !(characteristics & MemoryWrite);
  return traits;
}

std::string CoffLoader::relocationTypeName(std::uint32_t type) const {
  std::string_view name = coffRelocationTypeName(machine_, type);
  if (name == "Unknown")
    return RuntimeDyldImpl::relocationTypeName(type);
  return std::string(name);
}

std::optional<ObjectSymbol> coffWeakDefault(const ObjectSymbol &symbol) {
  const CoffObjectView &coff = coffView(*symbol.view());
  if (coff.symbolStorageClass(symbol) != WeakExternalClass)
    return std::nullopt;
  ByteRange aux = coff.symbolAuxRecords(symbol);
  if (aux.size() < 4)
    return std::nullopt;
  ObjectSymbol fallback = coff.symbolAtIndex(readLE32(aux.data()));
  if (fallback == coff.symbolsEnd() || fallback == symbol ||
      coff.symbolSectionNumber(fallback) <= 0)
    return std::nullopt;
  return fallback;
}

namespace {
bool inComdatSection(const ObjectSymbol &symbol) {
  ValueOrError<ObjectSection> section = symbol.section();
  if (!section) {
    discardError(section.takeError());
    return false;
  }
  return *section != symbol.view()->sectionsEnd() &&
         (coffView(*symbol.view()).sectionCharacteristics(*section) & LinkComdat) != 0;
}
} // namespace

ValueOrError<ObjectSymbolFlags> CoffLoader::objectFlagsOf(const ObjectSymbol &symbol) const {
  VEXA_TRY_ASSIGN(ObjectSymbolFlags flags, symbol.flags());
  if (hasFlag(flags, ObjectSymbolFlags::Undefined) && coffWeakDefault(symbol))
    flags = ObjectSymbolFlags(std::uint32_t(flags) &
                              ~std::uint32_t(ObjectSymbolFlags::Undefined));
  if (!hasFlag(flags, ObjectSymbolFlags::Undefined) && inComdatSection(symbol))
    flags |= ObjectSymbolFlags::Weak;
  return flags;
}

ValueOrError<SymbolFlags> CoffLoader::symbolFlagsFor(const ObjectSymbol &symbol) {
  VEXA_TRY_ASSIGN(SymbolFlags flags, RuntimeDyldImpl::symbolFlagsFor(symbol));
  if (inComdatSection(symbol))
    flags.set(SymbolFlags::Weak);
  return flags;
}

SymbolFlags CoffLoader::symbolFlagsFor(const SymbolEntry &entry, ObjectSymbolKind kind) {
  SymbolFlags flags = RuntimeDyldImpl::symbolFlagsFor(entry, kind);
  if (inComdatSection(entry.handle))
    flags.set(SymbolFlags::Weak);
  return flags;
}

ValueOrError<ObjectSymbol> CoffLoader::definitionOf(const ObjectSymbol &symbol) const {
  if (std::optional<ObjectSymbol> fallback = coffWeakDefault(symbol))
    return *fallback;
  return symbol;
}

bool CoffLoader::refersToImportName(const ObjectRelocation &relocation) {
  ObjectSymbol symbol = relocation.symbol();
  if (symbol == relocation.view()->symbolsEnd())
    return false;
  ValueOrError<std::string_view> name = symbol.name();
  if (!name) {
    discardError(name.takeError());
    return false;
  }
  return isImportName(*name);
}

bool CoffLoader::isCodeSection(std::uint32_t id, const SectionIdMap &sections) const {
  // Asked once per relocation: the map is walked again only for an id it
  // has not answered yet (an object may have hundreds of sections).
  if (id >= codeById_.size() || codeById_[id] == 0) {
    for (const auto &[handle, sectionId] : sections) {
      if (sectionId >= codeById_.size())
        codeById_.resize(std::size_t(sectionId) + 1, 0);
      if (codeById_[sectionId] == 0)
        codeById_[sectionId] = handle.isText() ? 1 : 2;
    }
  }
  return id < codeById_.size() && codeById_[id] == 1;
}

ValueOrError<CoffSymbolFacts> CoffLoader::symbolFacts(const ObjectView &view,
                                                      const ObjectSymbol &symbol) const {
  // Symbol handles of one view lie a fixed entry size apart: the index of
  // a handle is its distance from the first, in entries.
  const CoffObjectView &coff = coffView(view);
  if (factsView_ != &view) {
    factsView_ = &view;
    firstSymbol_ = coff.symbolsBegin().raw();
    symbolEntrySize_ = coff.symbolCount() > 1 ? coff.symbolAtIndex(1).raw() - firstSymbol_ : 0;
    facts_.assign(coff.symbolCount(), CoffSymbolFacts());
    factsKnown_.assign(coff.symbolCount(), 0);
  }
  std::uint64_t index = ~std::uint64_t(0);
  if (symbolEntrySize_ != 0 && symbol.raw() >= firstSymbol_ &&
      (symbol.raw() - firstSymbol_) % symbolEntrySize_ == 0)
    index = (symbol.raw() - firstSymbol_) / symbolEntrySize_;
  bool kept = index < facts_.size();
  if (kept && factsKnown_[index])
    return facts_[index];

  VEXA_TRY_ASSIGN(std::string_view name, symbol.name());
  CoffSymbolFacts facts;
  facts.name = name;
  facts.function = ((coff.symbolType(symbol) >> 4) & 0x3) == 2;
  facts.storageClass = coff.symbolStorageClass(symbol);
  ValueOrError<ObjectSection> section = symbol.section();
  if (section) {
    facts.section = *section;
    facts.sectionRead = true;
    if (*section != view.sectionsEnd()) {
      facts.comdat = (coff.sectionCharacteristics(*section) & LinkComdat) != 0;
      ValueOrError<std::uint64_t> value = symbol.value();
      if (value) {
        facts.value = *value;
        facts.valueRead = true;
      } else {
        discardError(value.takeError());
      }
    }
  } else {
    discardError(section.takeError());
  }
  if (kept) {
    facts_[index] = facts;
    factsKnown_[index] = 1;
  }
  return facts;
}

ValueOrError<bool> CoffLoader::checkRecord(const CoffRelocationRecord &record) {
  // Sections that were not loaded (debug data, link information) are never
  // patched, so nothing of theirs is read, recorded or looked up.
  if (!section(record.sectionId).isLoaded() || record.type == absoluteType)
    return false;
  std::optional<unsigned> width = placeWidth(record.type);
  if (!width)
    return loaderError(describe(record.sectionId, record.offset, record.type) +
                       " is not supported");
  VEXA_TRY(checkObjectPlace(record.sectionId, record.offset, *width, record.type));
  return true;
}

ValueOrError<bool> CoffLoader::startRecord(std::uint32_t sectionId,
                                           const ObjectRelocation &position,
                                           const ObjectView &view, SectionIdMap &sections,
                                           StubMap &stubs, bool notSectionRelative,
                                           CoffRelocationRecord &record, CoffTarget &target) {
  record = CoffRelocationRecord{sectionId, position.offset(), std::uint32_t(position.type()),
                                position};
  VEXA_TRY_ASSIGN(bool patched, checkRecord(record));
  if (!patched)
    return false;
  VEXA_TRY_ASSIGN(target, targetOf(record, view, sections, stubs, notSectionRelative));
  return true;
}

ErrorValue CoffLoader::outsideObjectError(const CoffRelocationRecord &record,
                                          std::string_view name) const {
  return loaderError(describe(record.sectionId, record.offset, record.type) +
                     " refers to a symbol outside the object ('" + std::string(name) + "')");
}

void CoffLoader::addSectionTargetRelocation(PendingRelocation &relocation,
                                            const CoffTarget &target) {
  relocation.addend += std::int64_t(target.offset);
  relocation.setSections(target.sectionId, 0);
  addSectionRelocation(relocation, target.sectionId);
}

ValueOrError<CoffTarget> CoffLoader::targetOf(const CoffRelocationRecord &record,
                                              const ObjectView &view,
                                              SectionIdMap &sections, StubMap &stubs,
                                              bool notSectionRelative) {
  ObjectSymbol symbol = record.position.symbol();
  if (symbol == view.symbolsEnd())
    return loaderError("Unknown symbol in relocation");
  VEXA_TRY_ASSIGN(CoffSymbolFacts facts, symbolFacts(view, symbol));
  std::string_view name = facts.name;
  CoffTarget target;
  target.function = facts.function;
  if (isImportName(name)) {
    target.importSlot = true;
    target.sectionId = record.sectionId;
    VEXA_TRY_ASSIGN(target.offset,
                    importSlotFor(record.sectionId, stubs, name, notSectionRelative));
    return target;
  }
  if (!facts.sectionRead)
    return symbol.section().takeError();
  ObjectSection section = facts.section;
  // A COMDAT copy the load left out (another object's copy is the one in
  // use) is reached by name, like any outside definition.
  if (section != view.sectionsEnd() && facts.storageClass == ExternalClass &&
      !name.empty() && facts.comdat && !findSymbol(name)) {
    target.external = true;
    target.name = name;
    return target;
  }
  if (section != view.sectionsEnd()) {
    VEXA_TRY_ASSIGN(target.sectionId, sectionIdFor(section, section.isText(), sections));
    if (!facts.valueRead)
      return symbol.value().takeError();
    target.offset = facts.value;
    return target;
  }
  if (const LoadedSymbol *defined = findSymbol(name)) {
    target.sectionId = defined->sectionId;
    target.offset = defined->offset;
    return target;
  }
  target.external = true;
  target.name = name;
  return target;
}

ValueOrError<std::uint64_t> CoffLoader::importSlotFor(std::uint32_t sectionId,
                                                      StubMap &stubs,
                                                      std::string_view fullName,
                                                      bool notSectionRelative) {
  StubKey key;
  key.name = fullName.data();
  if (auto found = stubs.find(key); found != stubs.end())
    return found->second;
  VEXA_TRY_ASSIGN(std::uint64_t slot,
                  reserveStubSpace(sectionId, pointerSize_, pointerSize_));
  stubs.emplace(key, slot);
  PendingRelocation pointer(sectionId, slot, pointerRelocationType_, 0);
  pointer.size = pointerSize_ == 8 ? 3 : 2;
  if (notSectionRelative)
    pointer.setSections(absoluteSectionId, 0);
  addSymbolRelocation(pointer, fullName.substr(6));
  return slot;
}

} // namespace vexa
