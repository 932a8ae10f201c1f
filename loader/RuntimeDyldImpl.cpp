// The format-independent load: sections, symbols, common symbols,
// relocation records, stubs, and the resolution of what was recorded.
#include "loader/RuntimeDyld.h"

#include "loader/LoaderInternal.h"
#include "support/OutputStream.h"
#include "support/PageMemory.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace vexa {

using namespace loader_detail;

RuntimeDyldImpl::~RuntimeDyldImpl() = default;

void RuntimeDyldImpl::setAbiFromObject(const ObjectView &) {
  setMipsAbi(false, false, false);
}

namespace {

// Section data of at least this many bytes has its pages backed in one
// request before it is copied; below it the request would cost more than
// the few faults it saves.
constexpr std::uint64_t prefaultThreshold = 16 * 1024;

SymbolFlags flagsOf(ObjectSymbolFlags objectFlags, ObjectSymbolKind kind) {
  SymbolFlags flags;
  if (hasFlag(objectFlags, ObjectSymbolFlags::Weak))
    flags.set(SymbolFlags::Weak);
  if (hasFlag(objectFlags, ObjectSymbolFlags::Common))
    flags.set(SymbolFlags::Common);
  if (hasFlag(objectFlags, ObjectSymbolFlags::Exported))
    flags.set(SymbolFlags::Exported);
  if (kind == ObjectSymbolKind::Function)
    flags.set(SymbolFlags::Callable);
  return flags;
}

} // namespace

SymbolFlags RuntimeDyldImpl::symbolFlagsFor(const SymbolEntry &entry,
                                            ObjectSymbolKind kind) {
  return flagsOf(entry.flags, kind);
}

ValueOrError<std::size_t> RuntimeDyldImpl::processRelocationEntries(
    std::uint32_t, std::span<const RelocationEntry>, bool, const ObjectView &,
    SectionIdMap &, StubMap &) {
  return loaderError("this loader processes relocation records one at a time");
}

ValueOrError<SymbolFlags>
RuntimeDyldImpl::symbolFlagsFor(const ObjectSymbol &symbol) {
  VEXA_TRY_ASSIGN(ObjectSymbolFlags objectFlags, symbol.flags());
  VEXA_TRY_ASSIGN(ObjectSymbolKind kind, symbol.kind());
  return flagsOf(objectFlags, kind);
}

std::uint64_t RuntimeDyldImpl::adjustAddressForFlags(std::uint64_t address,
                                                     SymbolFlags) const {
  return address;
}

ErrorValue RuntimeDyldImpl::finishLoad(const ObjectView &, SectionIdMap &) {
  return ErrorValue::success();
}

std::string RuntimeDyldImpl::relocationTypeName(std::uint32_t type) const {
  std::string text = "type ";
  StringOutputStream(text) << type;
  return text;
}

std::uint64_t RuntimeDyldImpl::stubSpaceFor(const ObjectRelocation &relocation) const {
  return needsStub(relocation) ? maxStubSize() : 0;
}

ValueOrError<ObjectSymbolKind> RuntimeDyldImpl::symbolKindOf(const SymbolEntry &entry) const {
  return entry.handle.kind();
}

ValueOrError<ObjectSymbolFlags>
RuntimeDyldImpl::objectFlagsOf(const ObjectSymbol &symbol) const {
  return symbol.flags();
}

ValueOrError<ObjectSymbol> RuntimeDyldImpl::definitionOf(const ObjectSymbol &symbol) const {
  return symbol;
}

ValueOrError<ObjectSymbolFlags> RuntimeDyldImpl::objectFlagsOf(const SymbolEntry &entry) const {
  return objectFlagsOf(entry.handle);
}

std::unique_ptr<LoadedObjectRecord>
RuntimeDyldImpl::loadSections(const ObjectView &view) {
  ValueOrError<SectionIdMap> sections = commonLoad(view);
  if (!sections) {
    hasError_ = true;
    StringOutputStream os(errorText_);
    printAllFailures(sections.takeError(), os);
    return nullptr;
  }
  return std::make_unique<LoadedObjectRecord>(*this, std::move(*sections));
}

// --- Addresses and the symbol table ----------------------------------------

LoaderSymbolMap RuntimeDyldImpl::symbolTable() const {
  LoaderSymbolMap table;
  globalSymbols_.forEach([&](std::string_view name, const LoadedSymbol &symbol) {
    table.emplace(std::string(name),
                  ResolvedSymbol{sectionLoadAddress(symbol.sectionId) + symbol.offset,
                                 symbol.flags});
  });
  return table;
}

void RuntimeDyldImpl::forEachSymbol(
    const std::function<void(std::string_view, const ResolvedSymbol &)> &visit) const {
  globalSymbols_.forEach([&](std::string_view name, const LoadedSymbol &symbol) {
    visit(name, ResolvedSymbol{sectionLoadAddress(symbol.sectionId) + symbol.offset,
                               symbol.flags});
  });
}

void RuntimeDyldImpl::setSymbol(std::string_view name, const LoadedSymbol &symbol) {
  auto [entry, inserted] = globalSymbols_.insert(name, symbol);
  if (!inserted) {
    *entry = symbol;
    symbolReplaced_ = true;
  }
}

void RuntimeDyldImpl::setSymbol(std::string_view name, std::uint32_t hash,
                                const LoadedSymbol &symbol) {
  auto [entry, inserted] = globalSymbols_.insertHashed(name, hash, symbol);
  if (!inserted) {
    *entry = symbol;
    symbolReplaced_ = true;
  }
}

