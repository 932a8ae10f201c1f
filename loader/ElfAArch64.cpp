// ELF loading for AArch64, either byte order.
//
// The ABI in brief. Relocations carry explicit addends (SHT_RELA); the
// places they patch are either data words (ABS64/32/16, PREL64/32/16,
// PLT32), which follow the object's byte order, or fields inside 32-bit
// instructions, which are little-endian in big-endian objects too (the
// processor fetches instructions little-endian whatever its data order).
//
// Code reaches things through fields of limited reach, each range checked:
// b/bl (JUMP26, CALL26) +-128 MiB; b.cond, cbz and literal loads (CONDBR19,
// LD_PREL_LO19) +-1 MiB; tbz (TSTBR14) +-32 KiB; adr (ADR_PREL_LO21)
// +-1 MiB. Data is addressed in two steps: adrp forms the target's 4 KiB
// page relative to the instruction's page (ADR_PREL_PG_HI21, +-4 GiB), then
// add or a load/store supplies the low 12 bits (ADD_ABS_LO12_NC and the
// LDSTn_ABS_LO12_NC, which count in units of the access size, so the low
// bits must be zero). The large code model builds 64-bit addresses with
// four movz/movk (MOVW_UABS_G0_NC .. G3).
//
// A call or jump to a name outside the object, or to a target of this
// object that is out of branch reach, goes through a 20-byte stub in the
// calling section's stub area: movz/movk x16 with the target's four 16-bit
// pieces, then br x16. Stubs are shared by target within a section.
//
// Position-independent code loads addresses of data from GOT entries
// (ADR_GOT_PAGE, LD64_GOT_LO12_NC): adrp and ldr address the entry. The GOT
// is the loader's own; one entry serves every reference to the same target
// and addend, and holds that target plus addend.
//
// Thread-local storage needs the program's static TLS image, which loaded
// objects have no share in: objects with thread-local sections fail at
// their allocation ("allocation of TLS not implemented").
#include "loader/ElfLoaderInternal.h"

namespace vexa {

using namespace loader_detail;

namespace {

enum : std::uint32_t {
  R_AARCH64_NONE = 0,
  R_AARCH64_NONE_ALT = 256, // the ABI's other number for no relocation
  R_AARCH64_ABS64 = 257,
  R_AARCH64_ABS32 = 258,
  R_AARCH64_ABS16 = 259,
  R_AARCH64_PREL64 = 260,
  R_AARCH64_PREL32 = 261,
  R_AARCH64_PREL16 = 262,
  R_AARCH64_MOVW_UABS_G0 = 263,
  R_AARCH64_MOVW_UABS_G0_NC = 264,
  R_AARCH64_MOVW_UABS_G1 = 265,
  R_AARCH64_MOVW_UABS_G1_NC = 266,
  R_AARCH64_MOVW_UABS_G2 = 267,
  R_AARCH64_MOVW_UABS_G2_NC = 268,
  R_AARCH64_MOVW_UABS_G3 = 269,
  R_AARCH64_LD_PREL_LO19 = 273,
  R_AARCH64_ADR_PREL_LO21 = 274,
  R_AARCH64_ADR_PREL_PG_HI21 = 275,
  R_AARCH64_ADR_PREL_PG_HI21_NC = 276,
  R_AARCH64_ADD_ABS_LO12_NC = 277,
  R_AARCH64_LDST8_ABS_LO12_NC = 278,
  R_AARCH64_TSTBR14 = 279,
  R_AARCH64_CONDBR19 = 280,
  R_AARCH64_JUMP26 = 282,
  R_AARCH64_CALL26 = 283,
  R_AARCH64_LDST16_ABS_LO12_NC = 284,
  R_AARCH64_LDST32_ABS_LO12_NC = 285,
  R_AARCH64_LDST64_ABS_LO12_NC = 286,
  R_AARCH64_LDST128_ABS_LO12_NC = 299,
  R_AARCH64_ADR_GOT_PAGE = 311,
  R_AARCH64_LD64_GOT_LO12_NC = 312,
  R_AARCH64_PLT32 = 314,
};

constexpr std::uint32_t stubSize = 20;

bool fitsBits(std::int64_t value, unsigned bits) {
  std::int64_t limit = std::int64_t(1) << (bits - 1);
  return value >= -limit && value < limit;
}

// How a relocation type changes its place.
enum class Form {
  Data,        // a data word of `width` bytes
  Immediate,   // an instruction field
  Unsupported,
};

Form formOf(std::uint32_t type) {
  switch (type) {
  case R_AARCH64_ABS64:
  case R_AARCH64_ABS32:
  case R_AARCH64_ABS16:
  case R_AARCH64_PREL64:
  case R_AARCH64_PREL32:
  case R_AARCH64_PREL16:
  case R_AARCH64_PLT32:
    return Form::Data;
  case R_AARCH64_MOVW_UABS_G0:
  case R_AARCH64_MOVW_UABS_G0_NC:
  case R_AARCH64_MOVW_UABS_G1:
  case R_AARCH64_MOVW_UABS_G1_NC:
  case R_AARCH64_MOVW_UABS_G2:
  case R_AARCH64_MOVW_UABS_G2_NC:
  case R_AARCH64_MOVW_UABS_G3:
  case R_AARCH64_LD_PREL_LO19:
  case R_AARCH64_ADR_PREL_LO21:
  case R_AARCH64_ADR_PREL_PG_HI21:
  case R_AARCH64_ADR_PREL_PG_HI21_NC:
  case R_AARCH64_ADD_ABS_LO12_NC:
  case R_AARCH64_LDST8_ABS_LO12_NC:
  case R_AARCH64_TSTBR14:
  case R_AARCH64_CONDBR19:
  case R_AARCH64_JUMP26:
  case R_AARCH64_CALL26:
  case R_AARCH64_LDST16_ABS_LO12_NC:
  case R_AARCH64_LDST32_ABS_LO12_NC:
  case R_AARCH64_LDST64_ABS_LO12_NC:
  case R_AARCH64_LDST128_ABS_LO12_NC:
  case R_AARCH64_ADR_GOT_PAGE:
  case R_AARCH64_LD64_GOT_LO12_NC:
    return Form::Immediate;
  default:
    return Form::Unsupported;
  }
}

class ElfAArch64Loader final : public ElfLoader {
public:
  using ElfLoader::ElfLoader;

