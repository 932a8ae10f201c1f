// The IR layers. Lock order (see jit/IrLayer.h): a context lock is only ever
// taken inside the session lock, never around a call into the session.
#include "jit/IrLayer.h"

#include "ir/Constants.h"
#include "ir/Function.h"
#include "ir/GlobalVariable.h"
#include "ir/Linkage.h"
#include "ir/Module.h"
#include "ir/ValueName.h"

#include <string>
#include <utility>

namespace vexa::dud {

namespace {

bool isStaticInitializerTable(const IrGlobalVariable &variable) {
  std::string_view name = nameOf(variable);
  return !variable.isDeclaration() &&
         (name == "vexa.global_ctors" || name == "vexa.global_dtors");
}

// The initializer is all zero bits (such emulated TLS variables need no
// template).
bool isZeroInitializer(IrConstant *constant) {
  if (!constant)
    return true;
  if (auto *integer = asConstantInt(constant))
    return integer->isZero();
  if (asConstantNull(constant))
    return true;
  if (auto *aggregate = asConstantAggregate(constant)) {
    for (uint32_t i = 0; i < aggregate->elementCount(); ++i)
      if (!isZeroInitializer(aggregate->element(i)))
        return false;
    return true;
  }
  return false;
}

// The source of one added module.
class IrSource final : public MaterializationSource {
public:
  IrSource(IrLayer &layer, GuardedModule module, ModuleSymbols symbols,
           std::string name)
      : MaterializationSource(std::move(symbols.flags), std::move(symbols.initSymbol)),
        layer_(layer), module_(std::move(module)), name_(std::move(name)) {
    for (auto &[symbol, definition] : symbols.definitions)
      definitions_[symbol] = definition;
  }

  std::string_view sourceName() const override { return name_; }

  void materialize(std::unique_ptr<MaterializationResponsibility> responsibility) override {
    {
      GuardedContext::Hold hold = module_.context().lock();
      definitions_.clear();
    }
    GuardedModule module = std::move(module_);
    if (layer_.cloneOnEmit())
      module = cloneIntoNewContext(module);
    layer_.emit(std::move(responsibility), std::move(module));
  }

private:
  // Called under the session lock; the context lock nests inside it.
  void discard(JitLibrary &, const PooledName &name) override {
    GuardedContext::Hold hold = module_.context().lock();
    if (IrGlobalValue **definition = definitions_.find(name)) {
      // The stronger definition elsewhere wins: this one stays in the
      // module as a copy that is not emitted.
      setLinkage(**definition, Linkage::AvailableExternally);
      definitions_.erase(name);
    }
  }

  IrLayer &layer_;
  GuardedModule module_;
  std::string name_;
  PointerMap<PooledName, IrGlobalValue *> definitions_; // under the context lock
};

} // namespace

ModuleSymbols moduleSymbols(JitSession &session, const GuardedModule &module,
                            const IrLayer::ManglingOptions &options) {
  ModuleSymbols result;
  module.withModule([&](IrModule *m) {
    if (!m)
      return;
    const DataLayout &layout = m->dataLayout();
    bool machO = layout.manglingMode() == ManglingMode::MachO;
    auto provide = [&](std::string_view name, SymbolFlags flags,
                       IrGlobalValue *definition) {
      PooledName symbol = session.intern(mangleForLayout(layout, name));
      result.flags[symbol] = flags;
      if (definition)
        result.definitions.emplace_back(std::move(symbol), definition);
    };
    bool hasInitializers = false;
    auto visit = [&](IrGlobalValue &global, bool callable, bool declaration,
                     IrConstant *initializer) {
      std::string_view name = nameOf(global);
      Linkage linkage = linkageOf(global);
      if (name.empty() || declaration || isLocalLinkage(linkage) ||
          linkage == Linkage::AvailableExternally || linkage == Linkage::Appending)
        return;
      SymbolFlags flags = flagsForGlobal(
          {name, linkage, visibilityOf(global), callable, machO});
      if (threadLocalModeOf(global) != ThreadLocalMode::NotThreadLocal &&
          options.emulatedTls) {
        provide("__emutls_v." + std::string(name), flags, nullptr);
        if (!isZeroInitializer(initializer))
          provide("__emutls_t." + std::string(name), flags, nullptr);
        return;
      }
      provide(name, flags, &global);
    };
    for (IrFunction &function : m->functions())
      visit(function, true, function.isDeclaration(), nullptr);
    for (IrGlobalVariable &variable : m->globals()) {
      hasInitializers = hasInitializers || isStaticInitializerTable(variable);
      visit(variable, false, variable.isDeclaration(), variable.initializer());
    }
    if (hasInitializers) {
      std::string base = "$." + m->identifier() + ".__inits.";
      for (unsigned counter = 0;; ++counter) {
        PooledName init = session.intern(base + std::to_string(counter));
        if (result.flags.contains(init))
          continue;
        result.flags[init] = SymbolFlags(SymbolFlags::SideEffectsOnly);
        result.initSymbol = std::move(init);
        break;
      }
    }
  });
  return result;
}

IrLayer::~IrLayer() = default;

ErrorValue IrLayer::add(TrackerRef tracker, GuardedModule module) {
  if (!tracker)
    return createMessageError("No resource tracker to add the module under");
  // Built under the context lock, defined after it was released.
  ModuleSymbols symbols = moduleSymbols(session_, module, mangling_);
  std::string name = module.withModule([](IrModule *m) {
    return m ? m->identifier() : std::string("<null module>");
  });
  if (symbols.flags.empty())
    return ErrorValue::success();
  auto source = std::make_unique<IrSource>(*this, std::move(module),
                                           std::move(symbols), std::move(name));
  JitLibrary &library = tracker->library();
  return library.define(std::move(source), std::move(tracker));
}

// --- TransformLayer ----------------------------------------------------------

TransformLayer::TransformLayer(JitSession &session, IrLayer &base)
    : IrLayer(session), base_(base),
      transform_([](GuardedModule module, MaterializationResponsibility &)
                     -> ValueOrError<GuardedModule> { return module; }) {}

void TransformLayer::setTransform(Transform transform) {
  transform_ = std::move(transform);
}

void TransformLayer::emit(std::unique_ptr<MaterializationResponsibility> responsibility,
                          GuardedModule module) {
  ValueOrError<GuardedModule> transformed =
      transform_(std::move(module), *responsibility);
  if (!transformed) {
    responsibility->failAll();
    session().reportFailure(transformed.takeError());
    return;
  }
  base_.emit(std::move(responsibility), std::move(*transformed));
}

// --- ModuleCompileLayer ------------------------------------------------------

ModuleCompileLayer::ModuleCompileLayer(JitSession &session, ObjectLayer &base,
                                       std::unique_ptr<IrCompiler> compiler)
    : IrLayer(session), base_(base), compiler_(std::move(compiler)) {}

void ModuleCompileLayer::emit(std::unique_ptr<MaterializationResponsibility> responsibility,
                              GuardedModule module) {
  ValueOrError<std::unique_ptr<ObjectBuffer>> object =
      module.withModule([&](IrModule *m) -> ValueOrError<std::unique_ptr<ObjectBuffer>> {
        if (!m)
          return createMessageError("Cannot compile a null module");
        return compiler_->compile(*m);
      });
  if (!object) {
    responsibility->failAll();
    session().reportFailure(object.takeError());
    return;
  }
  {
    std::lock_guard<std::mutex> guard(mutex_);
    if (compiled_)
      compiled_(*responsibility, std::move(module));
    else
      module.reset();
  }
  base_.materializeObject(std::move(responsibility), std::move(*object));
}

} // namespace vexa::dud