LoaderNameSet RuntimeDyldImpl::externalNames() const {
  LoaderNameSet names;
  for (std::string_view name : lookupList_)
    names.emplace(name);
  return names;
}

std::vector<const StubMap::Entry *> StubMap::ordered() const {
  std::vector<const Entry *> entries;
  entries.reserve(table_.size());
  table_.forEach([&](const Bucket &bucket) { entries.push_back(&bucket.entry); });
  std::sort(entries.begin(), entries.end(),
            [](const Entry *a, const Entry *b) { return a->first < b->first; });
  return entries;
}

// --- The common load -------------------------------------------------------

ValueOrError<SectionIdMap> RuntimeDyldImpl::commonLoad(const ObjectView &view) {
  std::lock_guard<std::recursive_mutex> guard(mutex_);
  arch_ = view.architecture();
  littleEndian_ = view.isLittleEndian();
  setAbiFromObject(view);
  beginObject(view);
  VEXA_TRY(indexRelocationSections(view));
  VEXA_TRY(prepareLoad(view));
  if (memory_.wantsReservation())
    VEXA_TRY(computeAndReserveSpace(view));

  // The weak and common names this object must define itself (a walk the
  // format may know to find none).
  LoaderNameSet weakOrCommon;
  SymbolSurvey survey = surveySymbols(view);
  std::size_t symbols = 0;
  for (const SymbolEntry &entry : view.symbolEntries()) {
    if (!survey.mayBeWeakOrCommon)
      break;
    ++symbols;
    VEXA_TRY_ASSIGN(ObjectSymbolFlags flags, objectFlagsOf(entry));
    if (!hasFlag(flags, ObjectSymbolFlags::Weak) &&
        !hasFlag(flags, ObjectSymbolFlags::Common))
      continue;
    if (entry.failed & SymbolEntry::NameFailed)
      return entry.handle.name().takeError();
    weakOrCommon.emplace(entry.name);
  }
  LoaderNameSet responsibility;
  if (!weakOrCommon.empty()) {
    VEXA_TRY_ASSIGN(responsibility, resolver_.ownedSubset(weakOrCommon));
  }

  if (!survey.mayBeWeakOrCommon)
    symbols = survey.count;
  globalSymbols_.reserve(std::uint32_t(std::min<std::size_t>(symbols, 1 << 24)));
  SectionIdMap sections;
  std::vector<ObjectSymbol> commons;
  std::uint64_t commonSize = 0;
  std::uint64_t commonAlignment = 1;
  const ObjectSection sectionsEnd = view.sectionsEnd();
  // The address of the section the last symbol lay in.
  ObjectSection addressedSection = sectionsEnd;
  std::uint64_t sectionAddress = 0;
  const bool plainFlags = survey.plainFlags;
  for (const SymbolEntry &entry : view.symbolEntries()) {
    const ObjectSymbol &symbol = entry.handle;
    ObjectSymbolFlags objectFlags = entry.flags;
    if (!plainFlags || (entry.failed & SymbolEntry::FlagsFailed)) {
      VEXA_TRY_ASSIGN(objectFlags, objectFlagsOf(entry));
    }
    if (hasFlag(objectFlags, ObjectSymbolFlags::Undefined)) {
      if (entry.failed & SymbolEntry::NameFailed)
        continue;
      if (hasFlag(objectFlags, ObjectSymbolFlags::Weak) && !entry.name.empty())
        weakExternals_.emplace(entry.name);
      noteSymbolName(symbol, entry.name, LoaderNameMap<LoadedSymbol>::hashOf(entry.name),
                     nullptr);
      continue;
    }
    VEXA_TRY_ASSIGN(ObjectSymbolKind kind, symbolKindOf(entry));
    if (entry.failed & SymbolEntry::NameFailed)
      return symbol.name().takeError();
    std::string_view name = entry.name;
    SymbolFlags flags = plainFlags ? RuntimeDyldImpl::symbolFlagsFor(entry, kind)
                                   : symbolFlagsFor(entry, kind);

    if (flags.has(SymbolFlags::Weak) || flags.has(SymbolFlags::Common)) {
      if (findSymbol(name) || !responsibility.count(name))
        continue;
      flags.clear(SymbolFlags::Weak);
      if (flags.has(SymbolFlags::Common)) {
        flags.clear(SymbolFlags::Common);
        VEXA_TRY_ASSIGN(std::uint64_t alignment, commonAlignmentOf(view, symbol, name));
        std::uint64_t size = view.symbolCommonSize(symbol);
        std::optional<std::uint64_t> end =
            checkedAdd(alignUp(commonSize, alignment), size);
        if (!end || *end > maxSectionBytes)
          return loaderError("common symbols are too large to load (symbol '" +
                             std::string(name) + "' of size " + hexText(size) +
                             ")");
        commonSize = *end;
        commonAlignment = std::max(commonAlignment, alignment);
        commons.push_back(symbol);
      }
    }

    bool absolute = hasFlag(objectFlags, ObjectSymbolFlags::Absolute) &&
                    kind != ObjectSymbolKind::File;
    if (!absolute && (kind == ObjectSymbolKind::Debug || kind == ObjectSymbolKind::File))
      continue;
    if (absolute) {
      if (entry.failed & SymbolEntry::AddressFailed)
        return symbol.address().takeError();
      if (!name.empty())
        setSymbol(name, LoadedSymbol{entry.address, absoluteSectionId, flags});
      continue;
    }
    // Where the definition lies: the symbol itself (as decoded), or the
    // symbol the format says stands in for it.
    VEXA_TRY_ASSIGN(ObjectSymbol definition, definitionOf(symbol));
    ObjectSection section = entry.section;
    std::uint64_t address = entry.address;
    if (definition != symbol) {
      VEXA_TRY_ASSIGN(section, definition.section());
      VEXA_TRY_ASSIGN(address, definition.address());
    } else if (entry.failed & SymbolEntry::SectionFailed) {
      return symbol.section().takeError();
    } else if (entry.failed & SymbolEntry::AddressFailed) {
      return symbol.address().takeError();
    }
    if (section == sectionsEnd)
      continue;
    if (section != addressedSection) {
      addressedSection = section;
      sectionAddress = view.sectionAddress(section);
    }
    std::uint64_t offset = address - sectionAddress;
    VEXA_TRY_ASSIGN(std::uint32_t id, sectionIdFor(section, sections));
    if (!name.empty()) {
      std::uint32_t hash = LoaderNameMap<LoadedSymbol>::hashOf(name);
      LoadedSymbol defined{offset, id, flags};
      setSymbol(name, hash, defined);
      noteSymbolName(symbol, name, hash, &defined);
    }
  }

  VEXA_TRY(emitCommonSymbols(commons, commonSize, commonAlignment));

  for (const auto &[relocations, target] : relocationTables_) {
    if (relocations.relocationsBegin() == relocations.relocationsEnd() &&
        !processAllSections_)
      continue;
    VEXA_TRY_ASSIGN(std::uint32_t id, sectionIdFor(target, sections));
    StubMap stubs;
    VEXA_TRY(processRelocationTable(view, relocations, id, sections, stubs));
    if (stubNotifier_)
      notifyStubs(view, id, stubs);
  }

  if (processAllSections_) {
    for (const ObjectSection &section : view.sections())
      if (!sections.count(section))
        VEXA_TRY(sectionIdFor(section, section.isText(), sections).takeError());
  }

  VEXA_TRY(finishLoad(view, sections));
  return sections;
}

