// The JIT's C interface: each handle is the library object itself (or a
// one-member holder of a shared or move-only value), converted here and
// nowhere else.
#include "vexa-c/Jit.h"

#include "engine/JitInstance.h"
#include "jit/Generators.h"
#include "support/Error.h"

#include <new>

using namespace vexa;
using namespace vexa::dud;

namespace {

struct GuardedContextHolder {
  GuardedContext context;
};
struct GuardedModuleHolder {
  GuardedModule module;
};

JitInstance *unwrap(VexaJitRef jit) { return reinterpret_cast<JitInstance *>(jit); }
JitBuilder *unwrap(VexaJitBuilderRef builder) {
  return reinterpret_cast<JitBuilder *>(builder);
}
JitLibrary *unwrap(VexaJitLibraryRef library) {
  return reinterpret_cast<JitLibrary *>(library);
}
ProcessSymbolsGenerator *unwrap(VexaDefinitionGeneratorRef generator) {
  return reinterpret_cast<ProcessSymbolsGenerator *>(generator);
}
GuardedContextHolder *unwrap(VexaGuardedContextRef context) {
  return reinterpret_cast<GuardedContextHolder *>(context);
}
GuardedModuleHolder *unwrap(VexaGuardedModuleRef module) {
  return reinterpret_cast<GuardedModuleHolder *>(module);
}

// A pooled-name handle is the pool entry's address. Handing one out keeps
// the reference the PooledName held; taking one back adopts it.
VexaPooledNameRef releaseName(PooledName name) {
  auto raw = name.raw();
  alignas(PooledName) unsigned char storage[sizeof(PooledName)];
  new (storage) PooledName(std::move(name)); // never destroyed: the count stays
  return reinterpret_cast<VexaPooledNameRef>(raw);
}

JitInstance &checkedJit(VexaJitRef jit, const char *caller) {
  if (!jit)
    fatalError(std::string(caller) + ": null JIT handle");
  return *unwrap(jit);
}

} // namespace

VexaJitBuilderRef VexaCreateJitBuilder(void) {
  return reinterpret_cast<VexaJitBuilderRef>(new JitBuilder());
}

void VexaDisposeJitBuilder(VexaJitBuilderRef builder) { delete unwrap(builder); }

VexaErrorRef VexaCreateJit(VexaJitRef *result, VexaJitBuilderRef builder) {
  std::unique_ptr<JitBuilder> owned(builder ? unwrap(builder) : new JitBuilder());
  if (!result)
    fatalError("VexaCreateJit: null result pointer");
  ValueOrError<std::unique_ptr<JitInstance>> jit = owned->create();
  if (!jit)
    return wrapError(jit.takeError());
  *result = reinterpret_cast<VexaJitRef>(jit->release());
  return nullptr;
}

VexaErrorRef VexaDisposeJit(VexaJitRef jit) {
  delete unwrap(jit);
  return nullptr;
}

VexaJitLibraryRef VexaJitGetMainLibrary(VexaJitRef jit) {
  return reinterpret_cast<VexaJitLibraryRef>(
      &checkedJit(jit, "VexaJitGetMainLibrary").mainLibrary());
}

char VexaJitGetGlobalPrefix(VexaJitRef jit) {
  return checkedJit(jit, "VexaJitGetGlobalPrefix").globalPrefix();
}

VexaPooledNameRef VexaJitMangleAndIntern(VexaJitRef jit, const char *name) {
  JitInstance &instance = checkedJit(jit, "VexaJitMangleAndIntern");
  return releaseName(instance.mangleAndIntern(name ? name : ""));
}

void VexaReleasePooledName(VexaPooledNameRef name) {
  // Adopting the reference and dropping it; null and markers are ignored.
  PooledName adopted = PooledName::fromMarker(reinterpret_cast<std::uintptr_t>(name));
}

