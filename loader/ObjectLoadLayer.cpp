#include "loader/ObjectLoadLayer.h"

#include "loader/CoffLoaderInternal.h"

#include "object/CoffObjectView.h"
#include "object/ElfObjectView.h"

#include <algorithm>
#include <set>

namespace vexa::dud {

namespace {

// IMAGE_SCN_LNK_COMDAT: the section is one of a group the linker picks one
// of, so its symbols behave as weak definitions.
constexpr std::uint32_t CoffComdatSection = 0x1000;
constexpr std::uint8_t ElfUniqueBinding = 10; // STB_GNU_UNIQUE

using NameTextSet = std::set<std::string, std::less<>>;

// Owns the bytes an object view reads while the loader works on them.
class BufferStorage final : public ObjectStorage {
public:
  explicit BufferStorage(std::unique_ptr<ObjectBuffer> buffer) : buffer(std::move(buffer)) {}
  std::unique_ptr<ObjectBuffer> buffer;
};

// The names of the view's symbols that stay inside the object.
ValueOrError<NameTextSet> internalNames(const ObjectView &view) {
  NameTextSet names;
  for (ObjectSymbol symbol : view.symbols()) {
    VEXA_TRY_ASSIGN(ObjectSymbolKind kind, symbol.kind());
    if (kind == ObjectSymbolKind::File)
      continue;
    VEXA_TRY_ASSIGN(ObjectSymbolFlags flags, symbol.flags());
    if (!hasFlag(flags, ObjectSymbolFlags::Global)) {
      VEXA_TRY_ASSIGN(std::string_view name, symbol.name());
      names.emplace(name);
    }
  }
  return names;
}

// An object that is already there: its symbols are defined as a pending
// source, loaded on first lookup.
class ObjectSource final : public MaterializationSource {
public:
  ObjectSource(ObjectLoadLayer &layer, std::unique_ptr<ObjectBuffer> buffer, FlagsMap symbols,
               PooledName initSymbol = {})
      : MaterializationSource(std::move(symbols), std::move(initSymbol)), layer_(layer),
        buffer_(std::move(buffer)),
        name_(buffer_->identifier()) {}
  std::string_view sourceName() const override {
    return buffer_ ? std::string_view(name_) : std::string_view("<null object>");
  }
  void materialize(std::unique_ptr<MaterializationResponsibility> responsibility) override {
    layer_.materializeObject(std::move(responsibility), std::move(buffer_));
  }

private:
  void discard(JitLibrary &, const PooledName &) override {}

  ObjectLoadLayer &layer_;
  std::unique_ptr<ObjectBuffer> buffer_;
  std::string name_;
};

// A definition the object shares with others, of which the program uses one
// (as the loaders treat it): an ELF STB_GNU_UNIQUE symbol, or a symbol of a
// COFF COMDAT section. It is weak, so that a second copy is no duplicate.
ValueOrError<bool> isOneOfCopies(const ObjectView &view, const ObjectSymbol &symbol) {
  if (view.isElf())
    return static_cast<const ElfObjectView &>(view).symbolBinding(symbol) == ElfUniqueBinding;
  if (!view.isCoff())
    return false;
  VEXA_TRY_ASSIGN(ObjectSection section, symbol.section());
  return section != view.sectionsEnd() &&
         (static_cast<const CoffObjectView &>(view).sectionCharacteristics(section) &
          CoffComdatSection) != 0;
}

// The flags an existing object gives its symbols: every global definition
// that is not a file name. COFF never marks symbols exported; ELF says so
// through visibility.
ValueOrError<FlagsMap> objectSymbolFlags(JitSession &session, const ObjectView &view) {
  FlagsMap symbols;
  for (ObjectSymbol symbol : view.symbols()) {
    VEXA_TRY_ASSIGN(ObjectSymbolFlags objectFlags, symbol.flags());
    // A COFF weak external with a default in the object is a (weak)
    // definition of the object, though the reader calls it undefined.
    if (!hasFlag(objectFlags, ObjectSymbolFlags::Global) ||
        (hasFlag(objectFlags, ObjectSymbolFlags::Undefined) &&
         !(view.isCoff() && coffWeakDefault(symbol))))
      continue;
    VEXA_TRY_ASSIGN(ObjectSymbolKind kind, symbol.kind());
    if (kind == ObjectSymbolKind::File)
      continue;
    VEXA_TRY_ASSIGN(std::string_view name, symbol.name());
    SymbolFlags flags;
    VEXA_TRY_ASSIGN(bool oneOfCopies, isOneOfCopies(view, symbol));
    if (hasFlag(objectFlags, ObjectSymbolFlags::Weak) || oneOfCopies)
      flags.set(SymbolFlags::Weak);
    if (hasFlag(objectFlags, ObjectSymbolFlags::Common))
      flags.set(SymbolFlags::Common);
    bool exported = view.isElf() ? !hasFlag(objectFlags, ObjectSymbolFlags::Hidden)
                                 : hasFlag(objectFlags, ObjectSymbolFlags::Exported);
    if (exported)
      flags.set(SymbolFlags::Exported);
    if (kind == ObjectSymbolKind::Function)
      flags.set(SymbolFlags::Callable);
    symbols[session.intern(name)] = flags;
  }
  return symbols;
}

} // namespace

// --- The tracker-key map -------------------------------------------------------

// Memory managers by tracker key, open-addressed in a power-of-two table.
// Key k starts at the low 32 bits of k * 37 and probes with steps 1, 2, 3,
// ...; the key of all bits set marks an empty slot and the one below it a
// removed slot (neither is the address of a tracker).
class ObjectLoadLayer::TrackerKeyMap {
public:
  using Managers = std::vector<std::unique_ptr<LoaderMemoryManager>>;
  static constexpr std::uint64_t Empty = ~std::uint64_t(0);
  static constexpr std::uint64_t Removed = ~std::uint64_t(0) - 1;

