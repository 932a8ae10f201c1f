// COFF loading for x86-64.
//
// The ABI in brief. Addends live in the place: 4 bytes for the 32-bit
// types, 8 for ADDR64. Code reaches everything through 32-bit fields:
// REL32 is pc-relative to the end of the field, and REL32_1 ... REL32_5
// to 1 ... 5 bytes further on, where an immediate operand follows the
// field. ADDR32NB is image-relative: an unsigned 32-bit offset from the
// image base, which for loaded code is the lowest address of the object's
// sections; the function table (".pdata") and the unwind data (".xdata")
// speak only in such offsets. SECREL is an offset within the target's
// section and SECTION its section number (debug data uses both; debug data
// is never loaded).
//
// Nothing guarantees that the program's functions lie within 2 GiB of
// loaded code, so a call or jump to a function outside the object goes
// through a 14-byte stub in the calling section's stub area,
//   FF 25 00 00 00 00   jmp *0(%rip)
//   <8-byte address>    written by an ADDR64 at finalization,
// and a handler that unwind data names (an ADDR32NB to an outside
// function) through such a stub in a code section of the object, since the
// operating system will run it. Only code reaching functions gets stubs:
// the operand of a call or jump, or the address of a function that code
// takes (GCC passes destructors to the C++ runtime that way; the stub works
// wherever the function is only called). A REL32 that a load or a store
// uses must reach the data itself, so it is resolved directly and fails the
// load when out of reach (compilers reach outside data through "__imp_"
// pointers or ".refptr" cells, which any distance suits, except for C++
// type information). Every 32-bit result is range checked; nothing is
// truncated.
//
// Relocations are all applied at finalization, once every section has its
// address: the image base is the lowest of them, so no section recorded
// later can lie below it.
//
// Unwind data: every ".pdata" section (".pdata", and the ".pdata$name" and
// ".pdata.name" sections of COMDAT and split functions) goes, as one sorted
// table, to the memory manager's function-table registration. Records that
// do not describe code of this object are left out, so the system unwinder
// never reads outside the loaded sections.
#include "loader/CoffLoaderInternal.h"

#include "support/SmallVector.h"

#include <algorithm>
#include <cstring>

namespace vexa {

using namespace loader_detail;

namespace {

enum : std::uint32_t {
  IMAGE_REL_AMD64_ABSOLUTE = 0,
  IMAGE_REL_AMD64_ADDR64 = 1,
  IMAGE_REL_AMD64_ADDR32 = 2,
  IMAGE_REL_AMD64_ADDR32NB = 3,
  IMAGE_REL_AMD64_REL32 = 4,
  IMAGE_REL_AMD64_REL32_5 = 9,
  IMAGE_REL_AMD64_SECTION = 10,
  IMAGE_REL_AMD64_SECREL = 11,
};

constexpr std::uint32_t stubSize = 14;
// A slot is 8 bytes, plus up to 7 of alignment.
constexpr std::uint32_t importSlotSpace = 15;
constexpr std::uint8_t ExternalStorageClass = 2;

bool isRel32Family(std::uint32_t type) {
  return type >= IMAGE_REL_AMD64_REL32 && type <= IMAGE_REL_AMD64_REL32_5;
}

bool isUnwindSectionName(std::string_view name) {
  return name == ".pdata" || name.substr(0, 7) == ".pdata$" || name.substr(0, 7) == ".pdata.";
}

class CoffX64Loader final : public CoffLoader {
public:
  CoffX64Loader(LoaderMemoryManager &memory, LoaderSymbolResolver &resolver)
      : CoffLoader(memory, resolver, 8, IMAGE_REL_AMD64_ADDR64) {}

