// JIT core speed: interning against std::unordered_set<std::string>, blocking
// lookups of Ready symbols against dlsym in a shared library with as many
// exports, materializing absolute symbols through lookups, and tracking the
// dependencies of two objects that want each other's symbols.
//
// The shared libraries for the dlsym side are generated at start-up (one
// assembly file of N exported data symbols per size, assembled and linked
// with the system's gcc) and cached in the temporary directory.
#include "jit/Generators.h"
#include "jit/Materialization.h"
#include "jit/Session.h"

#include <benchmark/benchmark.h>

#include <dlfcn.h>
#include <sys/prctl.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

using namespace vexa;
using namespace vexa::dud;

namespace {

constexpr std::size_t PoolNames = 1000000;

std::string nameOf(std::size_t i) { return "vexa_bench_symbol_" + std::to_string(i); }

const std::vector<std::string> &benchNames() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> all;
    all.reserve(PoolNames);
    for (std::size_t i = 0; i < PoolNames; ++i)
      all.push_back(nameOf(i));
    return all;
  }();
  return names;
}

// A fixed pseudo-random visiting order, so both sides touch the tables the
// same cache-unfriendly way.
std::size_t nextIndex(std::size_t &state, std::size_t count) {
  state = state * 6364136223846793005ull + 1442695040888963407ull;
  return std::size_t(state >> 33) % count;
}

// --- Interning ---------------------------------------------------------------

// The keys of a visiting order over the first `count` names, their texts
// side by side in one buffer in the order they are visited. Both sides read
// their keys from it as a stream, so what each is timed for is its own
// table work, not fetching the key's text from a random place (which costs
// both the same and would pull the ratio towards 1).
struct KeyStream {
  std::string texts;
  std::vector<std::string_view> keys; // a power of two of them
};

const KeyStream &keyStream(std::size_t count, std::size_t visits) {
  static std::map<std::pair<std::size_t, std::size_t>, KeyStream> streams;
  KeyStream &stream = streams[{count, visits}];
  if (!stream.keys.empty())
    return stream;
  const auto &names = benchNames();
  std::vector<std::size_t> order;
  std::size_t seed = 1;
  for (std::size_t i = 0; i < visits; ++i) {
    order.push_back(nextIndex(seed, count));
    stream.texts += names[order.back()];
  }
  const char *at = stream.texts.data();
  for (std::size_t index : order) {
    stream.keys.emplace_back(at, names[index].size());
    at += names[index].size();
  }
  return stream;
}

// std::unordered_set found by a string_view, as the pool is: no std::string
// is made for the key. The hash is std::hash of the text either way.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const noexcept {
    return std::hash<std::string_view>()(text);
  }
};
using TextSet = std::unordered_set<std::string, TextHash, std::equal_to<>>;

// Existing names: every name interned (inserted) first, then looked up in
// the visiting order. `count` names; 1,000 stay in the caches, 1,000,000 do
// not.
void BM_InternExisting(benchmark::State &state) {
  const std::size_t count = std::size_t(state.range(0));
  const auto &names = benchNames();
  const KeyStream &stream = keyStream(count, std::size_t(1) << 20);
  SymbolNamePool pool;
  std::vector<PooledName> keep;
  keep.reserve(count);
  for (std::size_t i = 0; i < count; ++i)
    keep.push_back(pool.intern(names[i]));
  const std::size_t mask = stream.keys.size() - 1;
  std::size_t next = 0;
  for (auto _ : state) {
    PooledName name = pool.intern(stream.keys[next]);
    next = (next + 1) & mask;
    benchmark::DoNotOptimize(name.raw());
  }
}
BENCHMARK(BM_InternExisting)->Arg(1000)->Arg(1000000);

