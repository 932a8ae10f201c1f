// Internal to the JIT core: the lookup state and the table algorithms that
// several of the core's classes share. Not for use outside jit/.
#pragma once

#include "jit/Generators.h"
#include "jit/JitErrors.h"
#include "jit/Materialization.h"

namespace vexa::dud::detail {

// The symbols of one responsibility that become Ready together, and the
// dependency bookkeeping they share: the groups this one still waits for and
// the groups that wait for it, kept symmetric. A responsibility's symbols
// share one group, so an object of N symbols that wants E outside names
// costs N + E to track, not N x E; a symbol whose own dependencies differ
// from the others' gets a group of its own.
//
// A symbol waits for the group of each symbol it depends on. When a group
// is emitted while it still waits, the groups that wait for it wait for what
// it waits for instead, so `unemitted` only ever names groups not emitted
// yet and an emitted group has no dependants. A group is Ready once emitted
// with nothing left to wait for; a cycle of emitted groups thereby becomes
// Ready as a whole.
struct EmissionGroup {
  JitLibrary *library = nullptr;
  std::uint32_t index = 0;
  // Symbols whose entries name this group.
  std::uint32_t size = 0;
  bool emitted = false;
  // Queued by a failure propagation, which frees it at the end.
  bool failing = false;
  // In the library's list of free slots.
  bool free = false;
  // The responsibility whose symbols are the members, until they are
  // emitted; null before the source starts (a group made for a dependency
  // on a symbol not yet materializing) or when the responsibility is gone.
  MaterializationResponsibility *owner = nullptr;
  // The members once emitted and the owner is let go.
  NameList members;
  PointerSet<EmissionGroup *> unemitted;
  PointerSet<EmissionGroup *> dependants;
};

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

  using Group = EmissionGroup;

  static Record &recordFor(JitLibrary &library, const PooledName &name);

  // Emission groups. A new group is listed in its library's table; freeing
  // one takes it out of its owner's list and clears its members' entries.
  static Group &newGroup(JitLibrary &library);
  // `membersCleared`: the caller has already cleared the members' entries.
  static void freeGroup(Group &group, bool membersCleared = false);
  static Group *groupOf(JitLibrary &library, const SymbolEntry &entry) {
    if (entry.group == 0 || entry.group >= library.groups_.size())
      return nullptr;
    Group *group = library.groups_[entry.group].get();
    return group->free ? nullptr : group;
  }
  // The group a dependency on `entry` (the symbol `name`) waits for: its
  // own, or a new one for every symbol of its source when that has not
  // started. Null when the symbol has none and cannot get one.
  static Group *groupForDependency(JitLibrary &library, const PooledName &name,
                                   SymbolEntry &entry);
  static void link(Group &waiting, Group &target) {
    waiting.unemitted.insert(&target);
    target.dependants.insert(&waiting);
  }
  // Calls `function(name, entry)` for each member of the group still in the
  // table.
  template <class F> static void forEachMember(Group &group, F &&function);
  // Makes `group` wait for what `dependencies` name; true when one of them
  // has failed or disappeared.
  static bool recordGroupDependencies(Group &group,
                                      const DependencyMap &dependencies);
  // Sets the Failed flag on every member.
  static void flagMembersFailed(Group &group);
  // Marks an emitted group's dependants, answers what became Ready and
  // frees the groups that did.
  static void emitGroup(Group &group,
                        std::vector<std::shared_ptr<SymbolQuery>> &done);
  static void makeGroupReady(Group &group,
                             std::vector<std::shared_ptr<SymbolQuery>> &done);
  // Unlinks and frees every group of the libraries; for a closed session,
  // when nothing can report any more.
  static void dropGroups(const std::vector<LibraryRef> &libraries);
  static void addToMap(DependencyMap &map, JitLibrary &library,
                       const PooledName &name);
  static void removeFromMap(DependencyMap &map, JitLibrary &library,
                            const PooledName &name);

  // Marks the work list's symbols Failed, with the rest of their groups
  // and everything that depends on them through emitted groups; erases
  // their records and frees the failed groups.
  static void propagateFailure(
      std::vector<std::pair<LibraryRef, PooledName>> work,
      FailureSet &failures);

  // Completes queries waiting on `name` whose required stage is at most
  // `stage`; collects the completed ones.
  static void notifyWaiting(JitLibrary &library, const PooledName &name,
                            const SymbolEntry &entry, SymbolStage stage,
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
  static SmallVector<Group *, 2> &groupsOf(MaterializationResponsibility &r) {
    return r.groups_;
  }
  static const FlagsMap &symbolsOf(MaterializationResponsibility &r) {
    return r.symbols_;
  }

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

template <class F>
void SessionCore::forEachMember(Group &group, F &&function) {
  JitLibrary &library = *group.library;
  if (MaterializationResponsibility *owner = group.owner) {
    for (const auto &slot : owner->symbols_) {
      SymbolEntry *entry = library.symbols_.find(slot.first);
      if (entry && entry->group == group.index)
        function(slot.first, *entry);
    }
    return;
  }
  for (const PooledName &name : group.members) {
    SymbolEntry *entry = library.symbols_.find(name);
    if (entry && entry->group == group.index)
      function(name, *entry);
  }
}

} // namespace vexa::dud::detail
