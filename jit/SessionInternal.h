// Internal to the JIT core: the lookup state and the table algorithms that
// several of the core's classes share. Not for use outside jit/.
#pragma once

#include "jit/Generators.h"
#include "jit/JitErrors.h"
#include "jit/Materialization.h"

namespace vexa::dud::detail {

struct LookupState {
  LookupMode mode = LookupMode::Static;
  SearchOrder order;
  LookupList names; // what phase 2 registers
  SymbolStage requiredStage = SymbolStage::Ready;
  std::shared_ptr<SymbolQuery> query;
  RegisterDependencies registerDependencies;

  std::size_t index = 0;
  bool newLibrary = true;
  LookupList candidates;
  LookupList nonCandidates;
  std::vector<std::weak_ptr<DefinitionGenerator>> generatorStack;
  ErrorValue pendingFailure;
  // The library whose generators lock this lookup holds, if any.
  JitLibrary *lockedLibrary = nullptr;

  void releaseGeneratorsLock();
  ~LookupState();
};

// Failed symbols and the queries to tell, gathered under the session lock.
struct FailureSet {
  std::shared_ptr<DependencyMap> failed = std::make_shared<DependencyMap>();
  std::vector<std::shared_ptr<SymbolQuery>> queries;
  bool empty() const { return failed->empty(); }
  // Fails every collected query; call without the session lock.
  void notify(const std::shared_ptr<SymbolNamePool> &pool);
};

struct SessionCore {
  using Record = JitLibrary::MaterializingRecord;

  static void unlockGenerators(JitLibrary &library) {
    library.generatorsLock_.unlock();
  }

  static ErrorValue closedError();
  static ErrorValue duplicateError(const PooledName &name);
  static ErrorValue notFoundError(JitSession &session, NameList names);
  static ErrorValue failedError(JitSession &session, JitLibrary &library,
                                NameList names);
  static ErrorValue defunctError(ResourceTracker &tracker);

  static Record &recordFor(JitLibrary &library, const PooledName &name);
  static void addToMap(DependencyMap &map, JitLibrary &library,
                       const PooledName &name);
  static void removeFromMap(DependencyMap &map, JitLibrary &library,
                            const PooledName &name);

  // Marks the work list's symbols Failed and everything that depends on
  // them through emitted symbols; erases their records.
  static void propagateFailure(
      std::vector<std::pair<LibraryRef, PooledName>> work,
      FailureSet &failures);

  // Completes queries waiting on `name` whose required stage is at most
  // `stage`; collects the completed ones.
  static void notifyWaiting(JitLibrary &library, const PooledName &name,
                            const SymbolEntry &entry, SymbolStage stage,
                            std::vector<std::shared_ptr<SymbolQuery>> &done);
  // Makes `name` Ready, answers its waiting queries and erases its record.
  static void makeReady(JitLibrary &library, const PooledName &name,
                        SymbolEntry &entry,
                        std::vector<std::shared_ptr<SymbolQuery>> &done);

  static SymbolEntry *entryOf(JitLibrary &library, const PooledName &name) {
    return library.symbols_.find(name);
  }
  static Record *findRecord(JitLibrary &library, const PooledName &name) {
    auto *slot = library.materializing_.find(name);
    return slot ? slot->get() : nullptr;
  }
  static void insertEntry(JitLibrary &library, const PooledName &name,
                          const SymbolEntry &entry) {
    library.symbols_[name] = entry;
  }
  static void eraseEntry(JitLibrary &library, const PooledName &name) {
    library.symbols_.erase(name);
  }
  // Lists names under a tracker other than the library's default one.
  static void fileUnderTracker(JitLibrary &library, const TrackerRef &tracker,
                               const NameList &names) {
    if (names.empty() || tracker == library.defaultTracker_)
      return;
    NameList &list = library.trackerSymbols_[tracker];
    list.insert(list.end(), names.begin(), names.end());
  }

  static TrackerRef trackerOf(MaterializationResponsibility &responsibility);

  // The answer to a one-name blocking lookup when the tables settle it
  // without a query; nothing when the full lookup must run.
  static std::optional<ResolvedSymbol>
  findReadyInPlace(JitSession &session, const SearchOrder &order,
                   const PooledName &name, SymbolStage required);
  // The same for a blocking lookup of a list: an answer only when every
  // name is found at the stage. The answer takes the names out of `names`;
  // without one, `names` is left as it was.
  static std::optional<ResolvedMap>
  findAllReadyInPlace(JitSession &session, const SearchOrder &order,
                      LookupList &names, SymbolStage required);
  // Whether a lookup through `order` could be answered on this thread
  // without generators.
  static bool answersInPlace(JitSession &session, const SearchOrder &order);
  // The entry that answers `name` at the stage, searched the way phase 2
  // does; null when the full lookup must decide. Session lock held.
  static const SymbolEntry *readyEntry(const SearchOrder &order,
                                       const PooledName &name,
                                       SymbolStage required);

  // Lookup phases.
  static void runPhase1(std::unique_ptr<LookupState> state);
  static ErrorValue updateCandidates(LookupState &state, JitLibrary &library,
                                     LibraryMatch match);
  static void runPhase2(std::unique_ptr<LookupState> state);
  static void failLookup(std::unique_ptr<LookupState> state,
                         ErrorValue failure);

  static std::unique_ptr<MaterializationResponsibility>
  newResponsibility(LibraryRef library, FlagsMap symbols, PooledName init);
  static FlagsMap takeSymbols(MaterializationSource &source) {
    return std::move(source.symbols_);
  }
  static PooledName takeInitSymbol(MaterializationSource &source) {
    return std::move(source.initSymbol_);
  }
};

} // namespace vexa::dud::detail