  std::uint32_t maxStubSize() const override { return stubSize; }
  // Stubs are instructions: they must be 4-byte aligned.
  std::uint32_t stubAlignment() const override { return 4; }
  std::uint64_t gotEntrySize() const override { return 8; }

  bool needsGotEntry(const ObjectRelocation &relocation) const override {
    std::uint64_t type = relocation.type();
    return type == R_AARCH64_ADR_GOT_PAGE || type == R_AARCH64_LD64_GOT_LO12_NC;
  }
  // Only branches go through stubs.
  bool needsStub(const ObjectRelocation &relocation) const override {
    std::uint64_t type = relocation.type();
    return type == R_AARCH64_JUMP26 || type == R_AARCH64_CALL26;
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
  ErrorValue branchViaStub(const ElfRelocationRecord &record, const ElfTarget &target,
                           StubMap &stubs);
  ErrorValue applyData(const PendingRelocation &relocation, std::uint64_t x,
                       std::uint64_t place) const;
  ErrorValue applyImmediate(const PendingRelocation &relocation, std::uint64_t x,
                            std::uint64_t place) const;
  // Replaces the bits of `mask` in the instruction at the place with `bits`.
  ErrorValue insert(const PendingRelocation &relocation, std::uint32_t bits,
                    std::uint32_t mask) const;
  ErrorValue branch(const PendingRelocation &relocation, std::int64_t delta,
                    unsigned bits, unsigned shift) const;
  // A signed distance that does not fit the field's reach of `bits` bits.
  ErrorValue outOfReach(const PendingRelocation &relocation, std::int64_t value,
                        unsigned bits) const;
};

unsigned ElfAArch64Loader::placeWidth(std::uint32_t type) const {
  switch (type) {
  case R_AARCH64_ABS64:
  case R_AARCH64_PREL64:
    return 8;
  case R_AARCH64_ABS16:
  case R_AARCH64_PREL16:
    return 2;
  default:
    return formOf(type) == Form::Unsupported ? 0 : 4;
  }
}

ValueOrError<std::size_t>
ElfAArch64Loader::processTarget(const ElfRelocationRecord &record, ElfTarget &target,
                                const ObjectView &, SectionIdMap &, StubMap &stubs) {
  constexpr std::size_t next = 1;
  if (record.type == R_AARCH64_NONE || record.type == R_AARCH64_NONE_ALT)
    return next;
  // A section that was not loaded is never patched: no stub or GOT entry is
  // made for it, and what is recorded is skipped at finalization.
  if (!section(record.sectionId).isLoaded()) {
    addSimpleRelocation(record, target);
    return next;
  }
  switch (record.type) {
  case R_AARCH64_JUMP26:
  case R_AARCH64_CALL26:
    if (!memory_.allowsStubs())
      break;
    VEXA_TRY(branchViaStub(record, target, stubs));
    return next;
  case R_AARCH64_ADR_GOT_PAGE:
  case R_AARCH64_LD64_GOT_LO12_NC: {
    VEXA_TRY_ASSIGN(std::uint64_t entry, gotEntryFor(target, R_AARCH64_ABS64));
    std::uint32_t type = record.type == R_AARCH64_ADR_GOT_PAGE
                             ? R_AARCH64_ADR_PREL_PG_HI21
                             : R_AARCH64_LDST64_ABS_LO12_NC;
    addGotRelativeRelocation(record.sectionId, record.offset, type,
                             std::int64_t(entry));
    return next;
  }
  default:
    break;
  }
  addSimpleRelocation(record, target);
  return next;
}

ErrorValue ElfAArch64Loader::branchViaStub(const ElfRelocationRecord &record,
                                           const ElfTarget &target, StubMap &stubs) {
  PendingRelocation call(record.sectionId, record.offset, record.type, 0);
  auto found = stubs.find(target.key);
  if (found != stubs.end())
    return applyRelocation(call, sectionLoadAddress(record.sectionId) + found->second);

  // A target of this object is reached directly when it is in range.
  if (!target.external) {
    std::uint64_t address = sectionLoadAddress(target.sectionId());
    std::int64_t delta = std::int64_t(address + std::uint64_t(target.addend()) -
                                      placeAddress(call));
    if (fitsBits(delta, 28)) {
      call.addend = target.addend();
      return applyRelocation(call, address);
    }
  }

  VEXA_TRY_ASSIGN(std::uint64_t stub, reserveStubSpace(record.sectionId, stubSize,
                                                       stubAlignment()));
  stubs.emplace(target.key, stub);
  writeStub(section(record.sectionId).hostAddress + stub);
  static constexpr std::uint32_t pieces[] = {
      R_AARCH64_MOVW_UABS_G3, R_AARCH64_MOVW_UABS_G2_NC, R_AARCH64_MOVW_UABS_G1_NC,
      R_AARCH64_MOVW_UABS_G0_NC};
  for (unsigned i = 0; i < 4; ++i)
    addTargetRelocation(
        PendingRelocation(record.sectionId, stub + 4 * i, pieces[i], target.addend()),
        target);
  return applyRelocation(call, sectionLoadAddress(record.sectionId) + stub);
}

ErrorValue ElfAArch64Loader::applyRelocation(const PendingRelocation &relocation,
                                             std::uint64_t value) {
  std::uint64_t x = value + std::uint64_t(relocation.addend); // S + A
  std::uint64_t place = placeAddress(relocation);             // P
  switch (formOf(relocation.type)) {
  case Form::Data:
    return applyData(relocation, x, place);
  case Form::Immediate:
    return applyImmediate(relocation, x, place);
  case Form::Unsupported:
    break;
  }
  if (relocation.type == R_AARCH64_NONE || relocation.type == R_AARCH64_NONE_ALT)
    return ErrorValue::success();
  return unsupportedRelocation(relocation);
}

ErrorValue ElfAArch64Loader::applyData(const PendingRelocation &relocation,
                                       std::uint64_t x, std::uint64_t place) const {
  switch (relocation.type) {
  case R_AARCH64_ABS64:
    return writePlain(relocation, 8, x);
  case R_AARCH64_ABS32:
    return writeBitField(relocation, 4, x);
  case R_AARCH64_ABS16:
    return writeBitField(relocation, 2, x);
  case R_AARCH64_PREL64:
    return writePlain(relocation, 8, x - place);
  case R_AARCH64_PREL32:
    return writeBitField(relocation, 4, x - place);
  case R_AARCH64_PREL16:
    return writeBitField(relocation, 2, x - place);
  default: // R_AARCH64_PLT32
    return writeSigned(relocation, 4, std::int64_t(x - place));
  }
}

ErrorValue ElfAArch64Loader::applyImmediate(const PendingRelocation &relocation,
                                            std::uint64_t x, std::uint64_t place) const {
  std::int64_t delta = std::int64_t(x - place);
  // movz/movk: a 16-bit piece at bit 5; the checked forms need the higher
  // pieces to be zero.
  auto movw = [&](unsigned piece, bool checked) -> ErrorValue {
    if (checked && piece < 3 && (x >> (16 * (piece + 1))) != 0)
      return overflow(relocation, 2 * (piece + 1), std::int64_t(x), false);
    return insert(relocation, std::uint32_t((x >> (16 * piece)) & 0xFFFF) << 5,
                  0xFFFFu << 5);
  };
  // adr and adrp: the low 2 bits of the immediate at 29, the rest at 5.
  auto adr = [&](std::uint64_t immediate) {
    return insert(relocation,
                  std::uint32_t(((immediate & 3) << 29) | (((immediate >> 2) & 0x7FFFF) << 5)),
                  (3u << 29) | (0x7FFFFu << 5));
  };
  // The unsigned 12-bit offset of add and of loads and stores, which count
  // in units of their access size.
  auto low12 = [&](unsigned scale) -> ErrorValue {
    std::uint64_t low = x & 0xFFF;
    if (low & ((std::uint64_t(1) << scale) - 1))
      return loaderError(describe(relocation) + ": offset " + hexText(low) +
                         " is not a multiple of the access size (" +
                         std::to_string(1u << scale) + " bytes)");
    return insert(relocation, std::uint32_t(low >> scale) << 10, 0xFFFu << 10);
  };

  switch (relocation.type) {
  case R_AARCH64_MOVW_UABS_G0:
  case R_AARCH64_MOVW_UABS_G0_NC:
    return movw(0, relocation.type == R_AARCH64_MOVW_UABS_G0);
  case R_AARCH64_MOVW_UABS_G1:
  case R_AARCH64_MOVW_UABS_G1_NC:
    return movw(1, relocation.type == R_AARCH64_MOVW_UABS_G1);
  case R_AARCH64_MOVW_UABS_G2:
  case R_AARCH64_MOVW_UABS_G2_NC:
    return movw(2, relocation.type == R_AARCH64_MOVW_UABS_G2);
  case R_AARCH64_MOVW_UABS_G3:
    return movw(3, false);
  case R_AARCH64_LD_PREL_LO19:
  case R_AARCH64_CONDBR19:
    return branch(relocation, delta, 19, 5);
  case R_AARCH64_TSTBR14:
    return branch(relocation, delta, 14, 5);
  case R_AARCH64_JUMP26:
  case R_AARCH64_CALL26:
    return branch(relocation, delta, 26, 0);
  case R_AARCH64_ADR_PREL_LO21:
    if (!fitsBits(delta, 21))
      return outOfReach(relocation, delta, 21);
    return adr(std::uint64_t(delta));
  case R_AARCH64_ADR_PREL_PG_HI21:
  case R_AARCH64_ADR_PREL_PG_HI21_NC: {
    std::int64_t pages = std::int64_t(x - (place & ~std::uint64_t(0xFFF))) >> 12;
    if (relocation.type == R_AARCH64_ADR_PREL_PG_HI21 && !fitsBits(pages, 21))
      return outOfReach(relocation, delta, 33);
    return adr(std::uint64_t(pages));
  }
  case R_AARCH64_ADD_ABS_LO12_NC:
  case R_AARCH64_LDST8_ABS_LO12_NC:
    return low12(0);
  case R_AARCH64_LDST16_ABS_LO12_NC:
    return low12(1);
  case R_AARCH64_LDST32_ABS_LO12_NC:
    return low12(2);
  case R_AARCH64_LDST64_ABS_LO12_NC:
    return low12(3);
  case R_AARCH64_LDST128_ABS_LO12_NC:
    return low12(4);
  default:
    // GOT references were turned into page and offset relocations when
    // they were processed.
    return unsupportedRelocation(relocation);
  }
}

ErrorValue ElfAArch64Loader::insert(const PendingRelocation &relocation,
                                    std::uint32_t bits, std::uint32_t mask) const {
  VEXA_TRY_ASSIGN(std::uint8_t * at, placeOf(relocation, 4));
  // Instructions are little-endian in either byte order.
  std::uint32_t word = std::uint32_t(at[0]) | std::uint32_t(at[1]) << 8 |
                       std::uint32_t(at[2]) << 16 | std::uint32_t(at[3]) << 24;
  word = (word & ~mask) | (bits & mask);
  for (unsigned i = 0; i < 4; ++i)
    at[i] = std::uint8_t(word >> (8 * i));
  return ErrorValue::success();
}

// A pc-relative field of `bits` words at bit `shift`: the target must be a
// whole number of instructions away and within reach.
ErrorValue ElfAArch64Loader::branch(const PendingRelocation &relocation,
                                    std::int64_t delta, unsigned bits,
                                    unsigned shift) const {
  if ((delta & 3) != 0)
    return loaderError(describe(relocation) + ": target " +
                       hexText(std::uint64_t(delta)) + " away is not a multiple of 4");
  if (!fitsBits(delta, bits + 2))
    return outOfReach(relocation, delta, bits + 2);
  std::uint32_t mask = ((std::uint32_t(1) << bits) - 1) << shift;
  return insert(relocation, std::uint32_t(std::uint64_t(delta >> 2) << shift), mask);
}

ErrorValue ElfAArch64Loader::outOfReach(const PendingRelocation &relocation,
                                        std::int64_t value, unsigned bits) const {
  std::string shown = value < 0 ? "-" + hexText(0 - std::uint64_t(value))
                                : hexText(std::uint64_t(value));
  return loaderError(describe(relocation) + ": value " + shown + " does not fit in " +
                     std::to_string(bits) + " bits");
}

} // namespace

std::unique_ptr<RuntimeDyldImpl> createElfAArch64Loader(LoaderMemoryManager &memory,
                                                        LoaderSymbolResolver &resolver) {
  return std::make_unique<ElfAArch64Loader>(memory, resolver);
}

} // namespace vexa
