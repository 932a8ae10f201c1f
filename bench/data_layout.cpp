// Data-layout parsing and type queries, and attribute uniquing.
#include "ir/Attributes.h"
#include "ir/Context.h"
#include "ir/DataLayout.h"
#include "ir/Type.h"

#include <benchmark/benchmark.h>

#include <vector>

using namespace vexa;

namespace {

// Times five operations apart: parsing a layout string, comparing two layouts, parsing many
// integer entries, asking for allocation sizes and adding an attribute to a list. Contexts and
// input text are set up before the timed loop, and a layout is built inside it only where parsing
// is the thing measured.
const char *const hostLayout =
    "e-m:w-p270:32:32-p271:32:32-p272:64:64-i64:64-f80:128-n8:16:32:64-S128";

void BM_ParseHostLayout(benchmark::State &state) {
  for (auto _ : state) {
    DataLayout layout(hostLayout);
    benchmark::DoNotOptimize(layout.globalPrefix());
  }
}
BENCHMARK(BM_ParseHostLayout);

void BM_CompareLayouts(benchmark::State &state) {
  DataLayout a(hostLayout);
  // Holds the same entries as hostLayout with the part from i64 moved to the front, so the two
  // texts differ while listing the same specifications.
  DataLayout b("i64:64-f80:128-n8:16:32:64-S128-e-m:w-p270:32:32-p271:32:32-"
               "p272:64:64");
  for (auto _ : state)
    benchmark::DoNotOptimize(layoutsEqual(a, b));
}
BENCHMARK(BM_CompareLayouts);

// Many alignment entries: each insertion bisects the sorted table.
void BM_ManyAlignEntries(benchmark::State &state) {
  std::string text;
  for (int width = 1; width <= state.range(0); ++width) {
    if (!text.empty())
      text += '-';
    text += 'i';
    // Multiples of 3 name each width once; a range of 2 gives "i3:64-i6:64".
    text += std::to_string(width * 3);
    text += ":64";
  }
  for (auto _ : state) {
    DataLayout layout(text);
    benchmark::DoNotOptimize(layout.alignSpecs().size());
  }
  // Counting entries, not layouts, makes the rates for 16, 256 and 4096 comparable.
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ManyAlignEntries)->Arg(16)->Arg(256)->Arg(4096);

void BM_TypeAllocSize(benchmark::State &state) {
  IrContext context;
  DataLayout layout(hostLayout);
  std::vector<IrType *> types = {
      context.int32Type(),       context.int64Type(),
      integerType(context, 24),  context.x86Fp80Type(),
      pointerType(context, 270), arrayType(context.int32Type(), 3),
      vectorType(context.floatType(), 4, false)};
  for (auto _ : state)
    for (IrType *type : types)
      benchmark::DoNotOptimize(layout.typeAllocSize(type));
  state.SetItemsProcessed(state.iterations() * std::int64_t(types.size()));
}
BENCHMARK(BM_TypeAllocSize);

void BM_AttributeListAdd(benchmark::State &state) {
  IrContext context;
  // The context outlives the loop, so iterations after the first repeat a request it has already
  // served.
  for (auto _ : state) {
    AttributeList list =
        AttributeList().add(context, AttributeList::FunctionIndex,
                            AttrKind::StrictFp);
    benchmark::DoNotOptimize(list.slotCount());
  }
}
BENCHMARK(BM_AttributeListAdd);

} // namespace
BENCHMARK_MAIN();
