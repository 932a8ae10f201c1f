// ELF i386 loading on hand-made objects: addends read from the places, GOT
// references with and without a base register, the 32-bit address checks
// and the failures of malformed input. The objects are loaded and
// relocated but never run, so this runs on every platform. (The arithmetic
// of every type is compared with GNU ld's in ElfLinkedBytesTest.)
#include "HandMadeElf.h"
#include "LoaderTestSupport.h"

#include "loader/SectionMemoryManager.h"

#include <cstring>
#include <vector>

namespace vexa {
namespace {

using namespace test;

enum : std::uint32_t {
  R_NONE = 0,
  R_32 = 1,
  R_PC32 = 2,
  R_GOT32 = 3,
  R_PLT32 = 4,
  R_GOTOFF = 9,
  R_GOTPC = 10,
  R_TLS_LE = 17,
  R_16 = 20,
  R_PC16 = 21,
  R_8 = 22,
  R_PC8 = 23,
  R_GOT32X = 43,
};

struct Load : SectionLoad {
  using SectionLoad::SectionLoad;
  std::uint32_t word(std::string_view name, std::uint64_t offset) {
    Bytes b = bytes(name, offset, 4);
    return std::uint32_t(b[0]) | std::uint32_t(b[1]) << 8 | std::uint32_t(b[2]) << 16 |
           std::uint32_t(b[3]) << 24;
  }
};

Bytes littleWords(std::initializer_list<std::uint32_t> words) {
  Bytes bytes;
  for (std::uint32_t word : words)
    for (unsigned i = 0; i < 4; ++i)
      bytes.push_back(std::uint8_t(word >> (8 * i)));
  return bytes;
}

// ".text" whose places hold `text`, ".data" of 16 bytes with "data_symbol"
// at 8, the external "ext"; symbols 1 (.data section), 2 (data_symbol),
// 3 (ext).
Bytes textAndData(std::vector<HandRelocation> relocations, Bytes text) {
  return buildElf({{".text", 1, SHF_ALLOC | SHF_EXEC, std::move(text), 16, 0, relocations},
                   {".data", 1, SHF_ALLOC | SHF_WRITE, Bytes(16, 0xAB), 8}},
                  {{"", localSection, 2},
                   {"data_symbol", globalObject, 2, 8, 4},
                   {"ext", globalNoType, 0}},
                  elfI386);
}

TEST(ElfI386Arithmetic, AddendsComeFromThePlace) {
  // S + A and S + A - P with A = -4, 12 and 0x100 in the places.
  Load load(textAndData({{0, 3, R_32, 0}, {4, 3, R_PC32, 0}, {8, 2, R_32, 0},
                         {12, 1, R_PLT32, 0}, {16, 3, R_NONE, 0}},
                        littleWords({0xFFFFFFFC, 12, 0x100, 0xFFFFFFFC, 0x55555555})));
  ASSERT_EQ(load.load(), "");
  load.resolver.table["ext"] = 0x00400000;
  ASSERT_EQ(load.resolve(), "");
  std::uint64_t text = load.address(".text");
  std::uint64_t data = load.address(".data");
  EXPECT_EQ(load.word(".text", 0), 0x00400000u - 4);
  EXPECT_EQ(load.word(".text", 4), std::uint32_t(0x00400000 + 12 - (text + 4)));
  EXPECT_EQ(load.word(".text", 8), std::uint32_t(load.symbol("data_symbol") + 0x100));
  EXPECT_EQ(load.word(".text", 12), std::uint32_t(data - 4 - (text + 12)));
  EXPECT_EQ(load.word(".text", 16), 0x55555555u); // NONE writes nothing
}

TEST(ElfI386Got, BaseRelativeAndAbsoluteReferencesShareOneEntry) {
  // addl $_GLOBAL_OFFSET_TABLE_+2, %ebx (GOTPC), then ext through the GOT
  // from a base register (8B 83: mod 10) and absolutely (8B 15: mod 00,
  // r/m 101), and data_symbol's offset from the GOT (GOTOFF).
  Bytes code = {0x81, 0xC3, 2, 0, 0, 0,            // GOTPC at 2, A = 2
                0x8B, 0x83, 0, 0, 0, 0,            // GOT32X at 8
                0x8B, 0x15, 0, 0, 0, 0,            // GOT32X at 14, absolute
                0x8D, 0x83, 4, 0, 0, 0,            // GOTOFF at 20, A = 4
                0x8B, 0x83, 0, 0, 0, 0,            // GOT32 at 26
                0x8B, 0x83, 0, 0, 0, 0};           // GOT32X at 32 for data_symbol
  Bytes object = buildElf(
      {{".text", 1, SHF_ALLOC | SHF_EXEC, code, 16, 0,
        {{2, 4, R_GOTPC, 0}, {8, 3, R_GOT32X, 0}, {14, 3, R_GOT32X, 0},
         {20, 2, R_GOTOFF, 0}, {26, 3, R_GOT32, 0}, {32, 2, R_GOT32X, 0}}},
       {".data", 1, SHF_ALLOC | SHF_WRITE, Bytes(16, 0xAB), 8}},
      {{"", localSection, 2},
       {"data_symbol", globalObject, 2, 8, 4},
       {"ext", globalNoType, 0},
       {"_GLOBAL_OFFSET_TABLE_", globalNoType, 0}},
      elfI386);
  Load load(object);
  ASSERT_EQ(load.load(), "");
  // The GOT base is never looked up as a name.
  EXPECT_EQ(load.impl().externalNames(), (LoaderNameSet{"ext"}));
  load.resolver.table["ext"] = 0x00401000;
  ASSERT_EQ(load.resolve(), "");

  std::uint64_t text = load.address(".text");
  std::uint64_t got = load.address(".got");
  ASSERT_EQ(load.section(".got").size, 2u * 4);
  EXPECT_EQ(load.word(".text", 2), std::uint32_t(got + 2 - (text + 2)));
  std::uint32_t entry = load.word(".text", 8);
  EXPECT_EQ(load.word(".text", 14), std::uint32_t(got + entry));
  EXPECT_EQ(load.word(".text", 26), entry);
  EXPECT_EQ(load.word(".got", entry), 0x00401000u);
  EXPECT_EQ(load.word(".text", 20), std::uint32_t(load.symbol("data_symbol") + 4 - got));
  std::uint32_t dataEntry = load.word(".text", 32);
  EXPECT_NE(dataEntry, entry);
  EXPECT_EQ(load.word(".got", dataEntry), std::uint32_t(load.symbol("data_symbol")));
}

TEST(ElfI386Arithmetic, NarrowFieldsAndAddressesBeyond4GiB) {
  struct Case {
    const char *what;
    std::uint32_t type;
    std::uint64_t value; // of "ext"
    std::string failure; // "" when it fits
  };
  const Case cases[] = {
      {"absolute word", R_32, 0xFFFFFFFF, ""},
      {"absolute word beyond 4 GiB", R_32, 0x100000000,
       "relocation R_386_32 at offset 0x0 of section '.text': value 0x100000000 does not fit "
       "in 32 bits against symbol 'ext'"},
      {"pc-relative to an address beyond 4 GiB", R_PC32, 0x123456789A00,
       "relocation R_386_PC32 at offset 0x0 of section '.text': value 0x123456789a00 does "
       "not fit in 32 bits against symbol 'ext'"},
      {"16-bit word", R_16, 0xFFFF, ""},
      {"16-bit word too large", R_16, 0x10000,
       "relocation R_386_16 at offset 0x0 of section '.text': value 0x10000 does not fit in "
       "16 bits against symbol 'ext'"},
      {"8-bit word too large", R_8, 0x1FF,
       "relocation R_386_8 at offset 0x0 of section '.text': value 0x1ff does not fit in 8 "
       "bits against symbol 'ext'"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Load load(textAndData({{0, 3, c.type, 0}}, Bytes(8, 0)));
    ASSERT_EQ(load.load(), "");
    load.resolver.table["ext"] = c.value;
    EXPECT_EQ(load.resolve(), c.failure);
  }
}

#ifndef _WIN32
TEST(ElfI386Arithmetic, PcRelativeFieldsReachTheWholeAddressSpace) {
  // From 0x10000000 to 0xF0000000 and back: more than 2 GiB apart, which a
  // 32-bit displacement still reaches modulo 2^32, as the processor adds.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> placements = {{0x10000000, 0xF0000000}};
#if !defined(__SANITIZE_ADDRESS__) || !defined(__x86_64__)
  // AddressSanitizer keeps the addresses from 2 GiB to far beyond 4 GiB to
  // itself on x86-64, so code cannot be placed that high there.
  placements.emplace_back(0xF0000000, 0x10000000);
#endif
  for (auto [text, target] : placements) {
    FixedAddressMemory memory;
    memory.addresses = {{".text", text}, {".data", text + 0x10000}};
    RelocatedObject load(textAndData({{0, 3, R_PC32, 0}}, littleWords({0xFFFFFFFC, 0})),
                         memory);
    ASSERT_EQ(load.load(), "");
    load.resolver.table["ext"] = target;
    ASSERT_EQ(load.resolve(), "");
    Bytes field = load.bytes(".text", 0, 4);
    std::uint32_t written;
    std::memcpy(&written, field.data(), 4);
    EXPECT_EQ(written, std::uint32_t(target - 4 - text));
  }
}
#endif

TEST(ElfI386Malformed, FailWithAClearMessage) {
  struct Case {
    const char *what;
    std::vector<HandSection> sections;
    std::string failure;
  };
  const Case cases[] = {
      {"addend read past the section end",
       {{".text", 1, SHF_ALLOC | SHF_EXEC, Bytes(8), 4, 0, {{6, 1, R_PC32, 0}}}},
       "relocation R_386_PC32 at offset 0x6 of section '.text' lies outside the section "
       "(0x8 bytes)\n"},
      {"offset near 2^32",
       {{".text", 1, SHF_ALLOC | SHF_EXEC, Bytes(8), 4, 0, {{0xFFFFFFFE, 1, R_32, 0}}}},
       "relocation R_386_32 at offset 0xfffffffe of section '.text' lies outside the section "
       "(0x8 bytes)\n"},
      {"GOT reference whose instruction lies before the section",
       {{".text", 1, SHF_ALLOC | SHF_EXEC, Bytes(8), 4, 0, {{8, 1, R_GOT32X, 0}}}},
       "relocation R_386_GOT32X at offset 0x8 of section '.text' lies outside the section "
       "(0x8 bytes)\n"},
      {"relocation in a zero-fill section",
       {{".bss", 8, SHF_ALLOC | SHF_WRITE, {}, 4, 64, {{0, 1, R_32, 0}}}},
       "relocation R_386_32 at offset 0x0 of section '.bss' patches a section without "
       "contents\n"},
      {"thread-local data",
       {{".tbss", 8, SHF_ALLOC | SHF_WRITE | SHF_TLS, {}, 4, 16}},
       "allocation of TLS not implemented\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Load load(buildElf(c.sections, {{"defined", globalObject, 1, 0, 4}}, elfI386));
    EXPECT_EQ(load.load(), c.failure);
  }
}

TEST(ElfI386Malformed, UnknownTypesFailOnlyWhereTheyWouldBeApplied) {
  // 200 is no i386 type; TLS_LE is one this loader does not apply.
  for (std::uint32_t type : {200u, std::uint32_t(R_TLS_LE)}) {
    SCOPED_TRACE(type);
    Load loaded(buildElf({{".text", 1, SHF_ALLOC | SHF_EXEC, Bytes(16), 4, 0,
                           {{0, 1, type, 0}}}},
                         {{"f", globalFunction, 1}}, elfI386));
    ASSERT_EQ(loaded.load(), "");
    EXPECT_EQ(loaded.resolve(), "Relocation type not implemented yet!");

    Load debug(buildElf({{".text", 1, SHF_ALLOC | SHF_EXEC, Bytes(16)},
                         {".debug_info", 1, 0, Bytes(16), 1, 0, {{0, 1, type, 0}}}},
                        {{"f", globalFunction, 1}}, elfI386));
    ASSERT_TRUE(debug.loadAndResolve());
    EXPECT_EQ(debug.section(".debug_info").hostAddress, nullptr);
  }
}

TEST(ElfI386Malformed, NothingIsWrittenIntoSectionsThatWereNotLoaded) {
  // GOT references in a debug section allocate no GOT and patch nothing.
  Load load(buildElf({{".text", 1, SHF_ALLOC | SHF_EXEC, Bytes(16)},
                      {".debug_info", 1, 0, Bytes(16, 0x8B), 1, 0,
                       {{2, 1, R_GOTPC, 0}, {8, 1, R_GOT32X, 0}, {12, 1, R_GOTOFF, 0}}}},
                     {{"ext", globalObject, 0}}, elfI386));
  ASSERT_EQ(load.load(), "");
  EXPECT_EQ(load.find(".got"), nullptr);
  EXPECT_EQ(load.section(".debug_info").hostAddress, nullptr);
  load.resolver.table["ext"] = 0x1000;
  EXPECT_EQ(load.resolve(), "");
}

} // namespace
} // namespace vexa