ValueOrError<std::uint64_t>
RuntimeDyldImpl::commonAlignmentOf(const ObjectView &view,
                                   const ObjectSymbol &symbol,
                                   std::string_view name) const {
  std::uint64_t alignment = view.symbolAlignment(symbol);
  if (alignment == 0)
    return std::uint64_t(1);
  if (!isPowerOfTwo(alignment) || alignment > maxAlignment)
    return loaderError("common symbol '" + std::string(name) +
                       "' has an unsupported alignment (" + hexText(alignment) +
                       ")");
  return alignment;
}

void RuntimeDyldImpl::notifyStubs(const ObjectView &view, std::uint32_t sectionId,
                                  const StubMap &stubs) const {
  for (const StubMap::Entry *entry : stubs.ordered()) {
    const StubKey &key = entry->first;
    std::uint64_t offset = entry->second;
    std::string_view symbolName;
    if (key.name) {
      symbolName = key.name;
    } else {
      // The first such symbol by name, so that the answer does not depend
      // on the table's order.
      bool found = false;
      globalSymbols_.forEach([&](std::string_view name, const LoadedSymbol &symbol) {
        if (symbol.sectionId == key.sectionId && symbol.offset == key.offset &&
            (!found || name < symbolName)) {
          symbolName = name;
          found = true;
        }
      });
      if (!found)
        continue;
    }
    stubNotifier_(view.buffer().identifier, (*sectionAt_[sectionId]).name,
                  symbolName, sectionId, offset);
  }
}

ErrorValue RuntimeDyldImpl::indexRelocationSections(const ObjectView &view) {
  relocationSectionsOf_.clear();
  relocationTables_.clear();
  sectionIdByIndex_.clear();
  lastSection_ = ObjectSection();
  lastSectionId_ = absoluteSectionId;
  for (const ObjectSection &section : view.sections()) {
    VEXA_TRY_ASSIGN(ObjectSection target, section.relocatedSection());
    if (target == view.sectionsEnd())
      continue;
    relocationSectionsOf_[target.raw()].push_back(section);
    relocationTables_.emplace_back(section, target);
  }
  return ErrorValue::success();
}

ErrorValue RuntimeDyldImpl::processRelocationTable(const ObjectView &view,
                                                   const ObjectSection &table,
                                                   std::uint32_t sectionId,
                                                   SectionIdMap &sections,
                                                   StubMap &stubs) {
  ObjectRelocation position = table.relocationsBegin();
  ObjectRelocation end = table.relocationsEnd();
  relocationsEnd_ = end;
  ++tableNumber_;
  VEXA_TRY_ASSIGN(bool whole, processWholeTable(sectionId, table, view, sections, stubs));
  if (whole)
    return ErrorValue::success();
  if (!processesRelocationEntries()) {
    while (position != end) {
      VEXA_TRY_ASSIGN(position, processRelocation(sectionId, position, view, sections, stubs));
    }
    return ErrorValue::success();
  }
  RelocationEntry batch[64];
  while (position != end) {
    std::size_t count = view.readRelocations(position, end, batch);
    if (count == 0)
      return loaderError("the relocation records of section '" + section(sectionId).name +
                         "' cannot be read");
    ObjectRelocation after = view.nextRelocation(batch[count - 1].handle);
    bool endsTable = after == end;
    std::size_t done = 0;
    while (done < count) {
      VEXA_TRY_ASSIGN(std::size_t used,
                      processRelocationEntries(sectionId,
                                               std::span<const RelocationEntry>(batch + done,
                                                                                count - done),
                                               endsTable, view, sections, stubs));
      if (used == 0 || used > count - done) {
        // A record wants successors the batch did not hold: read again
        // from it, unless it already was the first of a batch.
        if (used == 0 && done > 0)
          break;
        return loaderError("the relocation records of section '" +
                           section(sectionId).name + "' cannot be processed in order");
      }
      done += used;
    }
    position = done < count ? batch[done].handle : after;
  }
  return ErrorValue::success();
}

