// Loading relocatable objects into this process.
//
// Large: the object_walk benchmark's generated object (1.4 MB, about
// 24,000 relocations, 1,200 outside names) opened, copied into fresh
// memory, resolved, relocated, protected and freed, compared in the same
// run with
//   - the floor: a fresh mapping, a copy of the section bytes, one trivial
//     32-bit write per relocation, the protection call and the unmapping;
//   - TinyCC's libtcc doing the same work (tcc_add_file, tcc_relocate,
//     tcc_delete), when it is installed.
// Small: 1,000 loads of one small object (per-object overhead), against
// dlopen of 1,000 small shared libraries.
// Lookup: every symbol of one loaded large object asked for by name (what a
// lookup-heavy user pays per name).
// Coff: the same generated program compiled by the MinGW GCC, loaded and
// relocated here (not run: its code is for Windows), when that compiler is
// installed; bench_loader_coff times it under Wine.
//
// For instruction counts under callgrind, VEXA_LOADER_PROFILE=<name>:<count>
// runs one operation <count> times instead of the benchmarks (names:
// loader, floor, tcc, coff, small, dlopen, and lookup: every symbol of one
// loaded large object looked up <count> times).
#include "loader/ObjectImage.h"
#include "bench/loader/TableResolver.h"

#include <benchmark/benchmark.h>

#include <dlfcn.h>
#include <elf.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#ifdef VEXA_HAVE_LIBTCC
#include <libtcc.h>
#endif

