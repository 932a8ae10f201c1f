// Verifying a module built through the C interface: N defined functions of
// type i32 (i32, i32), each with one block of ten calls (each call takes
// the previous call's result, so every use needs a dominance check) and a
// return. Measured three ways: the verdict alone, the verdict with a report
// stream (nothing to report, so it costs only what the stream setup
// costs), and the "verify" pass under a pass manager. The time per function
// should stay flat as N grows; the complexity fit says whether the whole is
// linear.
#include "ir/Module.h"
#include "ir/PassManager.h"
#include "ir/Verifier.h"
#include "support/OutputStream.h"
#include "vexa-c/Core.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

namespace {

constexpr int CallsPerFunction = 10;

struct Built {
  VexaContextRef context;
  VexaModuleRef module;
};

Built buildModule(int64_t functions) {
  VexaContextRef context = VexaContextCreate();
  VexaModuleRef module = VexaCreateModuleInContext("bench", context);
  VexaTypeRef int32 = VexaInt32TypeInContext(context);
  VexaTypeRef parameters[] = {int32, int32};
  VexaTypeRef type = VexaFunctionType(int32, parameters, 2, 0);
  VexaBuilderRef builder = VexaCreateBuilderInContext(context);
  VexaValueRef callee = VexaAddFunction(module, "leaf", type);
  for (int64_t i = 0; i < functions; ++i) {
    // Appended rather than concatenated: GCC 12 at -O3 warns falsely on
    // the concatenation.
    std::string name = "f";
    name += std::to_string(i);
    VexaValueRef function = VexaAddFunction(module, name.c_str(), type);
    VexaBasicBlockRef block =
        VexaAppendBlockInContext(context, function, "entry");
    VexaPositionBuilderAtEnd(builder, block);
    VexaValueRef value = VexaGetParam(function, 0);
    VexaValueRef other = VexaGetParam(function, 1);
    for (int c = 0; c < CallsPerFunction; ++c) {
      VexaValueRef arguments[] = {value, other};
      value = VexaBuildCall(builder, type, callee, arguments, 2, "t");
    }
    VexaBuildRet(builder, value);
    callee = function;
  }
  VexaDisposeBuilder(builder);
  return {context, module};
}

void dispose(Built &built) {
  VexaDisposeModule(built.module);
  VexaContextDispose(built.context);
}

void perFunction(benchmark::State &state, int64_t functions) {
  state.SetItemsProcessed(int64_t(state.iterations()) * functions);
  // An inverted rate is seconds per function; counting functions in
  // billions turns it into nanoseconds.
  state.counters["ns_per_function"] = benchmark::Counter(
      double(functions) / 1e9, benchmark::Counter::kIsIterationInvariantRate |
                                   benchmark::Counter::kInvert);
  state.SetComplexityN(functions);
}

void BM_CheckModule(benchmark::State &state) {
  const int64_t functions = state.range(0);
  Built built = buildModule(functions);
  auto &module = *reinterpret_cast<vexa::IrModule *>(built.module);
  for (auto _ : state) {
    bool broken = vexa::checkModule(module, nullptr);
    benchmark::DoNotOptimize(broken);
    if (broken)
      state.SkipWithError("the module is broken");
  }
  perFunction(state, functions);
  dispose(built);
}

void BM_CheckModuleWithReportStream(benchmark::State &state) {
  const int64_t functions = state.range(0);
  Built built = buildModule(functions);
  auto &module = *reinterpret_cast<vexa::IrModule *>(built.module);
  std::string report;
  for (auto _ : state) {
    vexa::StringOutputStream os(report);
    bool broken = vexa::checkModule(module, &os);
    benchmark::DoNotOptimize(broken);
    if (broken || !report.empty())
      state.SkipWithError("the module is broken");
  }
  perFunction(state, functions);
  dispose(built);
}

void BM_VerifyPass(benchmark::State &state) {
  const int64_t functions = state.range(0);
  Built built = buildModule(functions);
  auto &module = *reinterpret_cast<vexa::IrModule *>(built.module);
  for (auto _ : state) {
    vexa::PassManager manager;
    manager.add(vexa::createVerifierPass(true));
    bool changed = manager.run(module);
    benchmark::DoNotOptimize(changed);
  }
  perFunction(state, functions);
  dispose(built);
}

BENCHMARK(BM_CheckModule)
    ->RangeMultiplier(10)
    ->Range(100, 100000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);
BENCHMARK(BM_CheckModuleWithReportStream)
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VerifyPass)
    ->RangeMultiplier(10)
    ->Range(100, 100000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

} // namespace

BENCHMARK_MAIN();
