// The object platform: constructor tables, at-exit handlers and exit for
// loaded objects.
//
// Lock order: the hook runs under the session lock and the listener under
// the layer's listener lock; both take only this object's mutex inside.
// Lookups, constructors, handlers and destructors run with no lock held.
#include "engine/ObjectPlatformSupport.h"

#include <array>
#include <atomic>
#include <cstdlib>
#include <utility>

namespace vexa::dud {

namespace {

constexpr std::size_t SlotCount = 8;

std::mutex slotMutex; // guards claiming and releasing slots
std::array<std::atomic<ObjectPlatformSupport *>, SlotCount> slotOwners{};

// The runtime functions of one slot: plain host functions that find their
// platform through the slot.
template <std::size_t N> struct SlotFunctions {
  static int atexitFunction(void (*function)()) {
    return ObjectPlatformSupport::registerPlain(N, function);
  }
  static int cxaAtexitFunction(void (*function)(void *), void *argument, void *dso) {
    return ObjectPlatformSupport::registerWithArgument(N, function, argument, dso);
  }
  static void *onexitFunction(void *function) {
    return ObjectPlatformSupport::registerOnExit(N, function);
  }
  [[noreturn]] static void exitFunction(int status) {
    ObjectPlatformSupport::exitProgram(N, status);
  }
};

struct SlotEntryPoints {
  int (*atexitFunction)(void (*)());
  int (*cxaAtexitFunction)(void (*)(void *), void *, void *);
  void *(*onexitFunction)(void *);
  void (*exitFunction)(int);
};

template <std::size_t... N>
constexpr std::array<SlotEntryPoints, SlotCount> entryPointsOf(std::index_sequence<N...>) {
  return {SlotEntryPoints{&SlotFunctions<N>::atexitFunction, &SlotFunctions<N>::cxaAtexitFunction,
                          &SlotFunctions<N>::onexitFunction, &SlotFunctions<N>::exitFunction}...};
}

constexpr std::array<SlotEntryPoints, SlotCount> slotEntryPoints =
    entryPointsOf(std::make_index_sequence<SlotCount>());

// The "__dso_handle" cells of each slot. They lie in the program's own data
// because objects compiled without -fPIC reach the handle with a 32-bit
// offset, which fits only near the program image, where the loader places
// their code; a heap may lie much farther away (it does under the
// sanitizers). A slot's cells are used by one platform at a time.
constexpr std::size_t DsoCellsPerSlot = 32;
std::uint64_t slotDsoCells[SlotCount][DsoCellsPerSlot];

// MinGW's main calls this first to run the constructors; they ran already.
int noConstructorsToRun() { return 0; }

template <class F> TargetAddress functionAddress(F *function) {
  return TargetAddress(reinterpret_cast<std::uintptr_t>(function));
}

ObjectPlatformSupport *platformOf(std::size_t slot) {
  return slot < SlotCount ? slotOwners[slot].load(std::memory_order_acquire) : nullptr;
}

} // namespace

class ObjectPlatformSupport::Hook final : public PlatformHook {
public:
  explicit Hook(ObjectPlatformSupport &platform) : platform_(platform) {}
  ErrorValue prepareLibrary(JitLibrary &library) override {
    return platform_.setUpLibrary(library);
  }
  ErrorValue beforeAdding(ResourceTracker &tracker,
                          const MaterializationSource &source) override {
    if (const PooledName &init = source.initSymbol())
      platform_.recordInitSymbol(tracker.library(), init);
    return ErrorValue::success();
  }
  ErrorValue beforeRemoving(ResourceTracker &) override { return ErrorValue::success(); }

private:
  ObjectPlatformSupport &platform_;
};

ObjectPlatformSupport::ObjectPlatformSupport(JitInstance &jit, ObjectLoadLayer &layer,
                                             std::size_t slot)
    : jit_(jit), layer_(layer), slot_(slot) {}

ValueOrError<std::unique_ptr<ObjectPlatformSupport>>
ObjectPlatformSupport::create(JitInstance &jit, ObjectLoadLayer &layer) {
  std::unique_ptr<ObjectPlatformSupport> platform;
  {
    std::lock_guard<std::mutex> guard(slotMutex);
    for (std::size_t slot = 0; slot < SlotCount && !platform; ++slot)
      if (!slotOwners[slot].load(std::memory_order_acquire)) {
        platform.reset(new ObjectPlatformSupport(jit, layer, slot));
        slotOwners[slot].store(platform.get(), std::memory_order_release);
      }
  }
  if (!platform)
    return createMessageError("Too many object platforms in this process (at most " +
                              std::to_string(SlotCount) + ")");
  ObjectPlatformSupport *self = platform.get();
  jit.session().setPlatformHook(std::make_unique<Hook>(*self));
  layer.setInitSymbolFunction([self](const ObjectView &view) -> ValueOrError<PooledName> {
    VEXA_TRY_ASSIGN(bool hasTables, hasInitializerSections(view));
    if (!hasTables)
      return PooledName();
    std::uint64_t number;
    {
      std::lock_guard<std::mutex> guard(self->mutex_);
      number = self->initCounter_++;
    }
    return self->jit_.session().intern("__vxobj.init." + std::to_string(number) + "." +
                                       std::string(view.buffer().identifier));
  });
  layer.addListener(*self);
  VEXA_TRY(self->setUpLibrary(jit.mainLibrary()));
  return platform;
}

ObjectPlatformSupport::~ObjectPlatformSupport() {
  // The ready-made JIT destroys its layers before its platform support, so
  // the layer is gone here; the session is not, and must stop calling in.
  jit_.session().setPlatformHook(nullptr);
  std::lock_guard<std::mutex> guard(slotMutex);
  slotOwners[slot_].store(nullptr, std::memory_order_release);
}

ErrorValue ObjectPlatformSupport::setUpLibrary(JitLibrary &library) {
  const SlotEntryPoints &entry = slotEntryPoints[slot_];
  std::uint64_t *handle;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    std::uint64_t *&cell = dsoHandles_[&library];
    if (!cell) {
      if (slotDsoCellsUsed_ < DsoCellsPerSlot) {
        cell = &slotDsoCells[slot_][slotDsoCellsUsed_++];
      } else {
        heapDsoCells_.push_back(std::make_unique<std::uint64_t>(0));
        cell = heapDsoCells_.back().get();
      }
    }
    handle = cell;
  }
  // Weak, so that code defining one of these names itself keeps its own,
  // as it would against the C library.
  SymbolFlags function(SymbolFlags::Exported | SymbolFlags::Callable | SymbolFlags::Weak);
  SymbolFlags data(SymbolFlags::Exported | SymbolFlags::Weak);
  ResolvedMap symbols;
  symbols[jit_.mangleAndIntern("atexit")] = {functionAddress(entry.atexitFunction), function};
  symbols[jit_.mangleAndIntern("__cxa_atexit")] = {functionAddress(entry.cxaAtexitFunction),
                                                   function};
  symbols[jit_.mangleAndIntern("_onexit")] = {functionAddress(entry.onexitFunction), function};
  symbols[jit_.mangleAndIntern("exit")] = {functionAddress(entry.exitFunction), function};
  symbols[jit_.mangleAndIntern("__main")] = {functionAddress(&noConstructorsToRun), function};
  symbols[jit_.mangleAndIntern("__dso_handle")] = {
      TargetAddress(reinterpret_cast<std::uintptr_t>(handle)), data};
  return library.defineAbsolute(std::move(symbols));
}

