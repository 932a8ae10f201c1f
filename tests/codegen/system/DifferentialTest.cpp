// Random programs compiled by the back end and, written as C, by GCC, then
// linked into one program by the system linker with a driver that runs
// both and compares their results and checksums. For the Windows
// convention the object is COFF, linked by the MinGW-w64 gcc and run under
// Wine. Seeds run in batches: one module, one object, one link and one run
// per batch.
#include "tests/codegen/RandomProgram.h"
#include "tests/codegen/system/SystemTestSupport.h"

#include "ir/Context.h"
#include "ir/Module.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

using namespace vexa;
using namespace vexa::test;

namespace {

// Seeds 1 to BatchCount * BatchSize run, each batch a test of its own so
// that batches run side by side. VEXA_DIFF_SEEDS changes the batch size.
constexpr unsigned BatchCount = 8;
uint64_t batchSize() {
  if (const char *text = std::getenv("VEXA_DIFF_SEEDS"))
    return std::max<uint64_t>(1, std::strtoull(text, nullptr, 10) / BatchCount);
  return 250;
}

void runBatch(const Platform &platform, uint64_t first, uint64_t count) {
  TempDir dir;
  std::vector<RandomProgram> programs;
  for (uint64_t seed = first; seed < first + count; ++seed)
    programs.emplace_back(seed);

  IrContext context;
  IrModule module("batch", context);
  std::string reference = "#include <stdbool.h>\n#include <stdint.h>\n";
  std::string hosts = hostPreludeC();
  for (const RandomProgram &program : programs) {
    program.buildIr(module, "v_");
    reference += program.referenceC();
    hosts += program.hostC();
  }
  CompiledObject object = compileObject(module, platform.triple);
  ASSERT_TRUE(object.ok()) << object.error;
  writeFile(dir.file("batch.o"), object.bytes);
  writeFile(dir.file("reference.c"), reference);
  writeFile(dir.file("hosts.c"), hosts);
  writeFile(dir.file("driver.c"), driverC(programs, "v_"));

  std::string program = dir.file(std::string("batch") + platform.executableSuffix);
  CommandResult link = runCommand(
      dir, std::string(platform.cc) + " -O1 -w " + platform.linkOptions + " -o '" + program + "' '" +
               dir.file("driver.c") + "' '" + dir.file("hosts.c") + "' '" +
               dir.file("reference.c") + "' '" + dir.file("batch.o") + "'");
  ASSERT_EQ(link.exitCode, 0) << link.out << link.err;
  EXPECT_EQ(link.err, "") << "the linker warned";

  CommandResult run = runCommand(dir, std::string(platform.runner) + "'" + program + "'");
  EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
  std::string summary = "seeds " + std::to_string(count) + " mismatches 0";
  EXPECT_NE(run.out.find(summary), std::string::npos)
      << "seeds " << first << " to " << first + count - 1 << " on "
      << platform.name << ":\n"
      << run.out << run.err;
}

struct Batch {
  const Platform *platform;
  unsigned index;
};

void PrintTo(const Batch &batch, std::ostream *os) {
  *os << batch.platform->name << " batch " << batch.index;
}

class DifferentialTest : public ::testing::TestWithParam<Batch> {};

TEST_P(DifferentialTest, RandomProgramsAgreeWithGcc) {
  const Platform &platform = *GetParam().platform;
  std::string missing = missingTools(platform);
  if (!missing.empty())
    GTEST_SKIP() << missing;
  uint64_t size = batchSize();
  runBatch(platform, 1 + GetParam().index * size, size);
}

std::vector<Batch> batches() {
  std::vector<Batch> result;
  for (const Platform *platform : allPlatforms())
    for (unsigned i = 0; i < BatchCount; ++i)
      result.push_back({platform, i});
  return result;
}

INSTANTIATE_TEST_SUITE_P(Batches, DifferentialTest, ::testing::ValuesIn(batches()),
                         [](const auto &info) {
                           return std::string(info.param.platform->name) + "_" +
                                  std::to_string(info.param.index);
                         });

} // namespace
