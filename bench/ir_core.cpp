// Cost of the IR core's uniquing and naming as the tables grow: function
// types and integer constants (half of the requests repeat an earlier one)
// and names of local values that keep colliding. Each benchmark runs at
// several sizes; the time per operation should stay flat from the smallest
// to the largest.
#include "ir/Context.h"
#include "ir/Function.h"
#include "ir/Type.h"
#include "ir/Value.h"
#include "ir/ValueName.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

using namespace vexa;

namespace {

// Request k: even ones are new keys, odd ones repeat an earlier key.
uint64_t keyOfRequest(uint64_t k) {
  uint64_t fresh = k / 2;
  if (k % 2 == 0)
    return fresh;
  return (fresh * 2654435761u) % (fresh + 1);
}

void perOperation(benchmark::State &state, int64_t operations) {
  state.SetItemsProcessed(int64_t(state.iterations()) * operations);
  // An inverted rate is seconds per operation; counting operations in
  // billions turns it into nanoseconds.
  state.counters["ns_per_op"] = benchmark::Counter(
      double(operations) / 1e9, benchmark::Counter::kIsIterationInvariantRate |
                                    benchmark::Counter::kInvert);
}

void FunctionTypes(benchmark::State &state) {
  const int64_t requests = state.range(0);
  for (auto _ : state) {
    state.PauseTiming();
    auto context = std::make_unique<IrContext>();
    std::vector<IrType *> widths;
    for (uint32_t w = 1; w <= 1000; ++w)
      widths.push_back(integerType(*context, w));
    state.ResumeTiming();
    // Keys below 500,000 give distinct (parameter, parameter) pairs.
    for (int64_t k = 0; k < requests; ++k) {
      uint64_t key = keyOfRequest(uint64_t(k));
      IrType *parameters[] = {widths[key % 1000], widths[(key / 1000) % 1000]};
      FnTy *type = functionType(context->int32Type(), parameters, false);
      benchmark::DoNotOptimize(type);
    }
    state.PauseTiming();
    context.reset();
    state.ResumeTiming();
  }
  perOperation(state, requests);
}
BENCHMARK(FunctionTypes)->Arg(10000)->Arg(100000)->Arg(1000000)
    ->Unit(benchmark::kMillisecond);

void IntegerConstants(benchmark::State &state) {
  const int64_t requests = state.range(0);
  for (auto _ : state) {
    state.PauseTiming();
    auto context = std::make_unique<IrContext>();
    state.ResumeTiming();
    IntTy *i64 = context->int64Type();
    for (int64_t k = 0; k < requests; ++k) {
      IrConstantInt *constant =
          IrConstantInt::get(i64, keyOfRequest(uint64_t(k)) * 0x9e3779b9u);
      benchmark::DoNotOptimize(constant);
    }
    state.PauseTiming();
    context.reset();
    state.ResumeTiming();
  }
  perOperation(state, requests);
}
BENCHMARK(IntegerConstants)->Arg(10000)->Arg(100000)->Arg(1000000)
    ->Unit(benchmark::kMillisecond);

struct BenchInstruction : IrInstruction {
  explicit BenchInstruction(IrType *type) : IrInstruction(type, 13, 0) {}
};

// Names cycle through 1000 bases, so after the first thousand every name
// collides and takes the table's counter.
void NameLocalValues(benchmark::State &state) {
  const int64_t values = state.range(0);
  std::vector<std::string> bases;
  for (int i = 0; i < 1000; ++i)
    bases.push_back(std::string("v").append(std::to_string(i)));
  for (auto _ : state) {
    state.PauseTiming();
    auto owner = std::make_unique<IrContext>();
    IrContext &context = *owner;
    IrFunction *function = IrFunction::create(
        functionType(context.voidType(), {}, false), 0);
    auto block = std::make_unique<IrBlock>(context, function);
    std::vector<BenchInstruction *> instructions;
    instructions.reserve(size_t(values));
    for (int64_t k = 0; k < values; ++k) {
      auto *instruction =
          IrUser::createFixed<BenchInstruction>(0, context.int32Type());
      instruction->setParent(block.get());
      instructions.push_back(instruction);
    }
    state.ResumeTiming();
    for (int64_t k = 0; k < values; ++k)
      assignName(*instructions[size_t(k)], bases[size_t(k) % 1000]);
    state.PauseTiming();
    for (BenchInstruction *instruction : instructions)
      IrUser::destroy(instruction);
    block.reset();
    IrFunction::destroy(function);
    owner.reset();
    state.ResumeTiming();
  }
  perOperation(state, values);
}
BENCHMARK(NameLocalValues)->Arg(10000)->Arg(100000)->Arg(1000000)
    ->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
