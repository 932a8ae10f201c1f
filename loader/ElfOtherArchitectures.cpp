// ELF loading for ARM and Thumb, MIPS, PowerPC64 and SystemZ: the
// architectures the loader knows the shape of but applies no relocations
// for.
//
// Each one's constants are known: the size and alignment of its branch
// stubs (ARM's 8 bytes, `ldr pc, [pc, #-4]` and the target; MIPS's 16 or 32
// by ABI; PowerPC64's 44 with their TOC save; SystemZ's 16, 8-aligned) and
// of its GOT entries, and the MIPS ABI (O32, N32, N64) is read from the
// header like everywhere. What is missing is the relocation arithmetic (and
// with it ARM's Thumb interworking, MIPS's HI16/LO16 pairs and per-section
// GOTs, PowerPC's function descriptors and TOC): every relocation is recorded
// against its target like any other, and applying one fails the load with
// "Relocation type not implemented yet!". An object without relocations
// loads. Type 0 is "no relocation" on all of them and is skipped.
//
// No stub is ever written here, so none is sized either.
#include "loader/ElfLoaderInternal.h"

namespace vexa {

namespace {

struct ArchitectureShape {
  ArchKind arch;
  std::uint32_t maxStubSize;
  std::uint32_t stubAlignment;
  std::uint64_t gotEntrySize;
};

// MIPS's stub and entry sizes depend on the ABI; the two rows are O32/N32
// and N64.
constexpr ArchitectureShape shapes[] = {
    {ArchKind::Arm, 8, 1, 4},       {ArchKind::Armeb, 8, 1, 4},
    {ArchKind::Thumb, 8, 1, 4},     {ArchKind::Thumbeb, 8, 1, 4},
    {ArchKind::Mips, 16, 1, 4},     {ArchKind::Mipsel, 16, 1, 4},
    {ArchKind::Mips64, 32, 1, 8},   {ArchKind::Mips64el, 32, 1, 8},
    {ArchKind::PowerPC64, 44, 1, 8}, {ArchKind::PowerPC64le, 44, 1, 8},
    {ArchKind::S390x, 16, 8, 8},
};

class ElfUnappliedLoader final : public ElfLoader {
public:
  ElfUnappliedLoader(const ArchitectureShape &shape, LoaderMemoryManager &memory,
                     LoaderSymbolResolver &resolver)
      : ElfLoader(memory, resolver), shape_(shape) {}

  std::uint32_t maxStubSize() const override {
    // 64-bit MIPS objects of the O32 and N32 ABIs use the 32-bit sizes.
    if (isMips64() && !mipsN64())
      return 16;
    return shape_.maxStubSize;
  }
  std::uint32_t stubAlignment() const override { return shape_.stubAlignment; }
  std::uint64_t gotEntrySize() const override {
    if (isMips64() && !mipsN64())
      return 4;
    return shape_.gotEntrySize;
  }
  bool needsStub(const ObjectRelocation &) const override { return false; }

  ErrorValue applyRelocation(const PendingRelocation &relocation,
                             std::uint64_t) override {
    if (relocation.type == 0)
      return ErrorValue::success();
    return unsupportedRelocation(relocation);
  }

protected:
  ValueOrError<std::size_t> processTarget(const ElfRelocationRecord &record,
                                          ElfTarget &target, const ObjectView &,
                                          SectionIdMap &, StubMap &) override {
    if (record.type != 0)
      addSimpleRelocation(record, target);
    return std::size_t(1);
  }
  // Nothing is written, so there is no place to check.
  unsigned placeWidth(std::uint32_t) const override { return 0; }

private:
  bool isMips64() const {
    return shape_.arch == ArchKind::Mips64 || shape_.arch == ArchKind::Mips64el;
  }

  const ArchitectureShape &shape_;
};

} // namespace

std::unique_ptr<RuntimeDyldImpl> createElfOtherLoader(ArchKind arch,
                                                      LoaderMemoryManager &memory,
                                                      LoaderSymbolResolver &resolver) {
  for (const ArchitectureShape &shape : shapes)
    if (shape.arch == arch)
      return std::make_unique<ElfUnappliedLoader>(shape, memory, resolver);
  return nullptr;
}

} // namespace vexa
