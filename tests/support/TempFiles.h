// Names for the temporary files of tests.
//
// Suites of several configurations run at the same time, and the Windows
// suites of one checkout share a Wine prefix and so a temporary folder: a
// fixed file name would let one run remove or overwrite another's file. Each
// run of a test binary therefore draws a random tag and puts it in its
// environment, where the death-test children it starts (they run the test
// again from its start) find it: parent and child agree on the names, and no
// other run uses them.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <string_view>

namespace vexa::test {

inline const std::string &runTag() {
  static const std::string tag = [] {
    if (const char *inherited = std::getenv("VEXA_TEST_RUN_TAG"))
      return std::string(inherited);
    std::random_device device;
    std::uint64_t bits = (std::uint64_t(device()) << 32) ^ device();
    std::string made;
    for (int i = 0; i < 16; ++i, bits >>= 4)
      made += "0123456789abcdef"[bits & 15];
    // putenv keeps the text itself, so it must live as long as the process.
    static std::string assignment = "VEXA_TEST_RUN_TAG=" + made;
    putenv(assignment.data());
    return made;
  }();
  return tag;
}

// <temporary folder>/<stem>-<run tag><extension>
inline std::string tempFileName(std::string_view stem,
                                std::string_view extension = ".tmp") {
  return ::testing::TempDir() + std::string(stem) + "-" + runTag() +
         std::string(extension);
}

} // namespace vexa::test
