// The i386, ARM (Thumb) and ARM64 COFF loaders on hand-made objects: the
// bytes each relocation type writes, their stubs and import slots. Never
// run, so this runs on every platform; memory comes from below 2 GiB, where
// 32-bit absolute addresses can reach it.
#include "HandMadeCoff.h"

namespace vexa {
namespace {

using namespace test;

std::uint32_t word(CoffLoad &load, std::uint64_t offset) {
  return std::uint32_t(load.read(".text", offset, 4));
}

// ".text" with `code`, ".data" of 16 bytes with data_symbol at 8; symbols:
// 0 data_symbol, 1 ext (a function outside), 2 local (a function at 40 of
// .text), 3 __imp_ext.
Bytes machineObject(std::uint16_t machine, Bytes code,
                    std::vector<CoffRelocationSpec> relocations) {
  return buildCoff({coffSection(".text", coffText, std::move(code), std::move(relocations)),
                    coffSection(".data", coffData | 0x00400000, Bytes(16, 0))},
                   {coffSymbol("data_symbol", 8, 2), coffSymbol("ext", 0, 0, coffFunctionType),
                    coffSymbol("local", 40, 1, coffFunctionType), coffSymbol("__imp_ext", 0, 0)},
                   machine);
}

std::uint32_t sectionIdOf(CoffLoad &load, std::string_view name) {
  std::uint32_t id = 0;
  for (const LoadedSection &section : load.impl().sections()) {
    if (section.name == name)
      return id;
    ++id;
  }
  return id;
}

TEST(CoffI386, WritesEachTypeDirectly) {
  Bytes code(48, 0);
  patch(code, 0, 4, 4); // in-place addends
  patch(code, 12, 2, 4);
  LowPageMapper low;
  CoffLoad load(machineObject(0x14C, code,
                              {{0, 0, 6},    // DIR32 data_symbol + 4
                               {4, 0, 7},    // DIR32NB data_symbol
                               {8, 0, 20},   // REL32 data_symbol
                               {12, 0, 11},  // SECREL data_symbol + 2
                               {16, 0, 10},  // SECTION data_symbol
                               {20, 1, 6},   // DIR32 ext, no stub
                               {24, 3, 6},   // DIR32 __imp_ext: the slot
                               {28, 1, 0}}), // ABSOLUTE
                &low);
  ASSERT_EQ(load.load(), "");
  load.resolver.table["ext"] = 0x12345678;
  ASSERT_EQ(load.resolve(), "");
  std::uint64_t text = load.address(".text");
  std::uint64_t data = load.symbol("data_symbol");
  ASSERT_LT(data, std::uint64_t(1) << 32);
  EXPECT_EQ(word(load, 0), data + 4);
  // Relative to section id 0, the image base of 32-bit code.
  EXPECT_EQ(word(load, 4), data - load.impl().sections()[0].loadAddress);
  EXPECT_EQ(std::int32_t(word(load, 8)), std::int64_t(data) - std::int64_t(text + 12));
  EXPECT_EQ(word(load, 12), 8u + 2);
  EXPECT_EQ(load.read(".text", 16, 2), sectionIdOf(load, ".data"));
  EXPECT_EQ(word(load, 20), 0x12345678u);
  // The 4-byte slot right after the code holds ext.
  EXPECT_EQ(word(load, 24), text + 48);
  EXPECT_EQ(word(load, 48), 0x12345678u);
  EXPECT_EQ(word(load, 28), 0u);
}

TEST(CoffThumb, AddressesOfCodeCarryTheThumbBit) {
  // movw r0, #0; movt r0, #0 at 0; two words at 8 and 12.
  Bytes code = {0x40, 0xF2, 0x00, 0x00, 0xC0, 0xF2, 0x00, 0x00};
  code.resize(48, 0);
  LowPageMapper low;
  CoffLoad load(machineObject(0x1C4, code,
                              {{0, 2, 17},  // MOV32T local
                               {8, 0, 1},   // ADDR32 data_symbol
                               {12, 2, 1},  // ADDR32 local
                               {16, 1, 1}}), // ADDR32 ext (a function)
                &low);
  ASSERT_EQ(load.load(), "");
  load.resolver.table["ext"] = 0x2000;
  ASSERT_EQ(load.resolve(), "");
  std::uint64_t local = load.address(".text") + 40;
  auto immediate = [&](std::uint64_t at) {
    std::uint16_t first = std::uint16_t(load.read(".text", at, 2));
    std::uint16_t second = std::uint16_t(load.read(".text", at + 2, 2));
    return std::uint32_t(first & 0xF) << 12 | std::uint32_t((first >> 10) & 1) << 11 |
           std::uint32_t((second >> 12) & 7) << 8 | (second & 0xFF);
  };
  EXPECT_EQ(immediate(0) | immediate(4) << 16, (local | 1) & 0xFFFFFFFF);
  // The opcodes and the register stay.
  EXPECT_EQ(load.read(".text", 0, 2) & 0xFBF0, 0xF240u);
  EXPECT_EQ(load.read(".text", 4, 2) & 0xFBF0, 0xF2C0u);
  EXPECT_EQ(word(load, 8), load.symbol("data_symbol"));
  EXPECT_EQ(word(load, 12), local | 1);
  EXPECT_EQ(word(load, 16), 0x2001u);

  CoffLoad branch(machineObject(0x1C4, Bytes(48, 0), {{0, 1, 20}}));
  EXPECT_EQ(branch.load(), "relocation IMAGE_REL_ARM_BRANCH24T at offset 0x0 of section "
                           "'.text' is not supported\n");
}

TEST(CoffArm64, InstructionsAndLongBranchStubs) {
  const std::uint32_t nop = 0xD503201F;
  Bytes code(64, 0);
  for (unsigned at = 0; at < 64; at += 4)
    patch(code, at, nop, 4);
  patch(code, 0, 0x94000000, 4);  // bl ext
  patch(code, 4, 0x90000000, 4);  // adrp x0, data_symbol
  patch(code, 8, 0x91000000, 4);  // add x0, x0, :lo12:data_symbol
  patch(code, 12, 0xF9400001, 4); // ldr x1, [x0, :lo12:data_symbol]
  patch(code, 16, 0, 8);          // .xword data_symbol
  patch(code, 24, 0x54000000, 4); // b.eq local
  patch(code, 28, 0, 4);          // .word data_symbol - .
  CoffLoad load(machineObject(0xAA64, code,
                              {{0, 1, 3}, {4, 0, 4}, {8, 0, 6}, {12, 0, 7},
                               {16, 0, 14}, {24, 2, 15}, {28, 0, 17}}));
  ASSERT_EQ(load.load(), "");
  const std::uint64_t ext = 0x0000123456789ABC;
  load.resolver.table["ext"] = ext;
  ASSERT_EQ(load.resolve(), "");
  std::uint64_t text = load.address(".text");
  std::uint64_t data = load.symbol("data_symbol");

  // bl reaches the stub after the code (8-aligned), which builds ext in
  // x16 and branches there.
  std::uint64_t stub = 64;
  EXPECT_EQ(word(load, 0), 0x94000000u | std::uint32_t(stub / 4));
  const std::uint32_t expected[] = {0xD2E00010 | 0x0000u << 5, 0xF2C00010 | 0x1234u << 5,
                                    0xF2A00010 | 0x5678u << 5, 0xF2800010 | 0x9ABCu << 5,
                                    0xD61F0200};
  for (unsigned i = 0; i < 5; ++i)
    EXPECT_EQ(word(load, stub + 4 * i), expected[i]) << i;

  std::uint32_t adrp = word(load, 4);
  std::int64_t pages = std::int64_t(((adrp >> 3) & 0x1FFFFC) | ((adrp >> 29) & 3));
  EXPECT_EQ(pages, std::int64_t((data >> 12) - ((text + 4) >> 12)));
  EXPECT_EQ((word(load, 8) >> 10) & 0xFFF, data & 0xFFF);
  EXPECT_EQ((word(load, 12) >> 10) & 0xFFF, (data & 0xFFF) >> 3);
  EXPECT_EQ(load.read(".text", 16, 8), data);
  EXPECT_EQ(word(load, 24), 0x54000000u | ((40 - 24) / 4) << 5);
  EXPECT_EQ(std::int32_t(word(load, 28)), std::int64_t(data) - std::int64_t(text + 28));
}

TEST(CoffArm64, MisalignedScaledOffsetsFail) {
  // ldr x1 of a symbol 4 bytes into .data: not a multiple of 8.
  Bytes code(16, 0);
  patch(code, 0, 0xF9400001, 4);
  CoffLoad load(buildCoff({coffSection(".text", coffText, code, {{0, 0, 7}}),
                           coffSection(".data", coffData, Bytes(16, 0))},
                          {coffSymbol("v", 4, 2)}, 0xAA64));
  ASSERT_EQ(load.load(), "");
  std::string failure = load.resolve();
  EXPECT_NE(failure.find("relocation IMAGE_REL_ARM64_PAGEOFFSET_12L at offset 0x0 of "
                         "section '.text': offset 0x"),
            std::string::npos)
      << failure;
  EXPECT_NE(failure.find("is not a multiple of the access size"), std::string::npos)
      << failure;
}

} // namespace
} // namespace vexa
