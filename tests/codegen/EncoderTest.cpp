// The encoder writes the golden bytes of every instruction form, and the
// fixups of symbol references land on the zeroed fields.
#include "tests/codegen/EncoderCases.h"

#include <gtest/gtest.h>

using namespace vexa;
using namespace vexa::test;

namespace {

TEST(Encoder, GoldenBytes) {
  for (const EncoderCase &c : encoderCases()) {
    std::vector<uint8_t> bytes;
    std::vector<codegen::Fixup> fixups;
    codegen::Encoder encoder(bytes, fixups);
    c.emit(encoder);
    EXPECT_EQ(toHex(bytes), c.bytes) << c.assembly;
  }
}

TEST(Encoder, FixupsPointAtTheirFields) {
  using codegen::FixupKind;
  using codegen::Reg;
  std::vector<uint8_t> bytes;
  std::vector<codegen::Fixup> fixups;
  codegen::Encoder e(bytes, fixups);
  e.callSymbol(1);                            // e8 [1..4]
  e.leaSymbol(Reg::Rax, 2, 8);                // 48 8d 05 [8..11]
  e.loadSymbolCell(Reg::Rdi, FixupKind::ImportPcRel32, 3); // [15..18]
  e.movSymbolAbsolute(Reg::R11, 4);           // 49 bb [21..28]
  e.callImportCell(5);                        // ff 15 [31..34]
  struct Expected {
    uint64_t offset;
    FixupKind kind;
    uint32_t symbol;
    int64_t addend;
  } expected[] = {{1, FixupKind::Branch32, 1, -4},
                  {8, FixupKind::PcRel32, 2, 4},
                  {15, FixupKind::ImportPcRel32, 3, -4},
                  {21, FixupKind::Abs64, 4, 0},
                  {31, FixupKind::ImportPcRel32, 5, -4}};
  ASSERT_EQ(fixups.size(), std::size(expected));
  for (size_t i = 0; i < fixups.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(fixups[i].offset, expected[i].offset);
    EXPECT_EQ(fixups[i].kind, expected[i].kind);
    EXPECT_EQ(fixups[i].symbol, expected[i].symbol);
    EXPECT_EQ(fixups[i].addend, expected[i].addend);
  }
}

TEST(Encoder, ForwardJumpsLandOnTheirLabel) {
  std::vector<uint8_t> bytes;
  std::vector<codegen::Fixup> fixups;
  codegen::Encoder e(bytes, fixups);
  uint64_t first = e.jumpForward();
  e.ret();
  uint64_t second = e.jumpForward();
  e.bindJump(first);
  e.bindJump(second);
  e.ret();
  EXPECT_EQ(toHex(bytes), "e906000000c3e900000000c3");
}

} // namespace
