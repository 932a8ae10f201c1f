// The loader's front door: the error category, creation of the format
// implementation, linkObjectIntoProcess and finalization.
#include "loader/RuntimeDyld.h"

#include "support/LazyGlobal.h"
#include "support/OutputStream.h"

#include <cstring>

namespace vexa {

// --- Errors ----------------------------------------------------------------

namespace {

// Gives one fixed message whatever the code; the specific text of a failure travels in LoaderError
// instead.
class RuntimeDyldCategory final : public ErrorCategory {
public:
  const char *name() const override { return "runtimedyld"; }
  std::string message(int) const override { return "Generic RuntimeDyld error"; }
};

LazyGlobal<RuntimeDyldCategory> runtimeDyldCategory;

} // namespace

const ErrorCategory &runtimeDyldErrorCategory() { return *runtimeDyldCategory; }

void LoaderError::log(OutputStream &os) const { os << text_; }

// The conversion keeps only code 1 and its category. A caller that wants the text must take it
// with log() or text() first.
ErrorCode LoaderError::toErrorCode() const {
  return ErrorCode(1, runtimeDyldErrorCategory());
}

ErrorValue loaderError(std::string text) {
  return makeError<LoaderError>(std::move(text));
}

// --- Small pieces ----------------------------------------------------------

bool SectionHandleOrder::operator()(const ObjectSection &a,
                                    const ObjectSection &b) const {
  // The bytes are compared as they lie in memory, so on a little-endian host this is not numeric
  // order: 0x0100 (bytes 00 01) sorts before 0x0001 (bytes 01 00). Equal raw values count as the
  // same key.
  std::uint64_t x = a.raw();
  std::uint64_t y = b.raw();
  return std::memcmp(&x, &y, sizeof x) < 0;
}

std::uint64_t
LoadedObjectRecord::sectionLoadAddress(const ObjectSection &section) const {
  auto it = sections_.find(section);
  // 0 is also the load address of a section not needed for execution, so the result alone does not
  // tell the two cases apart.
  if (it == sections_.end())
    return 0;
  return impl_->sectionLoadAddress(it->second);
}

void LoadedObjectRecord::forEachSymbol(
    const std::function<void(std::string_view, const ResolvedSymbol &)> &visit) const {
  impl_->forEachSymbol(visit);
}

LoaderMemoryManager::~LoaderMemoryManager() = default;

ValueOrError<ThreadLocalBlock>
LoaderMemoryManager::allocateThreadLocal(std::uint64_t, std::uint32_t,
                                         std::uint32_t, std::string_view) {
  return loaderError("allocation of TLS not implemented");
}

ErrorValue LoaderMemoryManager::reserveSpace(std::uint64_t, std::uint32_t,
                                             std::uint64_t, std::uint32_t,
                                             std::uint64_t, std::uint32_t) {
  return ErrorValue::success();
}

void LoaderMemoryManager::objectLoaded(RuntimeDyld &, const ObjectView &) {}

void LoaderMemoryManager::registerFunctionTable(const std::uint8_t *, std::uint64_t,
                                                std::uint64_t) {}

LoaderSymbolResolver::~LoaderSymbolResolver() = default;

namespace {

// The answers of a lookup by set, in the order of the names of a list (an
// address of 0 where the answer has none).
std::vector<ResolvedSymbol> answersInListOrder(std::span<const std::string_view> names,
                                               const LoaderSymbolMap &answer) {
  // Sized up front so that answer i belongs to name i; a name without an answer keeps its default
  // entry, and later answers do not shift.
  std::vector<ResolvedSymbol> list(names.size());
  for (std::size_t i = 0; i < names.size(); ++i)
    if (auto found = answer.find(names[i]); found != answer.end())
      list[i] = found->second;
  return list;
}

// Hands a list lookup its outcome. Kept out of line: inlined into the
// continuation below, GCC loses track of which member of the outcome is
// live and warns that the list may be read uninitialized.
[[gnu::noinline]] void answerList(NameListContinuation &done,
                                  ValueOrError<std::vector<ResolvedSymbol>> outcome) {
  done(std::move(outcome));
}

} // namespace

// The set gets its own copies of the names, but the continuation captures only the span, so the
// caller's list and its text must outlive the answer. The set is local: a resolver that answers
// later must not hold on to the reference it was given.
void LoaderSymbolResolver::lookupNameList(std::span<const std::string_view> names,
                                          NameListContinuation done) {
  LoaderNameSet set;
  for (std::string_view name : names)
    set.emplace(name);
  lookupNames(set, [names, done = std::move(done)](
                       ValueOrError<LoaderSymbolMap> answer) mutable {
    if (!answer)
      return answerList(done, answer.takeError());
    answerList(done, answersInListOrder(names, *answer));
  });
}

ObjectStorage::~ObjectStorage() = default;

// --- RuntimeDyld -----------------------------------------------------------

RuntimeDyld::~RuntimeDyld() = default;

namespace {

std::string formatOfView(const ObjectView &view) {
  if (view.isElf())
    return "ELF";
  if (view.isCoff())
    return "COFF";
  if (view.isMachO())
    return "Mach-O";
  return "other";
}

} // namespace

// The first view picks the implementation, and later calls reuse it, so one loader takes further
// objects only if isCompatible accepts them.
std::unique_ptr<LoadedObjectRecord> RuntimeDyld::load(const ObjectView &view) {
  if (!impl_) {
    if (view.isElf())
      impl_ = createElfLoader(view.architecture(), memory_, resolver_);
    else if (view.isCoff())
      impl_ = createCoffLoader(view.architecture(), memory_, resolver_);
    else if (!view.isMachO()) {
      frontError_ = "Incompatible object format!\n";
      return nullptr;
    }
    // Reached with null when a factory has no loader for the architecture, and for Mach-O, which
    // the chain above lets through without creating one. Both thus get the message that names
    // format and architecture.
    if (!impl_) {
      frontError_ = "Loading " + formatOfView(view) + " objects for " +
                    std::string(archKindName(view.architecture())) +
                    " is not supported\n";
      return nullptr;
    }
    // The settings are handed over only here, and the notifier is moved out, so both setters must
    // be called before the first load that creates an implementation.
    impl_->setProcessAllSections(processAllSections_);
    impl_->setStubNotifier(std::move(stubNotifier_));
  }
  if (!impl_->isCompatible(view)) {
    frontError_ = "Incompatible object format!\n";
    return nullptr;
  }
  std::unique_ptr<LoadedObjectRecord> record = impl_->loadSections(view);
  // Runs even when loadSections failed and the record is null.
  memory_.objectLoaded(*this, view);
  return record;
}

bool RuntimeDyld::hasError() const {
  return !frontError_.empty() || (impl_ && impl_->hasError());
}

std::string RuntimeDyld::errorText() const {
  // The front error comes first and is not cleared by a later load: once set, hasError stays true
  // for this loader.
  if (!frontError_.empty())
    return frontError_;
  return impl_ ? impl_->errorText() : std::string();
}

LoaderSymbolMap RuntimeDyld::symbolTable() const {
  return impl_ ? impl_->symbolTable() : LoaderSymbolMap();
}

// --- Linking into the process ----------------------------------------------

void linkObjectIntoProcess(OwnedObject object, LoaderMemoryManager &memory,
                           LoaderSymbolResolver &resolver,
                           bool processAllSections, OnLoadedCallback onLoaded,
                           OnFinishedCallback onFinished) {
  RuntimeDyld loader(memory, resolver);
  loader.setProcessAllSections(processAllSections);
  std::unique_ptr<LoadedObjectRecord> record = loader.load(*object.view);
  // A null record must not reach on-loaded, which takes it by reference, so the error check comes
  // first.
  if (loader.hasError()) {
    onFinished(std::move(object), nullptr, createMessageError(loader.errorText()));
    return;
  }
  if (onLoaded) {
    if (ErrorValue error = onLoaded(*object.view, *record, loader.symbolTable())) {
      // The record points into the implementation, which the local loader still owns while this
      // callback runs.
      onFinished(std::move(object), std::move(record), std::move(error));
      return;
    }
  }
  // Taking the implementation out keeps it alive past this function, since the answer may arrive
  // after the local loader is gone.
  finalizeLoadedObject(loader.takeImplementation(), std::move(onFinished),
                       std::move(object), std::move(record));
}

void finalizeLoadedObject(std::unique_ptr<RuntimeDyldImpl> impl,
                          OnFinishedCallback onFinished, OwnedObject object,
                          std::unique_ptr<LoadedObjectRecord> record) {
  std::shared_ptr<RuntimeDyldImpl> shared(std::move(impl));
  // The list lives in the implementation, which the continuation owns.
  std::span<const std::string_view> names = shared->externalLookupList();
  // Weak references among them may be missing from the answer. An object
  // that has some is asked for by set (the resolver must know which names
  // are optional); every other one by list.
  LoaderNameSet weak;
  // Weak names that no relocation uses are dropped; otherwise they alone would force the lookup by
  // set.
  for (const std::string &name : shared->weakExternalNames())
    if (shared->refersToExternal(name))
      weak.insert(name);
  // Taken before the implementation is given away. The resolver is not owned by it, so the
  // reference holds even if the continuation has already been destroyed.
  LoaderSymbolResolver &resolver = shared->resolver();
  // The continuation owns everything finalization needs; the
  // implementation dies with it. A resolver that answers twice is ignored
  // the second time: on-finished runs once.
  auto finish = [impl = shared, onFinished = std::move(onFinished),
                 object = std::move(object), record = std::move(record),
                 answered = false](ValueOrError<std::vector<ResolvedSymbol>> answer) mutable {
    if (answered)
      return;
    answered = true;
    auto done = [&](ErrorValue error) {
      onFinished(std::move(object), std::move(record), std::move(error));
    };
    // The order matters from here: relocations write into the sections, so they must be applied
    // while the memory is still read-write, before finalizePermissions.
    if (!answer)
      return done(answer.takeError());
    if (ErrorValue error = impl->resolveRelocations(std::span<const ResolvedSymbol>(*answer)))
      return done(std::move(error));
    impl->registerUnwindInfo();
    std::string message;
    // True means failure here, the reverse of the usual sense.
    if (impl->memoryManager().finalizePermissions(&message))
      return done(createMessageError(message));
    done(ErrorValue::success());
  };
  // Leaves the continuation as the sole owner. The span in `names` stays valid as the continuation
  // is moved about, because only the pointer moves, not the implementation holding the list.
  shared.reset();
  // With nothing to ask, the resolver is skipped and on-finished runs before this function
  // returns; the section relocations are still applied.
  if (names.empty()) {
    finish(std::vector<ResolvedSymbol>());
    return;
  }
  if (!weak.empty()) {
    LoaderNameSet set(names.begin(), names.end());
    resolver.lookupNamesWithWeak(
        set, weak,
        [names, finish = std::move(finish)](ValueOrError<LoaderSymbolMap> answer) mutable {
          if (!answer)
            return finish(answer.takeError());
          // For names {a, b} and an answer holding only b, the list is {address 0, b's address}:
          // the relocations find their values by position, so a missing weak name must keep its
          // place.
          finish(answersInListOrder(names, *answer));
        });
    return;
  }
  // The list belongs to the implementation inside the continuation, so the names can be read only
  // while that continuation is alive.
  resolver.lookupNameList(names, std::move(finish));
}

} // namespace vexa
