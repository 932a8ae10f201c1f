// The x86-64 back end from built module to callable code, against TinyCC's
// libtcc compiling the same program as C text to code in memory, in the
// same run.
//
// The program: "leaf" (i32 (i32, i32)) and N functions of that type, each
// calling the one before it ten times, the way bench_ir_module builds it.
// Phases are measured apart: lowering (instruction selection into the
// object model), emission (writing the ELF bytes), loading (copying,
// relocating and protecting the object in this process, and looking up
// every function), and the three together; libtcc does all of it in
// tcc_compile_string, tcc_relocate and one tcc_get_symbol per function.
// The per-object overhead is measured with N one-function objects. The same
// again through the ready-made JIT: adding the module, and looking up every
// function (the first lookup compiles, loads and relocates the module); the
// per-module overhead of the JIT with N one-function modules; and lookups
// of functions that are ready.
#include "codegen/x86-64/CodeGen.h"
#include "codegen/x86-64/LoweringInternal.h"
#include "engine/JitInstance.h"
#include "jit/GuardedModule.h"
#include "ir/Block.h"
#include "ir/Context.h"
#include "ir/Function.h"
#include "ir/InstrBuilder.h"
#include "ir/Module.h"
#include "ir/Type.h"
#include "loader/ObjectImage.h"
#include "support/Host.h"
#include "support/OutputStream.h"

#include <benchmark/benchmark.h>

#ifdef VEXA_HAVE_LIBTCC
#include <libtcc.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

using namespace vexa;

