// The thread-per-task dispatcher: every dispatched task has run when
// shutdown returns, however tasks, shutdown and destruction interleave.
#include "jit/Session.h"

#include "support/OutputStream.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

using namespace vexa;
using namespace vexa::dud;

namespace {

struct CountingTask final : Task {
  explicit CountingTask(std::atomic<int> &count, int sleepMs = 0,
                        TaskDispatcher *redispatchTo = nullptr)
      : count(count), sleepMs(sleepMs), redispatchTo(redispatchTo) {}
  std::atomic<int> &count;
  int sleepMs;
  // Dispatches one more counting task from inside this one.
  TaskDispatcher *redispatchTo;

  void run() override {
    if (sleepMs)
      std::this_thread::sleep_for(std::chrono::milliseconds(sleepMs));
    if (redispatchTo)
      redispatchTo->dispatch(std::make_unique<CountingTask>(count));
    ++count;
  }
  void describe(OutputStream &os) const override { os << "count"; }
};

TEST(TaskDispatcher, RunsTasksOnThreadsAndWaitsAtShutdown) {
  std::atomic<int> count{0};
  ThreadPerTaskDispatcher dispatcher;
  for (int i = 0; i < 16; ++i)
    dispatcher.dispatch(std::make_unique<CountingTask>(count, 2));
  dispatcher.shutdown();
  EXPECT_EQ(count.load(), 16);
  // After shutdown tasks run in place.
  dispatcher.dispatch(std::make_unique<CountingTask>(count));
  EXPECT_EQ(count.load(), 17);
  // A second shutdown has nothing left to wait for.
  dispatcher.shutdown();
}

TEST(TaskDispatcher, TaskRunsOnAnotherThread) {
  struct WhereTask final : Task {
    std::thread::id *where;
    void run() override { *where = std::this_thread::get_id(); }
    void describe(OutputStream &os) const override { os << "where"; }
  };
  std::thread::id where;
  ThreadPerTaskDispatcher dispatcher;
  auto task = std::make_unique<WhereTask>();
  task->where = &where;
  dispatcher.dispatch(std::move(task));
  dispatcher.shutdown();
  EXPECT_NE(where, std::thread::id());
  EXPECT_NE(where, std::this_thread::get_id());
}

// Many short dispatcher lives: tasks that end before, during and after the
// shutdown, tasks that dispatch more work while shutdown starts, and a
// dispatcher destroyed as soon as its shutdown returns. A lost start, a
// missed wake-up or a thread touching a destroyed dispatcher shows up here
// as a hang, a wrong count or a crash.
TEST(TaskDispatcher, RepeatedLivesNeverLoseOrOutliveATask) {
  // Enough interleavings per run to catch a race now and then; the
  // thousands come from repeating the binary (--gtest_repeat).
  constexpr int Lives = 150;
  for (int life = 0; life < Lives; ++life) {
    std::atomic<int> count{0};
    int expected = 0;
    {
      auto dispatcher = std::make_unique<ThreadPerTaskDispatcher>();
      for (int i = 0; i < 4; ++i, ++expected)
        dispatcher->dispatch(std::make_unique<CountingTask>(count));
      // Each of these adds one task, either on a new thread or (once
      // shutdown has begun) in place.
      for (int i = 0; i < 2; ++i, expected += 2)
        dispatcher->dispatch(std::make_unique<CountingTask>(
            count, life % 3, dispatcher.get()));
      if (life % 2)
        dispatcher->shutdown();
      // Otherwise the destructor shuts down.
    }
    ASSERT_EQ(count.load(), expected) << "life " << life;
  }
}

// A long-lived dispatcher does not keep one thread per task it ever ran:
// dispatching many short tasks one after another completes, and all of
// them have run by the shutdown.
TEST(TaskDispatcher, ManySequentialTasksOnOneDispatcher) {
  std::atomic<int> count{0};
  ThreadPerTaskDispatcher dispatcher;
  constexpr int Tasks = 500;
  for (int i = 0; i < Tasks; ++i)
    dispatcher.dispatch(std::make_unique<CountingTask>(count));
  dispatcher.shutdown();
  EXPECT_EQ(count.load(), Tasks);
}

// Concurrent shutdowns both return only when every task has run.
TEST(TaskDispatcher, ConcurrentShutdownsBothWait) {
  for (int round = 0; round < 20; ++round) {
    std::atomic<int> count{0};
    ThreadPerTaskDispatcher dispatcher;
    for (int i = 0; i < 4; ++i)
      dispatcher.dispatch(std::make_unique<CountingTask>(count, 1));
    std::atomic<int> seenByOther{-1};
    std::thread other([&] {
      dispatcher.shutdown();
      seenByOther = count.load();
    });
    dispatcher.shutdown();
    EXPECT_EQ(count.load(), 4);
    other.join();
    EXPECT_EQ(seenByOther.load(), 4);
  }
}

} // namespace
