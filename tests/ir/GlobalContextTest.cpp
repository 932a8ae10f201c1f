// The process's own context: created once on first use, even when many
// threads ask at the same moment, and fresh again after a shutdown.
#include "ir/Context.h"
#include "ir/Module.h"
#include "ir/Type.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

using namespace vexa;

namespace {

TEST(GlobalIrContext, ThreadsRacingForTheFirstUseGetOneContext) {
  for (int round = 0; round < 20; ++round) {
    std::atomic<bool> go{false};
    std::vector<IrContext *> seen(8, nullptr);
    std::vector<std::thread> threads;
    for (size_t t = 0; t < seen.size(); ++t)
      threads.emplace_back([&, t] {
        while (!go.load(std::memory_order_acquire))
          std::this_thread::yield();
        seen[t] = &GlobalIrContext.get();
      });
    go.store(true, std::memory_order_release);
    for (std::thread &thread : threads)
      thread.join();
    for (IrContext *context : seen)
      EXPECT_EQ(context, seen[0]);
    shutdownLazyGlobals();
  }
}

TEST(GlobalIrContext, ShutdownDeletesItsModulesAndAFreshOneFollows) {
  IrContext &first = GlobalIrContext.get();
  EXPECT_TRUE(GlobalIrContext.isConstructed());
  EXPECT_EQ(&GlobalIrContext.get(), &first);
  // Left for the shutdown to delete (the sanitizer builds catch a leak).
  new IrModule("left.over", first);
  EXPECT_EQ(first.moduleCount(), 1u);
  shutdownLazyGlobals();
  EXPECT_FALSE(GlobalIrContext.isConstructed());
  IrContext &second = GlobalIrContext.get();
  EXPECT_EQ(second.moduleCount(), 0u);
  EXPECT_EQ(integerType(second, 32), second.int32Type());
  EXPECT_EQ(second.metadataKind("annotation"), 30u);
}

} // namespace
