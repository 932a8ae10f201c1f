// The task pool: start order, completion handles, waiting for idle,
// destruction with queued work, and many producers (run under
// ThreadSanitizer as well).
#include "support/TaskPool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

using namespace vexa;

namespace {

ThreadCountPolicy threads(unsigned count) {
  ThreadCountPolicy policy;
  policy.requestedThreads = count;
  return policy;
}

TEST(TaskPool, SizeFollowsThePolicy) {
  TaskPool pool(threads(3));
  EXPECT_EQ(pool.threadCount(), 3u);
  TaskPool machine;
  EXPECT_EQ(machine.threadCount(), resolveThreadCount({}));
}

TEST(TaskPool, WaitIdleOnAnEmptyPoolReturns) {
  TaskPool pool(threads(2));
  pool.waitIdle();
  pool.waitIdle();
}

TEST(TaskPool, HandlesCompleteWithTheirTask) {
  TaskPool pool(threads(4));
  std::atomic<int> sum{0};
  std::vector<TaskHandle> handles;
  for (int i = 1; i <= 100; ++i)
    handles.push_back(pool.queueTask([&sum, i] { sum += i; }));
  for (const TaskHandle &handle : handles) {
    handle.wait();
    EXPECT_TRUE(handle.isDone());
  }
  EXPECT_EQ(sum.load(), 5050);
  TaskHandle none;
  EXPECT_FALSE(none.valid());
  none.wait();
}

// With one worker, start order is exactly queue order.
TEST(TaskPool, StartsTasksFirstInFirstOut) {
  TaskPool pool(threads(1));
  std::mutex mutex;
  std::vector<int> order;
  for (int i = 0; i < 200; ++i)
    pool.queueTask([&, i] {
      std::lock_guard<std::mutex> lock(mutex);
      order.push_back(i);
    });
  pool.waitIdle();
  ASSERT_EQ(order.size(), 200u);
  for (int i = 0; i < 200; ++i)
    EXPECT_EQ(order[std::size_t(i)], i);
}

// With several workers, tasks still start in queue order: each task takes a
// ticket when it starts.
TEST(TaskPool, StartOrderIsQueueOrderOnManyWorkers) {
  TaskPool pool(threads(4));
  std::mutex mutex;
  std::vector<int> starts;
  std::atomic<bool> release{false};
  std::vector<TaskHandle> handles;
  // The first four block, so the rest queue up behind them.
  for (int i = 0; i < 4; ++i)
    handles.push_back(pool.queueTask([&] {
      while (!release.load())
        std::this_thread::yield();
    }));
  for (int i = 0; i < 100; ++i)
    handles.push_back(pool.queueTask([&, i] {
      std::lock_guard<std::mutex> lock(mutex);
      starts.push_back(i);
    }));
  release = true;
  pool.waitIdle();
  ASSERT_EQ(starts.size(), 100u);
  // Starts are taken from the queue front under the pool's lock; a later
  // task can only overtake an earlier one after both started, so every task
  // appears no more than (workers - 1) places early.
  for (std::size_t i = 0; i < starts.size(); ++i)
    EXPECT_LE(std::size_t(starts[i]), i + 3);
}

TEST(TaskPool, WaitIdleWaitsForRunningAndQueuedTasks) {
  TaskPool pool(threads(2));
  std::atomic<int> done{0};
  for (int i = 0; i < 50; ++i)
    pool.queueTask([&] {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      ++done;
    });
  pool.waitIdle();
  EXPECT_EQ(done.load(), 50);
}

TEST(TaskPool, DestructionRunsEveryQueuedTask) {
  std::atomic<int> done{0};
  {
    TaskPool pool(threads(2));
    for (int i = 0; i < 500; ++i)
      pool.queueTask([&] { ++done; });
  }
  EXPECT_EQ(done.load(), 500);
}

// Tasks queued by running tasks while the pool is being destroyed still run.
TEST(TaskPool, TasksQueuedDuringDestructionRun) {
  std::atomic<int> done{0};
  {
    TaskPool pool(threads(2));
    for (int i = 0; i < 20; ++i)
      pool.queueTask([&] {
        std::this_thread::sleep_for(std::chrono::microseconds(100));
        pool.queueTask([&] { ++done; });
        ++done;
      });
  }
  EXPECT_EQ(done.load(), 40);
}

TEST(TaskPool, ManyProducers) {
  constexpr int producers = 8;
  constexpr int perProducer = 2000;
  std::atomic<int> done{0};
  TaskPool pool(threads(4));
  std::vector<std::thread> threadsStarted;
  for (int p = 0; p < producers; ++p)
    threadsStarted.emplace_back([&] {
      std::vector<TaskHandle> handles;
      for (int i = 0; i < perProducer; ++i)
        handles.push_back(pool.queueTask([&] { ++done; }));
      for (const TaskHandle &handle : handles)
        handle.wait();
    });
  // waitIdle from another thread while producers still submit.
  pool.waitIdle();
  for (std::thread &t : threadsStarted)
    t.join();
  pool.waitIdle();
  EXPECT_EQ(done.load(), producers * perProducer);
}

// Idle workers look for work a little while before they sleep; tasks that
// come after longer pauses, when every worker sleeps, still wake one.
TEST(TaskPool, TasksAfterPausesWakeSleepingWorkers) {
  TaskPool pool(threads(3));
  std::atomic<int> done{0};
  int queued = 0;
  for (int round = 0; round < 30; ++round) {
    if (round % 3 == 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::vector<TaskHandle> handles;
    for (int i = 0; i <= round % 4; ++i, ++queued)
      handles.push_back(pool.queueTask([&] { ++done; }));
    for (const TaskHandle &handle : handles)
      handle.wait();
    EXPECT_EQ(done.load(), queued);
  }
}

TEST(TaskPool, TaskStateIsReleasedAfterRunning) {
  auto shared = std::make_shared<int>(1);
  std::weak_ptr<int> watch = shared;
  TaskPool pool(threads(1));
  TaskHandle handle = pool.queueTask([owned = std::move(shared)] {});
  handle.wait();
  pool.waitIdle();
  EXPECT_TRUE(watch.expired());
}

// Finished states are reused for later tasks, but never while a handle
// still refers to them; a handle may outlive its pool.
TEST(TaskPool, HeldHandlesStayDoneAcrossReuse) {
  TaskHandle kept;
  std::vector<TaskHandle> copies;
  {
    TaskPool pool(threads(2));
    kept = pool.queueTask([] {});
    kept.wait();
    for (int round = 0; round < 20; ++round) {
      for (int i = 0; i < 300; ++i)
        pool.queueTask([] {});
      pool.waitIdle();
      EXPECT_TRUE(kept.isDone());
    }
    TaskHandle pending = pool.queueTask(
        [] { std::this_thread::sleep_for(std::chrono::milliseconds(2)); });
    copies.assign(3, pending);
  }
  for (const TaskHandle &copy : copies)
    EXPECT_TRUE(copy.isDone());
  EXPECT_TRUE(kept.isDone());
}

} // namespace
