// COFF loading for i386.
//
// The ABI in brief. Addends live in the place (4 bytes). DIR32 is a full
// 32-bit address, DIR32NB the same relative to the image base (for loaded
// code: the load address of the object's first section), REL32 pc-relative
// to the end of the field, SECREL an offset within the target's section and
// SECTION its section number. Every address is 32-bit, so nothing needs a
// stub: an outside name is written straight into the place, and the 32-bit
// fields are range checked (in a 64-bit process the loaded memory must lie
// in the low 4 GiB for such code). "__imp_" names get 4-byte import slots.
// No unwind data is registered: 32-bit Windows unwinds through its
// exception-registration chain, not through tables.
#include "loader/CoffLoaderInternal.h"

namespace vexa {

using namespace loader_detail;

namespace {

enum : std::uint32_t {
  IMAGE_REL_I386_ABSOLUTE = 0,
  IMAGE_REL_I386_DIR32 = 6,
  IMAGE_REL_I386_DIR32NB = 7,
  IMAGE_REL_I386_SECTION = 10,
  IMAGE_REL_I386_SECREL = 11,
  IMAGE_REL_I386_REL32 = 20,
};

class CoffI386Loader final : public CoffLoader {
public:
  CoffI386Loader(LoaderMemoryManager &memory, LoaderSymbolResolver &resolver)
      : CoffLoader(memory, resolver, 4, IMAGE_REL_I386_DIR32) {}

  std::uint32_t maxStubSize() const override { return 8; }
  std::uint32_t stubAlignment() const override { return 1; }
  // Only import slots: 4 bytes and up to 3 of alignment.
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
    unsigned width = *placeWidth(record.type);
    std::int64_t addend = 0;
    if (record.type != IMAGE_REL_I386_SECTION) {
      VEXA_TRY_ASSIGN(std::uint64_t place,
                      readObjectPlace(sectionId, record.offset, width, record.type));
      addend = std::int32_t(std::uint32_t(place));
    }
    PendingRelocation relocation(sectionId, record.offset, record.type, addend);
    relocation.size = width == 2 ? 1 : 2;
    if (target.external) {
      if (record.type == IMAGE_REL_I386_SECTION)
        return outsideObjectError(record, target.name);
      relocation.setSections(absoluteSectionId, 0);
      addSymbolRelocation(relocation, target.name);
    } else {
      addSectionTargetRelocation(relocation, target);
    }
    return position.next();
  }

  ErrorValue applyRelocation(const PendingRelocation &relocation,
                             std::uint64_t value) override {
    std::uint64_t sum = value + std::uint64_t(relocation.addend);
    switch (relocation.type) {
    case IMAGE_REL_I386_ABSOLUTE:
      return ErrorValue::success();
    case IMAGE_REL_I386_DIR32:
      return writeUnsigned(relocation, 4, sum);
    case IMAGE_REL_I386_DIR32NB: {
      std::uint64_t base = sectionLoadAddress(0);
      if (sum < base || sum - base > 0xFFFFFFFF)
        return loaderError("IMAGE_REL_I386_DIR32NB relocation requires an ordered "
                           "section layout");
      return writePlain(relocation, 4, sum - base);
    }
    case IMAGE_REL_I386_SECTION:
      return writeUnsigned(relocation, 2, relocation.sectionA());
    case IMAGE_REL_I386_SECREL:
      return writeUnsigned(relocation, 4, std::uint64_t(relocation.addend));
    case IMAGE_REL_I386_REL32:
      return writeSigned(relocation, 4, std::int64_t(sum - (placeAddress(relocation) + 4)));
    default:
      return unsupportedRelocation(relocation);
    }
  }

protected:
  std::optional<unsigned> placeWidth(std::uint32_t type) const override {
    switch (type) {
    case IMAGE_REL_I386_ABSOLUTE:
      return 0;
    case IMAGE_REL_I386_SECTION:
      return 2;
    case IMAGE_REL_I386_DIR32:
    case IMAGE_REL_I386_DIR32NB:
    case IMAGE_REL_I386_SECREL:
    case IMAGE_REL_I386_REL32:
      return 4;
    default:
      return std::nullopt;
    }
  }
};

} // namespace

std::unique_ptr<RuntimeDyldImpl> createCoffI386Loader(LoaderMemoryManager &memory,
                                                      LoaderSymbolResolver &resolver) {
  return std::make_unique<CoffI386Loader>(memory, resolver);
}

} // namespace vexa
