// Dynamic-library search: opening by path and the process handle, error
// texts, search order over the executable and two libraries that export the
// same names, the stack-probe names, shutdown, and concurrent use.
#include "support/DynamicLibrary.h"

#include "support/LazyGlobal.h"
#include "support/SystemError.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#define TEST_EXPORT __declspec(dllexport)
#else
#include <dlfcn.h>
#define TEST_EXPORT __attribute__((visibility("default")))
#endif

// The executable's own export of the name both libraries export too.
extern "C" TEST_EXPORT int vexa_test_everywhere() { return 0; }

using namespace vexa;

namespace {

// Paths supplied by the build. The numbers match each library's MODULE_ID, which its exported
// functions return.
const char *const firstModule = VEXA_TEST_MODULE1;
const char *const secondModule = VEXA_TEST_MODULE2;

using ModuleFunction = int (*)();

#ifdef _WIN32
// Declared only so that its address can be compared with what the search returns for the
// stack-probe names.
extern "C" void ___chkstk_ms();
void *const stackProbe = reinterpret_cast<void *>(&___chkstk_ms);
constexpr unsigned invalidUtf8Error = 0x459;  // no Unicode translation
constexpr unsigned missingModuleError = 0x7E; // module not found
constexpr bool hasStackProbe = true;

// GetModuleHandleA does not add a reference, so there is nothing to release.
bool moduleIsLoaded(const char *path) { return GetModuleHandleA(path) != nullptr; }
#else
constexpr unsigned invalidUtf8Error = 0x54; // EILSEQ
constexpr unsigned missingModuleError = 0x2; // ENOENT
constexpr bool hasStackProbe = false;
void *const stackProbe = nullptr;

// RTLD_NOLOAD yields a handle only if the library is already in the process, but that handle
// counts as a reference. Without the dlclose the check itself would keep the module loaded and the
// shutdown tests would fail.
bool moduleIsLoaded(const char *path) {
  void *handle = dlopen(path, RTLD_LAZY | RTLD_NOLOAD);
  if (handle)
    dlclose(handle);
  return handle != nullptr;
}
#endif

// Gives the text expected for an error number on this system, with a fixed fallback when the
// system has none.
std::string systemText(unsigned number) {
  std::string text;
  if (!sys::systemErrorText(number, text))
    text = "Unknown error";
  return text;
}

// Upper case without leading zeros, as the error texts show it: 0x7E becomes 7E. Eight digits and
// the terminator fit the buffer for a 32-bit value.
std::string hex(unsigned value) {
  char buffer[16];
  std::snprintf(buffer, sizeof(buffer), "%X", value);
  return buffer;
}

// Identifies the module a function came from by calling it: 0 is the executable, 1 and 2 are the
// libraries, and -1 means nothing was found. Only for functions; the address of
// vexa_test_module_data must be read, not called.
int callFound(void *address) {
  return address ? reinterpret_cast<ModuleFunction>(address)() : -1;
}

// Every test starts and ends without a registry.
class DynamicLibrarySearch : public ::testing::Test {
protected:
  // The registry and its open libraries are process-wide, so one left by an earlier test would
  // change the search order and the "not loaded" checks here.
  void SetUp() override { shutdownLazyGlobals(); }
  void TearDown() override { shutdownLazyGlobals(); }
};

TEST_F(DynamicLibrarySearch, OpeningTheSamePathTwiceKeepsOneReference) {
  // If the module were already loaded, the check after shutdown could not tell whether the
  // registry had released it.
  ASSERT_FALSE(moduleIsLoaded(firstModule));
  std::string error;
  DynamicLibrary once = DynamicLibrary::openPermanent(firstModule, &error);
  ASSERT_TRUE(once.isValid()) << error;
  // If this second open kept a system reference of its own, the single release at shutdown would
  // leave the module in the process.
  DynamicLibrary twice = DynamicLibrary::openPermanent(firstModule, &error);
  ASSERT_TRUE(twice.isValid()) << error;
  EXPECT_EQ(once, twice);
  EXPECT_TRUE(moduleIsLoaded(firstModule));
  // Shutdown releases the registry's one reference: the module goes away.
  shutdownLazyGlobals();
  EXPECT_FALSE(moduleIsLoaded(firstModule));
}

TEST_F(DynamicLibrarySearch, ProcessHandleIsTheSameEveryTime) {
  // A null path asks for the process itself, unlike the empty path, which fails as a file name.
  DynamicLibrary first = DynamicLibrary::openPermanent(nullptr);
  DynamicLibrary second = DynamicLibrary::openPermanent(nullptr);
  EXPECT_TRUE(first.isValid());
  EXPECT_EQ(first, second);
  EXPECT_EQ(first.addressOf("vexa_test_everywhere"),
            reinterpret_cast<void *>(&vexa_test_everywhere));
  // An unknown name gives null even on the process handle.
  EXPECT_EQ(first.addressOf("vexa_test_no_such_name"), nullptr);
}

TEST_F(DynamicLibrarySearch, FailuresGiveTheSystemTexts) {
  struct Case {
    const char *path;
    const char *action;
    unsigned number;
  };
  // Four kinds of invalid UTF-8: a byte that can never occur, an overlong form of the slash, a
  // three-byte sequence cut short, and an encoded surrogate. The conversion is refused before a
  // library is looked for, with the same wording on every platform and only the number differing.
  const Case cases[] = {
      {"bad\xff" "name.so", "Can't convert to UTF-16", invalidUtf8Error},
      {"over\xc0\xaflong.so", "Can't convert to UTF-16", invalidUtf8Error},
      {"trunc\xe2\x82", "Can't convert to UTF-16", invalidUtf8Error},
      {"surrogate\xed\xa0\x80.so", "Can't convert to UTF-16", invalidUtf8Error},
  };
  for (const Case &c : cases) {
    std::string error;
    DynamicLibrary library = DynamicLibrary::openPermanent(c.path, &error);
    EXPECT_FALSE(library.isValid());
    // The layout is path, action, system text, then the number in hexadecimal, ending in (0x54)
    // where the number is EILSEQ.
    EXPECT_EQ(error, std::string(c.path) + ": " + c.action + ": " +
                         systemText(c.number) + " (0x" + hex(c.number) + ")");
  }
#ifndef _WIN32
  std::string exact;
  (void)DynamicLibrary::openPermanent("bad\xff.so", &exact);
  // Spelled out in full, because the rows above take their expected text from the same system
  // lookup and would not notice if it returned something else.
  EXPECT_EQ(exact, "bad\xff.so: Can't convert to UTF-16: Invalid or incomplete "
                   "multibyte or wide character (0x54)");
#endif

  const char *missing = "vexa_no_such_library_anywhere.so";
  std::string error;
  EXPECT_FALSE(DynamicLibrary::openPermanent(missing, &error).isValid());
  std::string prefix = std::string(missing) + ": Can't open: ";
  std::string suffix = " (0x" + hex(missingModuleError) + ")";
  // Stops the test on a short text; otherwise the size subtraction below could wrap around and
  // substr would throw.
  ASSERT_GE(error.size(), prefix.size() + suffix.size()) << error;
  EXPECT_EQ(error.substr(0, prefix.size()), prefix);
  EXPECT_EQ(error.substr(error.size() - suffix.size()), suffix);
#ifdef _WIN32
  EXPECT_EQ(error, prefix + systemText(missingModuleError) + suffix);
#else
  // The library's name appears once, at the front, and is not repeated before the loader's own
  // text.
  EXPECT_EQ(error, prefix +
                       "cannot open shared object file: No such file or "
                       "directory" + suffix);
#endif

  // An empty path names no file (and not the executable).
  std::string empty;
  EXPECT_FALSE(DynamicLibrary::openPermanent("", &empty).isValid());
  // With an empty path the text starts at the separator; the compared part is exactly 13
  // characters.
  EXPECT_EQ(empty.substr(0, 13), ": Can't open:") << empty;

  // No text wanted: still no crash, still the invalid handle.
  EXPECT_FALSE(DynamicLibrary::openPermanent(missing).isValid());
  EXPECT_FALSE(DynamicLibrary::openPermanent("bad\xff").isValid());
  // A failed open registers nothing.
  EXPECT_EQ(DynamicLibrary::searchForSymbol("vexa_test_everywhere"), nullptr);
}

TEST_F(DynamicLibrarySearch, InvalidHandleFindsNothing) {
  DynamicLibrary invalid;
  EXPECT_FALSE(invalid.isValid());
  EXPECT_EQ(invalid.addressOf("vexa_test_everywhere"), nullptr);
  // The process does have strlen, so this shows that an invalid handle does not fall back to a
  // wider search.
  EXPECT_EQ(invalid.addressOf("strlen"), nullptr);
}

TEST_F(DynamicLibrarySearch, ModuleHandlesAnswerForThemselves) {
  DynamicLibrary first = DynamicLibrary::openPermanent(firstModule);
  DynamicLibrary second = DynamicLibrary::openPermanent(secondModule);
  ASSERT_TRUE(first.isValid());
  ASSERT_TRUE(second.isValid());
  EXPECT_NE(first, second);
  // Both libraries export this name, so the differing results 1 and 2 show that each handle looks
  // in its own module only.
  EXPECT_EQ(callFound(first.addressOf("vexa_test_libraries_only")), 1);
  EXPECT_EQ(callFound(second.addressOf("vexa_test_libraries_only")), 2);
  EXPECT_EQ(callFound(first.addressOf("vexa_test_first_only")), 1);
  EXPECT_EQ(first.addressOf("vexa_test_second_only"), nullptr);
  void *data = second.addressOf("vexa_test_module_data");
  ASSERT_NE(data, nullptr);
  // The second library defines its data as MODULE_ID * 100, which is 200.
  EXPECT_EQ(*static_cast<int *>(data), 200);
}

TEST_F(DynamicLibrarySearch, ModuleOfAnAddressAnswersForItself) {
  DynamicLibrary first = DynamicLibrary::openPermanent(firstModule);
  DynamicLibrary second = DynamicLibrary::openPermanent(secondModule);
  ASSERT_TRUE(first.isValid() && second.isValid());
  // Next to the first library's code and data: its own exports, whatever
  // the search order says.
  for (const char *anchor : {"vexa_test_first_only", "vexa_test_module_data"}) {
    SCOPED_TRACE(anchor);
    void *address = first.addressOf(anchor);
    ASSERT_NE(address, nullptr);
    // The executable and the second library export this name too; only the module that holds the
    // address may answer, so the result is 1 and not 0 or 2.
    EXPECT_EQ(callFound(DynamicLibrary::searchModuleOf(address, "vexa_test_everywhere")), 1);
    EXPECT_EQ(callFound(DynamicLibrary::searchModuleOf(address, "vexa_test_libraries_only")), 1);
    // A name the module lacks is not searched for elsewhere, although the second library is open
    // and has it.
    EXPECT_EQ(DynamicLibrary::searchModuleOf(address, "vexa_test_second_only"), nullptr);
  }
  void *inSecond = second.addressOf("vexa_test_second_only");
  EXPECT_EQ(callFound(DynamicLibrary::searchModuleOf(inSecond, "vexa_test_libraries_only")), 2);
  // The executable answers for its own code.
  EXPECT_EQ(callFound(DynamicLibrary::searchModuleOf(
                reinterpret_cast<void *>(&vexa_test_everywhere), "vexa_test_everywhere")),
            0);
  // An address no module holds (a heap block) finds nothing.
  std::vector<char> heap(64);
  // The heap block is readable memory but belongs to no module, so it gives null, as a null
  // address does.
  EXPECT_EQ(DynamicLibrary::searchModuleOf(heap.data(), "vexa_test_everywhere"), nullptr);
  EXPECT_EQ(DynamicLibrary::searchModuleOf(nullptr, "vexa_test_everywhere"), nullptr);
}

TEST_F(DynamicLibrarySearch, OpenedLibrariesAreSearchedNewestFirst) {
  ASSERT_TRUE(DynamicLibrary::openPermanent(firstModule).isValid());
  ASSERT_TRUE(DynamicLibrary::openPermanent(secondModule).isValid());
  // Without the process handle only the opened libraries count, so even
  // the executable's own export is not seen.
  EXPECT_EQ(callFound(DynamicLibrary::searchForSymbol("vexa_test_everywhere")), 2);
  EXPECT_EQ(callFound(DynamicLibrary::searchForSymbol("vexa_test_libraries_only")), 2);
  // The newest library lacks this name, so the search goes on to the older one.
  EXPECT_EQ(callFound(DynamicLibrary::searchForSymbol("vexa_test_first_only")), 1);
  EXPECT_EQ(DynamicLibrary::searchForSymbol("vexa_test_no_such_name"), nullptr);
}

TEST_F(DynamicLibrarySearch, ProcessSearchPutsTheExecutableFirstThenTheNewest) {
  ASSERT_TRUE(DynamicLibrary::openPermanent(firstModule).isValid());
  ASSERT_TRUE(DynamicLibrary::openPermanent(secondModule).isValid());
  // Opened last on purpose: the executable must come first because it is the process, not because
  // of when it was opened.
  DynamicLibrary process = DynamicLibrary::openPermanent(nullptr);
  ASSERT_TRUE(process.isValid());

  struct Case {
    const char *name;
    int module; // 0: the executable
  };
  const Case cases[] = {
      {"vexa_test_everywhere", 0},
      {"vexa_test_libraries_only", 2},
      {"vexa_test_first_only", 1},
      {"vexa_test_second_only", 2},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(callFound(DynamicLibrary::searchForSymbol(c.name)), c.module);
    // The process handle has to follow the same order as the global search, not the loader's own.
    EXPECT_EQ(callFound(process.addressOf(c.name)), c.module);
  }
  EXPECT_EQ(DynamicLibrary::searchForSymbol("vexa_test_everywhere"),
            reinterpret_cast<void *>(&vexa_test_everywhere));
  void *data = DynamicLibrary::searchForSymbol("vexa_test_module_data");
  ASSERT_NE(data, nullptr);
  // The data export follows the same rule as the functions: the newest library wins, hence 200 and
  // not 100.
  EXPECT_EQ(*static_cast<int *>(data), 200);

  // Modules the process loaded at start-up are searched too; the C
  // runtime's functions are callable through what comes back.
  void *length = DynamicLibrary::searchForSymbol("strlen");
  ASSERT_NE(length, nullptr);
  EXPECT_EQ(reinterpret_cast<std::size_t (*)(const char *)>(length)("hello"), 5u);
  EXPECT_EQ(DynamicLibrary::searchForSymbol("vexa_test_no_such_name"), nullptr);
}

TEST_F(DynamicLibrarySearch, StackProbeNamesWithoutAnyLibrary) {
  // Nothing has been opened yet, so these two names are answered without a registry. Both give the
  // same stack-probe address, or null on platforms without one.
  void *chkstk = DynamicLibrary::searchForSymbol("__chkstk");
  void *alloca = DynamicLibrary::searchForSymbol("alloca");
  EXPECT_EQ(chkstk, alloca);
  EXPECT_EQ(chkstk, stackProbe);
  EXPECT_EQ(chkstk != nullptr, hasStackProbe);
  // Only the exact names are special.
  for (const char *name : {"allocator", "alloca_", "_alloca", "___chkstk",
                           "__chkstk_ms", "__chkst", "ALLOCA", ""})
    EXPECT_EQ(DynamicLibrary::searchForSymbol(name), nullptr) << name;

  // Opened libraries that do not define them leave them to the fallback.
  ASSERT_TRUE(DynamicLibrary::openPermanent(firstModule).isValid());
  // Opening a library must neither hide the fallback nor widen it to similar names.
  EXPECT_EQ(DynamicLibrary::searchForSymbol("alloca"), alloca);
  EXPECT_EQ(DynamicLibrary::searchForSymbol("_alloca"), nullptr);
}

TEST_F(DynamicLibrarySearch, ShutdownForgetsEverythingUntilTheNextOpen) {
  ASSERT_TRUE(DynamicLibrary::openPermanent(nullptr).isValid());
  ASSERT_TRUE(DynamicLibrary::openPermanent(secondModule).isValid());
  ASSERT_NE(DynamicLibrary::searchForSymbol("vexa_test_everywhere"), nullptr);
  // Remembered from before shutdown so that it can be checked below where the platform has no
  // stack probe.
  void *probe = DynamicLibrary::searchForSymbol("__chkstk");

  shutdownLazyGlobals();
  EXPECT_FALSE(moduleIsLoaded(secondModule));
  // As if the registry had never been created: no process search, no
  // libraries, and searching does not bring an empty registry back.
  for (int i = 0; i < 2; ++i) {
    // The second round would differ if the first search had created a registry again.
    EXPECT_EQ(DynamicLibrary::searchForSymbol("vexa_test_everywhere"), nullptr);
    EXPECT_EQ(DynamicLibrary::searchForSymbol("strlen"), nullptr);
    EXPECT_EQ(DynamicLibrary::searchForSymbol("__chkstk") != nullptr, hasStackProbe);
  }
  if (!hasStackProbe) {
    EXPECT_EQ(probe, nullptr);
  }

  // A new open starts a fresh, empty registry without the process handle.
  ASSERT_TRUE(DynamicLibrary::openPermanent(firstModule).isValid());
  // The answer is now 1 and no longer 0: the process handle was forgotten, so the executable's own
  // export is out of the search until it is opened again.
  EXPECT_EQ(callFound(DynamicLibrary::searchForSymbol("vexa_test_everywhere")), 1);
  EXPECT_EQ(DynamicLibrary::searchForSymbol("vexa_test_second_only"), nullptr);
}

TEST_F(DynamicLibrarySearch, ConcurrentOpensAndSearches) {
  constexpr unsigned threadCount = 8;
  constexpr int rounds = 40;
  // Mismatches are counted from all the threads and checked once after they have joined, so the
  // counter has to be atomic.
  std::atomic<int> wrong{0};
  // Load order decides the process search; fix it before the race.
  ASSERT_TRUE(DynamicLibrary::openPermanent(firstModule).isValid());
  ASSERT_TRUE(DynamicLibrary::openPermanent(secondModule).isValid());
  DynamicLibrary process = DynamicLibrary::openPermanent(nullptr);
  std::vector<std::thread> threads;
  for (unsigned t = 0; t < threadCount; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < rounds; ++i) {
        // Thread and round together choose the library, so in the same round neighbouring threads
        // open different ones. Thread 0 starts with the second library, thread 1 with the first.
        const char *path = (t + i) % 2 ? firstModule : secondModule;
        DynamicLibrary library = DynamicLibrary::openPermanent(path);
        if (!library.isValid())
          ++wrong;
        // The executable must stay in front throughout, even while other threads reopen the
        // libraries behind it.
        if (callFound(DynamicLibrary::searchForSymbol("vexa_test_everywhere")) != 0)
          ++wrong;
        if (callFound(process.addressOf("vexa_test_everywhere")) != 0)
          ++wrong;
        if (DynamicLibrary::openPermanent(nullptr) != process)
          ++wrong;
      }
    });
  for (std::thread &thread : threads)
    thread.join();
  EXPECT_EQ(wrong.load(), 0);
  // Still 2 after all the rounds: reopening the first library does not make it the newest.
  EXPECT_EQ(callFound(DynamicLibrary::searchForSymbol("vexa_test_libraries_only")), 2);
}

} // namespace
