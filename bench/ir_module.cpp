// Building and printing a module through the C interface, the way a front
// end would: N defined functions of type i32 (i32, i32), each with one block
// holding ten calls (of the function before it, named "t", so the local
// names keep colliding) and a return. The time per function and the heap
// bytes held per function should stay flat as N grows; the complexity
// fit over the sizes says whether the whole is linear.
#include "vexa-c/Core.h"

#include <benchmark/benchmark.h>

#include <malloc.h>
#include <sys/resource.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

// buildModule makes the input for three benchmarks: building alone, printing alone, and the full
// cycle with disposal. Each passes its size and a byte count to setCommonCounters, which turns
// them into per-function figures. Heap use is the difference between two readings of the
// allocator's own count, so the order of readings, building and freeing decides what is included.
constexpr int CallsPerFunction = 10;

// Both handles are released by disposing the context; the benchmarks never dispose the module by
// itself, and must not use it afterwards.
struct Built {
  VexaContextRef context;
  VexaModuleRef module;
};

Built buildModule(int64_t functions) {
  VexaContextRef context = VexaContextCreate();
  VexaModuleRef module = VexaCreateModuleInContext("bench", context);
  VexaTypeRef i32 = VexaInt32TypeInContext(context);
  VexaTypeRef pair[] = {i32, i32};
  VexaTypeRef type = VexaFunctionType(i32, pair, 2, 0);
  VexaBuilderRef builder = VexaCreateBuilderInContext(context);
  // "leaf" gets no block, so it stays a declaration; f0 calls it.
  VexaValueRef previous = VexaAddFunction(module, "leaf", type);
  char name[32];
  for (int64_t i = 0; i < functions; ++i) {
    std::snprintf(name, sizeof name, "f%lld", static_cast<long long>(i));
    VexaValueRef function = VexaAddFunction(module, name, type);
    VexaBasicBlockRef entry = VexaAppendBlockInContext(context, function, "entry");
    VexaPositionBuilderAtEnd(builder, entry);
    VexaValueRef arguments[] = {VexaGetParam(function, 0),
                                VexaGetParam(function, 1)};
    VexaValueRef last = nullptr;
    for (int c = 0; c < CallsPerFunction; ++c) {
      last = VexaBuildCall(builder, type, previous, arguments, 2, "t");
      // Each result becomes the second argument of the next call, so the ten calls form a chain
      // and the return depends on the last.
      arguments[1] = last;
    }
    VexaBuildRet(builder, last);
    previous = function;
  }
  VexaDisposeBuilder(builder);
  return {context, module};
}

size_t heapInUse() { return mallinfo2().uordblks; }

// Linux gives ru_maxrss in kilobytes, so 204800 becomes 200. It is the peak of the whole process
// and never falls, so a benchmark also shows peaks reached by earlier ones.
double peakResidentMegabytes() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return double(usage.ru_maxrss) / 1024.0;
}

void setCommonCounters(benchmark::State &state, int64_t functions,
                       size_t heldBytes) {
  state.SetComplexityN(functions);
  state.counters["functions"] = double(functions);
  // The rate is functions per second and kInvert flips it: 5000 functions in one second show as
  // 0.0002 seconds each.
  state.counters["time_per_function"] = benchmark::Counter(
      double(functions) * double(state.iterations()),
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["heap_bytes_per_function"] =
      double(heldBytes) / double(functions);
  state.counters["peak_rss_MB"] = peakResidentMegabytes();
}

void BM_BuildModule(benchmark::State &state) {
  int64_t functions = state.range(0);
  size_t held = 0;
  for (auto _ : state) {
    size_t before = heapInUse();
    Built built = buildModule(functions);
    // Must be read before the context is disposed; the value of the last iteration is the one
    // reported.
    held = heapInUse() - before;
    benchmark::DoNotOptimize(built.module);
    // Disposal is left out of the time here, while BM_BuildPrintAndDispose includes it.
    state.PauseTiming();
    VexaContextDispose(built.context);
    state.ResumeTiming();
  }
  setCommonCounters(state, functions, held);
}

void BM_PrintModule(benchmark::State &state) {
  int64_t functions = state.range(0);
  Built built = buildModule(functions);
  size_t textBytes = 0;
  for (auto _ : state) {
    char *text = VexaPrintModuleToString(built.module);
    textBytes = std::strlen(text);
    benchmark::DoNotOptimize(text);
    VexaDisposeMessage(text);
  }
  state.counters["text_bytes_per_function"] =
      double(textBytes) / double(functions);
  setCommonCounters(state, functions, textBytes);
  VexaContextDispose(built.context);
}

void BM_BuildPrintAndDispose(benchmark::State &state) {
  int64_t functions = state.range(0);
  size_t held = 0;
  for (auto _ : state) {
    size_t before = heapInUse();
    Built built = buildModule(functions);
    char *text = VexaPrintModuleToString(built.module);
    // Read while the text is still alive, so the figure covers the module and its printed form
    // together.
    held = heapInUse() - before;
    benchmark::DoNotOptimize(text);
    VexaDisposeMessage(text);
    VexaContextDispose(built.context);
  }
  setCommonCounters(state, functions, held);
}

} // namespace

// Range keeps both ends and adds the powers of 4 between them: 625, 1024, 4096, 16384 and 40000,
// with 10000 added by hand. The fit uses the N given to SetComplexityN.
BENCHMARK(BM_BuildModule)
    ->RangeMultiplier(4)
    ->Range(625, 40000)
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);
BENCHMARK(BM_PrintModule)
    ->RangeMultiplier(4)
    ->Range(625, 40000)
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);
BENCHMARK(BM_BuildPrintAndDispose)
    ->RangeMultiplier(4)
    ->Range(625, 40000)
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

BENCHMARK_MAIN();
