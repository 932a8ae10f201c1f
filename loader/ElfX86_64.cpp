// ELF loading for x86-64.
//
// The ABI in brief. Relocations carry explicit addends (SHT_RELA); the place
// holds zero. Code reaches everything it does not own through 32-bit fields:
// pc-relative ones (PC32, PLT32, GOTPCREL and its relaxable forms X and
// REX_X) must land within +-2 GiB of the place, absolute ones (32, 32S) of
// non-PIC code below 2 GiB (32 zero-extends, 32S sign-extends). A call to a
// function outside the object (PLT32) goes through a 6-byte stub after the
// section's data, `jmp *slot(%rip)`, whose slot is a GOT entry holding the
// full 64-bit address, so the callee may be anywhere. Data outside the
// object is reached through GOT entries (GOTPCREL) in PIC code, but PIE code
// (the compiler's default) reads it pc-relative (PC32) as if the linker
// would copy it next to the program; that works only when this object's
// memory lands within 2 GiB of the variable, and fails its range check
// otherwise. The large code model makes everything 64-bit and relative to
// the GOT: GOTPC64 finds the GOT, GOTOFF64 and PLTOFF64 are offsets from
// it, GOT64 is a GOT entry's offset.
//
// x86-64 does not share GOT entries: each GOTPCREL reference gets its own.
//
// Thread-local storage: the compiler emits the general and local dynamic
// models (a call to __tls_get_addr) and initial exec (a GOT-held offset
// from %fs). A loaded object forms part of the program's own static TLS
// image as far as the code is concerned, so those sequences are rewritten
// byte-exact into the local-exec forms with a 32-bit thread-pointer offset
// (TPOFF32). Whether a thread-pointer offset can be had at all is the memory
// manager's business (allocateThreadLocal).
//
// Objects holding 32-bit absolute addresses of their own sections
// (-fno-pic, small code model) ask the memory manager for memory below
// 2 GiB before anything is placed.
#include "loader/ElfLoaderInternal.h"

#include <algorithm>
#include <cstring>
#include <unordered_map>

