// The ready-made JIT's layer stack: what one module costs from addModule to
// a Ready address, with the fake target's prepared object (compile = copy
// the bytes and check they are an object) and either the real object loader
// (map pages, relocate, protect, unmap on removal) or an object layer that
// answers with host addresses (the layers above the loader alone); and the
// deep copy of modules that compile threads make before emitting.
#include "tests/engine/EngineTestSupport.h"

#include "ir/CloneModule.h"

#include <benchmark/benchmark.h>

using namespace vexa;
using namespace vexa::dud;
using namespace vexa::dud::testing;

namespace {

int hostAdd(int a, int b) { return a + b; }
int hostMul(int a, int b) { return a * b; }
int hostMulAdd(int a, int b, int c) { return a * b + c; }

std::unique_ptr<JitInstance> makeJit(bool realLoader, ScopedFakeTarget &) {
  FakeObjects::instance().add("mul_add", *readFixture("mul_add"));
  HostObjectLayer::defineFunction("mul_add", &hostMulAdd);
  auto jit = (realLoader ? JitBuilder() : hostBuilder()).create();
  if (!jit)
    return nullptr;
  ResolvedMap hosts;
  SymbolFlags flags(SymbolFlags::Exported | SymbolFlags::Callable);
  hosts[(*jit)->mangleAndIntern("add")] =
      ResolvedSymbol{TargetAddress(reinterpret_cast<std::uintptr_t>(&hostAdd)), flags};
  hosts[(*jit)->mangleAndIntern("mul")] =
      ResolvedSymbol{TargetAddress(reinterpret_cast<std::uintptr_t>(&hostMul)), flags};
  if ((*jit)->mainLibrary().defineAbsolute(std::move(hosts)))
    return nullptr;
  return std::move(*jit);
}

// One module per iteration: built, added under a fresh tracker, looked up
// (materialized down the whole stack), called, and removed.
void addLookUpRemove(benchmark::State &state, bool realLoader) {
  ScopedFakeTarget target;
  std::unique_ptr<JitInstance> jit = makeJit(realLoader, target);
  if (!jit) {
    state.SkipWithError("no JIT");
    return;
  }
  for (auto _ : state) {
    TrackerRef tracker = jit->mainLibrary().createResourceTracker();
    if (jit->addModule(tracker, guardedModule("m", [](IrModule &m) { buildMulAdd(m); }))) {
      state.SkipWithError("addModule failed");
      break;
    }
    auto found = jit->lookup("mul_add");
    if (!found) {
      state.SkipWithError("lookup failed");
      break;
    }
    benchmark::DoNotOptimize(
        reinterpret_cast<int (*)(int, int, int)>(std::uintptr_t(found->address))(3, 4, 5));
    if (tracker->remove()) {
      state.SkipWithError("remove failed");
      break;
    }
  }
  jit.reset();
  HostObjectLayer::reset();
}

void BM_ModuleThroughLayersToHostAddress(benchmark::State &state) {
  addLookUpRemove(state, false);
}
BENCHMARK(BM_ModuleThroughLayersToHostAddress);

void BM_ModuleThroughLayersAndLoader(benchmark::State &state) {
  addLookUpRemove(state, true);
}
BENCHMARK(BM_ModuleThroughLayersAndLoader);

// A lookup of a symbol that is Ready already, through the JIT's mangling.
void BM_LookupReady(benchmark::State &state) {
  ScopedFakeTarget target;
  std::unique_ptr<JitInstance> jit = makeJit(false, target);
  if (!jit || jit->addModule(jit->mainLibrary(),
                             guardedModule("m", [](IrModule &m) { buildMulAdd(m); })) ||
      !jit->lookup("mul_add")) {
    state.SkipWithError("set-up failed");
    return;
  }
  for (auto _ : state)
    benchmark::DoNotOptimize(jit->lookup("mul_add"));
  jit.reset();
  HostObjectLayer::reset();
}
BENCHMARK(BM_LookupReady);

// Copying a module of N functions (each calling the previous two) into a
// fresh context.
void BM_CloneModule(benchmark::State &state) {
  GuardedModule module = guardedModule("big", [&](IrModule &m) {
    IrContext &c = m.context();
    IntTy *i32 = c.int32Type();
    FnTy *type = functionType(i32, {i32, i32}, false);
    std::vector<IrFunction *> functions;
    for (int64_t i = 0; i < state.range(0); ++i) {
      IrFunction *f = IrFunction::create(type, Linkage::External, "f" + std::to_string(i), m);
      InstrBuilder builder(c);
      builder.positionAtEnd(*IrBlock::create(c, "entry", f));
      IrValue *value = f->argument(0);
      for (std::size_t back = 1; back <= 2 && back <= functions.size(); ++back) {
        IrValue *arguments[] = {value, f->argument(1)};
        value = builder.createCall(type, functions[functions.size() - back], arguments, "t");
      }
      builder.createRet(value);
      functions.push_back(f);
    }
  });
  for (auto _ : state) {
    GuardedModule copy = cloneIntoNewContext(module);
    benchmark::DoNotOptimize(copy.moduleUnlocked());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_CloneModule)->Arg(10)->Arg(1000);

} // namespace

BENCHMARK_MAIN();
