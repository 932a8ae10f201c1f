#include "jit/Generators.h"

#include "jit/SessionInternal.h"

namespace vexa::dud {

using detail::SessionCore;

LookupContinuation::LookupContinuation(
    std::unique_ptr<detail::LookupState> state)
    : state_(std::move(state)) {}

LookupContinuation::LookupContinuation(LookupContinuation &&other) noexcept
    : state_(std::move(other.state_)) {}

LookupContinuation &
LookupContinuation::operator=(LookupContinuation &&other) noexcept {
  if (this != &other) {
    LookupContinuation old(std::move(*this));
    state_ = std::move(other.state_);
  }
  return *this;
}

LookupContinuation::~LookupContinuation() {
  if (state_)
    SessionCore::failLookup(
        std::move(state_),
        createMessageError(
            "Lookup abandoned: a definition generator dropped its "
            "continuation without resuming it"));
}

void LookupContinuation::resume(ErrorValue failure) {
  std::unique_ptr<detail::LookupState> state = std::move(state_);
  if (!state) {
    discardError(std::move(failure));
    return;
  }
  if (failure)
    state->pendingFailure = std::move(failure);
  SessionCore::runPhase1(std::move(state));
}

DefinitionGenerator::~DefinitionGenerator() = default;

ValueOrError<std::unique_ptr<ProcessSymbolsGenerator>>
ProcessSymbolsGenerator::forProcess(char globalPrefix, AllowFilter allow) {
  std::string errorText;
  DynamicLibrary process = DynamicLibrary::openPermanent(nullptr, &errorText);
  if (!process.isValid())
    return createMessageError(std::move(errorText));
  return std::make_unique<ProcessSymbolsGenerator>(process, globalPrefix,
                                                   std::move(allow));
}

ProcessSymbolsGenerator::ProcessSymbolsGenerator(DynamicLibrary process,
                                                 char globalPrefix,
                                                 AllowFilter allow)
    : process_(process), allow_(std::move(allow)), globalPrefix_(globalPrefix) {}

ErrorValue ProcessSymbolsGenerator::generate(LookupContinuation &, LookupMode,
                                             JitLibrary &library, LibraryMatch,
                                             const LookupList &candidates) {
  ResolvedMap found;
  for (const auto &candidate : candidates) {
    const PooledName &name = candidate.first;
    std::string_view text = name.text();
    // A name with a NUL byte inside cannot be searched by its full text; a
    // search would find some other, shorter name.
    if (text.empty() || text.find('\0') != std::string_view::npos)
      continue;
    if (allow_ && !allow_(name))
      continue;
    if (globalPrefix_ != 0 && text.front() != globalPrefix_)
      continue;
    // Pool entries end with a NUL, so the text is a C string in place.
    const char *search = text.data() + (globalPrefix_ != 0 ? 1 : 0);
    if (void *address = process_.addressOf(search))
      found.tryEmplace(name,
                       ResolvedSymbol{TargetAddress(
                                          reinterpret_cast<std::uintptr_t>(address)),
                                      SymbolFlags(SymbolFlags::Exported)});
  }
  if (found.empty())
    return ErrorValue::success();
  return library.define(std::make_unique<AbsoluteSymbolsSource>(std::move(found)),
                        library.defaultTracker());
}

} // namespace vexa::dud