void BM_UnorderedSetFind(benchmark::State &state) {
  const std::size_t count = std::size_t(state.range(0));
  const auto &names = benchNames();
  const KeyStream &stream = keyStream(count, std::size_t(1) << 20);
  TextSet set(names.begin(), names.begin() + std::ptrdiff_t(count));
  const std::size_t mask = stream.keys.size() - 1;
  std::size_t next = 0;
  for (auto _ : state) {
    auto found = set.find(stream.keys[next]);
    next = (next + 1) & mask;
    benchmark::DoNotOptimize(found);
  }
}
BENCHMARK(BM_UnorderedSetFind)->Arg(1000)->Arg(1000000);

// New names: each batch interns the 1,000,000 names into a fresh pool (and
// inserts them into a fresh set); the clean-up is not timed. The pool's
// large blocks ask the system for large pages; with the argument 0 the
// process declines transparent large pages for the run, which shows what
// they are worth.
void BM_InternNew(benchmark::State &state) {
  const auto &names = benchNames();
  const bool largePages = state.range(0) != 0;
  prctl(PR_SET_THP_DISABLE, largePages ? 0 : 1, 0, 0, 0);
  for (auto _ : state) {
    state.PauseTiming();
    auto pool = std::make_unique<SymbolNamePool>();
    state.ResumeTiming();
    for (const auto &name : names) {
      PooledName interned = pool->intern(name);
      benchmark::DoNotOptimize(interned.raw());
    }
    state.PauseTiming();
    pool.reset();
    state.ResumeTiming();
  }
  prctl(PR_SET_THP_DISABLE, 0, 0, 0, 0);
  state.SetItemsProcessed(state.iterations() * std::int64_t(names.size()));
}
BENCHMARK(BM_InternNew)->ArgName("large_pages")->Arg(1)->Arg(0)
    ->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_UnorderedSetInsert(benchmark::State &state) {
  const auto &names = benchNames();
  for (auto _ : state) {
    state.PauseTiming();
    auto set = std::make_unique<std::unordered_set<std::string>>();
    state.ResumeTiming();
    for (const auto &name : names) {
      auto inserted = set->insert(name);
      benchmark::DoNotOptimize(inserted);
    }
    state.PauseTiming();
    set.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * std::int64_t(names.size()));
}
BENCHMARK(BM_UnorderedSetInsert)->Unit(benchmark::kMillisecond)->Iterations(3);

// --- Lookups of Ready symbols ---------------------------------------------------

struct ReadyLibrary {
  std::unique_ptr<JitSession> session;
  LibraryRef library;
  std::vector<PooledName> names;
};

ReadyLibrary &readyLibrary(std::size_t size) {
  static std::map<std::size_t, ReadyLibrary> libraries;
  auto found = libraries.find(size);
  if (found != libraries.end())
    return found->second;
  ReadyLibrary ready;
  ready.session = std::make_unique<JitSession>(
      ProcessControl::create("x86_64-unknown-linux-gnu", 4096));
  ready.library = *ready.session->createLibrary("main");
  ResolvedMap symbols;
  LookupList all;
  for (std::size_t i = 0; i < size; ++i) {
    PooledName name = ready.session->intern(nameOf(i));
    symbols.tryEmplace(name, ResolvedSymbol{0x10000 + i, SymbolFlags(SymbolFlags::Exported)});
    all.add(name);
    ready.names.push_back(std::move(name));
  }
  if (ready.library->defineAbsolute(std::move(symbols)))
    std::abort();
  // One lookup of everything makes every symbol Ready.
  auto result = ready.session->lookup({{ready.library, LibraryMatch::AllSymbols}},
                                      std::move(all));
  if (!result)
    std::abort();
  return libraries.emplace(size, std::move(ready)).first->second;
}

// Names to look up, drawn at random from the library's names in chunks made
// with the clock stopped: the single and the batched lookups take their
// names the same way, from memory read in order, so each side's timed work
// is only its own.
class NameChunks {
public:
  static constexpr std::size_t Chunk = 25600;

  explicit NameChunks(const ReadyLibrary &ready) : ready_(ready) {}

