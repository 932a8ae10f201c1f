// ELF AArch64 loading on hand-made objects of both byte orders: branch
// stubs, shared GOT entries, the fields every narrowing relocation must fit,
// and the failures of malformed input. The objects are loaded and relocated
// but never run, so this runs on every platform. (The arithmetic of every
// type is compared with GNU ld's in ElfLinkedBytesTest.)
#include "HandMadeElf.h"
#include "LoaderTestSupport.h"

#include "loader/SectionMemoryManager.h"

namespace vexa {
namespace {

using namespace test;

enum : std::uint32_t {
  R_NONE = 0,
  R_NONE_ALT = 256,
  R_ABS64 = 257,
  R_ABS32 = 258,
  R_ABS16 = 259,
  R_PREL32 = 261,
  R_MOVW_UABS_G0 = 263,
  R_MOVW_UABS_G1 = 265,
  R_MOVW_UABS_G2 = 267,
  R_LD_PREL_LO19 = 273,
  R_ADR_PREL_LO21 = 274,
  R_ADR_PREL_PG_HI21 = 275,
  R_LDST8 = 278,
  R_TSTBR14 = 279,
  R_CONDBR19 = 280,
  R_JUMP26 = 282,
  R_CALL26 = 283,
  R_LDST16 = 284,
  R_LDST32 = 285,
  R_LDST64 = 286,
  R_LDST128 = 299,
  R_ADR_GOT_PAGE = 311,
  R_LD64_GOT_LO12_NC = 312,
  R_PLT32 = 314,
};

// Instruction words with zero fields.
constexpr std::uint32_t bl = 0x94000000, b = 0x14000000, adrp = 0x90000000,
                        ldrX = 0xF9400000, ldrQ = 0x3DC00000, beq = 0x54000000,
                        tbz = 0x36180000, ldrLiteral = 0x58000000, adr = 0x10000000,
                        movz = 0xD2800000, nop = 0xD503201F;

// Instructions are little-endian in both byte orders.
Bytes code(std::initializer_list<std::uint32_t> words) {
  Bytes bytes;
  for (std::uint32_t word : words)
    for (unsigned i = 0; i < 4; ++i)
      bytes.push_back(std::uint8_t(word >> (8 * i)));
  return bytes;
}

std::uint32_t wordAt(RelocatedObject &load, std::string_view section, std::uint64_t offset) {
  Bytes bytes = load.bytes(section, offset, 4);
  return std::uint32_t(bytes[0]) | std::uint32_t(bytes[1]) << 8 |
         std::uint32_t(bytes[2]) << 16 | std::uint32_t(bytes[3]) << 24;
}

// A data word in the object's byte order.
std::uint64_t dataAt(RelocatedObject &load, std::string_view section, std::uint64_t offset,
                     unsigned width, bool bigEndian) {
  Bytes bytes = load.bytes(section, offset, width);
  std::uint64_t value = 0;
  for (unsigned i = 0; i < width; ++i)
    value |= std::uint64_t(bytes[i]) << (8 * (bigEndian ? width - 1 - i : i));
  return value;
}

using Load = SectionLoad;

// The same without stubs: calls must reach their targets directly.
struct NoStubsLoad : private SectionMemoryManager, public RelocatedObject {
  explicit NoStubsLoad(Bytes bytes) : RelocatedObject(std::move(bytes), *this) {}
  bool allowsStubs() const override { return false; }
};

class ElfAArch64 : public testing::TestWithParam<bool> {
protected:
  bool bigEndian() const { return GetParam(); }
  ElfShape shape() const { return bigEndian() ? elfAArch64Be : elfAArch64; }
};

TEST_P(ElfAArch64, ExternalCallsGoThroughOneStubPerTargetAndSection) {
  // Two calls and a jump to "ext" from .text, one call from .text.two.
  Bytes object = buildElf(
      {{".text", 1, SHF_ALLOC | SHF_EXEC, code({bl, bl, b}), 4, 0,
        {{0, 1, R_CALL26, 0}, {4, 1, R_CALL26, 0}, {8, 1, R_JUMP26, 0}}},
       {".text.two", 1, SHF_ALLOC | SHF_EXEC, code({bl}), 4, 0, {{0, 1, R_CALL26, 0}}}},
      {{"ext", globalFunction, 0}}, shape());
  Load load(object);
  ASSERT_EQ(load.load(), "");
  load.resolver.table["ext"] = 0xFEDCBA9876543210;
  ASSERT_EQ(load.resolve(), "");

  // The stub follows the 12 bytes of code: movz/movk x16 with the four
  // pieces of the address, then br x16.
  const std::uint32_t stub[] = {0xD2E00010 | 0xFEDC << 5, 0xF2C00010 | 0xBA98 << 5,
                                0xF2A00010 | 0x7654 << 5, 0xF2800010 | 0x3210 << 5,
                                0xD61F0200};
  for (unsigned i = 0; i < 5; ++i) {
    EXPECT_EQ(wordAt(load, ".text", 12 + 4 * i), stub[i]) << i;
    EXPECT_EQ(wordAt(load, ".text.two", 4 + 4 * i), stub[i]) << i;
  }
  EXPECT_EQ(wordAt(load, ".text", 0), bl | 3);
  EXPECT_EQ(wordAt(load, ".text", 4), bl | 2);
  EXPECT_EQ(wordAt(load, ".text", 8), b | 1);
  EXPECT_EQ(wordAt(load, ".text.two", 0), bl | 1);
  EXPECT_EQ(load.section(".text").stubOffset, 12u + 20);
}

TEST_P(ElfAArch64, GotEntriesAreSharedByTargetAndAddend) {
  // adrp/ldr pairs: two for "ext", one for "ext" + 8, one for a symbol of
  // the object.
  Bytes object = buildElf(
      {{".text", 1, SHF_ALLOC | SHF_EXEC, code({adrp, ldrX, adrp, ldrX, adrp, ldrX, adrp, ldrX}),
        4, 0,
        {{0, 1, R_ADR_GOT_PAGE, 0}, {4, 1, R_LD64_GOT_LO12_NC, 0},
         {8, 1, R_ADR_GOT_PAGE, 0}, {12, 1, R_LD64_GOT_LO12_NC, 0},
         {16, 1, R_ADR_GOT_PAGE, 8}, {20, 1, R_LD64_GOT_LO12_NC, 8},
         {24, 2, R_ADR_GOT_PAGE, 0}, {28, 2, R_LD64_GOT_LO12_NC, 0}}},
       {".data", 1, SHF_ALLOC | SHF_WRITE, Bytes(16), 8}},
      {{"ext", globalObject, 0}, {"local_data", globalObject, 2, 8, 4}}, shape());
  Load load(object);
  ASSERT_EQ(load.load(), "");
  load.resolver.table["ext"] = 0x123456789A00;
  ASSERT_EQ(load.resolve(), "");

  ASSERT_EQ(load.section(".got").size, 3u * 8);
  std::uint64_t text = load.address(".text");
  std::uint64_t got = load.address(".got");
  auto entryOf = [&](std::uint64_t at) {
    std::uint32_t page = wordAt(load, ".text", at);
    std::uint64_t immediate = ((page >> 29) & 3) | (((page >> 5) & 0x7FFFF) << 2);
    std::uint64_t base = ((text + at) & ~std::uint64_t(0xFFF)) +
                         std::uint64_t(std::int64_t(immediate << 43) >> 31);
    return base + ((wordAt(load, ".text", at + 4) >> 10) & 0xFFF) * 8;
  };
  EXPECT_EQ(entryOf(0), entryOf(8));
  EXPECT_NE(entryOf(0), entryOf(16));
  // The entries hold the targets with their addends, in the object's order.
  EXPECT_EQ(dataAt(load, ".got", entryOf(0) - got, 8, bigEndian()), 0x123456789A00u);
  EXPECT_EQ(dataAt(load, ".got", entryOf(16) - got, 8, bigEndian()), 0x123456789A08u);
  EXPECT_EQ(dataAt(load, ".got", entryOf(24) - got, 8, bigEndian()), load.symbol("local_data"));
}

TEST_P(ElfAArch64, DataWordsFollowTheObjectsByteOrder) {
  Bytes object = buildElf(
      {{".data", 1, SHF_ALLOC | SHF_WRITE, Bytes(16), 8, 0,
        {{0, 1, R_ABS64, 0x10}, {8, 1, R_ABS32, 4}, {12, 1, R_ABS16, 0}}}},
      {{"ext", globalObject, 0}}, shape());
  Load load(object);
  ASSERT_EQ(load.load(), "");
  load.resolver.table["ext"] = 0x1234;
  ASSERT_EQ(load.resolve(), "");
  Bytes expected = bigEndian() ? Bytes{0, 0, 0, 0, 0, 0, 0x12, 0x44, 0, 0, 0x12, 0x38, 0x12, 0x34}
                               : Bytes{0x44, 0x12, 0, 0, 0, 0, 0, 0, 0x38, 0x12, 0, 0, 0x34, 0x12};
  EXPECT_EQ(load.bytes(".data", 0, 14), expected);
}

INSTANTIATE_TEST_SUITE_P(ByteOrders, ElfAArch64, testing::Bool(),
                         [](const testing::TestParamInfo<bool> &info) {
                           return std::string(info.param ? "BigEndian" : "LittleEndian");
                         });

TEST(ElfAArch64Arithmetic, NarrowFieldsFailWhenTheValueDoesNotFit) {
  // P is the place (the start of .text); each value is relative to it or
  // absolute.
  struct Case {
    const char *what;
    std::uint32_t instruction;
    std::uint32_t type;
    bool relative;       // the value below is P + value
    std::int64_t value;  // of "ext"
    std::string failure; // after "relocation <type> at offset 0x0 of section '.text': "
  };
  const Case cases[] = {
      {"call at the end of its reach", bl, R_CALL26, true, 0x7FFFFFC, ""},
      {"call beyond it", bl, R_CALL26, true, 0x8000000,
       "value 0x8000000 does not fit in 28 bits"},
      {"jump backwards beyond it", b, R_JUMP26, true, -0x8000004,
       "value -0x8000004 does not fit in 28 bits"},
      {"call to an odd address", bl, R_CALL26, true, 6,
       "target 0x6 away is not a multiple of 4"},
      {"conditional branch", beq, R_CONDBR19, true, 0x100000,
       "value 0x100000 does not fit in 21 bits"},
      {"test and branch", tbz, R_TSTBR14, true, -0x8004,
       "value -0x8004 does not fit in 16 bits"},
      {"literal load", ldrLiteral, R_LD_PREL_LO19, true, -0x100004,
       "value -0x100004 does not fit in 21 bits"},
      {"adr", adr, R_ADR_PREL_LO21, true, 0x100000, "value 0x100000 does not fit in 21 bits"},
      {"adrp within 4 GiB", adrp, R_ADR_PREL_PG_HI21, true, 0x7FFFF000, ""},
      {"adrp beyond", adrp, R_ADR_PREL_PG_HI21, true, 0x200000000,
       "value 0x200000000 does not fit in 33 bits"},
      {"8-byte load of an odd offset", ldrX, R_LDST64, false, 0x1004,
       "offset 0x4 is not a multiple of the access size (8 bytes)"},
      {"4-byte access", ldrX, R_LDST32, false, 0x1002,
       "offset 0x2 is not a multiple of the access size (4 bytes)"},
      {"2-byte access", ldrX, R_LDST16, false, 0x1001,
       "offset 0x1 is not a multiple of the access size (2 bytes)"},
      {"16-byte access", ldrQ, R_LDST128, false, 0x1008,
       "offset 0x8 is not a multiple of the access size (16 bytes)"},
      {"byte access", ldrX, R_LDST8, false, 0x1001, ""},
      {"32-bit word", 0, R_ABS32, false, 0x100000000,
       "value 0x100000000 does not fit in 32 bits"},
      {"negative 32-bit word", 0, R_ABS32, false, -0x80000000LL, ""},
      {"16-bit word", 0, R_ABS16, false, 0x10000, "value 0x10000 does not fit in 16 bits"},
      {"pc-relative word", 0, R_PREL32, true, 0x100000000,
       "value 0x100000000 does not fit in 32 bits"},
      {"PLT-relative word", 0, R_PLT32, true, 0x80000000,
       "value 0x80000000 does not fit in 32 bits"},
      {"checked low piece", movz, R_MOVW_UABS_G0, false, 0x10000,
       "value 0x10000 does not fit in 16 bits"},
      {"checked second piece", movz, R_MOVW_UABS_G1, false, 0x100000000,
       "value 0x100000000 does not fit in 32 bits"},
      {"checked third piece", movz, R_MOVW_UABS_G2, false, 0x1000000000000,
       "value 0x1000000000000 does not fit in 48 bits"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    NoStubsLoad load(buildElf({{".text", 1, SHF_ALLOC | SHF_EXEC, code({c.instruction, nop}),
                                4096, 0, {{0, 1, c.type, 0}}}},
                              {{"ext", globalNoType, 0}}, elfAArch64));
    ASSERT_EQ(load.load(), "");
    std::uint64_t place = load.section(".text").loadAddress;
    load.resolver.table["ext"] = c.relative ? place + std::uint64_t(c.value)
                                            : std::uint64_t(c.value);
    std::string failure = load.resolve();
    if (c.failure.empty()) {
      EXPECT_EQ(failure, "");
      continue;
    }
    std::string name = load.impl().relocationTypeName(c.type);
    EXPECT_EQ(failure, "relocation " + name + " at offset 0x0 of section '.text': " +
                           c.failure + " against symbol 'ext'");
  }
}

#ifndef _WIN32
TEST(ElfAArch64Stubs, TargetsInTheObjectAreReachedDirectlyWhileInRange) {
  // .text calls a function 1 MiB away and one 129 MiB away.
  Bytes object = buildElf(
      {{".text", 1, SHF_ALLOC | SHF_EXEC, code({bl, bl}), 4, 0,
        {{0, 2, R_CALL26, 0}, {4, 3, R_CALL26, 8}}},
       {".text.near", 1, SHF_ALLOC | SHF_EXEC, code({nop}), 4},
       {".text.far", 1, SHF_ALLOC | SHF_EXEC, code({nop, nop, nop}), 4}},
      {{"", localSection, 1}, {"near_function", globalFunction, 2, 0, 4},
       {"far_function", globalFunction, 3, 0, 12}},
      elfAArch64);
  FixedAddressMemory memory;
  memory.stubs = true;
  memory.addresses = {{".text", 0x10000000}, {".text.near", 0x10100000},
                      {".text.far", 0x18100000}};
  RelocatedObject load(object, memory);
  ASSERT_TRUE(load.loadAndResolve());
  EXPECT_EQ(wordAt(load, ".text", 0), bl | (0x100000 >> 2));
  // The far call goes to the stub after the code, which holds the target.
  EXPECT_EQ(wordAt(load, ".text", 4), bl | 1);
  std::uint64_t target = 0x18100000 + 8;
  EXPECT_EQ(wordAt(load, ".text", 8), 0xD2E00010 | std::uint32_t(target >> 48) << 5);
  EXPECT_EQ(wordAt(load, ".text", 12), 0xF2C00010 | std::uint32_t((target >> 32) & 0xFFFF) << 5);
  EXPECT_EQ(wordAt(load, ".text", 16), 0xF2A00010 | std::uint32_t((target >> 16) & 0xFFFF) << 5);
  EXPECT_EQ(wordAt(load, ".text", 20), 0xF2800010 | std::uint32_t(target & 0xFFFF) << 5);
}
#endif

// --- Malformed objects and places that are never patched -------------------

TEST(ElfAArch64Malformed, FailWithAClearMessage) {
  struct Case {
    const char *what;
    std::vector<HandSection> sections;
    std::string failure;
  };
  const Case cases[] = {
      {"relocation past the section end",
       {{".data", 1, SHF_ALLOC | SHF_WRITE, Bytes(16), 8, 0, {{12, 1, R_ABS64, 0}}}},
       "relocation R_AARCH64_ABS64 at offset 0xc of section '.data' lies outside the section "
       "(0x10 bytes)\n"},
      {"instruction field past the end",
       {{".text", 1, SHF_ALLOC | SHF_EXEC, code({nop}), 4, 0, {{2, 1, R_CALL26, 0}}}},
       "relocation R_AARCH64_CALL26 at offset 0x2 of section '.text' lies outside the section "
       "(0x4 bytes)\n"},
      {"relocation in a zero-fill section",
       {{".bss", 8, SHF_ALLOC | SHF_WRITE, {}, 8, 64, {{0, 1, R_ABS64, 0}}}},
       "relocation R_AARCH64_ABS64 at offset 0x0 of section '.bss' patches a section without "
       "contents\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Load load(buildElf(c.sections, {{"ext", globalObject, 0}}, elfAArch64));
    EXPECT_EQ(load.load(), c.failure);
  }
}

TEST(ElfAArch64Malformed, NoneIsNothingAndUnknownTypesFailWhereApplied) {
  // Both numbers of "no relocation", one far past the end, write nothing.
  Load none(buildElf({{".text", 1, SHF_ALLOC | SHF_EXEC, code({nop}), 4, 0,
                       {{0, 1, R_NONE, 0}, {0x1000, 1, R_NONE_ALT, 0}}}},
                     {{"ext", globalFunction, 0}}, elfAArch64));
  ASSERT_TRUE(none.loadAndResolve());
  EXPECT_EQ(wordAt(none, ".text", 0), nop);

  // An unknown type in a loaded section fails when it would be applied; in
  // a debug section it is never applied.
  Load loaded(buildElf({{".text", 1, SHF_ALLOC | SHF_EXEC, code({nop}), 4, 0,
                         {{0, 1, 1000, 0}}}},
                       {{"f", globalFunction, 1}}, elfAArch64));
  ASSERT_EQ(loaded.load(), "");
  EXPECT_EQ(loaded.resolve(), "Relocation type not implemented yet!");
  Load debug(buildElf({{".text", 1, SHF_ALLOC | SHF_EXEC, code({nop}), 4},
                       {".debug_info", 1, 0, Bytes(16), 1, 0, {{0, 1, 1000, 0}}}},
                      {{"f", globalFunction, 1}}, elfAArch64));
  ASSERT_TRUE(debug.loadAndResolve());
  EXPECT_EQ(debug.section(".debug_info").hostAddress, nullptr);
}

TEST(ElfAArch64Malformed, NothingIsWrittenIntoSectionsThatWereNotLoaded) {
  // Calls and GOT loads in a debug section are recorded and never applied:
  // no stub, no GOT entry.
  Load load(buildElf({{".text", 1, SHF_ALLOC | SHF_EXEC, code({nop})},
                      {".debug_info", 1, 0, Bytes(16), 1, 0,
                       {{0, 1, R_CALL26, 0}, {4, 1, R_ADR_GOT_PAGE, 0},
                        {8, 1, R_LD64_GOT_LO12_NC, 0}}}},
                     {{"ext", globalFunction, 0}}, elfAArch64));
  ASSERT_EQ(load.load(), "");
  EXPECT_EQ(load.find(".got"), nullptr);
  EXPECT_EQ(load.section(".debug_info").hostAddress, nullptr);
  load.resolver.table["ext"] = 0x123456789A00;
  EXPECT_EQ(load.resolve(), "");
}

TEST(ElfAArch64Malformed, ThreadLocalDataFailsTheLoad) {
  Load load(buildElf({{".tbss", 8, SHF_ALLOC | SHF_WRITE | SHF_TLS, {}, 8, 16}},
                     {{"counter", globalObject, 1, 0, 4}}, elfAArch64));
  EXPECT_EQ(load.load(), "allocation of TLS not implemented\n");
}

} // namespace
} // namespace vexa
