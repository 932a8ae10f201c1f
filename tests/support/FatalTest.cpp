// The ways the process ends: each case runs in a child process and checks
// the exact bytes on standard error and that the end was abnormal.
#include "support/Error.h"
#include "support/Fatal.h"
#include "support/FileIoInternal.h"
#include "support/OutputStream.h"
#include "support/RawIoInternal.h"
#include "support/SmallVector.h"
#include "support/SystemError.h"
#include "tests/support/DeathTests.h"
#include "tests/support/TempFiles.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

using namespace vexa;
using vexa::test::ChildStderrIs;

namespace {

// abort() ends the process with SIGABRT on Unix and exit code 3 on Windows.
bool abortedProcess(int status) {
#ifdef _WIN32
  return status == 3;
#else
  // KilledBySignal builds a predicate that is then applied to the wait status. A child that exits
  // normally, even with a failure code, does not satisfy it.
  return ::testing::KilledBySignal(SIGABRT)(status);
#endif
}

class Fatal : public ::testing::Test {
protected:
  // Runs before each TEST_F body, so the setting is in place ahead of the first EXPECT_EXIT. The
  // plain TEST cases below start no child and do without it.
  void SetUp() override { test::useReexecutedDeathTests(); }
};

// Writes straight to descriptor 2, standard error, bypassing stdio buffers that an abort need not
// flush. The text must end in NUL because its length comes from strlen; the result of the write is
// dropped.
void writeRaw(const char *text) {
  (void)sys::rawWrite(2, text, std::strlen(text));
}

} // namespace

TEST_F(Fatal, ErrorLineForEachTextForm) {
  const std::string longText(300, 'z'); // beyond the 64-byte inline buffer
  EXPECT_EXIT(fatalError("plain text"), abortedProcess,
              ChildStderrIs("VEXA ERROR: plain text\n"));
  EXPECT_EXIT(fatalError(std::string("from a string")), abortedProcess,
              ChildStderrIs("VEXA ERROR: from a string\n"));
  // The six-character view is followed in memory by a comma, not a NUL. Code that treated it as a
  // C string would print "a view, cut here".
  EXPECT_EXIT(fatalError(std::string_view("a view, cut here").substr(0, 6)),
              abortedProcess, ChildStderrIs("VEXA ERROR: a view\n"));
  EXPECT_EXIT(fatalError(longText), abortedProcess,
              ChildStderrIs("VEXA ERROR: " + longText + "\n"));
  // An empty message still gives the prefix, its trailing space and the newline. The second
  // argument leaves the default line unchanged; a handler receives it as its diagnostics flag.
  EXPECT_EXIT(fatalError("", false), abortedProcess, ChildStderrIs("VEXA ERROR: \n"));
}

TEST_F(Fatal, ErrorValueFormEndsInTwoNewlines) {
  // The text of an Error already ends each message with a newline and the fatal line adds its own:
  // "one\n" becomes "one\n\n", and two combined errors give "one\ntwo\n" plus one more.
  EXPECT_EXIT(fatalError(createMessageError("one")), abortedProcess,
              ChildStderrIs("VEXA ERROR: one\n\n"));
  EXPECT_EXIT(fatalError(combineErrors(createMessageError("one"),
                                       createMessageError("two"))),
              abortedProcess, ChildStderrIs("VEXA ERROR: one\ntwo\n\n"));
}

TEST_F(Fatal, OutOfMemoryBytes) {
  EXPECT_EXIT(fatalOutOfMemory("Allocation failed"), abortedProcess,
              ChildStderrIs("VEXA ERROR: out of memory\nAllocation failed\n"));
  EXPECT_EXIT(fatalOutOfMemory(""), abortedProcess,
              ChildStderrIs("VEXA ERROR: out of memory\n\n"));
}

// The sanitizers' allocators report impossible sizes themselves unless told
// to fail the way the C library's does.
#if defined(__SANITIZE_ADDRESS__)
extern "C" const char *__asan_default_options() {
  // The sanitizer runtime finds this function by its unmangled name and calls it while starting
  // up, so the option cannot be set from inside a test body.
  return "allocator_may_return_null=1";
}
#endif
#if defined(__SANITIZE_THREAD__)
extern "C" const char *__tsan_default_options() {
  return "allocator_may_return_null=1";
}
#endif