  // The next name, refilling the chunk with the clock stopped when it runs
  // out.
  const PooledName &next(benchmark::State &state) {
    if (position_ == chunk_.size()) {
      state.PauseTiming();
      refill();
      state.ResumeTiming();
    }
    return chunk_[position_++];
  }
  // The same while the clock is stopped already.
  const PooledName &nextStopped() {
    if (position_ == chunk_.size())
      refill();
    return chunk_[position_++];
  }

private:
  void refill() {
    chunk_.clear();
    for (std::size_t i = 0; i < Chunk; ++i)
      chunk_.push_back(ready_.names[nextIndex(seed_, ready_.names.size())]);
    position_ = 0;
  }

  const ReadyLibrary &ready_;
  std::vector<PooledName> chunk_;
  std::size_t position_ = 0;
  std::size_t seed_ = 1;
};

// Objects that timed iterations take one each (and use up), made 256 at a
// time with the clock stopped: stopping the clock once per batch rather than
// once per iteration keeps the timer's own cost out of the figure.
template <class Object> class PreparedBatch {
public:
  template <class Make> Object &take(benchmark::State &state, Make &&make) {
    if (next_ == objects_.size()) {
      state.PauseTiming();
      for (Object &object : objects_)
        make(object);
      next_ = 0;
      state.ResumeTiming();
    }
    return objects_[next_++];
  }

private:
  static constexpr std::size_t Size = 256;
  std::vector<Object> objects_ = std::vector<Object>(Size);
  std::size_t next_ = Size;
};

void BM_LookupOneReady(benchmark::State &state) {
  ReadyLibrary &ready = readyLibrary(std::size_t(state.range(0)));
  SearchOrder order{{ready.library, LibraryMatch::AllSymbols}};
  NameChunks names(ready);
  for (auto _ : state) {
    auto result = ready.session->lookup(order, names.next(state));
    benchmark::DoNotOptimize(result->address);
  }
}
BENCHMARK(BM_LookupOneReady)->RangeMultiplier(10)->Range(10, 1000000);

// The same lookup starting from the text, as dlsym does: interning the name
// (and releasing the handle) is part of the cost.
void BM_LookupOneReadyByText(benchmark::State &state) {
  ReadyLibrary &ready = readyLibrary(std::size_t(state.range(0)));
  const auto &names = benchNames();
  SearchOrder order{{ready.library, LibraryMatch::AllSymbols}};
  std::size_t seed = 1;
  for (auto _ : state) {
    PooledName name =
        ready.session->intern(names[nextIndex(seed, ready.names.size())]);
    auto result = ready.session->lookup(order, name);
    benchmark::DoNotOptimize(result->address);
  }
}
BENCHMARK(BM_LookupOneReadyByText)->RangeMultiplier(10)->Range(10, 1000000);

void BM_LookupHundredReady(benchmark::State &state) {
  ReadyLibrary &ready = readyLibrary(std::size_t(state.range(0)));
  SearchOrder order{{ready.library, LibraryMatch::AllSymbols}};
  NameChunks names(ready);
  // The lookup takes its list, so lists are made ahead.
  PreparedBatch<LookupList> lists;
  for (auto _ : state) {
    LookupList &list = lists.take(state, [&](LookupList &made) {
      made.clear();
      made.reserve(100);
      for (int i = 0; i < 100; ++i)
        made.add(names.nextStopped());
    });
    auto result = ready.session->lookup(order, std::move(list));
    benchmark::DoNotOptimize(result->size());
  }
  state.SetItemsProcessed(state.iterations() * 100);
}
// What a batch's answer costs its caller alone: a map of 100 counted names,
// made with the clock stopped, released. A lookup that answers with the
// names pays this on top of the work single lookups do, which answer with
// addresses only.
void BM_ReleaseHundredResults(benchmark::State &state) {
  ReadyLibrary &ready = readyLibrary(std::size_t(state.range(0)));
  NameChunks names(ready);
  PreparedBatch<ResolvedMap> maps;
  for (auto _ : state) {
    ResolvedMap &map = maps.take(state, [&](ResolvedMap &made) {
      made.reserve(100);
      for (int i = 0; i < 100; ++i)
        made.tryEmplace(names.nextStopped(), ResolvedSymbol{});
    });
    ResolvedMap released = std::move(map);
    benchmark::DoNotOptimize(released.size());
  }
  state.SetItemsProcessed(state.iterations() * 100);
}
BENCHMARK(BM_ReleaseHundredResults)->RangeMultiplier(10)->Range(100, 1000000);