  std::uint32_t maxStubSize() const override { return stubSize; }
  std::uint32_t stubAlignment() const override { return 1; }
  std::uint64_t stubSpaceFor(const ObjectRelocation &relocation) const override;
  std::uint64_t extraStubSpace(const ObjectSection &section) const override;
  ErrorValue prepareLoad(const ObjectView &view) override;
  ValueOrError<ObjectRelocation>
  processRelocation(std::uint32_t sectionId, ObjectRelocation position,
                    const ObjectView &view, SectionIdMap &sections,
                    StubMap &stubs) override;
  ErrorValue applyRelocation(const PendingRelocation &relocation,
                             std::uint64_t value) override;
  ErrorValue finishLoad(const ObjectView &view, SectionIdMap &sections) override;
  void registerUnwindInfo() override;

  std::uint64_t imageBase() const { return imageBase_; }

protected:
  std::optional<unsigned> placeWidth(std::uint32_t type) const override;

private:
  // Whether the 32-bit field at `offset` of a code section is the operand
  // of a call, a jump or a conditional jump (the only uses of a REL32 that
  // a stub may stand between).
  bool isBranchOperand(std::uint32_t sectionId, std::uint64_t offset) const;
  // A stub for an outside name in the stub area of `stubSection`; answers
  // its offset there. Its last 8 bytes receive the name's address.
  ValueOrError<std::uint64_t> stubFor(std::uint32_t stubSection, std::string_view name);
  // Whether a function-table record describes code of this object and its
  // unwind data lies inside a loaded section.
  bool isValidFunctionRecord(const std::uint8_t *record) const;
  // Whether a relocation's symbol is one the object may not define: no
  // section, or a global symbol of a COMDAT section, whose copy in this
  // object may be left out for another's (the name may still turn out to
  // be defined here; this only sizes). A symbol that cannot be read counts
  // as defined here.
  bool mayBeOutside(const ObjectRelocation &relocation, bool &imported) const;
  // Whether [address, address + length) lies inside one loaded section.
  bool loadedRange(std::uint64_t address, std::uint64_t length) const;
  // The loaded sections' ids by load address, for loadedRange.
  std::vector<std::uint32_t> byAddress_;

