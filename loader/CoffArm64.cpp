// COFF loading for ARM64.
//
// The ABI in brief. Addends live in the place: in the data for ADDR32,
// ADDR32NB, SECREL, REL32 (4 bytes) and ADDR64 (8), and in the instruction's
// own immediate for the instruction types: BRANCH26 (b/bl), BRANCH19
// (b.cond, cbz), BRANCH14 (tbz) count words from the instruction; REL21
// (adr) counts bytes and PAGEBASE_REL21 (adrp) 4 KiB pages from the
// instruction's page; PAGEOFFSET_12A (add) and PAGEOFFSET_12L (ldr/str,
// scaled by the access size) take the low 12 bits of the target.
// ADDR32NB is relative to the image base, the lowest load address of the
// object's sections (fixed once all of them are placed, before anything
// is applied).
//
// A call or jump to a function outside the object (BRANCH26, +-128 MiB)
// goes through a 20-byte stub in the calling section's stub area, 8-byte
// aligned: four movz/movk that build the target in x16, then br x16. The
// stub's address pieces are written by an internal relocation type (0x111)
// at finalization. Everything else reaches its target directly and is range
// checked. No unwind data is registered for this machine.
#include "loader/CoffLoaderInternal.h"

#include <algorithm>

namespace vexa {

using namespace loader_detail;

namespace {

enum : std::uint32_t {
  IMAGE_REL_ARM64_ABSOLUTE = 0,
  IMAGE_REL_ARM64_ADDR32 = 1,
  IMAGE_REL_ARM64_ADDR32NB = 2,
  IMAGE_REL_ARM64_BRANCH26 = 3,
  IMAGE_REL_ARM64_PAGEBASE_REL21 = 4,
  IMAGE_REL_ARM64_REL21 = 5,
  IMAGE_REL_ARM64_PAGEOFFSET_12A = 6,
  IMAGE_REL_ARM64_PAGEOFFSET_12L = 7,
  IMAGE_REL_ARM64_SECREL = 8,
  IMAGE_REL_ARM64_SECTION = 13,
  IMAGE_REL_ARM64_ADDR64 = 14,
  IMAGE_REL_ARM64_BRANCH19 = 15,
  IMAGE_REL_ARM64_BRANCH14 = 16,
  IMAGE_REL_ARM64_REL32 = 17,
  // The loader's own: the target address into a stub's movz/movk.
  longBranchStub = 0x111,
};

constexpr std::uint32_t stubSize = 20;

std::int64_t signExtend(std::uint64_t value, unsigned bits) {
  std::uint64_t sign = std::uint64_t(1) << (bits - 1);
  value &= (sign << 1) - 1;
  return std::int64_t(value ^ sign) - std::int64_t(sign);
}

bool fitsBits(std::int64_t value, unsigned bits) {
  std::int64_t limit = std::int64_t(1) << (bits - 1);
  return value >= -limit && value < limit;
}

// The access size (log2) of a load or store with a 12-bit unsigned offset.
unsigned accessScale(std::uint32_t instruction) {
  unsigned size = instruction >> 30;
  // A 128-bit vector access: size 00, opc 1x, V set.
  if ((instruction & 0x04800000) == 0x04800000 && size == 0)
    return 4;
  return size;
}

class CoffArm64Loader final : public CoffLoader {
public:
  CoffArm64Loader(LoaderMemoryManager &memory, LoaderSymbolResolver &resolver)
      : CoffLoader(memory, resolver, 8, IMAGE_REL_ARM64_ADDR64) {}

  std::uint32_t maxStubSize() const override { return stubSize; }
  std::uint32_t stubAlignment() const override { return 8; }
  std::uint64_t stubSpaceFor(const ObjectRelocation &relocation) const override {
    if (refersToImportName(relocation))
      return 15;
    return relocation.type() == IMAGE_REL_ARM64_BRANCH26 ? stubSize + 4 : 0;
  }