// --- Sections --------------------------------------------------------------

std::optional<std::uint32_t> RuntimeDyldImpl::knownSectionId(const ObjectSection &section) {
  if (section == lastSection_ && lastSectionId_ != absoluteSectionId)
    return lastSectionId_;
  std::uint64_t index = section.index();
  if (index < sectionIdByIndex_.size() && sectionIdByIndex_[index] != absoluteSectionId) {
    lastSection_ = section;
    lastSectionId_ = sectionIdByIndex_[index];
    return lastSectionId_;
  }
  return std::nullopt;
}

ValueOrError<std::uint32_t>
RuntimeDyldImpl::sectionIdFor(const ObjectSection &section, bool isCode,
                              SectionIdMap &sections) {
  if (std::optional<std::uint32_t> id = knownSectionId(section))
    return *id;
  return newSectionId(section, isCode, sections);
}

ValueOrError<std::uint32_t> RuntimeDyldImpl::sectionIdFor(const ObjectSection &section,
                                                          SectionIdMap &sections) {
  if (std::optional<std::uint32_t> id = knownSectionId(section))
    return *id;
  return newSectionId(section, section.isText(), sections);
}

ValueOrError<std::uint32_t> RuntimeDyldImpl::newSectionId(const ObjectSection &section,
                                                          bool isCode,
                                                          SectionIdMap &sections) {
  auto it = sections.find(section);
  if (it != sections.end())
    return it->second;
  VEXA_TRY_ASSIGN(std::uint32_t id, emitSection(section, isCode));
  sections.emplace(section, id);
  // Positions come from the file; only a plausible one is remembered.
  std::uint64_t index = section.index();
  if (index < (std::uint64_t(1) << 20)) {
    if (index >= sectionIdByIndex_.size())
      sectionIdByIndex_.resize(std::size_t(index) + 1, absoluteSectionId);
    sectionIdByIndex_[index] = id;
  }
  return id;
}

ValueOrError<std::uint64_t>
RuntimeDyldImpl::stubBufferSize(const ObjectSection &section,
                                std::uint64_t dataSize,
                                std::uint64_t alignment) {
  if (!memory_.allowsStubs() || maxStubSize() == 0)
    return std::uint64_t(0);
  std::uint64_t total = 0;
  auto lists = relocationSectionsOf_.find(section.raw());
  if (lists != relocationSectionsOf_.end()) {
    for (const ObjectSection &relocations : lists->second) {
      if (std::optional<TableStubSpace> table = stubSpaceForTable(relocations)) {
        total += table->bytes;
        relocationsSeen_ += table->records;
        continue;
      }
      for (const RelocationEntry &entry : relocations.view()->relocationEntries(relocations)) {
        total += stubSpaceFor(entry);
        ++relocationsSeen_;
      }
    }
  }
  total += extraStubSpace(section);
  // Room to align the first stub when the data does not end aligned.
  std::uint64_t bits = dataSize | alignment;
  std::uint64_t lowest = bits & (~bits + 1);
  if (stubAlignment() > lowest)
    total += stubAlignment() - lowest;
  // Each relocation adds at most maxStubSize (bounded by the file's size),
  // so the total cannot wrap; it is checked against the limit by the caller.
  return total;
}