// The size is 2^63 - 1 with 8-byte pointers and 0xFFFF0000 with 4-byte ones. All three allocation
// functions have to end with the same two lines.
TEST_F(Fatal, FailedAllocationIsOutOfMemory) {
  // Half the address space cannot be had with 64-bit pointers; with 32-bit
  // ones it may well be, so there the size is one no allocator can give.
  const std::size_t impossible =
      sizeof(void *) == 8 ? ~std::size_t(0) / 2 : ~std::size_t(0) - 0xFFFF;
  const std::string text = "VEXA ERROR: out of memory\nAllocation failed\n";
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The sanitizer's allocator may warn before returning null.
  auto expected = ::testing::EndsWith(text);
#else
  auto expected = ChildStderrIs(text);
#endif
  EXPECT_EXIT(allocateOrAbort(impossible), abortedProcess, expected);
  // Count times size does not fit in size_t here: with 64 bits, (2^63 - 1) * 4 would wrap to 2^64
  // - 4. The overflow must be reported as out of memory too.
  EXPECT_EXIT(allocateZeroedOrAbort(impossible, 4), abortedProcess, expected);
  // The 16-byte allocation succeeds, so the abort comes from the resize. The statement runs in the
  // child, which ends there, so the block needs no free.
  EXPECT_EXIT(
      {
        void *block = allocateOrAbort(16);
        reallocateOrAbort(block, impossible);
      },
      abortedProcess, expected);
}

// The C library may answer a zero-size request with null, which a wrapper could mistake for
// failure. These wrappers must return a real block, also when either factor of a zeroed allocation
// is 0 or a block is resized to 0.
TEST(Allocation, ZeroSizesNeverGiveNull) {
  void *a = allocateOrAbort(0);
  void *b = allocateZeroedOrAbort(0, 8);
  void *c = allocateZeroedOrAbort(8, 0);
  void *d = reallocateOrAbort(allocateOrAbort(32), 0);
  for (void *p : {a, b, c, d}) {
    EXPECT_NE(p, nullptr);
    // The blocks go back through std::free, so the wrappers must hand out memory from the C heap.
    std::free(p);
  }
  // 64 elements of 4 bytes make 256 bytes, which is why the loop runs to 256 and not to 64.
  auto *zeroed = static_cast<unsigned char *>(allocateZeroedOrAbort(64, 4));
  for (int i = 0; i < 256; ++i)
    EXPECT_EQ(zeroed[i], 0);
  std::free(zeroed);
}

TEST_F(Fatal, NotConvertibleCodeIsFatal) {
  const std::string expected =
      "VEXA ERROR: Inconvertible error value. An error has occurred that could "
      "not be converted to a known std::error_code. Please file a bug.\n";
  EXPECT_EXIT((void)errorToCode(createMessageError("no natural code")),
              abortedProcess, ChildStderrIs(expected));
  // The last member decides, even after members with real codes.
  EXPECT_EXIT((void)errorToCode(combineErrors(
                  errorFromCode(genericCode(2)),
                  createMessageError("no natural code"))),
              abortedProcess, ChildStderrIs(expected));
}

namespace {
// The context is the prefix of the line, so "handler: " and "broken" with diagnostics off give
// "handler: broken [quiet]". It returns normally, which leaves ending the process to the caller.
// One signature serves both handler slots.
void recordingHandler(void *context, const char *message, bool diagnostics) {
  std::string line = static_cast<const char *>(context);
  line += message;
  line += diagnostics ? " [diagnostics]\n" : " [quiet]\n";
  writeRaw(line.c_str());
}
} // namespace