namespace vexa {

using namespace loader_detail;

namespace {

enum : std::uint32_t {
  R_X86_64_NONE = 0,
  R_X86_64_64 = 1,
  R_X86_64_PC32 = 2,
  R_X86_64_GOT32 = 3,
  R_X86_64_PLT32 = 4,
  R_X86_64_GOTPCREL = 9,
  R_X86_64_32 = 10,
  R_X86_64_32S = 11,
  R_X86_64_16 = 12,
  R_X86_64_PC16 = 13,
  R_X86_64_8 = 14,
  R_X86_64_PC8 = 15,
  R_X86_64_DTPMOD64 = 16,
  R_X86_64_DTPOFF64 = 17,
  R_X86_64_TPOFF64 = 18,
  R_X86_64_TLSGD = 19,
  R_X86_64_TLSLD = 20,
  R_X86_64_DTPOFF32 = 21,
  R_X86_64_GOTTPOFF = 22,
  R_X86_64_TPOFF32 = 23,
  R_X86_64_PC64 = 24,
  R_X86_64_GOTOFF64 = 25,
  R_X86_64_GOTPC32 = 26,
  R_X86_64_GOT64 = 27,
  R_X86_64_GOTPCREL64 = 28,
  R_X86_64_GOTPC64 = 29,
  R_X86_64_GOTPLT64 = 30,
  R_X86_64_PLTOFF64 = 31,
  R_X86_64_SIZE32 = 32,
  R_X86_64_SIZE64 = 33,
  R_X86_64_GOTPC32_TLSDESC = 34,
  R_X86_64_GOTPCRELX = 41,
  R_X86_64_REX_GOTPCRELX = 42,
};

using Bytes = std::initializer_list<std::uint8_t>;

// The rewrites of the thread-local access sequences. Each replacement has
// the length of the sequence it replaces; `start` is how far before the
// relocation's place the sequence begins.
struct TlsRewrite {
  std::uint32_t start;
  Bytes expected;
  Bytes replacement;
};

// movq %fs:0, %rax; addq x@gottpoff(%rip), %rax
//   -> movq %fs:0, %rax; leaq x@tpoff(%rax), %rax
const TlsRewrite initialExec = {
    12,
    {0x64, 0x48, 0x8B, 0x04, 0x25, 0x00, 0x00, 0x00, 0x00, 0x48, 0x03, 0x05, 0x00,
     0x00, 0x00, 0x00},
    {0x64, 0x48, 0x8B, 0x04, 0x25, 0x00, 0x00, 0x00, 0x00, 0x48, 0x8D, 0x80, 0x00,
     0x00, 0x00, 0x00}};

enum class CallForm { Direct, ThroughGot, LargeModel };

const TlsRewrite &dynamicTlsRewrite(bool generalDynamic, CallForm form) {
  static const Bytes toLocalExec = {0x64, 0x48, 0x8B, 0x04, 0x25, 0x00, 0x00, 0x00,
                                    0x00, 0x48, 0x8D, 0x80, 0x00, 0x00, 0x00, 0x00};
  static const TlsRewrite rewrites[] = {
      // General dynamic: data16 leaq x@tlsgd(%rip), %rdi; data16 data16
      // rex64 call __tls_get_addr@plt.
      {4,
       {0x66, 0x48, 0x8D, 0x3D, 0x00, 0x00, 0x00, 0x00, 0x66, 0x66, 0x48, 0xE8, 0x00,
        0x00, 0x00, 0x00},
       toLocalExec},
      // ... with call *__tls_get_addr@gotpcrel(%rip).
      {4,
       {0x66, 0x48, 0x8D, 0x3D, 0x00, 0x00, 0x00, 0x00, 0x66, 0x48, 0xFF, 0x15, 0x00,
        0x00, 0x00, 0x00},
       toLocalExec},
      // Large model: leaq x@tlsgd(%rip), %rdi; movabsq $__tls_get_addr@pltoff,
      // %rax; addq %rbx, %rax; call *%rax.
      {3,
       {0x48, 0x8D, 0x3D, 0x00, 0x00, 0x00, 0x00, 0x48, 0xB8, 0x00, 0x00, 0x00, 0x00,
        0x00, 0x00, 0x00, 0x00, 0x48, 0x01, 0xD8, 0xFF, 0xD0},
       {0x64, 0x48, 0x8B, 0x04, 0x25, 0x00, 0x00, 0x00, 0x00, 0x48, 0x8D, 0x80, 0x00,
        0x00, 0x00, 0x00, 0x66, 0x0F, 0x1F, 0x44, 0x00, 0x00}},
      // Local dynamic: leaq x@tlsld(%rip), %rdi; call __tls_get_addr@plt
      //   -> the thread pointer in %rax.
      {3,
       {0x48, 0x8D, 0x3D, 0x00, 0x00, 0x00, 0x00, 0xE8, 0x00, 0x00, 0x00, 0x00},
       {0x66, 0x66, 0x66, 0x64, 0x48, 0x8B, 0x04, 0x25, 0x00, 0x00, 0x00, 0x00}},
      {3,
       {0x48, 0x8D, 0x3D, 0x00, 0x00, 0x00, 0x00, 0xFF, 0x15, 0x00, 0x00, 0x00, 0x00},
       {0x0F, 0x1F, 0x40, 0x00, 0x64, 0x48, 0x8B, 0x04, 0x25, 0x00, 0x00, 0x00, 0x00}},
      {3,
       {0x48, 0x8D, 0x3D, 0x00, 0x00, 0x00, 0x00, 0x48, 0xB8, 0x00, 0x00, 0x00, 0x00,
        0x00, 0x00, 0x00, 0x00, 0x48, 0x01, 0xD8, 0xFF, 0xD0},
       {0x66, 0x66, 0x66, 0x66, 0x66, 0x0F, 0x1F, 0x84, 0x00, 0x00, 0x00, 0x00, 0x00,
        0x64, 0x48, 0x8B, 0x04, 0x25, 0x00, 0x00, 0x00, 0x00}},
  };
  return rewrites[(generalDynamic ? 0 : 3) + unsigned(form)];
}

bool matches(const std::uint8_t *at, Bytes expected) {
  return std::equal(expected.begin(), expected.end(), at);
}

class ElfX86_64Loader final : public ElfLoader {
public:
  using ElfLoader::ElfLoader;

  std::uint32_t maxStubSize() const override { return 6; }
  std::uint32_t stubAlignment() const override { return 1; }
  std::uint64_t gotEntrySize() const override { return 8; }

  // Sizing only: a call's stub takes a GOT entry too, and so does an
  // initial-exec access that is not rewritten.
  bool needsGotEntry(const ObjectRelocation &relocation) const override {
    switch (relocation.type()) {
    case R_X86_64_PLT32:
    case R_X86_64_GOTTPOFF:
    case R_X86_64_GOTPCREL:
    case R_X86_64_GOT64:
    case R_X86_64_GOTPCRELX:
    case R_X86_64_REX_GOTPCRELX:
      return true;
    default:
      return false;
    }
  }

  bool needsStub(const ObjectRelocation &relocation) const override {
    return typeNeedsStub(relocation.type());
  }
  std::uint64_t stubSpaceFor(const RelocationEntry &entry) const override {
    return typeNeedsStub(entry.type) ? maxStubSize() : 0;
  }

  static bool typeNeedsStub(std::uint64_t type) {
    switch (type) {
    case R_X86_64_64:
    case R_X86_64_PC32:
    case R_X86_64_GOTPCREL:
    case R_X86_64_PC64:
    case R_X86_64_GOTOFF64:
    case R_X86_64_GOT64:
    case R_X86_64_GOTPC64:
    case R_X86_64_GOTPCRELX:
    case R_X86_64_REX_GOTPCRELX:
      return false;
    default:
      return true;
    }
  }