ValueOrError<std::uint32_t> RuntimeDyldImpl::emitSection(const ObjectSection &section,
                                                         bool isCode) {
  VEXA_TRY_ASSIGN(SectionTraits traits, sectionTraits(section));
  VEXA_TRY_ASSIGN(std::string_view name, section.name());
  std::uint64_t alignment = section.alignment();
  if (alignment == 0)
    alignment = 1;
  if (!isPowerOfTwo(alignment))
    return loaderError("section '" + std::string(name) +
                       "' has an alignment that is not a power of two (" +
                       hexText(alignment) + ")");
  if (alignment > maxAlignment)
    return loaderError("section '" + std::string(name) +
                       "' asks for a larger alignment than the loader supports (" +
                       hexText(alignment) + ")");
  bool isVirtual = section.isVirtual();
  std::uint64_t dataSize = section.size();
  if (dataSize > maxSectionBytes)
    return loaderError("section '" + std::string(name) +
                       "' is too large to load (" + hexText(dataSize) +
                       " bytes)");
  VEXA_TRY_ASSIGN(std::uint64_t stubSpace, stubBufferSize(section, dataSize, alignment));
  std::uint64_t padding = name == ".eh_frame" ? 4 : 0;

  const std::uint8_t *objectAddress = nullptr;
  if (!isVirtual && !traits.zeroFill) {
    VEXA_TRY_ASSIGN(ByteRange contents, section.contents());
    if (contents.size() != dataSize)
      return loaderError("section '" + std::string(name) +
                         "' has contents of another size than the section");
    objectAddress = contents.data();
  }
  if (stubSpace > 0) {
    alignment = std::max<std::uint64_t>(alignment, stubAlignment());
    padding += stubAlignment() - 1;
  }

  LoadedSection loaded;
  loaded.name = std::string(name);
  loaded.objectAddress = objectAddress;
  loaded.dataSize = dataSize;
  loaded.zeroFill = traits.zeroFill || isVirtual;
  loaded.size = dataSize;
  std::uint32_t id = sectionCount();
  if (traits.required || processAllSections_) {
    std::optional<std::uint64_t> allocation = checkedAdd(dataSize, padding);
    if (allocation)
      allocation = checkedAdd(*allocation, stubSpace);
    if (!allocation || *allocation > maxSectionBytes)
      return loaderError("section '" + std::string(name) +
                         "' is too large to load (" + hexText(dataSize) +
                         " bytes and " + hexText(stubSpace) + " of stubs)");
    std::uint64_t bytes = std::max<std::uint64_t>(*allocation, 1);
    std::uint8_t *memory = nullptr;
    std::uint64_t loadAddress = 0;
    if (traits.threadLocal) {
      VEXA_TRY_ASSIGN(ThreadLocalBlock block,
                      memory_.allocateThreadLocal(bytes, std::uint32_t(alignment),
                                                  id, name));
      memory = block.initializationImage;
      loadAddress = block.offset;
    } else if (isCode) {
      memory = memory_.allocateCode(bytes, std::uint32_t(alignment), id, name);
      loadAddress = std::uint64_t(reinterpret_cast<std::uintptr_t>(memory));
    } else {
      memory = memory_.allocateData(bytes, std::uint32_t(alignment), id, name,
                                    traits.readOnly);
      loadAddress = std::uint64_t(reinterpret_cast<std::uintptr_t>(memory));
    }
    if (!memory)
      return loaderError("Unable to allocate section memory!");
    // Memory comes zero-filled from the manager, so zero-fill data (which
    // may be large and is best left untouched until used), padding and the
    // stub area need no writing.
    if (objectAddress) {
      // Every byte of the data is written now: the pages it covers are
      // backed in one request rather than faulted in one by one.
      if (dataSize >= prefaultThreshold)
        sys::prefaultForWriting(memory, std::size_t(dataSize));
      std::memcpy(memory, objectAddress, std::size_t(dataSize));
    }
    if (padding > 0) {
      loaded.size = dataSize + padding;
      if (stubSpace > 0)
        loaded.size -= loaded.size % stubAlignment();
    }
    loaded.hostAddress = memory;
    loaded.allocationSize = bytes;
    loaded.loadAddress = traits.required ? loadAddress : 0;
  }
  loaded.stubOffset = loaded.size;
  appendSection(std::move(loaded));
  return id;
}

std::uint32_t RuntimeDyldImpl::appendSection(LoadedSection section) {
  sections_.push_back(std::move(section));
  sectionAt_.push_back(&sections_.back());
  return std::uint32_t(sectionAt_.size() - 1);
}

std::uint32_t RuntimeDyldImpl::addSyntheticSection(LoadedSection section) {
  return appendSection(std::move(section));
}

ErrorValue RuntimeDyldImpl::emitCommonSymbols(const std::vector<ObjectSymbol> &commons,
                                              std::uint64_t commonSize,
                                              std::uint64_t commonAlignment) {
  if (commons.empty())
    return ErrorValue::success();
  std::uint32_t id = sectionCount();
  std::uint64_t bytes = std::max<std::uint64_t>(commonSize, 1);
  // The block is aligned to the largest alignment any common symbol asks
  // for, so aligning offsets aligns addresses and every symbol fits.
  std::uint8_t *memory = memory_.allocateData(bytes, std::uint32_t(commonAlignment),
                                              id, "<common symbols>", false);
  if (!memory)
    return loaderError("Unable to allocate memory for common symbols!");
  LoadedSection block;
  block.name = "<common symbols>";
  block.hostAddress = memory;
  block.size = commonSize;
  block.loadAddress = std::uint64_t(reinterpret_cast<std::uintptr_t>(memory));
  block.stubOffset = commonSize;
  block.allocationSize = bytes;
  block.dataSize = commonSize;
  block.zeroFill = true;
  appendSection(std::move(block));

  const ObjectView &view = *commons.front().view();
  std::uint64_t offset = 0;
  for (const ObjectSymbol &symbol : commons) {
    VEXA_TRY_ASSIGN(std::string_view name, symbol.name());
    VEXA_TRY_ASSIGN(std::uint64_t alignment, commonAlignmentOf(view, symbol, name));
    offset = alignUp(offset, alignment);
    VEXA_TRY_ASSIGN(SymbolFlags flags, symbolFlagsFor(symbol));
    if (!name.empty())
      setSymbol(name, LoadedSymbol{offset, id, flags});
    offset += view.symbolCommonSize(symbol);
  }
  return ErrorValue::success();
}

// --- Reservation -----------------------------------------------------------