  ValueOrError<ObjectRelocation>
  processRelocation(std::uint32_t sectionId, ObjectRelocation position,
                    const ObjectView &view, SectionIdMap &sections,
                    StubMap &stubs) override {
    CoffRelocationRecord record;
    CoffTarget target;
    VEXA_TRY_ASSIGN(bool patched, startRecord(sectionId, position, view, sections, stubs, false,
                                              record, target));
    if (!patched)
      return position.next();
    unsigned width = *placeWidth(record.type);
    std::int64_t addend = 0;
    if (record.type != IMAGE_REL_ARM64_SECTION) {
      VEXA_TRY_ASSIGN(std::uint64_t place,
                      readObjectPlace(sectionId, record.offset, width, record.type));
      addend = addendOf(record.type, place);
    }
    PendingRelocation relocation(sectionId, record.offset, record.type, addend);
    relocation.size = width == 8 ? 3 : width == 2 ? 1 : 2;
    if (!target.external) {
      addSectionTargetRelocation(relocation, target);
      return position.next();
    }
    if (record.type == IMAGE_REL_ARM64_SECTION)
      return outsideObjectError(record, target.name);
    if (record.type == IMAGE_REL_ARM64_BRANCH26 && memory_.allowsStubs()) {
      StubKey key{sectionId, record.offset, addend, target.name.data(), false};
      std::uint64_t stub;
      if (auto found = stubs.find(key); found != stubs.end()) {
        stub = found->second;
      } else {
        VEXA_TRY_ASSIGN(stub, reserveStubSpace(sectionId, stubSize, 8));
        writeStub(section(sectionId).hostAddress + stub);
        PendingRelocation pieces(sectionId, stub, longBranchStub, 0);
        addSymbolRelocation(pieces, target.name);
        stubs.emplace(key, stub);
      }
      relocation.addend += std::int64_t(stub);
      addSectionRelocation(relocation, sectionId);
      return position.next();
    }
    addSymbolRelocation(relocation, target.name);
    return position.next();
  }

  ErrorValue applyRelocation(const PendingRelocation &relocation,
                             std::uint64_t value) override {
    std::uint64_t sum = value + std::uint64_t(relocation.addend); // S + A
    std::uint64_t place = placeAddress(relocation);
    std::int64_t delta = std::int64_t(sum - place);
    switch (relocation.type) {
    case IMAGE_REL_ARM64_ABSOLUTE:
      return ErrorValue::success();
    case IMAGE_REL_ARM64_ADDR32:
      return writeUnsigned(relocation, 4, sum);
    case IMAGE_REL_ARM64_ADDR32NB:
      if (sum < imageBase_ || sum - imageBase_ > 0xFFFFFFFF)
        return loaderError("IMAGE_REL_ARM64_ADDR32NB relocation requires an ordered "
                           "section layout");
      return writePlain(relocation, 4, sum - imageBase_);
    case IMAGE_REL_ARM64_SECREL:
      return writeUnsigned(relocation, 4, std::uint64_t(relocation.addend));
    case IMAGE_REL_ARM64_SECTION:
      return writeUnsigned(relocation, 2, relocation.sectionA());
    case IMAGE_REL_ARM64_ADDR64:
      return writePlain(relocation, 8, sum);
    case IMAGE_REL_ARM64_REL32:
      return writeSigned(relocation, 4, delta);
    case IMAGE_REL_ARM64_BRANCH26:
      return branch(relocation, delta, 26, 0);
    case IMAGE_REL_ARM64_BRANCH19:
      return branch(relocation, delta, 19, 5);
    case IMAGE_REL_ARM64_BRANCH14:
      return branch(relocation, delta, 14, 5);
    case IMAGE_REL_ARM64_REL21:
      if (!fitsBits(delta, 21))
        return overflow(relocation, 4, delta, true);
      return adr(relocation, std::uint64_t(delta));
    case IMAGE_REL_ARM64_PAGEBASE_REL21: {
      std::int64_t pages = std::int64_t((sum & ~std::uint64_t(0xFFF)) -
                                        (place & ~std::uint64_t(0xFFF))) >>
                           12;
      if (!fitsBits(pages, 21))
        return overflow(relocation, 4, delta, true);
      return adr(relocation, std::uint64_t(pages));
    }
    case IMAGE_REL_ARM64_PAGEOFFSET_12A:
      return insert(relocation, (sum & 0xFFF) << 10, 0xFFF << 10);
    case IMAGE_REL_ARM64_PAGEOFFSET_12L: {
      VEXA_TRY_ASSIGN(std::uint8_t * at, placeOf(relocation, 4));
      unsigned scale = accessScale(std::uint32_t(readTargetBytes(at, 4)));
      std::uint64_t low = sum & 0xFFF;
      if (low & ((std::uint64_t(1) << scale) - 1))
        return loaderError(describe(relocation) + ": offset " + hexText(low) +
                           " is not a multiple of the access size");
      return insert(relocation, (low >> scale) << 10, 0xFFF << 10);
    }
    case longBranchStub: {
      VEXA_TRY_ASSIGN(std::uint8_t * at, placeOf(relocation, stubSize));
      for (unsigned piece = 0; piece < 4; ++piece) {
        std::uint32_t word = std::uint32_t(readTargetBytes(at + 4 * piece, 4));
        std::uint64_t bits = (sum >> (16 * (3 - piece))) & 0xFFFF;
        word = (word & ~(0xFFFFu << 5)) | std::uint32_t(bits << 5);
        writeTargetBytes(word, at + 4 * piece, 4);
      }
      return ErrorValue::success();
    }
    default:
      return unsupportedRelocation(relocation);
    }
  }

