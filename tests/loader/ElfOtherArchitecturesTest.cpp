// ELF objects of the architectures the loader knows by shape only (ARM,
// MIPS, PowerPC64, SystemZ): they load, their relocations are recorded, and
// applying one fails with the loader's "not implemented" text. Hand-made
// objects, processed on every platform.
#include "HandMadeElf.h"
#include "LoaderTestSupport.h"

#include "loader/SectionMemoryManager.h"

namespace vexa {
namespace {

using namespace test;

using Load = SectionLoad;

TEST(ElfOtherArchitectures, LoadButApplyNoRelocation) {
  struct Case {
    const char *what;
    ElfShape shape;
  };
  const Case cases[] = {
      {"arm", {40, false, false, false}},      {"armeb", {40, false, true, false}},
      {"mips", {8, false, true, false}},       {"mipsel", {8, false, false, false}},
      {"powerpc64", {21, true, true, true}},   {"powerpc64le", {21, true, false, true}},
      {"s390x", {22, true, true, true}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Type 0 ("none", even past the end) is skipped; type 2 is recorded
    // and fails when applied.
    Load relocated(buildElf({{".data", 1, SHF_ALLOC | SHF_WRITE, Bytes(8, 0x5A), 8, 0,
                              {{0x100, 1, 0, 0}, {0, 1, 2, 0}}}},
                            {{"value", globalObject, 1, 0, 8}}, c.shape));
    ASSERT_EQ(relocated.load(), "");
    EXPECT_EQ(relocated.resolve(), "Relocation type not implemented yet!");

    Load plain(buildElf({{".data", 1, SHF_ALLOC | SHF_WRITE, Bytes(8, 0x5A), 8, 0,
                          {{0x100, 1, 0, 0}}}},
                        {{"value", globalObject, 1, 4, 4}}, c.shape));
    ASSERT_TRUE(plain.loadAndResolve());
    EXPECT_EQ(plain.symbol("value"), plain.section(".data").loadAddress + 4);
    EXPECT_EQ(plain.bytes(".data", 0, 8), Bytes(8, 0x5A));
  }
}

} // namespace
} // namespace vexa
