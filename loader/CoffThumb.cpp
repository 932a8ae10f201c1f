// COFF loading for ARM (Thumb-2, the only instruction set of Windows on
// ARM).
//
// The ABI in brief. Addends live in the place: 4 bytes for ADDR32,
// ADDR32NB and SECREL, and for MOV32T the 32-bit value spread over the
// immediates of a MOVW/MOVT instruction pair (each a pair of 16-bit
// halfwords, the immediate split into imm4:i:imm3:imm8). An address of Thumb
// code carries bit 0 set, so that a branch through it stays in Thumb state:
// targets in code sections, and outside names the object calls functions.
// ADDR32NB is relative to the image base (the load address of the object's
// first section). Every address is 32-bit, so an outside name is written
// straight into the place, range checked; "__imp_" names get 4-byte import
// slots. The branch types (BRANCH20T, BRANCH24T, BLX23T) are not applied:
// an object that uses them fails its load.
#include "loader/CoffLoaderInternal.h"

namespace vexa {

using namespace loader_detail;

namespace {

enum : std::uint32_t {
  IMAGE_REL_ARM_ABSOLUTE = 0,
  IMAGE_REL_ARM_ADDR32 = 1,
  IMAGE_REL_ARM_ADDR32NB = 2,
  IMAGE_REL_ARM_SECTION = 14,
  IMAGE_REL_ARM_SECREL = 15,
  IMAGE_REL_ARM_MOV32T = 17,
};

// The 16-bit immediate of a Thumb-2 MOVW/MOVT (T3 encoding) and its
// replacement, the other bits (register, opcode) kept.
std::uint32_t movImmediate(std::uint16_t first, std::uint16_t second) {
  return std::uint32_t(first & 0xF) << 12 | std::uint32_t((first >> 10) & 1) << 11 |
         std::uint32_t((second >> 12) & 7) << 8 | (second & 0xFF);
}

void setMovImmediate(std::uint16_t &first, std::uint16_t &second, std::uint32_t value) {
  first = std::uint16_t((first & 0xFBF0) | ((value >> 12) & 0xF) | (((value >> 11) & 1) << 10));
  second = std::uint16_t((second & 0x8F00) | (((value >> 8) & 7) << 12) | (value & 0xFF));
}

class CoffThumbLoader final : public CoffLoader {
public:
  CoffThumbLoader(LoaderMemoryManager &memory, LoaderSymbolResolver &resolver)
      : CoffLoader(memory, resolver, 4, IMAGE_REL_ARM_ADDR32) {}

  std::uint32_t maxStubSize() const override { return 16; }
  std::uint32_t stubAlignment() const override { return 1; }
  std::uint64_t stubSpaceFor(const ObjectRelocation &relocation) const override {
    return refersToImportName(relocation) ? 7 : 0;
  }

  ValueOrError<ObjectRelocation>
  processRelocation(std::uint32_t sectionId, ObjectRelocation position,
                    const ObjectView &view, SectionIdMap &sections,
                    StubMap &stubs) override {
    CoffRelocationRecord record;
    CoffTarget target;
    VEXA_TRY_ASSIGN(bool patched, startRecord(sectionId, position, view, sections, stubs, true,
                                              record, target));
    if (!patched)
      return position.next();
    std::int64_t addend = 0;
    switch (record.type) {
    case IMAGE_REL_ARM_MOV32T: {
      VEXA_TRY_ASSIGN(std::uint64_t pair,
                      readObjectPlace(sectionId, record.offset, 8, record.type));
      addend = std::int64_t(
          movImmediate(std::uint16_t(pair), std::uint16_t(pair >> 16)) |
          movImmediate(std::uint16_t(pair >> 32), std::uint16_t(pair >> 48)) << 16);
      break;
    }
    case IMAGE_REL_ARM_SECTION:
      break;
    default: {
      VEXA_TRY_ASSIGN(std::uint64_t place,
                      readObjectPlace(sectionId, record.offset, 4, record.type));
      addend = std::int32_t(std::uint32_t(place));
      break;
    }
    }
    PendingRelocation relocation(sectionId, record.offset, record.type, addend);
    relocation.size = record.type == IMAGE_REL_ARM_SECTION ? 1 : 2;
    if (target.external) {
      if (record.type == IMAGE_REL_ARM_SECTION)
        return outsideObjectError(record, target.name);
      relocation.thumbTarget = target.function;
      relocation.setSections(absoluteSectionId, 0);
      addSymbolRelocation(relocation, target.name);
    } else {
      relocation.thumbTarget = !target.importSlot && isCodeSection(target.sectionId, sections);
      addSectionTargetRelocation(relocation, target);
    }
    return position.next();
  }

  ErrorValue applyRelocation(const PendingRelocation &relocation,
                             std::uint64_t value) override {
    std::uint64_t sum = value + std::uint64_t(relocation.addend);
    std::uint64_t thumb = relocation.thumbTarget ? 1 : 0;
    switch (relocation.type) {
    case IMAGE_REL_ARM_ABSOLUTE:
      return ErrorValue::success();
    case IMAGE_REL_ARM_ADDR32:
      return writeUnsigned(relocation, 4, sum | thumb);
    case IMAGE_REL_ARM_ADDR32NB: {
      std::uint64_t base = sectionLoadAddress(0);
      if (sum < base || sum - base > 0xFFFFFFFF)
        return loaderError("IMAGE_REL_ARM_ADDR32NB relocation requires an ordered "
                           "section layout");
      return writePlain(relocation, 4, (sum - base) | thumb);
    }
    case IMAGE_REL_ARM_SECTION:
      return writeUnsigned(relocation, 2, relocation.sectionA());
    case IMAGE_REL_ARM_SECREL:
      return writeUnsigned(relocation, 4, std::uint64_t(relocation.addend));
    case IMAGE_REL_ARM_MOV32T: {
      std::uint64_t address = sum | thumb;
      if (!fitsUnsignedBytes(address, 4))
        return overflow(relocation, 4, std::int64_t(address), false);
      VEXA_TRY_ASSIGN(std::uint8_t * at, placeOf(relocation, 8));
      std::uint16_t half[4];
      for (unsigned i = 0; i < 4; ++i)
        half[i] = std::uint16_t(readTargetBytes(at + 2 * i, 2));
      setMovImmediate(half[0], half[1], std::uint32_t(address & 0xFFFF));
      setMovImmediate(half[2], half[3], std::uint32_t(address >> 16));
      for (unsigned i = 0; i < 4; ++i)
        writeTargetBytes(half[i], at + 2 * i, 2);
      return ErrorValue::success();
    }
    default:
      return unsupportedRelocation(relocation);
    }
  }

protected:
  std::optional<unsigned> placeWidth(std::uint32_t type) const override {
    switch (type) {
    case IMAGE_REL_ARM_ABSOLUTE:
      return 0;
    case IMAGE_REL_ARM_SECTION:
      return 2;
    case IMAGE_REL_ARM_ADDR32:
    case IMAGE_REL_ARM_ADDR32NB:
    case IMAGE_REL_ARM_SECREL:
      return 4;
    case IMAGE_REL_ARM_MOV32T:
      return 8;
    default:
      return std::nullopt;
    }
  }
};

} // namespace

std::unique_ptr<RuntimeDyldImpl> createCoffThumbLoader(LoaderMemoryManager &memory,
                                                       LoaderSymbolResolver &resolver) {
  return std::make_unique<CoffThumbLoader>(memory, resolver);
}

} // namespace vexa