void ObjectPlatformSupport::recordInitSymbol(JitLibrary &library, const PooledName &name) {
  std::lock_guard<std::mutex> guard(mutex_);
  pendingInits_[&library].push_back(name);
}

void ObjectPlatformSupport::objectLoaded(std::uint64_t key, const ObjectView &view,
                                         const LoadedObjectRecord &record) {
  std::uint64_t order;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    order = loadSequence_++;
  }
  if (linkOrder_)
    order = linkOrder_(view.buffer().identifier);
  ValueOrError<std::vector<InitializerSection>> sections =
      initializerSectionsOf(view, record, order);
  if (!sections) {
    jit_.session().reportFailure(sections.takeError());
    return;
  }
  std::lock_guard<std::mutex> guard(mutex_);
  objects_[key].sections = std::move(*sections);
  ++counts_.objects;
}

void ObjectPlatformSupport::freeingObject(std::uint64_t key) {
  std::lock_guard<std::mutex> guard(mutex_);
  objects_.erase(key);
}

const std::vector<std::string_view> &ObjectPlatformSupport::runtimeNames() {
  static const std::vector<std::string_view> names = {"atexit", "__cxa_atexit", "_onexit",
                                                      "exit",   "__main",       "__dso_handle"};
  return names;
}

ErrorValue ObjectPlatformSupport::loadInitializers(JitLibrary &library) {
  JitSession &session = jit_.session();
  SearchOrder order = session.runLocked([&] { return library.searchOrder(); });
  for (const auto &[searched, match] : order) {
    LookupList names;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      auto pending = pendingInits_.find(searched.get());
      if (pending == pendingInits_.end())
        continue;
      for (PooledName &name : pending->second)
        names.add(std::move(name), SymbolRequirement::Optional);
      pendingInits_.erase(pending);
    }
    // Looking an init symbol up loads its object; the answer itself says
    // nothing.
    VEXA_TRY_ASSIGN(ResolvedMap loaded,
                    session.lookup(SearchOrder{{searched, LibraryMatch::AllSymbols}},
                                   std::move(names)));
    (void)loaded;
  }
  return ErrorValue::success();
}

