// The ELF side of the loader, shared by its architecture files
// (ElfX86_64.cpp, ElfI386.cpp, ElfAArch64.cpp). Internal to loader/.
//
// ElfLoader does what every ELF architecture does alike: it turns a
// relocation record's symbol into a target (a section of this object, or a
// name to resolve), hands out GOT entries, allocates the GOT at the end of
// the load and registers ".eh_frame". Each architecture derives from it and
// supplies its constants, its relocation processing and its arithmetic.
#pragma once

#include "loader/LoaderInternal.h"
#include "loader/RuntimeDyld.h"
#include "object/ElfObjectView.h"
#include "support/SmallVector.h"

namespace vexa {

// What a relocation refers to. A section target (no name) is a section of
// this object plus an offset; an external one is a name whose value comes
// from resolution (the empty name: the value 0).
struct ElfTarget {
  StubKey key;
  std::string_view name;
  bool external = false;

  std::int64_t addend() const { return key.addend; }
  std::uint64_t offset() const { return key.offset; }
  std::uint32_t sectionId() const { return key.sectionId; }
};

// One relocation record as the architecture files see it.
struct ElfRelocationRecord {
  std::uint32_t sectionId = 0; // the section patched (S)
  std::uint64_t offset = 0;    // O
  std::uint32_t type = 0;      // T
  std::int64_t addend = 0;     // A (0 for relocations without addends)
  ObjectRelocation position;
};

class ElfLoader : public RuntimeDyldImpl {
public:
  ElfLoader(LoaderMemoryManager &memory, LoaderSymbolResolver &resolver)
      : RuntimeDyldImpl(memory, resolver) {}

  void setAbiFromObject(const ObjectView &view) override;
  ValueOrError<ObjectRelocation>
  processRelocation(std::uint32_t sectionId, ObjectRelocation position,
                    const ObjectView &view, SectionIdMap &sections,
                    StubMap &stubs) override;
  bool isCompatible(const ObjectView &view) const override { return view.isElf(); }
  void registerUnwindInfo() override;
  ErrorValue finishLoad(const ObjectView &view, SectionIdMap &sections) override;
  ValueOrError<SectionTraits> sectionTraits(const ObjectSection &section) const override;
  std::string relocationTypeName(std::uint32_t type) const override;

protected:
  // The architecture's part of processRelocation: records `record` against
  // `target` and answers the position of the next relocation to process.
  virtual ValueOrError<ObjectRelocation>
  processTarget(const ElfRelocationRecord &record, ElfTarget &target,
                const ObjectView &view, SectionIdMap &sections,
                StubMap &stubs) = 0;
  // Bytes a relocation type patches (0 for none or unknown): every place is
  // checked against its section before it is processed.
  virtual unsigned placeWidth(std::uint32_t type) const = 0;

  // The GOT: entries are handed out while relocations are processed; its
  // memory exists from finishLoad on.
  ValueOrError<std::uint64_t> allocateGotEntries(std::uint32_t count);
  // One shared entry per target (the GOT entry map), filled by a relocation
  // of `type`.
  ValueOrError<std::uint64_t> gotEntryFor(const ElfTarget &target, std::uint32_t type);
  void addGotRelativeRelocation(std::uint32_t sectionId, std::uint64_t offset,
                                std::uint32_t type, std::int64_t addend);
  PendingRelocation gotEntryRelocation(std::uint64_t gotOffset,
                                       std::uint64_t symbolOffset,
                                       std::uint32_t type) const;
  void addTargetRelocation(const PendingRelocation &relocation,
                           const ElfTarget &target);
  void addSimpleRelocation(const ElfRelocationRecord &record,
                           const ElfTarget &target);
  std::optional<std::uint32_t> gotSectionId() const { return gotSectionId_; }
  // The load address of the first section named ".got" (0 without one):
  // the base of GOT-relative values.
  std::uint64_t gotBase() const;
  // The relocation after `position` in the same table, or none at its end.
  std::optional<ObjectRelocation> nextInTable(ObjectRelocation position) const;

  std::uint16_t machine_ = 0;

private:
  std::optional<std::uint32_t> gotSectionId_;
  std::uint64_t gotEntryCount_ = 0;
  std::map<StubKey, std::uint64_t> gotEntries_;
  SmallVector<std::uint32_t, 2> unwindSections_;
  mutable std::optional<std::uint64_t> gotBase_;
};

// The architecture files' constructors.
std::unique_ptr<RuntimeDyldImpl> createElfX86_64Loader(LoaderMemoryManager &memory,
                                                       LoaderSymbolResolver &resolver);
std::unique_ptr<RuntimeDyldImpl> createElfI386Loader(LoaderMemoryManager &memory,
                                                     LoaderSymbolResolver &resolver);
std::unique_ptr<RuntimeDyldImpl> createElfAArch64Loader(LoaderMemoryManager &memory,
                                                        LoaderSymbolResolver &resolver);

} // namespace vexa