TEST_F(Fatal, HandlerSlotsReplaceTheDefaultOutput) {
  // The context parameter is a non-const void pointer, so the tag is a writable array; a string
  // literal would not convert.
  static char tag[] = "handler: ";
  // The handler is installed inside the child, so the slots of the parent and of the next case
  // stay as they were. It receives the bare message, without prefix or closing newline.
  EXPECT_EXIT(
      {
        installFatalErrorHandler(recordingHandler, tag);
        fatalError("broken", false);
      },
      abortedProcess, ChildStderrIs("handler: broken [quiet]\n"));
  // The message taken from the Error keeps its own newline, which pushes the handler's suffix onto
  // a second line. The diagnostics flag is true when the caller does not pass it.
  EXPECT_EXIT(
      {
        installFatalErrorHandler(recordingHandler, tag);
        fatalError(createMessageError("grouped"));
      },
      abortedProcess, ChildStderrIs("handler: grouped\n [diagnostics]\n"));
  // A handler that returns from out-of-memory still ends the process.
  EXPECT_EXIT(
      {
        installOutOfMemoryHandler(recordingHandler, tag);
        fatalOutOfMemory("Allocation failed");
      },
      abortedProcess, ChildStderrIs("handler: Allocation failed [diagnostics]\n"));
  // Removing a handler brings the default line back; the other slot is
  // independent.
  EXPECT_EXIT(
      {
        installFatalErrorHandler(recordingHandler, tag);
        removeFatalErrorHandler();
        installOutOfMemoryHandler(recordingHandler, tag);
        fatalError("default");
      },
      abortedProcess, ChildStderrIs("VEXA ERROR: default\n"));
}

namespace {
void crashCallback(void *context) {
  writeRaw(static_cast<const char *>(context));
}
} // namespace

// The parent checks the disk after the child has ended. If the child is a fresh run of the program
// it executes this body from the top, so the temporary names must come out the same in both
// processes, or it would remove other files than the ones checked.
TEST_F(Fatal, InterruptCleanupRunsOnceAndRemovesFiles) {
  const std::string first = test::tempFileName("vexa-fatal-first");
  const std::string second = test::tempFileName("vexa-fatal-second");
  const std::string missing = test::tempFileName("vexa-fatal-missing");
  for (const auto &name : {first, second}) {
    std::FILE *file = std::fopen(name.c_str(), "w");
    ASSERT_NE(file, nullptr);
    std::fclose(file);
  }
  static char one[] = "callback one\n";
  static char two[] = "callback two\n";
  // The missing name is registered between the two real ones, so a failed removal must not disturb
  // the rest. Callbacks run in the order they were added, and the fatal error that follows must
  // not run them again.
  EXPECT_EXIT(
      {
        removeFileOnFatalExit(first);
        removeFileOnFatalExit(missing);
        removeFileOnFatalExit(second);
        keepFileOnFatalExit(second);
        addCrashCallback(crashCallback, one);
        addCrashCallback(crashCallback, two);
        runInterruptCleanup();
        runInterruptCleanup(); // nothing the second time
        fatalError("after clean-up");
      },
      abortedProcess,
      ChildStderrIs("callback one\ncallback two\nVEXA ERROR: after clean-up\n"));
  // Opening for reading serves as the existence test. The handle is closed if the file is
  // unexpectedly there.
  std::FILE *gone = std::fopen(first.c_str(), "r");
  EXPECT_EQ(gone, nullptr) << "registered file was not removed";
  if (gone)
    std::fclose(gone);
  std::FILE *kept = std::fopen(second.c_str(), "r");
  EXPECT_NE(kept, nullptr) << "unregistered file was removed";
  if (kept)
    std::fclose(kept);
  std::remove(second.c_str());
}

// Registered names are UTF-8 and may hold any character: a file created
// under such a name is removed by the clean-up on every platform.
TEST_F(Fatal, InterruptCleanupRemovesFilesWithNonAsciiNames) {
  // A hex escape swallows every hex digit after it, so the characters next to these must not be
  // 0-9 or a-f; "t", "-" and "." end them properly.
  const std::string name = ::testing::TempDir() +
                           "vexa-fatal-\xc3\xa9t\xc3\xa9-\xe4\xb8\xad.tmp";
  {
    auto file = FileOutputStream::open(name);
    ASSERT_TRUE(file) << describeError(file.takeError());
    **file << "x";
  }
  // Nothing here calls runInterruptCleanup, so the removal has to come from the fatal error path
  // itself.
  EXPECT_EXIT(
      {
        removeFileOnFatalExit(name);
        fatalError("with a file");
      },
      abortedProcess, ChildStderrIs("VEXA ERROR: with a file\n"));
  // Gone already: removing it again finds nothing.
  EXPECT_EQ(sys::removeFile(name), ENOENT) << "registered file was left behind";
}

