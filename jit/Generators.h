// Definition generators: hooks that add definitions to a library when a
// lookup reaches it with names still missing.
#pragma once

#include "jit/Materialization.h"
#include "support/DynamicLibrary.h"

namespace vexa::dud {

// The paused remainder of a lookup. A generator that cannot answer at once
// moves the token out of the argument it was given and later, from any
// thread, calls resume; the lookup then continues where it stopped. A token
// dropped without being resumed fails its lookup, so no caller waits forever.
class LookupContinuation {
public:
  LookupContinuation() = default;
  explicit LookupContinuation(std::unique_ptr<detail::LookupState> state);
  LookupContinuation(LookupContinuation &&other) noexcept;
  LookupContinuation &operator=(LookupContinuation &&other) noexcept;
  ~LookupContinuation();

  // Continues the lookup; a failure given here fails it instead.
  void resume(ErrorValue failure = ErrorValue::success());
  bool holdsLookup() const { return state_ != nullptr; }

private:
  friend struct detail::SessionCore;
  std::unique_ptr<detail::LookupState> state_;
};

class DefinitionGenerator {
public:
  virtual ~DefinitionGenerator();
  // Called with the library's generators lock held and without the session
  // lock. May define any of the candidates in `library`; a failure ends the
  // lookup.
  virtual ErrorValue generate(LookupContinuation &token, LookupMode mode,
                              JitLibrary &library, LibraryMatch match,
                              const LookupList &candidates) = 0;
};

// Reflects symbols of the running process into a library as absolute
// symbols.
class ProcessSymbolsGenerator final : public DefinitionGenerator {
public:
  using AllowFilter = std::function<bool(const PooledName &)>;

  // A generator over the whole process. `globalPrefix` (0 for none) is the
  // byte the JIT's names carry in front of the process's; `allow`, when set,
  // decides which names may be answered.
  static ValueOrError<std::unique_ptr<ProcessSymbolsGenerator>>
  forProcess(char globalPrefix, AllowFilter allow = {});

  ProcessSymbolsGenerator(DynamicLibrary process, char globalPrefix,
                          AllowFilter allow);

  ErrorValue generate(LookupContinuation &token, LookupMode mode,
                      JitLibrary &library, LibraryMatch match,
                      const LookupList &candidates) override;

private:
  DynamicLibrary process_;
  AllowFilter allow_;
  char globalPrefix_;
};

} // namespace vexa::dud