BENCHMARK(BM_LookupHundredReady)->RangeMultiplier(10)->Range(100, 1000000);

// --- dlsym on a library with as many exports --------------------------------------

void *exportLibrary(std::size_t size) {
  static std::map<std::size_t, void *> handles;
  auto found = handles.find(size);
  if (found != handles.end())
    return found->second;
  const char *tmp = std::getenv("TMPDIR");
  std::string base = std::string(tmp ? tmp : "/tmp") + "/vexa-bench-exports-" +
                     std::to_string(size);
  std::string object = base + ".so";
  if (!std::ifstream(object)) {
    {
      std::ofstream assembly(base + ".s");
      assembly << ".data\n";
      for (std::size_t i = 0; i < size; ++i)
        assembly << ".globl " << nameOf(i) << "\n" << nameOf(i) << ": .byte 0\n";
    }
    std::string command = "gcc -shared -nostdlib -o " + object + ".tmp " + base +
                          ".s && mv " + object + ".tmp " + object;
    if (std::system(command.c_str()) != 0) {
      std::fprintf(stderr, "could not build %s\n", object.c_str());
      std::abort();
    }
  }
  void *handle = dlopen(object.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    std::fprintf(stderr, "%s\n", dlerror());
    std::abort();
  }
  return handles.emplace(size, handle).first->second;
}

void BM_DlsymOne(benchmark::State &state) {
  std::size_t size = std::size_t(state.range(0));
  void *handle = exportLibrary(size);
  const auto &names = benchNames();
  std::size_t seed = 1;
  for (auto _ : state) {
    void *address = dlsym(handle, names[nextIndex(seed, size)].c_str());
    benchmark::DoNotOptimize(address);
  }
}
BENCHMARK(BM_DlsymOne)->RangeMultiplier(10)->Range(10, 1000000);

// --- Materializing through lookups -------------------------------------------------

void BM_MaterializeAbsoluteSymbols(benchmark::State &state) {
  constexpr std::size_t Count = 10000;
  for (auto _ : state) {
    state.PauseTiming();
    auto session = std::make_unique<JitSession>(
        ProcessControl::create("x86_64-unknown-linux-gnu", 4096));
    LibraryRef library = *session->createLibrary("main");
    ResolvedMap symbols;
    LookupList names;
    names.reserve(Count);
    for (std::size_t i = 0; i < Count; ++i) {
      PooledName name = session->intern(nameOf(i));
      symbols.tryEmplace(name, ResolvedSymbol{0x1000 + i, SymbolFlags(SymbolFlags::Exported)});
      names.add(std::move(name));
    }
    state.ResumeTiming();
    if (library->defineAbsolute(std::move(symbols)))
      std::abort();
    auto result = session->lookup({{library, LibraryMatch::AllSymbols}}, std::move(names));
    benchmark::DoNotOptimize(result->size());
    state.PauseTiming();
    result = ResolvedMap();
    if (session->closeSession())
      std::abort();
    session.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * std::int64_t(Count));
}
BENCHMARK(BM_MaterializeAbsoluteSymbols)->Unit(benchmark::kMillisecond);