ErrorValue RuntimeDyldImpl::computeAndReserveSpace(const ObjectView &view) {
  struct Pool {
    std::uint64_t total = 0;
    std::uint64_t alignment = 1;
    std::vector<std::uint64_t> sizes;
  };
  Pool code, readOnly, readWrite;
  std::uint64_t gotEntries = 0;
  for (const ObjectSection &section : view.sections()) {
    for (const ObjectRelocation &relocation : view.relocations(section))
      if (needsGotEntry(relocation))
        ++gotEntries;
    VEXA_TRY_ASSIGN(SectionTraits traits, sectionTraits(section));
    if (!traits.required && !processAllSections_)
      continue;
    VEXA_TRY_ASSIGN(std::string_view name, section.name());
    std::uint64_t alignment = std::max<std::uint64_t>(section.alignment(), 1);
    if (!isPowerOfTwo(alignment) || alignment > maxAlignment)
      return loaderError("section '" + std::string(name) +
                         "' has an unsupported alignment (" + hexText(alignment) +
                         ")");
    std::uint64_t dataSize = section.size();
    VEXA_TRY_ASSIGN(std::uint64_t stubSpace, stubBufferSize(section, dataSize, alignment));
    bool ehFrame = name == ".eh_frame";
    std::uint64_t padding = (ehFrame ? 4 : 0) + (stubSpace > 0 ? stubAlignment() - 1 : 0);
    std::uint64_t size = dataSize;
    for (std::uint64_t extra : {stubSpace, padding, std::uint64_t(ehFrame ? 4 : 0)}) {
      std::optional<std::uint64_t> sum = checkedAdd(size, extra);
      if (!sum || *sum > maxSectionBytes)
        return loaderError("section '" + std::string(name) +
                           "' is too large to load (" + hexText(dataSize) +
                           " bytes)");
      size = *sum;
    }
    size = std::max<std::uint64_t>(size, 1);
    Pool *pool = section.isText() ? &code : traits.readOnly ? &readOnly : &readWrite;
    if (traits.threadLocal && pool == &readWrite)
      continue;
    pool->sizes.push_back(size);
    pool->alignment = std::max(pool->alignment, alignment);
  }
  if (gotEntrySize() != 0) {
    readWrite.sizes.push_back(gotEntrySize() * gotEntries);
    readWrite.alignment = std::max(readWrite.alignment, gotEntrySize());
  }
  std::uint64_t commonSize = 0;
  std::uint64_t commonAlignment = 1;
  bool anyCommon = false;
  for (const ObjectSymbol &symbol : view.symbols()) {
    VEXA_TRY_ASSIGN(ObjectSymbolFlags flags, symbol.flags());
    if (!hasFlag(flags, ObjectSymbolFlags::Common))
      continue;
    VEXA_TRY_ASSIGN(std::string_view name, symbol.name());
    VEXA_TRY_ASSIGN(std::uint64_t alignment, commonAlignmentOf(view, symbol, name));
    std::optional<std::uint64_t> end =
        checkedAdd(alignUp(commonSize, alignment), view.symbolCommonSize(symbol));
    if (!end || *end > maxSectionBytes)
      return loaderError("common symbols are too large to load");
    commonSize = *end;
    commonAlignment = std::max(commonAlignment, alignment);
    anyCommon = true;
  }
  if (anyCommon) {
    readWrite.sizes.push_back(std::max<std::uint64_t>(commonSize, 1));
    readWrite.alignment = std::max(readWrite.alignment, commonAlignment);
  }
  for (Pool *pool : {&code, &readOnly, &readWrite}) {
    for (std::uint64_t size : pool->sizes) {
      std::optional<std::uint64_t> sum = checkedAdd(pool->total, alignUp(size, pool->alignment));
      if (!sum)
        return loaderError("the object is too large to load");
      pool->total = *sum;
    }
  }
  return memory_.reserveSpace(code.total, std::uint32_t(code.alignment),
                              readOnly.total, std::uint32_t(readOnly.alignment),
                              readWrite.total, std::uint32_t(readWrite.alignment));
}

// --- Recording relocations -------------------------------------------------

void RuntimeDyldImpl::addSymbolRelocation(PendingRelocation relocation,
                                          std::string_view name) {
  if (const LoadedSymbol *symbol = findSymbol(name)) {
    relocation.addend += std::int64_t(symbol->offset);
    addSectionRelocation(relocation, symbol->sectionId);
    return;
  }
  addExternalRelocation(externalIndex(name), relocation);
}

std::uint32_t RuntimeDyldImpl::externalIndex(std::string_view name, std::uint32_t hash) {
  auto [index, inserted] =
      externalIndex_.insertHashed(name, hash, std::uint32_t(externalNames_.size()));
  if (inserted) {
    externalNames_.push_back(name);
    if (!name.empty()) {
      lookupList_.push_back(name);
      lookupIndex_.push_back(*index);
      lookupHashes_.push_back(hash);
    }
  }
  return *index;
}

// --- Resolution ------------------------------------------------------------

ErrorValue RuntimeDyldImpl::applyStoredRelocations(std::span<const StoredRelocation> block,
                                                   std::span<const std::uint64_t> values,
                                                   std::span<const std::uint8_t> leftOut) {
  for (const StoredRelocation &stored : block) {
    if (skipsStored(stored, leftOut))
      continue;
    VEXA_TRY(applyRelocation(stored.relocation(), storedValue(stored, values)));
  }
  return ErrorValue::success();
}

ErrorValue RuntimeDyldImpl::applyOne(const StoredRelocation &stored, std::uint64_t value,
                                     std::string_view name) {
  if (stored.sectionId != absoluteSectionId &&
      (stored.sectionId >= sectionAt_.size() || !(*sectionAt_[stored.sectionId]).isLoaded()))
    return ErrorValue::success();
  if (ErrorValue error = applyRelocation(stored.relocation(), value)) [[unlikely]] {
    if (name.empty())
      return error;
    return loaderError(describeError(std::move(error)) + " against symbol '" +
                       std::string(name) + "'");
  }
  return ErrorValue::success();
}

