// Thread counts from a policy and the placement of workers on processor
// groups, with the machine's facts given by the test.
#include "support/ThreadCount.h"

#include <gtest/gtest.h>

#include <vector>

using namespace vexa;

namespace {

TEST(ThreadCount, PolicyOnAnEightThreadFourCoreMachine) {
  struct Case {
    ThreadCountPolicy policy;
    unsigned expected;
  } cases[] = {
      {{0, true, false}, 8},  {{3, true, false}, 3},
      {{20, true, false}, 20}, {{20, true, true}, 8},
      {{3, true, true}, 3},   {{0, false, false}, 4},
      {{6, false, true}, 4},  {{6, false, false}, 6},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.policy.requestedThreads);
    EXPECT_EQ(resolveThreadCount(c.policy, 8, 4), c.expected);
  }
}

TEST(ThreadCount, MachineThatReportsNothingStillGetsOneThread) {
  EXPECT_EQ(resolveThreadCount({}, 0, 0), 1u);
  EXPECT_EQ(resolveThreadCount({5, true, true}, 0, 0), 1u);
  ThreadCountPolicy cores;
  cores.useHardwareThreads = false;
  EXPECT_EQ(resolveThreadCount(cores, 8, 0), 1u);
}

TEST(ThreadCount, ThisMachine) {
  EXPECT_GE(resolveThreadCount({}), 1u);
  EXPECT_EQ(resolveThreadCount({}), std::max(1u, hardwareThreadCount()));
  EXPECT_EQ(resolveThreadCount({7, true, false}), 7u);
}

ProcessorGroup group(unsigned index, unsigned usable, unsigned perCore) {
  ProcessorGroup g;
  g.index = index;
  g.allThreads = usable;
  g.usableThreads = usable;
  g.threadsPerCore = perCore;
  g.affinity = usable >= 64 ? ~0ull : (1ull << usable) - 1;
  return g;
}

TEST(ThreadCount, SingleGroupNeverBinds) {
  std::vector<ProcessorGroup> one{group(0, 4, 2)};
  for (unsigned i = 0; i < 16; ++i)
    EXPECT_FALSE(workerGroupFor(i, 16, one, true).has_value());
  EXPECT_FALSE(workerGroupFor(0, 1, {}, true).has_value());
}

TEST(ThreadCount, WorkersSpreadOverGroupsWhenTheFirstIsTooSmall) {
  std::vector<ProcessorGroup> two{group(0, 64, 2), group(1, 64, 2)};
  // The first group holds 64 threads: a pool of 64 stays unbound.
  EXPECT_FALSE(workerGroupFor(10, 64, two, true).has_value());
  // 128 workers: the first half in group 0, the second in group 1.
  std::vector<unsigned> seen;
  for (unsigned i = 0; i < 128; ++i) {
    std::optional<unsigned> g = workerGroupFor(i, 128, two, true);
    ASSERT_TRUE(g.has_value());
    seen.push_back(*g);
  }
  EXPECT_EQ(seen[0], 0u);
  EXPECT_EQ(seen[63], 0u);
  EXPECT_EQ(seen[64], 1u);
  EXPECT_EQ(seen[127], 1u);
  // Counting cores, the first group holds 32: a pool of 40 is spread.
  EXPECT_EQ(workerGroupFor(39, 40, two, false), std::optional<unsigned>(1));
  EXPECT_EQ(workerGroupFor(0, 40, two, false), std::optional<unsigned>(0));
  EXPECT_FALSE(workerGroupFor(0, 40, two, true).has_value());
}

} // namespace