// Each symbol in its own source, looked up one by one.
void BM_MaterializeOneByOne(benchmark::State &state) {
  constexpr std::size_t Count = 10000;
  for (auto _ : state) {
    state.PauseTiming();
    auto session = std::make_unique<JitSession>(
        ProcessControl::create("x86_64-unknown-linux-gnu", 4096));
    LibraryRef library = *session->createLibrary("main");
    std::vector<PooledName> names;
    for (std::size_t i = 0; i < Count; ++i)
      names.push_back(session->intern(nameOf(i)));
    SearchOrder order{{library, LibraryMatch::AllSymbols}};
    state.ResumeTiming();
    for (std::size_t i = 0; i < Count; ++i) {
      ResolvedMap one;
      one.tryEmplace(names[i], ResolvedSymbol{0x1000 + i, SymbolFlags(SymbolFlags::Exported)});
      if (library->defineAbsolute(std::move(one)))
        std::abort();
      auto result = session->lookup(order, names[i]);
      benchmark::DoNotOptimize(result->address);
    }
    state.PauseTiming();
    if (session->closeSession())
      std::abort();
    session.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * std::int64_t(Count));
}
BENCHMARK(BM_MaterializeOneByOne)->Unit(benchmark::kMillisecond);

// --- Dependency tracking ---------------------------------------------------------

// A source that hands its responsibility to the benchmark.
class HeldSource final : public MaterializationSource {
public:
  HeldSource(FlagsMap symbols, std::unique_ptr<MaterializationResponsibility> &slot)
      : MaterializationSource(std::move(symbols)), slot_(slot) {}
  std::string_view sourceName() const override { return "held"; }
  void materialize(std::unique_ptr<MaterializationResponsibility> r) override {
    slot_ = std::move(r);
  }

private:
  void discard(JitLibrary &, const PooledName &) override {}
  std::unique_ptr<MaterializationResponsibility> &slot_;
};

// Two responsibilities of N symbols each, every symbol of one depending on
// every symbol of the other, as two objects that call each other's functions
// do when loaded: one lookup starts both, each records the other's names for
// all its symbols, both are resolved and emitted, and the lookup completes
// when the cycle is Ready. Timed from the definitions to the answer.
void BM_MutualDependencies(benchmark::State &state) {
  const std::size_t count = std::size_t(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    auto session = std::make_unique<JitSession>(
        ProcessControl::create("x86_64-unknown-linux-gnu", 4096));
    LibraryRef library = *session->createLibrary("main");
    FlagsMap flags[2];
    ResolvedMap addresses[2];
    DependencyMap wanted[2]; // the other side's names
    LookupList names;
    names.reserve(2 * count);
    for (std::size_t side = 0; side < 2; ++side)
      for (std::size_t i = 0; i < count; ++i) {
        PooledName name = session->intern(nameOf(side * count + i));
        SymbolFlags exported(SymbolFlags::Exported);
        flags[side].tryEmplace(name, exported);
        addresses[side].tryEmplace(name, ResolvedSymbol{0x1000 + i, exported});
        wanted[1 - side][library].insert(name);
        names.add(std::move(name));
      }
    std::unique_ptr<MaterializationResponsibility> held[2];
    bool answered = false;
    state.ResumeTiming();
    for (std::size_t side = 0; side < 2; ++side)
      if (library->define(std::make_unique<HeldSource>(std::move(flags[side]), held[side])))
        std::abort();
    session->lookupAsync(LookupMode::Static, {{library, LibraryMatch::AllSymbols}},
                         std::move(names), SymbolStage::Ready,
                         [&](ValueOrError<ResolvedMap> result) {
                           answered = bool(result);
                           discardError(result.takeError());
                         });
    for (std::size_t side = 0; side < 2; ++side) {
      if (!held[side] || held[side]->reportResolved(addresses[side]))
        std::abort();
      held[side]->recordDependenciesForAll(wanted[side]);
    }
    for (std::size_t side = 0; side < 2; ++side)
      if (held[side]->reportEmitted())
        std::abort();
    if (!answered)
      std::abort();
    state.PauseTiming();
    held[0].reset();
    held[1].reset();
    if (session->closeSession())
      std::abort();
    session.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * std::int64_t(2 * count));
}
BENCHMARK(BM_MutualDependencies)->Unit(benchmark::kMillisecond)->Arg(200)->Arg(2000);

} // namespace
BENCHMARK_MAIN();
