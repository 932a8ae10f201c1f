#include "jit/ArchiveGenerator.h"

#include "object/ImportLibrary.h"
#include "support/DynamicLibrary.h"

namespace vexa::dud {

ArchiveGenerator::ArchiveGenerator(ObjectLayer &layer, std::unique_ptr<ObjectBuffer> bytes,
                                   std::unique_ptr<Archive> archive)
    : layer_(layer), bytes_(std::move(bytes)), archive_(std::move(archive)),
      memberAdded_(archive_->members().size(), false) {}

ValueOrError<std::unique_ptr<ArchiveGenerator>>
ArchiveGenerator::create(ObjectLayer &layer, std::unique_ptr<ObjectBuffer> archive) {
  if (!archive)
    return createMessageError("Cannot read a null archive");
  VEXA_TRY_ASSIGN(std::unique_ptr<Archive> contents, Archive::open(archive->ref()));
  return std::unique_ptr<ArchiveGenerator>(
      new ArchiveGenerator(layer, std::move(archive), std::move(contents)));
}

std::size_t ArchiveGenerator::membersAdded() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return addedCount_;
}

ValueOrError<TargetAddress> ArchiveGenerator::importAddress(std::uint32_t member,
                                                            std::string_view wanted) {
  VEXA_TRY_ASSIGN(std::optional<ImportedSymbol> import, importOfMember(*archive_, member));
  if (import->ordinal)
    return createMessageError("'" + std::string(wanted) + "' is imported from " +
                              import->dllName + " by ordinal " +
                              std::to_string(*import->ordinal) + ", which is not supported");
  std::string failure;
  DynamicLibrary dll = DynamicLibrary::openPermanent(import->dllName.c_str(), &failure);
  if (!dll.isValid())
    return createMessageError(std::move(failure));
  void *address = dll.addressOf(import->exportName.c_str());
  if (!address)
    return createMessageError(import->dllName + " exports no '" + import->exportName +
                              "' (imported through " + archive_->memberIdentifier(member) + ")");
  auto value = std::uintptr_t(address);
  if (wanted == import->pointerName) {
    // The pointer a dllimport reference reads: one cell per name, kept as
    // long as the generator (the library holds it while code may run).
    std::lock_guard<std::mutex> guard(mutex_);
    importCells_.push_back(value);
    return TargetAddress(std::uintptr_t(&importCells_.back()));
  }
  return TargetAddress(value);
}

ErrorValue ArchiveGenerator::generate(LookupContinuation &, LookupMode, JitLibrary &library,
                                      LibraryMatch, const LookupList &candidates) {
  ResolvedMap imports;
  std::vector<std::pair<std::uint32_t, PooledName>> wanted;
  for (const auto &candidate : candidates) {
    const PooledName &name = candidate.first;
    // As for a linker, a weak reference (an optional name) brings in no
    // member; it finds one only if something else brought it in.
    if (candidate.second == SymbolRequirement::Optional)
      continue;
    std::optional<std::uint32_t> member = archive_->memberDefining(name.text());
    if (!member)
      continue;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      // An added member's names are the library's now; a name it did not
      // define after all is simply missing.
      if (memberAdded_[*member])
        continue;
    }
    VEXA_TRY_ASSIGN(std::optional<ImportedSymbol> import, importOfMember(*archive_, *member));
    if (import) {
      VEXA_TRY_ASSIGN(TargetAddress address, importAddress(*member, name.text()));
      SymbolFlags flags(SymbolFlags::Exported);
      if (name.text() != import->pointerName)
        flags.set(SymbolFlags::Callable);
      imports.tryEmplace(name, ResolvedSymbol{address, flags});
      continue;
    }
    std::lock_guard<std::mutex> guard(mutex_);
    if (memberAdded_[*member])
      continue; // two names of one member in the same lookup
    memberAdded_[*member] = true;
    ++addedCount_;
    wanted.emplace_back(*member, name);
  }

  for (const auto &[member, name] : wanted) {
    auto object = ObjectBuffer::copyOf(archive_->members()[member].data,
                                       archive_->memberIdentifier(member));
    if (check_)
      VEXA_TRY(check_(*object));
    if (added_)
      added_(*object, name);
    VEXA_TRY(layer_.addObject(library.defaultTracker(), std::move(object)));
  }
  if (imports.empty())
    return ErrorValue::success();
  return library.define(std::make_unique<AbsoluteSymbolsSource>(std::move(imports)),
                        library.defaultTracker());
}

} // namespace vexa::dud