ErrorValue RuntimeDyldImpl::resolveRelocations(const LoaderSymbolMap &answer) {
  std::vector<ResolvedSymbol> answers(lookupList_.size());
  for (std::size_t i = 0; i < lookupList_.size(); ++i)
    if (auto found = answer.find(lookupList_[i]); found != answer.end())
      answers[i] = found->second;
  return resolveRelocations(std::span<const ResolvedSymbol>(answers));
}

// The value of every name comes first: its definition in this object, else
// the resolver's answer. External relocations are then applied in the order
// they were recorded. Should anything fail, the failure reported is the one
// met by applying the names in alphabetical order, each name's relocations
// in their order, as if each name kept a list of its own: the first name
// that cannot be resolved, or the first relocation that cannot be written.
ErrorValue RuntimeDyldImpl::resolveRelocations(std::span<const ResolvedSymbol> answers) {
  std::vector<std::uint64_t> values(externalNames_.size(), 0);
  std::vector<NameState> states(externalNames_.size(), NameState::Resolved);
  bool unresolved = false;
  for (std::size_t i = 0; i < lookupList_.size(); ++i) {
    std::uint32_t index = lookupIndex_[i];
    std::uint64_t address = 0;
    SymbolFlags flags;
    if (const LoadedSymbol *symbol = findSymbol(lookupList_[i], lookupHashes_[i])) {
      address = sectionLoadAddress(symbol->sectionId) + symbol->offset;
      flags = symbol->flags;
    } else if (i < answers.size()) {
      address = answers[i].address;
      flags = answers[i].flags;
    }
    // A weak reference nobody defines takes the address 0, as a linker
    // gives it.
    if (address == 0 && !resolver_.allowsZeroAddress() &&
        !weakExternals_.count(lookupList_[i])) {
      states[index] = NameState::Unresolved;
      unresolved = true;
    } else if (address == UINT64_MAX) {
      // The client handles this name itself: its relocations stay as they
      // are.
      states[index] = NameState::LeftAlone;
    } else {
      values[index] = adjustAddressForFlags(address, flags);
    }
  }
  bool failed = unresolved;
  if (!failed) {
    std::vector<std::uint8_t> leftOut(states.size());
    for (std::size_t i = 0; i < states.size(); ++i)
      leftOut[i] = states[i] != NameState::Resolved;
    ErrorValue error = applyStoredList(externalRelocations_, values, leftOut);
    if (error) {
      discardError(std::move(error));
      failed = true;
    }
  }
  if (failed) {
    // Applied again in the order that decides which failure is reported;
    // the memory is discarded either way.
    return applyExternalInOrder(values, states);
  }
  externalRelocations_.clear();
  std::vector<std::uint64_t> loadAddresses(sectionAt_.size());
  for (std::size_t id = 0; id < loadAddresses.size(); ++id)
    loadAddresses[id] = sectionAt_[id]->loadAddress;
  VEXA_TRY(applyStoredList(sectionRelocations_, loadAddresses, {}));
  sectionRelocations_.clear();
  return ErrorValue::success();
}

ErrorValue RuntimeDyldImpl::applyExternalInOrder(const std::vector<std::uint64_t> &values,
                                                 const std::vector<NameState> &states) {
  // Each name's relocations, by a stable counting sort of the records.
  std::vector<std::size_t> start(externalNames_.size() + 1, 0);
  discardError(externalRelocations_.forEach([&](const StoredRelocation &external) {
    ++start[external.target + 1];
    return ErrorValue::success();
  }));
  for (std::size_t i = 1; i < start.size(); ++i)
    start[i] += start[i - 1];
  std::vector<StoredRelocation> byName(externalRelocations_.size());
  std::vector<std::size_t> next(start.begin(), start.end() - 1);
  discardError(externalRelocations_.forEach([&](const StoredRelocation &external) {
    byName[next[external.target]++] = external;
    return ErrorValue::success();
  }));

  std::vector<std::uint32_t> order(externalNames_.size());
  for (std::uint32_t i = 0; i < order.size(); ++i)
    order[i] = i;
  std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
    return externalNames_[a] < externalNames_[b];
  });
  for (std::uint32_t index : order) {
    std::string_view name = externalNames_[index];
    if (start[index] == start[index + 1])
      continue;
    if (states[index] == NameState::Unresolved)
      return loaderError("Program used external function '" + std::string(name) +
                         "' which could not be resolved!");
    if (states[index] == NameState::LeftAlone)
      continue;
    for (std::size_t at = start[index]; at < start[index + 1]; ++at)
      VEXA_TRY(applyOne(byName[at], values[index], name));
  }
  return loaderError("the external relocations failed, but not when applied again");
}

// --- Checked places and writes ---------------------------------------------

std::string RuntimeDyldImpl::describe(std::uint32_t sectionId, std::uint64_t offset,
                                      std::uint32_t type) const {
  std::string text = "relocation " + relocationTypeName(type) + " at offset " +
                     hexText(offset);
  if (sectionId < sectionAt_.size())
    text += " of section '" + (*sectionAt_[sectionId]).name + "'";
  return text;
}

std::string RuntimeDyldImpl::describe(const PendingRelocation &relocation) const {
  return describe(relocation.sectionId, relocation.offset, relocation.type);
}

