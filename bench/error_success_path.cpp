// The success path of failures-as-values must cost no allocation: creating,
// combining, testing and consuming an empty ErrorValue or a ValueOrError
// holding a value. Allocations are counted by replacing the global
// allocation functions, and reported per iteration next to the time.
#include "support/Error.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>

// GCC cannot see that the replaced operators pair malloc with free.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {
// Every call of the replaced operator new adds to this process-wide counter. The benchmarks push
// values through step, compute and chain, which hand a failure up to their caller, and compare the
// counter before and after their loops. An allocation made by other code between the two readings
// is counted as well.
std::atomic<std::uint64_t> allocations{0};
}

// The default operator new[] forwards here, so array allocations are counted too; the over-aligned
// forms are not replaced.
void *operator new(std::size_t size) {
  // Relaxed order is enough because the counter orders no other data.
  allocations.fetch_add(1, std::memory_order_relaxed);
  // malloc(0) may return null, which would turn a valid zero-size request into bad_alloc; asking
  // for one byte avoids that.
  if (void *p = std::malloc(size ? size : 1))
    return p;
  throw std::bad_alloc();
}
void operator delete(void *p) noexcept { std::free(p); }
void operator delete(void *p, std::size_t) noexcept { std::free(p); }

using namespace vexa;

namespace {

// Kept out of line so that the error value is really returned through a call instead of being
// folded into the caller.
__attribute__((noinline)) ErrorValue step(int value) {
  if (value < 0)
    return createMessageError("negative value");
  return ErrorValue::success();
}

__attribute__((noinline)) ValueOrError<int> compute(int value) {
  VEXA_TRY(step(value));
  return value * 2;
}

// For 3, doubled is 6, again is 12 and the result is 13.
__attribute__((noinline)) ValueOrError<int> chain(int value) {
  VEXA_TRY_ASSIGN(int doubled, compute(value));
  VEXA_TRY_ASSIGN(int again, compute(doubled));
  return again + 1;
}

// `before` must be read ahead of the timed loop; kAvgIterations then divides the difference by the
// iteration count.
void reportAllocations(benchmark::State &state, std::uint64_t before) {
  state.counters["allocations_per_iteration"] = benchmark::Counter(
      double(allocations.load() - before), benchmark::Counter::kAvgIterations);
}

void successCombineAndConsume(benchmark::State &state) {
  std::uint64_t before = allocations.load();
  int value = 1;
  for (auto _ : state) {
    // Both arguments, 1 and 2, are non-negative, so two successes are combined.
    ErrorValue error = combineErrors(step(value), step(value + 1));
    error = combineErrors(std::move(error), errorFromCode(ErrorCode()));
    if (error)
      state.SkipWithError("unexpected failure");
    discardError(handleFailures(std::move(error),
                                [](const ErrorPayload &) {}));
    benchmark::DoNotOptimize(value);
  }
  reportAllocations(state, before);
}

void successToCodeAndText(benchmark::State &state) {
  std::uint64_t before = allocations.load();
  for (auto _ : state) {
    ErrorCode code = errorToCode(step(1));
    std::string text = describeError(step(2));
    benchmark::DoNotOptimize(code);
    benchmark::DoNotOptimize(text.data());
  }
  reportAllocations(state, before);
}

void successValueOrError(benchmark::State &state) {
  std::uint64_t before = allocations.load();
  int value = 3;
  for (auto _ : state) {
    auto result = chain(value);
    if (!result)
      state.SkipWithError("unexpected failure");
    benchmark::DoNotOptimize(*result);
  }
  reportAllocations(state, before);
}

// For comparison: the failure path allocates its payloads.
void failureCreateAndDescribe(benchmark::State &state) {
  std::uint64_t before = allocations.load();
  for (auto _ : state) {
    // With -1 the very first step fails, so the result holds an error for takeError to move out.
    auto result = chain(-1);
    std::string text = describeError(result.takeError());
    benchmark::DoNotOptimize(text.data());
  }
  reportAllocations(state, before);
}

} // namespace

BENCHMARK(successCombineAndConsume)->Name("success/combine_and_consume");
BENCHMARK(successToCodeAndText)->Name("success/to_code_and_describe");
BENCHMARK(successValueOrError)->Name("success/value_or_error_chain");
BENCHMARK(failureCreateAndDescribe)->Name("failure/create_and_describe");
BENCHMARK_MAIN();
