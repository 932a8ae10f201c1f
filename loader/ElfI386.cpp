// ELF loading for i386.
//
// The ABI in brief. Relocation tables carry no addends (SHT_REL): A is the
// value the assembler left in the place, a signed 32-bit number (16 or 8
// bits for the narrow types). Every address is 32 bits and the processor
// computes modulo 2^32, so a 32-bit pc-relative field (PC32, PLT32) reaches
// the whole address space: no stubs, and a call to a function outside the
// object goes straight to it. What must hold is that the target and the
// place are 32-bit addresses at all; when this loader runs in a 64-bit
// process (it processes i386 objects there without running them) it asks
// for low memory, and a value beyond 4 GiB fails its range check.
//
// Position-independent code finds its data through the GOT: it forms the
// GOT's address in a register (`call __x86.get_pc_thunk.bx; addl
// $_GLOBAL_OFFSET_TABLE_, %ebx`, a GOTPC: GOT + A - P), reaches its own
// data at fixed offsets from it (GOTOFF: S + A - GOT) and loads addresses
// of other data from GOT entries (GOT32, GOT32X: G + A, the entry's offset
// from the GOT; or its absolute address, GOT + G + A, when the instruction
// has no base register). The GOT is the loader's own, one entry per target.
//
// Thread-local storage needs the program's static TLS image, which loaded
// objects have no share in: objects with thread-local sections fail at
// their allocation ("allocation of TLS not implemented").
#include "loader/ElfLoaderInternal.h"

namespace vexa {

using namespace loader_detail;

namespace {

enum : std::uint32_t {
  R_386_NONE = 0,
  R_386_32 = 1,
  R_386_PC32 = 2,
  R_386_GOT32 = 3,
  R_386_PLT32 = 4,
  R_386_GOTOFF = 9,
  R_386_GOTPC = 10,
  R_386_16 = 20,
  R_386_PC16 = 21,
  R_386_8 = 22,
  R_386_PC8 = 23,
  R_386_GOT32X = 43,
};

// A 32-bit address (or an absolute value that the processor's modulo
// arithmetic takes as one).
bool fitsAddress(std::uint64_t value) {
  return fitsUnsignedBytes(value, 4) || fitsSignedBytes(std::int64_t(value), 4);
}

std::int64_t signExtend(std::uint64_t value, unsigned width) {
  unsigned shift = 64 - 8 * width;
  return std::int64_t(value << shift) >> shift;
}

class ElfI386Loader final : public ElfLoader {
public:
  using ElfLoader::ElfLoader;

  std::uint32_t maxStubSize() const override { return 0; }
  std::uint32_t stubAlignment() const override { return 1; }
  std::uint64_t gotEntrySize() const override { return 4; }

  bool needsGotEntry(const ObjectRelocation &relocation) const override {
    std::uint64_t type = relocation.type();
    return type == R_386_GOT32 || type == R_386_GOT32X;
  }
  bool needsStub(const ObjectRelocation &) const override { return false; }

  ErrorValue prepareLoad(const ObjectView &) override {
    // Every address this code holds is 32 bits.
    if constexpr (sizeof(void *) > 4)
      memory_.restrictToLowAddresses();
    return ErrorValue::success();
  }

