// Death tests that also run under a user-mode emulator (the cross builds run
// their tests under qemu-user).
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace vexa::test {

// Death-test children start the test binary again ("threadsafe"), so that a
// child begins from a clean process. Where the binary cannot be started by
// itself (an emulated binary without a registered binary format) the
// environment asks for forked children instead through GoogleTest's own
// GTEST_DEATH_TEST_STYLE, which then wins.
inline void useReexecutedDeathTests() {
  if (!std::getenv("GTEST_DEATH_TEST_STYLE"))
    GTEST_FLAG_SET(death_test_style, "threadsafe");
}

// A dying child's standard error without the line an emulator adds when the
// guest dies of a signal ("qemu: uncaught target signal 6 (Aborted) - core
// dumped"): the child did not write it.
inline std::string withoutEmulatorReport(std::string text) {
  static const std::string report = "qemu: uncaught target signal ";
  std::size_t at = text.rfind(report);
  if (at == std::string::npos)
    return text;
  std::size_t end = text.find('\n', at);
  if (end != std::string::npos && end + 1 != text.size())
    return text; // not the last line: someone else's text
  text.erase(at);
  return text;
}

// Exactly these bytes on the child's standard error (apart from an
// emulator's report of its death).
MATCHER_P(ChildStderrIs, expected,
          "standard error is " + ::testing::PrintToString(std::string(expected))) {
  return withoutEmulatorReport(arg) == std::string(expected);
}

} // namespace vexa::test
