// ELF loading, the part every architecture shares.
//
// An ELF relocatable object names its relocation targets through symbols.
// A symbol this object defines (a function, a variable, a local label the
// assembler kept) is found by name in the global symbol table and becomes
// "that section plus the symbol's offset"; a section symbol (kind debug)
// stands for its section's start; anything else is a name for the resolver.
// Relocations of sections with addends (SHT_RELA, all of x86-64 and
// AArch64) carry A in the record; relocations without (SHT_REL, i386) keep
// it in the place, and the architecture file reads it from there.
//
// The GOT is the loader's own: objects carry none. Entries are counted while
// relocations are processed and the ".got" block is allocated in finishLoad,
// before any relocation is applied, so entries and GOT-relative references
// are all written at finalization. ".eh_frame" is copied with four zero
// bytes after it, which end the frame list handed to the unwinder.
#include "loader/ElfLoaderInternal.h"

#include "support/OutputStream.h"

#include <bit>
#include <cstring>

namespace vexa {

using namespace loader_detail;

namespace {

constexpr std::uint64_t SHF_WRITE = 0x1;
constexpr std::uint64_t SHF_ALLOC = 0x2;
constexpr std::uint64_t SHF_EXECINSTR = 0x4;
constexpr std::uint64_t SHF_TLS = 0x400;
constexpr std::uint32_t SHT_SYMTAB = 2;
constexpr std::uint32_t SHT_RELA = 4;
constexpr std::uint32_t SHT_NOBITS = 8;

const ElfObjectView &elfView(const ObjectView &view) {
  return static_cast<const ElfObjectView &>(view);
}

// Names of empty-named external targets must still be distinct from
// section targets (whose key has no name).
constexpr char emptyName[] = "";

} // namespace

std::unique_ptr<RuntimeDyldImpl> createElfLoader(ArchKind arch,
                                                 LoaderMemoryManager &memory,
                                                 LoaderSymbolResolver &resolver) {
  switch (arch) {
  case ArchKind::X86_64:
    return createElfX86_64Loader(memory, resolver);
  case ArchKind::I386:
    return createElfI386Loader(memory, resolver);
  case ArchKind::Aarch64:
  case ArchKind::Aarch64Be:
    return createElfAArch64Loader(memory, resolver);
  default:
    // The architectures known by shape only; null for the rest.
    return createElfOtherLoader(arch, memory, resolver);
  }
}

namespace {
constexpr std::uint8_t UniqueBinding = 10; // STB_GNU_UNIQUE

bool isUnique(const ObjectSymbol &symbol) {
  return elfView(*symbol.view()).symbolBinding(symbol) == UniqueBinding;
}
} // namespace

bool ElfLoader::isUniqueSymbol(const ObjectSymbol &symbol) const {
  // From st_info's binding in the symbol table read in place, when the
  // symbol is one of its entries.
  std::uint64_t index = symbol.raw() & 0xFFFFFFFF;
  if (inPlaceSymbols_ && symbol.view() == symbolsEnd_.view() &&
      (symbol.raw() >> 32) == symbolTable_ && index < inPlaceSymbols_->count)
    return (inPlaceSymbols_->info(std::size_t(index)) >> 4) == UniqueBinding;
  return isUnique(symbol);
}

// Only global definitions can be unique; the binding is read for those.
ObjectSymbolFlags ElfLoader::withUniqueAsWeak(ObjectSymbolFlags flags,
                                              const ObjectSymbol &symbol) const {
  if (hasFlag(flags, ObjectSymbolFlags::Global) && !hasFlag(flags, ObjectSymbolFlags::Undefined) &&
      isUniqueSymbol(symbol))
    flags |= ObjectSymbolFlags::Weak;
  return flags;
}

ValueOrError<ObjectSymbolFlags> ElfLoader::objectFlagsOf(const ObjectSymbol &symbol) const {
  VEXA_TRY_ASSIGN(ObjectSymbolFlags flags, symbol.flags());
  return withUniqueAsWeak(flags, symbol);
}

ValueOrError<ObjectSymbolFlags> ElfLoader::objectFlagsOf(const SymbolEntry &entry) const {
  if (entry.failed & SymbolEntry::FlagsFailed)
    return objectFlagsOf(entry.handle);
  return withUniqueAsWeak(entry.flags, entry.handle);
}

ValueOrError<SymbolFlags> ElfLoader::symbolFlagsFor(const ObjectSymbol &symbol) {
  VEXA_TRY_ASSIGN(SymbolFlags flags, RuntimeDyldImpl::symbolFlagsFor(symbol));
  if (isUniqueSymbol(symbol))
    flags.set(SymbolFlags::Weak);
  return flags;
}

SymbolFlags ElfLoader::symbolFlagsFor(const SymbolEntry &entry, ObjectSymbolKind kind) {
  ObjectSymbolFlags flags = withUniqueAsWeak(entry.flags, entry.handle);
  if (flags == entry.flags)
    return RuntimeDyldImpl::symbolFlagsFor(entry, kind);
  SymbolEntry adjusted = entry;
  adjusted.flags = flags;
  return RuntimeDyldImpl::symbolFlagsFor(adjusted, kind);
}

void ElfLoader::beginObject(const ObjectView &) {
  // What prepareSymbolTargets and surveySymbols learnt is the previous
  // object's: its symbol table's place and size, and the remembered
  // targets by index.
  symbolTable_ = ~std::uint64_t(0);
  symbolsEnd_ = ObjectSymbol();
  symbolTargets_.clear();
  inPlaceSymbols_.reset();
  noSymbol_ = ElfSymbolTarget();
  undefinedSymbols_ = 0;
}

void ElfLoader::setAbiFromObject(const ObjectView &view) {
  const ElfObjectView &elf = elfView(view);
  machine_ = elf.machine();
  switch (view.architecture()) {
  case ArchKind::Mips:
  case ArchKind::Mipsel:
  case ArchKind::Mips64:
  case ArchKind::Mips64el:
    setMipsAbi((elf.headerFlags() & 0x1000) != 0, (elf.headerFlags() & 0x20) != 0,
               view.formatName() == "elf64-mips");
    break;
  default:
    setMipsAbi(false, false, false);
    break;
  }
}

ValueOrError<RuntimeDyldImpl::SectionTraits>
ElfLoader::sectionTraits(const ObjectSection &section) const {
  const ElfObjectView &elf = elfView(*section.view());
  std::uint64_t flags = elf.sectionFlags(section);
  SectionTraits traits;
  traits.required = (flags & SHF_ALLOC) != 0;
  traits.zeroFill = elf.sectionType(section) == SHT_NOBITS;
  traits.readOnly = (flags & (SHF_WRITE | SHF_EXECINSTR)) == 0;
  traits.threadLocal = (flags & SHF_TLS) != 0;
  return traits;
}

std::string ElfLoader::relocationTypeName(std::uint32_t type) const {
  std::string_view name = elfRelocationTypeName(machine_, type);
  if (name.empty() || name == "Unknown")
    return RuntimeDyldImpl::relocationTypeName(type);
  return std::string(name);
}

ValueOrError<ObjectRelocation>
ElfLoader::processRelocation(std::uint32_t sectionId, ObjectRelocation position,
                             const ObjectView &view, SectionIdMap &sections,
                             StubMap &stubs) {
  // One record at a time: decode it and the one after (its partner, for the
  // types that come in pairs).
  RelocationEntry entries[2];
  ObjectRelocation end = currentRelocationsEnd();
  std::size_t count = view.readRelocations(position, end, entries);
  if (count == 0)
    return loaderError(describe(sectionId, position.offset(), std::uint32_t(position.type())) +
                       " cannot be read");
  ObjectRelocation after = view.nextRelocation(entries[count - 1].handle);
  VEXA_TRY_ASSIGN(std::size_t used,
                  processRelocationEntries(sectionId,
                                           std::span<const RelocationEntry>(entries, count),
                                           after == end, view, sections, stubs));
  return used >= count ? after : entries[used].handle;
}

ValueOrError<std::size_t> ElfLoader::processRelocationEntries(
    std::uint32_t sectionId, std::span<const RelocationEntry> entries, bool endsTable,
    const ObjectView &view, SectionIdMap &sections, StubMap &stubs) {
  const RelocationEntry &entry = entries[0];
  ElfRelocationRecord record;
  record.sectionId = sectionId;
  record.offset = entry.offset;
  record.type = std::uint32_t(entry.type);
  // A table without addends keeps them in the place; the architecture file
  // reads them there.
  record.addend = entry.hasAddend ? entry.addend : 0;
  record.next = entries.size() > 1 ? &entries[1] : nullptr;
  record.lastInTable = entries.size() == 1 && endsTable;

  // The place comes from the file: it must lie inside the section's data.
  if (unsigned width = placeWidth(record.type))
    VEXA_TRY(checkObjectPlace(sectionId, record.offset, width, record.type));

  ElfSymbolTarget outside;
  ElfSymbolTarget *found = symbolTarget(view, entry.symbol, outside);
  if (!found->known) [[unlikely]]
    VEXA_TRY(findTarget(view, entry.symbol, record, sections, *found));
  ElfTarget target = targetOf(*found, record.addend);
  if (found == &outside)
    target.symbol = nullptr;
  return processTarget(record, target, view, sections, stubs);
}

void ElfLoader::prepareSymbolTargets(const ObjectView &view) {
  // Handles of the symbol table are (table, entry) pairs; entries index the
  // remembered targets.
  if (symbolTable_ != ~std::uint64_t(0))
    return;
  symbolTable_ = view.symbolsBegin().raw() >> 32;
  symbolsEnd_ = view.symbolsEnd();
  std::uint64_t count = symbolsEnd_.raw() & 0xFFFFFFFF;
  if ((symbolsEnd_.raw() >> 32) == symbolTable_ && count <= (std::uint64_t(1) << 24))
    symbolTargets_.assign(std::size_t(count));
  noSymbol_.known = true;
  noSymbol_.external = true;
  noSymbol_.name = emptyName;
  noSymbol_.nameHash = LoaderNameMap<LoadedSymbol>::hashOf(noSymbol_.name);

  constexpr std::uint16_t machineMips = 8;
  const ElfObjectView &elf = elfView(view);
  if (std::endian::native != std::endian::little || !elf.is64Bit() ||
      !view.isLittleEndian() || elf.machine() == machineMips ||
      symbolTargets_.size() != count || count == 0)
    return;
  ValueOrError<ElfObjectView::SectionHeader> header = elf.sectionHeader(symbolTable_);
  if (!header) {
    discardError(header.takeError());
    return;
  }
  if (header->type != SHT_SYMTAB || header->entrySize != ElfInPlaceSymbols::recordSize ||
      header->size != count * ElfInPlaceSymbols::recordSize)
    return;
  const BufferRef &buffer = view.buffer();
  if (!rangeFits(buffer.size, header->offset, header->size))
    return;
  inPlaceSymbols_ = ElfInPlaceSymbols{buffer.start + header->offset, std::size_t(count)};
}

ValueOrError<ObjectSymbolKind> ElfLoader::symbolKindOf(const SymbolEntry &entry) const {
  std::uint64_t index = entry.handle.raw() & 0xFFFFFFFF;
  if (!inPlaceSymbols_ || entry.handle.view() != symbolsEnd_.view() ||
      (entry.handle.raw() >> 32) != symbolTable_ || index >= inPlaceSymbols_->count)
    return entry.handle.kind();
  // As the reader tells them from st_info's type.
  return ElfObjectView::kindOfSymbolType(inPlaceSymbols_->info(std::size_t(index)) & 0xF);
}

RuntimeDyldImpl::SymbolSurvey ElfLoader::surveySymbols(const ObjectView &view) {
  constexpr std::uint8_t bindingWeak = 2;
  constexpr std::uint8_t typeCommon = 5;
  constexpr std::uint16_t indexCommon = 0xFFF2;
  prepareSymbolTargets(view);
  SymbolSurvey survey;
  if (!inPlaceSymbols_)
    return survey;
  survey.count = inPlaceSymbols_->count;
  // Entry 0 is the null symbol, which no walk visits.
  std::size_t undefined = 0;
  for (std::size_t i = 1; i < inPlaceSymbols_->count; ++i) {
    std::uint8_t info = inPlaceSymbols_->info(i);
    std::uint16_t index = inPlaceSymbols_->sectionIndex(i);
    // Unique symbols load as weak ones.
    if ((info >> 4) == bindingWeak || (info >> 4) == UniqueBinding ||
        (info & 0xF) == typeCommon || index == indexCommon)
      return survey;
    undefined += index == 0;
  }
  // Each undefined symbol is likely a name to resolve.
  undefinedSymbols_ = undefined;
  reserveExternalNames(undefined);
  // Nor is any symbol unique, which is all the format adds to the flags.
  survey.mayBeWeakOrCommon = false;
  survey.plainFlags = true;
  return survey;
}

ElfSymbolTarget *ElfLoader::symbolTarget(const ObjectView &view, const ObjectSymbol &symbol,
                                         ElfSymbolTarget &outside) {
  prepareSymbolTargets(view);
  std::uint64_t entry = symbol.raw() & 0xFFFFFFFF;
  if ((symbol.raw() >> 32) == symbolTable_ && entry < symbolTargets_.size() &&
      symbol.view() == &view) [[likely]]
    return &symbolTargets_[std::size_t(entry)];
  if (symbol == symbolsEnd_)
    return &noSymbol_;
  // A symbol outside the object's symbol table: worked out each time.
  return &outside;
}

// --- Tables read in place -------------------------------------------------

std::optional<ElfInPlaceRelocations>
ElfLoader::inPlaceRelocations(const ObjectView &view, const ObjectSection &table) {
  constexpr std::uint16_t machineMips = 8;
  const ElfObjectView &elf = elfView(view);
  // 64-bit little-endian MIPS splits r_info differently.
  if (std::endian::native != std::endian::little || !elf.is64Bit() ||
      !view.isLittleEndian() || elf.machine() == machineMips)
    return std::nullopt;
  prepareSymbolTargets(view);
  std::uint64_t symbolCount = symbolsEnd_.raw() & 0xFFFFFFFF;
  if (symbolTargets_.size() != symbolCount)
    return std::nullopt;
  ElfObjectView::SectionHeader header = elf.sectionHeader(table);
  if (header.type != SHT_RELA || header.entrySize != ElfInPlaceRelocations::recordSize ||
      header.size % ElfInPlaceRelocations::recordSize != 0 || header.link != symbolTable_)
    return std::nullopt;
  ValueOrError<ByteRange> contents = table.contents();
  if (!contents) {
    discardError(contents.takeError());
    return std::nullopt;
  }
  if (contents->size() != header.size)
    return std::nullopt;
  ElfInPlaceRelocations records;
  records.records = contents->data();
  records.count = std::size_t(header.size / ElfInPlaceRelocations::recordSize);
  ObjectRelocation first = table.relocationsBegin();
  records.firstHandle = first.raw();
  // The handles the view hands out must be the ones these positions give.
  if (table.relocationsEnd().raw() - first.raw() != header.size)
    return std::nullopt;
  if (records.count > 1 && view.nextRelocation(first).raw() - first.raw() !=
                               ElfInPlaceRelocations::recordSize)
    return std::nullopt;
  return records;
}

RelocationEntry ElfLoader::inPlaceEntry(const ObjectView &view,
                                        const ElfInPlaceRelocations &table,
                                        std::size_t index) const {
  RelocationEntry entry;
  entry.handle = ObjectRelocation(
      &view, table.firstHandle + index * ElfInPlaceRelocations::recordSize);
  entry.offset = table.offset(index);
  entry.type = table.type(index);
  std::uint64_t symbol = table.symbol(index);
  entry.symbol = symbol != 0 && symbol < symbolTargets_.size()
                     ? ObjectSymbol(&view, ElfObjectView::packSymbol(symbolTable_, symbol))
                     : symbolsEnd_;
  entry.addend = table.addend(index);
  entry.hasAddend = true;
  return entry;
}

ValueOrError<std::size_t> ElfLoader::processInPlace(std::uint32_t sectionId,
                                                    const ElfInPlaceRelocations &table,
                                                    std::size_t index, const ObjectView &view,
                                                    SectionIdMap &sections, StubMap &stubs) {
  RelocationEntry entries[2];
  std::size_t count = index + 1 < table.count ? 2 : 1;
  for (std::size_t i = 0; i < count; ++i)
    entries[i] = inPlaceEntry(view, table, index + i);
  VEXA_TRY_ASSIGN(std::size_t used,
                  processRelocationEntries(sectionId,
                                           std::span<const RelocationEntry>(entries, count),
                                           index + count == table.count, view, sections,
                                           stubs));
  if (used == 0 || used > count)
    return loaderError("the relocation records of section '" + section(sectionId).name +
                       "' cannot be processed in order");
  return used;
}

std::optional<RuntimeDyldImpl::TableStubSpace>
ElfLoader::stubSpaceForTable(const ObjectSection &table) {
  std::optional<ElfInPlaceRelocations> records = inPlaceRelocations(*table.view(), table);
  if (!records)
    return std::nullopt;
  TableStubSpace space;
  space.records = records->count;
  for (std::size_t i = 0; i < records->count; ++i)
    space.bytes += stubSpaceFor(inPlaceEntry(*table.view(), *records, i));
  return space;
}

ValueOrError<bool> ElfLoader::processWholeTable(std::uint32_t sectionId,
                                                const ObjectSection &table,
                                                const ObjectView &view,
                                                SectionIdMap &sections, StubMap &stubs) {
  std::optional<ElfInPlaceRelocations> records = inPlaceRelocations(view, table);
  if (!records)
    return false;
  for (std::size_t i = 0; i < records->count;) {
    VEXA_TRY_ASSIGN(std::size_t used,
                    processInPlace(sectionId, *records, i, view, sections, stubs));
    i += used;
  }
  return true;
}

void ElfLoader::noteSymbolName(const ObjectSymbol &symbol, std::string_view name,
                               std::uint32_t hash, const LoadedSymbol *definition) {
  std::uint64_t entry = symbol.raw() & 0xFFFFFFFF;
  if ((symbol.raw() >> 32) != symbolTable_ || entry == 0 || entry >= symbolTargets_.size() ||
      symbol.view() != symbolsEnd_.view())
    return;
  ElfSymbolTarget &target = symbolTargets_[std::size_t(entry)];
  if (target.known)
    return;
  target.name = name;
  target.nameHash = hash;
  target.named = true;
  if (definition) {
    target.sectionId = definition->sectionId;
    target.offset = definition->offset;
    target.defined = true;
  }
}

ErrorValue ElfLoader::findTarget(const ObjectView &view, const ObjectSymbol &symbol,
                                 const ElfRelocationRecord &record,
                                 SectionIdMap &sections, ElfSymbolTarget &found) {
  if (found.named && found.defined && !symbolReplaced()) {
    // What the global table holds for the name: this symbol's definition.
    found.name = {};
    found.known = true;
    return ErrorValue::success();
  }
  // The name as the symbol walk read it, else from the symbol (whose kind
  // is then read first, as its failure comes first).
  std::string_view name = found.name;
  std::uint32_t hash = found.nameHash;
  std::optional<ObjectSymbolKind> knownKind;
  if (!found.named) {
    VEXA_TRY_ASSIGN(name, symbol.name());
    VEXA_TRY_ASSIGN(knownKind, symbol.kind());
    hash = LoaderNameMap<LoadedSymbol>::hashOf(name);
  }
  found.name = {};
  if (const LoadedSymbol *defined = findSymbol(name, hash)) {
    found.sectionId = defined->sectionId;
    found.offset = defined->offset;
    found.known = true;
    return ErrorValue::success();
  }
  if (!knownKind) {
    VEXA_TRY_ASSIGN(knownKind, symbol.kind());
  }
  ObjectSymbolKind kind = *knownKind;
  if (kind == ObjectSymbolKind::Debug) {
    VEXA_TRY_ASSIGN(ObjectSection section, symbol.section());
    if (section == view.sectionsEnd())
      return loaderError(describe(record.sectionId, record.offset, record.type) +
                         " refers to a section symbol without a section");
    VEXA_TRY_ASSIGN(found.sectionId, sectionIdFor(section, section.isText(), sections));
  } else {
    found.external = true;
    found.name = name.empty() ? std::string_view(emptyName) : name;
    found.nameHash = hash;
  }
  found.known = true;
  return ErrorValue::success();
}

// --- The GOT ---------------------------------------------------------------

ValueOrError<std::uint64_t> ElfLoader::allocateGotEntries(std::uint32_t count) {
  if (!gotSectionId_) {
    LoadedSection placeholder;
    placeholder.name = ".got";
    gotSectionId_ = addSyntheticSection(std::move(placeholder));
  }
  std::uint64_t offset = gotEntryCount_ * gotEntrySize();
  gotEntryCount_ += count;
  return offset;
}

ValueOrError<std::uint64_t> ElfLoader::gotEntryFor(const ElfTarget &target,
                                                   std::uint32_t type) {
  auto found = gotEntries_.find(target.key);
  if (found != gotEntries_.end())
    return found->second;
  VEXA_TRY_ASSIGN(std::uint64_t offset, allocateGotEntries(1));
  // The entry holds the target with its addend (S + A): entries are shared
  // by target, addend included, so one with another addend is another
  // entry, and the reference addresses the entry itself.
  PendingRelocation fill(*gotSectionId_, offset, type, target.addend());
  addTargetRelocation(fill, target);
  gotEntries_.emplace(target.key, offset);
  return offset;
}

void ElfLoader::addGotRelativeRelocation(std::uint32_t sectionId,
                                         std::uint64_t offset, std::uint32_t type,
                                         std::int64_t addend) {
  addSectionRelocation(PendingRelocation(sectionId, offset, type, addend),
                       *gotSectionId_);
}

PendingRelocation ElfLoader::gotEntryRelocation(std::uint64_t gotOffset,
                                                std::uint64_t symbolOffset,
                                                std::uint32_t type) const {
  return PendingRelocation(*gotSectionId_, gotOffset, type,
                           std::int64_t(symbolOffset));
}

std::uint64_t ElfLoader::gotBase(std::uint32_t sectionId) const {
  if (sectionId < gotBaseOf_.size() && gotBaseOf_[sectionId] != noGotBase)
    return section(gotBaseOf_[sectionId]).loadAddress;
  if (!gotBase_) {
    gotBase_ = 0;
    for (std::uint32_t id = 0; id < sectionCount(); ++id) {
      if (section(id).name == ".got") {
        gotBase_ = section(id).loadAddress;
        break;
      }
    }
  }
  return *gotBase_;
}

// --- The end of the load ---------------------------------------------------

ErrorValue ElfLoader::finishLoad(const ObjectView &, SectionIdMap &sections) {
  // This object's GOT base: GOT-relative values of its sections are
  // relative to it, whatever other objects the loader holds.
  std::optional<std::uint32_t> base = gotSectionId_;
  for (const auto &[handle, id] : sections)
    if (section(id).name == ".got" && (!base || id < *base))
      base = id;
  if (base) {
    for (const auto &[handle, id] : sections) {
      if (id >= gotBaseOf_.size())
        gotBaseOf_.resize(std::size_t(id) + 1, noGotBase);
      gotBaseOf_[id] = *base;
    }
  }
  if (gotSectionId_) {
    std::uint64_t size = gotEntrySize() * gotEntryCount_;
    std::uint64_t bytes = std::max<std::uint64_t>(size, 1);
    std::uint8_t *memory = memory_.allocateData(
        bytes, std::uint32_t(std::max<std::uint64_t>(gotEntrySize(), 1)),
        *gotSectionId_, ".got", false);
    if (!memory)
      return loaderError("Unable to allocate memory for GOT!");
    std::memset(memory, 0, std::size_t(bytes));
    LoadedSection &got = section(*gotSectionId_);
    got.hostAddress = memory;
    got.size = size;
    got.loadAddress = std::uint64_t(reinterpret_cast<std::uintptr_t>(memory));
    got.stubOffset = size;
    got.allocationSize = bytes;
    got.dataSize = size;
  }
  for (const auto &[handle, id] : sections) {
    ValueOrError<std::string_view> name = handle.name();
    if (!name) {
      discardError(name.takeError());
      continue;
    }
    if (*name == ".eh_frame") {
      unwindSections_.push_back(id);
      break;
    }
  }
  gotSectionId_.reset();
  gotEntryCount_ = 0;
  // Shared entries lie in the GOT just made; the next object has its own.
  gotEntries_ = StubMap();
  return ErrorValue::success();
}

void ElfLoader::registerUnwindInfo() {
  for (std::uint32_t id : unwindSections_) {
    const LoadedSection &frames = section(id);
    if (frames.isLoaded())
      memory_.registerUnwindFrames(frames.hostAddress, frames.loadAddress,
                                   frames.size);
  }
  unwindSections_.clear();
}

} // namespace vexa
