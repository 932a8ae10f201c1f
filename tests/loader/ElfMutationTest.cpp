// Bounded, seeded mutation of real GCC objects and hand-made ones: every
// mutant the object reader accepts is also loaded, resolved and finalized
// (never run) and its memory freed. Each mutant lives in a heap block of
// exactly its size, so the sanitizer builds see any read past it; a load
// must end in success or a clear failure, never a crash, a hang or a write
// outside the loader's own memory.
#include "HandMadeElf.h"
#include "LoaderTestSupport.h"

#include "loader/SectionMemoryManager.h"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <random>

namespace vexa {
namespace {

using namespace test;

// Pages through the system, but never a block larger than a mutant could
// sensibly need, so that a mutated size costs a refusal, not gigabytes.
class BoundedMapper final : public PageMapper {
public:
  PageBlock mapPages(PoolKind kind, std::size_t size, const PageBlock *nearBlock,
                     std::uint32_t flags, ErrorCode &error) override {
    if (size > (std::size_t(64) << 20)) {
      error = genericCode(ENOMEM);
      return PageBlock();
    }
    return systemPageMapper().mapPages(kind, size, nearBlock, flags, error);
  }
  ErrorCode protectMappedPages(const PageBlock &block, std::uint32_t flags) override {
    return systemPageMapper().protectMappedPages(block, flags);
  }
  ErrorCode unmapPages(PageBlock &block) override {
    return systemPageMapper().unmapPages(block);
  }
};

// Mutated unwind data must never reach the process's unwinder.
class NoFramesManager final : public SectionMemoryManager {
public:
  using SectionMemoryManager::SectionMemoryManager;
  void registerUnwindFrames(std::uint8_t *, std::uint64_t, std::uint64_t) override {}
};

// Answers every name with an address in this process's data.
class AnyNameResolver final : public LoaderSymbolResolver {
public:
  void lookupNames(const LoaderNameSet &names, LookupContinuation done) override {
    LoaderSymbolMap answer;
    for (const std::string &name : names)
      answer.emplace(name, ResolvedSymbol{std::uint64_t(std::uintptr_t(&target_[name.size() % 64])),
                                          SymbolFlags(SymbolFlags::Exported)});
    done(std::move(answer));
  }
  ValueOrError<LoaderNameSet> ownedSubset(const LoaderNameSet &names) override { return names; }

private:
  static inline std::uint64_t target_[64];
};

struct Outcome {
  bool opened = false;
  bool loaded = false;
  std::string failure;
};

Outcome loadMutant(const Bytes &bytes) {
  // An exact-size copy: the byte after it is out of bounds.
  std::unique_ptr<std::uint8_t[]> exact(new std::uint8_t[std::max<std::size_t>(bytes.size(), 1)]);
  std::copy(bytes.begin(), bytes.end(), exact.get());
  Outcome outcome;
  ValueOrError<std::unique_ptr<ObjectView>> view =
      openObjectView(BufferRef(exact.get(), bytes.size(), "mutant"));
  if (!view) {
    discardError(view.takeError());
    return outcome;
  }
  outcome.opened = true;
  BoundedMapper mapper;
  NoFramesManager memory(&mapper);
  AnyNameResolver resolver;
  OwnedObject object;
  object.view = std::move(*view);
  int finished = 0;
  linkObjectIntoProcess(std::move(object), memory, resolver, false, nullptr,
                        [&](OwnedObject, std::unique_ptr<LoadedObjectRecord>, ErrorValue error) {
                          ++finished;
                          outcome.loaded = !error;
                          if (error)
                            outcome.failure = describeError(std::move(error));
                        });
  EXPECT_EQ(finished, 1);
  if (!outcome.loaded) {
    EXPECT_FALSE(outcome.failure.empty());
  }
  return outcome;
}

// The fields a mutation is most likely to make interesting: the file
// header, every section header and the relocation records.
std::vector<std::size_t> fieldsOf(const Bytes &bytes) {
  std::vector<std::size_t> fields;
  auto read = [&](std::size_t at, unsigned width) {
    std::uint64_t value = 0;
    for (unsigned i = 0; i < width && at + i < bytes.size(); ++i)
      value |= std::uint64_t(bytes[at + i]) << (8 * i);
    return value;
  };
  for (std::size_t at = 16; at < 64; at += 2)
    fields.push_back(at);
  std::uint64_t table = read(40, 8);
  std::uint64_t count = read(60, 2);
  for (std::uint64_t i = 0; i < count && table + (i + 1) * 64 <= bytes.size(); ++i) {
    std::size_t header = std::size_t(table + i * 64);
    for (std::size_t field = 0; field < 64; field += 8)
      fields.push_back(header + field);
    // Relocation records (SHT_RELA): offset, info and addend.
    if (read(header + 4, 4) == 4) {
      std::uint64_t offset = read(header + 24, 8);
      std::uint64_t size = read(header + 32, 8);
      for (std::uint64_t at = offset; at + 24 <= offset + size && at + 24 <= bytes.size(); at += 24)
        for (std::size_t field : {0, 8, 12, 16})
          fields.push_back(std::size_t(at + field));
    }
  }
  return fields;
}

Bytes mutate(std::mt19937_64 &random, const Bytes &seed, const std::vector<std::size_t> &fields) {
  static const std::uint64_t edges[] = {0, 1, 2, 4, 8, 16, 0x7F, 0x80, 0xFF, 0xFFFF,
                                        0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, 0xFFFFFFFFFFFFFFFFull,
                                        0x8000000000000000ull, 0x10000000000ull};
  auto below = [&](std::uint64_t bound) { return bound ? random() % bound : 0; };
  Bytes bytes = seed;
  for (unsigned round = 0, rounds = 1 + unsigned(below(3)); round < rounds; ++round) {
    switch (below(5)) {
    case 0:
      for (unsigned n = 1 + unsigned(below(8)); n > 0 && !bytes.empty(); --n)
        bytes[below(bytes.size())] ^= std::uint8_t(1u << below(8));
      break;
    case 1:
    case 2: {
      // An edge value, a nearby value or the file size in a field.
      std::size_t at = fields[below(fields.size())];
      std::uint64_t value = below(3) == 0 ? bytes.size() + below(16) - 8 : edges[below(std::size(edges))];
      if (below(4) == 0)
        value = 0;
      unsigned width = 1u << below(4);
      for (unsigned i = 0; i < width && at + i < bytes.size(); ++i)
        bytes[at + i] = std::uint8_t(value >> (8 * i));
      break;
    }
    case 3: {
      // A relocation type from the interesting range.
      std::size_t at = fields[below(fields.size())];
      if (at < bytes.size())
        bytes[at] = std::uint8_t(below(44));
      break;
    }
    case 4:
      if (below(8) == 0)
        bytes.resize(below(bytes.size()));
      break;
    }
  }
  return bytes;
}

std::vector<Bytes> seeds() {
  std::vector<Bytes> list;
  // The flag sets every architecture has, and some of its own.
  std::vector<const char *> paths = {"o2/basic", "o2-sections/exceptions", "fpic/libc_data",
                                     "o0-nopic/basic", "o2/tls"};
#if defined(__x86_64__)
  paths.insert(paths.end(), {"fpic-large/exceptions", "noplt-sections/basic"});
#elif defined(__i386__)
  paths.insert(paths.end(), {"noplt-sections/basic"});
#elif defined(__aarch64__)
  paths.insert(paths.end(), {"large/exceptions", "large-sections/basic"});
#endif
  for (const char *path : paths) {
    Bytes bytes = readBytes(std::string(VEXA_LOADER_FIXTURES) + "/" + path + ".o");
    EXPECT_FALSE(bytes.empty()) << path;
    if (!bytes.empty())
      list.push_back(std::move(bytes));
  }
  // A small object dense in the relocations the real ones lack.
  list.push_back(buildElf(
      {{".text", 1, SHF_ALLOC | SHF_EXEC,
        {0x66, 0x48, 0x8D, 0x3D, 0, 0, 0, 0, 0x66, 0x66, 0x48, 0xE8, 0, 0, 0, 0,
         0x64, 0x48, 0x8B, 0x04, 0x25, 0, 0, 0, 0, 0x48, 0x03, 0x05, 0, 0, 0, 0},
        16, 0,
        {{4, 1, 19, -4}, {12, 2, 4, -4}, {28, 1, 22, -4}, {0, 3, 27, 0}, {8, 3, 25, 0},
         {16, 3, 29, 0}, {20, 3, 16, 0}}},
       {".data", 1, SHF_ALLOC | SHF_WRITE, Bytes(32), 8, 0, {{0, 3, 1, 0}, {8, 4, 10, 0}}},
       {".bss", 8, SHF_ALLOC | SHF_WRITE, {}, 16, 64}},
      {{"tls_var", 0x16, 0}, {"__tls_get_addr", globalFunction, 0},
       {"d", globalObject, 2, 0, 8}, {"c", globalCommon, SHN_COMMON, 8, 24}}));
  return list;
}

TEST(ElfMutation, AcceptedMutantsLoadOrFailClearly) {
  std::vector<Bytes> inputs = seeds();
  ASSERT_FALSE(inputs.empty());
  for (const Bytes &input : inputs) {
    Outcome outcome = loadMutant(input);
    ASSERT_TRUE(outcome.opened);
  }
  std::vector<std::vector<std::size_t>> fields;
  for (const Bytes &input : inputs)
    fields.push_back(fieldsOf(input));
  std::mt19937_64 random(0x10AD);
  // Enough to reach the loader's failure paths from many directions, few
  // enough for the sanitizer builds. Under ThreadSanitizer (which finds
  // nothing in this single-threaded run, and makes every mapping slow) a
  // short run only keeps the test alive. Under a user-mode emulator, where
  // each mutant costs tens of times more, the environment asks for fewer
  // (VEXA_LOADER_MUTANTS).
#if defined(__SANITIZE_THREAD__)
  std::size_t mutants = 800;
#else
  std::size_t mutants = 8000;
#endif
  if (const char *asked = std::getenv("VEXA_LOADER_MUTANTS"); asked && std::atol(asked) > 0)
    mutants = std::size_t(std::atol(asked));
  std::size_t opened = 0, loaded = 0;
  for (std::size_t i = 0; i < mutants; ++i) {
    std::size_t which = i % inputs.size();
    Outcome outcome = loadMutant(mutate(random, inputs[which], fields[which]));
    opened += outcome.opened;
    loaded += outcome.loaded;
  }
  // The run must reach the loader often, and loads must both succeed and
  // fail.
  EXPECT_GT(opened, mutants / 4);
  EXPECT_GT(loaded, mutants / 20);
  EXPECT_LT(loaded, opened);
}

} // namespace
} // namespace vexa
