// Parsing and normalizing target triples: construction splits and parses
// every component against the kind tables; normalization may also move
// components around.
#include "support/Triple.h"

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace {

const std::vector<std::string> &sampleTriples() {
  static const std::vector<std::string> triples = {
      "x86_64-pc-windows-msvc",  "x86_64-unknown-linux-gnu",
      "i686-w64-mingw32",        "armv7-unknown-linux-gnueabihf",
      "thumbv7em-none-eabi",     "aarch64-apple-macosx11.0",
      "mipsisa32r6el",           "linux-x86_64",
      "x86_64-pc-windows-elf",   "a-b-c-d",
  };
  return triples;
}

void parseTriples(benchmark::State &state) {
  const std::vector<std::string> &triples = sampleTriples();
  for (auto _ : state) {
    for (const std::string &text : triples) {
      vexa::Triple triple(text);
      benchmark::DoNotOptimize(triple);
    }
  }
  state.SetItemsProcessed(state.iterations() * std::int64_t(triples.size()));
}
BENCHMARK(parseTriples);

void normalizeTriples(benchmark::State &state) {
  const std::vector<std::string> &triples = sampleTriples();
  for (auto _ : state) {
    for (const std::string &text : triples) {
      std::string normalized = vexa::normalizeTriple(text);
      benchmark::DoNotOptimize(normalized);
    }
  }
  state.SetItemsProcessed(state.iterations() * std::int64_t(triples.size()));
}
BENCHMARK(normalizeTriples);

void widenTriple(benchmark::State &state) {
  vexa::Triple triple("i686-pc-windows-msvc");
  for (auto _ : state) {
    vexa::Triple wide = triple.with64BitArch();
    benchmark::DoNotOptimize(wide);
  }
}
BENCHMARK(widenTriple);

} // namespace

BENCHMARK_MAIN();
