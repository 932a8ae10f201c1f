// Lookups, queries and the materialization protocol.
//
// A lookup runs in two phases. Phase 1 walks the search order and lets each
// library's generators define what is still missing; it changes no symbol's
// state, so a failure there leaves every library untouched. Phase 2 takes
// the session lock once, answers what already meets the required stage,
// starts the sources of the rest and registers the query with their
// materializing records. The records then answer the query as the
// materializers report progress.
//
// Readiness. A symbol becomes Ready when it is emitted and nothing it
// depends on is still unemitted. The symbols a responsibility emits together
// share an emission group, which keeps both directions of that relation
// (dependants, unemitted dependencies) between groups, symmetric. When an
// emitted group still waits on others, its dependants inherit those waits,
// so a chain X -> d -> e cannot make X Ready before e is emitted.
#include "jit/SessionInternal.h"
#include "support/SmallVector.h"

#include "support/OutputStream.h"

#include <algorithm>
#include <condition_variable>
#include <optional>
#include <thread>

namespace vexa::dud {

using detail::FailureSet;
using detail::LookupState;
using detail::SessionCore;
using Group = detail::EmissionGroup;
using QueryList = std::vector<std::shared_ptr<SymbolQuery>>;

// --- Helpers -----------------------------------------------------------------

namespace detail {

void LookupState::releaseGeneratorsLock() {
  if (lockedLibrary) {
    JitLibrary *library = lockedLibrary;
    lockedLibrary = nullptr;
    SessionCore::unlockGenerators(*library);
  }
}

LookupState::~LookupState() { releaseGeneratorsLock(); }

void FailureSet::notify(const std::shared_ptr<SymbolNamePool> &pool) {
  for (const std::shared_ptr<SymbolQuery> &query : queries)
    query->fail(makeError<MaterializationFailedError>(pool, failed));
  queries.clear();
}

ErrorValue SessionCore::closedError() {
  return createMessageError("JIT session has been closed");
}

ErrorValue SessionCore::duplicateError(const PooledName &name) {
  return makeError<DuplicateSymbolError>(name.str());
}

ErrorValue SessionCore::notFoundError(JitSession &session, NameList names) {
  return makeError<SymbolsNotFoundError>(session.pool(), std::move(names));
}

ErrorValue SessionCore::failedError(JitSession &session, JitLibrary &library,
                                    NameList names) {
  auto map = std::make_shared<DependencyMap>();
  NameSet &set = (*map)[LibraryRef(&library)];
  for (PooledName &name : names)
    set.insert(std::move(name));
  return makeError<MaterializationFailedError>(session.pool(), std::move(map));
}

ErrorValue SessionCore::defunctError(ResourceTracker &tracker) {
  return makeError<TrackerDefunctError>(TrackerRef(&tracker));
}

SessionCore::Record &SessionCore::recordFor(JitLibrary &library,
                                            const PooledName &name) {
  auto inserted = library.materializing_.tryEmplace(name);
  if (!*inserted.first)
    *inserted.first = std::make_unique<Record>();
  return **inserted.first;
}

void SessionCore::addToMap(DependencyMap &map, JitLibrary &library,
                           const PooledName &name) {
  if (NameSet *set = map.findRaw(reinterpret_cast<std::uintptr_t>(&library)))
    set->insert(name);
  else
    map[LibraryRef(&library)].insert(name);
}

void SessionCore::removeFromMap(DependencyMap &map, JitLibrary &library,
                                const PooledName &name) {
  auto key = reinterpret_cast<std::uintptr_t>(&library);
  NameSet *set = map.findRaw(key);
  if (!set)
    return;
  set->erase(name);
  if (set->empty())
    map.eraseRaw(key);
}

SessionCore::Group &SessionCore::newGroup(JitLibrary &library) {
  // Freed groups stay allocated in their slots for the next one.
  if (!library.freeGroups_.empty()) {
    Group &reused = *library.groups_[library.freeGroups_.back()];
    library.freeGroups_.pop_back();
    reused.free = false;
    return reused;
  }
  if (library.groups_.empty())
    library.groups_.emplace_back(); // number 0 means no group
  auto group = std::make_unique<Group>();
  group->library = &library;
  group->index = std::uint32_t(library.groups_.size());
  library.groups_.push_back(std::move(group));
  return *library.groups_.back();
}

void SessionCore::freeGroup(Group &group, bool membersCleared) {
  if (MaterializationResponsibility *owner = group.owner) {
    SmallVector<Group *, 2> &list = owner->groups_;
    for (auto at = list.begin(); at != list.end(); ++at)
      if (*at == &group) {
        list.erase(at);
        break;
      }
  }
  if (!membersCleared)
    forEachMember(group, [](const PooledName &, SymbolEntry &entry) {
      entry.group = 0;
    });
  group.size = 0;
  group.emitted = false;
  group.failing = false;
  group.owner = nullptr;
  group.members.clear();
  group.unemitted.clear();
  group.dependants.clear();
  group.free = true;
  group.library->freeGroups_.push_back(group.index);
}

SessionCore::Group *SessionCore::groupForDependency(JitLibrary &library,
                                                    const PooledName &name,
                                                    SymbolEntry &entry) {
  if (Group *group = groupOf(library, entry))
    return group;
  if (!entry.hasPendingSource())
    return nullptr;
  // Not started yet: its whole source gets the group it will start with.
  auto *mapped = library.pendingSources_.find(name);
  if (!mapped)
    return nullptr;
  std::shared_ptr<JitLibrary::PendingSource> pending = *mapped;
  Group &group = newGroup(library);
  for (const auto &symbol : pending->source->symbols())
    if (SymbolEntry *member = library.symbols_.find(symbol.first)) {
      member->group = group.index;
      ++group.size;
      group.members.push_back(symbol.first);
    }
  return &group;
}

bool SessionCore::recordGroupDependencies(Group &group,
                                          const DependencyMap &dependencies) {
  bool failed = false;
  for (const auto &slot : dependencies) {
    JitLibrary &other = *slot.first;
    for (const PooledName &dependency : slot.second) {
      SymbolEntry *entry = other.symbols_.find(dependency);
      if (!entry || entry->flags.has(SymbolFlags::Failed)) {
        failed = true;
        continue;
      }
      if (entry->stage() == SymbolStage::Ready)
        continue;
      Group *target = groupForDependency(other, dependency, *entry);
      if (!target || target == &group)
        continue;
      if (!target->emitted) {
        link(group, *target);
        continue;
      }
      // Emitted but still waiting: wait for what it waits for.
      for (Group *wait : target->unemitted)
        if (wait != &group)
          link(group, *wait);
    }
  }
  return failed;
}

void SessionCore::flagMembersFailed(Group &group) {
  forEachMember(group, [](const PooledName &, SymbolEntry &entry) {
    entry.flags.set(SymbolFlags::Failed);
  });
}

void SessionCore::makeGroupReady(Group &group, QueryList &done) {
  JitLibrary &library = *group.library;
  forEachMember(group, [&](const PooledName &name, SymbolEntry &entry) {
    entry.setStage(SymbolStage::Ready);
    entry.group = 0;
    notifyWaiting(library, name, entry, SymbolStage::Ready, done);
    library.materializing_.erase(name);
  });
  freeGroup(group, true);
}

void SessionCore::emitGroup(Group &group, QueryList &done) {
  group.emitted = true;
  for (Group *dependant : group.dependants) {
    dependant->unemitted.erase(&group);
    // What this group still waits for, its dependant waits for too.
    for (Group *wait : group.unemitted)
      if (wait != dependant)
        link(*dependant, *wait);
    if (dependant->emitted && dependant->unemitted.empty())
      makeGroupReady(*dependant, done);
  }
  group.dependants.clear();
  if (group.unemitted.empty())
    makeGroupReady(group, done);
}

void SessionCore::dropGroups(const std::vector<LibraryRef> &libraries) {
  // Unlink everything first: groups of one library may name another's.
  for (const LibraryRef &library : libraries)
    for (auto &group : library->groups_)
      if (group) {
        group->unemitted.clear();
        group->dependants.clear();
      }
  for (const LibraryRef &library : libraries)
    for (auto &group : library->groups_)
      if (group && !group->free)
        freeGroup(*group);
}

void SessionCore::propagateFailure(
    std::vector<std::pair<LibraryRef, PooledName>> work, FailureSet &failures) {
  std::vector<Group *> failing;
  auto queue = [&](Group *group) {
    if (group && !group->failing) {
      group->failing = true;
      failing.push_back(group);
    }
  };
  // Fails one symbol: lists it, fails its queries, forgets its record, and
  // gives its group.
  auto failSymbol = [&](JitLibrary &library, const PooledName &name,
                        SymbolEntry *entry) -> Group * {
    addToMap(*failures.failed, library, name);
    if (!entry)
      return nullptr;
    entry->flags.set(SymbolFlags::Failed);
    Group *group = groupOf(library, *entry);
    auto *slot = library.materializing_.find(name);
    if (!slot)
      return group;
    std::unique_ptr<Record> record = std::move(*slot);
    library.materializing_.erase(name);
    for (auto &waiting : record->pendingQueries) {
      std::shared_ptr<SymbolQuery> query = std::move(waiting.first);
      query->detach();
      if (std::find(failures.queries.begin(), failures.queries.end(), query) ==
          failures.queries.end())
        failures.queries.push_back(std::move(query));
    }
    return group;
  };
  for (auto &[library, name] : work)
    queue(failSymbol(*library, name, library->symbols_.find(name)));

  for (std::size_t next = 0; next < failing.size(); ++next) {
    Group &group = *failing[next];
    // The members fail together: they wait for the same things.
    forEachMember(group, [&](const PooledName &name, SymbolEntry &entry) {
      failSymbol(*group.library, name, &entry);
    });
    for (Group *dependant : group.dependants) {
      dependant->unemitted.erase(&group);
      if (dependant->failing)
        continue;
      flagMembersFailed(*dependant);
      // An emitted dependant's materializer has finished and will not
      // report again, so its failure is propagated here; the others learn
      // of it when they report.
      if (dependant->emitted)
        queue(dependant);
    }
    group.dependants.clear();
    for (Group *wait : group.unemitted)
      wait->dependants.erase(&group);
    group.unemitted.clear();
  }
  for (Group *group : failing)
    freeGroup(*group);
}

void SessionCore::notifyWaiting(JitLibrary &library, const PooledName &name,
                                const SymbolEntry &entry, SymbolStage stage,
                                QueryList &done) {
  auto *slot = library.materializing_.find(name);
  if (!slot)
    return;
  auto &pending = (*slot)->pendingQueries;
  for (std::size_t i = 0; i < pending.size();) {
    if (pending[i].second > stage) {
      ++i;
      continue;
    }
    std::shared_ptr<SymbolQuery> query = std::move(pending[i].first);
    pending[i] = std::move(pending.back());
    pending.pop_back();
    query->symbolMet(name, ResolvedSymbol{entry.address, entry.flags});
    query->removeRegistration(library, name);
    if (query->isComplete())
      done.push_back(std::move(query));
  }
}

TrackerRef
SessionCore::trackerOf(MaterializationResponsibility &responsibility) {
  JitLibrary &library = *responsibility.library_;
  if (TrackerRef *tracker = library.responsibilityTrackers_.findRaw(
          reinterpret_cast<std::uintptr_t>(&responsibility)))
    return *tracker;
  return TrackerRef();
}

std::unique_ptr<MaterializationResponsibility>
SessionCore::newResponsibility(LibraryRef library, FlagsMap symbols,
                               PooledName init) {
  return std::unique_ptr<MaterializationResponsibility>(
      new MaterializationResponsibility(std::move(library), std::move(symbols),
                                        std::move(init)));
}

// --- Answers without a query ------------------------------------------------------

bool SessionCore::answersInPlace(JitSession &session, const SearchOrder &order) {
  // A query would be answered on this thread, with no generator to run and
  // no generators lock to take: if every name already meets the stage, the
  // whole outcome is what the tables say now. Anything else (another
  // submitter, a generator, a missing, failed or unfinished symbol, a
  // closed session) goes the long way, which also produces the right
  // failure.
  if (!session.runsTasksInPlace())
    return false;
  for (const auto &entry : order) {
    JitLibrary *library = entry.first.get();
    if (!library ||
        library->generatorCount_.load(std::memory_order_acquire) != 0)
      return false;
  }
  return true;
}

const SymbolEntry *SessionCore::readyEntry(const SearchOrder &order,
                                           const PooledName &name,
                                           SymbolStage required) {
  if (!name.isReal())
    return nullptr;
  for (const auto &[library, match] : order) {
    const SymbolEntry *entry = library->symbols_.find(name);
    if (!entry)
      continue;
    if (match == LibraryMatch::ExportedOnly &&
        !entry->flags.has(SymbolFlags::Exported))
      continue;
    if (entry->flags.has(SymbolFlags::SideEffectsOnly) ||
        entry->flags.has(SymbolFlags::Failed) || entry->stage() < required)
      return nullptr;
    return entry;
  }
  return nullptr;
}

std::optional<ResolvedSymbol>
SessionCore::findReadyInPlace(JitSession &session, const SearchOrder &order,
                              const PooledName &name, SymbolStage required) {
  if (!answersInPlace(session, order))
    return std::nullopt;
  std::lock_guard<std::recursive_mutex> guard(session.sessionLock_);
  if (!session.open_)
    return std::nullopt;
  if (const SymbolEntry *entry = readyEntry(order, name, required))
    return ResolvedSymbol{entry->address, entry->flags};
  return std::nullopt;
}

std::optional<ResolvedMap>
SessionCore::findAllReadyInPlace(JitSession &session, const SearchOrder &order,
                                 LookupList &names, SymbolStage required) {
  if (!answersInPlace(session, order))
    return std::nullopt;
  // One walk under the lock settles every name and keeps what it found; the
  // map is then filled after the lock is released. A name that is not real
  // has no entry: the full lookup drops or refuses it.
  SmallVector<ResolvedSymbol, 128> found;
  found.reserve(names.size());
  {
    std::lock_guard<std::recursive_mutex> guard(session.sessionLock_);
    if (!session.open_)
      return std::nullopt;
    for (const auto &pair : names) {
      const SymbolEntry *entry = readyEntry(order, pair.first, required);
      if (!entry)
        return std::nullopt;
      found.push_back(ResolvedSymbol{entry->address, entry->flags});
    }
  }
  // Laid out as a query's results would be: room for every name, then the
  // names in list order. They move from the list, so no count changes.
  ResolvedMap results;
  results.reserve(names.size());
  std::size_t next = 0;
  names.takeEach([&](PooledName name, SymbolRequirement) {
    results.tryEmplace(std::move(name), found[next++]);
  });
  return results;
}

// --- Phase 1 -----------------------------------------------------------------

void SessionCore::failLookup(std::unique_ptr<LookupState> state,
                             ErrorValue failure) {
  state->releaseGeneratorsLock();
  std::shared_ptr<SymbolQuery> query = std::move(state->query);
  state.reset();
  query->fail(std::move(failure));
}

ErrorValue SessionCore::updateCandidates(LookupState &state,
                                         JitLibrary &library,
                                         LibraryMatch match) {
  JitSession &session = library.session_;
  std::lock_guard<std::recursive_mutex> guard(session.sessionLock_);
  if (!session.open_)
    return closedError();
  return state.candidates.filterEach(
      [&](const PooledName &name,
          SymbolRequirement requirement) -> ValueOrError<bool> {
        const SymbolEntry *entry = library.symbols_.find(name);
        if (!entry)
          return false;
        if (match == LibraryMatch::ExportedOnly &&
            !entry->flags.has(SymbolFlags::Exported)) {
          // Hidden here, so this library's generators must not define it,
          // but later libraries (and their generators) still may.
          state.nonCandidates.add(name, requirement);
          return true;
        }
        if (entry->flags.has(SymbolFlags::SideEffectsOnly) &&
            requirement != SymbolRequirement::Optional)
          return notFoundError(session, NameList{name});
        if (entry->flags.has(SymbolFlags::Failed))
          return failedError(session, library, NameList{name});
        return true;
      });
}

void SessionCore::runPhase1(std::unique_ptr<LookupState> state) {
  while (state->index < state->order.size()) {
    if (state->pendingFailure) {
      ErrorValue failure = std::move(state->pendingFailure);
      failLookup(std::move(state), std::move(failure));
      return;
    }
    JitLibrary *library = state->order[state->index].first.get();
    LibraryMatch match = state->order[state->index].second;
    if (!library) {
      failLookup(std::move(state),
                 createMessageError("Search order entry names no library"));
      return;
    }
    if (state->newLibrary) {
      state->generatorStack.clear();
      // With no generators there is nothing to serialize: the lock only
      // keeps two lookups from running one library's generators at once.
      if (library->generatorCount_.load(std::memory_order_acquire) != 0) {
        library->generatorsLock_.lock();
        state->lockedLibrary = library;
        std::lock_guard<std::mutex> guard(library->generatorListMutex_);
        for (auto at = library->generators_.rbegin();
             at != library->generators_.rend(); ++at)
          state->generatorStack.push_back(*at);
      }
      if (!state->nonCandidates.empty())
        state->candidates.append(state->nonCandidates);
      state->newLibrary = false;
    }
    if (ErrorValue failure = updateCandidates(*state, *library, match)) {
      failLookup(std::move(state), std::move(failure));
      return;
    }
    while (!state->generatorStack.empty() && !state->candidates.empty()) {
      std::shared_ptr<DefinitionGenerator> generator =
          state->generatorStack.back().lock();
      state->generatorStack.pop_back();
      if (!generator) {
        failLookup(std::move(state),
                   createMessageError(
                       "DefinitionGenerator removed while lookup in progress"));
        return;
      }
      LookupMode mode = state->mode;
      const LookupList &candidates = state->candidates;
      JitSession &session = library->session_;
      // A generator that keeps the token may finish the lookup on another
      // thread (dropping the state's reference) while this call still runs.
      LibraryRef keepLibrary(library);
      LookupContinuation token(std::move(state));
      ErrorValue failure =
          generator->generate(token, mode, *library, match, candidates);
      if (!token.holdsLookup()) {
        // The generator kept the lookup and will resume it; a failure it
        // returned as well can only be reported.
        if (failure)
          session.reportFailure(std::move(failure));
        return;
      }
      state = std::move(token.state_);
      if (failure) {
        failLookup(std::move(state), std::move(failure));
        return;
      }
      if (ErrorValue again = updateCandidates(*state, *library, match)) {
        failLookup(std::move(state), std::move(again));
        return;
      }
    }
    state->releaseGeneratorsLock();
    ++state->index;
    state->newLibrary = true;
  }
  state->releaseGeneratorsLock();
  state->candidates.removeWhere(
      [](const PooledName &, SymbolRequirement requirement) {
        return requirement == SymbolRequirement::Optional;
      });
  if (!state->candidates.empty()) {
    JitSession &session = *state->query->session_;
    ErrorValue failure = notFoundError(session, state->candidates.names());
    failLookup(std::move(state), std::move(failure));
    return;
  }
  runPhase2(std::move(state));
}

// --- Phase 2 -----------------------------------------------------------------

void SessionCore::runPhase2(std::unique_ptr<LookupState> state) {
  JitSession &session = *state->query->session_;
  std::shared_ptr<SymbolQuery> query = state->query;
  SymbolStage required = state->requiredStage;
  struct Collected {
    LibraryRef library;
    std::shared_ptr<JitLibrary::PendingSource> pending;
    Group *group;
    bool newGroup; // not made earlier for a dependency on the source
  };
  std::vector<Collected> collected; // destroyed after the lock
  ErrorValue failure;
  bool complete = false;
  {
    std::lock_guard<std::recursive_mutex> guard(session.sessionLock_);
    if (!session.open_)
      failure = closedError();
    for (std::size_t i = 0; !failure && i < state->order.size(); ++i) {
      JitLibrary &library = *state->order[i].first;
      LibraryMatch match = state->order[i].second;
      failure = state->names.filterEach(
          [&](const PooledName &name,
              SymbolRequirement requirement) -> ValueOrError<bool> {
            SymbolEntry *entry = library.symbols_.find(name);
            if (!entry)
              return false;
            if (match == LibraryMatch::ExportedOnly &&
                !entry->flags.has(SymbolFlags::Exported))
              return false;
            if (entry->flags.has(SymbolFlags::SideEffectsOnly) &&
                requirement == SymbolRequirement::Required)
              return notFoundError(session, NameList{name});
            if (entry->flags.has(SymbolFlags::Failed))
              return failedError(session, library, NameList{name});
            if (entry->stage() >= required) {
              query->symbolMet(name, ResolvedSymbol{entry->address, entry->flags});
              return true;
            }
            if (entry->hasPendingSource()) {
              if (auto *mapped = library.pendingSources_.find(name)) {
                std::shared_ptr<JitLibrary::PendingSource> pending = *mapped;
                Group *group = groupOf(library, *entry);
                bool fresh = !group;
                if (fresh)
                  group = &newGroup(library);
                for (const auto &symbol : pending->source->symbols()) {
                  if (SymbolEntry *other = library.symbols_.find(symbol.first)) {
                    other->setStage(SymbolStage::Materializing);
                    other->setPendingSource(false);
                    if (fresh) {
                      other->group = group->index;
                      ++group->size;
                    }
                  }
                  library.pendingSources_.erase(symbol.first);
                }
                collected.push_back(
                    {LibraryRef(&library), std::move(pending), group, fresh});
              }
            }
            recordFor(library, name).pendingQueries.emplace_back(query,
                                                                 required);
            query->addRegistration(library, name);
            return true;
          });
    }
    if (!failure) {
      state->names.removeWhere(
          [&](const PooledName &name, SymbolRequirement requirement) {
            if (requirement != SymbolRequirement::Optional)
              return false;
            query->forgetSymbol(name);
            return true;
          });
      if (!state->names.empty())
        failure = notFoundError(session, state->names.names());
    }
    if (failure) {
      // Start nothing: the sources go back to their symbols, unsearched.
      query->detach();
      for (Collected &entry : collected) {
        for (const auto &symbol : entry.pending->source->symbols()) {
          if (SymbolEntry *restored = entry.library->symbols_.find(symbol.first)) {
            restored->setStage(SymbolStage::Unsearched);
            restored->setPendingSource(true);
            if (entry.newGroup)
              restored->group = 0;
          }
          entry.library->pendingSources_[symbol.first] = entry.pending;
        }
        if (entry.newGroup)
          freeGroup(*entry.group);
      }
    } else {
      complete = query->isComplete();
      for (Collected &entry : collected) {
        std::unique_ptr<MaterializationSource> source =
            std::move(entry.pending->source);
        auto responsibility =
            newResponsibility(entry.library, takeSymbols(*source),
                              takeInitSymbol(*source));
        entry.library->responsibilityTrackers_[responsibility.get()] =
            entry.pending->tracker;
        entry.group->owner = responsibility.get();
        entry.group->members.clear();
        responsibility->groups_.push_back(entry.group);
        std::lock_guard<std::recursive_mutex> work(session.outstandingLock_);
        session.outstanding_.emplace_back(std::move(source),
                                          std::move(responsibility));
        session.outstandingCount_.fetch_add(1, std::memory_order_release);
      }
      if (state->registerDependencies && !query->registrations().empty())
        state->registerDependencies(query->registrations());
    }
  }
  if (failure) {
    failLookup(std::move(state), std::move(failure));
    return;
  }
  state.reset();
  if (complete)
    query->complete();
  session.dispatchOutstandingWork();
}

} // namespace detail

// --- Session lookups ---------------------------------------------------------

void JitSession::dispatchOutstandingWork() {
  // Whoever queues work dispatches it afterwards, so an empty count seen
  // here never strands an entry.
  while (outstandingCount_.load(std::memory_order_acquire) != 0) {
    std::pair<std::unique_ptr<MaterializationSource>,
              std::unique_ptr<MaterializationResponsibility>>
        work;
    {
      std::lock_guard<std::recursive_mutex> guard(outstandingLock_);
      if (outstanding_.empty())
        return;
      work = std::move(outstanding_.back());
      outstanding_.pop_back();
      outstandingCount_.fetch_sub(1, std::memory_order_release);
    }
    submitTask(std::make_unique<MaterializationTask>(std::move(work.first),
                                                     std::move(work.second)));
  }
}

void JitSession::lookupAsync(LookupMode mode, SearchOrder order,
                             LookupList names, SymbolStage requiredStage,
                             QueryCallback onComplete,
                             RegisterDependencies registerDependencies) {
  // With in-place dispatch, work queued by earlier lookups may be what this
  // one waits for.
  dispatchOutstandingWork();
  if (!onComplete)
    onComplete = [](ValueOrError<ResolvedMap> result) {
      discardError(result.takeError());
    };
  // A null or marker handle names no symbol. It is never found, and it must
  // not reach the tables, where markers stand for free slots.
  NameList nonNames;
  names.removeWhere([&](const PooledName &name, SymbolRequirement required) {
    if (name.isReal())
      return false;
    if (required == SymbolRequirement::Required)
      nonNames.push_back(name);
    return true;
  });
  if (!nonNames.empty()) {
    onComplete(SessionCore::notFoundError(*this, std::move(nonNames)));
    return;
  }
  auto state = std::make_unique<LookupState>();
  state->query = std::make_shared<SymbolQuery>(*this, names, requiredStage,
                                               std::move(onComplete));
  state->mode = mode;
  state->order = std::move(order);
  state->candidates = names;
  state->names = std::move(names);
  state->requiredStage = requiredStage;
  state->registerDependencies = std::move(registerDependencies);
  SessionCore::runPhase1(std::move(state));
}

ValueOrError<ResolvedMap>
JitSession::lookup(const SearchOrder &order, LookupList names, LookupMode mode,
                   SymbolStage requiredStage,
                   RegisterDependencies registerDependencies) {
  // Work queued by earlier lookups may be what this one finds.
  dispatchOutstandingWork();
  if (std::optional<ResolvedMap> ready =
          SessionCore::findAllReadyInPlace(*this, order, names, requiredStage))
    return std::move(*ready);
  struct Waiter {
    std::thread::id thread = std::this_thread::get_id();
    // Written and read only by the waiting thread: an answer given in place,
    // before lookupAsync returned.
    std::optional<ValueOrError<ResolvedMap>> inPlace;
    std::mutex mutex;
    std::condition_variable answered;
    std::optional<ValueOrError<ResolvedMap>> result;
  } waiter;
  lookupAsync(
      mode, order, std::move(names), requiredStage,
      [&waiter](ValueOrError<ResolvedMap> result) {
        if (std::this_thread::get_id() == waiter.thread) {
          waiter.inPlace.emplace(std::move(result));
          return;
        }
        // Notify under the mutex: the waiter cannot return and destroy
        // itself before this callback has let go of it.
        std::lock_guard<std::mutex> guard(waiter.mutex);
        waiter.result.emplace(std::move(result));
        waiter.answered.notify_all();
      },
      std::move(registerDependencies));
  if (waiter.inPlace)
    return std::move(*waiter.inPlace);
  std::unique_lock<std::mutex> lock(waiter.mutex);
  waiter.answered.wait(lock, [&] { return waiter.result.has_value(); });
  return std::move(*waiter.result);
}

ValueOrError<ResolvedSymbol> JitSession::lookup(const SearchOrder &order,
                                                const PooledName &name,
                                                SymbolStage requiredStage) {
  // Work queued by earlier lookups may be what this one finds.
  dispatchOutstandingWork();
  if (std::optional<ResolvedSymbol> ready =
          SessionCore::findReadyInPlace(*this, order, name, requiredStage))
    return *ready;
  LookupList names;
  names.add(name);
  VEXA_TRY_ASSIGN(ResolvedMap results,
                  lookup(order, std::move(names), LookupMode::Static,
                         requiredStage));
  if (ResolvedSymbol *symbol = results.find(name))
    return *symbol;
  return SessionCore::notFoundError(*this, NameList{name});
}

// --- SymbolQuery -------------------------------------------------------------

SymbolQuery::SymbolQuery(JitSession &session, const LookupList &names,
                         SymbolStage requiredStage, QueryCallback callback)
    : session_(&session), callback_(std::move(callback)),
      outstanding_(names.size()), requiredStage_(requiredStage) {
  // Room for every name first: answers given in place lay out their maps
  // the same way.
  results_.reserve(names.size());
  for (const auto &pair : names)
    results_.tryEmplace(pair.first);
}

void SymbolQuery::symbolMet(const PooledName &name, ResolvedSymbol symbol) {
  if (ResolvedSymbol *result = results_.find(name))
    *result = symbol;
  --outstanding_;
}

void SymbolQuery::forgetSymbol(const PooledName &name) {
  results_.erase(name);
  --outstanding_;
}

void SymbolQuery::addRegistration(JitLibrary &library, const PooledName &name) {
  SessionCore::addToMap(registrations_, library, name);
}

void SymbolQuery::removeRegistration(JitLibrary &library,
                                     const PooledName &name) {
  SessionCore::removeFromMap(registrations_, library, name);
}

void SymbolQuery::detach() {
  for (const auto &slot : registrations_) {
    JitLibrary &library = *slot.first;
    for (const PooledName &name : slot.second) {
      auto *record = library.materializing_.find(name);
      if (!record)
        continue;
      auto &pending = (*record)->pendingQueries;
      pending.erase(std::remove_if(pending.begin(), pending.end(),
                                   [&](const auto &waiting) {
                                     return waiting.first.get() == this;
                                   }),
                    pending.end());
    }
  }
  registrations_.clear();
}

void SymbolQuery::complete() {
  if (answered_.exchange(true))
    return;
  if (session_->runsTasksInPlace()) {
    // What the query-complete task would do, without making one.
    QueryCallback callback = std::move(callback_);
    callback(std::move(results_));
    return;
  }
  session_->submitTask(std::make_unique<QueryCompleteTask>(
      std::move(results_), std::move(callback_)));
}

void SymbolQuery::fail(ErrorValue failure) {
  if (answered_.exchange(true))
    return;
  QueryCallback callback = std::move(callback_);
  callback(std::move(failure));
}

// --- Tasks -------------------------------------------------------------------

MaterializationTask::MaterializationTask(
    std::unique_ptr<MaterializationSource> source,
    std::unique_ptr<MaterializationResponsibility> responsibility)
    : library_(&responsibility->library()), source_(std::move(source)),
      responsibility_(std::move(responsibility)) {}

void MaterializationTask::run() {
  source_->materialize(std::move(responsibility_));
}

void MaterializationTask::describe(OutputStream &os) const {
  os << "Materialization task: " << source_->sourceName() << " in "
     << library_->name();
}

void QueryCompleteTask::run() {
  QueryCallback callback = std::move(callback_);
  callback(std::move(results_));
}

void QueryCompleteTask::describe(OutputStream &os) const {
  os << "Execute query complete callback for " << NameSet();
}

// --- Sources -------------------------------------------------------------------

MaterializationSource::~MaterializationSource() = default;

void MaterializationSource::discardSymbol(JitLibrary &library,
                                          const PooledName &name) {
  symbols_.erase(name);
  discard(library, name);
}

namespace {
FlagsMap flagsOf(const ResolvedMap &symbols) {
  FlagsMap flags;
  for (const auto &slot : symbols)
    flags.tryEmplace(slot.first, slot.second.flags);
  return flags;
}
} // namespace

AbsoluteSymbolsSource::AbsoluteSymbolsSource(ResolvedMap symbols)
    : MaterializationSource(flagsOf(symbols)), addresses_(std::move(symbols)) {}

std::string_view AbsoluteSymbolsSource::sourceName() const {
  return "<Absolute Symbols>";
}

void AbsoluteSymbolsSource::materialize(
    std::unique_ptr<MaterializationResponsibility> responsibility) {
  ErrorValue failure = responsibility->reportResolved(addresses_);
  if (!failure)
    failure = responsibility->reportEmitted();
  if (failure) {
    // Its tracker was removed meanwhile, or a symbol failed: never leave the
    // symbols stuck in Materializing with queries waiting on them.
    responsibility->failAll();
    discardError(std::move(failure));
  }
}

void AbsoluteSymbolsSource::discard(JitLibrary &, const PooledName &name) {
  addresses_.erase(name);
}

} // namespace vexa::dud
