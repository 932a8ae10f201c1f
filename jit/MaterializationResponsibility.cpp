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
using QueryList = std::vector<std::shared_ptr<SymbolQuery>>;

// --- MaterializationResponsibility ----------------------------------------------

MaterializationResponsibility::MaterializationResponsibility(
    LibraryRef library, FlagsMap symbols, PooledName initSymbol)
    : library_(std::move(library)), symbols_(std::move(symbols)),
      initSymbol_(std::move(initSymbol)) {}

MaterializationResponsibility::~MaterializationResponsibility() {
  TrackerRef tracker; // released after the lock
  std::lock_guard<std::recursive_mutex> guard(
      library_->session_.sessionLock_);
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
  using Record = SessionCore::Record;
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

    for (const auto &slot : symbols_) {
      const PooledName &name = slot.first;
      SymbolEntry &entry = *library.symbols_.find(name);
      entry.setStage(SymbolStage::Emitted);
      auto *recordSlot = library.materializing_.find(name);
      if (!recordSlot) {
        entry.setStage(SymbolStage::Ready);
        continue;
      }
      Record &record = **recordSlot;
      for (const auto &dependants : record.dependants) {
        JitLibrary &other = *dependants.first;
        for (const PooledName &dependant : dependants.second) {
          auto *dependantSlot = other.materializing_.find(dependant);
          if (!dependantSlot)
            continue;
          Record &dependantRecord = **dependantSlot;
          SessionCore::removeFromMap(dependantRecord.unemitted, library, name);
          // What this symbol still waits for, its dependant waits for too.
          for (const auto &waits : record.unemitted) {
            JitLibrary &waitLibrary = *waits.first;
            for (const PooledName &wait : waits.second) {
              if (&waitLibrary == &other && wait == dependant)
                continue;
              SessionCore::addToMap(dependantRecord.unemitted, waitLibrary,
                                    wait);
              SessionCore::addToMap(
                  SessionCore::recordFor(waitLibrary, wait).dependants, other,
                  dependant);
            }
          }
          SymbolEntry *dependantEntry = other.symbols_.find(dependant);
          if (dependantEntry &&
              dependantEntry->stage() == SymbolStage::Emitted &&
              dependantRecord.unemitted.empty())
            SessionCore::makeReady(other, dependant, *dependantEntry, done);
        }
      }
      record.dependants.clear();
      if (record.unemitted.empty())
        SessionCore::makeReady(library, name, entry, done);
    }
    symbols_.clear();
  }
  for (auto &query : done)
    query->complete();
  return ErrorValue::success();
}

namespace {
// Records that `name` (in `library`) waits for `dependencies`; true when one
// of them has failed or disappeared.
bool recordOne(JitLibrary &library, const PooledName &name,
               const DependencyMap &dependencies) {
  bool failed = false;
  for (const auto &slot : dependencies) {
    JitLibrary &other = *slot.first;
    for (const PooledName &dependency : slot.second) {
      if (&other == &library && dependency == name)
        continue;
      const SymbolEntry *entry = SessionCore::entryOf(other, dependency);
      if (!entry || entry->flags.has(SymbolFlags::Failed)) {
        failed = true;
        continue;
      }
      if (entry->stage() == SymbolStage::Ready)
        continue;
      if (entry->stage() == SymbolStage::Emitted) {
        // Emitted but still waiting: wait for what it waits for.
        SessionCore::Record *emitted = SessionCore::findRecord(other, dependency);
        if (!emitted)
          continue;
        for (const auto &waits : emitted->unemitted) {
          JitLibrary &waitLibrary = *waits.first;
          for (const PooledName &wait : waits.second) {
            if (&waitLibrary == &library && wait == name)
              continue;
            SessionCore::addToMap(
                SessionCore::recordFor(waitLibrary, wait).dependants, library,
                name);
            SessionCore::addToMap(SessionCore::recordFor(library, name).unemitted,
                                  waitLibrary, wait);
          }
        }
        continue;
      }
      SessionCore::addToMap(SessionCore::recordFor(other, dependency).dependants,
                            library, name);
      SessionCore::addToMap(SessionCore::recordFor(library, name).unemitted,
                            other, dependency);
    }
  }
  return failed;
}
} // namespace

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
  if (recordOne(library, name, dependencies))
    SessionCore::entryOf(library, name)->flags.set(SymbolFlags::Failed);
  return ErrorValue::success();
}

void MaterializationResponsibility::recordDependenciesForAll(
    const DependencyMap &dependencies) {
  JitLibrary &library = *library_;
  std::lock_guard<std::recursive_mutex> guard(library.session_.sessionLock_);
  TrackerRef tracker = SessionCore::trackerOf(*this);
  if (!tracker || tracker->isDefunct())
    return;
  for (const auto &slot : symbols_) {
    SymbolEntry *entry = SessionCore::entryOf(library, slot.first);
    if (!entry || entry->flags.has(SymbolFlags::Failed))
      continue;
    if (recordOne(library, slot.first, dependencies))
      SessionCore::entryOf(library, slot.first)->flags.set(SymbolFlags::Failed);
  }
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
    FlagsMap taken = std::move(symbols_);
    if (taken.empty())
      return;
    TrackerRef tracker = SessionCore::trackerOf(*this);
    if (tracker && !tracker->isDefunct()) {
      std::vector<std::pair<LibraryRef, PooledName>> work;
      for (const auto &slot : taken)
        work.emplace_back(library_, slot.first);
      SessionCore::propagateFailure(std::move(work), failures);
    }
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
