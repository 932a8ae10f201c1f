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

#include <cstring>

namespace vexa {

using namespace loader_detail;

namespace {

constexpr std::uint64_t SHF_WRITE = 0x1;
constexpr std::uint64_t SHF_ALLOC = 0x2;
constexpr std::uint64_t SHF_EXECINSTR = 0x4;
constexpr std::uint64_t SHF_TLS = 0x400;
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

// Only global definitions can be unique; the binding is read for those.
ObjectSymbolFlags withUniqueAsWeak(ObjectSymbolFlags flags, const ObjectSymbol &symbol) {
  if (hasFlag(flags, ObjectSymbolFlags::Global) && !hasFlag(flags, ObjectSymbolFlags::Undefined) &&
      isUnique(symbol))
    flags |= ObjectSymbolFlags::Weak;
  return flags;
}
} // namespace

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
  if (isUnique(symbol))
    flags.set(SymbolFlags::Weak);
  return flags;
}

SymbolFlags ElfLoader::symbolFlagsFor(const SymbolEntry &entry, ObjectSymbolKind kind) {
  SymbolEntry adjusted = entry;
  adjusted.flags = withUniqueAsWeak(entry.flags, entry.handle);
  return RuntimeDyldImpl::symbolFlagsFor(adjusted, kind);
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
  record.position = entry.handle;
  // A table without addends keeps them in the place; the architecture file
  // reads them there.
  record.addend = entry.hasAddend ? entry.addend : 0;
  record.next = entries.size() > 1 ? &entries[1] : nullptr;
  record.lastInTable = entries.size() == 1 && endsTable;

  // The place comes from the file: it must lie inside the section's data.
  if (unsigned width = placeWidth(record.type))
    VEXA_TRY(checkObjectPlace(sectionId, record.offset, width, record.type));

  ElfTarget target;
  ElfSymbolTarget none;
  ElfSymbolTarget *found = &none;
  if (entry.symbol == view.symbolsEnd()) {
    none.known = true;
    none.external = true;
    none.name = emptyName;
  } else {
    if (ElfSymbolTarget *remembered = symbolTarget(view, entry.symbol))
      found = remembered;
    if (!found->known)
      VEXA_TRY(findTarget(view, entry.symbol, record, sections, *found));
  }
  target.external = found->external;
  target.name = found->name;
  target.key.sectionId = found->sectionId;
  target.key.offset = found->offset;
  target.key.addend = std::int64_t(found->offset) + record.addend;
  if (target.external) {
    target.key.name = target.name.data();
    if (found != &none)
      target.symbol = found;
  }
  return processTarget(record, target, view, sections, stubs);
}

ElfSymbolTarget *ElfLoader::symbolTarget(const ObjectView &view,
                                         const ObjectSymbol &symbol) {
  // Handles of the symbol table are (table, entry) pairs; entries index the
  // remembered targets.
  if (symbolTargets_.empty() && symbolTable_ == ~std::uint64_t(0)) {
    symbolTable_ = view.symbolsBegin().raw() >> 32;
    std::uint64_t count = view.symbolsEnd().raw() & 0xFFFFFFFF;
    if ((view.symbolsEnd().raw() >> 32) == symbolTable_ && count <= (std::uint64_t(1) << 24))
      symbolTargets_.resize(std::size_t(count));
  }
  std::uint64_t entry = symbol.raw() & 0xFFFFFFFF;
  if ((symbol.raw() >> 32) != symbolTable_ || entry >= symbolTargets_.size())
    return nullptr;
  return &symbolTargets_[std::size_t(entry)];
}

ErrorValue ElfLoader::findTarget(const ObjectView &view, const ObjectSymbol &symbol,
                                 const ElfRelocationRecord &record,
                                 SectionIdMap &sections, ElfSymbolTarget &found) {
  VEXA_TRY_ASSIGN(std::string_view name, symbol.name());
  VEXA_TRY_ASSIGN(ObjectSymbolKind kind, symbol.kind());
  if (const LoadedSymbol *defined = findSymbol(name)) {
    found.sectionId = defined->sectionId;
    found.offset = defined->offset;
  } else if (kind == ObjectSymbolKind::Debug) {
    VEXA_TRY_ASSIGN(ObjectSection section, symbol.section());
    if (section == view.sectionsEnd())
      return loaderError(describe(record.sectionId, record.offset, record.type) +
                         " refers to a section symbol without a section");
    VEXA_TRY_ASSIGN(found.sectionId, sectionIdFor(section, section.isText(), sections));
  } else {
    found.external = true;
    found.name = name.empty() ? std::string_view(emptyName) : name;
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

void ElfLoader::addTargetRelocation(const PendingRelocation &relocation,
                                    const ElfTarget &target) {
  if (!target.external) {
    addSectionRelocation(relocation, target.sectionId());
  } else if (target.symbol) {
    // An external name is never in the global symbol table: its list is
    // where addSymbolRelocation would put the relocation.
    if (target.symbol->externalIndex == ElfSymbolTarget::noExternalIndex)
      target.symbol->externalIndex = externalIndex(target.name);
    addExternalRelocation(target.symbol->externalIndex, relocation);
  } else {
    addSymbolRelocation(relocation, target.name);
  }
}

void ElfLoader::addSimpleRelocation(const ElfRelocationRecord &record,
                                    const ElfTarget &target) {
  addTargetRelocation(PendingRelocation(record.sectionId, record.offset,
                                        record.type, target.addend(),
                                        target.offset()),
                      target);
}

std::uint64_t ElfLoader::gotBase() const {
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
