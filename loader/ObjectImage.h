// One relocatable object file loaded into this process without the JIT.
//
//   ProcessSymbolResolver process;               // libc, the program, ...
//   auto image = ObjectImage::load(bytes, {&process});
//   if (!image) { report(image.takeError()); return; }
//   auto add = (*image)->function<int(int, int)>("add");
//
// The bytes are read only while `load` runs: every section the object needs
// is copied into fresh memory, its outside names are resolved through the
// resolver, its relocations applied and its memory given its final
// protection (code read-execute, read-only data read-only) before `load`
// returns. The image owns that memory; destroying the image deregisters the
// object's unwind data and releases it, after which nothing of the object
// may run.
#pragma once

#include "loader/SectionMemoryManager.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vexa {

// Resolves names against the running process: the program and every library
// it has loaded, the program first and then the most recently loaded.
// Creating one opens the process for symbol search.
class ProcessSymbolResolver : public LoaderSymbolResolver {
public:
  ProcessSymbolResolver();
  void lookupNames(const LoaderNameSet &names, LookupContinuation done) override;
  void lookupNameList(std::span<const std::string_view> names,
                      NameListContinuation done) override;
  ValueOrError<LoaderNameSet> ownedSubset(const LoaderNameSet &names) override;

private:
  // Its resolver role only; it never allocates.
  SectionMemoryManager lookup_;
};

struct ObjectImageOptions {
  // Where outside names come from; the process when null.
  LoaderSymbolResolver *resolver = nullptr;
  // Where pages come from; the system when null. Must outlive the image.
  PageMapper *mapper = nullptr;
  // Load every section, not only those needed for execution.
  bool processAllSections = false;
};

class ObjectImage {
public:
  // Loads, resolves, relocates and finalizes the object in `bytes`. Waits
  // when the resolver answers on another thread.
  static ValueOrError<std::unique_ptr<ObjectImage>>
  load(BufferRef bytes, const ObjectImageOptions &options = {});

  ~ObjectImage();
  ObjectImage(const ObjectImage &) = delete;
  ObjectImage &operator=(const ObjectImage &) = delete;

  // Where a symbol the object defines went, or none.
  std::optional<std::uint64_t> symbolAddress(std::string_view name) const;
  template <class Signature> Signature *function(std::string_view name) const {
    std::optional<std::uint64_t> address = symbolAddress(name);
    return address ? reinterpret_cast<Signature *>(std::uintptr_t(*address)) : nullptr;
  }
  // Every symbol the object defines, with its address and flags, in no
  // particular order.
  void forEachSymbol(
      const std::function<void(std::string_view, const ResolvedSymbol &)> &visit) const;
  // The load address of the object's section of that name, or none when it
  // was not loaded.
  std::optional<std::uint64_t> sectionAddress(std::string_view name) const;
  const SectionMemoryManager &memory() const { return *memory_; }

  // The object's static constructors (".init_array", by priority, then the
  // ".ctors" lists of COFF objects) and destructors (".fini_array" in
  // reverse, ".dtors"), for callers that want them run.
  void runStaticConstructors() const;
  void runStaticDestructors() const;

private:
  ObjectImage() = default;
  void keepSymbols(LoadedObjectRecord &record);

  std::unique_ptr<SectionMemoryManager> memory_;
  // The symbols' names, one after the other; the table's keys point here.
  std::unique_ptr<char[]> names_;
  // The loader's own table, taken over; each symbol absolute, its address
  // as the offset.
  LoaderNameMap<LoadedSymbol> symbols_;
  std::map<std::string, std::uint64_t, std::less<>> sections_;
  std::vector<void (*)()> constructors_;
  std::vector<void (*)()> destructors_;
};

} // namespace vexa
