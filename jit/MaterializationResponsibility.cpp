// The materializer's side of the lookup protocol: a responsibility reports
// its symbols resolved and emitted (which makes them Ready once nothing they
// depend on is unemitted), records their dependencies, claims symbols found
// while materializing, or fails them all. Every change happens under the
// session lock; the queries it completes or fails are told after the lock is
// released.
#include "jit/SessionInternal.h"

#include "support/OutputStream.h"

namespace vexa::dud {

using detail::FailureSet;
using detail::SessionCore;
using Group = detail::EmissionGroup;
using QueryList = std::vector<std::shared_ptr<SymbolQuery>>;

// --- MaterializationResponsibility ----------------------------------------------

namespace {
// Hands the responsibility's groups their members by name: they may outlive
// it, waiting for others or for a materializer that never reports.
void letGoOfGroups(MaterializationResponsibility &responsibility) {
  SmallVector<Group *, 2> &groups = SessionCore::groupsOf(responsibility);
  for (Group *group : groups) {
    SessionCore::forEachMember(*group, [&](const PooledName &name, SymbolEntry &) {
      group->members.push_back(name);
    });
    group->owner = nullptr;
  }
  groups.clear();
}
} // namespace

MaterializationResponsibility::MaterializationResponsibility(
    LibraryRef library, FlagsMap symbols, PooledName initSymbol)
    : library_(std::move(library)), symbols_(std::move(symbols)),
      initSymbol_(std::move(initSymbol)) {}

MaterializationResponsibility::~MaterializationResponsibility() {
  TrackerRef tracker; // released after the lock
  std::lock_guard<std::recursive_mutex> guard(
      library_->session_.sessionLock_);
  // Groups still waiting for members this responsibility never reported
  // keep them by name from here on.
  letGoOfGroups(*this);
  auto key = reinterpret_cast<std::uintptr_t>(this);
  if (TrackerRef *registered = library_->responsibilityTrackers_.findRaw(key)) {
    tracker = std::move(*registered);
    library_->responsibilityTrackers_.eraseRaw(key);
  }
}

namespace {
ErrorValue notOwnedError(const NameList &names) {
  return createMessageError(
      "Symbols not in this materialization's responsibility: " +
      printed(names));
}

// Names of `symbols` this responsibility does not answer for.
template <class Map> NameList notOwned(const FlagsMap &owned, const Map &symbols) {
  NameList names;
  for (const auto &slot : symbols)
    if (!owned.contains(slot.first))
      names.push_back(slot.first);
  return names;
}

// The responsibility's tracker while it is live; a failure once it is gone.
ValueOrError<TrackerRef>
liveTracker(MaterializationResponsibility &responsibility) {
  TrackerRef tracker = SessionCore::trackerOf(responsibility);
  if (!tracker || tracker->isDefunct())
    return makeError<TrackerDefunctError>(std::move(tracker));
  return tracker;
}
} // namespace

ErrorValue
MaterializationResponsibility::reportResolved(const ResolvedMap &symbols) {
  QueryList done;
  {
    JitLibrary &library = *library_;
    JitSession &session = library.session_;
    std::lock_guard<std::recursive_mutex> guard(session.sessionLock_);
    VEXA_TRY_ASSIGN(TrackerRef tracker, liveTracker(*this));
    NameList stray = notOwned(symbols_, symbols);
    if (!stray.empty())
      return notOwnedError(stray);

    NameList failed, conflicting;
    std::vector<std::pair<SymbolEntry *, const ResolvedMap::Slot *>> remembered;
    for (const auto &slot : symbols) {
      SymbolEntry *entry = library.symbols_.find(slot.first);
      if (!entry || entry->flags.has(SymbolFlags::Failed))
        failed.push_back(slot.first);
      else if (entry->stage() >= SymbolStage::Resolved &&
               entry->address != slot.second.address)
        conflicting.push_back(slot.first);
      else
        remembered.emplace_back(entry, &slot);
    }
    if (!failed.empty())
      return SessionCore::failedError(session, library, std::move(failed));
    // Queries may already have seen the first address; a symbol has one.
    if (!conflicting.empty())
      return createMessageError(
          "Symbols resolved again at another address: " +
          printed(conflicting));

    for (auto at = remembered.rbegin(); at != remembered.rend(); ++at) {
      SymbolEntry &entry = *at->first;
      const ResolvedMap::Slot &slot = *at->second;
      entry.address = slot.second.address;
      entry.flags =
          slot.second.flags.without(SymbolFlags::Weak | SymbolFlags::Common);
      entry.setStage(SymbolStage::Resolved);
      SessionCore::notifyWaiting(library, slot.first, entry,
                                 SymbolStage::Resolved, done);
    }
  }
  for (auto &query : done)
    query->complete();
  return ErrorValue::success();
}

ErrorValue MaterializationResponsibility::reportEmitted() {
  QueryList done;
  {
    JitLibrary &library = *library_;
    JitSession &session = library.session_;
    std::lock_guard<std::recursive_mutex> guard(session.sessionLock_);
    VEXA_TRY_ASSIGN(TrackerRef tracker, liveTracker(*this));

    NameList failed, unresolved;
    for (const auto &slot : symbols_) {
      const SymbolEntry *entry = library.symbols_.find(slot.first);
      if (!entry || entry->flags.has(SymbolFlags::Failed))
        failed.push_back(slot.first);
      else if (entry->stage() < SymbolStage::Resolved)
        unresolved.push_back(slot.first);
    }
    if (!failed.empty())
      return SessionCore::failedError(session, library, std::move(failed));
    // Emitting an unresolved symbol would make it Ready at address 0.
    if (!unresolved.empty())
      return createMessageError("Symbols emitted before they were resolved: " +
                                printed(unresolved));

    if (groups_.size() == 1 && groups_.front()->unemitted.empty() &&
        groups_.front()->dependants.empty()) {
      // Nothing to wait for and nobody waiting: Ready at once.
      SessionCore::makeGroupReady(*groups_.front(), done);
    } else {
      for (const auto &slot : symbols_)
        library.symbols_.find(slot.first)->setStage(SymbolStage::Emitted);
      // Groups freed on the way take themselves out of the list.
      SmallVector<Group *, 2> groups = groups_;
      for (Group *group : groups)
        SessionCore::emitGroup(*group, done);
    }
    // The groups still waiting keep their members by name.
    letGoOfGroups(*this);
    symbols_.clear();
  }
  for (auto &query : done)
    query->complete();
  return ErrorValue::success();
}

ErrorValue MaterializationResponsibility::recordDependencies(
    const PooledName &name, const DependencyMap &dependencies) {
  JitLibrary &library = *library_;
  std::lock_guard<std::recursive_mutex> guard(library.session_.sessionLock_);
  VEXA_TRY_ASSIGN(TrackerRef tracker, liveTracker(*this));
  if (!symbols_.contains(name))
    return notOwnedError(NameList{name});
  SymbolEntry *entry = SessionCore::entryOf(library, name);
  if (!entry)
    return SessionCore::failedError(library.session_, library, NameList{name});
  if (entry->flags.has(SymbolFlags::Failed))
    return ErrorValue::success();
  Group *group = SessionCore::groupOf(library, *entry);
  if (!group)
    return SessionCore::failedError(library.session_, library, NameList{name});
  if (group->size > 1) {
    // The symbol's dependencies become its own: it leaves the shared group
    // for one of its own that waits for what the shared one waits for.
    // Which of the shared group's members the groups waiting for it came
    // for is not kept, so they wait for the new one too.
    Group &own = SessionCore::newGroup(library);
    own.owner = this;
    own.size = 1;
    --group->size;
    entry->group = own.index;
    groups_.push_back(&own);
    for (Group *wait : group->unemitted)
      SessionCore::link(own, *wait);
    for (Group *dependant : group->dependants)
      SessionCore::link(*dependant, own);
    group = &own;
  }
  if (SessionCore::recordGroupDependencies(*group, dependencies))
    entry->flags.set(SymbolFlags::Failed);
  return ErrorValue::success();
}

void MaterializationResponsibility::recordDependenciesForAll(
    const DependencyMap &dependencies) {
  JitLibrary &library = *library_;
  std::lock_guard<std::recursive_mutex> guard(library.session_.sessionLock_);
  TrackerRef tracker = SessionCore::trackerOf(*this);
  if (!tracker || tracker->isDefunct())
    return;
  for (Group *group : groups_)
    if (SessionCore::recordGroupDependencies(*group, dependencies))
      SessionCore::flagMembersFailed(*group);
}

ErrorValue MaterializationResponsibility::addMaterializingSymbols(FlagsMap symbols) {
  JitLibrary &library = *library_;
  std::lock_guard<std::recursive_mutex> guard(library.session_.sessionLock_);
  VEXA_TRY_ASSIGN(TrackerRef tracker, liveTracker(*this));
  NameList added;
  for (auto &slot : symbols) {
    if (SessionCore::entryOf(library, slot.first)) {
      if (slot.second.has(SymbolFlags::Weak)) {
        symbols.eraseSlot(slot); // another definition wins quietly
        continue;
      }
      for (const PooledName &name : added)
        SessionCore::eraseEntry(library, name);
      return SessionCore::duplicateError(slot.first);
    }
    SymbolEntry entry;
    entry.flags = slot.second;
    entry.setStage(SymbolStage::Materializing);
    SessionCore::insertEntry(library, slot.first, entry);
    added.push_back(slot.first);
  }
  if (!added.empty()) {
    // They join the shared group while it waits for nothing; otherwise
    // (dependencies recorded for the first symbols only) a group of their
    // own, which recordDependenciesForAll reaches as well.
    Group *joined = groups_.empty() ? nullptr : groups_.front();
    if (!joined || !joined->unemitted.empty()) {
      joined = &SessionCore::newGroup(library);
      joined->owner = this;
      groups_.push_back(joined);
    }
    for (const PooledName &name : added) {
      SessionCore::entryOf(library, name)->group = joined->index;
      ++joined->size;
    }
  }
  for (const auto &slot : symbols)
    symbols_.tryEmplace(slot.first, slot.second);
  // The new symbols belong to this responsibility's tracker.
  SessionCore::fileUnderTracker(library, tracker, added);
  return ErrorValue::success();
}

void MaterializationResponsibility::failAll() {
  FailureSet failures;
  JitLibrary &library = *library_;
  {
    std::lock_guard<std::recursive_mutex> guard(library.session_.sessionLock_);
    if (symbols_.empty())
      return;
    TrackerRef tracker = SessionCore::trackerOf(*this);
    if (tracker && !tracker->isDefunct()) {
      // The symbols stay held while the failure spreads: they are how the
      // groups find their members.
      std::vector<std::pair<LibraryRef, PooledName>> work;
      for (const auto &slot : symbols_)
        work.emplace_back(library_, slot.first);
      SessionCore::propagateFailure(std::move(work), failures);
    }
    letGoOfGroups(*this);
    FlagsMap taken = std::move(symbols_);
  }
  failures.notify(library.pool_);
}

ErrorValue MaterializationResponsibility::withTrackerKey(
    const std::function<void(std::uint64_t)> &function) {
  std::lock_guard<std::recursive_mutex> guard(library_->session_.sessionLock_);
  VEXA_TRY_ASSIGN(TrackerRef tracker, liveTracker(*this));
  function(tracker->key());
  return ErrorValue::success();
}

} // namespace vexa::dud