ErrorValue RuntimeDyldImpl::placeError(const PendingRelocation &relocation,
                                       unsigned width) const {
  if (relocation.sectionId >= sectionAt_.size() ||
      !(*sectionAt_[relocation.sectionId]).isLoaded())
    return loaderError(describe(relocation) + " patches no loaded section");
  const LoadedSection &target = (*sectionAt_[relocation.sectionId]);
  (void)width;
  return loaderError(describe(relocation) + " lies outside the section (" +
                     hexText(target.allocationSize) + " bytes)");
}

ErrorValue RuntimeDyldImpl::objectPlaceError(std::uint32_t sectionId, std::uint64_t offset,
                                             unsigned width, std::uint32_t type) const {
  (void)width;
  if (sectionId >= sectionAt_.size())
    return loaderError(describe(sectionId, offset, type) + " patches no section");
  const LoadedSection &target = (*sectionAt_[sectionId]);
  if (target.zeroFill || !target.objectAddress)
    return loaderError(describe(sectionId, offset, type) +
                       " patches a section without contents");
  return loaderError(describe(sectionId, offset, type) +
                     " lies outside the section (" + hexText(target.dataSize) +
                     " bytes)");
}

ValueOrError<std::uint8_t *>
RuntimeDyldImpl::loadedBytes(std::uint32_t sectionId, std::uint64_t offset,
                             std::uint64_t length) const {
  if (sectionId >= sectionAt_.size() || !(*sectionAt_[sectionId]).isLoaded())
    return loaderError("no loaded section with id " + std::to_string(sectionId));
  const LoadedSection &target = (*sectionAt_[sectionId]);
  if (!rangeFits(target.size, offset, length))
    return loaderError("bytes " + hexText(offset) + " to " +
                       hexText(offset + length) + " lie outside section '" +
                       target.name + "'");
  return target.hostAddress + offset;
}

ErrorValue RuntimeDyldImpl::overflow(const PendingRelocation &relocation,
                                     unsigned width, std::int64_t value,
                                     bool showSigned) const {
  std::string shown = showSigned && value < 0
                          ? "-" + hexText(0 - std::uint64_t(value))
                          : hexText(std::uint64_t(value));
  std::string bits;
  StringOutputStream(bits) << width * 8;
  return loaderError(describe(relocation) + ": value " + shown +
                     " does not fit in " + bits + " bits");
}

ErrorValue RuntimeDyldImpl::unsupportedRelocation(const PendingRelocation &relocation) const {
  (void)relocation;
  return loaderError("Relocation type not implemented yet!");
}

ValueOrError<std::uint64_t> RuntimeDyldImpl::reserveStubSpace(std::uint32_t sectionId,
                                                              std::uint64_t size,
                                                              std::uint64_t alignment) {
  if (sectionId >= sectionAt_.size() || !(*sectionAt_[sectionId]).isLoaded())
    return loaderError("no stub can be placed in a section that was not loaded");
  LoadedSection &target = (*sectionAt_[sectionId]);
  std::uint64_t at = alignUp(target.stubOffset, std::max<std::uint64_t>(alignment, 1));
  if (!rangeFits(target.allocationSize, at, size))
    return loaderError("no room left for a stub in section '" + target.name + "'");
  target.stubOffset = at + size;
  ++stubCount_;
  return at;
}

// --- Stubs and target byte order -------------------------------------------

std::uint8_t *RuntimeDyldImpl::writeStub(std::uint8_t *at, unsigned) const {
  switch (arch_) {
  case ArchKind::X86_64:
    at[0] = 0xFF; // jmp *disp32(%rip)
    at[1] = 0x25;
    return at;
  case ArchKind::I386:
    at[0] = 0xE9; // jmp rel32
    return at;
  case ArchKind::Aarch64:
  case ArchKind::Aarch64Be:
  case ArchKind::Aarch64_32: {
    // movz/movk x16 with the four 16-bit pieces of the target, then br x16.
    // Instructions are little-endian in either byte order.
    static constexpr std::uint32_t words[] = {0xD2E00010, 0xF2C00010, 0xF2A00010,
                                              0xF2800010, 0xD61F0200};
    for (unsigned i = 0; i < 5; ++i)
      for (unsigned b = 0; b < 4; ++b)
        at[4 * i + b] = std::uint8_t(words[i] >> (8 * b));
    return at;
  }
  case ArchKind::Arm:
  case ArchKind::Armeb:
  case ArchKind::Thumb:
  case ArchKind::Thumbeb:
    writeTargetBytes(0xE51FF004, at, 4); // ldr pc, [pc, #-4]
    return at + 4;
  default:
    return at;
  }
}

std::uint64_t RuntimeDyldImpl::readTargetBytesInOrder(const std::uint8_t *at,
                                                      unsigned n) const {
  std::uint64_t value = 0;
  for (unsigned i = 0; i < n; ++i) {
    unsigned shift = littleEndian_ ? 8 * i : 8 * (n - 1 - i);
    value |= std::uint64_t(at[i]) << shift;
  }
  return value;
}

void RuntimeDyldImpl::writeTargetBytesInOrder(std::uint64_t value, std::uint8_t *at,
                                              unsigned n) const {
  for (unsigned i = 0; i < n; ++i) {
    unsigned shift = littleEndian_ ? 8 * i : 8 * (n - 1 - i);
    at[i] = std::uint8_t(value >> shift);
  }
}

} // namespace vexa

namespace vexa::loader_detail {

std::string hexText(std::uint64_t value) {
  std::string text;
  StringOutputStream(text).writeHex(value, HexStyle::PrefixLower);
  return text;
}

} // namespace vexa::loader_detail