  SmallVector<std::uint32_t, 2> unregisteredUnwindSections_;
  SmallVector<std::uint32_t, 2> registeredUnwindSections_;
  std::uint64_t imageBase_ = 0;
  // The code section whose stub area holds the stubs of unwind handlers
  // (the first loaded code section), and how many it needs.
  std::optional<ObjectSection> handlerStubSection_;
  std::uint64_t handlerStubCount_ = 0;
};

std::optional<unsigned> CoffX64Loader::placeWidth(std::uint32_t type) const {
  switch (type) {
  case IMAGE_REL_AMD64_ABSOLUTE:
    return 0;
  case IMAGE_REL_AMD64_ADDR64:
    return 8;
  case IMAGE_REL_AMD64_SECTION:
    return 2;
  case IMAGE_REL_AMD64_ADDR32:
  case IMAGE_REL_AMD64_ADDR32NB:
  case IMAGE_REL_AMD64_SECREL:
    return 4;
  default:
    if (isRel32Family(type))
      return 4;
    return std::nullopt;
  }
}

bool CoffX64Loader::mayBeOutside(const ObjectRelocation &relocation, bool &imported) const {
  imported = false;
  const ObjectView &view = *relocation.view();
  ObjectSymbol symbol = relocation.symbol();
  if (symbol == view.symbolsEnd())
    return false;
  ValueOrError<CoffSymbolFacts> facts = symbolFacts(view, symbol);
  if (!facts) {
    discardError(facts.takeError());
    return false;
  }
  if (isImportName(facts->name)) {
    imported = true;
    return true;
  }
  if (!facts->sectionRead)
    return false;
  if (facts->section == view.sectionsEnd())
    return true;
  return facts->storageClass == ExternalStorageClass && facts->comdat;
}

std::uint64_t CoffX64Loader::stubSpaceFor(const ObjectRelocation &relocation) const {
  std::uint32_t type = std::uint32_t(relocation.type());
  bool imported = false;
  if (!mayBeOutside(relocation, imported))
    return 0;
  if (imported)
    return importSlotSpace;
  return isRel32Family(type) ? stubSize : 0;
}

std::uint64_t CoffX64Loader::extraStubSpace(const ObjectSection &section) const {
  if (handlerStubSection_ && *handlerStubSection_ == section)
    return handlerStubCount_ * stubSize;
  return 0;
}

ErrorValue CoffX64Loader::prepareLoad(const ObjectView &view) {
  handlerStubSection_.reset();
  handlerStubCount_ = 0;
  for (const ObjectSection &section : view.sections()) {
    VEXA_TRY_ASSIGN(SectionTraits traits, sectionTraits(section));
    if (!traits.required)
      continue;
    if (!handlerStubSection_ && section.isText())
      handlerStubSection_ = section;
    for (const ObjectRelocation &relocation : view.relocations(section)) {
      bool imported = false;
      if (relocation.type() == IMAGE_REL_AMD64_ADDR32NB &&
          mayBeOutside(relocation, imported) && !imported)
        ++handlerStubCount_;
    }
  }
  return ErrorValue::success();
}

bool CoffX64Loader::isBranchOperand(std::uint32_t sectionId, std::uint64_t offset) const {
  const LoadedSection &code = section(sectionId);
  const std::uint8_t *bytes = code.objectAddress;
  if (!bytes || offset > code.dataSize)
    return false;
  // A rip-relative memory operand is preceded by its ModRM byte (00 reg 101),
  // never by these opcodes.
  if (offset >= 1 && (bytes[offset - 1] == 0xE8 || bytes[offset - 1] == 0xE9))
    return true; // call rel32, jmp rel32
  return offset >= 2 && bytes[offset - 2] == 0x0F && (bytes[offset - 1] & 0xF0) == 0x80;
}

ValueOrError<std::uint64_t> CoffX64Loader::stubFor(std::uint32_t stubSection,
                                                   std::string_view name) {
  VEXA_TRY_ASSIGN(std::uint64_t stub, reserveStubSpace(stubSection, stubSize, 1));
  writeStub(section(stubSection).hostAddress + stub);
  PendingRelocation target(stubSection, stub + 6, IMAGE_REL_AMD64_ADDR64, 0);
  target.size = 3;
  // An outside name (targetOf found no definition of it): its list at once.
  addExternalRelocation(externalIndex(name), target);
  return stub;
}

ValueOrError<ObjectRelocation>
CoffX64Loader::processRelocation(std::uint32_t sectionId, ObjectRelocation position,
                                 const ObjectView &view, SectionIdMap &sections,
                                 StubMap &stubs) {
  ObjectRelocation next = position.next();
  CoffRelocationRecord record;
  CoffTarget target;
  VEXA_TRY_ASSIGN(bool patched,
                  startRecord(sectionId, position, view, sections, stubs, false, record, target));
  if (!patched)
    return next;

  std::uint32_t type = record.type;
  std::uint64_t offset = record.offset;

  // The addend in the place. The 32-bit pc-relative and image-relative
  // ones are signed displacements (a reference just before its target
  // holds a negative one).
  std::int64_t addend = 0;
  unsigned width = *placeWidth(type);
  VEXA_TRY_ASSIGN(std::uint64_t place, readObjectPlace(sectionId, offset, width, type));
  switch (type) {
  case IMAGE_REL_AMD64_ADDR64:
    addend = std::int64_t(place);
    break;
  case IMAGE_REL_AMD64_ADDR32:
  case IMAGE_REL_AMD64_SECREL:
    addend = std::int64_t(place);
    break;
  case IMAGE_REL_AMD64_SECTION:
    break;
  default: // ADDR32NB, REL32 ... REL32_5
    addend = std::int32_t(std::uint32_t(place));
    break;
  }

  PendingRelocation relocation(sectionId, offset, type, addend);
  relocation.size = width == 8 ? 3 : width == 2 ? 1 : 2;
  if (!target.external) {
    if (type == IMAGE_REL_AMD64_SECTION)
      relocation.setSections(target.sectionId, 0);
    relocation.addend += std::int64_t(target.offset);
    addSectionRelocation(relocation, target.sectionId);
    return next;
  }

  if (type == IMAGE_REL_AMD64_SECTION)
    return outsideObjectError(record, target.name);
  bool canStub = memory_.allowsStubs();
  // A branch, or the address of a function taken by code (a stub serves as
  // the function wherever it is only called through).
  if (canStub && type == IMAGE_REL_AMD64_REL32 && isCodeSection(sectionId, sections) &&
      (isBranchOperand(sectionId, offset) || target.function)) {
    StubKey key{sectionId, offset, addend, target.name.data(), false};
    std::uint64_t stub;
    if (auto found = stubs.find(key); found != stubs.end()) {
      stub = found->second;
    } else {
      VEXA_TRY_ASSIGN(stub, stubFor(sectionId, target.name));
      stubs.emplace(key, stub);
    }
    // The branch reaches the stub, at finalization like everything else.
    relocation.addend += std::int64_t(stub);
    addSectionRelocation(relocation, sectionId);
    return next;
  }
  if (canStub && type == IMAGE_REL_AMD64_ADDR32NB && handlerStubSection_) {
    VEXA_TRY_ASSIGN(std::uint32_t code,
                    sectionIdFor(*handlerStubSection_, true, sections));
    VEXA_TRY_ASSIGN(std::uint64_t stub, stubFor(code, target.name));
    relocation.addend += std::int64_t(stub);
    addSectionRelocation(relocation, code);
    return next;
  }
  // Data and address references reach the name itself (its list at once:
  // targetOf found no definition of it).
  addExternalRelocation(externalIndex(target.name), relocation);
  return next;
}

ErrorValue CoffX64Loader::applyRelocation(const PendingRelocation &relocation,
                                          std::uint64_t value) {
  std::uint64_t sum = value + std::uint64_t(relocation.addend); // S + A
  switch (relocation.type) {
  case IMAGE_REL_AMD64_ABSOLUTE:
    return ErrorValue::success();
  case IMAGE_REL_AMD64_ADDR64:
    return writePlain(relocation, 8, sum);
  case IMAGE_REL_AMD64_ADDR32:
    return writeUnsigned(relocation, 4, sum);
  case IMAGE_REL_AMD64_ADDR32NB: {
    // S + A - image base, which must lie within 4 GiB above the base.
    // Addresses are far below 2^63, so the signed sums cannot wrap.
    if (value > UINT64_MAX / 2 || imageBase_ > UINT64_MAX / 2)
      return loaderError("IMAGE_REL_AMD64_ADDR32NB relocation requires an ordered "
                         "section layout");
    std::int64_t offset = std::int64_t(value) - std::int64_t(imageBase_);
    if (relocation.addend > 0 && offset > INT64_MAX - relocation.addend)
      offset = -1;
    else
      offset += relocation.addend;
    if (offset < 0 || offset > 0xFFFFFFFF)
      return loaderError("IMAGE_REL_AMD64_ADDR32NB relocation requires an ordered "
                         "section layout");
    return writePlain(relocation, 4, std::uint64_t(offset));
  }
  case IMAGE_REL_AMD64_SECREL:
    // The target's offset within its section: the addend alone.
    return writeUnsigned(relocation, 4, std::uint64_t(relocation.addend));
  case IMAGE_REL_AMD64_SECTION:
    return writeUnsigned(relocation, 2, relocation.sectionA());
  default:
    if (isRel32Family(relocation.type)) {
      // Relative to the end of the field and the T - 4 immediate bytes
      // after it.
      std::uint64_t next = placeAddress(relocation) + relocation.type;
      return writeSigned(relocation, 4, std::int64_t(sum - next));
    }
    return unsupportedRelocation(relocation);
  }
}

ErrorValue CoffX64Loader::finishLoad(const ObjectView &, SectionIdMap &sections) {
  for (const auto &[handle, id] : sections) {
    VEXA_TRY_ASSIGN(std::string_view name, handle.name());
    if (isUnwindSectionName(name) && section(id).isLoaded())
      unregisteredUnwindSections_.push_back(id);
  }
  // Every section has its address now; none can come in below the base.
  imageBase_ = UINT64_MAX;
  for (std::uint32_t id = 0; id < sectionCount(); ++id)
    if (std::uint64_t address = section(id).loadAddress; address != 0)
      imageBase_ = std::min(imageBase_, address);
  return ErrorValue::success();
}

bool CoffX64Loader::loadedRange(std::uint64_t address, std::uint64_t length) const {
  // The section starting last at or below the address holds the range when
  // any does (allocations do not overlap); otherwise every section is
  // asked, so that a manager whose blocks overlap is answered as before.
  auto after = std::upper_bound(byAddress_.begin(), byAddress_.end(), address,
                                [this](std::uint64_t at, std::uint32_t id) {
                                  return at < section(id).loadAddress;
                                });
  if (after != byAddress_.begin()) {
    const LoadedSection &candidate = section(*(after - 1));
    if (rangeFits(candidate.allocationSize, address - candidate.loadAddress, length))
      return true;
  }
  for (std::uint32_t id = 0; id < sectionCount(); ++id) {
    const LoadedSection &candidate = section(id);
    if (candidate.isLoaded() && address >= candidate.loadAddress &&
        rangeFits(candidate.allocationSize, address - candidate.loadAddress, length))
      return true;
  }
  return false;
}

bool CoffX64Loader::isValidFunctionRecord(const std::uint8_t *record) const {
  std::uint64_t begin = readTargetBytes(record, 4);
  std::uint64_t end = readTargetBytes(record + 4, 4);
  std::uint64_t unwind = readTargetBytes(record + 8, 4);
  if (begin >= end || !loadedRange(imageBase_ + begin, end - begin))
    return false;
  // The fixed part of the unwind data: a 4-byte header, then the unwind
  // codes (2 bytes each, an even count), then a handler address or a
  // chained record.
  if (!loadedRange(imageBase_ + unwind, 4))
    return false;
  const std::uint8_t *info =
      reinterpret_cast<const std::uint8_t *>(std::uintptr_t(imageBase_ + unwind));
  std::uint64_t codes = (std::uint64_t(info[2]) + 1) & ~std::uint64_t(1);
  unsigned flags = info[0] >> 3;
  std::uint64_t tail = (flags & 0x4) ? 12 : (flags & 0x3) ? 4 : 0;
  return loadedRange(imageBase_ + unwind, 4 + 2 * codes + tail);
}

void CoffX64Loader::registerUnwindInfo() {
  byAddress_.clear();
  for (std::uint32_t id = 0; id < sectionCount(); ++id)
    if (section(id).isLoaded())
      byAddress_.push_back(id);
  std::sort(byAddress_.begin(), byAddress_.end(), [this](std::uint32_t a, std::uint32_t b) {
    return section(a).loadAddress < section(b).loadAddress;
  });
  std::vector<std::uint8_t> table;
  for (std::uint32_t id : unregisteredUnwindSections_) {
    const LoadedSection &records = section(id);
    for (std::uint64_t at = 0; at + 12 <= records.dataSize; at += 12) {
      const std::uint8_t *record = records.hostAddress + at;
      if (isValidFunctionRecord(record))
        table.insert(table.end(), record, record + 12);
    }
    registeredUnwindSections_.push_back(id);
  }
  unregisteredUnwindSections_.clear();
  if (!table.empty())
    memory_.registerFunctionTable(table.data(), table.size(), imageBase_);
}

} // namespace

std::unique_ptr<RuntimeDyldImpl> createCoffX86_64Loader(LoaderMemoryManager &memory,
                                                        LoaderSymbolResolver &resolver) {
  return std::make_unique<CoffX64Loader>(memory, resolver);
}

} // namespace vexa
