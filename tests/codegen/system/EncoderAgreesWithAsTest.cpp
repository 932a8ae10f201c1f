// The golden encodings of the encoder test are what GNU as makes of the
// same instructions.
#include "tests/codegen/EncoderCases.h"
#include "tests/codegen/system/SystemTestSupport.h"

#include <gtest/gtest.h>

using namespace vexa;
using namespace vexa::test;

namespace {

TEST(EncoderAgreesWithAs, GoldenBytesAreGnuAsBytes) {
  if (!haveTool("as") || !haveTool("objcopy"))
    GTEST_SKIP() << "GNU as and objcopy are needed";
  TempDir dir;
  // Each case reuses the same three file names, so the bytes read back are the current case's only
  // if both tools succeeded.
  for (const EncoderCase &c : encoderCases()) {
    writeFile(dir.file("case.s"), std::string(".text\n") + c.assembly + "\n");
    // The `&&` runs objcopy only after as succeeds, and objcopy then reduces the object to the raw
    // contents of .text, with no ELF headers around the encoding.
    CommandResult result = runCommand(
        dir, "as --64 -o '" + dir.file("case.o") + "' '" + dir.file("case.s") +
                 "' && objcopy -O binary --only-section=.text '" +
                 dir.file("case.o") + "' '" + dir.file("case.bin") + "'");
    // Stopping here keeps a failed case from being compared with the previous case's case.bin.
    ASSERT_EQ(result.exitCode, 0) << c.assembly << "\n" << result.err;
    std::string bin = readFile(dir.file("case.bin"));
    EXPECT_EQ(toHex(std::vector<uint8_t>(bin.begin(), bin.end())), c.bytes)
        << c.assembly;
  }
}

} // namespace