namespace {

using loader_bench::Bytes;
using loader_bench::fieldAt;
using loader_bench::readFile;

const std::string largePath = VEXA_LOADER_BENCH_LARGE;
#ifdef VEXA_LOADER_BENCH_COFF
const std::string coffPath = VEXA_LOADER_BENCH_COFF;
const Bytes &coffObject() {
  static const Bytes bytes = readFile(coffPath);
  return bytes;
}
#endif
const std::string smallPath = std::string(VEXA_LOADER_BENCH_DIR) + "/small.o";

const Bytes &largeObject() {
  static const Bytes bytes = readFile(largePath);
  return bytes;
}

// The large objects' names from the table, every other name from the
// process.
class BenchResolver {
public:
  BenchResolver() : table_(&process_) {
    table_.addNamesOf(largeObject());
#ifdef VEXA_LOADER_BENCH_COFF
    table_.addNamesOf(coffObject());
#endif
  }
  loader_bench::TableResolver &table() { return table_; }

private:
  vexa::ProcessSymbolResolver process_;
  loader_bench::TableResolver table_;
};

loader_bench::TableResolver &resolver() {
  static BenchResolver instance;
  return instance.table();
}

std::unique_ptr<vexa::ObjectImage> loadImage(const Bytes &bytes) {
  vexa::ObjectImageOptions options;
  options.resolver = &resolver();
  vexa::ValueOrError<std::unique_ptr<vexa::ObjectImage>> image =
      vexa::ObjectImage::load(vexa::BufferRef(bytes.data(), bytes.size()), options);
  if (!image) {
    std::fprintf(stderr, "load failed: %s\n", vexa::describeError(image.takeError()).c_str());
    std::abort();
  }
  return std::move(*image);
}

// A load as the comparison does it: loaded, one symbol looked up (as
// tcc_get_symbol does there), freed.
void loadAndLookUp(const Bytes &bytes) {
  benchmark::DoNotOptimize(loadImage(bytes)->symbolAddress("generated_function_0"));
}

// --- The floor ---------------------------------------------------------------

// The least a loader must do: no symbols, no names, no checks.
void floorLoad(const Bytes &bytes) {
  auto header = fieldAt<Elf64_Ehdr>(bytes, 0);
  std::vector<Elf64_Shdr> sections(header.e_shnum);
  for (unsigned i = 0; i < header.e_shnum; ++i)
    sections[i] = fieldAt<Elf64_Shdr>(bytes, header.e_shoff + i * sizeof(Elf64_Shdr));
  std::vector<std::size_t> placed(header.e_shnum, 0);
  std::size_t total = 0;
  for (unsigned i = 0; i < header.e_shnum; ++i) {
    if (!(sections[i].sh_flags & SHF_ALLOC))
      continue;
    std::size_t align = sections[i].sh_addralign ? sections[i].sh_addralign : 1;
    total = (total + align - 1) / align * align;
    placed[i] = total;
    total += sections[i].sh_size;
  }
  total = (total + 4095) & ~std::size_t(4095);
  auto *memory = static_cast<std::uint8_t *>(
      mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  for (unsigned i = 0; i < header.e_shnum; ++i)
    if ((sections[i].sh_flags & SHF_ALLOC) && sections[i].sh_type != SHT_NOBITS)
      std::memcpy(memory + placed[i], bytes.data() + sections[i].sh_offset, sections[i].sh_size);
  for (unsigned i = 0; i < header.e_shnum; ++i) {
    if (sections[i].sh_type != SHT_RELA || !(sections[sections[i].sh_info].sh_flags & SHF_ALLOC))
      continue;
    std::uint8_t *target = memory + placed[sections[i].sh_info];
    for (std::size_t at = sections[i].sh_offset; at < sections[i].sh_offset + sections[i].sh_size;
         at += sizeof(Elf64_Rela)) {
      auto record = fieldAt<Elf64_Rela>(bytes, at);
      auto value = std::uint32_t(record.r_info + std::uint64_t(record.r_addend));
      std::memcpy(target + record.r_offset, &value, 4);
    }
  }
  mprotect(memory, total, PROT_READ | PROT_EXEC);
  benchmark::DoNotOptimize(memory[0]);
  munmap(memory, total);
}

// --- TinyCC ------------------------------------------------------------------

#ifdef VEXA_HAVE_LIBTCC
void tccLoad() {
  TCCState *state = tcc_new();
  tcc_set_options(state, "-nostdlib");
  tcc_set_output_type(state, TCC_OUTPUT_MEMORY);
  if (tcc_add_file(state, largePath.c_str()) != 0)
    std::abort();
  for (const auto &[name, address] : resolver().table())
    tcc_add_symbol(state, name.data(), reinterpret_cast<const void *>(std::uintptr_t(address)));
  if (tcc_relocate(state, TCC_RELOCATE_AUTO) < 0)
    std::abort();
  benchmark::DoNotOptimize(tcc_get_symbol(state, "generated_function_0"));
  tcc_delete(state);
}
#endif

// --- Many small objects --------------------------------------------------------

constexpr int smallCount = 1000;

void loadSmallObjects(const Bytes &bytes) {
  std::vector<std::unique_ptr<vexa::ObjectImage>> images;
  images.reserve(smallCount);
  for (int i = 0; i < smallCount; ++i)
    images.push_back(loadImage(bytes));
  benchmark::DoNotOptimize(images.back()->function<int()>("small_length")());
}

void openSmallLibraries() {
  std::vector<void *> handles;
  handles.reserve(smallCount);
  for (int i = 0; i < smallCount; ++i) {
    std::string path = std::string(VEXA_LOADER_BENCH_DIR) + "/libs/small" + std::to_string(i) + ".so";
    void *handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle)
      std::abort();
    handles.push_back(handle);
  }
  benchmark::DoNotOptimize(reinterpret_cast<int (*)()>(dlsym(handles.back(), "small_length"))());
  for (void *handle : handles)
    dlclose(handle);
}

// --- Benchmarks ----------------------------------------------------------------

void BM_LoadLarge(benchmark::State &state) {
  const Bytes &bytes = largeObject();
  resolver();
  for (auto _ : state)
    loadAndLookUp(bytes);
  state.SetBytesProcessed(std::int64_t(state.iterations() * bytes.size()));
}
BENCHMARK(BM_LoadLarge)->Unit(benchmark::kMicrosecond);

// A lookup-heavy user: every symbol of one loaded large object asked for
// by name, in a fixed shuffled order.
std::vector<std::string> shuffledSymbolNames(const vexa::ObjectImage &image) {
  std::vector<std::string> names;
  image.forEachSymbol([&](std::string_view name, const vexa::ResolvedSymbol &) {
    names.emplace_back(name);
  });
  std::sort(names.begin(), names.end());
  std::mt19937 order(12345);
  std::shuffle(names.begin(), names.end(), order);
  return names;
}

void lookUpEverySymbol(const vexa::ObjectImage &image, const std::vector<std::string> &names) {
  for (const std::string &name : names)
    benchmark::DoNotOptimize(image.symbolAddress(name));
}

void BM_LookUpEverySymbolLarge(benchmark::State &state) {
  std::unique_ptr<vexa::ObjectImage> image = loadImage(largeObject());
  std::vector<std::string> names = shuffledSymbolNames(*image);
  for (auto _ : state)
    lookUpEverySymbol(*image, names);
  state.SetItemsProcessed(std::int64_t(state.iterations() * names.size()));
}
BENCHMARK(BM_LookUpEverySymbolLarge)->Unit(benchmark::kMicrosecond);

void BM_LoadLargeFromFile(benchmark::State &state) {
  resolver();
  for (auto _ : state)
    loadAndLookUp(readFile(largePath));
}
BENCHMARK(BM_LoadLargeFromFile)->Unit(benchmark::kMicrosecond);

void BM_FloorLarge(benchmark::State &state) {
  const Bytes &bytes = largeObject();
  for (auto _ : state)
    floorLoad(bytes);
}
BENCHMARK(BM_FloorLarge)->Unit(benchmark::kMicrosecond);

#ifdef VEXA_HAVE_LIBTCC
void BM_TccLarge(benchmark::State &state) {
  resolver();
  for (auto _ : state)
    tccLoad();
}
BENCHMARK(BM_TccLarge)->Unit(benchmark::kMicrosecond);
#endif

#ifdef VEXA_LOADER_BENCH_COFF
void BM_LoadLargeCoff(benchmark::State &state) {
  const Bytes &bytes = coffObject();
  resolver();
  for (auto _ : state)
    loadAndLookUp(bytes);
  state.SetBytesProcessed(std::int64_t(state.iterations() * bytes.size()));
}
BENCHMARK(BM_LoadLargeCoff)->Unit(benchmark::kMicrosecond);
#endif

void BM_LoadSmallObjects(benchmark::State &state) {
  Bytes bytes = readFile(smallPath);
  resolver();
  for (auto _ : state)
    loadSmallObjects(bytes);
  state.SetItemsProcessed(state.iterations() * smallCount);
}
BENCHMARK(BM_LoadSmallObjects)->Unit(benchmark::kMillisecond);

void BM_DlopenSmallLibraries(benchmark::State &state) {
  for (auto _ : state)
    openSmallLibraries();
  state.SetItemsProcessed(state.iterations() * smallCount);
}
BENCHMARK(BM_DlopenSmallLibraries)->Unit(benchmark::kMillisecond);

// Runs one operation `count` times, for instruction counting.
bool runProfile(const char *request) {
  std::string text(request);
  std::size_t colon = text.find(':');
  std::string name = text.substr(0, colon);
  int count = colon == std::string::npos ? 1 : std::atoi(text.c_str() + colon + 1);
  const Bytes &bytes = largeObject();
  Bytes small = readFile(smallPath);
  resolver();
  if (name == "lookup") {
    std::unique_ptr<vexa::ObjectImage> image = loadImage(bytes);
    std::vector<std::string> names = shuffledSymbolNames(*image);
    for (int i = 0; i < count; ++i)
      lookUpEverySymbol(*image, names);
    return true;
  }
  for (int i = 0; i < count; ++i) {
    if (name == "loader")
      loadAndLookUp(bytes);
#ifdef VEXA_LOADER_BENCH_COFF
    else if (name == "coff")
      loadAndLookUp(coffObject());
#endif
    else if (name == "floor")
      floorLoad(bytes);
#ifdef VEXA_HAVE_LIBTCC
    else if (name == "tcc")
      tccLoad();
#endif
    else if (name == "small")
      loadSmallObjects(small);
    else if (name == "dlopen")
      openSmallLibraries();
    else
      return false;
  }
  return true;
}

} // namespace

int main(int argc, char **argv) {
  if (const char *profile = std::getenv("VEXA_LOADER_PROFILE"))
    return runProfile(profile) ? 0 : 1;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