namespace {

constexpr int CallsPerFunction = 10;

std::string functionName(int64_t index) { return "f" + std::to_string(index); }

// Functions `first` to `first + count - 1`; function 0 calls "leaf", which
// the module also defines when `defineLeaf` (else it is declared, as is the
// function before `first`).
void addFunctions(IrModule &module, int64_t first, int64_t count,
                  bool defineLeaf = true) {
  IrContext &context = module.context();
  IntTy *i32 = context.int32Type();
  FnTy *type = functionType(i32, {i32, i32}, false);
  InstrBuilder builder(context);
  IrFunction *previous;
  if (first == 0 && !defineLeaf) {
    previous = IrFunction::create(type, Linkage::External, "leaf", module);
  } else if (first == 0) {
    IrFunction *leaf = IrFunction::create(type, Linkage::External, "leaf", module);
    builder.positionAtEnd(*IrBlock::create(context, "entry", leaf));
    builder.createRet(leaf->argument(0));
    previous = leaf;
  } else {
    previous = IrFunction::create(type, Linkage::External, functionName(first - 1), module);
  }
  for (int64_t i = first; i < first + count; ++i) {
    IrFunction *function =
        IrFunction::create(type, Linkage::External, functionName(i), module);
    builder.positionAtEnd(*IrBlock::create(context, "entry", function));
    IrValue *arguments[] = {function->argument(0), function->argument(1)};
    IrValue *last = nullptr;
    for (int c = 0; c < CallsPerFunction; ++c) {
      last = builder.createCall(type, previous, arguments, "t");
      arguments[1] = last;
    }
    builder.createRet(last);
    previous = function;
  }
}

std::string cText(int64_t functions) {
  std::string text = "int leaf(int a, int b) { return a; }\n";
  for (int64_t i = 0; i < functions; ++i) {
    std::string previous = i == 0 ? "leaf" : functionName(i - 1);
    text += "int " + functionName(i) + "(int a, int b) {\n  int t = b;\n";
    for (int c = 0; c < CallsPerFunction; ++c)
      text += "  t = " + previous + "(a, t);\n";
    text += "  return t;\n}\n";
  }
  return text;
}

const Triple &hostTriple() {
  static const Triple triple(processTriple());
  return triple;
}

std::string compile(const IrModule &module) {
  std::string bytes;
  StringOutputStream out(bytes);
  if (ErrorValue error = codegen::compileModuleToObject(module, hostTriple(), out)) {
    std::fprintf(stderr, "%s\n", describeError(std::move(error)).c_str());
    std::abort();
  }
  out.flush();
  return bytes;
}

std::unique_ptr<ObjectImage> load(const std::string &bytes) {
  auto image = ObjectImage::load(BufferRef(bytes, "bench"));
  if (!image) {
    std::fprintf(stderr, "%s\n", describeError(image.takeError()).c_str());
    std::abort();
  }
  return std::move(*image);
}

void lookUpAll(const ObjectImage &image, int64_t first, int64_t count) {
  for (int64_t i = first; i < first + count; ++i)
    benchmark::DoNotOptimize(image.symbolAddress(functionName(i)));
}

codegen::TargetFacts hostFacts() {
  const Triple &triple = hostTriple();
  return {triple.isOSBinFormatCOFF() ? codegen::ObjectFormat::Coff
                                     : codegen::ObjectFormat::Elf,
          triple.isOSWindows() ? &codegen::microsoftX64Convention()
                               : &codegen::systemVConvention(),
          DataLayout(codegen::dataLayoutText(triple))};
}

void BM_Lowering(benchmark::State &state) {
  IrContext context;
  IrModule module("bench", context);
  addFunctions(module, 0, state.range(0));
  codegen::TargetFacts facts = hostFacts();
  for (auto _ : state) {
    codegen::ObjectModel model;
    if (codegen::lowerModule(module, facts, model))
      std::abort();
    benchmark::DoNotOptimize(model.sections.data());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_Emission(benchmark::State &state) {
  IrContext context;
  IrModule module("bench", context);
  addFunctions(module, 0, state.range(0));
  codegen::TargetFacts facts = hostFacts();
  codegen::ObjectModel model;
  if (codegen::lowerModule(module, facts, model))
    std::abort();
  for (auto _ : state) {
    std::string bytes;
    StringOutputStream out(bytes);
    codegen::ObjectModel copy;
    if (facts.format == codegen::ObjectFormat::Coff)
      copy = model;
    if (facts.format == codegen::ObjectFormat::Coff
            ? codegen::writeCoffObject(copy, out)
            : codegen::writeElfObject(model, out))
      std::abort();
    out.flush();
    benchmark::DoNotOptimize(bytes.data());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_LoadAndLookUp(benchmark::State &state) {
  IrContext context;
  IrModule module("bench", context);
  addFunctions(module, 0, state.range(0));
  std::string bytes = compile(module);
  for (auto _ : state) {
    std::unique_ptr<ObjectImage> image = load(bytes);
    lookUpAll(*image, 0, state.range(0));
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

// Built module to callable addresses: lower, emit, load, relocate, look up.
void BM_ModuleToCallable(benchmark::State &state) {
  IrContext context;
  IrModule module("bench", context);
  addFunctions(module, 0, state.range(0));
  for (auto _ : state) {
    std::unique_ptr<ObjectImage> image = load(compile(module));
    lookUpAll(*image, 0, state.range(0));
    auto *last = image->function<int(int, int)>(functionName(state.range(0) - 1));
    benchmark::DoNotOptimize(last);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

// N objects of one function each (which returns its first argument): the
// cost of each object beyond its code.
void BM_OneFunctionObjects(benchmark::State &state) {
  int64_t count = state.range(0);
  std::vector<std::unique_ptr<IrContext>> contexts;
  std::vector<std::unique_ptr<IrModule>> modules;
  for (int64_t i = 0; i < count; ++i) {
    contexts.push_back(std::make_unique<IrContext>());
    IrContext &context = *contexts.back();
    modules.push_back(std::make_unique<IrModule>(functionName(i), context));
    IntTy *i32 = context.int32Type();
    IrFunction *function = IrFunction::create(
        functionType(i32, {i32, i32}, false), Linkage::External, functionName(i),
        *modules.back());
    InstrBuilder builder(context);
    builder.positionAtEnd(*IrBlock::create(context, "entry", function));
    builder.createRet(function->argument(0));
  }
  for (auto _ : state) {
    std::vector<std::unique_ptr<ObjectImage>> images;
    images.reserve(modules.size());
    for (auto &module : modules) {
      images.push_back(load(compile(*module)));
      benchmark::DoNotOptimize(images.back()->symbolAddress(module->identifier()));
    }
  }
  state.SetItemsProcessed(state.iterations() * count);
}

std::unique_ptr<dud::JitInstance> newJit() {
  auto created = dud::JitBuilder().create();
  if (!created) {
    std::fprintf(stderr, "%s\n", describeError(created.takeError()).c_str());
    std::abort();
  }
  return std::move(*created);
}

dud::GuardedModule guardedModule(const std::string &name, int64_t first,
                                 int64_t count, bool defineLeaf = true) {
  auto context = std::make_unique<IrContext>();
  auto module = std::make_unique<IrModule>(name, *context);
  addFunctions(*module, first, count, defineLeaf);
  dud::GuardedContext guarded(std::move(context));
  return dud::GuardedModule(std::move(module), guarded);
}

void addToJit(dud::JitInstance &jit, dud::GuardedModule module) {
  if (ErrorValue error = jit.addModule(jit.mainLibrary(), std::move(module))) {
    std::fprintf(stderr, "%s\n", describeError(std::move(error)).c_str());
    std::abort();
  }
}

void lookUpAll(dud::JitInstance &jit, int64_t first, int64_t count) {
  for (int64_t i = first; i < first + count; ++i) {
    auto found = jit.lookup(functionName(i));
    if (!found) {
      std::fprintf(stderr, "%s\n", describeError(found.takeError()).c_str());
      std::abort();
    }
    benchmark::DoNotOptimize(found->address);
  }
}

// Built module to callable addresses through the JIT: add, then look up
// every function (compile, emit, load, relocate on the first).
void BM_JitModuleToCallable(benchmark::State &state) {
  for (auto _ : state) {
    state.PauseTiming();
    std::unique_ptr<dud::JitInstance> jit = newJit();
    dud::GuardedModule module = guardedModule("bench", 0, state.range(0));
    state.ResumeTiming();
    addToJit(*jit, std::move(module));
    lookUpAll(*jit, 0, state.range(0));
    state.PauseTiming();
    jit.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

// N modules of one function each through the JIT; each function calls the
// one of the module before it (the first calls "leaf", defined by a module
// of its own), so every module resolves a name in another.
void BM_JitOneFunctionModules(benchmark::State &state) {
  int64_t count = state.range(0);
  for (auto _ : state) {
    state.PauseTiming();
    std::unique_ptr<dud::JitInstance> jit = newJit();
    std::vector<dud::GuardedModule> modules;
    modules.push_back(guardedModule("leaf", 0, 0));
    for (int64_t i = 0; i < count; ++i)
      modules.push_back(guardedModule(functionName(i), i, 1, false));
    state.ResumeTiming();
    for (dud::GuardedModule &module : modules)
      addToJit(*jit, std::move(module));
    lookUpAll(*jit, 0, count);
    state.PauseTiming();
    jit.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * count);
}

// Looking up N functions that are already compiled and loaded.
void BM_JitReadyLookups(benchmark::State &state) {
  std::unique_ptr<dud::JitInstance> jit = newJit();
  addToJit(*jit, guardedModule("bench", 0, state.range(0)));
  lookUpAll(*jit, 0, state.range(0));
  for (auto _ : state)
    lookUpAll(*jit, 0, state.range(0));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

#ifdef VEXA_HAVE_LIBTCC
void tccError(void *, const char *message) { std::fprintf(stderr, "tcc: %s\n", message); }

void BM_LibtccToCallable(benchmark::State &state) {
  std::string text = cText(state.range(0));
  for (auto _ : state) {
    TCCState *tcc = tcc_new();
    tcc_set_error_func(tcc, nullptr, tccError);
    tcc_set_output_type(tcc, TCC_OUTPUT_MEMORY);
    // The program calls nothing outside itself: no C library is needed.
    tcc_set_options(tcc, "-nostdlib");
    if (tcc_compile_string(tcc, text.c_str()) != 0 ||
        tcc_relocate(tcc, TCC_RELOCATE_AUTO) < 0)
      std::abort();
    for (int64_t i = 0; i < state.range(0); ++i)
      benchmark::DoNotOptimize(tcc_get_symbol(tcc, functionName(i).c_str()));
    tcc_delete(tcc);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_LibtccToCallable)->Arg(1000)->Unit(benchmark::kMillisecond);
#endif

BENCHMARK(BM_Lowering)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Emission)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadAndLookUp)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ModuleToCallable)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OneFunctionObjects)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JitModuleToCallable)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JitOneFunctionModules)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JitReadyLookups)->Arg(1000)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