VexaErrorRef VexaCreateProcessSymbolsGenerator(VexaDefinitionGeneratorRef *result,
                                               char globalPrefix,
                                               VexaSymbolAllowCallback filter,
                                               void *filterContext) {
  if (!result)
    fatalError("VexaCreateProcessSymbolsGenerator: null result pointer");
  ProcessSymbolsGenerator::AllowFilter allow;
  if (filter)
    allow = [filter, filterContext](const PooledName &name) {
      return filter(filterContext, reinterpret_cast<VexaPooledNameRef>(name.raw())) != 0;
    };
  auto generator = ProcessSymbolsGenerator::forProcess(globalPrefix, std::move(allow));
  if (!generator) {
    *result = nullptr;
    return wrapError(generator.takeError());
  }
  *result = reinterpret_cast<VexaDefinitionGeneratorRef>(generator->release());
  return nullptr;
}

void VexaLibraryAddGenerator(VexaJitLibraryRef library,
                             VexaDefinitionGeneratorRef generator) {
  std::shared_ptr<DefinitionGenerator> shared(unwrap(generator));
  if (!library)
    fatalError("VexaLibraryAddGenerator: null library handle");
  if (shared)
    unwrap(library)->attachGenerator(std::move(shared));
}

VexaGuardedContextRef VexaCreateGuardedContext(void) {
  auto *holder = new GuardedContextHolder{GuardedContext(std::make_unique<IrContext>())};
  return reinterpret_cast<VexaGuardedContextRef>(holder);
}

VexaContextRef VexaGuardedContextGetContext(VexaGuardedContextRef context) {
  if (!context)
    return nullptr;
  return reinterpret_cast<VexaContextRef>(unwrap(context)->context.context());
}

void VexaDisposeGuardedContext(VexaGuardedContextRef context) { delete unwrap(context); }

VexaGuardedModuleRef VexaCreateGuardedModule(VexaModuleRef module,
                                             VexaGuardedContextRef context) {
  if (!module)
    fatalError("VexaCreateGuardedModule: null module handle");
  if (!context || !unwrap(context)->context)
    fatalError("VexaCreateGuardedModule: null guarded context handle");
  auto *object = reinterpret_cast<IrModule *>(module);
  if (&object->context() != unwrap(context)->context.context())
    fatalError("VexaCreateGuardedModule: the module was not created in the "
               "guarded context's IR context");
  auto *holder = new GuardedModuleHolder{
      GuardedModule(std::unique_ptr<IrModule>(object), unwrap(context)->context)};
  return reinterpret_cast<VexaGuardedModuleRef>(holder);
}

void VexaDisposeGuardedModule(VexaGuardedModuleRef module) { delete unwrap(module); }

VexaErrorRef VexaJitAddModule(VexaJitRef jit, VexaJitLibraryRef library,
                              VexaGuardedModuleRef module) {
  JitInstance &instance = checkedJit(jit, "VexaJitAddModule");
  // The holder is consumed on every path.
  std::unique_ptr<GuardedModuleHolder> holder(unwrap(module));
  if (!holder)
    return wrapError(createMessageError("VexaJitAddModule: null guarded module handle"));
  GuardedModule taken = std::move(holder->module);
  holder.reset();
  if (!library)
    return wrapError(createMessageError("VexaJitAddModule: null library handle"));
  return wrapError(instance.addModule(*unwrap(library), std::move(taken)));
}

VexaErrorRef VexaJitLookup(VexaJitRef jit, VexaJitTargetAddress *result,
                           const char *name) {
  JitInstance &instance = checkedJit(jit, "VexaJitLookup");
  if (!result)
    fatalError("VexaJitLookup: null result pointer");
  *result = 0;
  if (!name)
    return wrapError(createMessageError("VexaJitLookup: null name"));
  ValueOrError<ResolvedSymbol> symbol = instance.lookup(name);
  if (!symbol)
    return wrapError(symbol.takeError());
  *result = symbol->address;
  return nullptr;
}
