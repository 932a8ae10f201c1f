// The JIT's IR-level platform support.
//
// Lock order: the platform hook runs under the session lock and takes this
// object's mutex inside it; constructor scraping takes a module's context
// lock only around reading and rewriting the module, and calls the
// responsibility (which takes the session lock) with no context lock held.
#include "engine/PlatformSupport.h"

#include "ir/Block.h"
#include "ir/Constants.h"
#include "ir/Function.h"
#include "ir/GlobalVariable.h"
#include "ir/InstrBuilder.h"
#include "ir/Linkage.h"
#include "ir/Module.h"
#include "ir/Type.h"

#include <algorithm>
#include <condition_variable>
#include <optional>
#include <unordered_set>

namespace vexa::dud {

namespace {

constexpr std::string_view InitPrefix = "__dud_init_func.";
constexpr std::string_view DeinitPrefix = "__dud_deinit_func.";
constexpr std::string_view RunAtExits = "__vxjit_run_atexits";
constexpr std::string_view SupportType = "vxjit.GenericVXJITIRPlatformSupport";
constexpr std::string_view InstanceName = "__vxjit.platform_support_instance";
constexpr std::string_view AtExitHelper = "__vxjit.cxa_atexit_helper";
constexpr std::string_view RunAtExitsHelper = "__vxjit.run_atexits_helper";

bool startsWith(std::string_view text, std::string_view prefix) {
  return !prefix.empty() && text.substr(0, prefix.size()) == prefix;
}

TargetAddress addressOf(const void *object) {
  return TargetAddress(reinterpret_cast<std::uintptr_t>(object));
}

template <class F> TargetAddress functionAddress(F *function) {
  return TargetAddress(reinterpret_cast<std::uintptr_t>(function));
}

// Declares `helperName` taking the prefix values' types and then the
// wrapper's parameters, and defines `wrapperName`, which calls the helper
// with the prefix values and its own arguments and returns what it returns.
void addWrapperPair(IrModule &module, std::string_view wrapperName, FnTy *wrapperType,
                    Visibility visibility, std::string_view helperName,
                    std::vector<IrValue *> prefixValues) {
  IrContext &context = module.context();
  std::vector<IrType *> helperParameters;
  for (IrValue *value : prefixValues)
    helperParameters.push_back(value->type());
  for (IrType *parameter : wrapperType->parameters())
    helperParameters.push_back(parameter);
  FnTy *helperType = functionType(wrapperType->returnType(), helperParameters, false);
  IrFunction *helper = IrFunction::create(helperType, Linkage::External, helperName, module);
  IrFunction *wrapper =
      IrFunction::create(wrapperType, Linkage::External, wrapperName, module);
  setVisibility(*wrapper, visibility);

  InstrBuilder builder(context);
  builder.positionAtEnd(*IrBlock::create(context, "entry", wrapper));
  std::vector<IrValue *> arguments = std::move(prefixValues);
  for (uint32_t i = 0; i < wrapper->argumentCount(); ++i)
    arguments.push_back(wrapper->argument(i));
  CallInstr *call = builder.createCall(helperType, helper, arguments);
  builder.createRet(wrapperType->returnType()->isVoid() ? nullptr : call);
}

// The functions of a constructor table in priority order. Entries that are
// not { priority, function, ... } records (null or non-function entries)
// are skipped rather than called.
std::vector<IrFunction *> tableFunctions(IrGlobalVariable &table) {
  std::vector<std::pair<std::uint64_t, IrFunction *>> entries;
  if (IrConstantAggregate *array = asConstantAggregate(table.initializer()))
    for (uint32_t i = 0; i < array->elementCount(); ++i) {
      IrConstantAggregate *entry = asConstantAggregate(array->element(i));
      if (!entry || entry->isArray() || entry->elementCount() < 2)
        continue;
      IrConstantInt *priority = asConstantInt(entry->element(0));
      IrFunction *function = asFunction(entry->element(1));
      if (priority && function)
        entries.emplace_back(priority->zeroExtendedValue(), function);
    }
  std::stable_sort(entries.begin(), entries.end(),
                   [](const auto &a, const auto &b) { return a.first < b.first; });
  std::vector<IrFunction *> functions;
  for (auto &entry : entries)
    functions.push_back(entry.second);
  return functions;
}

} // namespace

class GenericVXJITIRPlatformSupport::Hook final : public PlatformHook {
public:
  explicit Hook(GenericVXJITIRPlatformSupport &support) : support_(support) {}
  ErrorValue prepareLibrary(JitLibrary &library) override {
    return support_.setUpLibrary(library);
  }
  ErrorValue beforeAdding(ResourceTracker &tracker,
                          const MaterializationSource &source) override {
    support_.recordInitSymbols(tracker, source);
    return ErrorValue::success();
  }
  ErrorValue beforeRemoving(ResourceTracker &) override { return ErrorValue::success(); }

private:
  GenericVXJITIRPlatformSupport &support_;
};

GenericVXJITIRPlatformSupport::GenericVXJITIRPlatformSupport(JitInstance &jit)
    : jit_(jit), initPrefix_(jit.mangleAndIntern(InitPrefix)),
      deinitPrefix_(jit.mangleAndIntern(DeinitPrefix)),
      initPrefixText_(initPrefix_.str()), deinitPrefixText_(deinitPrefix_.str()),
      runAtExitsName_(jit.mangleAndIntern(RunAtExits)) {}

std::unique_ptr<GenericVXJITIRPlatformSupport>
GenericVXJITIRPlatformSupport::create(JitInstance &jit) {
  std::unique_ptr<GenericVXJITIRPlatformSupport> support(
      new GenericVXJITIRPlatformSupport(jit));
  GenericVXJITIRPlatformSupport *self = support.get();
  jit.session().setPlatformHook(std::make_unique<Hook>(*self));
  jit.initHelperTransformLayer().setTransform(
      [self](GuardedModule module, MaterializationResponsibility &r) {
        return self->scrapeConstructors(std::move(module), r);
      });

  JitLibrary &main = jit.mainLibrary();
  ResolvedMap symbols;
  symbols[jit.mangleAndIntern(InstanceName)] =
      ResolvedSymbol{addressOf(self), SymbolFlags(SymbolFlags::Exported)};
  symbols[jit.mangleAndIntern(AtExitHelper)] =
      ResolvedSymbol{functionAddress(&registerAtExit), SymbolFlags()};
  // Creation of the JIT goes on without them; code that needs them then
  // fails to link with the lookup's message.
  (void)main.defineAbsolute(std::move(symbols));
  (void)self->setUpLibrary(main);
  (void)jit.addModule(main, self->runtimeModule(main, /*withAtExit=*/true));
  return support;
}

GenericVXJITIRPlatformSupport::~GenericVXJITIRPlatformSupport() {
  // The session outlives this object; it must not call a hook into it.
  jit_.session().setPlatformHook(nullptr);
}

GuardedModule GenericVXJITIRPlatformSupport::runtimeModule(JitLibrary &library,
                                                           bool withAtExit) {
  GuardedContext context(std::make_unique<IrContext>());
  IrContext &c = *context.context();
  auto module = std::make_unique<IrModule>("__standard_lib", c);
  module->setDataLayout(jit_.dataLayout());
  IrGlobalVariable *instance =
      IrGlobalVariable::create(*module, namedStructType(c, SupportType), true,
                               Linkage::External, nullptr, InstanceName);
  bool isMain = &library == &jit_.mainLibrary();
  if (withAtExit) {
    // int __cxa_atexit(void (*)(void *), void *, void *)
    PtrTy *bytePointer = pointerType(c.int8Type());
    PtrTy *handler = pointerType(functionType(c.voidType(), {bytePointer}, false));
    addWrapperPair(*module, "__cxa_atexit",
                   functionType(c.int32Type(), {handler, bytePointer, bytePointer}, false),
                   Visibility::Default, AtExitHelper, {instance});
  }
  if (!withAtExit || !isMain) {
    IntTy *i64 = c.int64Type();
    IrGlobalVariable *dso = IrGlobalVariable::create(
        *module, i64, true, Linkage::External,
        IrConstantInt::get(i64, addressOf(&library)), "__dso_handle");
    addWrapperPair(*module, RunAtExits, functionType(c.voidType(), {}, false),
                   Visibility::Hidden, RunAtExitsHelper, {instance, dso});
  }
  return GuardedModule(std::move(module), std::move(context));
}

ErrorValue GenericVXJITIRPlatformSupport::setUpLibrary(JitLibrary &library) {
  bool isMain = &library == &jit_.mainLibrary();
  ResolvedMap symbols;
  symbols[jit_.mangleAndIntern(RunAtExitsHelper)] =
      ResolvedSymbol{functionAddress(&runAtExits), SymbolFlags()};
  if (!isMain) {
    // The main library has these from creation. Any other library gets
    // them too, with its own "__cxa_atexit", so that its code registers
    // with this support even when it cannot see the main library (or sees
    // the process's C library first through a generator).
    symbols[jit_.mangleAndIntern(InstanceName)] =
        ResolvedSymbol{addressOf(this), SymbolFlags(SymbolFlags::Exported)};
    symbols[jit_.mangleAndIntern(AtExitHelper)] =
        ResolvedSymbol{functionAddress(&registerAtExit), SymbolFlags()};
  }
  (void)library.defineAbsolute(std::move(symbols));
  return jit_.addModule(library, runtimeModule(library, /*withAtExit=*/!isMain));
}

GenericVXJITIRPlatformSupport::LibraryRecord &
GenericVXJITIRPlatformSupport::recordOf(JitLibrary &library) {
  LibraryRecord &record = libraries_[&library];
  if (!record.library)
    record.library = LibraryRef(&library);
  return record;
}

void GenericVXJITIRPlatformSupport::recordInitSymbols(ResourceTracker &tracker,
                                                      const MaterializationSource &source) {
  std::lock_guard<std::mutex> guard(mutex_);
  LibraryRecord &record = recordOf(tracker.library());
  std::uint64_t order = record.nextOrder++;
  if (const PooledName &init = source.initSymbol()) {
    record.initSymbols.push_back(init);
    record.initSymbolOrder[init] = order;
    return;
  }
  for (const auto &slot : source.symbols()) {
    std::string_view name = slot.first.text();
    if (startsWith(name, initPrefixText_)) {
      record.initSymbols.push_back(slot.first);
      record.initFunctions.push_back({order, slot.first});
    } else if (startsWith(name, deinitPrefixText_)) {
      record.deinitFunctions.push_back({order, slot.first});
    }
  }
}

ValueOrError<GuardedModule>
GenericVXJITIRPlatformSupport::scrapeConstructors(GuardedModule module,
                                                  MaterializationResponsibility &r) {
  for (bool initSide : {true, false}) {
    std::string_view table = initSide ? "vexa.global_ctors" : "vexa.global_dtors";
    std::optional<std::string> name = module.withModule([&](IrModule *m) {
      std::optional<std::string> result;
      IrGlobalVariable *global = m ? m->getGlobalVariable(table, true) : nullptr;
      if (global && !global->isDeclaration())
        result = std::string(initSide ? InitPrefix : DeinitPrefix) + m->identifier();
      return result;
    });
    if (!name)
      continue;
    PooledName mangled = jit_.mangleAndIntern(*name);
    FlagsMap added;
    added[mangled] = SymbolFlags(SymbolFlags::Callable);
    VEXA_TRY(r.addMaterializingSymbols(std::move(added)));

    module.withModule([&](IrModule *m) {
      IrContext &context = m->context();
      IrGlobalVariable *global = m->getGlobalVariable(table, true);
      IrFunction *function = IrFunction::create(
          functionType(context.voidType(), {}, false), Linkage::External, *name, *m);
      setVisibility(*function, Visibility::Hidden);
      InstrBuilder builder(context);
      builder.positionAtEnd(*IrBlock::create(context, "entry", function));
      for (IrFunction *callee : tableFunctions(*global))
        builder.createCall(callee->functionType(), callee, {});
      builder.createRet(nullptr);
      global->eraseFromParent();
    });

    std::lock_guard<std::mutex> guard(mutex_);
    LibraryRecord &record = recordOf(r.library());
    std::uint64_t order = record.nextOrder++;
    if (const PooledName &init = r.initSymbol())
      if (const std::uint64_t *added = record.initSymbolOrder.find(init))
        order = *added;
    (initSide ? record.initFunctions : record.deinitFunctions).push_back({order, mangled});
  }
  return module;
}

std::vector<LibraryRef> GenericVXJITIRPlatformSupport::dfsOrder(JitLibrary &library) {
  std::vector<LibraryRef> order;
  std::unordered_set<JitLibrary *> seen;
  std::vector<LibraryRef> stack{LibraryRef(&library)};
  while (!stack.empty()) {
    LibraryRef next = std::move(stack.back());
    stack.pop_back();
    if (!seen.insert(next.get()).second)
      continue;
    order.push_back(next);
    SearchOrder search = next->searchOrder();
    for (auto at = search.rbegin(); at != search.rend(); ++at)
      if (!seen.count(at->first.get()))
        stack.push_back(at->first);
  }
  return order;
}

ValueOrError<std::vector<ResolvedMap>>
GenericVXJITIRPlatformSupport::lookupAll(const std::vector<LibraryRef> &libraries,
                                         std::vector<LookupList> &names) {
  struct Waiter {
    std::mutex mutex;
    std::condition_variable done;
    std::size_t outstanding = 0;
    ErrorValue failure;
  };
  auto waiter = std::make_shared<Waiter>();
  std::vector<ResolvedMap> results(libraries.size());
  std::size_t started = 0;
  for (std::size_t i = 0; i < libraries.size(); ++i)
    started += names[i].empty() ? 0 : 1;
  waiter->outstanding = started;
  for (std::size_t i = 0; i < libraries.size(); ++i) {
    if (names[i].empty())
      continue;
    ResolvedMap *slot = &results[i];
    jit_.session().lookupAsync(
        LookupMode::Static, SearchOrder{{libraries[i], LibraryMatch::AllSymbols}},
        std::move(names[i]), SymbolStage::Ready,
        [waiter, slot](ValueOrError<ResolvedMap> result) {
          std::lock_guard<std::mutex> guard(waiter->mutex);
          if (result)
            *slot = std::move(*result);
          else
            waiter->failure = combineErrors(std::move(waiter->failure), result.takeError());
          if (--waiter->outstanding == 0)
            waiter->done.notify_all();
        });
  }
  std::unique_lock<std::mutex> lock(waiter->mutex);
  waiter->done.wait(lock, [&] { return waiter->outstanding == 0; });
  if (waiter->failure)
    return std::move(waiter->failure);
  return results;
}

ErrorValue GenericVXJITIRPlatformSupport::initialize(JitLibrary &library) {
  JitSession &session = jit_.session();
  std::vector<LibraryRef> order;
  std::vector<LookupList> names;
  // The modules that carry initializers: looking up their init symbols
  // materializes them, and scraping records their init functions.
  session.runLocked([&] {
    order = dfsOrder(library);
    std::lock_guard<std::mutex> guard(mutex_);
    for (const LibraryRef &each : order) {
      LookupList list;
      for (PooledName &name : recordOf(*each).initSymbols)
        list.add(std::move(name), SymbolRequirement::Optional);
      recordOf(*each).initSymbols.clear();
      names.push_back(std::move(list));
    }
  });
  VEXA_TRY_ASSIGN(auto ignored, lookupAll(order, names));
  (void)ignored;

  // The recorded init functions, in the order their modules were added.
  std::vector<std::vector<PooledName>> functions;
  names.clear();
  session.runLocked([&] {
    order = dfsOrder(library);
    std::lock_guard<std::mutex> guard(mutex_);
    for (const LibraryRef &each : order) {
      std::vector<Ordered> taken = std::move(recordOf(*each).initFunctions);
      recordOf(*each).initFunctions.clear();
      std::stable_sort(taken.begin(), taken.end(),
                       [](const Ordered &a, const Ordered &b) { return a.order < b.order; });
      LookupList list;
      std::vector<PooledName> inOrder;
      for (Ordered &entry : taken) {
        list.add(entry.name, SymbolRequirement::Required);
        inOrder.push_back(std::move(entry.name));
      }
      names.push_back(std::move(list));
      functions.push_back(std::move(inOrder));
    }
  });
  VEXA_TRY_ASSIGN(std::vector<ResolvedMap> results, lookupAll(order, names));
  for (std::size_t i = order.size(); i-- > 0;)
    for (const PooledName &name : functions[i])
      if (const ResolvedSymbol *symbol = results[i].find(name))
        reinterpret_cast<void (*)()>(std::uintptr_t(symbol->address))();
  return ErrorValue::success();
}

ErrorValue GenericVXJITIRPlatformSupport::deinitialize(JitLibrary &library) {
  JitSession &session = jit_.session();
  std::vector<LibraryRef> order;
  std::vector<LookupList> names;
  std::vector<std::vector<PooledName>> functions;
  session.runLocked([&] {
    order = dfsOrder(library);
    std::lock_guard<std::mutex> guard(mutex_);
    for (const LibraryRef &each : order) {
      std::vector<Ordered> taken = std::move(recordOf(*each).deinitFunctions);
      recordOf(*each).deinitFunctions.clear();
      // The reverse of the order their modules were added.
      std::stable_sort(taken.begin(), taken.end(),
                       [](const Ordered &a, const Ordered &b) { return a.order > b.order; });
      LookupList list;
      std::vector<PooledName> inOrder;
      for (Ordered &entry : taken) {
        list.add(entry.name, SymbolRequirement::Required);
        inOrder.push_back(std::move(entry.name));
      }
      list.add(runAtExitsName_, SymbolRequirement::Optional);
      names.push_back(std::move(list));
      functions.push_back(std::move(inOrder));
    }
  });
  VEXA_TRY_ASSIGN(std::vector<ResolvedMap> results, lookupAll(order, names));
  for (std::size_t i = 0; i < order.size(); ++i) {
    if (const ResolvedSymbol *run = results[i].find(runAtExitsName_))
      reinterpret_cast<void (*)()>(std::uintptr_t(run->address))();
    for (const PooledName &name : functions[i])
      if (const ResolvedSymbol *symbol = results[i].find(name))
        reinterpret_cast<void (*)()>(std::uintptr_t(symbol->address))();
  }
  return ErrorValue::success();
}

int GenericVXJITIRPlatformSupport::registerAtExit(GenericVXJITIRPlatformSupport *support,
                                                  void (*function)(void *), void *context,
                                                  void *dso) {
  std::lock_guard<std::mutex> guard(support->atExitMutex_);
  support->atExits_[dso].emplace_back(function, context);
  return 0;
}

void GenericVXJITIRPlatformSupport::runAtExits(GenericVXJITIRPlatformSupport *support,
                                               void *dso) {
  std::vector<std::pair<void (*)(void *), void *>> entries;
  {
    std::lock_guard<std::mutex> guard(support->atExitMutex_);
    auto found = support->atExits_.find(dso);
    if (found == support->atExits_.end())
      return;
    entries = std::move(found->second);
    support->atExits_.erase(found);
  }
  for (auto at = entries.rbegin(); at != entries.rend(); ++at)
    at->first(at->second);
}

} // namespace vexa::dud