ErrorValue ObjectPlatformSupport::initialize(JitLibrary &library) {
  VEXA_TRY(loadInitializers(library));
  std::vector<std::uint64_t> keys;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    for (auto &[key, object] : objects_)
      if (!object.started) {
        object.started = true;
        keys.push_back(key);
      }
  }
  if (keys.empty())
    return ErrorValue::success();
  return runConstructors(std::move(keys));
}

void ObjectPlatformSupport::pushAtExit(AtExit entry) {
  std::lock_guard<std::mutex> guard(mutex_);
  atExits_.push_back(entry);
}

std::vector<InitializerSection>
ObjectPlatformSupport::sectionsOf(const std::vector<std::uint64_t> &keys) const {
  std::vector<InitializerSection> sections;
  for (std::uint64_t key : keys) {
    auto found = objects_.find(key);
    if (found != objects_.end())
      sections.insert(sections.end(), found->second.sections.begin(),
                      found->second.sections.end());
  }
  return sections;
}

ErrorValue ObjectPlatformSupport::runConstructors(std::vector<std::uint64_t> keys) {
  std::vector<InitializerSection> sections;
  std::size_t batch;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    sections = sectionsOf(keys);
    batch = batches_.size();
    batches_.push_back(std::move(keys));
    counts_.started += batches_.back().size();
  }
  auto hasTable = [&](InitializerTable table) {
    for (const InitializerSection &section : sections)
      if (section.table == table)
        return true;
    return false;
  };
  auto runVoid = [&](InitializerTable table) {
    std::vector<std::uintptr_t> functions = initializerFunctions(table, sections);
    {
      std::lock_guard<std::mutex> guard(mutex_);
      counts_.constructors += functions.size();
    }
    for (std::uintptr_t function : functions)
      reinterpret_cast<void (*)()>(function)();
  };

  // The C library registers the ELF destructors before any constructor
  // runs, so they come after every handler registered from here on.
  if (hasTable(InitializerTable::Fini))
    pushAtExit({AtExit::Kind::Finalizers, nullptr, nullptr, batch});
  runVoid(InitializerTable::PreInit);
  runVoid(InitializerTable::Init);
  for (std::uintptr_t function : initializerFunctions(InitializerTable::CInit, sections)) {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      ++counts_.constructors;
    }
    if (int status = reinterpret_cast<int (*)()>(function)())
      return createMessageError("A C initializer of the program failed with status " +
                                std::to_string(status));
  }
  runVoid(InitializerTable::CppInit);
  runVoid(InitializerTable::Ctors);
  // MinGW's start-up registers the ".dtors" lists once its constructors
  // ran: they come before the handlers those constructors registered.
  if (hasTable(InitializerTable::Dtors))
    pushAtExit({AtExit::Kind::DtorLists, nullptr, nullptr, batch});
  return ErrorValue::success();
}