  ErrorValue finishLoad(const ObjectView &, SectionIdMap &) override {
    imageBase_ = UINT64_MAX;
    for (std::uint32_t id = 0; id < sectionCount(); ++id)
      if (std::uint64_t address = section(id).loadAddress; address != 0)
        imageBase_ = std::min(imageBase_, address);
    return ErrorValue::success();
  }

protected:
  std::optional<unsigned> placeWidth(std::uint32_t type) const override {
    switch (type) {
    case IMAGE_REL_ARM64_ABSOLUTE:
      return 0;
    case IMAGE_REL_ARM64_SECTION:
      return 2;
    case IMAGE_REL_ARM64_ADDR64:
      return 8;
    case IMAGE_REL_ARM64_ADDR32:
    case IMAGE_REL_ARM64_ADDR32NB:
    case IMAGE_REL_ARM64_BRANCH26:
    case IMAGE_REL_ARM64_PAGEBASE_REL21:
    case IMAGE_REL_ARM64_REL21:
    case IMAGE_REL_ARM64_PAGEOFFSET_12A:
    case IMAGE_REL_ARM64_PAGEOFFSET_12L:
    case IMAGE_REL_ARM64_SECREL:
    case IMAGE_REL_ARM64_BRANCH19:
    case IMAGE_REL_ARM64_BRANCH14:
    case IMAGE_REL_ARM64_REL32:
      return 4;
    default:
      return std::nullopt;
    }
  }

private:
  // The addend the place holds, by type.
  static std::int64_t addendOf(std::uint32_t type, std::uint64_t place) {
    std::uint32_t word = std::uint32_t(place);
    switch (type) {
    case IMAGE_REL_ARM64_ADDR64:
      return std::int64_t(place);
    case IMAGE_REL_ARM64_BRANCH26:
      return signExtend(word & 0x3FFFFFF, 26) * 4;
    case IMAGE_REL_ARM64_BRANCH19:
      return signExtend((word >> 5) & 0x7FFFF, 19) * 4;
    case IMAGE_REL_ARM64_BRANCH14:
      return signExtend((word >> 5) & 0x3FFF, 14) * 4;
    case IMAGE_REL_ARM64_REL21:
    case IMAGE_REL_ARM64_PAGEBASE_REL21: {
      std::int64_t immediate =
          signExtend(((word >> 3) & 0x1FFFFC) | ((word >> 29) & 3), 21);
      return type == IMAGE_REL_ARM64_REL21 ? immediate : immediate * 4096;
    }
    case IMAGE_REL_ARM64_PAGEOFFSET_12A:
      return (word >> 10) & 0xFFF;
    case IMAGE_REL_ARM64_PAGEOFFSET_12L:
      return std::int64_t((word >> 10) & 0xFFF) << accessScale(word);
    case IMAGE_REL_ARM64_REL32:
      return std::int32_t(word);
    default: // ADDR32, ADDR32NB, SECREL
      return std::int64_t(word);
    }
  }

  ErrorValue insert(const PendingRelocation &relocation, std::uint64_t bits,
                    std::uint64_t mask) const {
    VEXA_TRY_ASSIGN(std::uint8_t * at, placeOf(relocation, 4));
    std::uint32_t word = std::uint32_t(readTargetBytes(at, 4));
    word = (word & ~std::uint32_t(mask)) | std::uint32_t(bits & mask);
    writeTargetBytes(word, at, 4);
    return ErrorValue::success();
  }

  // A branch of `bits` words' reach at bit `shift` of the instruction.
  ErrorValue branch(const PendingRelocation &relocation, std::int64_t delta,
                    unsigned bits, unsigned shift) const {
    if ((delta & 3) != 0)
      return loaderError(describe(relocation) + ": target " + hexText(std::uint64_t(delta)) +
                         " is not a multiple of 4 away");
    if (!fitsBits(delta / 4, bits))
      return overflow(relocation, 4, delta, true);
    std::uint64_t mask = ((std::uint64_t(1) << bits) - 1) << shift;
    return insert(relocation, std::uint64_t(delta / 4) << shift, mask);
  }

  // The 21-bit immediate of adr/adrp: low 2 bits at 29, the rest at 5.
  ErrorValue adr(const PendingRelocation &relocation, std::uint64_t immediate) const {
    std::uint64_t bits = ((immediate & 3) << 29) | (((immediate >> 2) & 0x7FFFF) << 5);
    return insert(relocation, bits, (std::uint64_t(3) << 29) | (std::uint64_t(0x7FFFF) << 5));
  }

  std::uint64_t imageBase_ = 0;
};

} // namespace

std::unique_ptr<RuntimeDyldImpl> createCoffArm64Loader(LoaderMemoryManager &memory,
                                                       LoaderSymbolResolver &resolver) {
  return std::make_unique<CoffArm64Loader>(memory, resolver);
}

} // namespace vexa
