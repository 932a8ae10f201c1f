// Bounded, seeded mutation of real and hand-made objects: bytes flipped,
// header fields, offsets, sizes and counts overwritten with edge values,
// buffers truncated. Every mutant must open as a view or fail with an error;
// walking a view must neither crash nor read outside the buffer (each mutant
// lives in a heap block of exactly its size, so AddressSanitizer sees the
// first byte past it).

#include "ObjectFixtures.h"
#include "ObjectWalk.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <random>

namespace vexa {
namespace {

using test::Bytes;

Bytes readFixture(const std::string &name) {
  std::ifstream in(std::string(VEXA_OBJECT_FIXTURES) + "/" + name + ".o",
                   std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

Bytes handMadeCoff(bool bigObject) {
  test::CoffFile file;
  file.bigObject = bigObject;
  std::size_t aux = bigObject ? 20 : 18;
  test::CoffSectionSpec text{".text", 0x60500020 | 0x1000000, Bytes(32, 0x90), {}, 0, 0};
  text.relocations = {{3, 0, 0}, {4, 4, 4}, {12, 2, 1}};
  file.sections = {text,
                   {".data$long_name", 0xC0300040, Bytes(8, 1), {{0, 4, 1}}, 0, 0},
                   {".bss", 0xC0300080, {}, {}, 0, 0}};
  file.symbols = {{"file.c", 0, -2, 0, 103, {Bytes(aux, 'f')}},
                  {".text", 0, 1, 0, 3, {Bytes(aux, 0)}},
                  {"function", 0, 1, 0x20, 2, {}},
                  {"weak_alias", 0, 0, 0, 105, {test::weakExternalAux(2, 3)}},
                  {"a_long_external_name", 0, 0, 0, 2, {}},
                  {"common", 12, 0, 0, 2, {}}};
  auto layout = file.build();
  // Make the first section use the extended relocation count.
  if (!bigObject) {
    test::patch(layout.bytes, layout.sectionTable + 32, 0xFFFF, 2);
  }
  return layout.bytes;
}

Bytes handMadeElf(bool is64, bool bigEndian, std::uint16_t machine) {
  test::ElfFile file;
  file.is64 = is64;
  file.bigEndian = bigEndian;
  file.machine = machine;
  Bytes strings = test::stringTableBytes({"f", "$d", "ext", "blob"});
  test::ByteWriter index;
  index.bigEndian = bigEndian;
  for (std::uint32_t entry : {0u, 0u, 1u, 0u, 0u, 0u})
    index.u32(entry);
  file.sections = {
      {".text", 1, 0x6, 0, 0, 0, 16, 0, Bytes(16, 0x90), 0},
      {".data", 1, 0x3, 0x100, 0, 0, 8, 0, Bytes{1, 2, 3, 4}, 0},
      {".bss", 8, 0x3, 0, 0, 0, 4, 0, {}, 64},
      {".rela.text", 4, 0x40, 0, 5, 1, 8, file.relocationSize(true),
       file.relocations({{2, 4, 2, -4}, {8, 3, 1, 0}, {9, 0, 3, 1}}, true), 0},
      {".symtab", 2, 0, 0, 6, 3, 8, file.symbolSize(),
       file.symbols({{0, 0x03, 0, 1, 0, 0},
                     {1, 0x12, 0, 0xFFFF, 5, 8},
                     {3, 0x00, 0, 2, 0, 4},
                     {6, 0x10, 0, 0, 0, 0},
                     {10, 0x11, 2, 0xFFF2, 16, 32}}),
       0},
      {".strtab", 3, 0, 0, 0, 0, 1, 0, strings, 0},
      {".symtab_shndx", 18, 0, 0, 5, 0, 4, 4, index.bytes, 0},
      {".rel.data", 9, 0x40, 0, 5, 2, 8, file.relocationSize(false),
       file.relocations({{0, 2, 1, 0}}, false), 0},
      {".dynamic", 6, 3, 0, 0, 0, 8, is64 ? 16u : 8u, Bytes(is64 ? 32 : 16, 0), 0},
  };
  return file.build().bytes;
}

// Offsets worth corrupting: header fields and the fields of every section
// header, as the format lays them out.
std::vector<std::size_t> interestingOffsets(const Bytes &bytes) {
  std::vector<std::size_t> offsets;
  auto read = [&](std::size_t at, unsigned width, bool big) {
    std::uint64_t v = 0;
    for (unsigned i = 0; i < width && at + i < bytes.size(); ++i)
      v |= std::uint64_t(bytes[at + i]) << (big ? 8 * (width - 1 - i) : 8 * i);
    return v;
  };
  if (bytes.size() >= 64 && bytes[0] == 0x7F && bytes[1] == 'E') {
    bool is64 = bytes[4] == 2, big = bytes[5] == 2;
    for (std::size_t at = 16; at < (is64 ? 64u : 52u); at += 2)
      offsets.push_back(at);
    std::uint64_t shoff = read(is64 ? 40 : 32, is64 ? 8 : 4, big);
    std::uint64_t shnum = read(is64 ? 60 : 48, 2, big);
    std::size_t entry = is64 ? 64 : 40;
    for (std::uint64_t i = 0; i < shnum && shoff + (i + 1) * entry <= bytes.size(); ++i)
      for (std::size_t field = 0; field < entry; field += is64 ? 8 : 4)
        offsets.push_back(std::size_t(shoff + i * entry + field));
  } else if (bytes.size() >= 20) {
    // Images put the file header behind the DOS stub and the signature.
    std::size_t base = 0;
    if (bytes[0] == 'M' && bytes[1] == 'Z' && bytes.size() >= 64) {
      offsets.push_back(60);
      base = std::size_t(read(60, 4, false)) + 4;
    }
    bool bigObject = base == 0 && read(0, 2, false) == 0 && read(2, 2, false) == 0xFFFF;
    std::size_t header = bigObject ? 56 : 20;
    for (std::size_t at = 0; at < header; at += 2)
      offsets.push_back(base + at);
    std::uint64_t optional = bigObject ? 0 : read(base + 16, 2, false);
    for (std::size_t at = 0; at < optional; at += 4)
      offsets.push_back(base + header + at);
    std::uint64_t count = bigObject ? read(44, 4, false) : read(base + 2, 2, false);
    std::size_t table = base + header + optional;
    for (std::uint64_t i = 0; i < count && table + (i + 1) * 40 <= bytes.size(); ++i)
      for (std::size_t field = 8; field < 40; field += 2)
        offsets.push_back(std::size_t(table + i * 40 + field));
    std::uint64_t symbols = bigObject ? read(48, 4, false) : read(base + 8, 4, false);
    for (std::size_t i = 0; i < 64 && symbols + (i + 1) * 18 <= bytes.size(); ++i)
      offsets.push_back(std::size_t(symbols + i * 18 + 12 + (i % 6)));
  }
  return offsets;
}

class Mutator {
public:
  explicit Mutator(std::uint64_t seed) : random_(seed) {}

  std::uint64_t below(std::uint64_t bound) { return bound ? random_() % bound : 0; }

  Bytes mutate(const Bytes &seed, const std::vector<std::size_t> &fields) {
    Bytes bytes = seed;
    unsigned rounds = 1 + unsigned(below(3));
    for (unsigned round = 0; round < rounds && !bytes.empty(); ++round) {
      switch (below(6)) {
      case 0: // flip bits
        for (unsigned n = 1 + unsigned(below(8)); n > 0; --n)
          bytes[below(bytes.size())] ^= std::uint8_t(1u << below(8));
        break;
      case 1: // a random byte anywhere
        bytes[below(bytes.size())] = std::uint8_t(random_());
        break;
      case 2: // an edge value in a header or table field
      case 3:
        if (!fields.empty())
          writeEdge(bytes, fields[below(fields.size())]);
        break;
      case 4: // an edge value anywhere
        writeEdge(bytes, below(bytes.size()));
        break;
      case 5: // truncate, preferably near the start
        bytes.resize(below(2) ? below(bytes.size()) : below(std::min<std::size_t>(bytes.size(), 256)));
        break;
      }
    }
    // An exact-size block: the byte after the buffer is out of bounds.
    return Bytes(bytes.begin(), bytes.end());
  }

private:
  void writeEdge(Bytes &bytes, std::size_t at) {
    static const std::uint64_t edges[] = {
        0, 1, 2, 3, 0x7F, 0x80, 0xFF, 0xFFFF, 0xFFFE, 0xFF00, 0x7FFFFFFF,
        0x80000000, 0xFFFFFFFF, 0xFFFFFFFFFFFFFFFFull, 0x8000000000000000ull, 40, 64,
    };
    std::uint64_t value;
    switch (below(4)) {
    case 0:
      value = bytes.size() - below(4);
      break;
    case 1:
      value = bytes.size() + below(4);
      break;
    default:
      value = edges[below(std::size(edges))];
    }
    unsigned width = 1u << below(4);
    for (unsigned i = 0; i < width && at + i < bytes.size(); ++i)
      bytes[at + i] = std::uint8_t(value >> (8 * (below(2) ? i : width - 1 - i)));
  }

  std::mt19937_64 random_;
};

struct Summary {
  std::size_t mutants = 0;
  std::size_t opened = 0;
  std::size_t walkedSymbols = 0;
  std::size_t walkedRelocations = 0;
  // Answers a view claimed wrongly: none may exist.
  std::size_t wrongSuccesses = 0;
  std::string firstWrongSuccess;
};

void expectNoWrongSuccess(const test::WalkResult &result) {
  EXPECT_TRUE(result.wrongSuccesses.empty()) << result.wrongSuccesses.front();
}

Summary runMutants(const std::vector<Bytes> &seeds, std::size_t count,
                   std::uint64_t seed) {
  Summary summary;
  Mutator mutator(seed);
  std::vector<std::vector<std::size_t>> fields;
  for (const Bytes &s : seeds)
    fields.push_back(interestingOffsets(s));
  for (std::size_t i = 0; i < count; ++i) {
    std::size_t which = i % seeds.size();
    Bytes mutant = mutator.mutate(seeds[which], fields[which]);
    // One mutant in four is also opened without preparing its content.
    test::WalkResult result = test::walkObject(mutant, i % 4 == 0);
    ++summary.mutants;
    summary.opened += result.opened;
    summary.walkedSymbols += result.symbols;
    summary.walkedRelocations += result.relocations;
    if (!result.wrongSuccesses.empty() && summary.wrongSuccesses++ == 0)
      summary.firstWrongSuccess =
          result.wrongSuccesses.front() + " (mutant " + std::to_string(i) + ")";
  }
  return summary;
}

// Enough mutants to reach deep into both readers, few enough for every CI
// build (sanitizers and Wine included). The walk is single-threaded, so the
// thread sanitizer, which slows it most, has nothing to find in it: that
// build runs a quarter of the mutants. Under a user-mode emulator, where
// each mutant costs tens of times more, the environment asks for fewer
// (VEXA_MUTANTS_PER_FORMAT). Each format's run is cut into shards of their
// own seed, so that each test case stays short and the shards run side by
// side.
#if defined(__SANITIZE_THREAD__)
constexpr std::size_t defaultMutantsPerFormat = 12500;
#else
constexpr std::size_t defaultMutantsPerFormat = 50000;
#endif
std::size_t mutantsPerFormatFor(const char *asked) {
  long value = asked ? std::atol(asked) : 0;
  return value > 0 ? std::size_t(value) : defaultMutantsPerFormat;
}
constexpr int shards = 8;
const std::size_t mutantsPerShard =
    mutantsPerFormatFor(std::getenv("VEXA_MUTANTS_PER_FORMAT")) / shards;

class ObjectMutationTest : public ::testing::TestWithParam<int> {};

TEST_P(ObjectMutationTest, CoffMutantsOpenOrFail) {
  std::vector<Bytes> seeds = {
      handMadeCoff(false), handMadeCoff(true),
      test::makeImage(true, {{1, 0x1000, 0x28}, {13, 0x1040, 0x40}, {6, 0x1080, 56},
                             {9, 0x10C0, 40}, {0, 0x1100, 0x20}, {5, 0x1120, 8},
                             {10, 0x1140, 0x40}}),
      test::makeImage(false, {{9, 0x1000, 24}, {13, 0x1020, 16}})};
  for (const char *name : {"coff-x86_64", "coff-bigobj"})
    if (Bytes bytes = readFixture(name); !bytes.empty())
      seeds.push_back(bytes);
  for (const Bytes &seed : seeds) {
    test::WalkResult result = test::walkObject(seed);
    ASSERT_TRUE(result.opened);
    expectNoWrongSuccess(result);
  }
  Summary summary = runMutants(seeds, mutantsPerShard, 0xC0FF + GetParam());
  EXPECT_EQ(summary.mutants, mutantsPerShard);
  EXPECT_EQ(summary.wrongSuccesses, 0u) << summary.firstWrongSuccess;
  // The run must exercise views, not only early failures.
  EXPECT_GT(summary.opened, mutantsPerShard / 4);
  EXPECT_GT(summary.walkedRelocations, mutantsPerShard);
}

TEST_P(ObjectMutationTest, ElfMutantsOpenOrFail) {
  std::vector<Bytes> seeds = {handMadeElf(true, false, 62), handMadeElf(false, true, 40),
                              handMadeElf(false, false, 3), handMadeElf(true, true, 183)};
  for (const char *name : {"x86_64", "x86_64-pic", "i386", "aarch64", "aarch64_be"})
    if (Bytes bytes = readFixture(name); !bytes.empty())
      seeds.push_back(bytes);
  for (const Bytes &seed : seeds) {
    test::WalkResult result = test::walkObject(seed);
    ASSERT_GT(result.symbols, 0u);
    expectNoWrongSuccess(result);
  }
  Summary summary = runMutants(seeds, mutantsPerShard, 0xE1F + GetParam());
  EXPECT_EQ(summary.mutants, mutantsPerShard);
  EXPECT_EQ(summary.wrongSuccesses, 0u) << summary.firstWrongSuccess;
  EXPECT_GT(summary.opened, mutantsPerShard / 4);
  EXPECT_GT(summary.walkedRelocations, mutantsPerShard);
}

INSTANTIATE_TEST_SUITE_P(Shards, ObjectMutationTest, ::testing::Range(0, shards));

TEST(ObjectTruncationTest, EveryTruncationOfTheSeeds) {
  // Truncated at every length, not only the sampled ones: each header
  // boundary is among them.
  std::vector<Bytes> seeds = {handMadeCoff(false), handMadeCoff(true),
                              test::makeImage(true, {{1, 0x1000, 0x28}, {9, 0x1040, 40}}),
                              handMadeElf(true, false, 62), handMadeElf(false, true, 40)};
  for (const Bytes &seed : seeds)
    for (std::size_t size = 0; size <= seed.size(); ++size) {
      Bytes cut(seed.begin(), seed.begin() + std::ptrdiff_t(size));
      expectNoWrongSuccess(test::walkObject(cut));
    }
}

} // namespace
} // namespace vexa
