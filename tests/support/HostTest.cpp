// Host facts: the triples, the page size and the processor counts, with
// their one-time initialisation under concurrent first calls.
#include "support/Host.h"

#include "support/Triple.h"
#include "tests/support/DeathTests.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <sched.h>
#endif

using namespace vexa;

namespace {

#ifdef _WIN32
constexpr const char *builtInTriple = "x86_64-pc-windows-msvc";
constexpr ArchKind processArch = ArchKind::X86_64;

// Confines the process to its lowest allowed processor.
bool restrictToOneProcessor() {
  DWORD_PTR process = 0, system = 0;
  if (!GetProcessAffinityMask(GetCurrentProcess(), &process, &system) || !process)
    return false;
  return SetProcessAffinityMask(GetCurrentProcess(), process & (~process + 1));
}
#else
// The triple of the code the test is compiled into, as the library's own is.
#if defined(__x86_64__)
constexpr const char *builtInTriple = "x86_64-unknown-linux-gnu";
constexpr ArchKind processArch = ArchKind::X86_64;
#elif defined(__i386__)
constexpr const char *builtInTriple = "i686-pc-linux-gnu";
constexpr ArchKind processArch = ArchKind::I386;
#elif defined(__aarch64__)
constexpr const char *builtInTriple = "aarch64-unknown-linux-gnu";
constexpr ArchKind processArch = ArchKind::Aarch64;
#endif

bool restrictToOneProcessor() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) != 0)
    return false;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &set)) {
      cpu_set_t one;
      CPU_ZERO(&one);
      CPU_SET(cpu, &one);
      return sched_setaffinity(0, sizeof(one), &one) == 0;
    }
  }
  return false;
}
#endif

TEST(HostTriple, BuiltInAndProcessTriples) {
  EXPECT_EQ(defaultTargetTriple(), builtInTriple);
  EXPECT_EQ(processTriple(), builtInTriple);
  Triple process(processTriple());
  EXPECT_EQ(process.arch(), processArch);
  EXPECT_EQ(process.pointerBitWidth(), 8 * sizeof(void *));
  EXPECT_EQ(normalizeTriple(defaultTargetTriple()), defaultTargetTriple());
}

TEST(HostPage, StableAndAPowerOfTwo) {
  ValueOrError<std::uint32_t> first = pageSize();
  ASSERT_TRUE(first);
  std::uint32_t size = *first;
  EXPECT_GE(size, 4096u);
  EXPECT_EQ(size & (size - 1), 0u);
  for (int i = 0; i < 3; ++i) {
    ValueOrError<std::uint32_t> again = pageSize();
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, size);
  }
}

TEST(HostProcessors, CountsAreConsistent) {
  const std::vector<ProcessorGroup> &groups = processorGroups();
  ASSERT_FALSE(groups.empty());
  unsigned usable = 0;
  for (const ProcessorGroup &group : groups) {
    EXPECT_GE(group.usableThreads, 1u);
    EXPECT_LE(group.usableThreads, group.allThreads);
    EXPECT_GE(group.threadsPerCore, 1u);
    EXPECT_NE(group.affinity, 0u);
    if (group.usableThreads <= 64) {
      EXPECT_EQ(unsigned(__builtin_popcountll(group.affinity)),
                group.usableThreads);
    }
    usable += group.usableThreads;
  }
  EXPECT_EQ(hardwareThreadCount(), usable);
  EXPECT_GE(physicalCoreCount(), 1u);
  EXPECT_LE(physicalCoreCount(), hardwareThreadCount());
  EXPECT_GE(std::thread::hardware_concurrency(), hardwareThreadCount() / 2);
}

// Run by the test suite in a process started with a restricted affinity; the
// expected count comes from the environment.
TEST(HostProcessors, MatchesInheritedAffinity) {
  const char *expected = std::getenv("VEXA_EXPECT_HARDWARE_THREADS");
  if (!expected)
    GTEST_SKIP() << "only meaningful when started with a restricted affinity";
  EXPECT_EQ(hardwareThreadCount(), unsigned(std::atoi(expected)));
  EXPECT_EQ(processorGroups().size(), 1u);
}

TEST(HostProcessorsDeathTest, RestrictedAffinityCountsAllowedProcessors) {
  vexa::test::useReexecutedDeathTests();
  // A fresh process, so that the counts are computed after the restriction.
  // A forked child inherits the counts this process already computed.
  if (GTEST_FLAG_GET(death_test_style) == "fast")
    GTEST_SKIP() << "needs death tests that start a fresh process";
  EXPECT_EXIT(
      {
        if (!restrictToOneProcessor())
          std::_Exit(2);
        bool ok = hardwareThreadCount() == 1 && processorGroups().size() == 1 &&
                  processorGroups()[0].usableThreads == 1 &&
                  __builtin_popcountll(processorGroups()[0].affinity) == 1 &&
                  physicalCoreCount() == 1;
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(HostOnce, ConcurrentFirstCallsAgree) {
  // Each thread races to be first; all must see one computed value.
  constexpr unsigned threadCount = 16;
  std::vector<std::thread> threads;
  std::vector<const std::vector<ProcessorGroup> *> lists(threadCount);
  std::vector<unsigned> cores(threadCount), pages(threadCount);
  std::atomic<bool> go{false};
  for (unsigned t = 0; t < threadCount; ++t)
    threads.emplace_back([&, t] {
      while (!go.load())
        std::this_thread::yield();
      lists[t] = &processorGroups();
      cores[t] = physicalCoreCount();
      ValueOrError<std::uint32_t> page = pageSize();
      pages[t] = page ? *page : 0;
    });
  go.store(true);
  for (std::thread &thread : threads)
    thread.join();
  for (unsigned t = 1; t < threadCount; ++t) {
    EXPECT_EQ(lists[t], lists[0]);
    EXPECT_EQ(cores[t], cores[0]);
    EXPECT_EQ(pages[t], pages[0]);
  }
}

} // namespace