  Managers *find(std::uint64_t key) {
    std::size_t at = findSlot(key);
    return at == npos ? nullptr : &slots_[at].managers;
  }
  Managers &operator[](std::uint64_t key) {
    if (Managers *found = find(key))
      return *found;
    grow();
    std::size_t mask = slots_.size() - 1;
    std::size_t at = start(key) & mask;
    for (std::size_t step = 1; slots_[at].key != Empty && slots_[at].key != Removed; ++step)
      at = (at + step) & mask;
    if (slots_[at].key == Removed)
      --removed_;
    slots_[at].key = key;
    ++entries_;
    return slots_[at].managers;
  }
  // Takes the key's list out; empty when there was none.
  Managers take(std::uint64_t key) {
    std::size_t at = findSlot(key);
    if (at == npos)
      return {};
    Managers taken = std::move(slots_[at].managers);
    slots_[at].managers.clear();
    slots_[at].key = Removed;
    --entries_;
    ++removed_;
    return taken;
  }
  std::size_t size() const { return entries_; }

private:
  struct Slot {
    std::uint64_t key = Empty;
    Managers managers;
  };
  static constexpr std::size_t npos = ~std::size_t(0);
  static std::uint32_t start(std::uint64_t key) { return std::uint32_t(key * 37); }

  std::size_t findSlot(std::uint64_t key) const {
    if (slots_.empty())
      return npos;
    std::size_t mask = slots_.size() - 1;
    std::size_t at = start(key) & mask;
    for (std::size_t step = 1;; ++step) {
      if (slots_[at].key == key)
        return at;
      if (slots_[at].key == Empty)
        return npos;
      at = (at + step) & mask;
    }
  }
  // Before an insertion: double when the entries would fill three quarters
  // of the table; rebuild at the same size when no more than an eighth of
  // the slots would stay empty (removed slots count as used).
  void grow() {
    std::size_t size = slots_.size();
    if (size == 0) {
      rebuild(8);
    } else if ((entries_ + 1) * 4 >= size * 3) {
      rebuild(size * 2);
    } else if (size - (entries_ + removed_ + 1) <= size / 8) {
      rebuild(size);
    }
  }
  void rebuild(std::size_t size) {
    std::vector<Slot> old = std::move(slots_);
    slots_ = std::vector<Slot>(size);
    entries_ = removed_ = 0;
    for (Slot &slot : old)
      if (slot.key != Empty && slot.key != Removed)
        (*this)[slot.key] = std::move(slot.managers);
  }