void ObjectPlatformSupport::runTable(InitializerTable table,
                                     const std::vector<std::uint64_t> &keys) {
  std::vector<InitializerSection> sections;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    sections = sectionsOf(keys);
  }
  std::vector<std::uintptr_t> functions = initializerFunctions(table, std::move(sections));
  {
    std::lock_guard<std::mutex> guard(mutex_);
    counts_.destructors += functions.size();
  }
  for (std::uintptr_t function : functions)
    reinterpret_cast<void (*)()>(function)();
}

void ObjectPlatformSupport::shutDown() {
  for (;;) {
    AtExit entry;
    std::vector<std::uint64_t> keys;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      if (atExits_.empty())
        break;
      entry = atExits_.back();
      atExits_.pop_back();
      if (entry.kind == AtExit::Kind::Finalizers || entry.kind == AtExit::Kind::DtorLists)
        keys = batches_[entry.batch];
      else
        ++counts_.handlers;
    }
    switch (entry.kind) {
    case AtExit::Kind::Plain:
      reinterpret_cast<void (*)()>(entry.function)();
      break;
    case AtExit::Kind::WithArgument:
      reinterpret_cast<void (*)(void *)>(entry.function)(entry.argument);
      break;
    case AtExit::Kind::OnExit:
      reinterpret_cast<int (*)()>(entry.function)();
      break;
    case AtExit::Kind::Finalizers:
      runTable(InitializerTable::Fini, keys);
      break;
    case AtExit::Kind::DtorLists:
      runTable(InitializerTable::Dtors, keys);
      break;
    }
  }
  std::vector<std::uint64_t> everything;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    if (terminated_)
      return;
    terminated_ = true;
    for (const std::vector<std::uint64_t> &batch : batches_)
      everything.insert(everything.end(), batch.begin(), batch.end());
  }
  runTable(InitializerTable::PreTerm, everything);
  runTable(InitializerTable::Term, everything);
}

ErrorValue ObjectPlatformSupport::deinitialize(JitLibrary &) {
  shutDown();
  return ErrorValue::success();
}

ObjectPlatformSupport::Counts ObjectPlatformSupport::counts() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return counts_;
}

int ObjectPlatformSupport::registerPlain(std::size_t slot, void (*function)()) {
  ObjectPlatformSupport *platform = platformOf(slot);
  if (!platform || !function)
    return -1;
  platform->pushAtExit({AtExit::Kind::Plain, reinterpret_cast<void *>(function), nullptr, 0});
  return 0;
}

int ObjectPlatformSupport::registerWithArgument(std::size_t slot, void (*function)(void *),
                                                void *argument, void *) {
  ObjectPlatformSupport *platform = platformOf(slot);
  if (!platform || !function)
    return -1;
  platform->pushAtExit(
      {AtExit::Kind::WithArgument, reinterpret_cast<void *>(function), argument, 0});
  return 0;
}

void *ObjectPlatformSupport::registerOnExit(std::size_t slot, void *function) {
  ObjectPlatformSupport *platform = platformOf(slot);
  if (!platform || !function)
    return nullptr;
  platform->pushAtExit({AtExit::Kind::OnExit, function, nullptr, 0});
  return function;
}

void ObjectPlatformSupport::exitProgram(std::size_t slot, int status) {
  if (ObjectPlatformSupport *platform = platformOf(slot)) {
    platform->shutDown();
    if (platform->exitHandler_)
      platform->exitHandler_(status);
  }
  std::exit(status);
}

} // namespace vexa::dud