TEST(CrashCallbacks, SlotsAreLimited) {
  static char context[] = "";
  unsigned added = 0;
  // The bound of twice the slot count ends the loop even if adding never fails; the comparison
  // below then reports it. The same function and context may fill many slots.
  while (added < 2 * crashCallbackSlots &&
         addCrashCallback(crashCallback, context))
    ++added;
  EXPECT_EQ(added, crashCallbackSlots);
  removeCrashCallback(crashCallback, context);
  EXPECT_TRUE(addCrashCallback(crashCallback, context));
  removeCrashCallback(crashCallback, context);
}

// The arguments are the wanted size and the current capacity. 4294967296 is one above the 32-bit
// maximum; 5 fits, but a capacity already at the maximum cannot grow. With a 64-bit size type no
// request can exceed the maximum, leaving just the second failure.
TEST_F(Fatal, SmallVectorGrowthLimits) {
  using detail::smallVectorNewCapacity;
  EXPECT_EXIT((void)smallVectorNewCapacity<std::uint32_t>(4294967296ull, 4),
              abortedProcess,
              ChildStderrIs("VEXA ERROR: SmallVector unable to grow. Requested capacity "
                 "(4294967296) is larger than maximum value for size type "
                 "(4294967295)\n"));
  EXPECT_EXIT((void)smallVectorNewCapacity<std::uint32_t>(5, 4294967295u),
              abortedProcess,
              ChildStderrIs("VEXA ERROR: SmallVector capacity unable to grow. Already at "
                 "maximum size 4294967295\n"));
  EXPECT_EXIT((void)smallVectorNewCapacity<std::uint64_t>(
                  5, ~std::uint64_t(0)),
              abortedProcess,
              ChildStderrIs("VEXA ERROR: SmallVector capacity unable to grow. Already at "
                 "maximum size 18446744073709551615\n"));
}

TEST_F(Fatal, LastSystemError) {
  // The expected line is built in the parent from the formatter, so it follows the system's own
  // wording. The child sets the number again right before the call, since starting it may have
  // changed the value.
  sys::setLastSystemErrorNumber(2);
  const std::string expected =
      "VEXA ERROR: " + formatLastSystemError("_beginthreadex failed").text +
      "\n";
  EXPECT_EXIT(
      {
        sys::setLastSystemErrorNumber(2);
        fatalLastSystemError("_beginthreadex failed");
      },
      abortedProcess, ChildStderrIs(expected));
}

TEST(SystemErrorText, Format) {
  struct Case {
    unsigned number;
    const char *ending;
  };
  const Case cases[] = {{0, " (0x0)"}, {2, " (0x2)"}, {255, " (0xFF)"},
                        {0xABCDE, " (0xABCDE)"}};
  for (const auto &c : cases) {
    sys::setLastSystemErrorNumber(c.number);
    SystemErrorText result = formatLastSystemError("WaitForSingleObject failed");
    const std::string &text = result.text;
    // With a start position of 0, rfind can match at index 0 alone, which makes this a prefix
    // test.
    EXPECT_EQ(text.rfind("WaitForSingleObject failed: ", 0), 0u) << text;
    // Must stop the test on failure: with a shorter text the subtraction below would wrap and
    // substr would throw.
    ASSERT_GE(text.size(), std::strlen(c.ending));
    EXPECT_EQ(text.substr(text.size() - std::strlen(c.ending)), c.ending);
    // One line, and exactly one space before the number.
    EXPECT_EQ(text.find('\n'), std::string::npos) << text;
    // System texts may end in blanks or a line break, so the formatter has to trim them before it
    // appends the number.
    EXPECT_EQ(text.find("  ("), std::string::npos) << text;
  }
  // A number the system has no text for.
  sys::setLastSystemErrorNumber(0xABCDE);
  SystemErrorText unknown = formatLastSystemError("p");
  EXPECT_FALSE(unknown.systemHadText);
  EXPECT_EQ(unknown.text, "p: Unknown error (0xABCDE)");
  sys::setLastSystemErrorNumber(2);
  SystemErrorText known = formatLastSystemError("open");
  EXPECT_TRUE(known.systemHadText);
  std::string systemText;
  // The wording differs between systems, so it is fetched here and compared, not spelled out.
  ASSERT_TRUE(sys::systemErrorText(2, systemText));
  EXPECT_EQ(known.text, "open: " + systemText + " (0x2)");
}