  std::vector<Slot> slots_;
  std::size_t entries_ = 0;
  std::size_t removed_ = 0;
};

// --- One load --------------------------------------------------------------------

// Looks the object's outside names up in the session, through the
// responsibility's library and its search order; what the symbols depend on
// is recorded in the responsibility as the lookup registers it.
class ObjectLoadLayer::Responsibilities final : public LoaderSymbolResolver {
public:
  explicit Responsibilities(std::shared_ptr<LoadState> state) : state_(std::move(state)) {}
  void lookupNames(const LoaderNameSet &names, LookupContinuation done) override;
  void lookupNamesWithWeak(const LoaderNameSet &names, const LoaderNameSet &weak,
                           LookupContinuation done) override;
  ValueOrError<LoaderNameSet> ownedSubset(const LoaderNameSet &names) override;

private:
  std::shared_ptr<LoadState> state_;
};

struct ObjectLoadLayer::LoadState {
  LoadState(ObjectLoadLayer &layer, std::unique_ptr<MaterializationResponsibility> r)
      : layer(layer), responsibility(std::move(r)) {}
  ObjectLoadLayer &layer;
  std::unique_ptr<MaterializationResponsibility> responsibility;
  std::unique_ptr<LoaderMemoryManager> memory;
  NameTextSet internal;
};

void ObjectLoadLayer::Responsibilities::lookupNames(const LoaderNameSet &names,
                                                    LookupContinuation done) {
  lookupNamesWithWeak(names, LoaderNameSet(), std::move(done));
}

void ObjectLoadLayer::Responsibilities::lookupNamesWithWeak(const LoaderNameSet &names,
                                                            const LoaderNameSet &weak,
                                                            LookupContinuation done) {
  std::shared_ptr<LoadState> state = state_;
  MaterializationResponsibility &r = *state->responsibility;
  JitSession &session = state->layer.session();
  LookupList list;
  // A weak reference nobody defines is left out of the answer.
  for (const std::string &name : names)
    list.add(session.intern(name), weak.count(name) ? SymbolRequirement::Optional
                                                    : SymbolRequirement::Required);
  JitLibrary &library = r.library();
  SearchOrder order = session.runLocked([&] { return library.searchOrder(); });
  // The answer may come at once, and may destroy this resolver with the
  // continuation: nothing below touches `this`.
  session.lookupAsync(
      LookupMode::Static, std::move(order), std::move(list), SymbolStage::Resolved,
      [done = std::move(done)](ValueOrError<ResolvedMap> result) mutable {
        if (!result)
          return done(result.takeError());
        LoaderSymbolMap answer;
        for (const auto &slot : *result)
          answer.emplace(slot.first.str(), slot.second);
        done(std::move(answer));
      },
      [state](const DependencyMap &dependencies) {
        state->responsibility->recordDependenciesForAll(dependencies);
      });
}

ValueOrError<LoaderNameSet>
ObjectLoadLayer::Responsibilities::ownedSubset(const LoaderNameSet &names) {
  LoaderNameSet owned;
  MaterializationResponsibility &r = *state_->responsibility;
  for (const auto &slot : r.symbols())
    if (names.count(slot.first.text()))
      owned.emplace(slot.first.text());
  // When claiming, a weak definition of the object (a COMDAT copy) that the
  // library has no definition of yet is the object's to make, and is
  // claimed once loaded; one the library has stays the library's.
  if (state_->layer.autoClaimObjectSymbols_) {
    JitSession &session = state_->layer.session();
    for (const std::string &name : names)
      if (!owned.count(name) && !r.library().symbolInfo(session.intern(name)))
        owned.insert(name);
  }
  return owned;
}

// --- The layer -------------------------------------------------------------------

ObjectLoadListener::~ObjectLoadListener() = default;

ObjectLoadLayer::ObjectLoadLayer(JitSession &session, MemoryManagerFactory factory)
    : ObjectLayer(session), factory_(std::move(factory)),
      managers_(std::make_unique<TrackerKeyMap>()) {
  session.addResourceHolder(this);
}

ObjectLoadLayer::~ObjectLoadLayer() = default;

void ObjectLoadLayer::addListener(ObjectLoadListener &listener) {
  std::lock_guard<std::mutex> guard(mutex_);
  listeners_.push_back(&listener);
}

void ObjectLoadLayer::removeListener(ObjectLoadListener &listener) {
  std::lock_guard<std::mutex> guard(mutex_);
  listeners_.erase(std::remove(listeners_.begin(), listeners_.end(), &listener),
                   listeners_.end());
}

void ObjectLoadLayer::fail(MaterializationResponsibility &responsibility,
                           ErrorValue failure) {
  session().reportFailure(std::move(failure));
  responsibility.failAll();
}

ErrorValue ObjectLoadLayer::addObject(TrackerRef tracker, std::unique_ptr<ObjectBuffer> object) {
  if (!tracker || !object)
    return createMessageError("Cannot add a null object or add without a tracker");
  VEXA_TRY_ASSIGN(std::unique_ptr<ObjectView> view, openObjectView(object->ref()));
  VEXA_TRY_ASSIGN(FlagsMap symbols, objectSymbolFlags(session(), *view));
  PooledName initSymbol;
  if (initSymbolFunction_) {
    VEXA_TRY_ASSIGN(initSymbol, initSymbolFunction_(*view));
    if (initSymbol)
      symbols[initSymbol] = SymbolFlags(SymbolFlags::SideEffectsOnly);
  }
  view.reset();
  auto source = std::make_unique<ObjectSource>(*this, std::move(object), std::move(symbols),
                                               std::move(initSymbol));
  JitLibrary &library = tracker->library();
  return library.define(std::move(source), std::move(tracker));
}

void ObjectLoadLayer::materializeObject(std::unique_ptr<MaterializationResponsibility> r,
                                        std::unique_ptr<ObjectBuffer> object) {
  if (!object) {
    fail(*r, createMessageError("No object to load"));
    return;
  }
  ValueOrError<std::unique_ptr<ObjectView>> view = openObjectView(object->ref());
  if (!view) {
    fail(*r, view.takeError());
    return;
  }
  ValueOrError<NameTextSet> internal = internalNames(**view);
  if (!internal) {
    fail(*r, internal.takeError());
    return;
  }

  auto state = std::make_shared<LoadState>(*this, std::move(r));
  state->internal = std::move(*internal);
  state->memory = factory_();
  LoaderMemoryManager &memory = *state->memory;
  auto resolver = std::make_shared<Responsibilities>(state);
  LoaderSymbolResolver &resolverRef = *resolver;

  OwnedObject owned;
  owned.storage = std::make_unique<BufferStorage>(std::move(object));
  owned.view = std::move(*view);
  linkObjectIntoProcess(
      std::move(owned), memory, resolverRef, processAllSections_,
      [state](const ObjectView &loadedView, const LoadedObjectRecord &record,
              const LoaderSymbolMap &symbols) {
        return state->layer.objectLoaded(*state, loadedView, record, symbols);
      },
      // The resolver lives as long as the lookup it starts, which holds
      // this callback until it answers.
      [state, resolver](OwnedObject finished, std::unique_ptr<LoadedObjectRecord> record,
                        ErrorValue failure) mutable {
        state->layer.objectFinished(*state, std::move(finished), std::move(record),
                                    std::move(failure));
      });
}

ErrorValue ObjectLoadLayer::objectLoaded(LoadState &state, const ObjectView &view,
                                         const LoadedObjectRecord &record,
                                         const LoaderSymbolMap &loaded) {
  MaterializationResponsibility &r = *state.responsibility;
  JitSession &session = this->session();
  LoaderSymbolMap symbols = loaded;
  FlagsMap held = session.runLocked([&] { return r.symbols(); });

  if (view.isCoff()) {
    const auto &coff = static_cast<const CoffObjectView &>(view);
    for (ObjectSymbol symbol : view.symbols()) {
      VEXA_TRY_ASSIGN(ObjectSymbolFlags flags, symbol.flags());
      if (hasFlag(flags, ObjectSymbolFlags::Undefined))
        continue;
      VEXA_TRY_ASSIGN(std::string_view name, symbol.name());
      auto entry = symbols.find(name);
      if (entry == symbols.end() || state.internal.count(name) ||
          held.contains(session.intern(name)))
        continue;
      VEXA_TRY_ASSIGN(ObjectSection section, symbol.section());
      if (section == view.sectionsEnd())
        continue;
      if (coff.sectionCharacteristics(section) & CoffComdatSection)
        entry->second.flags.set(SymbolFlags::Weak);
    }
  }

  ResolvedMap resolved;
  FlagsMap extra;
  for (const auto &[name, symbol] : symbols) {
    if (state.internal.count(name))
      continue;
    PooledName interned = session.intern(name);
    SymbolFlags flags = symbol.flags;
    if (overrideObjectFlags_ || autoClaimObjectSymbols_) {
      const SymbolFlags *own = held.find(interned);
      if (overrideObjectFlags_ && own)
        flags = *own;
      else if (autoClaimObjectSymbols_ && !own)
        extra[interned] = flags;
    }
    resolved[interned] = ResolvedSymbol{symbol.address, flags};
  }

  if (!extra.empty()) {
    VEXA_TRY(r.addMaterializingSymbols(extra));
    // A weak definition the library already had stays the library's.
    held = session.runLocked([&] { return r.symbols(); });
    for (const auto &slot : extra)
      if (slot.second.has(SymbolFlags::Weak) && !held.contains(slot.first))
        resolved.erase(slot.first);
  }
  // Symbols that exist only to make the module load (an init symbol) have
  // no place in the object: they resolve to nothing.
  for (const auto &slot : held)
    if (slot.second.has(SymbolFlags::SideEffectsOnly) && !resolved.contains(slot.first))
      resolved[slot.first] = ResolvedSymbol{0, slot.second};

  if (ErrorValue failure = r.reportResolved(resolved)) {
    r.failAll();
    return failure;
  }
  if (onLoaded_)
    onLoaded_(r, view, record);
  return ErrorValue::success();
}

void ObjectLoadLayer::objectFinished(LoadState &state, OwnedObject object,
                                     std::unique_ptr<LoadedObjectRecord> record,
                                     ErrorValue failure) {
  MaterializationResponsibility &r = *state.responsibility;
  // A failed load leaves nothing behind: the memory manager goes with the
  // load state, releasing the object's memory.
  if (failure) {
    fail(r, std::move(failure));
    return;
  }
  std::unique_ptr<ObjectView> view = std::move(object.view);
  std::unique_ptr<ObjectBuffer> buffer =
      std::move(static_cast<BufferStorage &>(*object.storage).buffer);
  LoaderMemoryManager *memory = state.memory.get();
  auto key = std::uint64_t(reinterpret_cast<std::uintptr_t>(memory));
  auto tellFreeing = [&] {
    std::lock_guard<std::mutex> guard(mutex_);
    for (ObjectLoadListener *listener : listeners_)
      listener->freeingObject(key);
  };
  {
    std::lock_guard<std::mutex> guard(mutex_);
    for (ObjectLoadListener *listener : listeners_)
      listener->objectLoaded(key, *view, *record);
  }
  view.reset();

  // The memory is filed under the tracker before the symbols become Ready:
  // once a lookup has returned them, removing the tracker frees the object
  // through releaseResources (listeners told, unwind frames deregistered)
  // and never races with the filing.
  std::uint64_t trackerKey = 0;
  ErrorValue filed = r.withTrackerKey([&](std::uint64_t keyOfTracker) {
    trackerKey = keyOfTracker;
    (*managers_)[keyOfTracker].push_back(std::move(state.memory));
  });
  if (filed) {
    tellFreeing();
    fail(r, std::move(filed));
    return;
  }
  if (ErrorValue emitted = r.reportEmitted()) {
    // Take the memory back, unless a removal of the tracker already did.
    std::unique_ptr<LoaderMemoryManager> taken = session().runLocked([&] {
      std::unique_ptr<LoaderMemoryManager> found;
      if (TrackerKeyMap::Managers *list = managers_->find(trackerKey))
        for (auto at = list->begin(); at != list->end(); ++at)
          if (at->get() == memory) {
            found = std::move(*at);
            list->erase(at);
            break;
          }
      return found;
    });
    if (taken) {
      tellFreeing();
      taken->deregisterUnwindFrames();
    }
    fail(r, std::move(emitted));
    return;
  }
  if (onEmitted_)
    onEmitted_(r, std::move(buffer));
}

ErrorValue ObjectLoadLayer::releaseResources(std::uint64_t trackerKey) {
  TrackerKeyMap::Managers managers =
      session().runLocked([&] { return managers_->take(trackerKey); });
  {
    std::lock_guard<std::mutex> guard(mutex_);
    for (auto &manager : managers) {
      auto key = std::uint64_t(reinterpret_cast<std::uintptr_t>(manager.get()));
      for (ObjectLoadListener *listener : listeners_)
        listener->freeingObject(key);
      manager->deregisterUnwindFrames();
    }
  }
  managers.clear(); // releases the objects' memory
  return ErrorValue::success();
}

void ObjectLoadLayer::transferResources(std::uint64_t destinationKey,
                                        std::uint64_t sourceKey) {
  session().runLocked([&] {
    TrackerKeyMap::Managers moved = managers_->take(sourceKey);
    if (moved.empty())
      return;
    TrackerKeyMap::Managers &destination = (*managers_)[destinationKey];
    for (auto &manager : moved)
      destination.push_back(std::move(manager));
  });
}

std::size_t ObjectLoadLayer::heldObjects(std::uint64_t trackerKey) {
  return session().runLocked([&] {
    TrackerKeyMap::Managers *managers = managers_->find(trackerKey);
    return managers ? managers->size() : std::size_t(0);
  });
}

} // namespace vexa::dud
