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
// The per-object overhead is measured with N one-function objects.
#include "codegen/x86-64/CodeGen.h"
#include "codegen/x86-64/LoweringInternal.h"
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
// the first module also defines.
void addFunctions(IrModule &module, int64_t first, int64_t count) {
  IrContext &context = module.context();
  IntTy *i32 = context.int32Type();
  FnTy *type = functionType(i32, {i32, i32}, false);
  InstrBuilder builder(context);
  IrFunction *previous;
  if (first == 0) {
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

} // namespace

BENCHMARK_MAIN();
