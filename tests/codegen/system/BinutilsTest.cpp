// GNU binutils read the objects without a warning, and decode their unwind
// tables the way the frames were built.
#include "tests/codegen/ModuleFixtures.h"
#include "tests/codegen/RandomProgram.h"
#include "tests/codegen/system/SystemTestSupport.h"

#include <gtest/gtest.h>

using namespace vexa;
using namespace vexa::test;

namespace {

class BinutilsTest : public ::testing::Test {
protected:
  // Runs `tool` on the object for `triple` and returns its output; the
  // tool must succeed without writing anything on standard error.
  std::string inspect(IrModule &module, const char *triple,
                      const std::string &tool) {
    CompiledObject object = compileObject(module, triple);
    EXPECT_TRUE(object.ok()) << object.error;
    std::string path = dir.file("object.o");
    writeFile(path, object.bytes);
    CommandResult result = runCommand(dir, tool + " '" + path + "'");
    EXPECT_EQ(result.exitCode, 0) << tool;
    EXPECT_EQ(result.err, "") << tool;
    return result.out;
  }

  void SetUp() override {
    for (const char *tool : {"readelf", "objdump", "x86_64-w64-mingw32-objdump"})
      if (!haveTool(tool))
        GTEST_SKIP() << tool << " is not installed";
  }

  TempDir dir;
};

TEST_F(BinutilsTest, ElfObjectsReadWithoutWarnings) {
  ModuleMaker maker;
  buildEveryConstruct(maker);
  std::string all = inspect(maker.module(), ElfTriple, "readelf -a -W");
  EXPECT_NE(all.find("COMDAT group section [    1] `.group' [grouped_fn] contains 2 sections"),
            std::string::npos)
      << all;
  EXPECT_NE(all.find("Relocation section '.rela.eh_frame'"), std::string::npos);
  inspect(maker.module(), ElfTriple, "objdump -d -r");

  std::string frames = inspect(maker.module(), ElfTriple, "readelf --debug-dump=frames");
  // The CIE and the rules of the rbp frame.
  for (const char *line :
       {"Augmentation:          \"zR\"", "DW_CFA_def_cfa: r7 (rsp) ofs 8",
        "DW_CFA_offset: r16 (rip) at cfa-8", "DW_CFA_def_cfa_offset: 16",
        "DW_CFA_offset: r6 (rbp) at cfa-16", "DW_CFA_def_cfa_register: r6 (rbp)"})
    EXPECT_NE(frames.find(line), std::string::npos) << line << "\n" << frames;

  for (uint64_t seed = 1; seed <= 40; ++seed) {
    ModuleMaker random;
    RandomProgram(seed).buildIr(random.module(), "v_");
    inspect(random.module(), ElfTriple, "readelf -a -W");
    inspect(random.module(), ElfTriple, "objdump -d -r");
  }
}

TEST_F(BinutilsTest, CoffObjectsReadWithoutWarnings) {
  ModuleMaker maker;
  buildEveryConstruct(maker);
  std::string all = inspect(maker.module(), CoffTriple,
                            "x86_64-w64-mingw32-objdump -x -d -r");
  // The unwind codes of a small and of a probed large frame.
  for (const char *line :
       {"Frame reg: rbp", "pc+0x04: FPReg: rbp = rsp + 0x0 (info = 0x0)",
        "pc+0x01: push rbp", "pc+0x08: alloc small area: rsp = rsp - 0x30",
        "pc+0x27: alloc large area: rsp = rsp - 0x12e0"})
    EXPECT_NE(all.find(line), std::string::npos) << line << "\n" << all;

  for (uint64_t seed = 1; seed <= 40; ++seed) {
    ModuleMaker random;
    RandomProgram(seed).buildIr(random.module(), "v_");
    inspect(random.module(), CoffTriple, "x86_64-w64-mingw32-objdump -x -d -r");
  }
}

} // namespace
