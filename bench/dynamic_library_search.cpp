// The process-wide symbol search against the platform's own per-module
// lookups of the same name, with 5 and with 50 extra libraries loaded.
//
// The search enumerates the process's modules afresh on every call (there is
// no cache), then asks the executable and the other modules from the newest
// down. The baseline asks the same modules in the same order with dlsym on
// handles obtained beforehand. The name looked up lives only in the oldest
// extra library, so both walk every module.
#include "support/DynamicLibrary.h"

#include <benchmark/benchmark.h>

#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

constexpr const char *targetName = "vexa_bench_target";

// The extra libraries opened so far: the target library first (the oldest),
// then copies of a filler library, each a module of its own.
struct Fixture {
  std::string directory;
  unsigned opened = 0;
  bool broken = false;
};

bool writeFile(const std::string &path, const char *text) {
  std::FILE *file = std::fopen(path.c_str(), "w");
  if (!file)
    return false;
  std::fputs(text, file);
  return std::fclose(file) == 0;
}

bool run(const std::string &command) { return std::system(command.c_str()) == 0; }

bool compileLibrary(const std::string &source, const std::string &output) {
  return run("cc -shared -fPIC -O1 -o '" + output + "' '" + source + "'");
}

bool open(const std::string &path) {
  std::string error;
  return vexa::DynamicLibrary::openPermanent(path.c_str(), &error).isValid();
}

// Builds the two libraries with the system compiler on first use, then opens
// libraries until `extraModules` are loaded. Counts only grow, so every
// benchmark for 5 modules is registered before those for 50.
bool loadExtraModules(unsigned extraModules) {
  static Fixture fixture;
  if (fixture.broken)
    return false;
  if (fixture.opened == 0) {
    char pattern[] = "/tmp/vexa-bench-XXXXXX";
    fixture.broken = true;
    if (!mkdtemp(pattern))
      return false;
    fixture.directory = pattern;
    std::string target = fixture.directory + "/target.c";
    std::string filler = fixture.directory + "/filler.c";
    if (!writeFile(target, "int vexa_bench_target(void) { return 1; }\n") ||
        !writeFile(filler, "int vexa_bench_filler(void) { return 2; }\n") ||
        !compileLibrary(target, fixture.directory + "/target.so") ||
        !compileLibrary(filler, fixture.directory + "/filler.so") ||
        !open(fixture.directory + "/target.so"))
      return false;
    fixture.broken = false;
    fixture.opened = 1;
  }
  while (fixture.opened < extraModules) {
    std::string copy =
        fixture.directory + "/filler" + std::to_string(fixture.opened) + ".so";
    if (!run("cp '" + fixture.directory + "/filler.so' '" + copy + "'") ||
        !open(copy)) {
      fixture.broken = true;
      return false;
    }
    ++fixture.opened;
  }
  return true;
}

int collectName(dl_phdr_info *info, std::size_t, void *data) {
  static_cast<std::vector<std::string> *>(data)->push_back(info->dlpi_name);
  return 0;
}

// Handles of every module in the order the process search asks them.
std::vector<void *> handlesInSearchOrder() {
  std::vector<std::string> names;
  dl_iterate_phdr(collectName, &names);
  std::vector<void *> handles;
  if (names.empty())
    return handles;
  handles.push_back(dlopen(nullptr, RTLD_LAZY));
  for (std::size_t i = names.size() - 1; i >= 1; --i)
    if (void *handle = dlopen(names[i].c_str(), RTLD_LAZY | RTLD_NOLOAD))
      handles.push_back(handle);
  return handles;
}

void searchForSymbol(benchmark::State &state) {
  if (!loadExtraModules(unsigned(state.range(0)))) {
    state.SkipWithError("could not build the libraries");
    return;
  }
  (void)vexa::DynamicLibrary::openPermanent(nullptr);
  for (auto _ : state)
    benchmark::DoNotOptimize(vexa::DynamicLibrary::searchForSymbol(targetName));
  if (!vexa::DynamicLibrary::searchForSymbol(targetName))
    state.SkipWithError("name not found");
}

void addressOfProcessHandle(benchmark::State &state) {
  if (!loadExtraModules(unsigned(state.range(0)))) {
    state.SkipWithError("could not build the libraries");
    return;
  }
  vexa::DynamicLibrary process = vexa::DynamicLibrary::openPermanent(nullptr);
  for (auto _ : state)
    benchmark::DoNotOptimize(process.addressOf(targetName));
}

void dlsymEachModule(benchmark::State &state) {
  if (!loadExtraModules(unsigned(state.range(0)))) {
    state.SkipWithError("could not build the libraries");
    return;
  }
  std::vector<void *> handles = handlesInSearchOrder();
  state.counters["modules"] = double(handles.size());
  for (auto _ : state) {
    void *address = nullptr;
    for (void *handle : handles)
      if ((address = dlsym(handle, targetName)))
        break;
    benchmark::DoNotOptimize(address);
  }
  for (void *handle : handles)
    dlclose(handle);
}

void dlsymDefault(benchmark::State &state) {
  if (!loadExtraModules(unsigned(state.range(0)))) {
    state.SkipWithError("could not build the libraries");
    return;
  }
  for (auto _ : state)
    benchmark::DoNotOptimize(dlsym(RTLD_DEFAULT, targetName));
}

// All benchmarks with 5 extra modules run before any with 50.
BENCHMARK(searchForSymbol)->Arg(5);
BENCHMARK(addressOfProcessHandle)->Arg(5);
BENCHMARK(dlsymEachModule)->Arg(5);
BENCHMARK(dlsymDefault)->Arg(5);
BENCHMARK(searchForSymbol)->Arg(50);
BENCHMARK(addressOfProcessHandle)->Arg(50);
BENCHMARK(dlsymEachModule)->Arg(50);
BENCHMARK(dlsymDefault)->Arg(50);

} // namespace

BENCHMARK_MAIN();