  ErrorValue prepareLoad(const ObjectView &view) override;
  void beginObject(const ObjectView &view) override {
    ElfLoader::beginObject(view);
    stubMemos_.clear();
    tableStubSpace_.clear();
  }
  ErrorValue applyRelocation(const PendingRelocation &relocation,
                             std::uint64_t value) override;
  ErrorValue applyStoredRelocations(std::span<const StoredRelocation> block,
                                    std::span<const std::uint64_t> values,
                                    std::span<const std::uint8_t> leftOut) override;
  ErrorValue applyStoredList(const StoredRelocationList &list,
                             std::span<const std::uint64_t> values,
                             std::span<const std::uint8_t> leftOut) override;
  std::optional<TableStubSpace> stubSpaceForTable(const ObjectSection &table) override;
  ValueOrError<bool> processWholeTable(std::uint32_t sectionId, const ObjectSection &table,
                                       const ObjectView &view, SectionIdMap &sections,
                                       StubMap &stubs) override;

protected:
  ValueOrError<std::size_t> processTarget(const ElfRelocationRecord &record,
                                               ElfTarget &target,
                                               const ObjectView &view,
                                               SectionIdMap &sections,
                                               StubMap &stubs) override;
  unsigned placeWidth(std::uint32_t type) const override;

private:
  // The last stub made for an outside name (by the number of its
  // relocation list): its table, section, name storage, addend and offset.
  // Calls to one function mostly share their addend, and then reach that
  // stub without a map search.
  struct StubMemo {
    std::uint64_t table = 0;
    const char *name = nullptr;
    std::int64_t addend = 0;
    std::uint64_t offset = 0;
    std::uint32_t section = 0;
  };
  std::vector<StubMemo> stubMemos_;
  // The stub sizing of each table read in place, by its handle, worked out
  // by prepareLoad's walk.
  std::unordered_map<std::uint64_t, TableStubSpace> tableStubSpace_;
  // The memo of a remembered target whose stub was made in this table for
  // section `sectionId` with the addend `addend`, or null.
  const StubMemo *stubMemoFor(const ElfSymbolTarget &target, std::uint32_t sectionId,
                              std::int64_t addend) const {
    if (target.externalIndex >= stubMemos_.size())
      return nullptr;
    const StubMemo &memo = stubMemos_[target.externalIndex];
    if (memo.table != currentTableNumber() || memo.section != sectionId ||
        memo.addend != addend || memo.name != target.name.data())
      return nullptr;
    return &memo;
  }
  bool writeCommonType(const StoredRelocation &stored, std::uint64_t value);
  ErrorValue pltStub(const ElfRelocationRecord &record, const ElfTarget &target,
                     StubMap &stubs);
  ErrorValue relaxInitialExecTls(const ElfRelocationRecord &record,
                                 const ElfTarget &target);
  ErrorValue relaxDynamicTls(const ElfRelocationRecord &record,
                             const ElfTarget &target, std::uint32_t callType);
  ErrorValue gotReference(const ElfRelocationRecord &record, const ElfTarget &target,
                          std::uint32_t entryType, std::int64_t referenceAddend);
};

unsigned ElfX86_64Loader::placeWidth(std::uint32_t type) const {
  switch (type) {
  case R_X86_64_64:
  case R_X86_64_DTPMOD64:
  case R_X86_64_DTPOFF64:
  case R_X86_64_TPOFF64:
  case R_X86_64_PC64:
  case R_X86_64_GOTOFF64:
  case R_X86_64_GOT64:
  case R_X86_64_GOTPCREL64:
  case R_X86_64_GOTPC64:
  case R_X86_64_GOTPLT64:
  case R_X86_64_PLTOFF64:
  case R_X86_64_SIZE64:
    return 8;
  case R_X86_64_PC32:
  case R_X86_64_GOT32:
  case R_X86_64_PLT32:
  case R_X86_64_GOTPCREL:
  case R_X86_64_32:
  case R_X86_64_32S:
  case R_X86_64_TLSGD:
  case R_X86_64_TLSLD:
  case R_X86_64_DTPOFF32:
  case R_X86_64_GOTTPOFF:
  case R_X86_64_TPOFF32:
  case R_X86_64_GOTPC32:
  case R_X86_64_SIZE32:
  case R_X86_64_GOTPC32_TLSDESC:
  case R_X86_64_GOTPCRELX:
  case R_X86_64_REX_GOTPCRELX:
    return 4;
  case R_X86_64_16:
  case R_X86_64_PC16:
    return 2;
  case R_X86_64_8:
  case R_X86_64_PC8:
    return 1;
  default:
    return 0;
  }
}

ErrorValue ElfX86_64Loader::prepareLoad(const ObjectView &view) {
  // 32-bit absolute addresses in memory that is loaded (debug sections
  // hold them too, but are never patched). The walk over a table read in
  // place also counts the records that take a stub, for sizing.
  const ElfObjectView &elf = static_cast<const ElfObjectView &>(view);
  auto absolute32 = [](std::uint64_t type) {
    return type == R_X86_64_32 || type == R_X86_64_32S;
  };
  bool found = false;
  for (const ObjectSection &table : view.sections()) {
    ObjectRelocation first = table.relocationsBegin();
    if (first == table.relocationsEnd())
      continue;
    VEXA_TRY_ASSIGN(ObjectSection target, table.relocatedSection());
    if (target == view.sectionsEnd() || !(elf.sectionFlags(target) & 0x2))
      continue;
    if (std::optional<ElfInPlaceRelocations> records = inPlaceRelocations(view, table)) {
      std::uint64_t stubs = 0;
      for (std::size_t i = 0; i < records->count; ++i) {
        std::uint32_t type = records->type(i);
        stubs += typeNeedsStub(type);
        found = found || absolute32(type);
      }
      tableStubSpace_.emplace(table.raw(), TableStubSpace{stubs * maxStubSize(), records->count});
    } else if (!found) {
      for (const RelocationEntry &entry : view.relocationEntries(table))
        if ((found = absolute32(entry.type)))
          break;
    }
  }
  if (found)
    memory_.restrictToLowAddresses();
  return ErrorValue::success();
}

std::optional<RuntimeDyldImpl::TableStubSpace>
ElfX86_64Loader::stubSpaceForTable(const ObjectSection &table) {
  if (auto known = tableStubSpace_.find(table.raw()); known != tableStubSpace_.end())
    return known->second;
  std::optional<ElfInPlaceRelocations> records = inPlaceRelocations(*table.view(), table);
  if (!records)
    return std::nullopt;
  TableStubSpace space;
  space.records = records->count;
  std::uint64_t stubs = 0;
  for (std::size_t i = 0; i < records->count; ++i)
    stubs += typeNeedsStub(records->type(i));
  space.bytes = stubs * maxStubSize();
  return space;
}

// The common types of compiled code (calls, pc-relative data references and
// 64-bit addresses) straight from the table; every other record, and every
// record of a section that is not loaded, through processRelocationEntries.
// Each takes the same checks and makes the same pending relocations, stubs
// and writes as there (processTarget's PLT32, PC32 and default cases).
ValueOrError<bool> ElfX86_64Loader::processWholeTable(std::uint32_t sectionId,
                                                      const ObjectSection &table,
                                                      const ObjectView &view,
                                                      SectionIdMap &sections,
                                                      StubMap &stubs) {
  std::optional<ElfInPlaceRelocations> inPlace = inPlaceRelocations(view, table);
  if (!inPlace)
    return false;
  const ElfInPlaceRelocations records = *inPlace;
  // The section patched: its copy and its data stay where they are for the
  // whole table (emitting other sections never moves a section). Its facts
  // are kept here, as every write below may alias them for the compiler.
  const LoadedSection &patched = section(sectionId);
  const bool loaded = patched.isLoaded();
  const bool stubsAllowed = memory_.allowsStubs();
  const std::uint8_t *const objectBytes = patched.zeroFill ? nullptr : patched.objectAddress;
  const std::uint64_t dataSize = patched.dataSize;
  std::uint8_t *const host = patched.hostAddress;
  const std::uint64_t load = patched.loadAddress;
  const std::uint64_t allocationSize = patched.allocationSize;
  if (loaded && stubsAllowed && undefinedSymbols_ != 0) {
    // Calls reach at most one stub per outside name and addend, mostly one
    // per name.
    std::uint64_t stubRecords = records.count;
    if (auto known = tableStubSpace_.find(table.raw()); known != tableStubSpace_.end())
      stubRecords = known->second.bytes / maxStubSize();
    std::size_t expected = std::size_t(std::min<std::uint64_t>(stubRecords, undefinedSymbols_));
    stubs.reserve(std::uint32_t(expected));
    if (stubMemos_.size() < undefinedSymbols_)
      stubMemos_.reserve(undefinedSymbols_);
  }
  auto recordAt = [&](std::size_t next, std::uint64_t offset, std::uint32_t type,
                      std::int64_t addend) {
    ElfRelocationRecord record;
    record.sectionId = sectionId;
    record.offset = offset;
    record.type = type;
    record.addend = addend;
    record.lastInTable = next == records.count;
    return record;
  };
  for (std::size_t i = 0; i < records.count;) {
    std::uint32_t type = records.type(i);
    if (!loaded || (type != R_X86_64_PC32 && type != R_X86_64_PLT32 && type != R_X86_64_64))
      [[unlikely]] {
      VEXA_TRY_ASSIGN(std::size_t used,
                      processInPlace(sectionId, records, i, view, sections, stubs));
      i += used;
      continue;
    }
    std::uint64_t offset = records.offset(i);
    std::int64_t addend = records.addend(i);
    std::uint64_t symbol = records.symbol(i);
    ++i;
    unsigned width = type == R_X86_64_64 ? 8 : 4;
    if (!objectBytes || !rangeFits(dataSize, offset, width)) [[unlikely]]
      return objectPlaceError(sectionId, offset, width, type);
    ElfSymbolTarget *found = knownInPlaceTarget(symbol);
    if (!found) [[unlikely]] {
      VEXA_TRY_ASSIGN(found, inPlaceTarget(view, symbol, recordAt(i, offset, type, addend),
                                           sections));
    }

    if (type == R_X86_64_PLT32 && found->external && stubsAllowed) {
      // A call already made through the symbol's stub in this table, with
      // the same addend, reaches that stub at once (S + A - P); anything
      // else takes pltStub's way.
      const StubMemo *memo = isNoSymbol(found) ? nullptr
                                               : stubMemoFor(*found, sectionId,
                                                             std::int64_t(found->offset) + addend);
      if (memo) {
        std::uint64_t stub = load + memo->offset;
        std::int64_t value = std::int64_t(stub + std::uint64_t(addend) - (load + offset));
        if (!fitsSignedBytes(value, 4) || !rangeFits(allocationSize, offset, 4)) [[unlikely]]
          return writeSigned(PendingRelocation(sectionId, offset, R_X86_64_PC32, addend), 4,
                             value);
        writeTargetBytes(std::uint64_t(value), host + offset, 4);
        continue;
      }
      VEXA_TRY(pltStub(recordAt(i, offset, type, addend), targetOf(*found, addend), stubs));
      continue;
    }
    if (isNoSymbol(found)) [[unlikely]] {
      // No symbol: the value 0, kept under the empty name.
      ElfRelocationRecord record = recordAt(i, offset, type, addend);
      ElfTarget target = targetOf(*found, addend);
      if (type != R_X86_64_64) {
        target.key.addend += std::int64_t(readTargetBytes(objectBytes + offset, 4));
        record.type = R_X86_64_PC32;
      }
      addSimpleRelocation(record, target);
      continue;
    }
    // PC32, and calls that take no stub: the place's own bytes add to A.
    std::int64_t storedAddend = std::int64_t(found->offset) + addend;
    std::uint32_t storedType = R_X86_64_64;
    if (type != R_X86_64_64) {
      storedAddend += std::int64_t(readTargetBytes(objectBytes + offset, 4));
      storedType = R_X86_64_PC32;
    }
    if (!found->external) {
      // The target is a section of this object, placed already: written
      // now, unless its value does not fit (then it fails at resolution,
      // as every other relocation does).
      std::uint32_t targetId = found->sectionId;
      if (targetId < sectionCount() && section(targetId).isLoaded()) [[likely]] {
        std::uint64_t sum = section(targetId).loadAddress + std::uint64_t(storedAddend);
        if (storedType == R_X86_64_64) {
          if (rangeFits(allocationSize, offset, 8)) [[likely]] {
            writeTargetBytes(sum, host + offset, 8);
            continue;
          }
        } else {
          std::int64_t relative = std::int64_t(sum - (load + offset));
          if (fitsSignedBytes(relative, 4) && rangeFits(allocationSize, offset, 4)) [[likely]] {
            writeTargetBytes(std::uint64_t(relative), host + offset, 4);
            continue;
          }
        }
      }
      addStoredSectionRelocation(
          StoredRelocation::plain(offset, storedAddend, found->offset, sectionId, storedType,
                                  targetId));
      continue;
    }
    if (found->externalIndex == ElfSymbolTarget::noExternalIndex) [[unlikely]]
      found->externalIndex = externalIndex(found->name, found->nameHash);
    if (found->offset == 0) [[likely]]
      addSimpleExternalRelocation(offset, storedAddend, found->externalIndex, storedType,
                                  sectionId);
    else
      addStoredExternalRelocation(StoredRelocation::plain(
          offset, storedAddend, found->offset, sectionId, storedType, found->externalIndex));
  }
  return true;
}

ValueOrError<std::size_t>
ElfX86_64Loader::processTarget(const ElfRelocationRecord &record, ElfTarget &target,
                               const ObjectView &, SectionIdMap &, StubMap &stubs) {
  constexpr std::size_t next = 1;
  std::uint32_t type = record.type;
  bool pairs = type == R_X86_64_TLSGD || type == R_X86_64_TLSLD;
  // The second record of a pair lies in the next batch: ask for it.
  if (pairs && !record.next && !record.lastInTable)
    return std::size_t(0);

  // A section that was not loaded is never patched: nothing is written for
  // it now (no stub, no GOT entry, no rewrite) and what is recorded is
  // skipped at finalization.
  if (!section(record.sectionId).isLoaded()) {
    addSimpleRelocation(record, target);
    return pairs && record.next ? 2 : next;
  }

  switch (type) {
  case R_X86_64_PLT32:
    if (target.external && memory_.allowsStubs()) {
      VEXA_TRY(pltStub(record, target, stubs));
      return next;
    }
    [[fallthrough]];
  case R_X86_64_PC32: {
    VEXA_TRY_ASSIGN(std::uint64_t place, readObjectPlace(record.sectionId, record.offset,
                                                         4, type));
    target.key.addend += std::int64_t(place);
    ElfRelocationRecord simple = record;
    simple.type = R_X86_64_PC32;
    addSimpleRelocation(simple, target);
    return next;
  }
  case R_X86_64_PC64: {
    VEXA_TRY_ASSIGN(std::uint64_t place, readObjectPlace(record.sectionId, record.offset,
                                                         8, type));
    target.key.addend += std::int64_t(place);
    addSimpleRelocation(record, target);
    return next;
  }
  case R_X86_64_GOTPCREL:
  case R_X86_64_GOTPCRELX:
  case R_X86_64_REX_GOTPCRELX:
    VEXA_TRY(gotReference(record, target, R_X86_64_64, record.addend));
    return next;
  case R_X86_64_GOT64: {
    VEXA_TRY_ASSIGN(std::uint64_t entry, allocateGotEntries(1));
    // The place receives the entry's offset in the GOT, G + A.
    VEXA_TRY(applyRelocation(
        PendingRelocation(record.sectionId, record.offset, R_X86_64_64, record.addend),
        entry));
    addTargetRelocation(gotEntryRelocation(entry, target.offset(), R_X86_64_64), target);
    return next;
  }
  case R_X86_64_GOTPC32:
    VEXA_TRY(allocateGotEntries(0).takeError());
    addGotRelativeRelocation(record.sectionId, record.offset, R_X86_64_PC32,
                             record.addend);
    return next;
  case R_X86_64_GOTPC64:
    VEXA_TRY(allocateGotEntries(0).takeError());
    addGotRelativeRelocation(record.sectionId, record.offset, R_X86_64_PC64,
                             record.addend);
    return next;
  case R_X86_64_GOTOFF64:
  case R_X86_64_PLTOFF64:
    // Offsets from the GOT. Calls through PLTOFF64 reach the function
    // itself: every address is 64-bit in the large model, so no PLT entry
    // stands between.
    VEXA_TRY(allocateGotEntries(0).takeError());
    addSimpleRelocation(record, target);
    return next;
  case R_X86_64_GOTTPOFF:
    VEXA_TRY(relaxInitialExecTls(record, target));
    return next;
  case R_X86_64_TLSGD:
  case R_X86_64_TLSLD:
    // The record of the call to the resolver must follow.
    if (!record.next)
      return loaderError("invalid TLS relocations for General/Local Dynamic TLS "
                         "Model: expected PLT or GOT relocation for __tls_get_addr "
                         "function");
    VEXA_TRY(relaxDynamicTls(record, target, std::uint32_t(record.next->type)));
    return std::size_t(2);
  default:
    addSimpleRelocation(record, target);
    return next;
  }
}

ErrorValue ElfX86_64Loader::gotReference(const ElfRelocationRecord &record,
                                         const ElfTarget &target,
                                         std::uint32_t entryType,
                                         std::int64_t referenceAddend) {
  VEXA_TRY_ASSIGN(std::uint64_t entry, allocateGotEntries(1));
  addGotRelativeRelocation(record.sectionId, record.offset, R_X86_64_PC32,
                           std::int64_t(entry) + referenceAddend);
  addTargetRelocation(gotEntryRelocation(entry, target.offset(), entryType), target);
  return ErrorValue::success();
}

ErrorValue ElfX86_64Loader::pltStub(const ElfRelocationRecord &record,
                                    const ElfTarget &target, StubMap &stubs) {
  std::uint64_t stubOffset;
  ElfSymbolTarget *remembered = target.symbol;
  auto found = stubs.end();
  if (const StubMemo *memo =
          remembered ? stubMemoFor(*remembered, record.sectionId, target.addend()) : nullptr) {
    stubOffset = memo->offset;
  } else if ((found = stubs.find(target.key)) != stubs.end()) {
    stubOffset = found->second;
  } else {
    VEXA_TRY_ASSIGN(stubOffset, reserveStubSpace(record.sectionId, maxStubSize(),
                                                 stubAlignment()));
    stubs.emplace(target.key, stubOffset);
    // jmp *entry(%rip): the 4 bytes after FF 25 reach the stub's own GOT
    // entry, which receives the target's address.
    writeStub(section(record.sectionId).hostAddress + stubOffset);
    VEXA_TRY_ASSIGN(std::uint64_t entry, allocateGotEntries(1));
    addGotRelativeRelocation(record.sectionId, stubOffset + 2, R_X86_64_PC32,
                             std::int64_t(entry) - 4);
    addTargetRelocation(PendingRelocation(*gotSectionId(), entry, R_X86_64_64, 0), target);
  }
  if (remembered && remembered->externalIndex != ElfSymbolTarget::noExternalIndex) {
    if (remembered->externalIndex >= stubMemos_.size())
      stubMemos_.resize(std::size_t(remembered->externalIndex) + 1);
    stubMemos_[remembered->externalIndex] = {currentTableNumber(), remembered->name.data(),
                                             target.addend(), stubOffset, record.sectionId};
  }
  // The call reaches the stub, now: S + A - P as for R_X86_64_PC32.
  PendingRelocation call(record.sectionId, record.offset, R_X86_64_PC32, record.addend);
  std::uint64_t stub = sectionLoadAddress(record.sectionId) + stubOffset;
  return writeSigned(call, 4,
                     std::int64_t(stub + std::uint64_t(record.addend) - placeAddress(call)));
}

ErrorValue ElfX86_64Loader::relaxInitialExecTls(const ElfRelocationRecord &record,
                                                const ElfTarget &target) {
  const LoadedSection &code = section(record.sectionId);
  std::uint64_t offset = record.offset;
  auto rewrite = [&](const TlsRewrite &form) -> std::uint8_t * {
    std::uint64_t length = form.expected.size();
    if (offset < form.start || !rangeFits(code.size, offset - form.start, length))
      return nullptr;
    std::uint8_t *at = code.hostAddress + (offset - form.start);
    return matches(at, form.expected) ? at : nullptr;
  };
  if (std::uint8_t *at = rewrite(initialExec)) {
    std::copy(initialExec.replacement.begin(), initialExec.replacement.end(), at);
    addTargetRelocation(PendingRelocation(record.sectionId, offset, R_X86_64_TPOFF32,
                                          target.addend() - record.addend),
                        target);
    return ErrorValue::success();
  }
  // Any other code keeps its GOT load, and the entry receives the
  // variable's thread-pointer offset.
  return gotReference(record, target, R_X86_64_TPOFF64, record.addend);
}

ErrorValue ElfX86_64Loader::relaxDynamicTls(const ElfRelocationRecord &record,
                                            const ElfTarget &target,
                                            std::uint32_t callType) {
  CallForm form;
  switch (callType) {
  case R_X86_64_PLT32:
    form = CallForm::Direct;
    break;
  case R_X86_64_GOTPCREL:
  case R_X86_64_GOTPCRELX:
  case R_X86_64_REX_GOTPCRELX:
    form = CallForm::ThroughGot;
    break;
  case R_X86_64_PLTOFF64:
    form = CallForm::LargeModel;
    break;
  default:
    return loaderError("invalid TLS relocations for General/Local Dynamic TLS Model: "
                       "expected PLT or GOT relocation for __tls_get_addr function");
  }
  bool generalDynamic = record.type == R_X86_64_TLSGD;
  const TlsRewrite &rewrite = dynamicTlsRewrite(generalDynamic, form);
  const LoadedSection &code = section(record.sectionId);
  std::uint64_t length = rewrite.replacement.size();
  if (record.offset < rewrite.start ||
      !rangeFits(code.size, record.offset - rewrite.start, length))
    return loaderError("unexpected end of section in TLS sequence");
  std::uint8_t *at = code.hostAddress + (record.offset - rewrite.start);
  if (!matches(at, rewrite.expected))
    return loaderError("invalid TLS sequence for Global/Local Dynamic TLS Model");
  std::copy(rewrite.replacement.begin(), rewrite.replacement.end(), at);
  // The local dynamic form only loads the thread pointer; the variables'
  // DTPOFF relocations then give their offsets from it.
  if (generalDynamic)
    addTargetRelocation(PendingRelocation(record.sectionId,
                                          record.offset - rewrite.start + 12,
                                          R_X86_64_TPOFF32,
                                          target.addend() - record.addend),
                        target);
  return ErrorValue::success();
}

// A stored R_X86_64_64 or R_X86_64_PC32 of a loaded section written with
// the target value `value`; false (nothing written) for any other
// relocation and for a write that would fail.
bool ElfX86_64Loader::writeCommonType(const StoredRelocation &stored, std::uint64_t value) {
  if (stored.sectionId >= sectionCount() ||
      (stored.type != R_X86_64_PC32 && stored.type != R_X86_64_64)) [[unlikely]]
    return false;
  const LoadedSection &patched = section(stored.sectionId);
  std::uint64_t sum = value + std::uint64_t(stored.addend); // S + A
  if (stored.type == R_X86_64_64) {
    if (!rangeFits(patched.allocationSize, stored.offset, 8)) [[unlikely]]
      return false;
    writeTargetBytes(sum, patched.hostAddress + stored.offset, 8);
    return true;
  }
  std::int64_t relative = std::int64_t(sum - (patched.loadAddress + stored.offset));
  if (!fitsSignedBytes(relative, 4) || !rangeFits(patched.allocationSize, stored.offset, 4))
    [[unlikely]]
    return false;
  writeTargetBytes(std::uint64_t(relative), patched.hostAddress + stored.offset, 4);
  return true;
}

// PC32 and 64 (most of what a load applies) written here; any other type,
// and any write that would fail, through applyRelocation.
ErrorValue ElfX86_64Loader::applyStoredRelocations(std::span<const StoredRelocation> block,
                                                   std::span<const std::uint64_t> values,
                                                   std::span<const std::uint8_t> leftOut) {
  for (const StoredRelocation &stored : block) {
    if (skipsStored(stored, leftOut))
      continue;
    std::uint64_t value = storedValue(stored, values);
    if (writeCommonType(stored, value)) [[likely]]
      continue;
    VEXA_TRY(applyRelocation(stored.relocation(), value));
  }
  return ErrorValue::success();
}

// The same straight from the compact records: R_X86_64_64 and PC32 of a
// loaded section are written here (the section of the last one kept at
// hand), anything else and any write that would fail through
// applyStoredRelocations.
ErrorValue ElfX86_64Loader::applyStoredList(const StoredRelocationList &list,
                                            std::span<const std::uint64_t> values,
                                            std::span<const std::uint8_t> leftOut) {
  std::uint32_t lastId = ~std::uint32_t(0);
  std::uint8_t *host = nullptr;
  std::uint64_t load = 0;
  std::uint64_t size = 0;
  auto fast = [&](const StoredRelocationList::Packed &packed) {
    if (packed.target < leftOut.size() && leftOut[packed.target])
      return true;
    std::uint32_t sectionId = packed.fields >> 12;
    if (sectionId != lastId) {
      if (sectionId >= sectionCount() || !section(sectionId).isLoaded())
        return false;
      const LoadedSection &patched = section(sectionId);
      lastId = sectionId;
      host = patched.hostAddress;
      load = patched.loadAddress;
      size = patched.allocationSize;
    }
    std::uint32_t type = packed.fields & 0xFF;
    std::uint64_t value = packed.target < values.size() ? values[packed.target] : 0;
    std::uint64_t sum = value + std::uint64_t(std::int64_t(packed.addend)); // S + A
    if (type == R_X86_64_64) {
      if (!rangeFits(size, packed.offset, 8)) [[unlikely]]
        return false;
      writeTargetBytes(sum, host + packed.offset, 8);
      return true;
    }
    if (type != R_X86_64_PC32)
      return false;
    std::int64_t relative = std::int64_t(sum - (load + packed.offset));
    if (!fitsSignedBytes(relative, 4) || !rangeFits(size, packed.offset, 4)) [[unlikely]]
      return false;
    writeTargetBytes(std::uint64_t(relative), host + packed.offset, 4);
    return true;
  };
  return list.forEachCompact(fast, [&](const StoredRelocation &stored) {
    return applyStoredRelocations(std::span<const StoredRelocation>(&stored, 1), values,
                                  leftOut);
  });
}

ErrorValue ElfX86_64Loader::applyRelocation(const PendingRelocation &relocation,
                                            std::uint64_t value) {
  std::uint64_t sum = value + std::uint64_t(relocation.addend);
  std::uint64_t place = placeAddress(relocation);
  switch (relocation.type) {
  case R_X86_64_NONE:
    return ErrorValue::success();
  case R_X86_64_64:
  case R_X86_64_DTPOFF64:
  case R_X86_64_TPOFF64:
    return writePlain(relocation, 8, sum);
  case R_X86_64_PC32:
    return writeSigned(relocation, 4, std::int64_t(sum - place));
  case R_X86_64_32:
    return writeUnsigned(relocation, 4, sum);
  case R_X86_64_32S:
  case R_X86_64_DTPOFF32:
  case R_X86_64_TPOFF32:
    return writeSigned(relocation, 4, std::int64_t(sum));
  case R_X86_64_16:
    return writeBitField(relocation, 2, sum);
  case R_X86_64_8:
    return writeBitField(relocation, 1, sum);
  case R_X86_64_PC8:
    return writeSigned(relocation, 1, std::int64_t(sum - place));
  case R_X86_64_DTPMOD64:
    // The loaded code forms module 1.
    return writePlain(relocation, 8, 1);
  case R_X86_64_PC64:
    return writePlain(relocation, 8, sum - place);
  case R_X86_64_GOTOFF64:
  case R_X86_64_PLTOFF64:
    return writePlain(relocation, 8, sum - gotBase(relocation.sectionId));
  default:
    return unsupportedRelocation(relocation);
  }
}

} // namespace

std::unique_ptr<RuntimeDyldImpl> createElfX86_64Loader(LoaderMemoryManager &memory,
                                                       LoaderSymbolResolver &resolver) {
  return std::make_unique<ElfX86_64Loader>(memory, resolver);
}

} // namespace vexa
