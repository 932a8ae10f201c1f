// The version text, with the host facts given by the test.
#include "support/CommandLine.h"
#include "support/Host.h"

#include <gtest/gtest.h>

using namespace vexa;

namespace {

TEST(Version, TextForGivenHostFacts) {
  struct Case {
    const char *cpu;
    const char *shown;
  } cases[] = {{"skylake", "skylake"}, {"generic", "(unknown)"},
               {"znver2", "znver2"}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.cpu);
    EXPECT_EQ(cl::versionText("x86_64-pc-windows-msvc", c.cpu),
              std::string("VEXA (") + VEXA_TEST_WEB_ADDRESS +
                  "):\n"
                  "  VEXA version " VEXA_TEST_VERSION "\n"
                  "  Optimized build.\n"
                  "  Default target: x86_64-pc-windows-msvc\n"
                  "  Host CPU: " +
                  c.shown + "\n");
  }
}

TEST(Version, TextForThisHost) {
  EXPECT_EQ(cl::versionText(),
            cl::versionText(defaultTargetTriple(), hostCpuName()));
  std::string text;
  StringOutputStream os(text);
  cl::printVersion(os);
  EXPECT_EQ(text, cl::versionText());
}

} // namespace