  ErrorValue applyRelocation(const PendingRelocation &relocation,
                             std::uint64_t value) override;

protected:
  ValueOrError<std::size_t> processTarget(const ElfRelocationRecord &record,
                                               ElfTarget &target,
                                               const ObjectView &view,
                                               SectionIdMap &sections,
                                               StubMap &stubs) override;
  unsigned placeWidth(std::uint32_t type) const override;

private:
  ErrorValue gotLoad(const ElfRelocationRecord &record, const ElfTarget &target,
                     std::int64_t addend);
  ErrorValue writeAddress(const PendingRelocation &relocation, std::uint64_t sum,
                          std::uint64_t base) const;
};

unsigned ElfI386Loader::placeWidth(std::uint32_t type) const {
  switch (type) {
  case R_386_16:
  case R_386_PC16:
    return 2;
  case R_386_8:
  case R_386_PC8:
    return 1;
  case R_386_NONE:
    return 0;
  default:
    // Every other type patches a 32-bit word, thread-local ones included.
    return type < 44 ? 4 : 0;
  }
}

ValueOrError<std::size_t>
ElfI386Loader::processTarget(const ElfRelocationRecord &record, ElfTarget &target,
                             const ObjectView &, SectionIdMap &, StubMap &) {
  constexpr std::size_t next = 1;
  unsigned width = placeWidth(record.type);
  if (width == 0) {
    // NONE patches nothing; an unknown type is recorded and fails where it
    // would be applied.
    if (record.type != R_386_NONE)
      addSimpleRelocation(record, target);
    return next;
  }
  VEXA_TRY_ASSIGN(std::uint64_t place,
                  readObjectPlace(record.sectionId, record.offset, width, record.type));
  std::int64_t addend = signExtend(place, width);

  // Sections that are not loaded are never patched: nothing is allocated
  // for their GOT references either.
  bool loaded = section(record.sectionId).isLoaded();
  switch (record.type) {
  case R_386_GOTPC:
    // Its symbol is _GLOBAL_OFFSET_TABLE_, which stands for the GOT itself.
    if (!loaded)
      return next;
    VEXA_TRY(allocateGotEntries(0).takeError());
    addGotRelativeRelocation(record.sectionId, record.offset, R_386_PC32, addend);
    return next;
  case R_386_GOTOFF:
    if (loaded)
      VEXA_TRY(allocateGotEntries(0).takeError());
    break;
  case R_386_GOT32:
  case R_386_GOT32X:
    if (!loaded)
      break;
    VEXA_TRY(gotLoad(record, target, addend));
    return next;
  default:
    break;
  }
  target.key.addend += addend;
  addSimpleRelocation(record, target);
  return next;
}

ErrorValue ElfI386Loader::gotLoad(const ElfRelocationRecord &record,
                                  const ElfTarget &target, std::int64_t addend) {
  // The entry holds the target's address (the addend in the place belongs
  // to the reference, not to the target).
  VEXA_TRY_ASSIGN(std::uint64_t entry, gotEntryFor(target, R_386_32));
  // The ModR/M byte before the field: mod 00 with r/m 101 is a bare 32-bit
  // displacement, an absolute address; anything else adds a base register
  // that holds the GOT's address.
  bool absolute = false;
  if (record.offset >= 1) {
    VEXA_TRY_ASSIGN(std::uint64_t modrm,
                    readObjectPlace(record.sectionId, record.offset - 1, 1, record.type));
    absolute = (modrm & 0xC7) == 0x05;
  }
  PendingRelocation reference(record.sectionId, record.offset, R_386_32,
                              std::int64_t(entry) + addend);
  if (absolute)
    addSectionRelocation(reference, *gotSectionId());
  else
    addSectionRelocation(reference, absoluteSectionId);
  return ErrorValue::success();
}

// Writes `sum` - `base` as the processor sees it, modulo 2^32, once both
// are 32-bit addresses.
ErrorValue ElfI386Loader::writeAddress(const PendingRelocation &relocation,
                                       std::uint64_t sum, std::uint64_t base) const {
  if (!fitsAddress(sum))
    return overflow(relocation, 4, std::int64_t(sum), true);
  if (!fitsAddress(base))
    return loaderError(describe(relocation) + ": the place " + hexText(base) +
                       " is not a 32-bit address");
  return writePlain(relocation, 4, sum - base);
}

ErrorValue ElfI386Loader::applyRelocation(const PendingRelocation &relocation,
                                          std::uint64_t value) {
  std::uint64_t sum = value + std::uint64_t(relocation.addend); // S + A
  std::uint64_t place = placeAddress(relocation);               // P
  switch (relocation.type) {
  case R_386_NONE:
    return ErrorValue::success();
  case R_386_32:
    return writeAddress(relocation, sum, 0);
  case R_386_PC32:
  case R_386_PLT32:
    return writeAddress(relocation, sum, place);
  case R_386_GOTOFF:
    return writeAddress(relocation, sum, gotBase(relocation.sectionId));
  case R_386_16:
    return writeBitField(relocation, 2, sum);
  case R_386_PC16:
    return writeSigned(relocation, 2, std::int64_t(sum - place));
  case R_386_8:
    return writeBitField(relocation, 1, sum);
  case R_386_PC8:
    return writeSigned(relocation, 1, std::int64_t(sum - place));
  default:
    return unsupportedRelocation(relocation);
  }
}

} // namespace

std::unique_ptr<RuntimeDyldImpl> createElfI386Loader(LoaderMemoryManager &memory,
                                                     LoaderSymbolResolver &resolver) {
  return std::make_unique<ElfI386Loader>(memory, resolver);
}

} // namespace vexa
